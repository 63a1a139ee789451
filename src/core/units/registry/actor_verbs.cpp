// Start, stop, restart, retry and drive-to-running: the verbs that move a
// unit through its controller, their claims, and their completions.

#include "core/units/registry/actor.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tolvex::units {

namespace {

// Room for the one outcome a start announces to the requesters that joined it.
constexpr std::size_t kStartJoinerCapacity = 8;

UnitFailure no_controller(UnitKind kind) {
    return other_failure(fmt::format("no controller registered for {}", unit_kind_name(kind)));
}

// Named as the user knows the unit (an unnamed one by its id).
UnitFailure already_in_flight(const UnitId& id, const std::string& name, std::string_view word) {
    // For an unnamed unit the text begins with "unit " and its id, so the message never starts
    // with a blank name.
    return other_failure(fmt::format("{} is already {}; concurrent lifecycle commands are not supported",
                                     name.empty() ? "unit " + id.to_string() : name, word));
}

// Runs one controller operation and reports its outcome to the actor.
rt::Awaitable<void> lifecycle_task(SharedController controller, UnitId id, cmd::LifecycleFinished::Verb verb,
                                   rt::Sender<RegistryCommand> actor) {
    // Empty means success. The outcome goes back as a LifecycleFinished command, so the actor's
    // own state is changed by the actor and not by this task.
    std::optional<UnitFailure> failure;
    {
        ControllerResult result;
        switch (verb) {
        case cmd::LifecycleFinished::Verb::Start:
            result = co_await controller->start(id);
            break;
        case cmd::LifecycleFinished::Verb::Stop:
            result = co_await controller->stop(id);
            break;
        case cmd::LifecycleFinished::Verb::Restart:
            result = co_await controller->restart(id);
            break;
        }
        if (!result) {
            failure = std::move(result).error();
        }
    }
    RegistryCommand done = cmd::LifecycleFinished(verb, id, std::move(failure));
    (void)co_await actor.send(std::move(done));
}

// Passes a verb's answer on; a failed (or unanswered) verb first asks the
// actor to withdraw the claim it made.
template <class T>
rt::Awaitable<void> verb_claim_task(rt::OneshotReceiver<Result<T, UnitFailure>> verb, Reply<Result<T, UnitFailure>> caller,
                                    UnitId id, Requester requester, rt::Sender<RegistryCommand> actor) {
    // Waits for the verb's answer outside the actor. An empty result means that the sender went
    // away without answering.
    auto answer = co_await verb.recv();
    if (answer && answer->has_value()) {
        caller.send(std::move(*answer));
        co_return;
    }
    // The withdrawal is handed to the actor before the caller hears of the failure, so a caller
    // that reacts to the error does not get ahead of it. If the verb gave no answer, the claim is
    // withdrawn and the caller's reply is dropped unanswered.
    RegistryCommand withdraw = cmd::WithdrawClaim(id, requester);
    (void)co_await actor.send(std::move(withdraw));
    if (answer) {
        caller.send(std::move(*answer));
    }
}

// Waits for the shared outcome of a start that is already under way. If the broadcast yields
// nothing, the caller gets an error that asks for a retry instead of being left waiting.
rt::Awaitable<void> start_joiner(rt::BroadcastReceiver<ControllerResult> completion, UnitId id, VerbReply reply) {
    auto got = co_await completion.recv();
    if (got) {
        reply.send(std::move(*got));
    } else {
        reply.send(Err(other_failure(fmt::format(
            "subscribed to in-flight start of {} but completion broadcast missed the message; retry", "unit " + id.to_string()))));
    }
}

// `failures` holds what the graph already refuses (a failed dependency);
// the controller's own predictions follow.
rt::Awaitable<void> dry_run_start_task(SharedController controller, UnitId id, std::vector<UnitFailure> failures,
                                       Reply<RegistryResult<DryRunOutcome>> reply) {
    // The graph's findings stay in front and the controller's are appended. The reply has the
    // Failures form even when the list is empty, which means that nothing was predicted.
    std::vector<UnitFailure> predicted = co_await controller->dry_run_start(id);
    for (auto& finding : predicted) {
        failures.push_back(std::move(finding));
    }
    reply.send(DryRunOutcome{DryRunOutcome::Failures{std::move(failures)}});
}

} // namespace

