// The unit registry's costs with 1 000 registered units.
//
//   registry_requests/<request>     round trips through the handle: 32
//                                   client tasks on an io_context run by
//                                   three threads, each sending requests one
//                                   after another; items/s is requests per
//                                   second (start_stop: a start or a stop
//                                   of an own service, alternately)
//   BM_SaveRegistryDocument         encoding and atomically replacing
//                                   registry.json with a 1 000-unit snapshot
//   BM_PersistSnapshotAndFlush      the same through the persistence writer:
//                                   offer the snapshot, flush, wait for the
//                                   acknowledgement
//   BM_OneStateChange               the actor's own cost of one state change
//                                   (a health change of one unit, with the
//                                   snapshot it queues for the writer) when
//                                   one of the 1 000 units holds a failure
//                                   with full output tails
//   BM_SnapshotQuery                the actor's cost of answering snapshot()
//                                   over the same units

#include "core/persistence/persistence.hpp"
#include "core/runtime/blocking.hpp"
#include "core/runtime/channel.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/executor.hpp"
#include "core/runtime/oneshot.hpp"
#include "core/runtime/watch.hpp"
#include "core/units/registry/actor.hpp"
#include "core/units/registry/handle.hpp"
#include "core/units/registry/joins.hpp"
#include "core/units/registry/persist.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace {

using namespace tolvex;
using namespace tolvex::units;

constexpr std::size_t kUnits = 1000;
constexpr int kThreads = 3;
constexpr int kClients = 32;
constexpr int kRequestsPerClient = 64;

std::filesystem::path bench_dir() {
    char tmpl[] = "/tmp/tolvex-registry-bench-XXXXXX";
    const char* dir = ::mkdtemp(tmpl);
    if (dir == nullptr) std::abort();
    return dir;
}

// Controllers that answer every call at once.
class TrivialController final : public UnitController {
public:
    rt::Awaitable<ControllerResult> start(UnitId) const override { co_return ControllerResult{}; }
    rt::Awaitable<ControllerResult> stop(UnitId) const override { co_return ControllerResult{}; }
    rt::Awaitable<std::vector<UnitFailure>> dry_run_change(UnitId, ConfigChange) const override {
        co_return std::vector<UnitFailure>{};
    }
    rt::Awaitable<ControllerResult> apply_change(UnitId, ConfigChange) const override { co_return ControllerResult{}; }
};

// 1 000 units as a daemon might hold them: projects, each with two services
// it depends on and a data directory; every tenth project has restarted.
RegistrySnapshot thousand_units() {
    RegistrySnapshot s;
    UnitId project;
    std::vector<UnitId> services;
    for (std::size_t i = 0; i < kUnits; ++i) {
        Unit u;
        u.id = UnitId(Uuid::new_v4());
        u.lifecycle = Lifecycle::idle();
        u.health = Health::nominal();
        u.data_dir = "/home/dev/.local/share/tolvex/units/" + u.id.to_string();
        if (i % 3 == 0) {
            u.kind = UnitKind::Project;
            u.display_name = "project-" + std::to_string(i);
            project = u.id;
            if (i % 30 == 0) {
                s.restart_state[u.id] = AttemptStateOnDisk{3};
            }
        } else {
            u.kind = UnitKind::Service;
            u.display_name = "service-" + std::to_string(i);
            u.parent = project;
            s.units.edit(project)->depends_on.push_back({u.id, EdgeKind::ServiceDependency});
        }
        s.units.emplace(u.id, std::move(u));
    }
    return s;
}

// A registry over the 1 000 units on `io`, with trivial controllers.
struct RegistryFixture {
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work =
        boost::asio::make_work_guard(io);
    rt::RealClock clock;
    std::vector<UnitId> ids;
    std::vector<UnitId> services;
    std::optional<RegistryHandle> reg;
    RegistryJoins joins;
    std::vector<std::thread> threads;

    RegistryFixture() {
        RegistrySeed seed;
        seed.units = thousand_units().units;
        for (const auto& [id, unit] : seed.units) {
            ids.push_back(id);
            if (unit.kind == UnitKind::Service) {
                services.push_back(id);
            }
        }
        auto [h, j] = RegistryHandle::spawn_with_seed(io.get_executor(), std::move(seed), clock);
        reg.emplace(std::move(h));
        joins = std::move(j);
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([this] { io.run(); });
        }
        auto ctl = std::make_shared<TrivialController>();
        for (UnitKind kind : {UnitKind::Project, UnitKind::Service}) {
            wait(reg->register_controller(kind, ctl));
        }
    }
    ~RegistryFixture() {
        wait([](RegistryHandle r) -> rt::Awaitable<bool> {
            co_await r.shutdown();
            co_return true;
        }(*reg));
        work.reset();
        io.stop();
        for (auto& t : threads) {
            t.join();
        }
    }

    template <class T>
    T wait(rt::Awaitable<T> task) {
        auto promise = std::make_shared<std::promise<T>>();
        auto future = promise->get_future();
        auto body = [](rt::Awaitable<T> t, std::shared_ptr<std::promise<T>> p) -> rt::Awaitable<void> {
            p->set_value(co_await std::move(t));
        };
        (void)rt::spawn(io.get_executor(), body(std::move(task), promise));
        return future.get();
    }
};

