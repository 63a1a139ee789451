/*
 * Builds the views of a stack from a table of units and converts them to and from JSON. The full
 * view, stack_info_from_snapshot, resolves the members, folds their states into an aggregate,
 * collects the edges and adds the start closure; list_stack_summaries takes a shorter path through
 * the same helpers. Membership is read from the stack unit's own `depends_on` edges, so the table
 * is the single source for both views. The only lasting state is the field description each
 * decoder builds once.
 */
#include "core/stacks/info.hpp"

#include "core/base/json.hpp"
#include "core/persistence/tolerant.hpp"
#include "core/units/unit_table.hpp"
#include "core/units/uuid_field.hpp"
#include "core/units/unit.hpp"

#include <algorithm>
#include <deque>
#include <set>

namespace tolvex::stacks {

Result<StackAggregate, json::DecodeError> decode_json(const json::Value& value, json::Tag<StackAggregate>) {
    // Built on the first call and shared by later ones; the language makes that initialisation
    // thread-safe. The keys must stay equal to those to_json writes, or written values no longer
    // read back.
    static const auto record = json::Record<StackAggregate>("StackAggregate")
                                   .required("total", &StackAggregate::total)
                                   .required("running", &StackAggregate::running)
                                   .required("degraded", &StackAggregate::degraded)
                                   .required("failed", &StackAggregate::failed);
    return record.read(value);
}

template <json::JsonType J>
J to_json(const StackAggregate& aggregate) {
    J out = J::object();
    out["total"] = aggregate.total;
    out["running"] = aggregate.running;
    out["degraded"] = aggregate.degraded;
    out["failed"] = aggregate.failed;
    return out;
}

Result<StackSummary, json::DecodeError> decode_json(const json::Value& value, json::Tag<StackSummary>) {
    // The id here is the bare uuid that list_stack_summaries takes from `id.uuid()`, hence the
    // explicit field reader, which the UnitId fields of the other records do without.
    static const auto record = json::Record<StackSummary>("StackSummary")
                                   .required("id", &StackSummary::id, units::read_uuid_field)
                                   .required("name", &StackSummary::name)
                                   .required("aggregate", &StackSummary::aggregate)
                                   .required("origin", &StackSummary::origin);
    return record.read(value);
}

template <json::JsonType J>
J to_json(const StackSummary& summary) {
    J out = J::object();
    out["id"] = summary.id.to_string();
    out["name"] = summary.name;
    out["aggregate"] = to_json<J>(summary.aggregate);
    out["origin"] = to_json<J>(summary.origin);
    return out;
}

Result<StackEdge, json::DecodeError> decode_json(const json::Value& value, json::Tag<StackEdge>) {
    static const auto record = json::Record<StackEdge>("StackEdge")
                                   .required("from", &StackEdge::from)
                                   .required("to", &StackEdge::to)
                                   .required("kind", &StackEdge::kind);
    return record.read(value);
}

template <json::JsonType J>
J to_json(const StackEdge& edge) {
    J out = J::object();
    out["from"] = edge.from.to_string();
    out["to"] = edge.to.to_string();
    out["kind"] = json::write<J>(edge.kind);
    return out;
}

Result<StackInfo, json::DecodeError> decode_json(const json::Value& value, json::Tag<StackInfo>) {
    static const auto record = json::Record<StackInfo>("StackInfo")
                                   .required("id", &StackInfo::id)
                                   .required("name", &StackInfo::name)
                                   .required("aggregate", &StackInfo::aggregate)
                                   .required("members", &StackInfo::members)
                                   .required("edges", &StackInfo::edges)
                                   .required("closure", &StackInfo::closure)
                                   .required("origin", &StackInfo::origin)
                                   .required("diverged", &StackInfo::diverged);
    return record.read(value);
}

template <json::JsonType J>
J to_json(const StackInfo& info) {
    J out = J::object();
    out["id"] = info.id.to_string();
    out["name"] = info.name;
    out["aggregate"] = to_json<J>(info.aggregate);
    // Starting from an explicit array makes a stack without members write an empty array, so the
    // required key is still there for the decoder.
    J members = J::array();
    for (const auto& member : info.members) {
        members.push_back(to_json<J>(member));
    }
    out["members"] = std::move(members);
    J edges = J::array();
    for (const auto& edge : info.edges) {
        edges.push_back(to_json<J>(edge));
    }
    out["edges"] = std::move(edges);
    J closure = J::array();
    for (const auto& id : info.closure) {
        closure.push_back(id.to_string());
    }
    out["closure"] = std::move(closure);
    out["origin"] = to_json<J>(info.origin);
    out["diverged"] = info.diverged;
    return out;
}

// The writer templates are defined in this source file, so other sources can link only against the
// instantiations made here; a further JSON type needs its own line. Explicit instantiation also
// needs the definition above it, which is why the StackMember pair stands after its writer further
// down.
#define TOLVEX_STACKS_WRITERS(T)                                                                                   \
    template json::Value to_json<json::Value>(T);                                                                  \
    template json::OrderedValue to_json<json::OrderedValue>(T);
TOLVEX_STACKS_WRITERS(const StackAggregate&)
TOLVEX_STACKS_WRITERS(const StackSummary&)
TOLVEX_STACKS_WRITERS(const StackEdge&)
TOLVEX_STACKS_WRITERS(const StackInfo&)
#undef TOLVEX_STACKS_WRITERS

namespace {

// Accepts null so that the result of a table lookup can be passed straight in.
bool is_stack(const units::Unit* unit) {
    return unit != nullptr && unit->kind == units::UnitKind::Stack;
}

// The registered targets of the stack's Membership edges, in edge order.
std::vector<const units::Unit*> members_of(const units::Unit& stack, const units::UnitTable& units) {
    std::vector<const units::Unit*> out;
    for (const auto& edge : stack.depends_on) {
        if (edge.kind != units::EdgeKind::Membership) {
            continue;
        }
        // A target missing from the table is skipped, so three Membership edges with one
        // unregistered target give two members, and the aggregate's total is 2. A target named by
        // two edges appears twice.
        if (const units::Unit* member = units.get(edge.target)) {
            out.push_back(member);
        }
    }
    return out;
}

StackOrigin origin_of(const units::UnitId& id, const StackOrigins& origins) {
    // A stack with no recorded origin counts as Manual.
    auto found = origins.find(id);
    return found == origins.end() ? StackOrigin::Manual : found->second;
}

} // namespace

// The three tests on a member are independent. A Ready member with Degraded health and a second
// member whose lifecycle is Failed give total 2, running 1, and both flags set.
StackAggregate aggregate_of(const std::vector<const units::Unit*>& members) {
    StackAggregate out;
    out.total = members.size();
    for (const units::Unit* member : members) {
        const auto* active = member->lifecycle.get_if<units::Lifecycle::Active>();
        // An Active member in another phase counts towards the total but not as running.
        if (active != nullptr && active->phase == units::Phase::Ready) {
            ++out.running;
        }
        // Degraded and Critical health raise the same flag; `failed` below depends on the
        // lifecycle alone.
        if (member->health.get_if<units::Health::Degraded>() != nullptr ||
            member->health.get_if<units::Health::Critical>() != nullptr) {
            out.degraded = true;
        }
        if (member->lifecycle.get_if<units::Lifecycle::Failed>() != nullptr ||
            member->lifecycle.get_if<units::Lifecycle::Abandoned>() != nullptr) {
            out.failed = true;
        }
    }
    return out;
}

bool all_running(const StackAggregate& aggregate) {
    // Without the first test an empty stack would count as running, since 0 equals 0.
    return aggregate.total > 0 && aggregate.running == aggregate.total;
}

StackState state_of(const StackAggregate& aggregate) {
    // The order of the tests sets the precedence: 3 of 3 running with one degraded is Degraded,
    // not Running. Without flags, 2 of 3 running is Partial, and 0 running is Stopped, which
    // includes the empty stack.
    if (aggregate.failed) {
        return StackState::Failed;
    }
    if (aggregate.degraded) {
        return StackState::Degraded;
    }
    if (all_running(aggregate)) {
        return StackState::Running;
    }
    return aggregate.running > 0 ? StackState::Partial : StackState::Stopped;
}

StackMember member_of(const units::Unit& unit) {
    // The service reference starts empty; stack_info_from_snapshot fills it where one is known.
    return StackMember{unit.id, unit.kind, unit.display_name, std::nullopt, unit.lifecycle, unit.health};
}

std::optional<StackInfo> stack_info_from_snapshot(const units::UnitId& id, const units::UnitTable& units,
                                                  const StackOrigins& origins, bool diverged,
                                                  const std::map<units::UnitId, std::string>& service_refs) {
    const units::Unit* stack = units.get(id);
    // An unknown id and a unit of another kind get the same empty answer.
    if (!is_stack(stack)) {
        return std::nullopt;
    }
    const auto members = members_of(*stack, units);
    StackInfo info;
    info.id = id;
    info.name = stack->display_name;
    info.aggregate = aggregate_of(members);
    std::set<units::UnitId> member_ids;
    for (const units::Unit* member : members) {
        StackMember row = member_of(*member);
        // A reference recorded for a member of another kind is ignored, and a Service without one
        // keeps the field empty.
        if (member->kind == units::UnitKind::Service) {
            if (auto ref = service_refs.find(member->id); ref != service_refs.end()) {
                row.service_ref = ref->second;
            }
        }
        info.members.push_back(std::move(row));
        member_ids.insert(member->id);
    }
    // The stack's own edges are copied whatever their kind and even if the target is not
    // registered, so an edge may name an id that has no member row.
    for (const auto& edge : stack->depends_on) {
        info.edges.push_back(StackEdge{id, edge.target, edge.kind});
    }
    // Needs `member_ids` complete, so it cannot be merged into the member loop above. Dependencies
    // leaving the stack are left out: with members A and B, where A depends on B and on X, only
    // A->B is added.
    for (const units::Unit* member : members) {
        for (const auto& edge : member->depends_on) {
            if (member_ids.contains(edge.target)) {
                info.edges.push_back(StackEdge{member->id, edge.target, edge.kind});
            }
        }
    }
    // Unlike the edges above, the closure follows dependencies beyond the members.
    info.closure = start_closure(id, units);
    info.origin = origin_of(id, origins);
    info.diverged = diverged;
    return info;
}

std::vector<StackSummary> list_stack_summaries(const units::UnitTable& units, const StackOrigins& origins) {
    std::vector<StackSummary> out;
    for (const auto& [id, unit] : units) {
        if (unit.kind != units::UnitKind::Stack) {
            continue;
        }
        out.push_back(StackSummary{id.uuid(), unit.display_name, origin_of(id, origins),
                                   aggregate_of(members_of(unit, units))});
    }
    // The id breaks ties between stacks of the same name, so the order is fully determined: "api"
    // with id 4, "api" with id 9, then "web".
    std::stable_sort(out.begin(), out.end(), [](const StackSummary& a, const StackSummary& b) {
        if (a.name != b.name) {
            return a.name < b.name;
        }
        return a.id < b.id;
    });
    return out;
}

// Walks breadth first over edges of every kind, beginning with the stack itself. If S depends on A
// and B, and both depend on C, the result is S, A, B, C. The order follows the distance from the
// stack, so a unit can come before one it depends on.
std::vector<units::UnitId> start_closure(const units::UnitId& id, const units::UnitTable& units) {
    if (!is_stack(units.get(id))) {
        return {};
    }
    std::vector<units::UnitId> out;
    // The stack is marked from the start, so an edge leading back to it does not list it twice.
    std::set<units::UnitId> visited{id};
    std::deque<units::UnitId> queue{id};
    while (!queue.empty()) {
        const units::UnitId next = queue.front();
        queue.pop_front();
        out.push_back(next);
        const units::Unit* unit = units.get(next);
        if (unit == nullptr) {
            continue;
        }
        for (const auto& edge : unit->depends_on) {
            // Targets are marked when queued, not when taken out, so a dependency shared by two
            // units is queued once and cycles end. Unregistered targets never enter the closure.
            if (units.contains(edge.target) && visited.insert(edge.target).second) {
                queue.push_back(edge.target);
            }
        }
    }
    return out;
}

// Gives for example "manual · 1 member" or "cloudflare · 3 members"; zero takes the plural. Any
// origin other than CloudflareDerived reads as "manual", and the result is never empty.
std::optional<std::string> addressable_detail(const StackSummary& s) {
    const char* origin = s.origin == StackOrigin::CloudflareDerived ? "cloudflare" : "manual";
    return std::string(origin) + " \u00b7 " + std::to_string(s.aggregate.total) + " member" +
           (s.aggregate.total == 1 ? "" : "s");
}

Result<StackMember, json::DecodeError> decode_json(const json::Value& value,
                                                   json::Tag<StackMember>) {
    // `service_ref` is the one optional key, as a member need not have a reference. `lifecycle`
    // and `health` are read through persistence::tolerant_field instead of the default reader.
    static const auto record =
        json::Record<StackMember>("StackMember")
            .required("id", &StackMember::id)
            .required("kind", &StackMember::kind)
            .required("name", &StackMember::name)
            .optional("service_ref", &StackMember::service_ref)
            .required("lifecycle", &StackMember::lifecycle,
                      persistence::tolerant_field<units::Lifecycle>)
            .required("health", &StackMember::health, persistence::tolerant_field<units::Health>)
            .require_all_elements();
    return record.read(value);
}

template <json::JsonType J>
J to_json(const StackMember& member) {
    J out = J::object();
    out["id"] = member.id.to_string();
    out["kind"] = json::write<J>(member.kind);
    out["name"] = member.name;
    // The key is written for every member, also when it has no reference.
    out["service_ref"] = json::write<J>(member.service_ref);
    out["lifecycle"] = json::write<J>(member.lifecycle);
    out["health"] = json::write<J>(member.health);
    return out;
}

// StackInfo's writer calls this one for each member row, so both JSON types are needed here too.
template json::Value to_json<json::Value>(const StackMember&);
template json::OrderedValue to_json<json::OrderedValue>(const StackMember&);

} // namespace tolvex::stacks

namespace tolvex::stacks {

std::set<units::UnitId> service_member_ids(const units::UnitId& id, const units::UnitTable& units) {
    std::set<units::UnitId> out;
    const units::Unit* stack = units.get(id);
    // Only a missing unit is ruled out here, not one of another kind: the result follows whatever
    // Membership edges the unit has and is empty when there are none.
    if (stack == nullptr) {
        return out;
    }
    for (const units::Unit* member : members_of(*stack, units)) {
        if (member->kind == units::UnitKind::Service) {
            out.insert(member->id);
        }
    }
    return out;
}

} // namespace tolvex::stacks
