// Configuration changes: applying them through the unit's controller with
// their graph edges held as pending meanwhile, validating them, and dry runs.

#include "core/runtime/select.hpp"
#include "core/units/registry/actor.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tolvex::units {

namespace {

using PortWalk = std::vector<std::pair<UnitId, SharedController>>;

UnitFailure membership_failure(std::string reason) {
    return UnitFailure(FailureKind{FailureKind::InvalidStackMembership{std::move(reason)}});
}

// Graph errors with no failure kind of their own take the graph's text behind a "graph validation:
// " prefix. graph_findings reports a cycle as DependencyCycle instead, while applying a dependency
// sends any graph error through here.
UnitFailure graph_failure(const GraphError& error) {
    return other_failure(fmt::format("graph validation: {}", error.display()));
}

// The first unit of `targets` that holds `port`, as a port-in-use failure.
rt::Awaitable<std::optional<UnitFailure>> port_taken(PortWalk targets, std::string role, std::uint16_t port) {
    // The targets are owned by this coroutine because each controller is awaited in turn. Only the
    // number counts, not the name it is held under: asked for 8080, with A holding 3000 and B
    // holding 8080, the walk passes A and returns a failure that names B.
    for (const auto& [other, controller] : targets) {
        const PortMap ports = co_await controller->ports_for(other);
        for (const auto& [name, held] : ports) {
            if (held == port) {
                co_return UnitFailure(FailureKind::port_in_use_by(role, port, other));
            }
        }
    }
    co_return std::nullopt;
}

// Runs beside the actor, so other commands are handled while the controller works. It touches no
// registry state itself: the result, the change and the caller's reply all travel back in
// ApplyChangeFinished, and that handler commits and answers.
rt::Awaitable<void> apply_task(SharedController controller, UnitId id, ConfigChange change, PortWalk targets,
                               VerbReply reply, rt::Sender<RegistryCommand> actor) {
    std::optional<UnitFailure> failure;
    // set_port points into `change`, so the change must stay unmoved until the port walk has read
    // it. A taken port ends the work here, and the controller is then not asked to apply anything.
    if (const auto* set_port = std::get_if<ConfigChange::SetPort>(&change.variant())) {
        failure = co_await port_taken(std::move(targets), set_port->role, set_port->port);
    }
    if (!failure) {
        // The change is passed on without a move because the completion needs it again, to find
        // its pending edge and to commit it.
        auto applied = co_await controller->apply_change(id, change);
        if (!applied) {
            failure = std::move(applied).error();
        }
    }
    // Sent after success and failure alike. The edge marked pending when the change was accepted
    // is released by the handler of this command, so a path that returned without sending it would
    // leave the edge pending.
    RegistryCommand done = cmd::ApplyChangeFinished(id, std::move(change), std::move(failure), std::move(reply));
    (void)co_await actor.send(std::move(done));
}

// The findings of validating `change`: those already found in the graph,
// then a port another unit holds, then the controller's validator.
rt::Awaitable<std::vector<UnitFailure>> validation_findings(SharedController controller, UnitId id,
                                                            ConfigChange change, PortWalk targets,
                                                            std::vector<UnitFailure> findings) {
    // Unlike apply_task, a taken port does not end the work: the finding is added and the
    // controller's validator still runs, so the caller gets the whole list at once.
    if (const auto* set_port = std::get_if<ConfigChange::SetPort>(&change.variant())) {
        if (auto taken = co_await port_taken(std::move(targets), set_port->role, set_port->port)) {
            findings.push_back(std::move(*taken));
        }
    }
    // The context is awaited first and kept in a local, as the validator then runs in one go
    // without suspending and reads from it.
    const OwnedValidatorContext context = co_await controller->validator_context_for(id, change);
    for (auto& f : controller->validator().validate(change, context)) {
        findings.push_back(std::move(f));
    }
    co_return findings;
}

// Findings travel as the success value, even when there are some; an empty list means nothing was
// found. The error side of the reply is used by the handler, for a unit or controller that does
// not exist.
rt::Awaitable<void> validate_task(SharedController controller, UnitId id, ConfigChange change, PortWalk targets,
                                  std::vector<UnitFailure> findings,
                                  Reply<RegistryResult<std::vector<UnitFailure>>> reply) {
    auto found = co_await validation_findings(std::move(controller), id, std::move(change), std::move(targets),
                                              std::move(findings));
    reply.send(std::move(found));
}

// A dry run predicts what applying the change would meet: everything the
// validation refuses, then what the controller foresees (a finding of the
// same kind as one already there is not repeated).
rt::Awaitable<std::vector<UnitFailure>> dry_run_findings(SharedController controller, UnitId id, ConfigChange change,
                                                         PortWalk targets, std::vector<UnitFailure> graph) {
    // The controller and the change are copied into this call because the dry run below needs both
    // again. The targets and graph findings are used once, so they are moved.
    auto findings = co_await validation_findings(controller, id, change, std::move(targets), std::move(graph));
    std::vector<UnitFailure> foreseen = co_await controller->dry_run_change(id, std::move(change));
    for (auto& predicted : foreseen) {
        // The search also sees what this loop has already added. With PortInUse found and the
        // controller foreseeing that same kind plus two equal others, one entry is added. Only the
        // kind is compared, so the message of the earlier finding is the one kept.
        const bool known = std::any_of(findings.begin(), findings.end(),
                                       [&](const UnitFailure& f) { return f.kind == predicted.kind; });
        if (!known) {
            findings.push_back(std::move(predicted));
        }
    }
    co_return findings;
}

rt::Awaitable<void> dry_run_change_task(SharedController controller, UnitId id, ConfigChange change, PortWalk targets,
                                        std::vector<UnitFailure> graph, rt::CancellationToken token,
                                        Reply<RegistryResult<DryRunOutcome>> reply) {
    // A token cancelled before the task got to run is answered here, before the findings are
    // started and the controller is asked anything.
    if (token.is_cancelled()) {
        reply.send(DryRunOutcome{DryRunOutcome::Cancelled{}});
        co_return;
    }
    // The order of the two arguments gives the index tested below: 0 is the cancellation, 1 the
    // findings. Swapping them would break both the test and the std::get<1>.
    auto outcome = co_await rt::select(
        token.cancelled(), dry_run_findings(std::move(controller), id, std::move(change), std::move(targets),
                                            std::move(graph)));
    if (outcome.index() == 0) {
        reply.send(DryRunOutcome{DryRunOutcome::Cancelled{}});
    } else {
        reply.send(DryRunOutcome{DryRunOutcome::Failures{std::get<1>(std::move(outcome))}});
    }
}

// The pending pair of a change that adds or removes an edge.
std::optional<std::pair<std::pair<UnitId, UnitId>, bool>> pending_pair(const UnitId& id, const ConfigChange& change) {
    using C = ConfigChange;
    // The changed unit is the first of the pair, so an edge runs from dependent to dependency and
    // from stack to member. AddMember of B on stack S gives {{S, B}, true}, and SetPort gives
    // nothing. Applying and completing both derive the key here, so the mark that is inserted is
    // the one later erased. A new change that alters an edge needs a line here to be held as
    // pending.
    if (const auto* c = std::get_if<C::AddDependency>(&change.variant())) return {{{id, c->on}, true}};
    if (const auto* c = std::get_if<C::AddMember>(&change.variant())) return {{{id, c->member}, true}};
    if (const auto* c = std::get_if<C::RemoveDependency>(&change.variant())) return {{{id, c->on}, false}};
    if (const auto* c = std::get_if<C::RemoveMember>(&change.variant())) return {{{id, c->member}, false}};
    return std::nullopt;
}

} // namespace