enum class Request { KindsOf, SetHealth, ReportStarted, StartStop };

rt::Awaitable<void> client(RegistryHandle reg, const std::vector<UnitId>& ids, const std::vector<UnitId>& services,
                           std::size_t first, Request request, std::atomic<int>& failures) {
    for (int i = 0; i < kRequestsPerClient; ++i) {
        const UnitId& id = ids[(first + static_cast<std::size_t>(i) * 7) % ids.size()];
        bool ok = false;
        switch (request) {
        case Request::KindsOf: {
            std::vector<UnitId> one{id};
            auto r = co_await reg.kinds_of(std::move(one));
            ok = r && r->size() == 1;
            break;
        }
        case Request::SetHealth: {
            Health health = (i % 2 == 0) ? Health::unknown() : Health::nominal();
            auto r = co_await reg.set_health(id, std::move(health));
            ok = r.has_value();
            break;
        }
        case Request::ReportStarted: {
            auto r = co_await reg.report_started(id);
            ok = r.has_value();
            break;
        }
        case Request::StartStop: {
            // A service of this client's own (first % kClients differs
            // between the clients of a round; services have no
            // dependencies): start it, then stop it. Both verbs call the
            // controller.
            const std::size_t own = first % kClients + kClients * (static_cast<std::size_t>(i / 2) % 20);
            const UnitId& service = services[own];
            ControllerResult r;
            if (i % 2 == 0) {
                r = co_await reg.start_unit(service);
            } else {
                r = co_await reg.stop_unit(service);
            }
            ok = r.has_value();
            break;
        }
        }
        failures += ok ? 0 : 1;
    }
}

void registry_requests(benchmark::State& state, Request request) {
    RegistryFixture f;
    std::atomic<int> failures{0};
    std::size_t round = 0;
    for (auto _ : state) {
        // Shared with the clients: the last one may still be inside
        // set_value when the wait returns.
        struct Round {
            std::atomic<int> left{kClients};
            std::promise<void> all_done;
        };
        auto shared = std::make_shared<Round>();
        auto done = shared->all_done.get_future();
        auto body = [](rt::Awaitable<void> c, std::shared_ptr<Round> r) -> rt::Awaitable<void> {
            co_await std::move(c);
            if (--r->left == 0) {
                r->all_done.set_value();
            }
        };
        for (int c = 0; c < kClients; ++c) {
            const std::size_t first = (round * kClients + static_cast<std::size_t>(c)) * 31;
            (void)rt::spawn(f.io.get_executor(),
                            body(client(*f.reg, f.ids, f.services, first, request, failures), shared));
        }
        done.wait();
        ++round;
    }
    if (failures.load() != 0) {
        state.SkipWithError("a request failed");
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kClients * kRequestsPerClient);
}

