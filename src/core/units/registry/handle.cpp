#include "core/units/registry/handle.hpp"

#include "core/units/registry/actor.hpp"

#include "core/units/registry/persist.hpp"


#include <algorithm>
#include <system_error>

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

// Sends Tick every 10 seconds (not at once) until the queue closes.
rt::Awaitable<void> registry_ticker(const rt::Clock* clock, rt::Sender<RegistryCommand> tx) {
    while (true) {
        co_await clock->sleep_for(std::chrono::seconds(10));
        RegistryCommand tick = cmd::Tick{};
        auto sent = co_await tx.send(std::move(tick));
        if (!sent) {
            co_return;
        }
    }
}

// For the commands without a reply: success once queued.
rt::Awaitable<RegistryResult<>> tell(rt::Sender<RegistryCommand> tx, RegistryCommand command) {
    auto sent = co_await tx.send(std::move(command));
    if (!sent) {
        co_return Err(RegistryError::unavailable());
    }
    co_return RegistryResult<>{};
}

// For the lifecycle verbs: the unavailable failure.
template <class T>
rt::Awaitable<Result<T, UnitFailure>> ask_verb(rt::Sender<RegistryCommand> tx, RegistryCommand command,
                                               rt::OneshotReceiver<Result<T, UnitFailure>> rx) {
    auto answer = co_await ask(std::move(tx), std::move(command), std::move(rx));
    if (!answer) {
        co_return Err(unavailable_failure());
    }
    co_return std::move(*answer);
}

} // namespace

std::pair<RegistryHandle, RegistryJoins> RegistryHandle::spawn(const rt::Executor& ex, rt::BlockingPool& pool,
                                                               const rt::Clock& clock,
                                                               const std::filesystem::path& units_dir) {
    return spawn_with_capacity(ex, pool, clock, units_dir, kPersistQueueCapacity);
}

std::pair<RegistryHandle, RegistryJoins> RegistryHandle::spawn_with_capacity(const rt::Executor& ex,
                                                                             rt::BlockingPool& pool,
                                                                             const rt::Clock& clock,
                                                                             const std::filesystem::path& units_dir,
                                                                             std::size_t persist_capacity) {
    // Trims the ledger, loads the document and indexes the ledger, with
    // their standard-error lines.
    StoredRegistry stored = load_stored_registry(units_dir);
    RegistrySeed seed;
    seed.units = std::move(stored.snapshot.units);
    seed.restart_state = std::move(stored.snapshot.restart_state);
    seed.latest_failures = std::move(stored.latest_failures);
    seed.stack_origins = std::move(stored.snapshot.stack_origins);
    seed.derived_stack_anchors = std::move(stored.snapshot.derived_stack_anchors);
    seed.derived_names_by_entrypoint = std::move(stored.snapshot.derived_names_by_entrypoint);
    return spawn_with_seed(ex, std::move(seed), clock, RegistryPersistence{&pool, units_dir, persist_capacity}, true);
}

std::pair<RegistryHandle, RegistryJoins> RegistryHandle::spawn_with_seed(const rt::Executor& ex, RegistrySeed seed,
                                                                         const rt::Clock& clock,
                                                                         std::optional<RegistryPersistence> persistence,
                                                                         bool ticker) {
    auto [tx, rx] = rt::channel<RegistryCommand>(kRegistryCommandCapacity);
    // The first receiver is dropped at once: subscribers come later.
    auto [events, first] = rt::broadcast<UnitEvent>(kUnitEventCapacity);
    auto counters = std::make_shared<RegistryCounters>();

    std::optional<PersistSender> persist_tx;
    std::optional<rt::JoinHandle<void>> writer;
    std::optional<rt::WatchReceiver<PersistenceHealth>> health;
    if (persistence) {
        auto [ptx, prx] = rt::channel<PersistRequest>(std::max<std::size_t>(persistence->capacity, 1));
        auto [health_tx, health_rx] = rt::watch(PersistenceHealth{});
        writer = spawn_persistence_writer(ex, *persistence->pool, clock, snapshot_path(persistence->units_dir),
                                          ledger_path(persistence->units_dir), std::move(prx), std::move(health_tx));
        persist_tx = std::move(ptx);
        health = std::move(health_rx);
    }

    auto actor = std::make_unique<RegistryActor>(ex, std::move(seed), std::move(rx), tx, events, counters,
                                                 std::move(persist_tx), clock);
    if (ticker) {
        actor->set_ticker(rt::spawn(ex, registry_ticker(&clock, tx)));
    }
    RegistryJoins joins{rt::spawn(ex, RegistryActor::run(std::move(actor))), std::move(writer), std::move(health)};
    return {RegistryHandle(std::move(tx), std::move(events), std::move(counters)), std::move(joins)};
}

