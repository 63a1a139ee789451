#pragma once

// The registry actor: the single owner of every unit, the two unit graphs,
// the registered controllers and everything the registry remembers about
// runs, retries and claims. One task (run) takes one command at a time from
// the bounded queue and handles it to the end before taking the next, so no
// handler needs a lock. Anything slow runs in tasks the actor spawns; those
// get values and channel ends only, never a reference into this state, and
// report back by sending commands.
//
// The actor's code, by file:
//   actor.cpp              the loop, dispatch of the inline commands, shared
//                          helpers, the snapshot for the writer
//   actor_structure.cpp    registering and removing units, edges, parents,
//                          derived wiring, failure chains, affected units
//   actor_verbs.cpp        start, stop and restart, chains and claims
//   actor_completions.cpp  retry, drive-to-running, finished lifecycle tasks
//   actor_stacks.cpp       stack starts and stops
//   actor_failures.cpp     reports, failure recording, retries, health
//   actor_changes.cpp      configuration changes, validation, dry runs

#include "core/logs/lifecycle_hook.hpp"
#include "core/logs/types.hpp"
#include "core/runtime/broadcast.hpp"
#include "core/runtime/channel.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/executor.hpp"
#include "core/stacks/info.hpp"
#include "core/units/controller.hpp"
#include "core/units/event.hpp"
#include "core/units/graph.hpp"
#include "core/units/registry/command.hpp"
#include "core/units/registry/handle.hpp"
#include "core/units/registry/persist.hpp"
#include "core/units/registry/requester.hpp"
#include "core/units/registry/restart_policy.hpp"

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tolvex::units {

// Whether the lifecycle is one that only a run of the daemon in it can be
// in: a start under way, a run, a start waiting for what the unit needs. A
// later daemon does not inherit it: stored by one that is gone, it comes
// back as Idle when the unit is registered again. The others describe the
// unit itself (stopped, a failure, a standing its own probe reports).
bool belongs_to_a_run(const Lifecycle& lifecycle) noexcept;

// What the unit was doing when a failure arose.
enum class OriginatingAction { Start, Stop, Restart, Retry, Runtime };
std::string_view originating_action_text(OriginatingAction action) noexcept;

// How a unit of a start chain stands before anything is started.
struct ChainUnitState {
    struct Running {};
    struct Startable {};
    struct Busy {
        std::string label;
    };
    struct Failed {
        UnitFailure failure;
    };
    std::variant<Running, Startable, Busy, Failed> value;
};

ChainUnitState classify_dep_for_chain(const Unit& unit);

// "Pending", "Active::Starting", ..., "Idle", "Failed", "Abandoned", "Unknown".
std::string lifecycle_state_label(const Lifecycle& lifecycle);

// The failure a unit meets when its dependency is down.
UnitFailure dependency_blocked_failure(const std::string& unit_name, const UnitId& dependency,
                                       const std::string& dependency_name, const UnitFailure* dependency_failure);

class RegistryActor {
public:
    RegistryActor(rt::Executor ex, RegistrySeed seed, rt::Receiver<RegistryCommand> commands,
                  rt::Sender<RegistryCommand> self, rt::BroadcastSender<UnitEvent> events,
                  std::shared_ptr<RegistryCounters> counters, std::optional<rt::Sender<PersistRequest>> persist,
                  const rt::Clock& clock);

    // The actor task's body: serves commands until Shutdown, then drops the
    // queue (commands still in it go with their reply senders) and the state.
    static rt::Awaitable<void> run(std::unique_ptr<RegistryActor> actor);

    // Handles one command to the end. Tests may drive the actor through it.
    rt::Awaitable<void> handle(RegistryCommand command);

    bool shutdown_requested() const { return shutdown_; }

    // The ticker's task, aborted on shutdown.
    void set_ticker(rt::JoinHandle<void> ticker) { ticker_ = std::move(ticker); }

private:
    struct ScheduledRetry {
        rt::JoinHandle<void> task;
        std::uint64_t backoff_ms = 0;
        std::uint32_t generation = 0;
        std::uint32_t attempt = 0;
    };
    struct ChainState {
        std::deque<UnitId> queue;
        VerbReply reply;
    };
    enum class StackStartStatus : std::uint8_t { Waiting, AlreadyActive, StartRequested, Ready, Unavailable, Failed };
    struct StackStartState {
        std::optional<VerbReply> reply;
        std::vector<UnitId> order;
        std::map<UnitId, StackStartStatus> statuses;
        std::optional<UnitFailure> first_failure;
        // A member the user stopped while the stack started it: the stack's
        // start ends with that word, and no failure is the stack's.
        std::optional<UnitFailure> stopped_member;
        // The members' names as the start began: one removed meanwhile is
        // still named.
        std::map<UnitId, std::string> names;
        // Members a restart stopped while the stack started them: for the
        // stack, the restart's start is this one's, waited for until the
        // member is ready, has failed, or the restart's start has ended.
        std::set<UnitId> restarting;
    };
    // A controller start under way, with a waiter or without (a stack's
    // member, a scheduled retry).
    struct StartUnderWay {
        // The run the start opened: a stop made before it stopped an older
        // run.
        std::uint64_t opened = 0;
        // The run a stop asked for meanwhile was made at: the start ends in
        // that stop, not in a failure.
        std::optional<std::uint64_t> stopped_at;
        // A newer run than the stopped one reported in (a restart's start):
        // that run, not this start, says what the unit is.
        bool superseded = false;
    };
    enum class StackStopStatus : std::uint8_t { NotRequested, AwaitingReady, StopRequested, Settled };
    struct StackStopWait {
        std::optional<VerbReply> reply;
        std::vector<UnitId> targets;
        std::map<UnitId, StackStopStatus> statuses;
        bool restart_after = false;
    };

    // Why claims on a unit are withdrawn. Every road that lets go of a unit
    // goes through withdraw_claims with its reason, so that one place says
    // who still wants what.
    enum class ClaimRelease : std::uint8_t {
        // A stop was asked for (directly, or told by the daemon's stop
        // roads): nobody wants the unit any more.
        StopRequested,
        // The unit is gone: every claim on it, and those it held as a stack.
        Unregistered,
        // The requester's stack was stopped: its claim on this member goes.
        StackStopped,
        // The unit left the requester's stack: that stack's claim goes, and
        // a unit nobody wants any more is stopped as the stack's own stop
        // would have.
        LeftStack,
        // The requester's own verb failed: its claim goes unless the unit
        // runs anyway.
        VerbFailed,
    };

    // ---- dispatch (actor.cpp)
    rt::Awaitable<void> on(cmd::RegisterController c);
    rt::Awaitable<void> on(cmd::RegisterUnit c);
    rt::Awaitable<void> on(cmd::RegisterOrUpdateUnit c);
    rt::Awaitable<void> on(cmd::UnregisterUnit c);
    rt::Awaitable<void> on(cmd::DeleteUnit c);
    rt::Awaitable<void> on(cmd::Start c);
    rt::Awaitable<void> on(cmd::Stop c);
    rt::Awaitable<void> on(cmd::Restart c);
    rt::Awaitable<void> on(cmd::Retry c);
    rt::Awaitable<void> on(cmd::DriveToRunning c);
    rt::Awaitable<void> on(cmd::AddClaim c);
    rt::Awaitable<void> on(cmd::WithdrawClaim c);
    rt::Awaitable<void> on(cmd::ClaimsFor c);
    rt::Awaitable<void> on(cmd::ConsequentialStopClaims c);
    rt::Awaitable<void> on(cmd::FailureChain c);
    rt::Awaitable<void> on(cmd::AffectedUnits c);
    rt::Awaitable<void> on(cmd::DryRunStart c);
    rt::Awaitable<void> on(cmd::ReportFailure c);
    rt::Awaitable<void> on(cmd::DismissFailure c);
    rt::Awaitable<void> on(cmd::ReportStarted c);
    rt::Awaitable<void> on(cmd::ReportStarting c);
    rt::Awaitable<void> on(cmd::ReportStopped c);
    rt::Awaitable<void> on(cmd::StopRequested c);
    rt::Awaitable<void> on(cmd::CurrentRun c);
    rt::Awaitable<void> on(cmd::RestartStartEnded c);
    rt::Awaitable<void> on(cmd::ReportPending c);
    rt::Awaitable<void> on(cmd::BeginRun c);
    rt::Awaitable<void> on(cmd::PendingStartStopped c);
    rt::Awaitable<void> on(cmd::ClearFailure c);
    rt::Awaitable<void> on(cmd::AcknowledgeFailure c);
    rt::Awaitable<void> on(cmd::ClearFailureIfTriggeredBy c);
    rt::Awaitable<void> on(cmd::DismissFailureIfTriggeredBy c);
    rt::Awaitable<void> on(cmd::SnapshotUnits c);
    rt::Awaitable<void> on(cmd::Closing c);
    rt::Awaitable<void> on(cmd::PendingStarts c);
    rt::Awaitable<void> on(cmd::SetHealth c);
    rt::Awaitable<void> on(cmd::PushSignal c);
    rt::Awaitable<void> on(cmd::RemoveSignal c);
    rt::Awaitable<void> on(cmd::RemoveSignalMatching c);
    rt::Awaitable<void> on(cmd::ReportReloading c);
    rt::Awaitable<void> on(cmd::ReportReloadCompleted c);
    rt::Awaitable<void> on(cmd::KindsOf c);
    rt::Awaitable<void> on(cmd::SetLogSink c);
    rt::Awaitable<void> on(cmd::SetUnitLogLifecycleHook c);
    rt::Awaitable<void> on(cmd::SetCascadeSink c);
    rt::Awaitable<void> on(cmd::AddDependency c);
    rt::Awaitable<void> on(cmd::RemoveDependency c);
    rt::Awaitable<void> on(cmd::SetParent c);
    rt::Awaitable<void> on(cmd::ClearParent c);
    rt::Awaitable<void> on(cmd::GraphQuery c);
    rt::Awaitable<void> on(cmd::ParentOf c);
    rt::Awaitable<void> on(cmd::LifecycleFinished c);
    rt::Awaitable<void> on(cmd::Tick c);
    rt::Awaitable<void> on(cmd::ScheduledRetryFire c);
    rt::Awaitable<void> on(cmd::ApplyChange c);
    rt::Awaitable<void> on(cmd::ValidateChange c);
    rt::Awaitable<void> on(cmd::DryRunChange c);
    rt::Awaitable<void> on(cmd::ApplyChangeFinished c);
    rt::Awaitable<void> on(cmd::RecordStackOrigin c);
    rt::Awaitable<void> on(cmd::StackOrigins c);
    rt::Awaitable<void> on(cmd::SetDerivedAnchor c);
    rt::Awaitable<void> on(cmd::RecordDerivedRename c);
    rt::Awaitable<void> on(cmd::DerivedNameOverrides c);
    rt::Awaitable<void> on(cmd::AddDerivedWiring c);
    rt::Awaitable<void> on(cmd::ReconcileDerivedStackTopology c);
    rt::Awaitable<void> on(cmd::FlushPersistence c);
    rt::Awaitable<void> on(cmd::RequestSnapshot c);
    rt::Awaitable<void> on(cmd::PurgeUnitFailures c);
    rt::Awaitable<void> on(cmd::Shutdown c);

    // ---- structure (actor_structure.cpp)
    RegistryResult<> register_unit(Unit unit);
    RegistryResult<> register_or_update_unit(Unit unit);
    RegistryResult<> unregister_unit(const UnitId& id);
    RegistryResult<> add_dependency(const UnitId& from, const UnitId& to);
    RegistryResult<> set_parent(const UnitId& child, const UnitId& parent);
    void remove_dependency(const UnitId& from, const UnitId& to);
    void add_derived_edge(const UnitId& from, const UnitId& to, EdgeKind kind);
    void remove_derived_edge(const UnitId& from, const UnitId& to);
    void reconcile_derived_stack_topology(const UnitId& stack, const std::vector<UnitId>& members,
                                          const std::vector<cmd::DerivedEdge>& wiring);
    RegistryResult<std::vector<AffectedUnitRef>> affected_units(const UnitId& root) const;
    RegistryResult<FailureChainResponse> failure_chain(const UnitId& id) const;

    // ---- verbs (actor_verbs.cpp)
    void withdraw_claims(const UnitId& id, ClaimRelease why, std::optional<Requester> requester = std::nullopt);
    // Stops a running unit that nobody claims and no running dependent needs.
    void stop_if_unwanted(const UnitId& id);
    VerbReply arm_verb_claim(const UnitId& id, Requester requester, VerbReply caller);
    DriveReply arm_drive_claim(const UnitId& id, Requester requester, DriveReply caller);
    void handle_start(const UnitId& id, VerbReply reply);
    void handle_start_inner(const UnitId& id, std::optional<VerbReply> reply);
    void advance_chain(const UnitId& root, const UnitId& member, const ControllerResult& result);
    void handle_stop(const UnitId& id, VerbReply reply);
    void handle_restart(const UnitId& id, VerbReply reply);
    void handle_retry(const UnitId& id, VerbReply reply);
    void handle_drive_to_running(const UnitId& id, DriveReply reply);
    void forward_drive(const UnitId& id, DriveReply reply, DriveOutcome outcome, bool retry);
    void spawn_lifecycle_task(const UnitId& id, cmd::LifecycleFinished::Verb verb, SharedController controller);
    // The end of a start a stop asked for meanwhile ended (`came_up`: its
    // controller answered ready all the same).
    void finish_stopped_start(const UnitId& id, const StartUnderWay& start, bool came_up);
    rt::Awaitable<void> finish_start(const UnitId& id, std::optional<UnitFailure> failure);
    rt::Awaitable<void> finish_stop(const UnitId& id, std::optional<UnitFailure> failure);
    rt::Awaitable<void> finish_restart(const UnitId& id, std::optional<UnitFailure> failure);
    UnitFailure dependency_blocked(const UnitId& unit, const UnitId& dependency,
                                   const UnitFailure* dependency_failure) const;
    std::optional<std::string_view> lifecycle_in_flight(const UnitId& id) const;
    // Stack operations that wait on a unit get another look.
    void reconcile_stack_ops_touching(const UnitId& id);

    // ---- stacks (actor_stacks.cpp)
    std::optional<VerbReply> guard_stack_op_free(const UnitId& stack, VerbReply reply);
    void handle_start_stack(const UnitId& stack, VerbReply reply);
    StackStopWait stop_stack_core(const UnitId& stack);
    void begin_stack_stop(const UnitId& stack, VerbReply reply, bool restart_after);
    void advance_stack_start(const UnitId& stack);
    void advance_stack_stop(const UnitId& stack);
    void set_stack_lifecycle(const UnitId& stack, Lifecycle next);
    std::vector<UnitId> members_of(const UnitId& stack) const;
    // What the stack's registered members are doing: the one source of a
    // stack's state, for its verbs as for every view.
    stacks::StackAggregate stack_aggregate(const UnitId& stack) const;
    // Outside its own operations a stack's record shows what its members
    // do: running when all run, failed when one failed, stopped when none
    // runs (a stack partly running keeps what its last operation made it).
    void follow_members(const UnitId& stack);
    // The stacks whose member `id` is.
    std::vector<UnitId> stacks_holding(const UnitId& id) const;
    void handle_drive_stack(const UnitId& stack, DriveReply reply);

    // ---- reports and failures (actor_failures.cpp)
    RegistryResult<> apply_start_report(const UnitId& id, std::optional<std::uint64_t> run, Phase phase);
    RegistryResult<> report_pending(const UnitId& id, UnitPending pending, std::optional<std::uint64_t> run);
    // The end of run `run` a monitor saw: it says nothing of an older run
    // than the current one, nor of a start under way, whose own completion
    // decides.
    RegistryResult<> report_stopped(const UnitId& id, std::uint64_t run);
    // A stop someone asked for outside the registry, made while `run` was
    // the unit's current run: it stops whatever would run again (the run,
    // a start under way, a restart the policy has scheduled) unless a start
    // began after it. True when it found something to stop.
    RegistryResult<bool> stop_requested(const UnitId& id, std::uint64_t run, bool withdraw);
    RegistryResult<> report_reloading(const UnitId& id);
    RegistryResult<> report_reload_completed(const UnitId& id);
    std::uint64_t begin_run(const UnitId& id);
    bool run_is_current(const UnitId& id, std::uint64_t run) const;
    rt::Awaitable<void> record_failure(UnitFailure failure, const UnitId& id, OriginatingAction action);
    void populate_snapshots(const UnitId& id, UnitFailure& failure);
    rt::Awaitable<void> append_failure_lossless(const UnitId& id, const UnitFailure& failure);
    RegistryResult<> clear_failure_internal(const UnitId& id, bool clear);
    RegistryResult<> dismiss_failure(const UnitId& id);
    RegistryResult<bool> failure_if_triggered_by(const UnitId& id, const UnitId& trigger, bool clear);
    RegistryResult<> set_health(const UnitId& id, Health health);
    RegistryResult<> push_signal(const UnitId& id, DegradationSignal signal);
    RegistryResult<> remove_signal(const UnitId& id, SignalKind kind);
    RegistryResult<> remove_signal_matching(const UnitId& id, SignalKind kind, const UnitId& other);
    void cancel_retry(const UnitId& id);
    void schedule_retry(const UnitId& id, std::chrono::milliseconds delay, std::uint32_t attempt);
    void send_cascade(CascadeEvent event);

    // ---- configuration changes (actor_changes.cpp)
    std::vector<UnitFailure> validate_add_member(const UnitId& stack, const UnitId& member) const;
    std::vector<UnitFailure> validate_remove_member(const UnitId& stack, const UnitId& member) const;
    std::vector<std::pair<UnitId, SharedController>> collect_port_walk_targets(const UnitId& id) const;
    // What the graph says of `change` to `id` (a cycle, a self edge, a failed
    // dependency, a membership the stack rules refuse); for a port change
    // also the units whose ports are to be compared, in `targets`.
    std::vector<UnitFailure> graph_findings(const UnitId& id, const ConfigChange& change,
                                            std::vector<std::pair<UnitId, SharedController>>& targets) const;

    // ---- shared helpers (actor.cpp)
    template <class E>
    void publish(E e) {
        events_.send(UnitEvent{std::move(e)});
    }
    KindLookup kind_lookup() const;
    Unit* unit_mut(const UnitId& id);
    const Unit* unit(const UnitId& id) const;
    std::string display_name_of(const UnitId& id) const;
    // A unit as an answer names it: its display name, else "unit {id}".
    std::string shown_name(const UnitId& id) const;
    // Replaces the unit's lifecycle and announces the change. The unit is no
    // longer one that only the stored snapshot vouches for.
    void set_lifecycle(Unit& unit, Lifecycle next);
    void emit_lifecycle_log(const UnitId& id, logs::LogLevel level, std::string message, std::string event,
                            json::Value details);
    // A stop ended the unit's run: it is Idle (or `next`, for a run to be
    // ended at once), it has left ready, and its "stopped" record says from
    // what and by which road (`via`).
    void log_stopped(Unit& unit, std::string_view via, std::string message,
                     std::optional<Lifecycle> next = std::nullopt);
    // What a start a stop ended answers: the user's stop names the unit, the
    // daemon's stop says the daemon is stopping.
    UnitFailure start_ended_by_stop(const std::string& name) const;
    void emit_synthetic_log(const UnitId& id, logs::LogLevel level, std::string message,
                            std::optional<logs::LogContext> context);
    // Marks the durable state changed: the snapshot for the writer is
    // queued (without waiting) once the current command is done.
    void persist_snapshot();
    void queue_due_snapshot();
    UtcTime now() const { return clock_->utc_now(); }

    rt::Executor ex_;
    rt::Receiver<RegistryCommand> commands_;
    // A sender of our own queue, handed (copied) to the tasks we spawn.
    rt::Sender<RegistryCommand> self_;
    rt::BroadcastSender<UnitEvent> events_;
    std::shared_ptr<RegistryCounters> counters_;
    std::optional<rt::Sender<PersistRequest>> persist_;
    const rt::Clock* clock_;

    UnitMap units_;
    DependencyGraph deps_;
    ContainmentGraph containment_;
    std::unordered_map<UnitKind, SharedController> controllers_;
    // The newest recorded failure of each unit (from the ledger at start).
    std::map<UnitId, UnitFailure> latest_failures_;
    // Edges of configuration changes in flight; every cycle check sees them.
    EdgeSet pending_edge_adds_;
    EdgeSet pending_edge_removes_;

    // Verbs in flight.
    std::map<UnitId, VerbReply> start_replies_;
    std::map<UnitId, VerbReply> stop_replies_;
    std::map<UnitId, VerbReply> restart_replies_;
    std::map<UnitId, ChainState> start_chains_;
    std::map<UnitId, UnitId> chain_members_;
    std::map<UnitId, rt::BroadcastSender<ControllerResult>> start_joiners_;
    std::map<UnitId, rt::JoinHandle<void>> verb_tasks_;
    // Units whose current start began from Failed or Abandoned: their
    // success is a recovery even though the start moved them to Starting.
    std::set<UnitId> recovering_;
    // Controller starts under way.
    std::map<UnitId, StartUnderWay> starting_;
    // Units a start outside the registry marked pending while it waits
    // (for its linked services), by the run that start opened.
    std::map<UnitId, std::uint64_t> pending_starts_;
    // The latest such run a told stop took: that start, and any older one
    // still waiting, ends in the stop, while a newer start goes on.
    std::map<UnitId, std::uint64_t> stopped_pending_starts_;
    bool pending_start_stopped(const UnitId& id, std::uint64_t run) const;

    // Stack operations in flight, and the units whose lifecycle changed
    // while the current command was handled (their stack operations get
    // another look once it is done).
    std::map<UnitId, StackStartState> stack_starts_;
    std::map<UnitId, StackStopWait> stack_stops_;
    std::set<UnitId> touched_;

    // Runs and retries.
    std::map<UnitId, std::uint64_t> run_generations_;
    std::map<UnitId, std::uint64_t> failed_runs_;
    std::map<UnitId, ScheduledRetry> retry_timers_;
    std::uint32_t next_retry_generation_ = 0;
    RestartPolicy restart_policy_;
    RequesterPolicy claims_;

    // Units whose lifecycle came from the stored snapshot and that this
    // daemon has not driven yet.
    std::set<UnitId> rehydrated_;

    // Stack bookkeeping kept for the stack operations and stored with the units.
    std::map<UnitId, stacks::StackOrigin> stack_origins_;
    std::map<UnitId, DerivedAnchor> derived_anchors_;
    std::map<UnitId, std::string> derived_names_;

    std::optional<LogSink> log_sink_;
    std::shared_ptr<UnitLogLifecycleHook> log_hook_;
    std::optional<CascadeSink> cascade_sink_;

    std::optional<rt::JoinHandle<void>> ticker_;
    bool snapshot_due_ = false;
    bool shutdown_ = false;
    // Set when the daemon's stop begins: from then on every start that ends
    // short was ended by that stop (see begin_closing).
    bool closing_ = false;
};

} // namespace tolvex::units
