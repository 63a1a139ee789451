// Run reports, failure recording and clearing, health signals and the
// restart policy's timers.

#include "core/units/registry/actor.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace tolvex::units {

namespace {

// An abandoned unit counts as failed. Leaving either state is what makes the reports below send
// Recovered to the cascade.
bool is_failed(const Lifecycle& l) {
    return l.is<Lifecycle::Failed>() || l.is<Lifecycle::Abandoned>();
}

// Kinds whose log would not explain the failure: no snapshot is taken.
bool captures_log(const FailureKind& kind) {
    using K = FailureKind;
    // Written as a list of exceptions: a kind not named here has its log captured, and so does a
    // kind added later.
    return !(kind.is<K::PortInUse>() || kind.is<K::BinaryMissing>() || kind.is<K::HelperUnavailable>() ||
             kind.is<K::PrivilegedWriteDenied>() || kind.is<K::AuthorizationDenied>() ||
             kind.is<K::HelperVersionMismatch>() || kind.is<K::DependencyCycle>() || kind.is<K::SubdomainTaken>() ||
             kind.is<K::InvalidStackMembership>() || kind.is<K::InsufficientDiskSpace>() ||
             kind.is<K::HelperNotInstalled>() || kind.is<K::HelperNotApproved>());
}

// Sends a command instead of starting the unit itself, so the retry is handled in turn by the
// actor. The generation is the one kept in the matching ScheduledRetry entry and ties the command
// to that timer.
rt::Awaitable<void> retry_timer(const rt::Clock* clock, rt::Duration delay, std::uint32_t generation, UnitId id,
                                rt::Sender<RegistryCommand> actor) {
    co_await clock->sleep_for(delay);
    RegistryCommand fire = cmd::ScheduledRetryFire(generation, id);
    (void)co_await actor.send(std::move(fire));
}

} // namespace

// ---------------------------------------------------------------------------
// Dispatch

rt::Awaitable<void> RegistryActor::on(cmd::ReportFailure c) {
    // A unit that has not begun a run counts as being at run 0, the same default as in
    // run_is_current.
    const std::uint64_t current = [&] {
        auto it = run_generations_.find(c.id);
        return it == run_generations_.end() ? 0 : it->second;
    }();
    // The reporter may not want an answer. Each way out goes through this helper, so none has to
    // test for that.
    const auto answer = [&c](RegistryResult<> r) {
        if (c.reply) {
            c.reply->send(std::move(r));
        }
    };
    // Reports without a run are not tested for age. A stale one is answered with success, since
    // for its sender nothing went wrong.
    if (c.run && *c.run != current) {
        answer({}); // a report about an earlier run
        co_return;
    }
    if (c.run && pending_start_stopped(c.id, *c.run)) {
        answer({}); // the end of a start a stop took: the stop is its end
        co_return;
    }
    if (!units_.contains(c.id)) {
        answer(Err(RegistryError::unit_not_found(c.id)));
        co_return;
    }
    // Keeps the highest run known to have failed. If run 3 fails and its "started" report arrives
    // late, apply_start_report sees 3 >= 3 and ignores it, so the dead run does not appear as
    // running.
    if (c.run) {
        auto& mark = failed_runs_[c.id];
        mark = std::max(mark, *c.run);
    }
    UnitFailure failure = std::move(*c.failure);
    // While a verb is under way, the failure gets its snapshots and its ledger entry, but the
    // lifecycle and the restart policy are left alone. Recording it in full would change the unit
    // under the running verb and spend a restart attempt.
    if (lifecycle_in_flight(c.id)) {
        // The running verb's completion decides what becomes of the unit.
        populate_snapshots(c.id, failure);
        co_await append_failure_lossless(c.id, failure);
    } else {
        co_await record_failure(std::move(failure), c.id, OriginatingAction::Runtime);
        reconcile_stack_ops_touching(c.id);
        persist_snapshot();
    }
    answer({});
}

rt::Awaitable<void> RegistryActor::on(cmd::DismissFailure c) {
    c.reply.send(dismiss_failure(c.id));
    co_return;
}

rt::Awaitable<void> RegistryActor::on(cmd::ReportStarted c) {
    c.reply.send(apply_start_report(c.id, c.run, Phase::Ready));
    co_return;
}

