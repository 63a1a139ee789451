// Retry, drive-to-running and the completions of started, stopped and
// restarted units (split from actor_verbs.cpp): the verbs that move a
// unit through its controller, their claims, and their completions.

#include "core/units/registry/actor.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tolvex::units {

namespace {

// Whole milliseconds since the Active phase began (the start or restart
// set it); 0 for any other lifecycle or a clock that went back.
std::int64_t startup_duration_ms(const Lifecycle& lifecycle, UtcTime at) {
    const auto* active = lifecycle.get_if<Lifecycle::Active>();
    if (active == nullptr) {
        return 0;
    }
    // The cast cuts fractions off, so 1999.9 ms gives 1999. If the phase began at 10.0 s and the
    // clock now reads 9.5 s, the difference of -500 becomes 0.
    return std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(at - active->since).count());
}

// Turns the answer of a start or retry into the answer of a drive. The verb reports only success
// or failure, so the outcome chosen from the unit's state before the verb ran is what a successful
// caller gets.
rt::Awaitable<void> drive_forwarder(rt::OneshotReceiver<ControllerResult> verb, DriveReply caller,
                                    DriveOutcome outcome) {
    auto answer = co_await verb.recv();
    // No answer at all means the verb's sender went away unused. The caller is told so instead of
    // being left waiting.
    if (!answer) {
        caller.send(Err(unavailable_failure()));
    } else if (*answer) {
        caller.send(DriveResult(outcome));
    } else {
        caller.send(Err(std::move(*answer).error()));
    }
}

} // namespace

// ---------------------------------------------------------------------------
// Retry and drive

void RegistryActor::handle_retry(const UnitId& id, VerbReply reply) {
    // Every refusal comes before anything is changed, so a refused retry leaves the unit with its
    // failure, its restart history and its timer.
    const Unit* u = unit(id);
    if (u == nullptr) {
        reply.send(Err(not_registered(id)));
        return;
    }
    if (!u->lifecycle.is<Lifecycle::Failed>() && !u->lifecycle.is<Lifecycle::Abandoned>()) {
        reply.send(Err(other_failure(fmt::format(
            "retry_unit called on {} in state {}; only Failed/Abandoned units can be retried (use start_unit for "
            "Pending/Idle, restart_unit for Active)",
            shown_name(id), lifecycle_state_label(u->lifecycle)))));
        return;
    }
    // Walks what has to run before this unit, in start order; the unit itself is part of that
    // order and is passed over. The first dependency that is busy or failed decides the answer.
    for (const auto& step : deps_.topo_sort_for_start({id})) {
        if (step == id) {
            continue;
        }
        // A dependency that is no longer registered does not hold the retry back here.
        const Unit* dep = unit(step);
        if (dep == nullptr) {
            continue;
        }
        ChainUnitState state = classify_dep_for_chain(*dep);
        if (const auto* busy = std::get_if<ChainUnitState::Busy>(&state.value)) {
            reply.send(Err(busy_dependency(dep->display_name, u->display_name, busy->label)));
            return;
        }
        if (const auto* failed = std::get_if<ChainUnitState::Failed>(&state.value)) {
            reply.send(Err(dependency_blocked(id, step, &failed->failure)));
            return;
        }
    }
    // The policy's record goes first, so the attempts spent on automatic restarts do not count
    // against a retry that was asked for.
    restart_policy_.forget(id);
    // Clearing puts the unit in Idle, stops a waiting retry timer and tells the cascade it
    // recovered. The start below therefore begins from Idle and not from a failed state.
    auto cleared = clear_failure_internal(id, true);
    if (!cleared) {
        reply.send(Err(other_failure(fmt::format("retry_unit: clear_failure failed: {}", cleared.error().debug()))));
        return;
    }
    handle_start(id, std::move(reply));
}