// Takes copies of the ids and controllers, so the background task can walk them without reading
// units_ or controllers_ while the actor changes them.
std::vector<std::pair<UnitId, SharedController>> RegistryActor::collect_port_walk_targets(const UnitId& id) const {
    PortWalk targets;
    for (const auto& [other, u] : units_) {
        // The unit's own ports are left out: setting a port it already holds is not a conflict
        // with itself.
        if (other == id) {
            continue;
        }
        // Units whose kind has no controller cannot be asked for their ports, so they are passed
        // over.
        if (auto ctl = controllers_.find(u.kind); ctl != controllers_.end()) {
            targets.emplace_back(other, ctl->second);
        }
    }
    return targets;
}

// Collects every finding rather than ending at the first. The order matters: applying a change
// reports just the front one, while validation and dry run show them all.
std::vector<UnitFailure> RegistryActor::validate_add_member(const UnitId& stack, const UnitId& member) const {
    std::vector<UnitFailure> findings;
    // A stack that is not registered gives no finding at this point; the command handlers have
    // already refused an unknown id before they get here.
    if (const Unit* s = unit(stack); s != nullptr && s->kind != UnitKind::Stack) {
        findings.push_back(membership_failure(
            fmt::format("only a stack can have members; this unit is a {}", unit_kind_name(s->kind))));
    }
    const Unit* m = unit(member);
    if (m == nullptr) {
        findings.push_back(membership_failure("the member unit is not registered"));
    } else if (m->kind != UnitKind::Service && m->kind != UnitKind::Project && m->kind != UnitKind::Stack) {
        findings.push_back(membership_failure(fmt::format(
            "a {} cannot be a stack member (only projects, services, or nested stacks)", unit_kind_name(m->kind))));
    }
    // The new edge would run from stack to member, so it closes a cycle when the member already
    // reaches the stack. Edges of changes still in flight count too: while M -> S is pending,
    // adding M to S is refused although the graph itself does not hold M -> S yet.
    if (m != nullptr && member != stack &&
        deps_.is_reachable_with_pending(member, stack, pending_edge_adds_, pending_edge_removes_)) {
        findings.push_back(UnitFailure(FailureKind{FailureKind::DependencyCycle{stack, member}}));
    }
    // A unit added to itself is kept out of the reachability test above, so it is reported as a
    // self edge and not as a cycle too.
    if (member == stack) {
        findings.push_back(graph_failure(GraphError::self_edge()));
    }
    return findings;
}

