/*
 * Turns requests about unit failures, health, derived stack data and persistence into registry
 * commands and hands back what the registry answers. The usual path makes a oneshot pair, moves
 * the sending end into the command and gives the receiver to an ask helper, which queues the
 * command and waits. How an unavailable registry shows depends on the method: an error, an empty
 * map, or nothing at all for the acknowledged calls. Methods that must look at the answer first
 * are coroutines; the others return the helper's awaitable directly.
 */
#include "core/units/registry/handle_channels.hpp"


namespace tolvex::units {

// ---- failures and health

rt::Awaitable<RegistryResult<>> RegistryHandle::clear_failure(UnitId id) const {
    // The sending end has to leave with the command: if the command is dropped unanswered, its
    // reply goes with it, rx yields nothing and ask_or reports the registry as unavailable.
    auto [reply, rx] = rt::oneshot<RegistryResult<>>();
    return handle_detail::ask_result<void>(commands(), cmd::ClearFailure(id, std::move(reply)), std::move(rx));
}

rt::Awaitable<RegistryResult<>> RegistryHandle::acknowledge_failure(UnitId id) const {
    auto [reply, rx] = rt::oneshot<RegistryResult<>>();
    return handle_detail::ask_result<void>(commands(), cmd::AcknowledgeFailure(id, std::move(reply)), std::move(rx));
}

rt::Awaitable<RegistryResult<>> RegistryHandle::dismiss_failure(UnitId id) const {
    auto [reply, rx] = rt::oneshot<RegistryResult<>>();
    return handle_detail::ask_result<void>(commands(), cmd::DismissFailure(id, std::move(reply)), std::move(rx));
}

// Both ids have the same type, so swapping them compiles: the unit comes first, then the trigger.
// An answer of false is a successful result holding false, so test the result before its value.
rt::Awaitable<RegistryResult<bool>> RegistryHandle::clear_failure_if_triggered_by(UnitId id, UnitId trigger) const {
    auto [reply, rx] = rt::oneshot<RegistryResult<bool>>();
    return handle_detail::ask_result<bool>(commands(), cmd::ClearFailureIfTriggeredBy(id, trigger, std::move(reply)),
                                        std::move(rx));
}

rt::Awaitable<RegistryResult<bool>> RegistryHandle::dismiss_failure_if_triggered_by(UnitId id, UnitId trigger) const {
    auto [reply, rx] = rt::oneshot<RegistryResult<bool>>();
    return handle_detail::ask_result<bool>(commands(), cmd::DismissFailureIfTriggeredBy(id, trigger, std::move(reply)),
                                        std::move(rx));
}

rt::Awaitable<RegistryResult<>> RegistryHandle::set_health(UnitId id, Health health) const {
    auto [reply, rx] = rt::oneshot<RegistryResult<>>();
    return handle_detail::ask_result<void>(commands(), cmd::SetHealth(id, std::move(health), std::move(reply)),
                                        std::move(rx));
}

rt::Awaitable<RegistryResult<>> RegistryHandle::push_signal(UnitId id, DegradationSignal signal) const {
    auto [reply, rx] = rt::oneshot<RegistryResult<>>();
    return handle_detail::ask_result<void>(commands(), cmd::PushSignal(id, std::move(signal), std::move(reply)),
                                        std::move(rx));
}

// The kind comes before the id, the reverse of push_signal's order.
rt::Awaitable<RegistryResult<>> RegistryHandle::remove_signal(SignalKind kind, UnitId id) const {
    auto [reply, rx] = rt::oneshot<RegistryResult<>>();
    return handle_detail::ask_result<void>(commands(), cmd::RemoveSignal(kind, id, std::move(reply)), std::move(rx));
}

rt::Awaitable<RegistryResult<>> RegistryHandle::remove_signal_matching(SignalKind kind, UnitId id, UnitId other) const {
    auto [reply, rx] = rt::oneshot<RegistryResult<>>();
    return handle_detail::ask_result<void>(commands(), cmd::RemoveSignalMatching(kind, id, other, std::move(reply)),
                                        std::move(rx));
}

// ---- stack bookkeeping

rt::Awaitable<RegistryResult<>> RegistryHandle::record_stack_origin(UnitId stack, stacks::StackOrigin origin) const {
    // No reply travels with this command, so success means only that it was queued; the caller
    // never hears whether the registry applied it.
    return handle_detail::tell(commands(), cmd::RecordStackOrigin(stack, origin));
}

rt::Awaitable<std::map<UnitId, stacks::StackOrigin>> RegistryHandle::stack_origins() const {
    auto [reply, rx] = rt::oneshot<std::map<UnitId, stacks::StackOrigin>>();
    // Awaited here because the optional from ask must become a plain map. The body reads
    // commands() through this, so the handle must still exist when the coroutine starts running.
    auto answer = co_await handle_detail::ask(commands(), cmd::StackOrigins(std::move(reply)), std::move(rx));
    // An unavailable registry gives an empty map, which the caller cannot tell from one with no
    // origins recorded.
    co_return answer ? std::move(*answer) : std::map<UnitId, stacks::StackOrigin>{};
}

rt::Awaitable<RegistryResult<>> RegistryHandle::set_derived_anchor(UnitId stack, UnitId entrypoint,
                                                                   std::string base) const {
    return handle_detail::tell(commands(), cmd::SetDerivedAnchor(stack, entrypoint, std::move(base)));
}

rt::Awaitable<RegistryResult<>> RegistryHandle::record_derived_rename(UnitId stack, std::string name) const {
    return handle_detail::tell(commands(), cmd::RecordDerivedRename(stack, std::move(name)));
}

rt::Awaitable<std::map<UnitId, std::string>> RegistryHandle::derived_name_overrides() const {
    auto [reply, rx] = rt::oneshot<std::map<UnitId, std::string>>();
    auto answer = co_await handle_detail::ask(commands(), cmd::DerivedNameOverrides(std::move(reply)), std::move(rx));
    co_return answer ? std::move(*answer) : std::map<UnitId, std::string>{};
}

// ask_ack finishes with or without an acknowledgement, so completion is no proof that the edges
// were added.
rt::Awaitable<void> RegistryHandle::add_derived_wiring(std::vector<cmd::DerivedEdge> edges) const {
    auto [reply, rx] = rt::oneshot<Ack>();
    return handle_detail::ask_ack(commands(), cmd::AddDerivedWiring(std::move(edges), std::move(reply)), std::move(rx));
}

rt::Awaitable<void> RegistryHandle::reconcile_derived_stack_topology(UnitId stack, std::vector<UnitId> members,
                                                                     std::vector<cmd::DerivedEdge> wiring) const {
    auto [reply, rx] = rt::oneshot<Ack>();
    return handle_detail::ask_ack(commands(),
                     cmd::ReconcileDerivedStackTopology(stack, std::move(members), std::move(wiring), std::move(reply)),
                     std::move(rx));
}

// ---- persistence

rt::Awaitable<RegistryResult<>> RegistryHandle::request_snapshot() const {
    auto [reply, rx] = rt::oneshot<Ack>();
    // The Ack carries no outcome, so the one failure reported here is an unavailable registry.
    auto answer = co_await handle_detail::ask(commands(), cmd::RequestSnapshot(std::move(reply)), std::move(rx));
    if (!answer) {
        co_return Err(RegistryError::unavailable());
    }
    co_return RegistryResult<>{};
}

rt::Awaitable<RegistryResult<>> RegistryHandle::flush_persistence() const {
    auto [reply, rx] = rt::oneshot<Result<void, std::string>>();
    auto answer = co_await handle_detail::ask(commands(), cmd::FlushPersistence(std::move(reply)), std::move(rx));
    if (!answer) {
        co_return Err(RegistryError::unavailable());
    }
    // The optional is engaged here, so this tests the inner result. A reply of Err("disk full")
    // passes the first check, fails this one and returns as a persistence error with that text; a
    // dropped reply never gets this far.
    if (!*answer) {
        co_return Err(RegistryError::persistence(std::move(*answer).error()));
    }
    co_return RegistryResult<>{};
}

rt::Awaitable<RegistryResult<>> RegistryHandle::purge_unit_failures(UnitId id) const {
    auto [reply, rx] = rt::oneshot<RegistryResult<>>();
    return handle_detail::ask_result<void>(commands(), cmd::PurgeUnitFailures(id, std::move(reply)), std::move(rx));
}

} // namespace tolvex::units
