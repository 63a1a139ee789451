#pragma once

// What the unit model reads of stacks: a stack summary as something a
// selector names, and a stack's member units with their states.

#include "core/base/json_fwd.hpp"
#include "core/base/result.hpp"
#include "core/base/uuid.hpp"
#include "core/units/id.hpp"
#include "core/units/kind.hpp"
#include "core/units/lifecycle.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tolvex::stacks {

// Where a stack came from.
enum class StackOrigin { Manual, CloudflareDerived, Unknown };

struct StackAggregate {
    // How many member units the stack has.
    std::uint32_t total = 0;

    friend bool operator==(const StackAggregate&, const StackAggregate&) = default;
};

struct StackSummary {
    Uuid id;
    std::string name;
    StackOrigin origin = StackOrigin::Manual;
    StackAggregate aggregate;

    friend bool operator==(const StackSummary&, const StackSummary&) = default;
};

// A stack as something a selector names: kind Stack, no aliases, detail
// "{cloudflare|manual} · {total} member{s}", never the default.
inline const Uuid& addressable_id(const StackSummary& s) {
    return s.id;
}
inline const std::string& addressable_name(const StackSummary& s) {
    return s.name;
}
inline units::UnitKind addressable_kind(const StackSummary&) {
    return units::UnitKind::Stack;
}
std::optional<std::string> addressable_detail(const StackSummary& s);

// One member unit of a stack.
struct StackMember {
    units::UnitId id;
    units::UnitKind kind = units::UnitKind::Unknown;
    std::string name;
    std::optional<std::string> service_ref;
    units::Lifecycle lifecycle;
    units::Health health;

    friend bool operator==(const StackMember&, const StackMember&) = default;
};

// All six keys required except "service_ref" (absent or null: none); "kind"
// reads unknown names as Unknown; "lifecycle" and "health" fall back to
// Unknown; positional form of exactly six values ("struct StackMember").
Result<StackMember, json::DecodeError> decode_json(const json::Value& value,
                                                   json::Tag<StackMember>);
// All six keys, "service_ref" null when none.
template <json::JsonType J>
J to_json(const StackMember& member);

} // namespace tolvex::stacks