// Picks the verb that fits the unit's present state: retry after a failure, start when pending or
// idle. An active unit needs no verb and is answered at once.
void RegistryActor::handle_drive_to_running(const UnitId& id, DriveReply reply) {
    const Unit* u = unit(id);
    if (u == nullptr) {
        reply.send(Err(not_registered(id)));
        return;
    }
    // Decided before the lifecycle is looked at, because a stack is driven along a road of its
    // own.
    if (u->kind == UnitKind::Stack) {
        handle_drive_stack(id, std::move(reply));
        return;
    }
    const Lifecycle& l = u->lifecycle;
    if (l.is<Lifecycle::Failed>() || l.is<Lifecycle::Abandoned>()) {
        forward_drive(id, std::move(reply), DriveOutcome::Retried, true);
    } else if (l.is<Lifecycle::Pending>() || l.is<Lifecycle::Idle>()) {
        forward_drive(id, std::move(reply), DriveOutcome::Started, false);
    } else if (const auto* a = l.get_if<Lifecycle::Active>()) {
        if (a->phase == Phase::Ready) {
            reply.send(DriveResult(DriveOutcome::AlreadyRunning));
        } else if (a->phase == Phase::Stopping) {
            // A stopping unit can be neither started nor called running, so the caller has to ask
            // again later.
            reply.send(Err(other_failure("unit is currently stopping; retry once it settles")));
        } else {
            // What is left of Active, such as Starting or Reloading, is already on its way. The
            // caller gets InProgress now and is not kept until the unit is ready.
            reply.send(DriveResult(DriveOutcome::InProgress));
        }
    } else {
        reply.send(Err(other_failure(
            fmt::format("drive_unit_to_running called on {} in Unknown lifecycle; the unit's state was written by a "
                        "newer binary and can't be mapped to a start verb",
                        shown_name(id)))));
    }
}

void RegistryActor::forward_drive(const UnitId& id, DriveReply reply, DriveOutcome outcome, bool retry) {
    // The verbs answer through a ControllerResult channel, while a drive's caller expects a
    // DriveResult. The forwarder sits between them, so handle_retry and handle_start need not know
    // about drives.
    auto [tx, rx] = rt::oneshot<ControllerResult>();
    (void)rt::spawn(ex_, drive_forwarder(std::move(rx), std::move(reply), outcome));
    // The sender is moved into exactly one verb. A verb may refuse on the spot; the answer then
    // waits in the channel for the forwarder.
    if (retry) {
        handle_retry(id, std::move(tx));
    } else {
        handle_start(id, std::move(tx));
    }
}

// ---------------------------------------------------------------------------
// Completions

void RegistryActor::finish_stopped_start(const UnitId& id, const StartUnderWay& start, bool came_up) {
    // Ends a start that a stop took. If the start was superseded, a newer run owns the unit: its
    // lifecycle is left alone and the waiters get success. Otherwise the unit ends stopped and the
    // waiters get the "ended by stop" failure.
    recovering_.erase(id);
    const UnitFailure stopped = start_ended_by_stop(display_name_of(id));
    bool stop_now = false;
    if (Unit* u = unit_mut(id); u != nullptr && !start.superseded) {
        cancel_retry(id);
        std::optional<Lifecycle> next;
        if (came_up) {
            // Asked before its process was there, the stop found nothing to
            // end: the run that came up ends now.
            next = Lifecycle::active(Phase::Ready, now(), restart_policy_.attempt_count(id));
            stop_now = true;
        }
        log_stopped(*u, "stopped_while_starting", "Stopped while starting", std::move(next));
    }
    // Superseded, the unit is a newer run's, which its own reports follow.
    ControllerResult outcome = start.superseded ? ControllerResult{} : ControllerResult(Err(stopped));
    // Those who joined this start are answered with the same outcome as the one who began it.
    if (auto joiners = start_joiners_.extract(id); !joiners.empty()) {
        joiners.mapped().send(outcome);
    }
    // A chain member's answer belongs to its chain, so start_replies_ is consulted only for a unit
    // outside one. The root is kept until later, because the chain may move on only after the stop
    // and the stacks have been dealt with.
    std::optional<UnitId> chain_root;
    if (auto member = chain_members_.extract(id); !member.empty()) {
        chain_root = member.mapped();
    } else if (auto waiter = start_replies_.extract(id); !waiter.empty()) {
        waiter.mapped().send(outcome);
    }
    // The stop gets a sender whose receiver is discarded at once: the start's waiters were
    // answered above, and nobody waits for this stop's own result.
    if (stop_now) {
        // Once no start of it is in flight, and before a stack looks: the
        // unit reads stopping, never running.
        handle_stop(id, rt::oneshot<ControllerResult>().first);
    }
    reconcile_stack_ops_touching(id);
    if (chain_root) {
        advance_chain(*chain_root, id, outcome);
    }
    persist_snapshot();
}