// Gives at most one finding, since each check makes sense only if the one before it passed. An
// unregistered stack gives none.
std::vector<UnitFailure> RegistryActor::validate_remove_member(const UnitId& stack, const UnitId& member) const {
    const Unit* s = unit(stack);
    if (s == nullptr) {
        return {};
    }
    if (s->kind != UnitKind::Stack) {
        return {membership_failure(
            fmt::format("only a stack can have members; this unit is a {}", unit_kind_name(s->kind)))};
    }
    // Both a missing edge and an edge of another kind are refused, so a plain dependency cannot be
    // dropped by way of removing a member.
    if (deps_.edge_kind(stack, member) != EdgeKind::Membership) {
        return {membership_failure(fmt::format("{} is not a member of this stack", shown_name(member)))};
    }
    return {};
}

// Checks the change, marks its edge as pending and hands the slow part to apply_task. Nothing here
// suspends between the graph check and the mark, so a second change is checked with the first
// one's edge in view. Refusals are answered at once and leave no mark behind.
rt::Awaitable<void> RegistryActor::on(cmd::ApplyChange c) {
    using C = ConfigChange;
    const Unit* u = unit(c.id);
    if (u == nullptr) {
        c.reply.send(Err(other_failure(fmt::format("unit not registered: {}", c.id.to_string()))));
        co_return;
    }
    auto ctl = controllers_.find(u->kind);
    if (ctl == controllers_.end()) {
        c.reply.send(Err(other_failure(fmt::format("no controller registered for {}", unit_kind_name(u->kind)))));
        co_return;
    }
    PortWalk targets;
    // A reference into c.change, valid until the change is moved into the task at the end.
    const auto& change = c.change.variant();
    if (const auto* add = std::get_if<C::AddDependency>(&change)) {
        // Checked against the pending edges as well as the committed ones. If A -> B is still
        // being applied, a request for B -> A is judged with A -> B in view; each would pass
        // alone, but together they form a cycle.
        auto ok = deps_.validate_add_with_pending(c.id, add->on, EdgeKind::ServiceDependency, units_.contains(add->on),
                                                  containment_, pending_edge_adds_, pending_edge_removes_);
        if (!ok) {
            c.reply.send(Err(graph_failure(ok.error())));
            co_return;
        }
    } else if (const auto* add_member = std::get_if<C::AddMember>(&change)) {
        auto findings = validate_add_member(c.id, add_member->member);
        if (!findings.empty()) {
            c.reply.send(Err(std::move(findings.front())));
            co_return;
        }
    } else if (const auto* remove_member = std::get_if<C::RemoveMember>(&change)) {
        auto findings = validate_remove_member(c.id, remove_member->member);
        if (!findings.empty()) {
            c.reply.send(Err(std::move(findings.front())));
            co_return;
        }
    } else if (std::holds_alternative<C::SetPort>(change)) {
        targets = collect_port_walk_targets(c.id);
    }
    // The mark goes in before the task is spawned, and while c.change still holds its value: the
    // spawn moves it away. Changes without an edge mark nothing.
    if (auto pair = pending_pair(c.id, c.change)) {
        (pair->second ? pending_edge_adds_ : pending_edge_removes_).insert(pair->first);
    }
    (void)rt::spawn(ex_, apply_task(ctl->second, c.id, std::move(c.change), std::move(targets), std::move(c.reply),
                                    self_));
}

