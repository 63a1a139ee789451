#pragma once

// The only way into the unit registry. A RegistryHandle is a cheap copyable
// value: each request packs one RegistryCommand with its own one-shot reply,
// queues it on the actor's bounded command queue (waiting for room while it
// is full) and awaits the answer. Nothing is retried and nothing times out.
//
// When the actor has ended (after shutdown), or it drops a reply without
// answering, every request answers at once with its "unavailable" value:
//   requests answering RegistryResult      RegistryError::unavailable()
//   lifecycle verbs (ControllerResult)     unavailable_failure()
// Fire-and-forget requests (register_controller) report success as soon as
// the command is queued, Unavailable when the queue is closed. shutdown()
// returns once acknowledged, Unavailable when the actor had already ended.

// This header stays free of Asio and of the runtime's channel templates:
// the channel ends are only declared here, and the coroutine bodies live in
// handle.cpp and its siblings:
//   handle.cpp            spawning, subscriptions, the request path
//   handle_structure.cpp  registration, edges, parents, graph queries
//   handle_verbs.cpp      lifecycle verbs, configuration changes, reports
//   handle_failures.cpp   failures, health, stack bookkeeping, persistence
// Whoever spawns a registry includes core/units/registry/joins.hpp for
// RegistryJoins; whoever co_awaits a request includes
// core/runtime/executor.hpp.

#include "core/logs/lifecycle_hook.hpp"
#include "core/runtime/awaitable_fwd.hpp"
#include "core/runtime/blocking_fwd.hpp"
#include "core/stacks/origin.hpp"
#include "core/units/change.hpp"
#include "core/units/event.hpp"
#include "core/units/lifecycle.hpp"
#include "core/units/progress.hpp"
#include "core/units/registry/error.hpp"
#include "core/units/registry/persistence.hpp"
#include "core/units/registry/restart_policy.hpp"
#include "core/units/registry/types.hpp"
#include "core/units/unit.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tolvex::rt {
class CancellationToken;
class Clock;
template <class T>
class BroadcastSender;
template <class T>
class BroadcastReceiver;
} // namespace tolvex::rt

namespace tolvex::units {

inline constexpr std::size_t kRegistryCommandCapacity = 256;
inline constexpr std::size_t kUnitEventCapacity = 1024;
inline constexpr std::size_t kUnitProgressCapacity = 1024;

// The daemon metrics the actor keeps; shared by the handle and the actor,
// only incremented by the actor.
struct RegistryCounters {
    std::atomic<std::uint64_t> cascade_events_emitted{0};
    std::atomic<std::uint64_t> dropped_synthetic_log_entries{0};
    std::atomic<std::uint64_t> dropped_snapshot_captures{0};
    std::atomic<std::uint64_t> dropped_inherited_copies{0};
};

// What the actor starts from: the units, their restart counters and the
// newest recorded failure of each unit (loaded from disk by spawn, built
// directly by tests).
struct RegistrySeed {
    UnitMap units;
    std::map<UnitId, UnitFailure> latest_failures;
    std::map<UnitId, AttemptStateOnDisk> restart_state;
    std::map<UnitId, stacks::StackOrigin> stack_origins;
    std::map<UnitId, DerivedAnchor> derived_stack_anchors;
    std::map<UnitId, std::string> derived_names_by_entrypoint;
};

struct RegistryCommand;
// The tasks behind a registry (core/units/registry/joins.hpp).
struct RegistryJoins;

// Where a registry spawned by spawn_with_seed keeps its durable state.
struct RegistryPersistence {
    rt::BlockingPool* pool = nullptr;
    std::filesystem::path units_dir;
    std::size_t capacity = 1024;
};

class RegistryHandle {
public:
    // The registry of the daemon: trims and reads the failure ledger and the
    // registry document in `units_dir`, spawns the persistence writer (its
    // queue holds `persist_capacity` requests; file work on `pool`), the
    // ticker and the actor. The clock and the pool must outlive the tasks.
    static std::pair<RegistryHandle, RegistryJoins> spawn(const rt::Executor& ex, rt::BlockingPool& pool,
                                                          const rt::Clock& clock,
                                                          const std::filesystem::path& units_dir);
    static std::pair<RegistryHandle, RegistryJoins> spawn_with_capacity(const rt::Executor& ex,
                                                                        rt::BlockingPool& pool,
                                                                        const rt::Clock& clock,
                                                                        const std::filesystem::path& units_dir,
                                                                        std::size_t persist_capacity);
    // A registry over the given seed; without `persistence` nothing is
    // written (tests). The ticker runs only with `ticker` set.
    static std::pair<RegistryHandle, RegistryJoins> spawn_with_seed(const rt::Executor& ex, RegistrySeed seed,
                                                                    const rt::Clock& clock,
                                                                    std::optional<RegistryPersistence> persistence = {},
                                                                    bool ticker = false);

