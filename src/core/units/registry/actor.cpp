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
        const Unit* stored = actor->units_.get(id);
        if (stored != nullptr && !stored->last_failure) {
            actor->units_.edit(id)->last_failure = failure;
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
    // The stacks holding the unit follow what their members now do.
    while (!touched_.empty()) {
        const UnitId id = *touched_.begin();
        touched_.erase(touched_.begin());
        reconcile_stack_ops_touching(id);
        for (const auto& stack : stacks_holding(id)) {
            follow_members(stack);
        }
    }
    // One snapshot for everything the command changed, taken once no
    // handler holds a unit it is changing.
    queue_due_snapshot();
}

// ---------------------------------------------------------------------------
// Shared helpers

KindLookup RegistryActor::kind_lookup() const {
    return [this](const UnitId& id) -> std::optional<UnitKind> {
        const Unit* u = units_.get(id);
        if (u == nullptr) {
            return std::nullopt;
        }
        return u->kind;
    };
}

Unit* RegistryActor::unit_mut(const UnitId& id) {
    return units_.edit(id);
}

const Unit* RegistryActor::unit(const UnitId& id) const {
    return units_.get(id);
}

std::string RegistryActor::display_name_of(const UnitId& id) const {
    const Unit* u = unit(id);
    return u ? u->display_name : std::string();
}

std::string RegistryActor::shown_name(const UnitId& id) const {
    std::string name = display_name_of(id);
    return name.empty() ? "unit " + id.to_string() : name;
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

void RegistryActor::log_stopped(Unit& u, std::string_view via, std::string message, std::optional<Lifecycle> next) {
    json::Value details = json::Value::object();
    details["from"] = lifecycle_state_label(u.lifecycle);
    details["to"] = "Idle";
    details["originating_action"] = "stop";
    details["via"] = std::string(via);
    restart_policy_.record_left_ready(u.id);
    set_lifecycle(u, next ? std::move(*next) : Lifecycle::idle());
    emit_lifecycle_log(u.id, logs::LogLevel::Info, std::move(message), "stopped", std::move(details));
}

UnitFailure RegistryActor::start_ended_by_stop(const std::string& name) const {
    return closing_ ? daemon_stopping_failure() : stopped_while_starting(name);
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
    snapshot_due_ = persist_.has_value();
}

void RegistryActor::queue_due_snapshot() {
    if (!std::exchange(snapshot_due_, false)) {
        return;
    }
    // Shares every unit record with the table: the units a later command
    // changes are copied then (UnitTable::edit), not here.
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

rt::Awaitable<void> RegistryActor::on(cmd::Closing c) {
    closing_ = closing_ || c.begin;
    c.reply.send(closing_);
    co_return;
}

rt::Awaitable<void> RegistryActor::on(cmd::PendingStarts c) {
    std::set<UnitId> waiting;
    const auto add_if_pending = [&](const UnitId& id) {
        const Unit* u = unit(id);
        if (u != nullptr && u->lifecycle.is<Lifecycle::Pending>()) {
            waiting.insert(id);
        }
    };
    for (const auto& [id, run] : pending_starts_) {
        add_if_pending(id);
    }
    // A start handed on to the registry (the page's) left pending_starts_,
    // and its unit reads pending until its chain has started what it
    // depends on.
    for (const auto& [root, chain] : start_chains_) {
        add_if_pending(root);
        for (const auto& id : chain.queue) {
            add_if_pending(id);
        }
    }
    c.reply.send(std::move(waiting));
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
    const bool membership = deps_.edge_kind(c.from, c.to) == EdgeKind::Membership;
    remove_dependency(c.from, c.to);
    if (membership) {
        withdraw_claims(c.to, ClaimRelease::LeftStack, Requester::stack(c.from));
        follow_members(c.from);
    }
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
    withdraw_claims(c.id, ClaimRelease::VerbFailed, std::move(c.requester));
    co_return;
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

} // namespace tolvex::units
