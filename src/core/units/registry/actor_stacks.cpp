// Stacks as one operation over their members: start in dependency order
// with the stack's claims, stop what no one else needs, restart as a stop
// followed by a start.

#include "core/units/registry/actor.hpp"

#include "core/stacks/info.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tolvex::units {

// Reads the Membership edges from the unit's own record, in the order they are stored. An unknown
// id, or a unit without such edges, gives an empty list. A returned id may have no unit record, so
// callers look each one up and check for null.
std::vector<UnitId> RegistryActor::members_of(const UnitId& stack) const {
    std::vector<UnitId> members;
    if (const Unit* s = unit(stack)) {
        for (const auto& e : s->depends_on) {
            if (e.kind == EdgeKind::Membership) {
                members.push_back(e.target);
            }
        }
    }
    return members;
}

// Members without a unit record are dropped before counting, so the aggregate speaks only for
// units the registry knows.
stacks::StackAggregate RegistryActor::stack_aggregate(const UnitId& stack) const {
    std::vector<const Unit*> members;
    for (const auto& id : members_of(stack)) {
        if (const Unit* m = unit(id)) {
            members.push_back(m);
        }
    }
    return stacks::aggregate_of(members);
}

// The reverse of members_of, answered from the dependency graph: of the units that depend on this
// one, only those joined by a Membership edge are returned, so an ordinary dependent is left out.
std::vector<UnitId> RegistryActor::stacks_holding(const UnitId& id) const {
    std::vector<UnitId> out;
    for (const auto& dependent : deps_.dependents_of(id)) {
        if (deps_.edge_kind(dependent, id) == EdgeKind::Membership) {
            out.push_back(dependent);
        }
    }
    return out;
}

// Derives the stack's lifecycle from its members while no stack operation runs. A start or stop in
// flight writes the record itself, so this returns early rather than overwrite Starting or
// Stopping halfway. Anything that ends an operation must therefore take it out of its map before
// calling here.
void RegistryActor::follow_members(const UnitId& stack) {
    if (stack_starts_.contains(stack) || stack_stops_.contains(stack)) {
        return;
    }
    const Unit* s = unit(stack);
    if (s == nullptr || s->kind != UnitKind::Stack) {
        return;
    }
    const stacks::StackAggregate aggregate = stack_aggregate(stack);
    std::optional<Lifecycle> next;
    // A failed member outweighs running ones. The stack takes the failure of the first failed or
    // abandoned member in members_of order, so the same members give the same failure on each
    // look.
    if (aggregate.failed) {
        for (const auto& id : members_of(stack)) {
            const Unit* m = unit(id);
            if (m == nullptr) {
                continue;
            }
            if (const auto* f = m->lifecycle.get_if<Lifecycle::Failed>()) {
                next = Lifecycle::failed(f->failure);
            } else if (const auto* a = m->lifecycle.get_if<Lifecycle::Abandoned>()) {
                next = Lifecycle::failed(a->last_failure);
            }
            if (next) {
                break;
            }
        }
        // An unchanged failure is not written again, which spares a lifecycle change and a
        // snapshot.
        if (next && s->lifecycle == *next) {
            return;
        }
    } else if (stacks::all_running(aggregate)) {
        const auto* a = s->lifecycle.get_if<Lifecycle::Active>();
        // A stack that is already Ready keeps its record, so its start time is not reset to now()
        // on each look.
        if (a != nullptr && a->phase == Phase::Ready) {
            return;
        }
        next = Lifecycle::active(Phase::Ready, now(), 0);
    } else if (aggregate.running == 0) {
        if (s->lifecycle.is<Lifecycle::Idle>()) {
            return;
        }
        next = Lifecycle::idle();
    }
    // Reached with nothing to write when members are mixed. With three members, one running and
    // none failed, no branch above applies and the stack keeps the lifecycle it had.
    if (!next) {
        return;
    }
    set_stack_lifecycle(stack, std::move(*next));
    persist_snapshot();
}