    // Fire-and-forget: the controller becomes the kind's controller,
    // replacing an earlier one.
    rt::Awaitable<RegistryResult<>> register_controller(UnitKind kind, SharedController controller) const;
    rt::Awaitable<RegistryResult<>> set_log_sink(std::optional<LogSink> sink) const;
    rt::Awaitable<RegistryResult<>> set_unit_log_lifecycle_hook(std::shared_ptr<UnitLogLifecycleHook> hook) const;
    rt::Awaitable<RegistryResult<>> set_cascade_sink(std::optional<CascadeSink> sink) const;
    rt::Awaitable<RegistryResult<>> add_claim(UnitId id, Requester requester) const;

    rt::Awaitable<RegistryResult<>> register_unit(Unit unit) const;
    // Creates the unit's data directory first (a failure is a Persistence
    // error and nothing is sent).
    rt::Awaitable<RegistryResult<>> register_or_update_unit(Unit unit) const;
    rt::Awaitable<RegistryResult<>> unregister_unit(UnitId id) const;
    // Unregisters, then reclaims the unit's logs and purges its failures.
    rt::Awaitable<RegistryResult<>> delete_unit(UnitId id) const;
    rt::Awaitable<RegistryResult<>> add_dependency(UnitId from, UnitId to) const;
    rt::Awaitable<void> remove_dependency(UnitId from, UnitId to) const;
    rt::Awaitable<RegistryResult<>> set_parent(UnitId child, UnitId parent) const;
    rt::Awaitable<void> clear_parent(UnitId child) const;

    // Lifecycle verbs: success once done, or the failure.
    rt::Awaitable<ControllerResult> start_unit(UnitId id) const;
    rt::Awaitable<ControllerResult> start_unit_as(UnitId id, Requester requester) const;
    rt::Awaitable<ControllerResult> stop_unit(UnitId id) const;
    rt::Awaitable<ControllerResult> restart_unit(UnitId id) const;
    rt::Awaitable<ControllerResult> retry_unit(UnitId id) const;
    rt::Awaitable<DriveResult> drive_unit_to_running(UnitId id) const;
    // The drive a start that marked the unit pending for run `run` (see
    // report_pending_for_run) hands on to: refused as stopped while
    // starting when a stop took that start, in the same step as the start.
    rt::Awaitable<DriveResult> drive_pending_start_to_running(UnitId id, std::uint64_t run) const;
    rt::Awaitable<RegistryResult<DryRunOutcome>> dry_run_start(UnitId id) const;

    // Configuration changes: apply (success or the failure), validate (the
    // findings; empty when acceptable), dry run (cancelled, or the failures
    // the controller predicts).
    rt::Awaitable<ControllerResult> apply_change(UnitId id, ConfigChange change) const;
    rt::Awaitable<RegistryResult<std::vector<UnitFailure>>> validate_change(UnitId id, ConfigChange change) const;
    rt::Awaitable<RegistryResult<DryRunOutcome>> dry_run_change(UnitId id, ConfigChange change,
                                                                rt::CancellationToken token) const;

