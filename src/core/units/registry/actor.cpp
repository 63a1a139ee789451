#include "core/units/registry/actor.hpp"

#include "core/units/failure_copy.hpp"
#include "core/units/registry/outcome.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <utility>

namespace tolvex::units {

std::string_view originating_action_text(OriginatingAction action) noexcept {
    switch (action) {
    case OriginatingAction::Start: return "start";
    case OriginatingAction::Stop: return "stop";
    case OriginatingAction::Restart: return "restart";
    case OriginatingAction::Retry: return "retry";
    case OriginatingAction::Runtime: return "runtime";
    }
    return "runtime";
}

std::string lifecycle_state_label(const Lifecycle& lifecycle) {
    if (const auto* a = lifecycle.get_if<Lifecycle::Active>()) {
        switch (a->phase) {
        case Phase::Starting: return "Active::Starting";
        case Phase::Initializing: return "Active::Initializing";
        case Phase::Ready: return "Active::Ready";
        case Phase::Reloading: return "Active::Reloading";
        case Phase::Stopping: return "Active::Stopping";
        case Phase::Unknown: return "Active::Unknown";
        }
    }
    return std::string(lifecycle.variant_name());
}

RegistryActor::RegistryActor(rt::Executor ex, RegistrySeed seed, rt::Receiver<RegistryCommand> commands,
                             rt::Sender<RegistryCommand> self, rt::BroadcastSender<UnitEvent> events,
                             std::shared_ptr<RegistryCounters> counters,
                             std::optional<rt::Sender<PersistRequest>> persist, const rt::Clock& clock)
    : ex_(std::move(ex)),
      commands_(std::move(commands)),
      self_(std::move(self)),
      events_(std::move(events)),
      counters_(std::move(counters)),
      persist_(std::move(persist)),
      clock_(&clock),
      units_(std::move(seed.units)),
      latest_failures_(std::move(seed.latest_failures)),
      restart_policy_(RestartPolicy::from_restart_state(seed.restart_state)),
      stack_origins_(std::move(seed.stack_origins)),
      derived_anchors_(std::move(seed.derived_stack_anchors)),
      derived_names_(std::move(seed.derived_names_by_entrypoint)) {
    // Stored data is trusted: the graphs are rebuilt edge by edge without
    // checks, exactly as the units describe them.
    for (const auto& [id, unit] : units_) {
        rehydrated_.insert(id);
        for (const auto& edge : unit.depends_on) {
            deps_.add_edge(id, edge.target, edge.kind);
        }
        if (unit.parent) {
            containment_.set_parent(id, *unit.parent);
        }
    }
}

rt::Awaitable<void> RegistryActor::run(std::unique_ptr<RegistryActor> actor) {
    // A unit whose stored record lost its last failure gets the newest one
    // from the ledger back; a record that kept its own keeps it.
    for (const auto& [id, failure] : actor->latest_failures_) {
        auto it = actor->units_.find(id);
        if (it != actor->units_.end() && !it->second.last_failure) {
            it->second.last_failure = failure;
        }
    }
    while (true) {
        auto command = co_await actor->commands_.recv();
        if (!command) {
            break;
        }
        co_await actor->handle(std::move(*command));
        if (actor->shutdown_) {
            // Whatever is still queued is dropped with its reply senders, so
            // those callers see the registry as unavailable.
            actor->commands_.close();
            break;
        }
    }
}

rt::Awaitable<void> RegistryActor::handle(RegistryCommand command) {
    auto dispatch = [this](auto& c) { return on(std::move(c)); };
    co_await std::visit(dispatch, command.value);
    // Every lifecycle change gets the stack operations that wait on the unit
    // another look, so none of them waits for a change it already missed.
    while (!touched_.empty()) {
        const UnitId id = *touched_.begin();
        touched_.erase(touched_.begin());
        reconcile_stack_ops_touching(id);
    }
}

// ---------------------------------------------------------------------------
// Shared helpers

KindLookup RegistryActor::kind_lookup() const {
    return [this](const UnitId& id) -> std::optional<UnitKind> {
        auto it = units_.find(id);
        if (it == units_.end()) {
            return std::nullopt;
        }
        return it->second.kind;
    };
}

Unit* RegistryActor::unit_mut(const UnitId& id) {
    auto it = units_.find(id);
    return it == units_.end() ? nullptr : &it->second;
}

const Unit* RegistryActor::unit(const UnitId& id) const {
    auto it = units_.find(id);
    return it == units_.end() ? nullptr : &it->second;
}

std::string RegistryActor::display_name_of(const UnitId& id) const {
    const Unit* u = unit(id);
    return u ? u->display_name : std::string();
}

void RegistryActor::set_lifecycle(Unit& u, Lifecycle next) {
    Lifecycle previous = std::exchange(u.lifecycle, std::move(next));
    rehydrated_.erase(u.id);
    touched_.insert(u.id);
    publish(UnitEvent::LifecycleChanged{u.id, std::move(previous), u.lifecycle});
}

void RegistryActor::emit_lifecycle_log(const UnitId& id, logs::LogLevel level, std::string message,
                                       std::string event, json::Value details) {
    logs::LogContext context{logs::LogContext::LifecycleEvent{std::move(event), logs::JsonPayload(std::move(details))}};
    emit_synthetic_log(id, level, std::move(message), std::move(context));
}

void RegistryActor::emit_synthetic_log(const UnitId& id, logs::LogLevel level, std::string message,
                                       std::optional<logs::LogContext> context) {
    if (!log_sink_) {
        return;
    }
    auto entry = logs::LogEntry::make(level, id.uuid(), display_name_of(id), logs::LogStream::Stderr,
                                      logs::LogOrigin::Tolvex, std::move(message));
    entry.timestamp = now();
    entry.context = std::move(context);
    if (!log_sink_->try_send(std::move(entry))) {
        counters_->dropped_synthetic_log_entries.fetch_add(1, std::memory_order_relaxed);
    }
}

void RegistryActor::persist_snapshot() {
    if (!persist_) {
        return;
    }
    RegistrySnapshot snapshot;
    snapshot.units = units_;
    snapshot.restart_state = restart_policy_.restart_state();
    snapshot.stack_origins = stack_origins_;
    snapshot.derived_stack_anchors = derived_anchors_;
    snapshot.derived_names_by_entrypoint = derived_names_;
    (void)offer_snapshot(*persist_, std::move(snapshot), log_sink_);
}


// ---------------------------------------------------------------------------
// Dispatch: structure and queries

rt::Awaitable<void> RegistryActor::on(cmd::RegisterController c) {
    controllers_[c.kind] = std::move(c.controller);
    co_return;
}

rt::Awaitable<void> RegistryActor::on(cmd::RegisterUnit c) {
    c.reply.send(register_unit(std::move(c.unit)));
    co_return;
}

rt::Awaitable<void> RegistryActor::on(cmd::RegisterOrUpdateUnit c) {
    c.reply.send(register_or_update_unit(std::move(c.unit)));
    co_return;
}

rt::Awaitable<void> RegistryActor::on(cmd::UnregisterUnit c) {
    c.reply.send(unregister_unit(c.id));
    co_return;
}

rt::Awaitable<void> RegistryActor::on(cmd::DeleteUnit c) {
    auto result = unregister_unit(c.id);
    if (result) {
        if (log_hook_) {
            log_hook_->reclaim_unit(c.id);
        }
        if (persist_) {
            offer_ledger_rewrite(*persist_, c.id);
        }
    }
    c.reply.send(std::move(result));
    co_return;
}

rt::Awaitable<void> RegistryActor::on(cmd::SnapshotUnits c) {
    c.reply.send(units_);
    co_return;
}

rt::Awaitable<void> RegistryActor::on(cmd::KindsOf c) {
    KindMap kinds;
    for (const auto& id : c.ids) {
        if (const Unit* u = unit(id)) {
            kinds.emplace(id, u->kind);
        }
    }
    c.reply.send(std::move(kinds));
    co_return;
}

rt::Awaitable<void> RegistryActor::on(cmd::SetLogSink c) {
    log_sink_ = std::move(c.sink);
    co_return;
}

rt::Awaitable<void> RegistryActor::on(cmd::SetUnitLogLifecycleHook c) {
    log_hook_ = std::move(c.hook);
    co_return;
}

rt::Awaitable<void> RegistryActor::on(cmd::SetCascadeSink c) {
    cascade_sink_ = std::move(c.sink);
    co_return;
}

rt::Awaitable<void> RegistryActor::on(cmd::AddDependency c) {
    c.reply.send(add_dependency(c.from, c.to));
    co_return;
}

rt::Awaitable<void> RegistryActor::on(cmd::RemoveDependency c) {
    remove_dependency(c.from, c.to);
    c.reply.send(Ack{});
    co_return;
}

rt::Awaitable<void> RegistryActor::on(cmd::SetParent c) {
    c.reply.send(set_parent(c.child, c.parent));
    co_return;
}

rt::Awaitable<void> RegistryActor::on(cmd::ClearParent c) {
    containment_.clear_parent(c.child);
    if (Unit* u = unit_mut(c.child)) {
        u->parent.reset();
    }
    persist_snapshot();
    c.reply.send(Ack{});
    co_return;
}

rt::Awaitable<void> RegistryActor::on(cmd::GraphQuery c) {
    using Q = cmd::GraphQuery::Query;
    const UnitId first = c.ids.empty() ? UnitId() : c.ids.front();
    std::vector<UnitId> answer;
    switch (c.query) {
    case Q::DependenciesOf:
        answer = deps_.dependencies_of(first);
        break;
    case Q::DependentsOf:
        answer = deps_.dependents_of(first);
        break;
    case Q::ChildrenOf:
        answer = containment_.children_of(first);
        break;
    case Q::TopoSortForStart:
        answer = deps_.topo_sort_for_start(c.ids);
        break;
    case Q::TopoSortForStop:
        answer = deps_.topo_sort_for_stop(c.ids);
        break;
    }
    c.reply.send(std::move(answer));
    co_return;
}

rt::Awaitable<void> RegistryActor::on(cmd::ParentOf c) {
    c.reply.send(containment_.parent_of(c.child));
    co_return;
}

rt::Awaitable<void> RegistryActor::on(cmd::FailureChain c) {
    c.reply.send(failure_chain(c.id));
    co_return;
}

rt::Awaitable<void> RegistryActor::on(cmd::AffectedUnits c) {
    c.reply.send(affected_units(c.id));
    co_return;
}

rt::Awaitable<void> RegistryActor::on(cmd::AddClaim c) {
    claims_.add(c.id, std::move(c.requester));
    co_return;
}

rt::Awaitable<void> RegistryActor::on(cmd::WithdrawClaim c) {
    const Unit* u = unit(c.id);
    if (u != nullptr && u->lifecycle.is<Lifecycle::Active>()) {
        co_return;
    }
    claims_.remove(c.id, c.requester);
}

rt::Awaitable<void> RegistryActor::on(cmd::ClaimsFor c) {
    c.reply.send(claims_.claims_for(c.id));
    co_return;
}

rt::Awaitable<void> RegistryActor::on(cmd::ConsequentialStopClaims c) {
    c.reply.send(claims_.consequential_stop_claims(units_));
    co_return;
}

rt::Awaitable<void> RegistryActor::on(cmd::RecordStackOrigin c) {
    stack_origins_.insert_or_assign(c.stack, c.origin);
    persist_snapshot();
    co_return;
}

rt::Awaitable<void> RegistryActor::on(cmd::StackOrigins c) {
    c.reply.send(stack_origins_);
    co_return;
}

rt::Awaitable<void> RegistryActor::on(cmd::SetDerivedAnchor c) {
    derived_anchors_.insert_or_assign(c.stack, DerivedAnchor{c.entrypoint, std::move(c.base)});
    persist_snapshot();
    co_return;
}

rt::Awaitable<void> RegistryActor::on(cmd::RecordDerivedRename c) {
    auto anchor = derived_anchors_.find(c.stack);
    if (anchor == derived_anchors_.end()) {
        co_return;
    }
    if (c.name == anchor->second.base) {
        derived_names_.erase(anchor->second.entrypoint);
    } else {
        derived_names_.insert_or_assign(anchor->second.entrypoint, std::move(c.name));
    }
    persist_snapshot();
}

rt::Awaitable<void> RegistryActor::on(cmd::DerivedNameOverrides c) {
    c.reply.send(derived_names_);
    co_return;
}

rt::Awaitable<void> RegistryActor::on(cmd::AddDerivedWiring c) {
    for (const auto& edge : c.edges) {
        if (units_.contains(edge.from) && units_.contains(edge.to)) {
            add_derived_edge(edge.from, edge.to, edge.kind);
        }
    }
    persist_snapshot();
    c.reply.send(Ack{});
    co_return;
}

rt::Awaitable<void> RegistryActor::on(cmd::ReconcileDerivedStackTopology c) {
    reconcile_derived_stack_topology(c.stack, c.members, c.wiring);
    persist_snapshot();
    c.reply.send(Ack{});
    co_return;
}

rt::Awaitable<void> RegistryActor::on(cmd::FlushPersistence c) {
    if (persist_) {
        // A writer that is gone drops the request and the caller sees its
        // reply dropped.
        PersistRequest flush{PersistRequest::Flush(std::move(c.reply))};
        (void)co_await persist_->send(std::move(flush));
    }
}

rt::Awaitable<void> RegistryActor::on(cmd::RequestSnapshot c) {
    persist_snapshot();
    c.reply.send(Ack{});
    co_return;
}

rt::Awaitable<void> RegistryActor::on(cmd::PurgeUnitFailures c) {
    if (!persist_) {
        c.reply.send(Err(RegistryError::unavailable()));
        co_return;
    }
    auto [tx, rx] = rt::oneshot<RewriteReply>();
    PersistRequest rewrite{PersistRequest::RewriteWithoutUnit(c.id, std::move(tx))};
    auto queued = co_await persist_->send(std::move(rewrite));
    if (!queued) {
        c.reply.send(Err(RegistryError::unavailable()));
        co_return;
    }
    // The writer answers later; a small task passes its answer on.
    (void)rt::spawn(ex_, forward_rewrite_reply(std::move(rx), std::move(c.reply)));
}

rt::Awaitable<void> RegistryActor::on(cmd::Shutdown c) {
    if (ticker_) {
        ticker_->abort();
        ticker_.reset();
    }
    for (auto& [id, retry] : retry_timers_) {
        retry.task.abort();
    }
    retry_timers_.clear();
    c.reply.send(Ack{});
    shutdown_ = true;
    co_return;
}

// ---------------------------------------------------------------------------
// Structure

RegistryResult<> RegistryActor::register_unit(Unit u) {
    const UnitId id = u.id;
    if (units_.contains(id)) {
        return Err(RegistryError::unit_already_registered(id));
    }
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
    for (const auto& edge : u.depends_on) {
        if (!units_.contains(edge.target)) {
            return Err(RegistryError::graph(GraphError::dependency_on_unknown_unit(edge.target)));
        }
        auto ok = working.validate_add_with_pending(id, edge.target, edge.kind, true, containment_,
                                                    pending_edge_adds_, pending_edge_removes_);
        if (!ok) {
            return Err(RegistryError::graph(ok.error()));
        }
        working.add_edge(id, edge.target, edge.kind);
    }

    if (!u.last_failure) {
        if (auto it = latest_failures_.find(id); it != latest_failures_.end()) {
            u.last_failure = it->second;
        }
    }
    if (u.parent) {
        containment_.set_parent(id, *u.parent);
    }
    deps_ = std::move(working);
    auto [it, inserted] = units_.emplace(id, std::move(u));
    const Unit& added = it->second;
    publish(UnitEvent::Registered{added});
    json::Value details = json::Value::object();
    details["kind"] = std::string(unit_kind_name(added.kind));
    details["scope"] = std::string(scope_kind_name(added.scope.kind()));
    details["parent"] = added.parent ? json::Value(added.parent->to_string()) : json::Value(nullptr);
    emit_lifecycle_log(id, logs::LogLevel::Info, "Registered", "registered", std::move(details));
    persist_snapshot();
    return {};
}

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
        if (!(u->lifecycle == incoming.lifecycle)) {
            set_lifecycle(*u, std::move(incoming.lifecycle));
        }
        persist_snapshot();
        return {};
    }
    // Only a lifecycle that the stored snapshot restored, and that nothing
    // in this daemon has driven since, can claim to be running when it is not.
    if (u->lifecycle.is<Lifecycle::Active>() && rehydrated_.contains(u->id)) {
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

RegistryResult<> RegistryActor::unregister_unit(const UnitId& id) {
    auto found = units_.find(id);
    if (found == units_.end()) {
        return Err(RegistryError::unit_not_found(id));
    }
    Unit removed = std::move(found->second);
    units_.erase(found);

    run_generations_.erase(id);
    failed_runs_.erase(id);
    restart_policy_.forget(id);
    cancel_retry(id);
    claims_.clear(id);
    stack_origins_.erase(id);
    derived_anchors_.erase(id);
    if (removed.kind == UnitKind::Stack) {
        claims_.remove_stack_claims(id);
    }
    latest_failures_.erase(id);
    rehydrated_.erase(id);

    std::vector<UnitId> lost_edge;
    for (auto& [other_id, other] : units_) {
        const auto before = other.depends_on.size();
        std::erase_if(other.depends_on, [&](const DependencyEdge& e) { return e.target == id; });
        if (other.depends_on.size() != before) {
            lost_edge.push_back(other_id);
        }
        if (other.parent && *other.parent == id) {
            other.parent.reset();
        }
    }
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
        if (!log_sink_->try_send(std::move(entry))) {
            counters_->dropped_synthetic_log_entries.fetch_add(1, std::memory_order_relaxed);
        }
    }
    persist_snapshot();
    return {};
}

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