rt::Awaitable<void> RegistryActor::on(cmd::ReportStarting c) {
    c.reply.send(apply_start_report(c.id, c.run, Phase::Starting));
    co_return;
}

rt::Awaitable<void> RegistryActor::on(cmd::ReportStopped c) {
    c.reply.send(report_stopped(c.id, c.run));
    co_return;
}

rt::Awaitable<void> RegistryActor::on(cmd::StopRequested c) {
    c.reply.send(stop_requested(c.id, c.run, c.withdraw));
    co_return;
}

rt::Awaitable<void> RegistryActor::on(cmd::RestartStartEnded c) {
    bool waited = false;
    for (auto& [stack, op] : stack_starts_) {
        // The erase stands on the left of the || on purpose: the other way round, a first hit
        // would short-circuit it and leave the unit waiting in the remaining stacks.
        waited = op.restarting.erase(c.id) > 0 || waited;
    }
    if (waited) {
        touched_.insert(c.id);
    }
    c.reply.send(waited);
    co_return;
}

rt::Awaitable<void> RegistryActor::on(cmd::CurrentRun c) {
    auto it = run_generations_.find(c.id);
    // 0 stands for "no run yet", matching what ReportFailure and run_is_current assume.
    c.reply.send(it == run_generations_.end() ? 0 : it->second);
    co_return;
}

rt::Awaitable<void> RegistryActor::on(cmd::ReportPending c) {
    c.reply.send(report_pending(c.id, std::move(*c.pending), c.run));
    co_return;
}

rt::Awaitable<void> RegistryActor::on(cmd::BeginRun c) {
    c.reply.send(begin_run(c.id));
    co_return;
}

rt::Awaitable<void> RegistryActor::on(cmd::PendingStartStopped c) {
    c.reply.send(pending_start_stopped(c.id, c.run));
    co_return;
}

bool RegistryActor::pending_start_stopped(const UnitId& id, std::uint64_t run) const {
    auto it = stopped_pending_starts_.find(id);
    // The map holds the highest run whose waiting start was stopped, and every run up to it counts
    // as stopped. With 4 stored, runs 3 and 4 give true and run 5 gives false.
    return it != stopped_pending_starts_.end() && it->second >= run;
}

rt::Awaitable<void> RegistryActor::on(cmd::ClearFailure c) {
    // Clearing and acknowledging both lead to Idle. The flag decides the wording of the log and
    // whether the cascade hears of a recovery; only clearing sends that.
    c.reply.send(clear_failure_internal(c.id, true));
    co_return;
}

rt::Awaitable<void> RegistryActor::on(cmd::AcknowledgeFailure c) {
    c.reply.send(clear_failure_internal(c.id, false));
    co_return;
}

rt::Awaitable<void> RegistryActor::on(cmd::ClearFailureIfTriggeredBy c) {
    // `true` clears the failure and returns the unit to Idle; the dismissing variant below passes
    // `false`, which forgets the failure but keeps the lifecycle.
    c.reply.send(failure_if_triggered_by(c.id, c.trigger, true));
    co_return;
}

rt::Awaitable<void> RegistryActor::on(cmd::DismissFailureIfTriggeredBy c) {
    c.reply.send(failure_if_triggered_by(c.id, c.trigger, false));
    co_return;
}

rt::Awaitable<void> RegistryActor::on(cmd::SetHealth c) {
    c.reply.send(set_health(c.id, std::move(c.health)));
    co_return;
}

rt::Awaitable<void> RegistryActor::on(cmd::PushSignal c) {
    c.reply.send(push_signal(c.id, std::move(c.signal)));
    co_return;
}

rt::Awaitable<void> RegistryActor::on(cmd::RemoveSignal c) {
    c.reply.send(remove_signal(c.id, c.kind));
    co_return;
}

rt::Awaitable<void> RegistryActor::on(cmd::RemoveSignalMatching c) {
    c.reply.send(remove_signal_matching(c.id, c.kind, c.other));
    co_return;
}

rt::Awaitable<void> RegistryActor::on(cmd::ReportReloading c) {
    c.reply.send(report_reloading(c.id));
    co_return;
}