    // Reports of the controllers.
    rt::Awaitable<RegistryResult<std::uint64_t>> begin_run(UnitId id) const;
    rt::Awaitable<RegistryResult<>> report_started(UnitId id) const;
    rt::Awaitable<RegistryResult<>> report_started_inner(UnitId id, std::optional<std::uint64_t> run) const;
    rt::Awaitable<RegistryResult<>> report_starting_for_run(UnitId id, std::uint64_t run) const;
    // The unit's current run, as a stop about to be made names it.
    rt::Awaitable<RegistryResult<std::uint64_t>> current_run(UnitId id) const;
    // The start that follows a restart's stop (report_stop_requested with
    // `for_restart`) has ended, whatever became of it: a stack start that
    // waited for it goes by what the unit does now.
    rt::Awaitable<RegistryResult<bool>> report_restart_start_ended(UnitId id) const;
    // A stop someone asked for outside the registry (a project's own stop,
    // `down`), made while `run` (current_run just before) was current: it
    // stops whatever of the unit would run again (the run, a start under
    // way, a restart the policy scheduled) and, unless `for_restart`,
    // withdraws every claim on the unit, so that a stack stopped later does
    // not keep it for a requester that no longer wants it. True when it
    // found something to stop; a stop made before a start that began since
    // is of an older run and changes nothing.
    rt::Awaitable<RegistryResult<bool>> report_stop_requested(UnitId id, std::uint64_t run,
                                                              bool for_restart = false) const;
    // The end of a run a monitor saw; the claims stay (a restart may follow).
    rt::Awaitable<RegistryResult<>> report_stopped_for_run(UnitId id, std::uint64_t run) const;
    rt::Awaitable<RegistryResult<>> report_pending(UnitId id, UnitPending pending) const;
    // Pending while a start of run `run` (from begin_run) waits, before the
    // unit's own process exists: a stop that names that run takes the start.
    rt::Awaitable<RegistryResult<>> report_pending_for_run(UnitId id, std::uint64_t run, UnitPending pending) const;
    // Whether a stop took that start (or a newer one that waited so).
    rt::Awaitable<RegistryResult<bool>> pending_start_stopped(UnitId id, std::uint64_t run) const;
    rt::Awaitable<RegistryResult<>> report_reloading(UnitId id) const;
    rt::Awaitable<RegistryResult<>> report_reload_completed(UnitId id) const;
    rt::Awaitable<RegistryResult<>> report_failure(UnitId id, UnitFailure failure) const;
    rt::Awaitable<RegistryResult<>> report_failure_for_run(UnitId id, UnitFailure failure, std::uint64_t run) const;

    // Failures and health.
    rt::Awaitable<RegistryResult<>> clear_failure(UnitId id) const;
    rt::Awaitable<RegistryResult<>> acknowledge_failure(UnitId id) const;
    rt::Awaitable<RegistryResult<>> dismiss_failure(UnitId id) const;
    rt::Awaitable<RegistryResult<bool>> clear_failure_if_triggered_by(UnitId id, UnitId trigger) const;
    rt::Awaitable<RegistryResult<bool>> dismiss_failure_if_triggered_by(UnitId id, UnitId trigger) const;
    rt::Awaitable<RegistryResult<>> set_health(UnitId id, Health health) const;
    rt::Awaitable<RegistryResult<>> push_signal(UnitId id, DegradationSignal signal) const;
    rt::Awaitable<RegistryResult<>> remove_signal(SignalKind kind, UnitId id) const;
    rt::Awaitable<RegistryResult<>> remove_signal_matching(SignalKind kind, UnitId id, UnitId other) const;

