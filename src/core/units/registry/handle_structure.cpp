/*
 * Carries the requests that set up the registry and shape its unit graph, and the queries that
 * read it back. Setters built on tell report only that their command was queued, while requests
 * with a reply wait for the registry's answer. The reply type picks the helper: ask_result when
 * the registry can itself answer with an error, ask_value for a plain value, ask_ack when there is
 * nothing to return. register_or_update_unit also touches the file system before it queues
 * anything.
 */
#include "core/units/registry/handle_channels.hpp"
#include "core/units/registry/persist.hpp"

#include <filesystem>
#include <system_error>

namespace tolvex::units {

rt::Awaitable<RegistryResult<>> RegistryHandle::register_controller(UnitKind kind, SharedController controller) const {
    return handle_detail::tell(commands(), cmd::RegisterController(kind, std::move(controller)));
}

// The optional is passed on as it is, so an empty one is also sent as a command rather than
// skipped.
rt::Awaitable<RegistryResult<>> RegistryHandle::set_log_sink(std::optional<LogSink> sink) const {
    return handle_detail::tell(commands(), cmd::SetLogSink(std::move(sink)));
}

rt::Awaitable<RegistryResult<>> RegistryHandle::set_unit_log_lifecycle_hook(
    std::shared_ptr<UnitLogLifecycleHook> hook) const {
    return handle_detail::tell(commands(), cmd::SetUnitLogLifecycleHook(std::move(hook)));
}

rt::Awaitable<RegistryResult<>> RegistryHandle::set_cascade_sink(std::optional<CascadeSink> sink) const {
    return handle_detail::tell(commands(), cmd::SetCascadeSink(std::move(sink)));
}

rt::Awaitable<RegistryResult<>> RegistryHandle::add_claim(UnitId id, Requester requester) const {
    return handle_detail::tell(commands(), cmd::AddClaim(id, std::move(requester)));
}

// A coroutine, unlike register_unit, because it can return early with a directory error. The
// directory is made first, so a unit whose data_dir cannot be created never reaches the registry;
// a directory made here stays even if the registry then refuses the unit.
rt::Awaitable<RegistryResult<>> RegistryHandle::register_or_update_unit(Unit unit) const {
    if (!unit.data_dir.empty()) {
        std::error_code ec;
        // Creates missing parents too, and an existing directory is no error, so updating a unit
        // passes here again. The error_code form reports file system failures through ec instead
        // of throwing. The call blocks the thread that runs this coroutine.
        std::filesystem::create_directories(unit.data_dir, ec);
        if (ec) {
            co_return Err(RegistryError::persistence(PersistenceError::io(IoError::from_errno(ec.value())).display()));
        }
    }
    auto [reply, rx] = rt::oneshot<RegistryResult<>>();
    // The unit may be moved away only now, after its data_dir has been read.
    co_return co_await handle_detail::ask_result<void>(commands(), cmd::RegisterOrUpdateUnit(std::move(unit), std::move(reply)),
                                        std::move(rx));
}

rt::Awaitable<RegistryResult<>> RegistryHandle::register_unit(Unit unit) const {
    auto [reply, rx] = rt::oneshot<RegistryResult<>>();
    return handle_detail::ask_result<void>(commands(), cmd::RegisterUnit(std::move(unit), std::move(reply)), std::move(rx));
}

rt::Awaitable<RegistryResult<>> RegistryHandle::unregister_unit(UnitId id) const {
    auto [reply, rx] = rt::oneshot<RegistryResult<>>();
    return handle_detail::ask_result<void>(commands(), cmd::UnregisterUnit(id, std::move(reply)), std::move(rx));
}

rt::Awaitable<RegistryResult<>> RegistryHandle::delete_unit(UnitId id) const {
    auto [reply, rx] = rt::oneshot<RegistryResult<>>();
    return handle_detail::ask_result<void>(commands(), cmd::DeleteUnit(id, std::move(reply)), std::move(rx));
}

rt::Awaitable<RegistryResult<>> RegistryHandle::add_dependency(UnitId from, UnitId to) const {
    auto [reply, rx] = rt::oneshot<RegistryResult<>>();
    return handle_detail::ask_result<void>(commands(), cmd::AddDependency(from, to, std::move(reply)), std::move(rx));
}

// Unlike add_dependency, this waits for a bare Ack: no error reaches the caller, not even for an
// unavailable registry.
rt::Awaitable<void> RegistryHandle::remove_dependency(UnitId from, UnitId to) const {
    auto [reply, rx] = rt::oneshot<Ack>();
    return handle_detail::ask_ack(commands(), cmd::RemoveDependency(from, to, std::move(reply)), std::move(rx));
}

rt::Awaitable<RegistryResult<>> RegistryHandle::set_parent(UnitId child, UnitId parent) const {
    auto [reply, rx] = rt::oneshot<RegistryResult<>>();
    return handle_detail::ask_result<void>(commands(), cmd::SetParent(child, parent, std::move(reply)), std::move(rx));
}

rt::Awaitable<void> RegistryHandle::clear_parent(UnitId child) const {
    auto [reply, rx] = rt::oneshot<Ack>();
    return handle_detail::ask_ack(commands(), cmd::ClearParent(child, std::move(reply)), std::move(rx));
}

rt::Awaitable<RegistryResult<UnitMap>> RegistryHandle::snapshot() const {
    auto [reply, rx] = rt::oneshot<UnitMap>();
    return handle_detail::ask_value(commands(), cmd::SnapshotUnits(std::move(reply)), std::move(rx));
}

// Shares the Closing command with is_closing; the flag is true here and false there. The bool that
// comes back is the registry's answer, and the outer result tells whether there was an answer at
// all.
rt::Awaitable<RegistryResult<bool>> RegistryHandle::begin_closing() const {
    auto [reply, rx] = rt::oneshot<bool>();
    return handle_detail::ask_value(commands(), cmd::Closing(true, std::move(reply)), std::move(rx));
}

rt::Awaitable<RegistryResult<bool>> RegistryHandle::is_closing() const {
    auto [reply, rx] = rt::oneshot<bool>();
    return handle_detail::ask_value(commands(), cmd::Closing(false, std::move(reply)), std::move(rx));
}

rt::Awaitable<RegistryResult<std::set<UnitId>>> RegistryHandle::pending_starts() const {
    auto [reply, rx] = rt::oneshot<std::set<UnitId>>();
    return handle_detail::ask_value(commands(), cmd::PendingStarts(std::move(reply)), std::move(rx));
}

rt::Awaitable<RegistryResult<KindMap>> RegistryHandle::kinds_of(std::vector<UnitId> ids) const {
    auto [reply, rx] = rt::oneshot<KindMap>();
    return handle_detail::ask_value(commands(), cmd::KindsOf(std::move(ids), std::move(reply)), std::move(rx));
}

namespace {

// tx may be a reference because this is a plain function: ask_value takes its own sender by value
// before the return. As a coroutine it would keep only the reference, which could dangle by the
// time the body runs.
rt::Awaitable<RegistryResult<std::vector<UnitId>>> graph_query(const rt::Sender<RegistryCommand>& tx,
                                                               cmd::GraphQuery::Query query, std::vector<UnitId> ids) {
    auto [reply, rx] = rt::oneshot<std::vector<UnitId>>();
    return handle_detail::ask_value(tx, cmd::GraphQuery(query, std::move(ids), std::move(reply)), std::move(rx));
}

} // namespace

rt::Awaitable<RegistryResult<std::vector<UnitId>>> RegistryHandle::dependencies_of(UnitId id) const {
    // The parentheses give a vector with one element, id, because GraphQuery takes a list even for
    // a single unit.
    return graph_query(commands(), cmd::GraphQuery::Query::DependenciesOf, std::vector<UnitId>(1, id));
}

rt::Awaitable<RegistryResult<std::vector<UnitId>>> RegistryHandle::dependents_of(UnitId id) const {
    return graph_query(commands(), cmd::GraphQuery::Query::DependentsOf, std::vector<UnitId>(1, id));
}

rt::Awaitable<RegistryResult<std::vector<UnitId>>> RegistryHandle::children_of(UnitId id) const {
    return graph_query(commands(), cmd::GraphQuery::Query::ChildrenOf, std::vector<UnitId>(1, id));
}

// The ids go on in the caller's order, duplicates included; the sorting is left to the registry.
rt::Awaitable<RegistryResult<std::vector<UnitId>>> RegistryHandle::topo_sort_for_start(std::vector<UnitId> ids) const {
    return graph_query(commands(), cmd::GraphQuery::Query::TopoSortForStart, std::move(ids));
}

rt::Awaitable<RegistryResult<std::vector<UnitId>>> RegistryHandle::topo_sort_for_stop(std::vector<UnitId> ids) const {
    return graph_query(commands(), cmd::GraphQuery::Query::TopoSortForStop, std::move(ids));
}

// There are three outcomes: an error when the registry is unavailable, a success with an empty
// optional, and a success with an id. Check the result before the optional.
rt::Awaitable<RegistryResult<std::optional<UnitId>>> RegistryHandle::parent_of(UnitId id) const {
    auto [reply, rx] = rt::oneshot<std::optional<UnitId>>();
    return handle_detail::ask_value(commands(), cmd::ParentOf(id, std::move(reply)), std::move(rx));
}

// ---- queries

rt::Awaitable<RegistryResult<std::vector<AffectedUnitRef>>> RegistryHandle::affected_units(UnitId id) const {
    // The reply type is already a RegistryResult, so an error sent by the registry reaches the
    // caller unchanged; ask_result only adds the unavailable one.
    auto [reply, rx] = rt::oneshot<RegistryResult<std::vector<AffectedUnitRef>>>();
    return handle_detail::ask_result<std::vector<AffectedUnitRef>>(commands(), cmd::AffectedUnits(id, std::move(reply)),
                                                                std::move(rx));
}

rt::Awaitable<RegistryResult<FailureChainResponse>> RegistryHandle::failure_chain(UnitId id) const {
    auto [reply, rx] = rt::oneshot<RegistryResult<FailureChainResponse>>();
    return handle_detail::ask_result<FailureChainResponse>(commands(), cmd::FailureChain(id, std::move(reply)),
                                                        std::move(rx));
}

rt::Awaitable<RegistryResult<std::set<Requester>>> RegistryHandle::claims_for(UnitId id) const {
    auto [reply, rx] = rt::oneshot<std::set<Requester>>();
    return handle_detail::ask_value(commands(), cmd::ClaimsFor(id, std::move(reply)), std::move(rx));
}

rt::Awaitable<std::map<UnitId, std::vector<UnitId>>> RegistryHandle::consequential_stop_claims() const {
    auto [reply, rx] = rt::oneshot<std::map<UnitId, std::vector<UnitId>>>();
    auto answer = co_await handle_detail::ask(commands(), cmd::ConsequentialStopClaims(std::move(reply)), std::move(rx));
    // Falls back to an empty map when the registry is unavailable, where claims_for returns an
    // error, so an empty answer here does not prove that there are no claims.
    co_return answer ? std::move(*answer) : std::map<UnitId, std::vector<UnitId>>{};
}

} // namespace tolvex::units