// Answers at once with what the request amounts to: a stop in flight is refused, a start in flight
// is reported as InProgress, and running members give AlreadyRunning. Only the remaining case goes
// on to an actual start.
void RegistryActor::handle_drive_stack(const UnitId& stack, DriveReply reply) {
    if (stack_stops_.contains(stack)) {
        reply.send(Err(other_failure("unit is currently stopping; retry once it settles")));
        return;
    }
    if (stack_starts_.contains(stack)) {
        reply.send(DriveResult(DriveOutcome::InProgress));
        return;
    }
    const stacks::StackAggregate aggregate = stack_aggregate(stack);
    if (stacks::all_running(aggregate)) {
        // Asked for, the stack wants its members even though they ran already.
        for (const auto& m : members_of(stack)) {
            claims_.add(m, Requester::stack(stack));
        }
        // Brings the stack's record in line with its running members before the caller is
        // answered.
        follow_members(stack);
        reply.send(DriveResult(DriveOutcome::AlreadyRunning));
        return;
    }
    // The stack's start retries the members that failed.
    forward_drive(stack, std::move(reply), aggregate.failed ? DriveOutcome::Retried : DriveOutcome::Started, false);
}

// Takes the reply and hands it back only if the stack is free. An empty result means the caller
// has already been answered, so the verb must simply return.
std::optional<VerbReply> RegistryActor::guard_stack_op_free(const UnitId& stack, VerbReply reply) {
    if (stack_starts_.contains(stack) || stack_stops_.contains(stack)) {
        reply.send(Err(other_failure(fmt::format(
            "stack {} already has a lifecycle operation in flight; retry once it settles", shown_name(stack)))));
        return std::nullopt;
    }
    return reply;
}

void RegistryActor::set_stack_lifecycle(const UnitId& stack, Lifecycle next) {
    Unit* s = unit_mut(stack);
    if (s == nullptr) {
        return;
    }
    // The failure is copied out before next is moved below, because f points into next.
    if (const auto* f = next.get_if<Lifecycle::Failed>()) {
        s->last_failure = f->failure;
    }
    set_lifecycle(*s, std::move(next));
}

void RegistryActor::handle_start_stack(const UnitId& stack, VerbReply caller) {
    auto reply = guard_stack_op_free(stack, std::move(caller));
    if (!reply) {
        return;
    }
    // The stack wants its members from now on, running already or not.
    const auto members = members_of(stack);
    for (const auto& m : members) {
        claims_.add(m, Requester::stack(stack));
    }
    // Running means every member runs, whatever the stack's record says
    // (a daemon restart, `down` or a direct stop ends members without it).
    if (stacks::all_running(stack_aggregate(stack))) {
        follow_members(stack);
        reply->send(ControllerResult{});
        return;
    }
    StackStartState op;
    op.reply = std::move(reply);
    // Dependencies come before their dependents in this order, so one pass can mark a dependency
    // Ready and start its dependent straight after.
    op.order = deps_.topo_sort_for_start(members);
    for (const auto& id : op.order) {
        op.statuses[id] = StackStartStatus::Waiting;
        // Names are kept with the operation because a member's record may be gone by the time its
        // removal has to be reported.
        op.names[id] = display_name_of(id);
    }
    set_stack_lifecycle(stack, Lifecycle::active(Phase::Starting, now(), 0));
    json::Value details = json::Value::object();
    details["members"] = members.size();
    emit_lifecycle_log(stack, logs::LogLevel::Info, "Starting stack", "starting", std::move(details));
    // The operation has to be in the map first: advance_stack_start takes it from there and does
    // nothing if it finds none.
    stack_starts_.insert_or_assign(stack, std::move(op));
    advance_stack_start(stack);
}