rt::Awaitable<void> RegistryActor::on(cmd::ReportReloadCompleted c) {
    c.reply.send(report_reload_completed(c.id));
    co_return;
}

rt::Awaitable<void> RegistryActor::on(cmd::Tick) {
    // The policy names the units whose restart count it has forgiven. The count shown in an Active
    // lifecycle is a copy, so it is set to 0 here to agree; the phase and its start time stay.
    const auto forgiven = restart_policy_.tick(clock_->monotonic_now(), units_);
    for (const auto& id : forgiven) {
        if (Unit* u = unit_mut(id)) {
            if (auto* a = u->lifecycle.get_if<Lifecycle::Active>()) {
                a->restarts = 0;
            }
        }
    }
    // Most of the work of a tick can be nothing at all, so a snapshot is saved just when some unit
    // was forgiven.
    if (!forgiven.empty()) {
        persist_snapshot();
    }
    co_return;
}

// ---------------------------------------------------------------------------
// Runs and reports

std::uint64_t RegistryActor::begin_run(const UnitId& id) {
    // An unknown unit gets 0 and no entry, so the map does not grow for ids that are not
    // registered.
    if (!units_.contains(id)) {
        return 0;
    }
    // The failure mark belongs to an earlier run. The first call for a unit creates its counter at
    // 0 and returns 1, so a real run is distinguishable from 0.
    failed_runs_.erase(id);
    return ++run_generations_[id];
}

bool RegistryActor::run_is_current(const UnitId& id, std::uint64_t run) const {
    auto it = run_generations_.find(id);
    // With no run begun, 0 is the current one; afterwards only the latest number is.
    return it == run_generations_.end() ? run == 0 : it->second == run;
}

// Applies a controller's word that a unit is starting or ready. Reports that are stale, come from
// a failed run, arrive during a verb or repeat the present phase change no lifecycle and are still
// answered with success.
RegistryResult<> RegistryActor::apply_start_report(const UnitId& id, std::optional<std::uint64_t> run, Phase phase) {
    Unit* u = unit_mut(id);
    if (u == nullptr) {
        return Err(RegistryError::unit_not_found(id));
    }
    if (run) {
        if (!run_is_current(id, *run)) {
            return {};
        }
        if (auto failed = failed_runs_.find(id); failed != failed_runs_.end() && failed->second >= *run) {
            json::Value details = json::Value::object();
            details["run_generation"] = *run;
            emit_lifecycle_log(id, logs::LogLevel::Debug, "Ignored stale start report (run already failed)",
                               "start_report_rejected", std::move(details));
            return {};
        }
    }
    // A stop took the start at run stopped_at, and now a later run reports itself: stopped_at 4
    // and run 5 mark the start superseded, so its completion leaves the newer run alone. This has
    // to come before the in-flight return below, which would otherwise hide the report.
    if (auto start = starting_.find(id); start != starting_.end() && run && start->second.stopped_at &&
                                          *run > *start->second.stopped_at) {
        start->second.superseded = true;
    }
    if (lifecycle_in_flight(id)) {
        return {};
    }
    // A repeated report must not set the state anew, as that would move the phase's start time
    // forward.
    if (const auto* a = u->lifecycle.get_if<Lifecycle::Active>(); a != nullptr && a->phase == phase) {
        return {};
    }
    // The unit is up by other means, so a waiting automatic retry must not start it again, and the
    // failure it had is over.
    cancel_retry(id);
    latest_failures_.erase(id);
    u->last_failure.reset();
    const Lifecycle previous = u->lifecycle;
    const std::string from = lifecycle_state_label(previous);
    set_lifecycle(*u, Lifecycle::active(phase, now(), restart_policy_.attempt_count(id)));
    const bool ready = phase == Phase::Ready;
    if (ready) {
        restart_policy_.record_ready(id, clock_->monotonic_now());
    }
    const char* via = ready ? "report_started" : "report_starting";
    json::Value details = json::Value::object();
    details["from"] = from;
    details["to"] = ready ? "Active::Ready" : "Active::Starting";
    details["originating_action"] = "start";
    details["via"] = via;
    emit_lifecycle_log(id, logs::LogLevel::Info, ready ? "Started" : "Starting", ready ? "started" : "starting",
                       std::move(details));
    // The cascade is told on the first report after a failure, even if it is only Starting; by the
    // time Ready follows, the previous state is Active and it is not told twice. The log entry is
    // reserved for a direct step to Ready.
    if (is_failed(previous)) {
        if (ready) {
            json::Value recovered = json::Value::object();
            recovered["from"] = from;
            recovered["via"] = "report_started";
            emit_lifecycle_log(id, logs::LogLevel::Info, "Recovered", "recovered", std::move(recovered));
        }
        send_cascade(CascadeEvent{CascadeEvent::Recovered{id}});
    }
    persist_snapshot();
    return {};
}

