#pragma once

// The record of one managed unit: what it is, where it sits among the other
// units, how it is doing and where it keeps its files. The registry holds one
// per registered unit and stores them in its snapshot document; events and
// listing rows carry copies.
//
// JSON: one object holding all ten keys, every time, in declaration order
// when written field by field (to_json<json::OrderedValue>, the registry
// snapshot) and in ascending key order when built as a generic value
// (to_json<json::Value>, events and listing rows). `parent` and
// `last_failure` are null when absent; `data_dir` is the path's text, with
// bytes that are not UTF-8 replaced by U+FFFD (nothing is ever refused for
// its encoding, so a stray path cannot make a whole document unwritable).
//
// Reading: strict about most keys (a bad `id`, `kind` type, `display_name`,
// `parent`, `depends_on` entry or `data_dir` fails the whole record), lenient
// about four: an unreadable `scope`, `lifecycle` or `health` becomes Unknown
// and an unreadable `last_failure` becomes none, silently. `parent` and
// `last_failure` may be absent; every other key is required. The positional
// form (an array of exactly ten values) is accepted too.

#include "core/base/json_fwd.hpp"
#include "core/base/result.hpp"
#include "core/units/edge.hpp"
#include "core/units/failure.hpp"
#include "core/units/id.hpp"
#include "core/units/kind.hpp"
#include "core/units/lifecycle.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tolvex::units {

struct Unit {
    UnitId id;
    UnitKind kind = UnitKind::Unknown;
    std::string display_name;
    Scope scope;
    // The unit that contains this one, if any.
    std::optional<UnitId> parent;
    // Outgoing typed dependency edges, in order.
    std::vector<DependencyEdge> depends_on;
    Lifecycle lifecycle;
    Health health;
    // The most recent failure recorded for the unit.
    std::optional<UnitFailure> last_failure;
    // Where the unit keeps its own files (chosen by its controller).
    std::filesystem::path data_dir;

    friend bool operator==(const Unit&, const Unit&) = default;
};

Result<Unit, json::DecodeError> decode_json(const json::Value& value, json::Tag<Unit>);
template <json::JsonType J>
J to_json(const Unit& unit);

// A unit as something a selector can name: its id, display name and kind;
// no aliases, no detail line, never the default.
inline const Uuid& addressable_id(const Unit& unit) {
    return unit.id.uuid();
}
inline const std::string& addressable_name(const Unit& unit) {
    return unit.display_name;
}
inline UnitKind addressable_kind(const Unit& unit) {
    return unit.kind;
}

} // namespace tolvex::units