// Reduces a lifecycle to what a start has to know about a unit: start it, pass it by, refuse for
// now, or refuse with its failure. handle_start and the dry run share this, so they judge a failed
// dependency alike.
ChainUnitState classify_dep_for_chain(const Unit& unit) {
    const Lifecycle& l = unit.lifecycle;
    if (l.is<Lifecycle::Pending>() || l.is<Lifecycle::Idle>()) {
        return {ChainUnitState::Startable{}};
    }
    if (const auto* a = l.get_if<Lifecycle::Active>()) {
        // A phase that cannot be told counts as running, so it does not block dependents. The
        // remaining phases are in transition: a dependency that is Starting or Stopping makes
        // handle_start answer busy.
        if (a->phase == Phase::Ready || a->phase == Phase::Unknown) {
            return {ChainUnitState::Running{}};
        }
        return {ChainUnitState::Busy{lifecycle_state_label(l)}};
    }
    if (const auto* f = l.get_if<Lifecycle::Failed>()) {
        return {ChainUnitState::Failed{f->failure}};
    }
    if (const auto* a = l.get_if<Lifecycle::Abandoned>()) {
        return {ChainUnitState::Failed{a->last_failure}};
    }
    // An unreadable lifecycle is neither started nor relied upon; it is reported as busy.
    return {ChainUnitState::Busy{"Unknown"}};
}

// Builds the failure of a unit that cannot start because of a dependency. For a unit "api" and a
// dependency "db" the text reads "db is down, so api can't start until it recovers."
UnitFailure dependency_blocked_failure(const std::string& unit_name, const UnitId& dependency,
                                       const std::string& dependency_name, const UnitFailure* dependency_failure) {
    UnitFailure failure{FailureKind{FailureKind::DependencyDown{dependency}}};
    failure.user_message = fmt::format("{} is down, so {} can't start until it recovers.", dependency_name, unit_name);
    // The dependency's own remedies are offered, since they act on the cause. With none at hand, a
    // single action to retry the dependency takes their place.
    if (dependency_failure != nullptr && !dependency_failure->remediations.empty()) {
        failure.remediations = dependency_failure->remediations;
    } else {
        Remediation::Action retry;
        retry.label = fmt::format("Retry {}", dependency_name);
        retry.action = InternalAction{InternalAction::RetryUnit{dependency}};
        retry.destructive = false;
        failure.remediations = {Remediation(std::move(retry))};
    }
    // This trigger makes the failure traceable: failure_chain follows it upwards, and
    // affected_units matches against the unit it names.
    failure.trigger = FailureTrigger::UpstreamFailure{dependency};
    return failure;
}

UnitFailure RegistryActor::dependency_blocked(const UnitId& u, const UnitId& dependency,
                                              const UnitFailure* dependency_failure) const {
    return dependency_blocked_failure(display_name_of(u), dependency, display_name_of(dependency),
                                      dependency_failure);
}

