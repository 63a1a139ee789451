#include "core/wrangler/health.hpp"

#include "core/base/json.hpp"

namespace tolvex::wrangler {

Result<WranglerCompat, json::DecodeError> decode_json(const json::Value& value,
                                                      json::Tag<WranglerCompat>) {
    static const auto record = json::Record<WranglerCompat>("WranglerCompat")
                                   .required("severity", &WranglerCompat::severity)
                                   .required("detail", &WranglerCompat::detail)
                                   .optional("version", &WranglerCompat::version)
                                   .require_all_elements();
    return record.read(value);
}

template <json::JsonType J>
J to_json(const WranglerCompat& compat) {
    J out = J::object();
    out["severity"] = compat.severity;
    out["detail"] = compat.detail;
    if (compat.version) {
        out["version"] = *compat.version;
    }
    return out;
}

template json::Value to_json<json::Value>(const WranglerCompat&);
template json::OrderedValue to_json<json::OrderedValue>(const WranglerCompat&);

} // namespace tolvex::wrangler