// One look at a start in flight. It settles what members have become, picks those whose
// dependencies allow a start, then either stores the operation for the next look or finishes it.
// Calling it for a stack with no start in flight is harmless, so it can run on each change of a
// member.
void RegistryActor::advance_stack_start(const UnitId& stack) {
    auto node = stack_starts_.extract(stack);
    if (node.empty()) {
        return;
    }
    StackStartState op = std::move(node.mapped());
    using S = StackStartStatus;
    std::vector<UnitId> to_start;
    std::vector<UnitId> to_retry;
    std::vector<UnitId> nested;
    const auto fail_first = [&op](UnitFailure f) {
        if (!op.first_failure) {
            op.first_failure = std::move(f);
        }
    };
    for (const auto& id : op.order) {
        S& status = op.statuses[id];
        // These three are final. Waiting and AlreadyActive are not: such a member is judged afresh
        // from its lifecycle on each look.
        if (status == S::Ready || status == S::Unavailable || status == S::Failed) {
            continue;
        }
        const Unit* u = unit(id);
        if (status == S::StartRequested && u != nullptr && op.restarting.contains(id)) {
            // Until the restart's start has ended, the member's stop, its
            // wait for its services and its older run's end are not its
            // outcome: only its being ready or failed is.
            const auto* active = u->lifecycle.get_if<Lifecycle::Active>();
            const bool ready = active != nullptr && active->phase == Phase::Ready;
            const bool failed = u->lifecycle.is<Lifecycle::Failed>() || u->lifecycle.is<Lifecycle::Abandoned>();
            if (!ready && !failed) {
                continue;
            }
            op.restarting.erase(id);
        }
        if (status == S::StartRequested) {
            if (u == nullptr) {
                status = S::Failed;
                fail_first(other_failure(fmt::format("{} was removed while starting", op.names[id])));
            } else if (const auto* a = u->lifecycle.get_if<Lifecycle::Active>()) {
                // Active in another phase changes nothing, so the member stays StartRequested
                // until a later look.
                if (a->phase == Phase::Ready) {
                    status = S::Ready;
                }
            } else if (const auto* f = u->lifecycle.get_if<Lifecycle::Failed>()) {
                status = S::Failed;
                fail_first(f->failure);
            } else if (u->lifecycle.is<Lifecycle::Abandoned>()) {
                // An abandoned member counts as Unavailable, not Failed: it neither fails the
                // stack nor holds back its dependents.
                status = S::Unavailable;
            } else if (u->lifecycle.is<Lifecycle::Idle>()) {
                // Only a stop makes a member the stack started idle.
                status = S::Failed;
                if (!op.stopped_member) {
                    op.stopped_member = start_ended_by_stop(u->display_name);
                }
            } else {
                status = S::Failed;
                fail_first(other_failure(fmt::format("{} did not start", u->display_name)));
            }
            continue;
        }
        bool dependency_failed = false;
        bool dependency_waiting = false;
        for (const auto& dep : deps_.dependencies_of(id)) {
            auto it = op.statuses.find(dep);
            // A dependency outside this start has no status here and does not delay the member.
            if (it == op.statuses.end()) {
                continue;
            }
            if (it->second == S::Failed) {
                dependency_failed = true;
            } else if (it->second != S::Ready && it->second != S::Unavailable) {
                dependency_waiting = true;
            }
        }
        if (dependency_failed) {
            // No failure is recorded here, since the dependency's own failure or stop was noted
            // when it was marked Failed. If b needs a and c needs b, a failing marks b and then c
            // Failed in the same pass, and the caller hears about a.
            status = S::Failed;
            continue;
        }
        if (dependency_waiting) {
            status = S::Waiting;
            continue;
        }
        if (u == nullptr || u->lifecycle.is<Lifecycle::Abandoned>() || u->lifecycle.is<Lifecycle::Unknown>()) {
            status = S::Unavailable;
        } else if (const auto* a = u->lifecycle.get_if<Lifecycle::Active>()) {
            // A member that was already starting or stopping is not started again. The next look
            // finds it Ready, or, if it has since failed or gone idle, asks for a start then.
            status = a->phase == Phase::Ready ? S::Ready : S::AlreadyActive;
        } else if (u->lifecycle.is<Lifecycle::Failed>()) {
            status = S::StartRequested;
            (u->kind == UnitKind::Stack ? nested : to_retry).push_back(id);
        } else if (u->kind == UnitKind::Stack) {
            status = S::StartRequested;
            nested.push_back(id);
        } else if (controllers_.contains(u->kind)) {
            status = S::StartRequested;
            to_start.push_back(id);
        } else {
            status = S::Failed;
            fail_first(other_failure(fmt::format("no controller registered to start {}", u->display_name)));
        }
    }
    const bool complete = std::all_of(op.statuses.begin(), op.statuses.end(), [](const auto& entry) {
        return entry.second == S::Ready || entry.second == S::Unavailable || entry.second == S::Failed;
    });
    // Stored before any member is started, because a start can change lifecycles and lead back
    // here, and that look must find the operation. The three lists are locals, so they outlive the
    // move. When complete is true they are empty, as each entry in them is StartRequested.
    if (!complete) {
        stack_starts_.insert_or_assign(stack, std::move(op));
    }
    for (const auto& id : to_start) {
        handle_start_inner(id, std::nullopt);
    }
    for (const auto& id : to_retry) {
        restart_policy_.forget(id);
        (void)clear_failure_internal(id, true);
        handle_start_inner(id, std::nullopt);
    }
    for (const auto& id : nested) {
        // Nobody listens for the nested stack's reply; its outcome is read from its lifecycle on
        // later looks.
        handle_start_stack(id, rt::oneshot<ControllerResult>().first);
    }
    if (!complete) {
        return;
    }
    // A real failure outranks a member stopped by the user, even if the stop came first. The
    // failure is copied into the record and its message read before the reply moves it away.
    if (op.first_failure) {
        set_stack_lifecycle(stack, Lifecycle::failed(*op.first_failure));
        json::Value details = json::Value::object();
        details["reason"] = op.first_failure->user_message;
        emit_lifecycle_log(stack, logs::LogLevel::Warn, "Stack start failed", "failed", std::move(details));
        if (op.reply) {
            op.reply->send(Err(std::move(*op.first_failure)));
        }
    } else if (op.stopped_member) {
        // The user's stop is no failure of the stack: its record follows
        // what its members do.
        set_stack_lifecycle(stack, Lifecycle::idle());
        json::Value details = json::Value::object();
        details["reason"] = op.stopped_member->user_message;
        emit_lifecycle_log(stack, logs::LogLevel::Info, "Stack start stopped", "stopped", std::move(details));
        if (op.reply) {
            op.reply->send(Err(std::move(*op.stopped_member)));
        }
    } else {
        set_stack_lifecycle(stack, Lifecycle::active(Phase::Ready, now(), 0));
        emit_lifecycle_log(stack, logs::LogLevel::Info, "Stack running", "ready", json::Value::object());
        if (op.reply) {
            op.reply->send(ControllerResult{});
        }
    }
    // The operation has left the map by now, so the record can follow the members again.
    follow_members(stack);
    persist_snapshot();
    // This stack may itself be a member of another stack whose start or stop is waiting on it.
    reconcile_stack_ops_touching(stack);
}