rt::Awaitable<void> RegistryActor::on(cmd::ApplyChangeFinished c) {
    using C = ConfigChange;
    // The mark is released first, whatever the result. After a success the edge goes into the
    // graph below, and after a failure it must no longer weigh on the checks of other changes.
    if (auto pair = pending_pair(c.id, c.change)) {
        (pair->second ? pending_edge_adds_ : pending_edge_removes_).erase(pair->first);
    }
    // The controller ran while other commands were handled: either end of
    // a new edge may have been deleted meanwhile, and an edge to a unit
    // that is gone must never be committed (nor saved).
    if (!c.failure) {
        // Only additions are tested. Removing an edge whose other end has gone still has to be
        // carried through.
        if (auto pair = pending_pair(c.id, c.change); pair && pair->second &&
                                                      (!units_.contains(pair->first.first) ||
                                                       !units_.contains(pair->first.second))) {
            c.failure = other_failure("unit not registered");
        }
    }
    if (!c.failure) {
        const auto& change = c.change.variant();
        // An edge lives in two places, the graph and the unit's own depends_on list, and both are
        // updated before the event goes out. The list gets at most one entry for a target, so
        // adding the same edge again does not lengthen it.
        const auto add_edge = [this](const UnitId& from, const UnitId& to, EdgeKind kind) {
            deps_.add_edge(from, to, kind);
            if (Unit* u = unit_mut(from)) {
                auto& edges = u->depends_on;
                if (std::none_of(edges.begin(), edges.end(), [&](const DependencyEdge& e) { return e.target == to; })) {
                    edges.push_back(DependencyEdge{to, kind});
                }
            }
            publish(UnitEvent::DependencyAdded{from, to});
        };
        const auto remove_edge = [this](const UnitId& from, const UnitId& to, EdgeKind kind) {
            deps_.remove_edge(from, to);
            if (Unit* u = unit_mut(from)) {
                // Entries are matched by target alone, so whatever kind the list holds for it
                // goes.
                std::erase_if(u->depends_on, [&](const DependencyEdge& e) { return e.target == to; });
            }
            publish(UnitEvent::DependencyRemoved{from, to});
            send_cascade(CascadeEvent{CascadeEvent::EdgeRemoved{from, to, kind}});
        };
        if (const auto* add = std::get_if<C::AddDependency>(&change)) {
            add_edge(c.id, add->on, EdgeKind::ServiceDependency);
        } else if (const auto* remove = std::get_if<C::RemoveDependency>(&change)) {
            // The kind is looked up before the call, because remove_edge drops the edge and the
            // cascade event still has to name its kind. An edge no longer in the graph is reported
            // as a service dependency.
            remove_edge(c.id, remove->on, deps_.edge_kind(c.id, remove->on).value_or(EdgeKind::ServiceDependency));
        } else if (const auto* add_member = std::get_if<C::AddMember>(&change)) {
            add_edge(c.id, add_member->member, EdgeKind::Membership);
            follow_members(c.id);
        } else if (const auto* remove_member = std::get_if<C::RemoveMember>(&change)) {
            // Asked again because the membership may have ended while the controller ran. In that
            // case no event is sent and no claim withdrawn a second time, but the stack still
            // follows its members.
            if (deps_.edge_kind(c.id, remove_member->member) == EdgeKind::Membership) {
                remove_edge(c.id, remove_member->member, EdgeKind::Membership);
                withdraw_claims(remove_member->member, ClaimRelease::LeftStack, Requester::stack(c.id));
            }
            follow_members(c.id);
        }
        // Reached by any successful change, with or without an edge, and before the caller is
        // answered.
        persist_snapshot();
    }
    c.reply.send(c.failure ? ControllerResult(Err(std::move(*c.failure))) : ControllerResult{});
    co_return;
}