// Marks a unit as waiting for something it needs before it can start. A verb under way takes
// precedence, since its completion sets the state.
RegistryResult<> RegistryActor::report_pending(const UnitId& id, UnitPending pending, std::optional<std::uint64_t> run) {
    Unit* u = unit_mut(id);
    if (u == nullptr) {
        return Err(RegistryError::unit_not_found(id));
    }
    if (lifecycle_in_flight(id)) {
        return {};
    }
    // Noted before the same-reason return below, so a newer run that waits for the same thing
    // still replaces the older number. stop_requested uses this entry to know that a start is
    // waiting.
    if (run) {
        pending_starts_.insert_or_assign(id, *run);
    } else {
        pending_starts_.erase(id);
    }
    // Only the reason is compared: a report with the same reason changes nothing, even if its
    // other details differ.
    if (const auto* p = u->lifecycle.get_if<Lifecycle::Pending>(); p != nullptr && p->pending.reason == pending.reason) {
        return {};
    }
    cancel_retry(id);
    latest_failures_.erase(id);
    u->last_failure.reset();
    // Both are read before set_lifecycle replaces the state they describe.
    const bool was_failed = is_failed(u->lifecycle);
    const std::string from = lifecycle_state_label(u->lifecycle);
    set_lifecycle(*u, Lifecycle::pending(std::move(pending)));
    restart_policy_.record_left_ready(id);
    json::Value details = json::Value::object();
    details["from"] = from;
    details["to"] = "Pending";
    details["via"] = "report_pending";
    emit_lifecycle_log(id, logs::LogLevel::Info, "Pending", "pending", std::move(details));
    // Leaving a failed state for Pending ends the failure, so units that went down because of it
    // are told.
    if (was_failed) {
        send_cascade(CascadeEvent{CascadeEvent::Recovered{id}});
    }
    persist_snapshot();
    return {};
}

RegistryResult<> RegistryActor::report_stopped(const UnitId& id, std::uint64_t run) {
    if (!run_is_current(id, run)) {
        return {};
    }
    Unit* u = unit_mut(id);
    if (u == nullptr) {
        return Err(RegistryError::unit_not_found(id));
    }
    // While a start or another verb is under way, its completion says how the unit ends. A unit
    // that is not active has nothing to stop, which also makes a second report harmless.
    if (starting_.contains(id) || lifecycle_in_flight(id) || !u->lifecycle.is<Lifecycle::Active>()) {
        return {};
    }
    log_stopped(*u, "report_stopped", "Stopped");
    persist_snapshot();
    return {};
}