// Decides which members to stop and marks the stack Stopping, without stopping anything yet. The
// stack's own claims go first; otherwise they would make each member look wanted below.
RegistryActor::StackStopWait RegistryActor::stop_stack_core(const UnitId& stack) {
    const auto members = members_of(stack);
    for (const auto& m : members) {
        withdraw_claims(m, ClaimRelease::StackStopped, Requester::stack(stack));
    }
    const auto order = deps_.topo_sort_for_start(members);
    const std::set<UnitId> in_order(order.begin(), order.end());
    std::set<UnitId> stays;
    StackStopWait wait;
    // Walks dependents before their dependencies, so whether a dependent stays is known when its
    // dependency is judged. If api needs db and someone else claims api, api stays and then db
    // stays with it, though nobody claims db. With no other claims, the targets are api, then db.
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
        const UnitId& id = *it;
        bool keep = !claims_.claims_for(id).empty();
        if (!keep) {
            for (const auto& dependent : deps_.dependents_of(id)) {
                // A stack holding this unit does not keep it merely by membership; a claim is what
                // counts, and that was checked above.
                if (deps_.edge_kind(dependent, id) == EdgeKind::Membership) {
                    continue;
                }
                const Unit* d = unit(dependent);
                // An active dependent outside the stack keeps the member running. One inside does
                // so only if it stays too, since otherwise it is being stopped as well.
                if (d != nullptr && d->lifecycle.is<Lifecycle::Active>() &&
                    (!in_order.contains(dependent) || stays.contains(dependent))) {
                    keep = true;
                    break;
                }
            }
        }
        if (keep) {
            stays.insert(id);
        } else {
            wait.targets.push_back(id);
            wait.statuses[id] = StackStopStatus::NotRequested;
        }
    }
    withdraw_claims(stack, ClaimRelease::StopRequested);
    set_stack_lifecycle(stack, Lifecycle::active(Phase::Stopping, now(), 0));
    json::Value details = json::Value::object();
    details["targets"] = wait.targets.size();
    emit_lifecycle_log(stack, logs::LogLevel::Info, "Stopping stack", "stopping", std::move(details));
    return wait;
}

void RegistryActor::begin_stack_stop(const UnitId& stack, VerbReply reply, bool restart_after) {
    StackStopWait wait = stop_stack_core(stack);
    wait.reply = std::move(reply);
    wait.restart_after = restart_after;
    // Stored first because advance_stack_stop works only on an operation it finds in the map.
    stack_stops_.insert_or_assign(stack, std::move(wait));
    advance_stack_stop(stack);
    persist_snapshot();
}