    // A copy of every registered unit.
    rt::Awaitable<RegistryResult<UnitMap>> snapshot() const;
    // Tells the registry that the daemon's stop has begun: from then on a
    // start that ends without its unit up (refused, cut short, stopped) was
    // ended by that stop, on every road that starts a unit (start, restart,
    // retry, a stack's or a chain's start), and its unit ends stopped, never
    // failed; the start's caller is answered `daemon_stopping_failure()`.
    rt::Awaitable<RegistryResult<bool>> begin_closing() const;
    // Whether begin_closing has been called.
    rt::Awaitable<RegistryResult<bool>> is_closing() const;
    // The Pending units a start of this daemon's is under way for: one a
    // start outside the registry marked pending while it waits (for the
    // services the unit links), or one a start chain of the registry's has
    // yet to reach. Of the Pending units, the only ones that belong to a run.
    rt::Awaitable<RegistryResult<std::set<UnitId>>> pending_starts() const;
    // The kinds of the listed ids that are registered.
    rt::Awaitable<RegistryResult<KindMap>> kinds_of(std::vector<UnitId> ids) const;
    rt::Awaitable<RegistryResult<std::vector<UnitId>>> dependencies_of(UnitId id) const;
    rt::Awaitable<RegistryResult<std::vector<UnitId>>> dependents_of(UnitId id) const;
    rt::Awaitable<RegistryResult<std::optional<UnitId>>> parent_of(UnitId id) const;
    rt::Awaitable<RegistryResult<std::vector<UnitId>>> children_of(UnitId id) const;
    rt::Awaitable<RegistryResult<std::vector<UnitId>>> topo_sort_for_start(std::vector<UnitId> ids) const;
    rt::Awaitable<RegistryResult<std::vector<UnitId>>> topo_sort_for_stop(std::vector<UnitId> ids) const;
    rt::Awaitable<RegistryResult<std::vector<AffectedUnitRef>>> affected_units(UnitId id) const;
    rt::Awaitable<RegistryResult<FailureChainResponse>> failure_chain(UnitId id) const;
    rt::Awaitable<RegistryResult<std::set<Requester>>> claims_for(UnitId id) const;
    // Empty when the registry is gone.
    rt::Awaitable<std::map<UnitId, std::vector<UnitId>>> consequential_stop_claims() const;

    // Stack bookkeeping.
    rt::Awaitable<RegistryResult<>> record_stack_origin(UnitId stack, stacks::StackOrigin origin) const;
    // Empty when the registry is gone.
    rt::Awaitable<std::map<UnitId, stacks::StackOrigin>> stack_origins() const;
    rt::Awaitable<RegistryResult<>> set_derived_anchor(UnitId stack, UnitId entrypoint, std::string base) const;
    rt::Awaitable<RegistryResult<>> record_derived_rename(UnitId stack, std::string name) const;
    // Empty when the registry is gone.
    rt::Awaitable<std::map<UnitId, std::string>> derived_name_overrides() const;
    // Adds the derived edges whose ends are both registered; returns once done.
    rt::Awaitable<void> add_derived_wiring(std::vector<cmd::DerivedEdge> edges) const;
    // Makes the stack's members and the wiring among them match the given
    // description; returns once done.
    rt::Awaitable<void> reconcile_derived_stack_topology(UnitId stack, std::vector<UnitId> members,
                                                         std::vector<cmd::DerivedEdge> wiring) const;

    // Persistence.
    rt::Awaitable<RegistryResult<>> request_snapshot() const;
    // Returns once the writer has written what it had in hand: Persistence
    // when the latest snapshot's write failed (it is not on disk),
    // Unavailable when the writer is gone.
    rt::Awaitable<RegistryResult<>> flush_persistence() const;
    rt::Awaitable<RegistryResult<>> purge_unit_failures(UnitId id) const;

    // Stops the actor after the commands queued before it; commands queued
    // after it are dropped and their callers see the registry unavailable.
    // Unavailable when the command could not be queued or was not
    // acknowledged (the actor had already ended).
    rt::Awaitable<RegistryResult<>> shutdown() const;

    // A receiver of the unit events published after this call.
    rt::BroadcastReceiver<UnitEvent> subscribe() const;
    // A receiver of the progress events published after this call.
    rt::BroadcastReceiver<UnitProgressEvent> subscribe_progress() const;
    // Where the artifact controllers publish their progress; the actor
    // itself never does.
    const rt::BroadcastSender<UnitProgressEvent>& progress() const;

    const RegistryCounters& counters() const { return *counters_; }

    // The raw command queue, for the actor's own tasks.
    const rt::Sender<RegistryCommand>& commands() const;

    // The channel ends every copy shares (handle_channels.hpp).
    struct Channels;

private:
    RegistryHandle(std::shared_ptr<const Channels> channels, std::shared_ptr<RegistryCounters> counters)
        : channels_(std::move(channels)), counters_(std::move(counters)) {}

    std::shared_ptr<const Channels> channels_;
    std::shared_ptr<RegistryCounters> counters_;
};

} // namespace tolvex::units