// Tells whether the stop found something to end: a start under way, an active unit, a waiting
// retry or a start waiting on its needs. `withdraw` is false for the stop that is part of a
// restart, so the claims on the unit then stay.
RegistryResult<bool> RegistryActor::stop_requested(const UnitId& id, std::uint64_t run, bool withdraw) {
    Unit* u = unit_mut(id);
    if (u == nullptr) {
        return Err(RegistryError::unit_not_found(id));
    }
    auto start = starting_.find(id);
    // With a start under way, the request is measured against the run at which that start opened:
    // opened at 5, a request made at run 4 is refused and one at 5 is accepted. Without one, it
    // must name the current run.
    if (start != starting_.end() ? run < start->second.opened : !run_is_current(id, run)) {
        // Made before the run or the start that is the unit's now: that
        // one's own reports and completion say how it ends.
        return false;
    }
    if (withdraw) {
        withdraw_claims(id, ClaimRelease::StopRequested);
    }
    // A restart's stop leaves the stack starts that started the unit waiting
    // for the restart's own start; any other stop ends that wait.
    for (auto& [stack, op] : stack_starts_) {
        const auto status = op.statuses.find(id);
        // Stack starts that do not include this unit are not concerned.
        if (status == op.statuses.end()) {
            continue;
        }
        if (withdraw) {
            op.restarting.erase(id);
        } else if (status->second == StackStartStatus::StartRequested) {
            // Only a unit the stack has asked to start is marked; RestartStartEnded later lifts
            // the mark.
            op.restarting.insert(id);
        }
    }
    if (start != starting_.end()) {
        // The start is only marked, and the unit keeps its state until finish_start sees the mark.
        // Requests may come in any order, so the highest run is kept: 5 followed by 3 stays 5.
        start->second.stopped_at = std::max(start->second.stopped_at.value_or(0), run);
        return true;
    }
    if (lifecycle_in_flight(id)) {
        // The registry's own verb ends in the stop's consequence.
        return u->lifecycle.is<Lifecycle::Active>();
    }
    // Read before cancel_retry removes the timer, because the logged reason depends on it.
    const bool retry_pending = retry_timers_.contains(id);
    // A start waiting for what the unit needs (its process not there yet)
    // marked it pending: the stop is that start's end, whoever began it.
    const auto waiting = pending_starts_.find(id);
    const bool start_waits = u->lifecycle.is<Lifecycle::Pending>() && belongs_to_a_run(u->lifecycle);
    // Nothing runs, nothing waits to run, and no retry is due, so there is nothing for the stop to
    // end.
    if (!u->lifecycle.is<Lifecycle::Active>() && !retry_pending && !start_waits) {
        return false;
    }
    if (waiting != pending_starts_.end()) {
        if (start_waits) {
            // Remembered so that a later failure report from this run is taken as the end of the
            // stopped start, not as a new failure of the unit. The highest run is kept, as the
            // lookup compares with >=.
            auto& taken = stopped_pending_starts_[id];
            taken = std::max(taken, run);
        }
        // Dropped even when the unit is not pending any more, since the entry then describes a
        // start that is over.
        pending_starts_.erase(waiting);
    }
    cancel_retry(id);
    log_stopped(*u,
                retry_pending ? "stop_requested_restart_cancelled"
                : start_waits ? "stop_requested_while_pending"
                              : "stop_requested",
                "Stopped");
    reconcile_stack_ops_touching(id);
    persist_snapshot();
    return true;
}

RegistryResult<> RegistryActor::report_reloading(const UnitId& id) {
    Unit* u = unit_mut(id);
    if (u == nullptr) {
        return Err(RegistryError::unit_not_found(id));
    }
    const auto* a = u->lifecycle.get_if<Lifecycle::Active>();
    // Only a ready unit can begin to reload; in any other state the report changes nothing and
    // still succeeds.
    if (a == nullptr || a->phase != Phase::Ready) {
        return {};
    }
    // The start time and restart count are carried over, so a reload is not seen as a new start.
    set_lifecycle(*u, Lifecycle::active(Phase::Reloading, a->since, a->restarts));
    json::Value details = json::Value::object();
    details["from"] = "Active::Ready";
    details["to"] = "Active::Reloading";
    details["via"] = "report_reloading";
    emit_lifecycle_log(id, logs::LogLevel::Info, "Reloading", "reloading", std::move(details));
    persist_snapshot();
    return {};
}

RegistryResult<> RegistryActor::report_reload_completed(const UnitId& id) {
    Unit* u = unit_mut(id);
    if (u == nullptr) {
        return Err(RegistryError::unit_not_found(id));
    }
    const auto* a = u->lifecycle.get_if<Lifecycle::Active>();
    // The counterpart of report_reloading: without a reload under way there is nothing to
    // complete, and a late report cannot turn a stopped or failed unit ready.
    if (a == nullptr || a->phase != Phase::Reloading) {
        return {};
    }
    set_lifecycle(*u, Lifecycle::active(Phase::Ready, a->since, a->restarts));
    json::Value details = json::Value::object();
    details["from"] = "Active::Reloading";
    details["to"] = "Active::Ready";
    details["via"] = "report_reload_completed";
    emit_lifecycle_log(id, logs::LogLevel::Info, "Reload complete", "reload_complete", std::move(details));
    // The unit is ready again, which stacks watching it may be waiting for.
    reconcile_stack_ops_touching(id);
    persist_snapshot();
    return {};
}

