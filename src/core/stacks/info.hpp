#pragma once

// The stack vocabulary: a stack's summary, members, edges and full
// description, computed from a registry snapshot by pure functions.
//
// A stack's members are the targets of its Membership edges, in the order of
// its edge list, that are registered; edges of other kinds and edges to ids
// not in the snapshot name no member.

#include "core/base/json_fwd.hpp"
#include "core/base/result.hpp"
#include "core/base/uuid.hpp"
#include "core/stacks/origin.hpp"
#include "core/units/edge.hpp"
#include "core/units/id.hpp"
#include "core/units/kind.hpp"
#include "core/units/lifecycle.hpp"

#include <cstdint>
#include <map>
#include <set>
#include <optional>
#include <string>
#include <vector>

namespace tolvex::units {
class UnitTable;
struct Unit;
} // namespace tolvex::units

namespace tolvex::stacks {

// A stack's state summed over its members.
struct StackAggregate {
    // How many member units the stack has.
    std::uint64_t total = 0;
    // Members that are active and ready.
    std::uint64_t running = 0;
    // Some member's health is Degraded or Critical.
    bool degraded = false;
    // Some member has failed or was abandoned.
    bool failed = false;

    friend bool operator==(const StackAggregate&, const StackAggregate&) = default;
};

// A stack's state has one source, its members: the stack verbs and every
// view of a stack read it through these, never through a lifecycle the
// stack unit happens to hold.
enum class StackState : std::uint8_t { Stopped, Partial, Running, Degraded, Failed };

// The aggregate of `members` (the stack's registered member units).
StackAggregate aggregate_of(const std::vector<const units::Unit*>& members);
// Every member runs; a stack without members runs nothing.
bool all_running(const StackAggregate& aggregate);
// Failed before Degraded before Running before Partial; Stopped when no
// member runs.
StackState state_of(const StackAggregate& aggregate);

// One row of the stack list. JSON {"id", "name", "aggregate", "origin"}.
struct StackSummary {
    Uuid id;
    std::string name;
    StackOrigin origin = StackOrigin::Manual;
    StackAggregate aggregate;

    friend bool operator==(const StackSummary&, const StackSummary&) = default;
};

Result<StackAggregate, json::DecodeError> decode_json(const json::Value& value, json::Tag<StackAggregate>);
Result<StackSummary, json::DecodeError> decode_json(const json::Value& value, json::Tag<StackSummary>);
template <json::JsonType J>
J to_json(const StackAggregate& aggregate);
template <json::JsonType J>
J to_json(const StackSummary& summary);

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

// One edge shown with a stack (also the wiring edge of a derived topology).
// JSON {"from", "to", "kind"}.
struct StackEdge {
    units::UnitId from;
    units::UnitId to;
    units::EdgeKind kind = units::EdgeKind::Membership;

    friend bool operator==(const StackEdge&, const StackEdge&) = default;
};

// Everything about one stack. JSON {"id", "name", "aggregate", "members",
// "edges", "closure", "origin", "diverged"}.
struct StackInfo {
    units::UnitId id;
    std::string name;
    StackAggregate aggregate;
    std::vector<StackMember> members;
    // The stack's own edges, then the edges among its members.
    std::vector<StackEdge> edges;
    // start_closure of the stack.
    std::vector<units::UnitId> closure;
    StackOrigin origin = StackOrigin::Manual;
    // A derived stack that no longer matches its Workers' configuration.
    bool diverged = false;

    friend bool operator==(const StackInfo&, const StackInfo&) = default;
};

Result<StackEdge, json::DecodeError> decode_json(const json::Value& value, json::Tag<StackEdge>);
Result<StackInfo, json::DecodeError> decode_json(const json::Value& value, json::Tag<StackInfo>);
template <json::JsonType J>
J to_json(const StackEdge& edge);
template <json::JsonType J>
J to_json(const StackInfo& info);

using StackOrigins = std::map<units::UnitId, StackOrigin>;

// A member record of `unit`, without a service reference.
StackMember member_of(const units::Unit& unit);

// The description of stack `id`, or none when `id` is not a registered
// stack. Service members take their "name@version" from `service_refs`; a
// stack without a recorded origin is Manual.
std::optional<StackInfo> stack_info_from_snapshot(const units::UnitId& id, const units::UnitTable& units,
                                                  const StackOrigins& origins, bool diverged,
                                                  const std::map<units::UnitId, std::string>& service_refs);

// One summary per registered stack, by name (bytes), then id.
std::vector<StackSummary> list_stack_summaries(const units::UnitTable& units, const StackOrigins& origins);

// What starting stack `id` drives: the stack first, then every registered
// unit reachable through edges of any kind, breadth first, each once. Empty
// when `id` is not a registered stack.
std::vector<units::UnitId> start_closure(const units::UnitId& id, const units::UnitTable& units);

// The ids of stack `id`'s members of kind Service; empty when `id` is not
// registered.
std::set<units::UnitId> service_member_ids(const units::UnitId& id, const units::UnitTable& units);

} // namespace tolvex::stacks