void RegistryActor::add_derived_edge(const UnitId& from, const UnitId& to, EdgeKind kind) {
    if (from == to) {
        return;
    }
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
        if (it != u->depends_on.end()) {
            it->kind = kind;
        } else {
            u->depends_on.push_back(DependencyEdge{to, kind});
        }
    }
    publish(UnitEvent::DependencyAdded{from, to});
}

void RegistryActor::remove_derived_edge(const UnitId& from, const UnitId& to) {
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

void RegistryActor::reconcile_derived_stack_topology(const UnitId& stack, const std::vector<UnitId>& members,
                                                     const std::vector<cmd::DerivedEdge>& wiring) {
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
            claims_.remove(c, Requester::stack(stack));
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
            const bool owned = e.kind == EdgeKind::ServiceBinding || e.kind == EdgeKind::QueuePair;
            if (owned && all.contains(e.target) && !wanted.contains({u, e.target})) {
                stale.emplace_back(u, e.target);
            }
        }
    }
    for (const auto& [from, to] : stale) {
        remove_derived_edge(from, to);
    }
    for (const auto& w : wiring) {
        if (units_.contains(w.from) && units_.contains(w.to)) {
            add_derived_edge(w.from, w.to, w.kind);
        }
    }
}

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
        ChainNode node{current, u->kind, u->display_name, std::nullopt, !u->last_failure.has_value()};
        if (u->last_failure) {
            node.failure_kind = u->last_failure->kind;
        }
        response.ancestors.push_back(std::move(node));
        if (!u->last_failure) {
            const bool failed = u->lifecycle.is<Lifecycle::Failed>() || u->lifecycle.is<Lifecycle::Abandoned>();
            response.chain_end = failed ? ChainEnd::DismissedMidWalk : ChainEnd::RecoveredMidWalk;
            break;
        }
        const FailureTrigger& trigger = u->last_failure->trigger;
        if (const auto* up = trigger.get_if<FailureTrigger::UpstreamFailure>()) {
            if (response.ancestors.size() == kMaxNodes) {
                response.chain_end = ChainEnd::Truncated;
                break;
            }
            current = up->unit;
            continue;
        }
        if (trigger.is<FailureTrigger::SelfFault>()) {
            response.root = FailureChainRoot{current, u->display_name, render_short(u->last_failure->kind),
                                             u->last_failure->remediations};
        }
        response.chain_end = ChainEnd::Resolved;
        break;
    }
    return response;
}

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
        if (!seen.insert(id).second || depth > kMaxDepth || !units_.contains(id)) {
            continue;
        }
        candidates.push_back(id);
        for (const auto& d : by_name(deps_.dependents_of(id))) {
            queue.emplace_back(d, depth + 1);
        }
    }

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
    for (int pass = 0; pass < kMaxPasses; ++pass) {
        bool added = false;
        for (const auto& id : candidates) {
            if (affected.contains(id)) {
                continue;
            }
            const Unit& u = units_.at(id);
            bool hit = false;
            if (const auto* f = u.lifecycle.get_if<Lifecycle::Failed>()) {
                hit = names_affected(f->failure.trigger);
            } else if (const auto* a = u.lifecycle.get_if<Lifecycle::Abandoned>()) {
                hit = names_affected(a->last_failure.trigger);
            }
            if (!hit) {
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