rt::Awaitable<RegistryResult<>> RegistryHandle::register_controller(UnitKind kind, SharedController controller) const {
    co_return co_await tell(commands_, cmd::RegisterController(kind, std::move(controller)));
}

rt::Awaitable<RegistryResult<>> RegistryHandle::set_log_sink(std::optional<LogSink> sink) const {
    co_return co_await tell(commands_, cmd::SetLogSink(std::move(sink)));
}

rt::Awaitable<RegistryResult<>> RegistryHandle::set_unit_log_lifecycle_hook(
    std::shared_ptr<UnitLogLifecycleHook> hook) const {
    co_return co_await tell(commands_, cmd::SetUnitLogLifecycleHook(std::move(hook)));
}

rt::Awaitable<RegistryResult<>> RegistryHandle::set_cascade_sink(std::optional<CascadeSink> sink) const {
    co_return co_await tell(commands_, cmd::SetCascadeSink(std::move(sink)));
}

rt::Awaitable<RegistryResult<>> RegistryHandle::add_claim(UnitId id, Requester requester) const {
    co_return co_await tell(commands_, cmd::AddClaim(id, std::move(requester)));
}

rt::Awaitable<RegistryResult<>> RegistryHandle::register_or_update_unit(Unit unit) const {
    if (!unit.data_dir.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(unit.data_dir, ec);
        if (ec) {
            co_return Err(RegistryError::persistence(PersistenceError::io(IoError::from_errno(ec.value())).display()));
        }
    }
    auto [reply, rx] = rt::oneshot<RegistryResult<>>();
    co_return co_await ask_result<void>(commands_, cmd::RegisterOrUpdateUnit(std::move(unit), std::move(reply)),
                                        std::move(rx));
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

// ---- verbs

rt::Awaitable<ControllerResult> RegistryHandle::start_unit(UnitId id) const {
    co_return co_await start_unit_as(id, Requester::user());
}

rt::Awaitable<ControllerResult> RegistryHandle::start_unit_as(UnitId id, Requester requester) const {
    auto [reply, rx] = rt::oneshot<ControllerResult>();
    co_return co_await ask_verb<void>(commands_, cmd::Start(std::move(requester), id, std::move(reply)), std::move(rx));
}

rt::Awaitable<ControllerResult> RegistryHandle::stop_unit(UnitId id) const {
    auto [reply, rx] = rt::oneshot<ControllerResult>();
    co_return co_await ask_verb<void>(commands_, cmd::Stop(id, std::move(reply)), std::move(rx));
}

rt::Awaitable<ControllerResult> RegistryHandle::restart_unit(UnitId id) const {
    auto [reply, rx] = rt::oneshot<ControllerResult>();
    co_return co_await ask_verb<void>(commands_, cmd::Restart(id, std::move(reply)), std::move(rx));
}

rt::Awaitable<ControllerResult> RegistryHandle::retry_unit(UnitId id) const {
    auto [reply, rx] = rt::oneshot<ControllerResult>();
    co_return co_await ask_verb<void>(commands_, cmd::Retry(id, std::move(reply)), std::move(rx));
}

rt::Awaitable<DriveResult> RegistryHandle::drive_unit_to_running(UnitId id) const {
    auto [reply, rx] = rt::oneshot<DriveResult>();
    co_return co_await ask_verb<DriveOutcome>(commands_, cmd::DriveToRunning(id, std::move(reply)), std::move(rx));
}

rt::Awaitable<RegistryResult<DryRunOutcome>> RegistryHandle::dry_run_start(UnitId id) const {
    auto [reply, rx] = rt::oneshot<RegistryResult<DryRunOutcome>>();
    co_return co_await ask_result<DryRunOutcome>(commands_, cmd::DryRunStart(id, std::move(reply)), std::move(rx));
}

// ---- changes

rt::Awaitable<ControllerResult> RegistryHandle::apply_change(UnitId id, ConfigChange change) const {
    auto [reply, rx] = rt::oneshot<ControllerResult>();
    co_return co_await ask_verb<void>(commands_, cmd::ApplyChange(id, std::move(change), std::move(reply)),
                                      std::move(rx));
}

rt::Awaitable<RegistryResult<std::vector<UnitFailure>>> RegistryHandle::validate_change(UnitId id,
                                                                                      ConfigChange change) const {
    auto [reply, rx] = rt::oneshot<RegistryResult<std::vector<UnitFailure>>>();
    co_return co_await ask_result<std::vector<UnitFailure>>(
        commands_, cmd::ValidateChange(id, std::move(change), std::move(reply)), std::move(rx));
}

rt::Awaitable<RegistryResult<DryRunOutcome>> RegistryHandle::dry_run_change(UnitId id, ConfigChange change,
                                                                            rt::CancellationToken token) const {
    auto [reply, rx] = rt::oneshot<RegistryResult<DryRunOutcome>>();
    co_return co_await ask_result<DryRunOutcome>(
        commands_, cmd::DryRunChange(id, std::move(change), std::move(token), std::move(reply)), std::move(rx));
}

// ---- reports

rt::Awaitable<RegistryResult<std::uint64_t>> RegistryHandle::begin_run(UnitId id) const {
    auto [reply, rx] = rt::oneshot<std::uint64_t>();
    co_return co_await ask_value(commands_, cmd::BeginRun(id, std::move(reply)), std::move(rx));
}

rt::Awaitable<RegistryResult<>> RegistryHandle::report_started(UnitId id) const {
    co_return co_await report_started_inner(id, std::nullopt);
}

rt::Awaitable<RegistryResult<>> RegistryHandle::report_started_inner(UnitId id, std::optional<std::uint64_t> run) const {
    auto [reply, rx] = rt::oneshot<RegistryResult<>>();
    co_return co_await ask_result<void>(commands_, cmd::ReportStarted(id, run, std::move(reply)), std::move(rx));
}

rt::Awaitable<RegistryResult<>> RegistryHandle::report_starting_for_run(UnitId id, std::uint64_t run) const {
    auto [reply, rx] = rt::oneshot<RegistryResult<>>();
    co_return co_await ask_result<void>(commands_, cmd::ReportStarting(id, run, std::move(reply)), std::move(rx));
}

rt::Awaitable<RegistryResult<>> RegistryHandle::report_stopped(UnitId id) const {
    auto [reply, rx] = rt::oneshot<RegistryResult<>>();
    co_return co_await ask_result<void>(commands_, cmd::ReportStopped(id, std::nullopt, std::move(reply)),
                                        std::move(rx));
}

rt::Awaitable<RegistryResult<>> RegistryHandle::report_stopped_for_run(UnitId id, std::uint64_t run) const {
    auto [reply, rx] = rt::oneshot<RegistryResult<>>();
    co_return co_await ask_result<void>(commands_, cmd::ReportStopped(id, run, std::move(reply)), std::move(rx));
}

rt::Awaitable<RegistryResult<>> RegistryHandle::report_pending(UnitId id, UnitPending pending) const {
    auto [reply, rx] = rt::oneshot<RegistryResult<>>();
    auto boxed = std::make_unique<UnitPending>(std::move(pending));
    co_return co_await ask_result<void>(commands_, cmd::ReportPending(id, std::move(boxed), std::move(reply)),
                                        std::move(rx));
}

rt::Awaitable<RegistryResult<>> RegistryHandle::report_reloading(UnitId id) const {
    auto [reply, rx] = rt::oneshot<RegistryResult<>>();
    co_return co_await ask_result<void>(commands_, cmd::ReportReloading(id, std::move(reply)), std::move(rx));
}

rt::Awaitable<RegistryResult<>> RegistryHandle::report_reload_completed(UnitId id) const {
    auto [reply, rx] = rt::oneshot<RegistryResult<>>();
    co_return co_await ask_result<void>(commands_, cmd::ReportReloadCompleted(id, std::move(reply)), std::move(rx));
}

rt::Awaitable<RegistryResult<>> RegistryHandle::report_failure(UnitId id, UnitFailure failure) const {
    auto [reply, rx] = rt::oneshot<RegistryResult<>>();
    auto boxed = std::make_unique<UnitFailure>(std::move(failure));
    std::optional<Reply<RegistryResult<>>> with_reply(std::move(reply));
    co_return co_await ask_result<void>(
        commands_, cmd::ReportFailure(id, std::move(boxed), std::nullopt, std::move(with_reply)), std::move(rx));
}

rt::Awaitable<RegistryResult<>> RegistryHandle::report_failure_for_run(UnitId id, UnitFailure failure,
                                                                       std::uint64_t run) const {
    auto [reply, rx] = rt::oneshot<RegistryResult<>>();
    auto boxed = std::make_unique<UnitFailure>(std::move(failure));
    std::optional<Reply<RegistryResult<>>> with_reply(std::move(reply));
    co_return co_await ask_result<void>(commands_, cmd::ReportFailure(id, std::move(boxed), run, std::move(with_reply)),
                                        std::move(rx));
}

// ---- failures and health

rt::Awaitable<RegistryResult<>> RegistryHandle::clear_failure(UnitId id) const {
    auto [reply, rx] = rt::oneshot<RegistryResult<>>();
    co_return co_await ask_result<void>(commands_, cmd::ClearFailure(id, std::move(reply)), std::move(rx));
}

rt::Awaitable<RegistryResult<>> RegistryHandle::acknowledge_failure(UnitId id) const {
    auto [reply, rx] = rt::oneshot<RegistryResult<>>();
    co_return co_await ask_result<void>(commands_, cmd::AcknowledgeFailure(id, std::move(reply)), std::move(rx));
}

rt::Awaitable<RegistryResult<>> RegistryHandle::dismiss_failure(UnitId id) const {
    auto [reply, rx] = rt::oneshot<RegistryResult<>>();
    co_return co_await ask_result<void>(commands_, cmd::DismissFailure(id, std::move(reply)), std::move(rx));
}

rt::Awaitable<RegistryResult<bool>> RegistryHandle::clear_failure_if_triggered_by(UnitId id, UnitId trigger) const {
    auto [reply, rx] = rt::oneshot<RegistryResult<bool>>();
    co_return co_await ask_result<bool>(commands_, cmd::ClearFailureIfTriggeredBy(id, trigger, std::move(reply)),
                                        std::move(rx));
}

rt::Awaitable<RegistryResult<bool>> RegistryHandle::dismiss_failure_if_triggered_by(UnitId id, UnitId trigger) const {
    auto [reply, rx] = rt::oneshot<RegistryResult<bool>>();
    co_return co_await ask_result<bool>(commands_, cmd::DismissFailureIfTriggeredBy(id, trigger, std::move(reply)),
                                        std::move(rx));
}

rt::Awaitable<RegistryResult<>> RegistryHandle::set_health(UnitId id, Health health) const {
    auto [reply, rx] = rt::oneshot<RegistryResult<>>();
    co_return co_await ask_result<void>(commands_, cmd::SetHealth(id, std::move(health), std::move(reply)),
                                        std::move(rx));
}

rt::Awaitable<RegistryResult<>> RegistryHandle::push_signal(UnitId id, DegradationSignal signal) const {
    auto [reply, rx] = rt::oneshot<RegistryResult<>>();
    co_return co_await ask_result<void>(commands_, cmd::PushSignal(id, std::move(signal), std::move(reply)),
                                        std::move(rx));
}

rt::Awaitable<RegistryResult<>> RegistryHandle::remove_signal(SignalKind kind, UnitId id) const {
    auto [reply, rx] = rt::oneshot<RegistryResult<>>();
    co_return co_await ask_result<void>(commands_, cmd::RemoveSignal(kind, id, std::move(reply)), std::move(rx));
}

rt::Awaitable<RegistryResult<>> RegistryHandle::remove_signal_matching(SignalKind kind, UnitId id, UnitId other) const {
    auto [reply, rx] = rt::oneshot<RegistryResult<>>();
    co_return co_await ask_result<void>(commands_, cmd::RemoveSignalMatching(kind, id, other, std::move(reply)),
                                        std::move(rx));
}

// ---- queries

rt::Awaitable<RegistryResult<std::vector<AffectedUnitRef>>> RegistryHandle::affected_units(UnitId id) const {
    auto [reply, rx] = rt::oneshot<RegistryResult<std::vector<AffectedUnitRef>>>();
    co_return co_await ask_result<std::vector<AffectedUnitRef>>(commands_, cmd::AffectedUnits(id, std::move(reply)),
                                                                std::move(rx));
}

rt::Awaitable<RegistryResult<FailureChainResponse>> RegistryHandle::failure_chain(UnitId id) const {
    auto [reply, rx] = rt::oneshot<RegistryResult<FailureChainResponse>>();
    co_return co_await ask_result<FailureChainResponse>(commands_, cmd::FailureChain(id, std::move(reply)),
                                                        std::move(rx));
}

rt::Awaitable<RegistryResult<std::set<Requester>>> RegistryHandle::claims_for(UnitId id) const {
    auto [reply, rx] = rt::oneshot<std::set<Requester>>();
    co_return co_await ask_value(commands_, cmd::ClaimsFor(id, std::move(reply)), std::move(rx));
}

rt::Awaitable<std::map<UnitId, std::vector<UnitId>>> RegistryHandle::consequential_stop_claims() const {
    auto [reply, rx] = rt::oneshot<std::map<UnitId, std::vector<UnitId>>>();
    auto answer = co_await ask(commands_, cmd::ConsequentialStopClaims(std::move(reply)), std::move(rx));
    co_return answer ? std::move(*answer) : std::map<UnitId, std::vector<UnitId>>{};
}

// ---- stack bookkeeping

rt::Awaitable<RegistryResult<>> RegistryHandle::record_stack_origin(UnitId stack, stacks::StackOrigin origin) const {
    co_return co_await tell(commands_, cmd::RecordStackOrigin(stack, origin));
}

rt::Awaitable<std::map<UnitId, stacks::StackOrigin>> RegistryHandle::stack_origins() const {
    auto [reply, rx] = rt::oneshot<std::map<UnitId, stacks::StackOrigin>>();
    auto answer = co_await ask(commands_, cmd::StackOrigins(std::move(reply)), std::move(rx));
    co_return answer ? std::move(*answer) : std::map<UnitId, stacks::StackOrigin>{};
}

rt::Awaitable<RegistryResult<>> RegistryHandle::set_derived_anchor(UnitId stack, UnitId entrypoint,
                                                                   std::string base) const {
    co_return co_await tell(commands_, cmd::SetDerivedAnchor(stack, entrypoint, std::move(base)));
}

rt::Awaitable<RegistryResult<>> RegistryHandle::record_derived_rename(UnitId stack, std::string name) const {
    co_return co_await tell(commands_, cmd::RecordDerivedRename(stack, std::move(name)));
}

rt::Awaitable<std::map<UnitId, std::string>> RegistryHandle::derived_name_overrides() const {
    auto [reply, rx] = rt::oneshot<std::map<UnitId, std::string>>();
    auto answer = co_await ask(commands_, cmd::DerivedNameOverrides(std::move(reply)), std::move(rx));
    co_return answer ? std::move(*answer) : std::map<UnitId, std::string>{};
}

rt::Awaitable<void> RegistryHandle::add_derived_wiring(std::vector<cmd::DerivedEdge> edges) const {
    auto [reply, rx] = rt::oneshot<Ack>();
    co_await ask_ack(commands_, cmd::AddDerivedWiring(std::move(edges), std::move(reply)), std::move(rx));
}

rt::Awaitable<void> RegistryHandle::reconcile_derived_stack_topology(UnitId stack, std::vector<UnitId> members,
                                                                     std::vector<cmd::DerivedEdge> wiring) const {
    auto [reply, rx] = rt::oneshot<Ack>();
    co_await ask_ack(commands_,
                     cmd::ReconcileDerivedStackTopology(stack, std::move(members), std::move(wiring), std::move(reply)),
                     std::move(rx));
}

// ---- persistence

rt::Awaitable<RegistryResult<>> RegistryHandle::request_snapshot() const {
    auto [reply, rx] = rt::oneshot<Ack>();
    auto answer = co_await ask(commands_, cmd::RequestSnapshot(std::move(reply)), std::move(rx));
    if (!answer) {
        co_return Err(RegistryError::unavailable());
    }
    co_return RegistryResult<>{};
}

rt::Awaitable<void> RegistryHandle::flush_persistence() const {
    auto [reply, rx] = rt::oneshot<Ack>();
    co_await ask_ack(commands_, cmd::FlushPersistence(std::move(reply)), std::move(rx));
}

rt::Awaitable<RegistryResult<>> RegistryHandle::purge_unit_failures(UnitId id) const {
    auto [reply, rx] = rt::oneshot<RegistryResult<>>();
    co_return co_await ask_result<void>(commands_, cmd::PurgeUnitFailures(id, std::move(reply)), std::move(rx));
}

} // namespace tolvex::units