// Returns the word for the messages of already_in_flight, or nothing when no verb is under way. It
// reads the reply tables and the chains, so a start without a waiting reply, such as a scheduled
// retry, does not show here; stop_if_unwanted therefore asks starting_ as well.
std::optional<std::string_view> RegistryActor::lifecycle_in_flight(const UnitId& id) const {
    if (start_replies_.contains(id)) {
        return "starting";
    }
    if (stop_replies_.contains(id)) {
        return "stopping";
    }
    if (restart_replies_.contains(id)) {
        return "restarting";
    }
    // Covers a unit whose start waits for its dependencies, and a dependency being started on
    // behalf of another unit. Neither has an entry in start_replies_.
    if (start_chains_.contains(id) || chain_members_.contains(id)) {
        return "starting";
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// Claims

VerbReply RegistryActor::arm_verb_claim(const UnitId& id, Requester requester, VerbReply caller) {
    // The claim is made before the verb runs and taken back if the verb fails. The caller's reply
    // moves into the relay task, and the handler gets a new sender, so an answer on any path of
    // the handler passes through the relay.
    claims_.add(id, requester);
    auto [tx, rx] = rt::oneshot<ControllerResult>();
    (void)rt::spawn(ex_, verb_claim_task<void>(std::move(rx), std::move(caller), id, std::move(requester), self_));
    return std::move(tx);
}

DriveReply RegistryActor::arm_drive_claim(const UnitId& id, Requester requester, DriveReply caller) {
    // The same arrangement as arm_verb_claim, with DriveOutcome as the answer's value.
    claims_.add(id, requester);
    auto [tx, rx] = rt::oneshot<DriveResult>();
    (void)rt::spawn(ex_, verb_claim_task<DriveOutcome>(std::move(rx), std::move(caller), id, std::move(requester), self_));
    return std::move(tx);
}

// StackStopped, VerbFailed and LeftStack read the requester, so callers must pass one for those;
// the other two reasons clear the unit's claims whoever made them.
void RegistryActor::withdraw_claims(const UnitId& id, ClaimRelease why, std::optional<Requester> requester) {
    switch (why) {
    case ClaimRelease::StopRequested:
        claims_.clear(id);
        return;
    case ClaimRelease::Unregistered:
        // An unregistered unit loses the claims on it and also, if it was a stack, those it made
        // on others.
        claims_.clear(id);
        claims_.remove_stack_claims(id);
        return;
    case ClaimRelease::StackStopped:
        claims_.remove(id, *requester);
        return;
    case ClaimRelease::VerbFailed:
        // A verb can fail while the unit runs on, for instance a start refused because the unit is
        // being stopped or restarted. The claim is kept as long as the lifecycle reads Active.
        if (const Unit* u = unit(id); u != nullptr && u->lifecycle.is<Lifecycle::Active>()) {
            return;
        }
        claims_.remove(id, *requester);
        return;
    case ClaimRelease::LeftStack: {
        // Read before the removal. Losing the last claim may stop the unit, but a unit that this
        // stack never claimed must not be stopped because it left the stack. With claims by the
        // user and the stack, the user's remains and the unit runs on.
        const bool held = claims_.claims_for(id).contains(*requester);
        claims_.remove(id, *requester);
        if (held && claims_.claims_for(id).empty()) {
            stop_if_unwanted(id);
        }
        return;
    }
    }
}

// Stops a unit that nobody asks for any longer. It has to be Ready, with no verb or start under
// way, no claims and no active dependent; if one of these does not hold, the unit is left alone.
void RegistryActor::stop_if_unwanted(const UnitId& id) {
    const Unit* u = unit(id);
    if (u == nullptr || starting_.contains(id) || lifecycle_in_flight(id)) {
        return;
    }
    const auto* a = u->lifecycle.get_if<Lifecycle::Active>();
    if (a == nullptr || a->phase != Phase::Ready || !claims_.claims_for(id).empty()) {
        return;
    }
    for (const auto& dependent : deps_.dependents_of(id)) {
        // A stack's membership edge does not count as use; otherwise an active stack holding the
        // unit would keep it running without a claim.
        if (deps_.edge_kind(dependent, id) == EdgeKind::Membership) {
            continue;
        }
        if (const Unit* d = unit(dependent); d != nullptr && d->lifecycle.is<Lifecycle::Active>()) {
            return;
        }
    }
    // The receiving half is discarded at once, as nobody waits for this stop; handle_stop still
    // needs a sender to answer to.
    handle_stop(id, rt::oneshot<ControllerResult>().first);
}

// ---------------------------------------------------------------------------
// Dispatch

rt::Awaitable<void> RegistryActor::on(cmd::Start c) {
    // The claim comes first, so that even a start refused at once is answered through the relay
    // and its claim withdrawn. The controller's work runs in a task of its own, and this handler
    // returns without waiting for it.
    auto reply = arm_verb_claim(c.id, std::move(c.requester), std::move(c.reply));
    handle_start(c.id, std::move(reply));
    co_return;
}

rt::Awaitable<void> RegistryActor::on(cmd::Stop c) {
    // A stop outranks earlier wishes to run, so the claims of all requesters go, not just those of
    // the one who asks. The reply goes straight to the handler because a stop makes no claim.
    withdraw_claims(c.id, ClaimRelease::StopRequested);
    handle_stop(c.id, std::move(c.reply));
    co_return;
}

rt::Awaitable<void> RegistryActor::on(cmd::Restart c) {
    auto reply = arm_verb_claim(c.id, Requester::user(), std::move(c.reply));
    handle_restart(c.id, std::move(reply));
    co_return;
}

rt::Awaitable<void> RegistryActor::on(cmd::Retry c) {
    auto reply = arm_verb_claim(c.id, Requester::user(), std::move(c.reply));
    handle_retry(c.id, std::move(reply));
    co_return;
}

rt::Awaitable<void> RegistryActor::on(cmd::DriveToRunning c) {
    if (c.pending_run) {
        // Handed on by a start that waited while the unit read pending: a
        // stop that took that start meanwhile is its end, and the unit stays
        // stopped. Asked here, where no stop can come between the question
        // and the start.
        const Unit* u = unit(c.id);
        if (u != nullptr && (u->lifecycle.is<Lifecycle::Idle>() || pending_start_stopped(c.id, *c.pending_run))) {
            c.reply.send(Err(start_ended_by_stop(u->display_name)));
            co_return;
        }
        if (auto waiting = pending_starts_.find(c.id);
            waiting != pending_starts_.end() && waiting->second == *c.pending_run) {
            pending_starts_.erase(waiting); // the registry's own start takes it on
        }
    }
    auto reply = arm_drive_claim(c.id, Requester::user(), std::move(c.reply));
    handle_drive_to_running(c.id, std::move(reply));
    co_return;
}

rt::Awaitable<void> RegistryActor::on(cmd::DryRunStart c) {
    const Unit* u = unit(c.id);
    if (u == nullptr) {
        c.reply.send(Err(RegistryError::unit_not_found(c.id)));
        co_return;
    }
    auto ctl = controllers_.find(u->kind);
    if (ctl == controllers_.end()) {
        c.reply.send(Err(RegistryError::no_controller_for(u->kind)));
        co_return;
    }
    // A start refuses at the first dependency that failed, before the
    // unit's own controller is asked; the dry run says the same.
    std::vector<UnitFailure> graph;
    // The graph puts the dependencies in start order, so the first failed one found here is the
    // one a start would name, and the search ends there.
    for (const auto& step : deps_.topo_sort_for_start({c.id})) {
        // The unit's own state is passed over: a failed target is not reported as its own blocked
        // dependency.
        const Unit* dep = step == c.id ? nullptr : unit(step);
        if (dep == nullptr) {
            continue;
        }
        ChainUnitState state = classify_dep_for_chain(*dep);
        if (const auto* failed = std::get_if<ChainUnitState::Failed>(&state.value)) {
            graph.push_back(dependency_blocked(c.id, step, &failed->failure));
            break;
        }
    }
    (void)rt::spawn(ex_, dry_run_start_task(ctl->second, c.id, std::move(graph), std::move(c.reply)));
}

rt::Awaitable<void> RegistryActor::on(cmd::LifecycleFinished c) {
    switch (c.verb) {
    case cmd::LifecycleFinished::Verb::Start:
        co_await finish_start(c.id, std::move(c.failure));
        break;
    case cmd::LifecycleFinished::Verb::Stop:
        co_await finish_stop(c.id, std::move(c.failure));
        break;
    case cmd::LifecycleFinished::Verb::Restart:
        co_await finish_restart(c.id, std::move(c.failure));
        break;
    }
}

rt::Awaitable<void> RegistryActor::on(cmd::ScheduledRetryFire c) {
    auto it = retry_timers_.find(c.id);
    // The generation tells the timer that fired from a later one for the same unit. If a retry was
    // replaced, the old timer's message carries the older number and must not start the unit.
    if (it == retry_timers_.end() || it->second.generation != c.generation) {
        co_return; // cancelled or replaced meanwhile
    }
    // Copied out because the erase destroys the timer's entry, and the log line still needs both
    // values.
    const auto attempt = it->second.attempt;
    const auto backoff_ms = it->second.backoff_ms;
    retry_timers_.erase(it); // the task that fired ends by itself
    json::Value details = json::Value::object();
    details["attempt"] = attempt;
    details["backoff_ms"] = backoff_ms;
    emit_lifecycle_log(c.id, logs::LogLevel::Info, fmt::format("Retry attempt {} after {}ms", attempt, backoff_ms),
                       "retry", std::move(details));
    // Goes past handle_start, which would answer a Failed unit with its own failure and start
    // nothing. No one waits for this start, hence the empty reply.
    handle_start_inner(c.id, std::nullopt);
}

// ---------------------------------------------------------------------------
// Start

void RegistryActor::handle_start(const UnitId& id, VerbReply reply) {
    // Decides what a start request means at this moment: join a start under way, refuse, succeed
    // at once, start the unit alone, or start its dependencies one after another before it.
    if (const Unit* u = unit(id); u != nullptr && u->kind == UnitKind::Stack) {
        handle_start_stack(id, std::move(reply));
        return;
    }
    if (start_replies_.contains(id) || start_chains_.contains(id) || chain_members_.contains(id)) {
        auto joiners = start_joiners_.find(id);
        // The broadcast is made when the first request joins and is then shared. Subscribing here,
        // before control returns to the actor, puts the joiner in place before an outcome handled
        // by a later command is sent.
        if (joiners == start_joiners_.end()) {
            joiners = start_joiners_.emplace(id, rt::broadcast<ControllerResult>(kStartJoinerCapacity).first).first;
        }
        (void)rt::spawn(ex_, start_joiner(joiners->second.subscribe(), id, std::move(reply)));
        return;
    }
    if (stop_replies_.contains(id)) {
        reply.send(Err(already_in_flight(id, display_name_of(id), "stopping")));
        return;
    }
    if (restart_replies_.contains(id)) {
        reply.send(Err(already_in_flight(id, display_name_of(id), "restarting")));
        return;
    }
    const Unit* target = unit(id);
    if (target == nullptr) {
        reply.send(Err(not_registered(id)));
        return;
    }

    // Units that run are left out and startable ones queued. If api depends on db, which is Ready,
    // and on cache, which is Idle, the queue becomes [cache, api]. One busy or failed unit ends
    // the request before anything has been started.
    std::deque<UnitId> queue;
    for (const auto& step : deps_.topo_sort_for_start({id})) {
        const Unit* u = unit(step);
        if (u == nullptr) {
            continue;
        }
        ChainUnitState state = classify_dep_for_chain(*u);
        if (std::holds_alternative<ChainUnitState::Running>(state.value)) {
            continue;
        }
        if (std::holds_alternative<ChainUnitState::Startable>(state.value)) {
            queue.push_back(step);
            continue;
        }
        if (const auto* busy = std::get_if<ChainUnitState::Busy>(&state.value)) {
            if (step == id) {
                reply.send(Err(other_failure(fmt::format("unit is currently {}; retry once it settles", busy->label))));
            } else {
                reply.send(Err(busy_dependency(u->display_name, target->display_name, busy->label)));
            }
            return;
        }
        const auto& failed = std::get<ChainUnitState::Failed>(state.value);
        // The target's own failure is returned as it stands; a dependency's is wrapped so that it
        // names the unit that blocks. A failed target is therefore not started by this verb.
        if (step == id) {
            reply.send(Err(failed.failure));
        } else {
            reply.send(Err(dependency_blocked(id, step, &failed.failure)));
        }
        return;
    }
    // The target and its dependencies already run, so the request succeeds without calling a
    // controller.
    if (queue.empty()) {
        reply.send(ControllerResult{});
        return;
    }
    // With nothing else to start no chain is needed, and the caller's reply goes along with the
    // unit's own start.
    if (queue.size() == 1 && queue.front() == id) {
        handle_start_inner(id, std::move(reply));
        return;
    }
    // In the example above cache is taken off, the chain under api keeps [api] and the reply, and
    // chain_members_ maps cache to api. Both entries are made before the start, so the unit's
    // outcome can be traced to its chain. The caller is answered by advance_chain.
    const UnitId first = queue.front();
    queue.pop_front();
    start_chains_.insert_or_assign(id, ChainState{std::move(queue), std::move(reply)});
    chain_members_[first] = id;
    handle_start_inner(first, std::nullopt);
}

// Starts one unit without looking at its dependencies or its present state; the callers settle
// that. The reply is empty for chain members and scheduled retries, which have no caller of their
// own waiting here.
void RegistryActor::handle_start_inner(const UnitId& id, std::optional<VerbReply> reply) {
    Unit* u = unit_mut(id);
    if (u == nullptr) {
        if (reply) {
            reply->send(Err(not_registered(id)));
        }
        return;
    }
    auto ctl = controllers_.find(u->kind);
    if (ctl == controllers_.end()) {
        if (reply) {
            reply->send(Err(no_controller(u->kind)));
        }
        return;
    }
    // A retry still waiting for its timer would otherwise start the unit a second time.
    cancel_retry(id);
    // The old state's label and the failed check have to be taken before set_lifecycle overwrites
    // the lifecycle.
    const std::string from = lifecycle_state_label(u->lifecycle);
    if (u->lifecycle.is<Lifecycle::Failed>() || u->lifecycle.is<Lifecycle::Abandoned>()) {
        recovering_.insert(id);
    }
    set_lifecycle(*u, Lifecycle::active(Phase::Starting, now(), restart_policy_.attempt_count(id)));
    json::Value details = json::Value::object();
    details["from"] = from;
    details["to"] = "Active::Starting";
    emit_lifecycle_log(id, logs::LogLevel::Info, "Starting", "starting", std::move(details));
    if (reply) {
        start_replies_.insert_or_assign(id, std::move(*reply));
    }
    // The start is a run of its own from now on: a stop made before it
    // speaks of an older one, a stop made since of this one.
    starting_.insert_or_assign(id, StartUnderWay{begin_run(id), std::nullopt, false});
    // Spawned last, so the lifecycle, the reply and the run's entry in starting_ are in place
    // before the outcome is handled.
    spawn_lifecycle_task(id, cmd::LifecycleFinished::Verb::Start, ctl->second);
}

void RegistryActor::spawn_lifecycle_task(const UnitId& id, cmd::LifecycleFinished::Verb verb,
                                         SharedController controller) {
    auto task = rt::spawn(ex_, lifecycle_task(std::move(controller), id, verb, self_));
    // A newer task replaces the older handle; the older task still reports.
    verb_tasks_.insert_or_assign(id, std::move(task));
}

// Takes the chain under root one step further once member has finished. The chain is taken out of
// the table first and put back only if another unit follows, so a finished chain no longer counts
// as a start in flight. Without an entry there is nothing to advance.
void RegistryActor::advance_chain(const UnitId& root, const UnitId& member, const ControllerResult& result) {
    auto node = start_chains_.extract(root);
    if (node.empty()) {
        return;
    }
    ChainState chain = std::move(node.mapped());
    if (result) {
        if (!chain.queue.empty()) {
            // Copied, because pop_front destroys the element. The chain is put back before the
            // next start, so root still reads as starting while that unit is on its way. In the
            // example, api follows cache here with api as both member and root.
            const UnitId next = chain.queue.front();
            chain.queue.pop_front();
            chain_members_[next] = root;
            start_chains_.insert_or_assign(root, std::move(chain));
            handle_start_inner(next, std::nullopt);
            return;
        }
        // Requests that joined the root's start share the chain's outcome.
        if (auto joiners = start_joiners_.extract(root); !joiners.empty()) {
            joiners.mapped().send(ControllerResult{});
        }
        chain.reply.send(ControllerResult{});
        return;
    }
    // A failure of the root itself is passed on unchanged; a failure of cache reaches the caller
    // as api blocked by cache. The rest of the queue is dropped, and units the chain has already
    // started are not stopped here.
    const UnitFailure answer = member == root ? result.error() : dependency_blocked(root, member, &result.error());
    if (auto joiners = start_joiners_.extract(root); !joiners.empty()) {
        joiners.mapped().send(Err(answer));
    }
    chain.reply.send(Err(answer));
}

// ---------------------------------------------------------------------------
// Stop and restart

void RegistryActor::handle_stop(const UnitId& id, VerbReply reply) {
    // A stack is stopped through its own procedure, and the false marks a stop that is not part of
    // a restart. The guard takes the reply and gives it back when the stack is free; without it
    // nothing is begun.
    if (const Unit* u = unit(id); u != nullptr && u->kind == UnitKind::Stack) {
        if (auto free = guard_stack_op_free(id, std::move(reply))) {
            begin_stack_stop(id, std::move(*free), false);
        }
        return;
    }
    // A unit with a start, stop or restart in flight refuses a second verb, so one reply does not
    // replace another under the same id.
    if (auto word = lifecycle_in_flight(id)) {
        reply.send(Err(already_in_flight(id, display_name_of(id), *word)));
        return;
    }
    Unit* u = unit_mut(id);
    if (u == nullptr) {
        reply.send(Err(not_registered(id)));
        return;
    }
    auto ctl = controllers_.find(u->kind);
    if (ctl == controllers_.end()) {
        reply.send(Err(no_controller(u->kind)));
        return;
    }
    // A waiting retry has to go, or its timer would start the unit again after the stop.
    cancel_retry(id);
    restart_policy_.record_left_ready(id);
    const std::string from = lifecycle_state_label(u->lifecycle);
    // The pointer leads into the lifecycle that set_lifecycle replaces, so the restart count is
    // read first. It is carried over, so a unit with 2 restarts still shows 2 while stopping; a
    // unit that was not Active shows 0.
    const auto* active = u->lifecycle.get_if<Lifecycle::Active>();
    const std::uint32_t restarts = active ? active->restarts : 0;
    set_lifecycle(*u, Lifecycle::active(Phase::Stopping, now(), restarts));
    json::Value details = json::Value::object();
    details["from"] = from;
    details["to"] = "Active::Stopping";
    details["requested_by_user"] = true;
    emit_lifecycle_log(id, logs::LogLevel::Info, "Stopping", "stopping", std::move(details));
    // Stored before the task starts, so from here on lifecycle_in_flight answers "stopping" and
    // finish_stop can come only after the reply is in place.
    stop_replies_.insert_or_assign(id, std::move(reply));
    spawn_lifecycle_task(id, cmd::LifecycleFinished::Verb::Stop, ctl->second);
}

void RegistryActor::handle_restart(const UnitId& id, VerbReply reply) {
    if (const Unit* u = unit(id); u != nullptr && u->kind == UnitKind::Stack) {
        // Uses the same path as a stack's stop; the true marks it as the first half of a restart.
        if (auto free = guard_stack_op_free(id, std::move(reply))) {
            begin_stack_stop(id, std::move(*free), true);
        }
        return;
    }
    if (auto word = lifecycle_in_flight(id)) {
        reply.send(Err(already_in_flight(id, display_name_of(id), *word)));
        return;
    }
    Unit* u = unit_mut(id);
    if (u == nullptr) {
        reply.send(Err(not_registered(id)));
        return;
    }
    if (u->kind == UnitKind::TunnelShare) {
        // A share unit exists only while its tunnel runs: its stop ends the
        // share for good, and a new tunnel would have a new public URL.
        reply.send(Err(other_failure(
            "A tunnel share can't be restarted: a new tunnel gets a new public URL. Stop the share, then share the "
            "project again with `tolvex share <project>`.")));
        return;
    }
    const auto* active = u->lifecycle.get_if<Lifecycle::Active>();
    // Unlike a stop, a restart needs a unit that is Active, in whatever phase. A refusal here is
    // answered as an error, so the relay also asks for the claim made by the Restart command to be
    // withdrawn.
    if (active == nullptr) {
        reply.send(Err(other_failure(fmt::format(
            "restart_unit called on {} in state {}; only Active units can be restarted (use start_unit for "
            "Pending/Idle, retry_unit for Failed/Abandoned)",
            shown_name(id), lifecycle_state_label(u->lifecycle)))));
        return;
    }
    auto ctl = controllers_.find(u->kind);
    if (ctl == controllers_.end()) {
        reply.send(Err(no_controller(u->kind)));
        return;
    }
    cancel_retry(id);
    restart_policy_.record_left_ready(id);
    const std::uint32_t counter = restart_policy_.attempt_count(id);
    const std::string from = lifecycle_state_label(u->lifecycle);
    // The unit reads as Stopping from the request on. The restart count is copied into the new
    // lifecycle before the old one, which active points into, is replaced.
    set_lifecycle(*u, Lifecycle::active(Phase::Stopping, now(), active->restarts));
    json::Value details = json::Value::object();
    details["from"] = from;
    details["manual"] = true;
    details["counter_after"] = counter;
    emit_lifecycle_log(id, logs::LogLevel::Info, "Restart requested", "restart_requested", std::move(details));
    // Marks the unit as restarting for as long as the reply is held; a start requested meanwhile
    // is refused by handle_start and does not join.
    restart_replies_.insert_or_assign(id, std::move(reply));
    spawn_lifecycle_task(id, cmd::LifecycleFinished::Verb::Restart, ctl->second);
}

} // namespace tolvex::units
