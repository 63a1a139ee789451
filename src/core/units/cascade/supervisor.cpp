#include "core/units/cascade/supervisor.hpp"

#include "core/logs/types.hpp"

#include <fmt/format.h>

#include <functional>

#include <utility>

namespace tolvex::units {

namespace {

bool carries_failure(const Unit& unit) {
    return unit.lifecycle.is<Lifecycle::Failed>() || unit.lifecycle.is<Lifecycle::Abandoned>() ||
           unit.last_failure.has_value();
}

UnitFailure dependency_down(const UnitId& upstream, std::string message,
                            const std::optional<SnapshotRef>& root_cause) {
    UnitFailure failure{FailureKind{FailureKind::DependencyDown{upstream}}};
    failure.user_message = std::move(message);
    failure.trigger = FailureTrigger::UpstreamFailure{upstream};
    failure.root_cause_snapshot = root_cause;
    return failure;
}

// The dependents of `upstream` with their kinds, in the order the registry
// lists them, and one snapshot; nothing to do when it has no dependents or
// the registry no longer knows it.
struct Walk {
    UnitKind upstream_kind = UnitKind::Unknown;
    std::vector<UnitId> dependents;
    KindMap kinds;
    UnitMap snapshot;
};

rt::Awaitable<RegistryResult<std::optional<Walk>>> begin_walk(const RegistryHandle& registry, UnitId upstream) {
    CO_TRY_ASSIGN(auto dependents, co_await registry.dependents_of(upstream));
    if (dependents.empty()) {
        co_return std::optional<Walk>{};
    }
    CO_TRY_ASSIGN(auto upstream_kind, co_await resolve_kind(registry, upstream));
    if (!upstream_kind) {
        co_return std::optional<Walk>{};
    }
    CO_TRY_ASSIGN(auto kinds, co_await registry.kinds_of(dependents));
    CO_TRY_ASSIGN(auto snapshot, co_await registry.snapshot());
    Walk walk;
    walk.upstream_kind = *upstream_kind;
    walk.dependents = std::move(dependents);
    walk.kinds = std::move(kinds);
    walk.snapshot = std::move(snapshot);
    co_return std::optional<Walk>{std::move(walk)};
}

// The actions the policy chooses for one dependent: the upstream's kind,
// the dependent's kind and id, and the kind of the edge between them.
using ChooseActions =
    std::function<std::vector<CascadeAction>(UnitKind upstream_kind, UnitKind kind, const UnitId& dependent,
                                             EdgeKind edge)>;

// Applies the chosen actions to every dependent of `upstream` in turn. A
// dependent that is gone by the time it is looked at is skipped, and the
// walk goes on with the others.
rt::Awaitable<RegistryResult<>> walk_dependents(RegistryHandle registry, UnitId upstream, ChooseActions choose,
                                                std::shared_ptr<const CascadePolicy> policy,
                                                std::optional<SnapshotRef> root_cause) {
    CO_TRY_ASSIGN(auto walk, co_await begin_walk(registry, upstream));
    if (!walk) {
        co_return RegistryResult<>{};
    }
    for (const auto& dependent : walk->dependents) {
        auto kind = walk->kinds.find(dependent);
        if (kind == walk->kinds.end()) {
            continue;
        }
        auto edge = edge_kind_in_snapshot(walk->snapshot, dependent, upstream);
        if (!edge) {
            continue;
        }
        auto actions = choose(walk->upstream_kind, kind->second, dependent, *edge);
        CO_TRY(co_await apply_actions(registry, std::move(actions), dependent, upstream, walk->snapshot, policy,
                                      root_cause));
    }
    co_return RegistryResult<>{};
}

rt::Awaitable<RegistryResult<>> on_failed(RegistryHandle registry, CascadeEvent::Failed event,
                                          std::shared_ptr<const CascadePolicy> policy) {
    std::optional<SnapshotRef> root_cause =
        event.failure.log_snapshot ? event.failure.log_snapshot : event.failure.root_cause_snapshot;
    const UnitId upstream = event.unit;
    ChooseActions choose = [policy, event = std::move(event)](UnitKind upstream_kind, UnitKind kind,
                                                              const UnitId& dependent, EdgeKind edge) {
        return policy->on_failure(upstream_kind, event.unit, event.failure, kind, dependent, edge);
    };
    co_return co_await walk_dependents(std::move(registry), upstream, std::move(choose), std::move(policy),
                                       std::move(root_cause));
}

rt::Awaitable<RegistryResult<>> on_recovered(RegistryHandle registry, CascadeEvent::Recovered event,
                                             std::shared_ptr<const CascadePolicy> policy) {
    ChooseActions choose = [policy, upstream = event.unit](UnitKind upstream_kind, UnitKind kind,
                                                           const UnitId& dependent, EdgeKind edge) {
        return policy->on_recovery(upstream_kind, upstream, kind, dependent, edge);
    };
    co_return co_await walk_dependents(std::move(registry), event.unit, std::move(choose), std::move(policy),
                                       std::nullopt);
}

rt::Awaitable<RegistryResult<>> on_edge_removed(RegistryHandle registry, CascadeEvent::EdgeRemoved event,
                                                std::shared_ptr<const CascadePolicy> policy) {
    std::vector<UnitId> pair{event.from, event.to};
    CO_TRY_ASSIGN(auto kinds, co_await registry.kinds_of(std::move(pair)));
    auto from = kinds.find(event.from);
    auto to = kinds.find(event.to);
    if (from == kinds.end() || to == kinds.end()) {
        co_return RegistryResult<>{};
    }
    CO_TRY_ASSIGN(auto snapshot, co_await registry.snapshot());
    // The edge is gone from the graph: its kind comes from the event.
    auto actions = policy->on_edge_removed(to->second, event.to, from->second, event.from, event.kind);
    co_return co_await apply_actions(registry, std::move(actions), event.from, event.to, snapshot, policy,
                                     std::nullopt);
}

rt::Awaitable<RegistryResult<>> apply_one(const RegistryHandle& registry, const CascadeAction& action,
                                          const UnitId& target, const UnitId& upstream, const Unit& unit,
                                          const CascadePolicy& policy, const std::optional<SnapshotRef>& root_cause) {
    using A = CascadeAction;
    if (const auto* fail = std::get_if<A::FailDependent>(&action.value)) {
        // A unit carries at most one failure; the cascade never replaces it.
        if (carries_failure(unit)) {
            co_return RegistryResult<>{};
        }
        // A unit whose process runs stays as it is: its state must say what
        // its process does, and the upstream shows the failure itself. Only
        // a dependent that is not running is held failed by its upstream.
        if (unit.lifecycle.is<Lifecycle::Active>()) {
            co_return RegistryResult<>{};
        }
        UnitFailure failure = dependency_down(upstream, fail->message, root_cause);
        co_return co_await registry.report_failure(target, std::move(failure));
    }
    if (const auto* push = std::get_if<A::PushSignal>(&action.value)) {
        Health health = push_signal_idempotent(unit.health, push->signal, policy);
        co_return co_await registry.set_health(target, std::move(health));
    }
    if (const auto* remove = std::get_if<A::RemoveSignal>(&action.value)) {
        co_return co_await registry.remove_signal(remove->kind, target);
    }
    if (const auto* remove = std::get_if<A::RemoveSignalMatching>(&action.value)) {
        co_return co_await registry.remove_signal_matching(remove->kind, target, remove->unit);
    }
    // ClearUpstreamFailure: both answer whether the failure was the
    // upstream's; either way the clear follows a successful dismiss.
    CO_TRY(co_await registry.dismiss_failure_if_triggered_by(target, upstream));
    CO_TRY(co_await registry.clear_failure_if_triggered_by(target, upstream));
    co_return RegistryResult<>{};
}

} // namespace

rt::Awaitable<RegistryResult<std::optional<UnitKind>>> resolve_kind(RegistryHandle registry, UnitId id) {
    std::vector<UnitId> ids{id};
    CO_TRY_ASSIGN(auto kinds, co_await registry.kinds_of(std::move(ids)));
    auto it = kinds.find(id);
    if (it == kinds.end()) {
        co_return std::optional<UnitKind>{};
    }
    co_return std::optional<UnitKind>{it->second};
}

rt::Awaitable<RegistryResult<>> apply_actions(RegistryHandle registry, std::vector<CascadeAction> actions,
                                              UnitId target, UnitId upstream, const UnitMap& snapshot,
                                              std::shared_ptr<const CascadePolicy> policy,
                                              std::optional<SnapshotRef> root_cause) {
    auto it = snapshot.find(target);
    if (it == snapshot.end()) {
        // The target went away before the event was looked at: there is
        // nothing to degrade, fail or clear, and reporting a failure on it
        // would only end the event before the other dependents.
        co_return RegistryResult<>{};
    }
    for (const auto& action : actions) {
        CO_TRY(co_await apply_one(registry, action, target, upstream, it->second, *policy, root_cause));
    }
    co_return RegistryResult<>{};
}

rt::Awaitable<RegistryResult<>> dispatch_event(RegistryHandle registry, CascadeEvent event,
                                               std::shared_ptr<const CascadePolicy> policy) {
    if (auto* failed = std::get_if<CascadeEvent::Failed>(&event.value)) {
        co_return co_await on_failed(std::move(registry), std::move(*failed), std::move(policy));
    }
    if (auto* recovered = std::get_if<CascadeEvent::Recovered>(&event.value)) {
        co_return co_await on_recovered(std::move(registry), *recovered, std::move(policy));
    }
    auto& removed = std::get<CascadeEvent::EdgeRemoved>(event.value);
    co_return co_await on_edge_removed(std::move(registry), removed, std::move(policy));
}

rt::Awaitable<void> run_cascade_supervisor(RegistryHandle registry, rt::Receiver<CascadeEvent> events,
                                           std::shared_ptr<const CascadePolicy> policy, LogSink log,
                                           std::shared_ptr<std::atomic<std::uint64_t>> handled) {
    while (auto event = co_await events.recv()) {
        auto outcome = co_await dispatch_event(registry, std::move(*event), policy);
        handled->fetch_add(1);
        if (!outcome) {
            auto entry = logs::LogEntry::infra(logs::LogLevel::Warn, logs::LogStream::Stderr, logs::LogOrigin::Tolvex,
                                               fmt::format("[cascade] dispatch error: {}", outcome.error().debug()));
            // A closed log channel loses the line.
            (void)co_await log.send(std::move(entry));
        }
    }
}

} // namespace tolvex::units
