#include "core/units/registry/handle.hpp"

#include "core/units/registry/actor.hpp"

namespace tolvex::units {

namespace {

// Queues `command` (waiting for room) and awaits its reply; none when the
// queue is closed or the reply was dropped without an answer.
template <class T>
rt::Awaitable<std::optional<T>> ask(rt::Sender<RegistryCommand> tx, RegistryCommand command,
                                    rt::OneshotReceiver<T> rx) {
    auto sent = co_await tx.send(std::move(command));
    if (!sent) {
        co_return std::nullopt;
    }
    auto answer = co_await rx.recv();
    if (!answer) {
        co_return std::nullopt;
    }
    co_return std::optional<T>(std::move(*answer));
}

// For replies that are already a RegistryResult.
template <class T>
rt::Awaitable<RegistryResult<T>> ask_result(rt::Sender<RegistryCommand> tx, RegistryCommand command,
                                            rt::OneshotReceiver<RegistryResult<T>> rx) {
    auto answer = co_await ask(std::move(tx), std::move(command), std::move(rx));
    if (!answer) {
        co_return Err(RegistryError::unavailable());
    }
    co_return std::move(*answer);
}

// For plain replies that cannot fail but for an unavailable registry.
template <class T>
rt::Awaitable<RegistryResult<T>> ask_value(rt::Sender<RegistryCommand> tx, RegistryCommand command,
                                           rt::OneshotReceiver<T> rx) {
    auto answer = co_await ask(std::move(tx), std::move(command), std::move(rx));
    if (!answer) {
        co_return Err(RegistryError::unavailable());
    }
    co_return RegistryResult<T>(std::move(*answer));
}

// For acknowledgements: done either way.
rt::Awaitable<void> ask_ack(rt::Sender<RegistryCommand> tx, RegistryCommand command, rt::OneshotReceiver<Ack> rx) {
    co_await ask(std::move(tx), std::move(command), std::move(rx));
}

} // namespace

std::pair<RegistryHandle, RegistryJoins> RegistryHandle::spawn_with_seed(const rt::Executor& ex, RegistrySeed seed) {
    auto [tx, rx] = rt::channel<RegistryCommand>(kRegistryCommandCapacity);
    // The first receiver is dropped at once: subscribers come later.
    auto [events, first] = rt::broadcast<UnitEvent>(kUnitEventCapacity);
    auto counters = std::make_shared<RegistryCounters>();
    auto actor = std::make_unique<RegistryActor>(ex, std::move(seed), std::move(rx), tx, events, counters);
    RegistryJoins joins{rt::spawn(ex, RegistryActor::run(std::move(actor)))};
    return {RegistryHandle(std::move(tx), std::move(events), std::move(counters)), std::move(joins)};
}

rt::Awaitable<RegistryResult<>> RegistryHandle::register_controller(UnitKind kind, SharedController controller) const {
    auto tx = commands_;
    RegistryCommand command = cmd::RegisterController(kind, std::move(controller));
    auto sent = co_await tx.send(std::move(command));
    if (!sent) {
        co_return Err(RegistryError::unavailable());
    }
    co_return RegistryResult<>{};
}

rt::Awaitable<RegistryResult<>> RegistryHandle::register_unit(Unit unit) const {
    auto [reply, rx] = rt::oneshot<RegistryResult<>>();
    co_return co_await ask_result<void>(commands_, cmd::RegisterUnit(std::move(unit), std::move(reply)), std::move(rx));
}

rt::Awaitable<RegistryResult<>> RegistryHandle::unregister_unit(UnitId id) const {
    auto [reply, rx] = rt::oneshot<RegistryResult<>>();
    co_return co_await ask_result<void>(commands_, cmd::UnregisterUnit(id, std::move(reply)), std::move(rx));
}

rt::Awaitable<RegistryResult<>> RegistryHandle::delete_unit(UnitId id) const {
    auto [reply, rx] = rt::oneshot<RegistryResult<>>();
    co_return co_await ask_result<void>(commands_, cmd::DeleteUnit(id, std::move(reply)), std::move(rx));
}

rt::Awaitable<RegistryResult<>> RegistryHandle::add_dependency(UnitId from, UnitId to) const {
    auto [reply, rx] = rt::oneshot<RegistryResult<>>();
    co_return co_await ask_result<void>(commands_, cmd::AddDependency(from, to, std::move(reply)), std::move(rx));
}

rt::Awaitable<void> RegistryHandle::remove_dependency(UnitId from, UnitId to) const {
    auto [reply, rx] = rt::oneshot<Ack>();
    co_await ask_ack(commands_, cmd::RemoveDependency(from, to, std::move(reply)), std::move(rx));
}

rt::Awaitable<RegistryResult<>> RegistryHandle::set_parent(UnitId child, UnitId parent) const {
    auto [reply, rx] = rt::oneshot<RegistryResult<>>();
    co_return co_await ask_result<void>(commands_, cmd::SetParent(child, parent, std::move(reply)), std::move(rx));
}

rt::Awaitable<void> RegistryHandle::clear_parent(UnitId child) const {
    auto [reply, rx] = rt::oneshot<Ack>();
    co_await ask_ack(commands_, cmd::ClearParent(child, std::move(reply)), std::move(rx));
}

rt::Awaitable<RegistryResult<UnitMap>> RegistryHandle::snapshot() const {
    auto [reply, rx] = rt::oneshot<UnitMap>();
    co_return co_await ask_value(commands_, cmd::SnapshotUnits(std::move(reply)), std::move(rx));
}

rt::Awaitable<RegistryResult<KindMap>> RegistryHandle::kinds_of(std::vector<UnitId> ids) const {
    auto [reply, rx] = rt::oneshot<KindMap>();
    co_return co_await ask_value(commands_, cmd::KindsOf(std::move(ids), std::move(reply)), std::move(rx));
}

rt::Awaitable<RegistryResult<std::vector<UnitId>>> RegistryHandle::graph_query(cmd::GraphQuery::Query query,
                                                                               std::vector<UnitId> ids) const {
    auto [reply, rx] = rt::oneshot<std::vector<UnitId>>();
    co_return co_await ask_value(commands_, cmd::GraphQuery(query, std::move(ids), std::move(reply)), std::move(rx));
}

rt::Awaitable<RegistryResult<std::vector<UnitId>>> RegistryHandle::dependencies_of(UnitId id) const {
    co_return co_await graph_query(cmd::GraphQuery::Query::DependenciesOf, std::vector<UnitId>(1, id));
}

rt::Awaitable<RegistryResult<std::vector<UnitId>>> RegistryHandle::dependents_of(UnitId id) const {
    co_return co_await graph_query(cmd::GraphQuery::Query::DependentsOf, std::vector<UnitId>(1, id));
}

rt::Awaitable<RegistryResult<std::vector<UnitId>>> RegistryHandle::children_of(UnitId id) const {
    co_return co_await graph_query(cmd::GraphQuery::Query::ChildrenOf, std::vector<UnitId>(1, id));
}

rt::Awaitable<RegistryResult<std::vector<UnitId>>> RegistryHandle::topo_sort_for_start(std::vector<UnitId> ids) const {
    co_return co_await graph_query(cmd::GraphQuery::Query::TopoSortForStart, std::move(ids));
}

rt::Awaitable<RegistryResult<std::vector<UnitId>>> RegistryHandle::topo_sort_for_stop(std::vector<UnitId> ids) const {
    co_return co_await graph_query(cmd::GraphQuery::Query::TopoSortForStop, std::move(ids));
}

rt::Awaitable<RegistryResult<std::optional<UnitId>>> RegistryHandle::parent_of(UnitId id) const {
    auto [reply, rx] = rt::oneshot<std::optional<UnitId>>();
    co_return co_await ask_value(commands_, cmd::ParentOf(id, std::move(reply)), std::move(rx));
}

rt::Awaitable<void> RegistryHandle::shutdown() const {
    auto [reply, rx] = rt::oneshot<Ack>();
    co_await ask_ack(commands_, cmd::Shutdown(std::move(reply)), std::move(rx));
}

} // namespace tolvex::units