// A start ends in one of three ways: taken by a stop, cut short by the daemon's closing, or on its
// own merits. The stop is tested first because it also covers a start that succeeded after being
// stopped.
rt::Awaitable<void> RegistryActor::finish_start(const UnitId& id, std::optional<UnitFailure> failure) {
    verb_tasks_.erase(id);
    // Extracting ends the start for the rest of the actor, since other handlers look the unit up
    // in starting_, while the node keeps its details readable here.
    auto node = starting_.extract(id);
    if (!node.empty() && node.mapped().stopped_at) {
        // A stop the user asked for ended this start: the end of its process
        // is that stop, never the unit's failure.
        finish_stopped_start(id, node.mapped(), !failure.has_value());
        co_return;
    }
    if (failure && closing_) {
        // The daemon's stop refused or cut short this start, as it stops
        // everything: the unit ends stopped, whichever road started it.
        finish_stopped_start(id, node.empty() ? StartUnderWay{} : node.mapped(), false);
        co_return;
    }
    // Read before the reply is extracted further down. A failure with a waiting caller is recorded
    // as coming from a start, one without as coming from a retry.
    const bool had_waiter = start_replies_.contains(id);
    // The mark is consumed whatever the result; left behind, it would make a later start look like
    // a recovery.
    const bool recovering = recovering_.erase(id) > 0;
    if (!failure) {
        if (Unit* u = unit_mut(id)) {
            // Copied because set_lifecycle overwrites it. The old state still has to give the
            // startup time and tell whether the unit had failed.
            const Lifecycle previous = u->lifecycle;
            const UtcTime at = now();
            const std::int64_t startup_ms = startup_duration_ms(previous, at);
            const bool was_failed = previous.is<Lifecycle::Failed>() || previous.is<Lifecycle::Abandoned>();
            cancel_retry(id);
            set_lifecycle(*u, Lifecycle::active(Phase::Ready, at, restart_policy_.attempt_count(id)));
            json::Value ready = json::Value::object();
            ready["startup_duration_ms"] = startup_ms;
            emit_lifecycle_log(id, logs::LogLevel::Info, "Ready", "ready", std::move(ready));
            // A retry may have moved the unit out of its failed state before this point. The
            // recovering mark keeps that knowledge, so the recovery is still logged and passed on
            // to the cascade.
            if (was_failed || recovering) {
                json::Value details = json::Value::object();
                details["via"] = "start_completed";
                details["startup_duration_ms"] = startup_ms;
                emit_lifecycle_log(id, logs::LogLevel::Info, "Recovered", "recovered", std::move(details));
            }
            // The policy is given monotonic time, as Tick does, so changes of the wall clock do
            // not disturb it. The lifecycle above keeps wall-clock time.
            restart_policy_.record_ready(id, clock_->monotonic_now());
            if (was_failed || recovering) {
                send_cascade(CascadeEvent{CascadeEvent::Recovered{id}});
            }
        }
    } else {
        co_await record_failure(*failure, id, had_waiter ? OriginatingAction::Start : OriginatingAction::Retry);
    }
    // The failure is copied, not moved, as the same outcome may go to joiners as well as to a
    // chain or a waiting caller.
    ControllerResult outcome = failure ? ControllerResult(Err(*failure)) : ControllerResult{};
    if (auto joiners = start_joiners_.extract(id); !joiners.empty()) {
        joiners.mapped().send(outcome);
    }
    // The stacks look at the unit after its new state is set and before the chain moves on, the
    // same order as in finish_stopped_start.
    reconcile_stack_ops_touching(id);
    if (auto member = chain_members_.extract(id); !member.empty()) {
        advance_chain(member.mapped(), id, outcome);
    } else if (auto waiter = start_replies_.extract(id); !waiter.empty()) {
        waiter.mapped().send(std::move(outcome));
    }
    persist_snapshot();
}

