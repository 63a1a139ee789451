#pragma once

// The messages of the registry actor's command queue. A request carries the
// sending side of its own one-shot reply; the actor answers exactly once, or
// drops the sender when it cannot answer (the caller then sees the registry
// as unavailable). Commands without a reply are fire-and-forget.
//
// Every command struct has a constructor, so a command can be built inside
// a co_await expression without meeting the compiler fault described in
// runtime/executor.hpp.

#include "core/runtime/oneshot.hpp"
#include "core/units/controller.hpp"
#include "core/units/id.hpp"
#include "core/units/kind.hpp"
#include "core/units/registry/error.hpp"
#include "core/units/unit.hpp"

#include <map>
#include <optional>
#include <variant>
#include <vector>

namespace tolvex::units {

template <class T>
using Reply = rt::OneshotSender<T>;

// The empty acknowledgement.
struct Ack {};

using UnitMap = std::map<UnitId, Unit>;
using KindMap = std::map<UnitId, UnitKind>;

namespace cmd {

struct RegisterController {
    RegisterController(UnitKind k, SharedController c) : kind(k), controller(std::move(c)) {}
    UnitKind kind;
    SharedController controller;
};
struct RegisterUnit {
    RegisterUnit(Unit u, Reply<RegistryResult<>> r) : unit(std::move(u)), reply(std::move(r)) {}
    Unit unit;
    Reply<RegistryResult<>> reply;
};
struct UnregisterUnit {
    UnregisterUnit(UnitId i, Reply<RegistryResult<>> r) : id(i), reply(std::move(r)) {}
    UnitId id;
    Reply<RegistryResult<>> reply;
};
struct DeleteUnit {
    DeleteUnit(UnitId i, Reply<RegistryResult<>> r) : id(i), reply(std::move(r)) {}
    UnitId id;
    Reply<RegistryResult<>> reply;
};
struct Start {
    Start(Requester q, UnitId i, Reply<ControllerResult> r) : requester(std::move(q)), id(i), reply(std::move(r)) {}
    Requester requester;
    UnitId id;
    Reply<ControllerResult> reply;
};
struct Stop {
    Stop(UnitId i, Reply<ControllerResult> r) : id(i), reply(std::move(r)) {}
    UnitId id;
    Reply<ControllerResult> reply;
};
struct Restart {
    Restart(UnitId i, Reply<ControllerResult> r) : id(i), reply(std::move(r)) {}
    UnitId id;
    Reply<ControllerResult> reply;
};
struct SnapshotUnits {
    explicit SnapshotUnits(Reply<UnitMap> r) : reply(std::move(r)) {}
    Reply<UnitMap> reply;
};
struct KindsOf {
    KindsOf(std::vector<UnitId> i, Reply<KindMap> r) : ids(std::move(i)), reply(std::move(r)) {}
    std::vector<UnitId> ids;
    Reply<KindMap> reply;
};
struct AddDependency {
    AddDependency(UnitId f, UnitId t, Reply<RegistryResult<>> r) : from(f), to(t), reply(std::move(r)) {}
    UnitId from;
    UnitId to;
    Reply<RegistryResult<>> reply;
};
struct RemoveDependency {
    RemoveDependency(UnitId f, UnitId t, Reply<Ack> r) : from(f), to(t), reply(std::move(r)) {}
    UnitId from;
    UnitId to;
    Reply<Ack> reply;
};
struct SetParent {
    SetParent(UnitId c, UnitId p, Reply<RegistryResult<>> r) : child(c), parent(p), reply(std::move(r)) {}
    UnitId child;
    UnitId parent;
    Reply<RegistryResult<>> reply;
};
struct ClearParent {
    ClearParent(UnitId c, Reply<Ack> r) : child(c), reply(std::move(r)) {}
    UnitId child;
    Reply<Ack> reply;
};
// The graph queries: which one is chosen by `query`.
struct GraphQuery {
    enum class Query { DependenciesOf, DependentsOf, ChildrenOf, TopoSortForStart, TopoSortForStop };
    GraphQuery(Query q, std::vector<UnitId> i, Reply<std::vector<UnitId>> r)
        : query(q), ids(std::move(i)), reply(std::move(r)) {}
    Query query;
    // One id for the per-unit queries, the roots for the sorts.
    std::vector<UnitId> ids;
    Reply<std::vector<UnitId>> reply;
};
struct ParentOf {
    ParentOf(UnitId c, Reply<std::optional<UnitId>> r) : child(c), reply(std::move(r)) {}
    UnitId child;
    Reply<std::optional<UnitId>> reply;
};
// Sent by the lifecycle tasks when the controller's operation has ended.
struct LifecycleFinished {
    enum class Verb { Start, Stop, Restart };
    LifecycleFinished(Verb v, UnitId i, std::optional<UnitFailure> f) : verb(v), id(i), failure(std::move(f)) {}
    Verb verb;
    UnitId id;
    std::optional<UnitFailure> failure;
};
struct Shutdown {
    explicit Shutdown(Reply<Ack> r) : reply(std::move(r)) {}
    Reply<Ack> reply;
};

} // namespace cmd

struct RegistryCommand {
    using Variant = std::variant<cmd::RegisterController, cmd::RegisterUnit, cmd::UnregisterUnit,
                                 cmd::DeleteUnit, cmd::SnapshotUnits, cmd::KindsOf, cmd::AddDependency,
                                 cmd::RemoveDependency, cmd::SetParent, cmd::ClearParent,
                                 cmd::GraphQuery, cmd::ParentOf, cmd::Shutdown>;

    template <class C>
    RegistryCommand(C c) // NOLINT(google-explicit-constructor): each command is a RegistryCommand
        : value(std::move(c)) {}

    Variant value;
};

} // namespace tolvex::units
