// The unit table's structure: registering, updating and removing units,
// dependency, derived and containment edges, and the queries that walk
// them (failure chains, affected units).

#include "core/units/registry/actor.hpp"

#include "core/units/failure_copy.hpp"
#include "core/units/registry/outcome.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <utility>

namespace tolvex::units {

// ---------------------------------------------------------------------------
// Structure

RegistryResult<> RegistryActor::register_unit(Unit u) {
    // The checks come first and write to no member, so a refused unit leaves units_, containment_
    // and deps_ as they were. Past the edge loop no step returns an error. The id is copied
    // because u is moved into the table further down, while the id is still needed.
    const UnitId id = u.id;
    if (units_.contains(id)) {
        return Err(RegistryError::unit_already_registered(id));
    }
    // A unit that names itself is refused before the lookups below. It is not in units_ yet, so
    // they would report its own id as an unregistered parent or an unknown dependency.
    const bool self_edge = (u.parent && *u.parent == id) ||
                           std::any_of(u.depends_on.begin(), u.depends_on.end(),
                                       [&](const DependencyEdge& e) { return e.target == id; });
    if (self_edge) {
        return Err(RegistryError::graph(GraphError::self_edge()));
    }
    if (u.parent) {
        if (!units_.contains(*u.parent)) {
            return Err(RegistryError::graph(GraphError::parent_not_registered(*u.parent)));
        }
        // The kind rule must see the newcomer's kind.
        const UnitKind own_kind = u.kind;
        KindLookup base = kind_lookup();
        // The lookup captures base and own_kind by reference, so it must not outlive this block;
        // it serves the one validate call below.
        KindLookup with_new = [&](const UnitId& other) -> std::optional<UnitKind> {
            if (other == id) {
                return own_kind;
            }
            return base(other);
        };
        if (auto ok = containment_.validate_set_parent(id, *u.parent, with_new); !ok) {
            return Err(RegistryError::graph(ok.error()));
        }
    }
    // Each edge is checked against the ones before it in the list.
    DependencyGraph working = deps_;
    // Accepted edges go into the copy. With the list [A, B] and B unknown, the error returns while
    // A's edge exists in working alone, and deps_ is untouched.
    for (const auto& edge : u.depends_on) {
        if (!units_.contains(edge.target)) {
            return Err(RegistryError::graph(GraphError::dependency_on_unknown_unit(edge.target)));
        }
        // The `true` says that the target is registered, which the check above has just settled;
        // add_dependency passes the lookup itself. The pending adds and removes are handed in too,
        // so the verdict does not rest on the working copy alone.
        auto ok = working.validate_add_with_pending(id, edge.target, edge.kind, true, containment_,
                                                    pending_edge_adds_, pending_edge_removes_);
        if (!ok) {
            return Err(RegistryError::graph(ok.error()));
        }
        working.add_edge(id, edge.target, edge.kind);
    }

    // A failure kept under this id fills in a record that arrives without one; a failure supplied
    // by the caller wins. This has to precede the move into units_, so that the stored record and
    // the Registered event both carry it.
    if (!u.last_failure) {
        if (auto it = latest_failures_.find(id); it != latest_failures_.end()) {
            u.last_failure = it->second;
        }
    }
    if (u.parent) {
        containment_.set_parent(id, *u.parent);
    }
    deps_ = std::move(working);
    units_.emplace(id, std::move(u));
    // u has been moved from, so the event and the log details read the stored record.
    const Unit& added = units_.at(id);
    publish(UnitEvent::Registered{added});
    json::Value details = json::Value::object();
    details["kind"] = std::string(unit_kind_name(added.kind));
    details["scope"] = std::string(scope_kind_name(added.scope.kind()));
    details["parent"] = added.parent ? json::Value(added.parent->to_string()) : json::Value(nullptr);
    emit_lifecycle_log(id, logs::LogLevel::Info, "Registered", "registered", std::move(details));
    persist_snapshot();
    return {};
}

// Tells whether a lifecycle claims a run, which register_or_update_unit asks of restored units.
// Rows has one overload per lifecycle state and no catch-all, so a new state has to be decided
// here before std::visit compiles.
bool belongs_to_a_run(const Lifecycle& lifecycle) noexcept {
    struct Rows {
        bool operator()(const Lifecycle::Pending& pending) const noexcept {
            switch (pending.pending.reason) {
            // A start waiting for the services the unit links, or a unit
            // registered and not started yet: the registry's pending starts
            // tell the two apart where it matters (an upgrade's record).
            case PendingReason::NotStarted: return true;
            // The helper's standing, which its controller probes again.
            case PendingReason::NotInstalled:
            case PendingReason::AwaitingHelperApproval: return false;
            // A reason this daemon cannot read tells nothing of a run.
            case PendingReason::Unknown: return false;
            }
            // The switch has no default; this covers a value outside the named reasons and counts
            // it as no run.
            return false;
        }
        // Every phase: starting, running, reloading, stopping.
        bool operator()(const Lifecycle::Active&) const noexcept { return true; }
        bool operator()(const Lifecycle::Idle&) const noexcept { return false; }
        // The outcome of an ended run, kept until the user clears it.
        bool operator()(const Lifecycle::Failed&) const noexcept { return false; }
        bool operator()(const Lifecycle::Abandoned&) const noexcept { return false; }
        bool operator()(const Lifecycle::Unknown&) const noexcept { return false; }
    };
    return std::visit(Rows{}, lifecycle.variant());
}

// Registers an unknown unit, otherwise refreshes the stored one. An update takes over name, scope,
// kind and data directory. The incoming edges, parent, health and last failure are ignored, as is
// the incoming lifecycle unless the unit is the daemon's, so a caller cannot change a known unit's
// graph through here.
RegistryResult<> RegistryActor::register_or_update_unit(Unit incoming) {
    Unit* u = unit_mut(incoming.id);
    if (u == nullptr) {
        return register_unit(std::move(incoming));
    }
    u->display_name = std::move(incoming.display_name);
    u->scope = incoming.scope;
    u->kind = incoming.kind;
    u->data_dir = std::move(incoming.data_dir);
    // The daemon's own unit describes this very process: it takes the
    // incoming lifecycle.
    if (u->kind == UnitKind::Daemon) {
        // An equal lifecycle is skipped, so a refresh without a change makes no transition.
        if (!(u->lifecycle == incoming.lifecycle)) {
            set_lifecycle(*u, std::move(incoming.lifecycle));
        }
        persist_snapshot();
        return {};
    }
    // Only a lifecycle that the stored snapshot restored, and that nothing
    // in this daemon has driven since, can claim a run that no one has.
    if (belongs_to_a_run(u->lifecycle) && rehydrated_.contains(u->id)) {
        // A unit restored as Active with its id in rehydrated_ goes to Idle here; the same unit
        // without that entry keeps its lifecycle, because this daemon has driven it. Health is cut
        // down to what the filter keeps before the lifecycle moves, so the transition already sees
        // the reduced health.
        u->health = u->health.filter_lifecycle_survivors();
        set_lifecycle(*u, Lifecycle::idle());
        json::Value details = json::Value::object();
        details["reason"] = "daemon_restart";
        emit_lifecycle_log(u->id, logs::LogLevel::Info, "Reset to Idle on daemon rehydrate", "rehydrated",
                           std::move(details));
    }
    persist_snapshot();
    return {};
}

// Takes the unit out of the table first, then drops what is kept under its id, then detaches the
// units that pointed at it, and announces the removal last. Units that depended on it stay
// registered and lose the edge; its children lose their parent.
RegistryResult<> RegistryActor::unregister_unit(const UnitId& id) {
    const Unit* found = units_.get(id);
    if (found == nullptr) {
        return Err(RegistryError::unit_not_found(id));
    }
    // The copy keeps the name and kind for the Unregistered event and the log line, both made
    // after the record is erased.
    Unit removed = *found;
    units_.erase(id);

    // State keyed by id would otherwise meet a unit registered later under the same id. For
    // example, a leftover in latest_failures_ would become that unit's last_failure in
    // register_unit.
    run_generations_.erase(id);
    failed_runs_.erase(id);
    restart_policy_.forget(id);
    cancel_retry(id);
    withdraw_claims(id, ClaimRelease::Unregistered);
    stack_origins_.erase(id);
    derived_anchors_.erase(id);
    latest_failures_.erase(id);
    rehydrated_.erase(id);
    starting_.erase(id);
    pending_starts_.erase(id);
    stopped_pending_starts_.erase(id);

    // The ids are collected first and edited afterwards, so that units_ is not changed while it is
    // being walked. A unit can be in both lists, once as a dependent and once as a child.
    std::vector<UnitId> lost_edge;
    std::vector<UnitId> lost_parent;
    for (const auto& [other_id, other] : units_) {
        if (std::any_of(other.depends_on.begin(), other.depends_on.end(),
                        [&](const DependencyEdge& e) { return e.target == id; })) {
            lost_edge.push_back(other_id);
        }
        if (other.parent && *other.parent == id) {
            lost_parent.push_back(other_id);
        }
    }
    // Only the units that pointed at the removed one are changed (copied).
    for (const auto& other_id : lost_edge) {
        std::erase_if(units_.edit(other_id)->depends_on, [&](const DependencyEdge& e) { return e.target == id; });
    }
    for (const auto& other_id : lost_parent) {
        units_.edit(other_id)->parent.reset();
    }
    // Dependents hear of the lost edge before the Unregistered event, and by then their records no
    // longer hold it.
    for (const auto& dependent : lost_edge) {
        publish(UnitEvent::DependencyRemoved{dependent, id});
        json::Value details = json::Value::object();
        details["from"] = dependent.to_string();
        details["to"] = id.to_string();
        emit_lifecycle_log(dependent, logs::LogLevel::Info, fmt::format("Removed dependency on {}", id.to_string()),
                           "dependency_removed", std::move(details));
    }
    deps_.remove_unit(id);
    containment_.remove_unit(id);
    publish(UnitEvent::Unregistered{id, removed.display_name, removed.kind});
    // The line names the unit that is gone: its name comes from the record.
    if (log_sink_) {
        auto entry = logs::LogEntry::make(logs::LogLevel::Info, id.uuid(), removed.display_name,
                                          logs::LogStream::Stderr, logs::LogOrigin::Tolvex, "Unregistered");
        entry.timestamp = now();
        entry.context = logs::LogContext{
            logs::LogContext::LifecycleEvent{"unregistered", logs::JsonPayload(json::Value::object())}};
        // A line the sink does not take is counted and not sent again, and the removal still
        // succeeds. Relaxed order is enough for a counter that guards no other data.
        if (!log_sink_->try_send(std::move(entry))) {
            counters_->dropped_synthetic_log_entries.fetch_add(1, std::memory_order_relaxed);
        }
    }
    persist_snapshot();
    return {};
}

// Adds a ServiceDependency edge to both places that hold edges, the graph and the depends_on list
// of `from`. Nothing is written until the validator has accepted the edge, and an unregistered
// `to` is left to the validator to judge.
RegistryResult<> RegistryActor::add_dependency(const UnitId& from, const UnitId& to) {
    Unit* u = unit_mut(from);
    if (u == nullptr) {
        return Err(RegistryError::unit_not_found(from));
    }
    auto ok = deps_.validate_add_with_pending(from, to, EdgeKind::ServiceDependency, units_.contains(to),
                                              containment_, pending_edge_adds_, pending_edge_removes_);
    if (!ok) {
        return Err(RegistryError::graph(ok.error()));
    }
    deps_.add_edge(from, to, EdgeKind::ServiceDependency);
    auto& edges = u->depends_on;
    // The list is searched by target before the append, so a target already listed does not get a
    // second entry.
    if (std::none_of(edges.begin(), edges.end(), [&](const DependencyEdge& e) { return e.target == to; })) {
        edges.push_back(DependencyEdge{to, EdgeKind::ServiceDependency});
    }
    publish(UnitEvent::DependencyAdded{from, to});
    json::Value details = json::Value::object();
    details["from"] = from.to_string();
    details["to"] = to.to_string();
    emit_lifecycle_log(from, logs::LogLevel::Info, fmt::format("Added dependency on {}", to.to_string()),
                       "dependency_added", std::move(details));
    persist_snapshot();
    return {};
}

// Has no error to return: with an unknown `from` the graph is still asked to drop the edge, and
// the record step is skipped. The list entry is matched by target alone, whatever its kind.
void RegistryActor::remove_dependency(const UnitId& from, const UnitId& to) {
    deps_.remove_edge(from, to);
    if (Unit* u = unit_mut(from)) {
        std::erase_if(u->depends_on, [&](const DependencyEdge& e) { return e.target == to; });
    }
    // Announced even when there was no such edge.
    publish(UnitEvent::DependencyRemoved{from, to});
    json::Value details = json::Value::object();
    details["from"] = from.to_string();
    details["to"] = to.to_string();
    emit_lifecycle_log(from, logs::LogLevel::Info, fmt::format("Removed dependency on {}", to.to_string()),
                       "dependency_removed", std::move(details));
    persist_snapshot();
}

// Adds or re-kinds an edge that the registry derives from a stack's topology. It refuses quietly
// instead of returning an error: an edge to itself is ignored, and one that would close a cycle is
// logged and skipped.
void RegistryActor::add_derived_edge(const UnitId& from, const UnitId& to, EdgeKind kind) {
    if (from == to) {
        return;
    }
    // An edge from → to closes a cycle when `to` already reaches `from`. With B → A present,
    // adding A → B asks whether B reaches A, finds that it does and skips the edge. Membership
    // edges bypass this test.
    if (kind != EdgeKind::Membership &&
        deps_.is_reachable_with_pending(to, from, pending_edge_adds_, pending_edge_removes_)) {
        // Two workers that bind each other: both stay members of their stack.
        if (log_sink_) {
            auto entry = logs::LogEntry::infra(
                logs::LogLevel::Warn, logs::LogStream::Stderr, logs::LogOrigin::Tolvex,
                fmt::format("[tolvex-units] skipped derived {} edge {} \u2192 {}: would create a dependency cycle "
                            "(mutual worker reference); both workers remain stack members",
                            edge_kind_name(kind), from.debug(), to.debug()));
            entry.timestamp = now();
            (void)log_sink_->try_send(std::move(entry));
        }
        return;
    }
    deps_.add_edge(from, to, kind);
    if (Unit* u = unit_mut(from)) {
        auto it = std::find_if(u->depends_on.begin(), u->depends_on.end(),
                               [&](const DependencyEdge& e) { return e.target == to; });
        // An existing entry takes the new kind, which keeps the record in step with the graph and
        // the list at one entry for the target.
        if (it != u->depends_on.end()) {
            it->kind = kind;
        } else {
            u->depends_on.push_back(DependencyEdge{to, kind});
        }
    }
    // Sent also when the edge was there before or only its kind changed, so a subscriber has to
    // accept a repeated announcement.
    publish(UnitEvent::DependencyAdded{from, to});
}

void RegistryActor::remove_derived_edge(const UnitId& from, const UnitId& to) {
    // The kind is read before the removal because the cascade event carries it. A missing edge
    // ends the call with no event, unlike remove_dependency.
    const auto kind = deps_.edge_kind(from, to);
    if (!kind) {
        return;
    }
    deps_.remove_edge(from, to);
    if (Unit* u = unit_mut(from)) {
        std::erase_if(u->depends_on, [&](const DependencyEdge& e) { return e.target == to; });
    }
    publish(UnitEvent::DependencyRemoved{from, to});
    send_cascade(CascadeEvent{CascadeEvent::EdgeRemoved{from, to, *kind}});
}

// Brings a stack's derived edges in line with the given members and wiring: members that left go
// first, new members come next, then stale worker edges are dropped and the wanted ones added.
// Called again with the same input it removes nothing, though the wiring edges are added and
// announced again.
void RegistryActor::reconcile_derived_stack_topology(const UnitId& stack, const std::vector<UnitId>& members,
                                                     const std::vector<cmd::DerivedEdge>& wiring) {
    // The membership targets are copied out because remove_derived_edge below erases from the very
    // list they are read from.
    std::vector<UnitId> current;
    if (const Unit* s = unit(stack)) {
        for (const auto& e : s->depends_on) {
            if (e.kind == EdgeKind::Membership) {
                current.push_back(e.target);
            }
        }
    }
    const std::set<UnitId> desired(members.begin(), members.end());
    const std::set<UnitId> before(current.begin(), current.end());
    for (const auto& c : current) {
        if (!desired.contains(c)) {
            remove_derived_edge(stack, c);
            // The stack gives up its claim on the unit that left, and if that was the last claim,
            // the unit may be stopped.
            withdraw_claims(c, ClaimRelease::LeftStack, Requester::stack(stack));
        }
    }
    // A stack that is not registered gets no edges of its own.
    if (units_.contains(stack)) {
        for (const auto& m : members) {
            if (!before.contains(m) && units_.contains(m)) {
                add_derived_edge(stack, m, EdgeKind::Membership);
            }
        }
    }
    // Former members stay in the comparison, so that edges between them and the rest are cleaned
    // up too. With A and B before, only B now and no wiring, a ServiceBinding A → B is found stale
    // because A is still in this set.
    std::set<UnitId> all(before);
    all.insert(desired.begin(), desired.end());
    std::set<std::pair<UnitId, UnitId>> wanted;
    for (const auto& w : wiring) {
        wanted.emplace(w.from, w.to);
    }
    std::vector<std::pair<UnitId, UnitId>> stale;
    for (const auto& u : all) {
        const Unit* rec = unit(u);
        if (rec == nullptr) {
            continue;
        }
        for (const auto& e : rec->depends_on) {
            // Only these two kinds are managed here. A ServiceDependency between two members, as
            // add_dependency makes it, survives, and so does an edge that leads out of the stack.
            const bool owned = e.kind == EdgeKind::ServiceBinding || e.kind == EdgeKind::QueuePair;
            if (owned && all.contains(e.target) && !wanted.contains({u, e.target})) {
                stale.emplace_back(u, e.target);
            }
        }
    }
    // Stale edges must go before the wanted ones are added. If the wiring turns from A → B to B →
    // A, the old edge would still make A reach B, and add_derived_edge would skip the new one as a
    // cycle.
    for (const auto& [from, to] : stale) {
        remove_derived_edge(from, to);
    }
    for (const auto& w : wiring) {
        if (units_.contains(w.from) && units_.contains(w.to)) {
            add_derived_edge(w.from, w.to, w.kind);
        }
    }
}

// The parent is held twice, in containment_ and in the child's record, and both are written here
// once the validator has accepted the pair. Both units have to be registered.
RegistryResult<> RegistryActor::set_parent(const UnitId& child, const UnitId& parent) {
    Unit* u = unit_mut(child);
    if (u == nullptr) {
        return Err(RegistryError::unit_not_found(child));
    }
    if (!units_.contains(parent)) {
        return Err(RegistryError::unit_not_found(parent));
    }
    if (auto ok = containment_.validate_set_parent(child, parent, kind_lookup()); !ok) {
        return Err(RegistryError::graph(ok.error()));
    }
    containment_.set_parent(child, parent);
    u->parent = parent;
    persist_snapshot();
    return {};
}

// Follows upstream triggers from a unit's failure towards its cause. If unit A failed because of B
// and B failed by its own fault, the ancestors are [B], the root is B and the end is Resolved. A
// unit without a failure, or with one that names no upstream, gets the default response.
RegistryResult<FailureChainResponse> RegistryActor::failure_chain(const UnitId& id) const {
    constexpr std::size_t kMaxNodes = 8;
    const Unit* start = unit(id);
    if (start == nullptr) {
        return Err(RegistryError::unit_not_found(id));
    }
    FailureChainResponse response;
    if (!start->last_failure) {
        return response;
    }
    const auto* first = start->last_failure->trigger.get_if<FailureTrigger::UpstreamFailure>();
    if (first == nullptr) {
        return response;
    }
    // The starting unit counts as visited, so a chain that leads back to it ends as Cycle instead
    // of looping.
    std::set<UnitId> visited{id};
    UnitId current = first->unit;
    while (true) {
        if (!visited.insert(current).second) {
            response.chain_end = ChainEnd::Cycle;
            break;
        }
        const Unit* u = unit(current);
        if (u == nullptr) {
            response.chain_end = ChainEnd::UnitGoneMidWalk;
            break;
        }
        // The last value is true when this ancestor holds no failure of its own any more; the walk
        // then ends just below.
        ChainNode node{current, u->kind, u->display_name, std::nullopt, !u->last_failure.has_value()};
        if (u->last_failure) {
            node.failure_kind = u->last_failure->kind;
        }
        response.ancestors.push_back(std::move(node));
        if (!u->last_failure) {
            // The record is gone but the lifecycle still reads failed: the failure was dismissed.
            // In another lifecycle the unit has recovered.
            const bool failed = u->lifecycle.is<Lifecycle::Failed>() || u->lifecycle.is<Lifecycle::Abandoned>();
            response.chain_end = failed ? ChainEnd::DismissedMidWalk : ChainEnd::RecoveredMidWalk;
            break;
        }
        const FailureTrigger& trigger = u->last_failure->trigger;
        if (const auto* up = trigger.get_if<FailureTrigger::UpstreamFailure>()) {
            // Tested after the append and only when there is a further upstream: eight ancestors
            // whose eighth is the cause end as Resolved, while an eighth that names another unit
            // ends as Truncated.
            if (response.ancestors.size() == kMaxNodes) {
                response.chain_end = ChainEnd::Truncated;
                break;
            }
            current = up->unit;
            continue;
        }
        // A root is filled in for a self fault alone; another trigger without an upstream also
        // ends as Resolved, but leaves the root unset.
        if (trigger.is<FailureTrigger::SelfFault>()) {
            response.root = FailureChainRoot{current, u->display_name, render_short(u->last_failure->kind),
                                             u->last_failure->remediations};
        }
        response.chain_end = ChainEnd::Resolved;
        break;
    }
    return response;
}

// Works in two steps: it gathers the units that depend on the root, directly or through others,
// then keeps those whose present failure or health signal names the root or a unit already found
// affected. Depending on the root is not enough by itself.
RegistryResult<std::vector<AffectedUnitRef>> RegistryActor::affected_units(const UnitId& root) const {
    if (!units_.contains(root)) {
        return Err(RegistryError::unit_not_found(root));
    }
    constexpr std::size_t kMaxDepth = 8;
    constexpr int kMaxPasses = 8;
    const auto by_name = [this](std::vector<UnitId> ids) {
        std::sort(ids.begin(), ids.end(), [this](const UnitId& a, const UnitId& b) {
            const std::string na = display_name_of(a);
            const std::string nb = display_name_of(b);
            if (na != nb) {
                return na < nb;
            }
            // Two units can share a display name; the id bytes then fix the order, so equal input
            // gives an equal result.
            return a.uuid().bytes() < b.uuid().bytes();
        });
        return ids;
    };

    std::vector<UnitId> candidates;
    std::set<UnitId> seen;
    std::deque<std::pair<UnitId, std::size_t>> queue;
    for (const auto& d : by_name(deps_.dependents_of(root))) {
        queue.emplace_back(d, 1);
    }
    while (!queue.empty()) {
        auto [id, depth] = queue.front();
        queue.pop_front();
        // The queue is first in, first out, so a unit is met at its smallest depth first, and
        // marking it seen loses no shorter path. Units at depth 8 are kept, those at depth 9
        // dropped.
        if (!seen.insert(id).second || depth > kMaxDepth || !units_.contains(id)) {
            continue;
        }
        candidates.push_back(id);
        for (const auto& d : by_name(deps_.dependents_of(id))) {
            queue.emplace_back(d, depth + 1);
        }
    }

    // The root seeds the set whatever its own state, so that units naming it can be matched in the
    // first pass.
    std::set<UnitId> affected{root};
    const auto names_affected = [&](const FailureTrigger& t) {
        auto upstream = t.upstream_unit();
        return upstream && affected.contains(*upstream);
    };
    const auto signal_names_affected = [&](const DegradationSignal& s) {
        if (const auto* l = s.get_if<DegradationSignal::LinkedServiceDown>()) {
            return affected.contains(l->service);
        }
        if (const auto* d = s.get_if<DegradationSignal::DnsDown>()) {
            return affected.contains(d->dns_unit_id);
        }
        return false;
    };
    // A candidate may blame one that comes after it in the list. If A names B and B names the
    // root, the first pass over [A, B] adds only B, the second adds A, and the third adds nothing
    // and ends the loop.
    for (int pass = 0; pass < kMaxPasses; ++pass) {
        bool added = false;
        for (const auto& id : candidates) {
            if (affected.contains(id)) {
                continue;
            }
            const Unit& u = units_.at(id);
            bool hit = false;
            // The failure is taken from the lifecycle and not from last_failure, so a unit that
            // runs again is not counted for an old failure.
            if (const auto* f = u.lifecycle.get_if<Lifecycle::Failed>()) {
                hit = names_affected(f->failure.trigger);
            } else if (const auto* a = u.lifecycle.get_if<Lifecycle::Abandoned>()) {
                hit = names_affected(a->last_failure.trigger);
            }
            if (!hit) {
                // Asked when the lifecycle gave no match, so a unit that still runs counts if one
                // of its signals names an affected service or DNS unit.
                if (const auto* d = u.health.get_if<Health::Degraded>()) {
                    hit = std::any_of(d->signals.begin(), d->signals.end(), signal_names_affected);
                } else if (const auto* c = u.health.get_if<Health::Critical>()) {
                    hit = signal_names_affected(c->signal) ||
                          std::any_of(c->extras.begin(), c->extras.end(), signal_names_affected);
                }
            }
            if (hit) {
                affected.insert(id);
                added = true;
            }
        }
        if (!added) {
            break;
        }
    }

    std::vector<AffectedUnitRef> out;
    for (const auto& id : candidates) {
        // Edges can lead back to the root and make it a candidate; it is not reported as affected
        // by itself.
        if (id == root || !affected.contains(id)) {
            continue;
        }
        if (const Unit* u = unit(id)) {
            out.push_back(AffectedUnitRef{id, u->display_name, u->kind});
        }
    }
    std::sort(out.begin(), out.end(), [](const AffectedUnitRef& a, const AffectedUnitRef& b) {
        if (a.display_name != b.display_name) {
            return a.display_name < b.display_name;
        }
        return a.id.uuid().bytes() < b.id.uuid().bytes();
    });
    return out;
}

} // namespace tolvex::units