BENCHMARK_CAPTURE(registry_requests, kinds_of, Request::KindsOf)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(registry_requests, set_health, Request::SetHealth)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(registry_requests, report_started, Request::ReportStarted)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(registry_requests, start_stop, Request::StartStop)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_SaveRegistryDocument(benchmark::State& state) {
    const auto dir = bench_dir();
    const auto path = snapshot_path(dir / "units");
    std::filesystem::create_directories(path.parent_path());
    const RegistrySnapshot snapshot = thousand_units();
    for (auto _ : state) {
        auto r = persistence::save_document(path, snapshot);
        if (!r) {
            state.SkipWithError("save failed");
            break;
        }
    }
    state.counters["bytes"] = static_cast<double>(std::filesystem::file_size(path));
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SaveRegistryDocument)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_PersistSnapshotAndFlush(benchmark::State& state) {
    const auto dir = bench_dir();
    const auto units_dir = dir / "units";
    boost::asio::io_context io;
    rt::BlockingPool pool(1);
    rt::RealClock clock;
    auto [tx, rx] = rt::channel<PersistRequest>(kPersistQueueCapacity);
    auto [health_tx, health_rx] = rt::watch(PersistenceHealth{});
    auto writer = spawn_persistence_writer(io.get_executor(), pool, clock, snapshot_path(units_dir),
                                           ledger_path(units_dir), std::move(rx), std::move(health_tx));
    const RegistrySnapshot snapshot = thousand_units();
    for (auto _ : state) {
        // The actor hands over its own copy; taking it is not the writer's work.
        state.PauseTiming();
        RegistrySnapshot copy = snapshot;
        state.ResumeTiming();
        auto [ack, acked] = rt::oneshot<Result<void, std::string>>();
        if (!offer_snapshot(tx, std::move(copy), std::nullopt) ||
            !tx.try_send(PersistRequest(PersistRequest::Flush(std::move(ack))))) {
            state.SkipWithError("queue refused");
            break;
        }
        bool got = false;
        while (!got) {
            io.restart();
            if (io.run_one() == 0) {
                std::this_thread::yield();
            }
            got = acked.try_recv().has_value();
        }
    }
    if (!std::holds_alternative<PersistenceHealth::Healthy>(health_rx.borrow().value)) {
        state.SkipWithError("writer reported a failing write");
    }
    tx = {};
    io.restart();
    io.run();
    pool.join();
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_PersistSnapshotAndFlush)->UseRealTime()->Unit(benchmark::kMillisecond);

// The 1 000 units, the first of them failed with a crash whose output
// tail is full (64 KiB for each of the two streams), held both by its
// lifecycle and as its last failure, and known as its latest failure.
RegistrySeed seed_with_failed_unit() {
    RegistrySeed seed;
    seed.units = thousand_units().units;
    const UnitId failing = seed.units.begin()->first;
    std::string tail;
    while (tail.size() < 2 * 64 * 1024) {
        tail += "Error: listen EADDRINUSE: address already in use 127.0.0.1:5173 at Server.setupListenHandle\n";
    }
    UnitFailure failure(FailureKind::crashed(1, WireDuration{12, 0}, tail));
    Unit unit = seed.units.begin()->second;
    unit.lifecycle = Lifecycle::failed(failure);
    unit.last_failure = failure;
    seed.units.insert_or_assign(failing, std::move(unit));
    seed.latest_failures.emplace(failing, std::move(failure));
    return seed;
}

// An actor over those units, driven directly on one thread; its snapshots
// go to a queue the benchmark empties (dropping them is part of the cost).
struct ActorFixture {
    boost::asio::io_context io;
    rt::RealClock clock;
    std::optional<rt::Receiver<PersistRequest>> persisted;
    std::unique_ptr<RegistryActor> actor;
    UnitId target;

    ActorFixture() {
        RegistrySeed seed = seed_with_failed_unit();
        target = std::next(seed.units.begin(), 500)->first;
        auto [tx, rx] = rt::channel<RegistryCommand>(kRegistryCommandCapacity);
        auto [events, first] = rt::broadcast<UnitEvent>(kUnitEventCapacity);
        auto [ptx, prx] = rt::channel<PersistRequest>(kPersistQueueCapacity);
        persisted.emplace(std::move(prx));
        actor = std::make_unique<RegistryActor>(io.get_executor(), std::move(seed), std::move(rx), tx, events,
                                                std::make_shared<RegistryCounters>(), std::move(ptx), clock);
    }

    void handle(RegistryCommand command) {
        (void)rt::spawn(io.get_executor(), actor->handle(std::move(command)));
        io.restart();
        io.run();
    }
};

void BM_OneStateChange(benchmark::State& state) {
    ActorFixture f;
    bool nominal = true;
    std::size_t snapshots = 0;
    for (auto _ : state) {
        nominal = !nominal;
        auto [reply, answer] = rt::oneshot<RegistryResult<>>();
        f.handle(cmd::SetHealth(f.target, nominal ? Health::nominal() : Health::unknown(), std::move(reply)));
        while (f.persisted->try_recv()) {
            ++snapshots;
        }
    }
    if (snapshots != static_cast<std::size_t>(state.iterations())) {
        state.SkipWithError("a change queued no snapshot");
    }
}
BENCHMARK(BM_OneStateChange)->Unit(benchmark::kMicrosecond);

void BM_SnapshotQuery(benchmark::State& state) {
    ActorFixture f;
    for (auto _ : state) {
        auto [reply, answer] = rt::oneshot<UnitMap>();
        f.handle(cmd::SnapshotUnits(std::move(reply)));
        auto units = answer.try_recv();
        benchmark::DoNotOptimize(units);
    }
}
BENCHMARK(BM_SnapshotQuery)->Unit(benchmark::kMicrosecond);

} // namespace
