/*
 * Decodes a FieldDiff from JSON through one static record that is built on the first call and
 * whose member order is also the order of the three-value array form.
 */
#include "core/settings/pending_restart.hpp"

namespace tolvex::pending_restart {

Result<FieldDiff, json::DecodeError> decode_json(const json::Value& v, json::Tag<FieldDiff>) {
    static const auto record = json::Record<FieldDiff>("FieldDiff")
                                   .required("field", &FieldDiff::field)
                                   .required("running_value", &FieldDiff::running_value)
                                   .required("pending_value", &FieldDiff::pending_value);
    return record.read(v);
}

} // namespace tolvex::pending_restart