rt::Awaitable<void> RegistryActor::finish_stop(const UnitId& id, std::optional<UnitFailure> failure) {
    verb_tasks_.erase(id);
    // A stop that worked leads to Idle. One that failed is recorded with the Stop action, for
    // which record_failure schedules no restart.
    if (!failure) {
        if (Unit* u = unit_mut(id)) {
            set_lifecycle(*u, Lifecycle::idle());
            json::Value details = json::Value::object();
            details["requested_by_user"] = true;
            details["exit_code"] = nullptr;
            emit_lifecycle_log(id, logs::LogLevel::Info, "Stopped", "stopped", std::move(details));
        }
    } else {
        co_await record_failure(*failure, id, OriginatingAction::Stop);
    }
    // Answered after the state is settled, so the caller does not hear of the result before the
    // unit shows it. The failure can be moved here since nothing below reads it.
    if (auto waiter = stop_replies_.extract(id); !waiter.empty()) {
        waiter.mapped().send(failure ? ControllerResult(Err(std::move(*failure))) : ControllerResult{});
    }
    reconcile_stack_ops_touching(id);
    persist_snapshot();
}

rt::Awaitable<void> RegistryActor::finish_restart(const UnitId& id, std::optional<UnitFailure> failure) {
    verb_tasks_.erase(id);
    if (failure && closing_) {
        // The restart's start met the daemon's stop: a stop, not a failure.
        if (Unit* u = unit_mut(id)) {
            cancel_retry(id);
            log_stopped(*u, "restart_ended_by_daemon_stop", "Stopped");
        }
        // The start's own error is replaced, so the caller learns that the daemon is stopping and
        // not whatever the interrupted start happened to report.
        failure = daemon_stopping_failure();
        if (auto waiter = restart_replies_.extract(id); !waiter.empty()) {
            waiter.mapped().send(ControllerResult(Err(std::move(*failure))));
        }
        reconcile_stack_ops_touching(id);
        persist_snapshot();
        co_return;
    }
    if (!failure) {
        if (Unit* u = unit_mut(id)) {
            const UtcTime at = now();
            // Taken before set_lifecycle, which begins a new Active phase at `at`; measured
            // afterwards the duration would come out as 0.
            const std::int64_t startup_ms = startup_duration_ms(u->lifecycle, at);
            cancel_retry(id);
            set_lifecycle(*u, Lifecycle::active(Phase::Ready, at, restart_policy_.attempt_count(id)));
            json::Value details = json::Value::object();
            details["startup_duration_ms"] = startup_ms;
            emit_lifecycle_log(id, logs::LogLevel::Info, "Restart complete", "restart_complete", std::move(details));
            restart_policy_.record_ready(id, clock_->monotonic_now());
        }
    } else {
        co_await record_failure(*failure, id, OriginatingAction::Restart);
    }
    // Reached by success and by an ordinary failure, whose record is complete by now. The stacks
    // are reconciled after the caller has its answer.
    if (auto waiter = restart_replies_.extract(id); !waiter.empty()) {
        waiter.mapped().send(failure ? ControllerResult(Err(std::move(*failure))) : ControllerResult{});
    }
    reconcile_stack_ops_touching(id);
    persist_snapshot();
}

} // namespace tolvex::units