// The checks that need only the actor's own state, shared by validation and dry run. Port
// conflicts need the controllers to be awaited, so for SetPort this just fills `targets`, and the
// task does the walk; for other changes `targets` stays as it was.
std::vector<UnitFailure> RegistryActor::graph_findings(const UnitId& id, const ConfigChange& change,
                                                      PortWalk& targets) const {
    using C = ConfigChange;
    std::vector<UnitFailure> findings;
    const auto& variant = change.variant();
    if (const auto* add_member = std::get_if<C::AddMember>(&variant)) {
        findings = validate_add_member(id, add_member->member);
    } else if (const auto* remove_member = std::get_if<C::RemoveMember>(&variant)) {
        findings = validate_remove_member(id, remove_member->member);
    } else if (const auto* add = std::get_if<C::AddDependency>(&variant)) {
        auto ok = deps_.validate_add_with_pending(id, add->on, EdgeKind::ServiceDependency, units_.contains(add->on),
                                                  containment_, pending_edge_adds_, pending_edge_removes_);
        if (ok) {
            const Unit* on = unit(add->on);
            // A valid edge to a failed unit still yields a finding, as the unit would not start
            // until the other recovers. Applying the change makes no such check, so this informs
            // the caller without blocking the change.
            if (on != nullptr && (on->lifecycle.is<Lifecycle::Failed>() || on->lifecycle.is<Lifecycle::Abandoned>())) {
                UnitFailure down(FailureKind{FailureKind::DependencyDown{add->on}});
                down.user_message = fmt::format(
                    "{} is currently failed. Adding this dependency means this unit won't start until {} recovers.",
                    on->display_name, on->display_name);
                findings.push_back(std::move(down));
            }
        } else if (ok.error() == GraphError::cycle()) {
            findings.push_back(UnitFailure(FailureKind{FailureKind::DependencyCycle{id, add->on}}));
        } else {
            findings.push_back(graph_failure(ok.error()));
        }
    } else if (std::holds_alternative<C::SetPort>(variant)) {
        targets = collect_port_walk_targets(id);
    }
    return findings;
}

// Validation marks no edge as pending, as nothing is going to be committed. It does see the edges
// that changes in flight have marked.
rt::Awaitable<void> RegistryActor::on(cmd::ValidateChange c) {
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
    PortWalk targets;
    // The change is read here before the spawn below moves it; the findings go along as the start
    // of the final list.
    std::vector<UnitFailure> findings = graph_findings(c.id, c.change, targets);
    (void)rt::spawn(ex_, validate_task(ctl->second, c.id, std::move(c.change), std::move(targets),
                                       std::move(findings), std::move(c.reply)));
}

// Takes the same road as ValidateChange, but the task also asks the controller what it foresees
// and can be ended early through the token.
rt::Awaitable<void> RegistryActor::on(cmd::DryRunChange c) {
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
    PortWalk targets;
    std::vector<UnitFailure> graph = graph_findings(c.id, c.change, targets);
    (void)rt::spawn(ex_, dry_run_change_task(ctl->second, c.id, std::move(c.change), std::move(targets),
                                             std::move(graph), std::move(c.token), std::move(c.reply)));
}

} // namespace tolvex::units