// ---------------------------------------------------------------------------
// Failures

void RegistryActor::populate_snapshots(const UnitId& id, UnitFailure& failure) {
    // Without a hook nothing can be captured or copied, and the failure is left exactly as it
    // came.
    if (!log_hook_) {
        return;
    }
    // Only a fault of the unit itself is explained by its own log; one caused by another unit is
    // covered by the inherited snapshot below.
    if (failure.trigger.is<FailureTrigger::SelfFault>() && captures_log(failure.kind)) {
        if (auto snapshot = log_hook_->capture(id, failure)) {
            failure.log_snapshot = std::move(*snapshot);
        } else {
            // A missing snapshot does not hold up the failure. It is recorded without one, and the
            // loss is counted.
            counters_->dropped_snapshot_captures.fetch_add(1, std::memory_order_relaxed);
        }
    }
    if (failure.root_cause_snapshot) {
        // The reference to the upstream snapshot is taken out before the copy is tried. If the
        // copy fails, the failure carries none, rather than one that is not this unit's own.
        const SnapshotRef upstream = std::move(*failure.root_cause_snapshot);
        failure.root_cause_snapshot.reset();
        if (auto copy = log_hook_->copy_inherited(id, upstream)) {
            failure.root_cause_snapshot = std::move(*copy);
        } else {
            counters_->dropped_inherited_copies.fetch_add(1, std::memory_order_relaxed);
        }
    }
}

rt::Awaitable<void> RegistryActor::append_failure_lossless(const UnitId& id, const UnitFailure& failure) {
    // Without persistence there is no ledger to write to, and the failure lives on only in memory.
    if (!persist_) {
        co_return;
    }
    // Named first: g++ 12 destroys an aggregate built inside co_await twice.
    LedgerEntry entry{id, failure};
    // The qualified name reaches the free function; the bare name would find this member instead.
    co_await ::tolvex::units::append_failure_lossless(std::move(entry), *persist_, log_sink_);
}

// The full path of a failure: snapshots, ledger, restart decision, state, event, logs, cascade
// and, last, the retry timer. Callers reconcile stacks and save the snapshot afterwards.
rt::Awaitable<void> RegistryActor::record_failure(UnitFailure failure, const UnitId& id, OriginatingAction action) {
    // Filled in first, so the ledger entry and all later copies of the failure carry the
    // snapshots.
    populate_snapshots(id, failure);
    co_await append_failure_lossless(id, failure);

    // Looked up after the await above, so no pointer is held across a suspension. The unit may not
    // exist, in which case the failure is still published and logged, with Service as the kind
    // given to the policy.
    Unit* u = unit_mut(id);
    const UnitKind kind = u ? u->kind : UnitKind::Service;
    // A stop that failed leaves the unit down on purpose: nothing restarts
    // it, so it spends no restart attempt either.
    RestartDecision decision = action == OriginatingAction::Stop
                                   ? RestartDecision{RestartDecision::NotRetried{failure.kind}}
                                   : restart_policy_.record_failure(id, failure.kind, kind);
    latest_failures_.insert_or_assign(id, failure);

    // Giving up makes the unit Abandoned with its number of attempts; any other decision makes it
    // Failed.
    const auto* give_up = decision.get_if<RestartDecision::GiveUp>();
    std::string from = "Pending";
    if (u != nullptr) {
        // Read before set_lifecycle below, as the log entry names the state the unit came from.
        from = lifecycle_state_label(u->lifecycle);
        Lifecycle next = give_up ? Lifecycle::abandoned(failure, give_up->attempts) : Lifecycle::failed(failure);
        u->last_failure = failure;
        set_lifecycle(*u, std::move(next));
    }
    publish(UnitEvent::FailureRecorded{id, failure});

    const auto level = give_up ? logs::LogLevel::Fatal : logs::LogLevel::Error;
    json::Value details = json::Value::object();
    details["from"] = from;
    details["to"] = give_up ? "Abandoned" : "Failed";
    details["kind"] = std::string(failure.kind.variant_name());
    details["originating_action"] = std::string(originating_action_text(action));
    if (give_up && u != nullptr) {
        details["total_attempts"] = give_up->attempts;
    }
    emit_lifecycle_log(id, level, give_up ? "Abandoned" : "Failed", give_up ? "abandoned" : "failed",
                       std::move(details));
    // A second entry beside the structured lifecycle one: it carries the message meant for the
    // user and the failure kind as JSON.
    emit_synthetic_log(
        id, level, fmt::format("{}: {}", give_up ? "Abandoned" : "Failed", failure.user_message),
        logs::LogContext{logs::LogContext::StructuredError{std::string(failure.kind.variant_name()),
                                                           logs::JsonPayload(json::write<json::Value>(failure.kind))}});

    send_cascade(CascadeEvent{CascadeEvent::Failed{id, failure}});

    // An older timer is dropped in any case, so a unit has at most one. A new one follows only for
    // a Retry decision; after giving up or a failed stop none is left.
    cancel_retry(id);
    if (const auto* retry = decision.get_if<RestartDecision::Retry>()) {
        schedule_retry(id, retry->delay, retry->attempt);
    }
}

