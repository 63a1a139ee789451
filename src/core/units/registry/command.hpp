#pragma once

// The messages of the registry actor's command queue. A request carries the
// sending side of its own one-shot reply; the actor answers exactly once, or
// drops the sender when it cannot answer (the caller then sees the registry
// as unavailable). Commands without a reply are fire-and-forget.
//
// Every command struct has a constructor, so a command can be built inside
// a co_await expression without meeting the compiler fault described in
// runtime/executor.hpp.

#include "core/logs/lifecycle_hook.hpp"
#include "core/logs/types.hpp"
#include "core/runtime/cancel.hpp"
#include "core/runtime/channel.hpp"
#include "core/runtime/oneshot.hpp"
#include "core/stacks/origin.hpp"
#include "core/units/controller.hpp"
#include "core/units/id.hpp"
#include "core/units/kind.hpp"
#include "core/units/lifecycle.hpp"
#include "core/units/registry/cascade_event.hpp"
#include "core/units/registry/error.hpp"
#include "core/units/registry/outcome.hpp"
#include "core/units/registry/types.hpp"
#include "core/units/unit.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <variant>
#include <vector>

namespace tolvex::units {

template <class T>
using Reply = rt::OneshotSender<T>;

using VerbReply = Reply<ControllerResult>;
using DriveReply = Reply<DriveResult>;

namespace cmd {

// One unit id and a reply: the shape of most requests. `Tag` tells them apart.
template <class Tag, class T>
struct UnitRequest {
    UnitRequest(UnitId i, Reply<T> r) : id(i), reply(std::move(r)) {}
    UnitId id;
    Reply<T> reply;
};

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
struct RegisterOrUpdateUnit {
    RegisterOrUpdateUnit(Unit u, Reply<RegistryResult<>> r) : unit(std::move(u)), reply(std::move(r)) {}
    Unit unit;
    Reply<RegistryResult<>> reply;
};
using UnregisterUnit = UnitRequest<struct UnregisterTag, RegistryResult<>>;
using DeleteUnit = UnitRequest<struct DeleteTag, RegistryResult<>>;
struct Start {
    Start(Requester q, UnitId i, VerbReply r) : requester(std::move(q)), id(i), reply(std::move(r)) {}
    Requester requester;
    UnitId id;
    VerbReply reply;
};
using Stop = UnitRequest<struct StopTag, ControllerResult>;
using Restart = UnitRequest<struct RestartTag, ControllerResult>;
using Retry = UnitRequest<struct RetryTag, ControllerResult>;
struct DriveToRunning {
    DriveToRunning(UnitId i, std::optional<std::uint64_t> n, Reply<DriveResult> r)
        : id(i), pending_run(n), reply(std::move(r)) {}
    UnitId id;
    // The run a start outside the registry marked the unit pending for,
    // when that start hands on to this drive.
    std::optional<std::uint64_t> pending_run;
    Reply<DriveResult> reply;
};
struct AddClaim {
    AddClaim(UnitId i, Requester q) : id(i), requester(std::move(q)) {}
    UnitId id;
    Requester requester;
};
// Sent by the verb-claim task when the verb it watched failed.
struct WithdrawClaim {
    WithdrawClaim(UnitId i, Requester q) : id(i), requester(std::move(q)) {}
    UnitId id;
    Requester requester;
};
using ClaimsFor = UnitRequest<struct ClaimsForTag, std::set<Requester>>;
struct ConsequentialStopClaims {
    explicit ConsequentialStopClaims(Reply<std::map<UnitId, std::vector<UnitId>>> r) : reply(std::move(r)) {}
    Reply<std::map<UnitId, std::vector<UnitId>>> reply;
};
using FailureChain = UnitRequest<struct FailureChainTag, RegistryResult<FailureChainResponse>>;
using AffectedUnits = UnitRequest<struct AffectedTag, RegistryResult<std::vector<AffectedUnitRef>>>;
using DryRunStart = UnitRequest<struct DryRunStartTag, RegistryResult<DryRunOutcome>>;
struct ReportFailure {
    ReportFailure(UnitId i, std::unique_ptr<UnitFailure> f, std::optional<std::uint64_t> g,
                  std::optional<Reply<RegistryResult<>>> r)
        : id(i), failure(std::move(f)), run(g), reply(std::move(r)) {}
    UnitId id;
    std::unique_ptr<UnitFailure> failure;
    std::optional<std::uint64_t> run;
    std::optional<Reply<RegistryResult<>>> reply;
};
using DismissFailure = UnitRequest<struct DismissTag, RegistryResult<>>;
struct ReportStarted {
    ReportStarted(UnitId i, std::optional<std::uint64_t> g, Reply<RegistryResult<>> r)
        : id(i), run(g), reply(std::move(r)) {}
    UnitId id;
    std::optional<std::uint64_t> run;
    Reply<RegistryResult<>> reply;
};
struct ReportStarting {
    ReportStarting(UnitId i, std::uint64_t g, Reply<RegistryResult<>> r) : id(i), run(g), reply(std::move(r)) {}
    UnitId id;
    std::uint64_t run;
    Reply<RegistryResult<>> reply;
};
struct ReportStopped {
    ReportStopped(UnitId i, std::uint64_t g, Reply<RegistryResult<>> r) : id(i), run(g), reply(std::move(r)) {}
    UnitId id;
    std::uint64_t run;
    Reply<RegistryResult<>> reply;
};
// A stop asked for outside the registry, made while `run` was current;
// `withdraw` when nobody wants the unit afterwards (false for a restart's).
struct StopRequested {
    StopRequested(UnitId i, std::uint64_t g, bool w, Reply<RegistryResult<bool>> r)
        : id(i), run(g), withdraw(w), reply(std::move(r)) {}
    UnitId id;
    std::uint64_t run;
    bool withdraw;
    Reply<RegistryResult<bool>> reply;
};
using CurrentRun = UnitRequest<struct CurrentRunTag, std::uint64_t>;
// The start of a restart whose stop was reported has ended, with a run of
// its own or without one.
using RestartStartEnded = UnitRequest<struct RestartStartEndedTag, bool>;
struct ReportPending {
    ReportPending(UnitId i, std::unique_ptr<UnitPending> p, std::optional<std::uint64_t> n, Reply<RegistryResult<>> r)
        : id(i), pending(std::move(p)), run(n), reply(std::move(r)) {}
    UnitId id;
    std::unique_ptr<UnitPending> pending;
    // The run of the start that waits while the unit is pending, if one does.
    std::optional<std::uint64_t> run;
    Reply<RegistryResult<>> reply;
};
using BeginRun = UnitRequest<struct BeginRunTag, std::uint64_t>;
struct PendingStartStopped {
    PendingStartStopped(UnitId i, std::uint64_t n, Reply<bool> r) : id(i), run(n), reply(std::move(r)) {}
    UnitId id;
    std::uint64_t run;
    Reply<bool> reply;
};
using ClearFailure = UnitRequest<struct ClearTag, RegistryResult<>>;
using AcknowledgeFailure = UnitRequest<struct AckFailureTag, RegistryResult<>>;
struct ClearFailureIfTriggeredBy {
    ClearFailureIfTriggeredBy(UnitId i, UnitId t, Reply<RegistryResult<bool>> r)
        : id(i), trigger(t), reply(std::move(r)) {}
    UnitId id;
    UnitId trigger;
    Reply<RegistryResult<bool>> reply;
};
struct DismissFailureIfTriggeredBy {
    DismissFailureIfTriggeredBy(UnitId i, UnitId t, Reply<RegistryResult<bool>> r)
        : id(i), trigger(t), reply(std::move(r)) {}
    UnitId id;
    UnitId trigger;
    Reply<RegistryResult<bool>> reply;
};
struct SnapshotUnits {
    explicit SnapshotUnits(Reply<UnitMap> r) : reply(std::move(r)) {}
    Reply<UnitMap> reply;
};
// Whether the daemon's stop has begun (every start that ends from then on
// ends stopped); with `begin`, it has now. Answered with the state after.
struct Closing {
    Closing(bool b, Reply<bool> r) : begin(b), reply(std::move(r)) {}
    bool begin = false;
    Reply<bool> reply;
};
struct PendingStarts {
    explicit PendingStarts(Reply<std::set<UnitId>> r) : reply(std::move(r)) {}
    Reply<std::set<UnitId>> reply;
};
struct SetHealth {
    SetHealth(UnitId i, Health h, Reply<RegistryResult<>> r) : id(i), health(std::move(h)), reply(std::move(r)) {}
    UnitId id;
    Health health;
    Reply<RegistryResult<>> reply;
};
struct PushSignal {
    PushSignal(UnitId i, DegradationSignal s, Reply<RegistryResult<>> r)
        : id(i), signal(std::move(s)), reply(std::move(r)) {}
    UnitId id;
    DegradationSignal signal;
    Reply<RegistryResult<>> reply;
};
struct RemoveSignal {
    RemoveSignal(SignalKind k, UnitId i, Reply<RegistryResult<>> r) : kind(k), id(i), reply(std::move(r)) {}
    SignalKind kind;
    UnitId id;
    Reply<RegistryResult<>> reply;
};
struct RemoveSignalMatching {
    RemoveSignalMatching(SignalKind k, UnitId i, UnitId o, Reply<RegistryResult<>> r)
        : kind(k), id(i), other(o), reply(std::move(r)) {}
    SignalKind kind;
    UnitId id;
    UnitId other;
    Reply<RegistryResult<>> reply;
};
using ReportReloading = UnitRequest<struct ReloadingTag, RegistryResult<>>;
using ReportReloadCompleted = UnitRequest<struct ReloadCompletedTag, RegistryResult<>>;
struct KindsOf {
    KindsOf(std::vector<UnitId> i, Reply<KindMap> r) : ids(std::move(i)), reply(std::move(r)) {}
    std::vector<UnitId> ids;
    Reply<KindMap> reply;
};
struct SetLogSink {
    explicit SetLogSink(std::optional<LogSink> s) : sink(std::move(s)) {}
    std::optional<LogSink> sink;
};
struct SetUnitLogLifecycleHook {
    explicit SetUnitLogLifecycleHook(std::shared_ptr<UnitLogLifecycleHook> h) : hook(std::move(h)) {}
    std::shared_ptr<UnitLogLifecycleHook> hook;
};
struct SetCascadeSink {
    explicit SetCascadeSink(std::optional<CascadeSink> s) : sink(std::move(s)) {}
    std::optional<CascadeSink> sink;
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
struct ApplyChange {
    ApplyChange(UnitId i, ConfigChange ch, VerbReply r) : id(i), change(std::move(ch)), reply(std::move(r)) {}
    UnitId id;
    ConfigChange change;
    VerbReply reply;
};
struct ValidateChange {
    ValidateChange(UnitId i, ConfigChange ch, Reply<RegistryResult<std::vector<UnitFailure>>> r)
        : id(i), change(std::move(ch)), reply(std::move(r)) {}
    UnitId id;
    ConfigChange change;
    Reply<RegistryResult<std::vector<UnitFailure>>> reply;
};
struct DryRunChange {
    DryRunChange(UnitId i, ConfigChange ch, rt::CancellationToken t, Reply<RegistryResult<DryRunOutcome>> r)
        : id(i), change(std::move(ch)), token(std::move(t)), reply(std::move(r)) {}
    UnitId id;
    ConfigChange change;
    rt::CancellationToken token;
    Reply<RegistryResult<DryRunOutcome>> reply;
};
// Sent by the apply task once the controller has answered.
struct ApplyChangeFinished {
    ApplyChangeFinished(UnitId i, ConfigChange ch, std::optional<UnitFailure> f, VerbReply r)
        : id(i), change(std::move(ch)), failure(std::move(f)), reply(std::move(r)) {}
    UnitId id;
    ConfigChange change;
    std::optional<UnitFailure> failure;
    VerbReply reply;
};
// Sent by the registry ticker every 10 seconds.
struct Tick {};
// Sent by a retry timer when its delay has passed.
struct ScheduledRetryFire {
    ScheduledRetryFire(std::uint32_t g, UnitId i) : generation(g), id(i) {}
    std::uint32_t generation;
    UnitId id;
};
struct RecordStackOrigin {
    RecordStackOrigin(UnitId s, stacks::StackOrigin o) : stack(s), origin(o) {}
    UnitId stack;
    stacks::StackOrigin origin;
};
struct StackOrigins {
    explicit StackOrigins(Reply<std::map<UnitId, stacks::StackOrigin>> r) : reply(std::move(r)) {}
    Reply<std::map<UnitId, stacks::StackOrigin>> reply;
};
struct SetDerivedAnchor {
    SetDerivedAnchor(UnitId s, UnitId e, std::string b) : stack(s), entrypoint(e), base(std::move(b)) {}
    UnitId stack;
    UnitId entrypoint;
    std::string base;
};
struct RecordDerivedRename {
    RecordDerivedRename(UnitId s, std::string n) : stack(s), name(std::move(n)) {}
    UnitId stack;
    std::string name;
};
struct DerivedNameOverrides {
    explicit DerivedNameOverrides(Reply<std::map<UnitId, std::string>> r) : reply(std::move(r)) {}
    Reply<std::map<UnitId, std::string>> reply;
};
struct AddDerivedWiring {
    AddDerivedWiring(std::vector<DerivedEdge> e, Reply<Ack> r) : edges(std::move(e)), reply(std::move(r)) {}
    std::vector<DerivedEdge> edges;
    Reply<Ack> reply;
};
struct ReconcileDerivedStackTopology {
    ReconcileDerivedStackTopology(UnitId s, std::vector<UnitId> m, std::vector<DerivedEdge> w, Reply<Ack> r)
        : stack(s), members(std::move(m)), wiring(std::move(w)), reply(std::move(r)) {}
    UnitId stack;
    std::vector<UnitId> members;
    std::vector<DerivedEdge> wiring;
    Reply<Ack> reply;
};
struct FlushPersistence {
    explicit FlushPersistence(Reply<Result<void, std::string>> r) : reply(std::move(r)) {}
    Reply<Result<void, std::string>> reply;
};
struct RequestSnapshot {
    explicit RequestSnapshot(Reply<Ack> r) : reply(std::move(r)) {}
    Reply<Ack> reply;
};
using PurgeUnitFailures = UnitRequest<struct PurgeTag, RegistryResult<>>;
struct Shutdown {
    explicit Shutdown(Reply<Ack> r) : reply(std::move(r)) {}
    Reply<Ack> reply;
};

} // namespace cmd

struct RegistryCommand {
    using Variant =
        std::variant<cmd::RegisterController, cmd::RegisterUnit, cmd::RegisterOrUpdateUnit, cmd::UnregisterUnit,
                     cmd::DeleteUnit, cmd::Start, cmd::Stop, cmd::Restart, cmd::Retry, cmd::DriveToRunning,
                     cmd::AddClaim, cmd::WithdrawClaim, cmd::ClaimsFor, cmd::ConsequentialStopClaims,
                     cmd::FailureChain, cmd::AffectedUnits, cmd::DryRunStart, cmd::ReportFailure, cmd::DismissFailure,
                     cmd::ReportStarted, cmd::ReportStarting, cmd::ReportStopped, cmd::StopRequested, cmd::CurrentRun, cmd::RestartStartEnded, cmd::ReportPending,
                     cmd::BeginRun, cmd::PendingStartStopped, cmd::ClearFailure, cmd::AcknowledgeFailure, cmd::ClearFailureIfTriggeredBy,
                     cmd::DismissFailureIfTriggeredBy, cmd::SnapshotUnits, cmd::Closing, cmd::PendingStarts, cmd::SetHealth, cmd::PushSignal,
                     cmd::RemoveSignal, cmd::RemoveSignalMatching, cmd::ReportReloading,
                     cmd::ReportReloadCompleted, cmd::KindsOf, cmd::SetLogSink, cmd::SetUnitLogLifecycleHook,
                     cmd::SetCascadeSink, cmd::AddDependency, cmd::RemoveDependency, cmd::SetParent,
                     cmd::ClearParent, cmd::GraphQuery, cmd::ParentOf, cmd::LifecycleFinished, cmd::Tick,
                     cmd::ScheduledRetryFire, cmd::ApplyChange, cmd::ValidateChange, cmd::DryRunChange,
                     cmd::ApplyChangeFinished, cmd::RecordStackOrigin, cmd::StackOrigins,
                     cmd::SetDerivedAnchor, cmd::RecordDerivedRename, cmd::DerivedNameOverrides,
                     cmd::AddDerivedWiring, cmd::ReconcileDerivedStackTopology, cmd::FlushPersistence, cmd::RequestSnapshot,
                     cmd::PurgeUnitFailures, cmd::Shutdown>;

    // Every constructor, the move and the destructor of this variant of every command
    // are compiled once, in command.cpp, where the converting constructor is
    // instantiated for each command: compiled inline, the variant's
    // machinery filled every file that sends or handles a command.
    template <class C>
    RegistryCommand(C c); // NOLINT(google-explicit-constructor): each command is a RegistryCommand
    RegistryCommand(RegistryCommand&& other) noexcept;
    RegistryCommand& operator=(RegistryCommand&& other) noexcept;
    RegistryCommand(const RegistryCommand&) = delete;
    RegistryCommand& operator=(const RegistryCommand&) = delete;
    ~RegistryCommand();

    Variant value;
};

} // namespace tolvex::units