// One look at a stop in flight, built like advance_stack_start: take the operation out, update
// each target, store it again unless all are settled, then act. With no targets it completes on
// the first look.
void RegistryActor::advance_stack_stop(const UnitId& stack) {
    auto node = stack_stops_.extract(stack);
    if (node.empty()) {
        return;
    }
    StackStopWait wait = std::move(node.mapped());
    using S = StackStopStatus;
    std::vector<UnitId> to_stop;
    std::vector<UnitId> to_clear;
    for (const auto& id : wait.targets) {
        S& status = wait.statuses[id];
        if (status == S::Settled) {
            continue;
        }
        const Unit* u = unit(id);
        if (u == nullptr) {
            status = S::Settled;
            continue;
        }
        const Lifecycle& l = u->lifecycle;
        if (status == S::StopRequested) {
            // A member that fails while stopping has ended too, so it settles the same way as an
            // idle one.
            if (l.is<Lifecycle::Idle>() || l.is<Lifecycle::Failed>()) {
                status = S::Settled;
            }
            continue;
        }
        if (l.is<Lifecycle::Pending>() || l.is<Lifecycle::Idle>() || l.is<Lifecycle::Failed>() ||
            l.is<Lifecycle::Unknown>()) {
            status = S::Settled;
        } else if (const auto* a = l.get_if<Lifecycle::Active>()) {
            // Only a Ready member is asked to stop. One in another phase waits as AwaitingReady
            // and is judged again on each look, so it is stopped once Ready or settled if it fails
            // first.
            if (a->phase == Phase::Ready) {
                status = S::StopRequested;
                to_stop.push_back(id);
            } else {
                status = S::AwaitingReady;
            }
        } else if (l.is<Lifecycle::Abandoned>()) {
            status = S::Settled;
            to_clear.push_back(id);
        }
    }
    const bool complete = std::all_of(wait.statuses.begin(), wait.statuses.end(),
                                      [](const auto& entry) { return entry.second == S::Settled; });
    // Must precede the stop calls: they can lead back here, and the refusal case below looks the
    // operation up in the map.
    if (!complete) {
        stack_stops_.insert_or_assign(stack, std::move(wait));
    }
    for (const auto& id : to_stop) {
        auto [tx, rx] = rt::oneshot<ControllerResult>();
        handle_stop(id, std::move(tx));
        // A stop refused at once (another verb in flight) leaves the target
        // to be asked again on a later look.
        if (rx.try_recv()) {
            // Looked up afresh, since wait has been moved and the stop call may have finished or
            // replaced the entry.
            if (auto it = stack_stops_.find(stack); it != stack_stops_.end()) {
                it->second.statuses[id] = S::NotRequested;
            }
        }
    }
    for (const auto& id : to_clear) {
        (void)clear_failure_internal(id, true);
    }
    if (!complete) {
        return;
    }
    // The stop has left the map, so the start passes its in-flight guard. The caller's reply goes
    // along and is answered by the start, not here.
    if (wait.restart_after) {
        handle_start_stack(stack, wait.reply ? std::move(*wait.reply) : rt::oneshot<ControllerResult>().first);
        return;
    }
    set_stack_lifecycle(stack, Lifecycle::idle());
    emit_lifecycle_log(stack, logs::LogLevel::Info, "Stack stopped", "idle", json::Value::object());
    if (wait.reply) {
        wait.reply->send(ControllerResult{});
    }
    // Members that were kept may still run. If both members of a stack stay, there are no targets,
    // the stack is set idle above, and this turns it back to Ready.
    follow_members(stack);
    persist_snapshot();
    reconcile_stack_ops_touching(stack);
}

// Gives each operation that tracks this unit another look. A stop tracks only its targets, so a
// member that stays does not wake it.
void RegistryActor::reconcile_stack_ops_touching(const UnitId& id) {
    std::vector<UnitId> starts;
    for (const auto& [stack, op] : stack_starts_) {
        if (op.statuses.contains(id)) {
            starts.push_back(stack);
        }
    }
    std::vector<UnitId> stops;
    for (const auto& [stack, wait] : stack_stops_) {
        if (wait.statuses.contains(id)) {
            stops.push_back(stack);
        }
    }
    // Stacks are collected before any is advanced, because advancing removes and inserts entries
    // in the maps walked above. An operation that ended in the meantime is simply not found.
    for (const auto& stack : starts) {
        advance_stack_start(stack);
    }
    for (const auto& stack : stops) {
        advance_stack_stop(stack);
    }
}

} // namespace tolvex::units