void RegistryActor::cancel_retry(const UnitId& id) {
    // The entry is taken out before the task is aborted, so the unit no longer counts as having a
    // retry due. Without an entry nothing happens, which is why callers need not check first.
    if (auto node = retry_timers_.extract(id); !node.empty()) {
        node.mapped().task.abort();
    }
}

void RegistryActor::schedule_retry(const UnitId& id, std::chrono::milliseconds delay, std::uint32_t attempt) {
    // Each timer gets the next number, so two retries of the same unit can be told apart.
    const std::uint32_t generation = next_retry_generation_++;
    // Guards the unsigned conversion: a delay of -5 is kept as 0 and not as a huge number.
    const auto ms = delay.count() < 0 ? 0 : static_cast<std::uint64_t>(delay.count());
    auto task = rt::spawn(ex_, retry_timer(clock_, delay, generation, id, self_));
    retry_timers_.insert_or_assign(id, ScheduledRetry{std::move(task), ms, generation, attempt});
}

void RegistryActor::send_cascade(CascadeEvent event) {
    // The cascade is optional. Only events the sink accepts are counted as emitted.
    if (!cascade_sink_) {
        return;
    }
    if (cascade_sink_->send(std::move(event))) {
        counters_->cascade_events_emitted.fetch_add(1, std::memory_order_relaxed);
    }
}

// Takes a failed or abandoned unit back to Idle. For any other state it does nothing and succeeds,
// so it can be asked twice.
RegistryResult<> RegistryActor::clear_failure_internal(const UnitId& id, bool clear) {
    Unit* u = unit_mut(id);
    if (u == nullptr) {
        return Err(RegistryError::unit_not_found(id));
    }
    if (!is_failed(u->lifecycle)) {
        return {};
    }
    cancel_retry(id);
    latest_failures_.erase(id);
    // The name is copied, because the lifecycle it comes from is replaced two lines further down.
    const std::string from(u->lifecycle.variant_name());
    u->last_failure.reset();
    set_lifecycle(*u, Lifecycle::idle());
    json::Value details = json::Value::object();
    details["from"] = from;
    details["to"] = "Idle";
    details["via"] = clear ? "clear_failure" : "acknowledge_failure";
    emit_lifecycle_log(id, logs::LogLevel::Info, clear ? "Failure cleared" : "Failure acknowledged",
                       clear ? "cleared" : "acknowledged", std::move(details));
    if (clear) {
        send_cascade(CascadeEvent{CascadeEvent::Recovered{id}});
    }
    persist_snapshot();
    return {};
}

// Forgets the failure and stops the waiting retry, but leaves the lifecycle alone: a failed unit
// still reads as failed afterwards, and no cascade event is sent.
RegistryResult<> RegistryActor::dismiss_failure(const UnitId& id) {
    Unit* u = unit_mut(id);
    if (u == nullptr) {
        return Err(RegistryError::unit_not_found(id));
    }
    u->last_failure.reset();
    latest_failures_.erase(id);
    cancel_retry(id);
    persist_snapshot();
    return {};
}

