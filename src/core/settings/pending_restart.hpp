#pragma once

// One setting changed while its process runs: the value the running instance
// uses and the value that applies after a restart.
//
// JSON form {"field": .., "running_value": .., "pending_value": ..}, all three
// always written; the two values are any JSON (null for an unset setting).
// Reading requires all three keys ("missing field `x`"); the positional form
// is the array of exactly three values.

#include "core/base/json.hpp"

#include <string>

namespace tolvex::pending_restart {

struct FieldDiff {
    std::string field;
    json::Value running_value;
    json::Value pending_value;

    friend bool operator==(const FieldDiff&, const FieldDiff&) = default;
};

Result<FieldDiff, json::DecodeError> decode_json(const json::Value& v, json::Tag<FieldDiff>);

template <json::JsonType J>
J to_json(const FieldDiff& d) {
    J out = J::object();
    out["field"] = d.field;
    out["running_value"] = J(d.running_value);
    out["pending_value"] = J(d.pending_value);
    return out;
}

} // namespace tolvex::pending_restart