RegistryResult<bool> RegistryActor::failure_if_triggered_by(const UnitId& id, const UnitId& trigger, bool clear) {
    const Unit* u = unit(id);
    if (u == nullptr) {
        return Err(RegistryError::unit_not_found(id));
    }
    // True when the failure was brought about by exactly the unit `trigger`.
    const auto names = [&trigger](const UnitFailure& f) { return f.trigger.upstream_unit() == trigger; };
    bool matched = false;
    if (const auto* f = u->lifecycle.get_if<Lifecycle::Failed>()) {
        matched = names(f->failure);
    } else if (const auto* a = u->lifecycle.get_if<Lifecycle::Abandoned>()) {
        matched = names(a->last_failure);
    }
    // The lifecycle's own failure is looked at first. The remembered one is tried as well, since
    // it can outlast the failed state or name another cause.
    if (!matched && u->last_failure) {
        matched = names(*u->last_failure);
    }
    if (!matched) {
        // False means that this failure has another cause, or that there is none, and that nothing
        // was changed.
        return false;
    }
    auto done = clear ? clear_failure_internal(id, true) : dismiss_failure(id);
    if (!done) {
        return Err(std::move(done).error());
    }
    return true;
}

// ---------------------------------------------------------------------------
// Health

namespace {

bool same_health(const Health& a, const Health& b) {
    // Compares what would be written out, so two values count as equal when their JSON is the
    // same.
    return json::write<json::Value>(a) == json::write<json::Value>(b);
}

} // namespace

RegistryResult<> RegistryActor::set_health(const UnitId& id, Health health) {
    Unit* u = unit_mut(id);
    if (u == nullptr) {
        return Err(RegistryError::unit_not_found(id));
    }
    // An unchanged health sends no event and saves no snapshot, which keeps repeated probes quiet.
    if (same_health(u->health, health)) {
        return {};
    }
    // The exchange puts the new health in place and keeps the old one, so the event can carry
    // both.
    Health previous = std::exchange(u->health, std::move(health));
    publish(UnitEvent::HealthChanged{id, std::move(previous), u->health});
    persist_snapshot();
    return {};
}

RegistryResult<> RegistryActor::push_signal(const UnitId& id, DegradationSignal signal) {
    Unit* u = unit_mut(id);
    if (u == nullptr) {
        return Err(RegistryError::unit_not_found(id));
    }
    // One signal of a kind is enough: the first stays, and a second with other details is dropped
    // until the first has been removed.
    if (u->health.has_signal(signal.kind())) {
        return {};
    }
    Health next = u->health.with_signal(std::move(signal));
    Health previous = std::exchange(u->health, std::move(next));
    publish(UnitEvent::HealthChanged{id, std::move(previous), u->health});
    persist_snapshot();
    return {};
}

RegistryResult<> RegistryActor::remove_signal(const UnitId& id, SignalKind kind) {
    Unit* u = unit_mut(id);
    if (u == nullptr) {
        return Err(RegistryError::unit_not_found(id));
    }
    // Removing a signal that is not there is a success without an event, so callers need not know
    // what was pushed.
    if (!u->health.has_signal(kind)) {
        return {};
    }
    Health next = u->health.without_signal(kind);
    Health previous = std::exchange(u->health, std::move(next));
    publish(UnitEvent::HealthChanged{id, std::move(previous), u->health});
    persist_snapshot();
    return {};
}

RegistryResult<> RegistryActor::remove_signal_matching(const UnitId& id, SignalKind kind, const UnitId& other) {
    Unit* u = unit_mut(id);
    if (u == nullptr) {
        return Err(RegistryError::unit_not_found(id));
    }
    // Whether anything matches depends on both the kind and the other unit, so the result is built
    // first and compared. If it is equal, no signal matched and nobody is told.
    Health next = u->health.without_signal_matching(kind, other);
    if (same_health(u->health, next)) {
        return {};
    }
    Health previous = std::exchange(u->health, std::move(next));
    publish(UnitEvent::HealthChanged{id, std::move(previous), u->health});
    persist_snapshot();
    return {};
}

} // namespace tolvex::units
