// The registry under concurrent use: an io_context run by several threads,
// many client tasks sending lifecycle verbs, reports, health changes and
// queries for the same few units at once. Every request must be answered
// (never with "unavailable" while the registry runs), every snapshot must
// hold every unit, and afterwards the units must still answer to the verbs.

#include "core/units/registry/handle.hpp"

#include "registry_test_util.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace tolvex::units {
namespace {

using namespace std::chrono_literals;
using test::make_unit;
using test::ScriptedController;

constexpr int kThreads = 4;
constexpr std::size_t kUnits = 8;
constexpr int kClients = 32;
constexpr int kRequestsPerClient = 150;

// What the clients saw; checked once they have all finished.
struct Tally {
    std::atomic<int> answered{0};
    std::atomic<int> unavailable{0};
    std::atomic<int> starts_ok{0};
    std::atomic<int> stops_ok{0};
    std::atomic<int> incomplete_snapshots{0};
    std::atomic<int> wrong_kinds{0};
    std::atomic<int> clients_done{0};
};

bool is_unavailable(const ControllerResult& r) {
    return !r && r.error().kind == unavailable_failure().kind;
}
template <class T>
bool is_unavailable(const RegistryResult<T>& r) {
    return !r && r.error() == RegistryError::unavailable();
}

bool is_ready(const Lifecycle& l) {
    const auto* a = l.get_if<Lifecycle::Active>();
    return a != nullptr && a->phase == Phase::Ready;
}

// One client: a fixed pseudo-random sequence of requests over all units.
rt::Awaitable<void> client(RegistryHandle reg, std::vector<UnitId> ids, unsigned seed, Tally& tally) {
    std::minstd_rand rng(seed);
    for (int i = 0; i < kRequestsPerClient; ++i) {
        const UnitId id = ids[rng() % ids.size()];
        bool unavailable = false;
        switch (rng() % 9) {
        case 0: {
            auto r = co_await reg.start_unit(id);
            unavailable = is_unavailable(r);
            tally.starts_ok += r ? 1 : 0;
            break;
        }
        case 1: {
            auto r = co_await reg.stop_unit(id);
            unavailable = is_unavailable(r);
            tally.stops_ok += r ? 1 : 0;
            break;
        }
        case 2: {
            auto r = co_await reg.restart_unit(id);
            unavailable = is_unavailable(r);
            break;
        }
        case 3: {
            auto r = co_await reg.report_started(id);
            unavailable = is_unavailable(r);
            break;
        }
        case 4: {
            auto r = co_await reg.report_stop_requested(id, 0);
            unavailable = is_unavailable(r);
            break;
        }
        case 5: {
            Health health = (rng() % 2 == 0) ? Health::nominal() : Health::unknown();
            auto r = co_await reg.set_health(id, std::move(health));
            unavailable = is_unavailable(r);
            break;
        }
        case 6: {
            auto r = co_await reg.snapshot();
            unavailable = is_unavailable(r);
            if (r) {
                bool complete = r->size() == ids.size();
                for (const auto& u : ids) {
                    complete = complete && r->contains(u);
                }
                tally.incomplete_snapshots += complete ? 0 : 1;
            }
            break;
        }
        case 7: {
            auto r = co_await reg.kinds_of(ids);
            unavailable = is_unavailable(r);
            if (r) {
                bool right = r->size() == ids.size();
                for (const auto& [unit, kind] : *r) {
                    right = right && kind == UnitKind::Service;
                }
                tally.wrong_kinds += right ? 0 : 1;
            }
            break;
        }
        default: {
            auto r = co_await reg.drive_unit_to_running(id);
            unavailable = !r && r.error().kind == unavailable_failure().kind;
            break;
        }
        }
        tally.unavailable += unavailable ? 1 : 0;
        ++tally.answered;
    }
    ++tally.clients_done;
}

// Runs `task` on the (already running) io_context and waits for its result;
// a task that does not finish in time fails the test instead of hanging it.
template <class T>
std::optional<T> await_on(boost::asio::io_context& io, rt::Awaitable<T> task) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    auto body = [](rt::Awaitable<T> t, std::shared_ptr<std::promise<T>> p) -> rt::Awaitable<void> {
        p->set_value(co_await std::move(t));
    };
    (void)rt::spawn(io.get_executor(), body(std::move(task), promise));
    if (future.wait_for(10s) != std::future_status::ready) {
        ADD_FAILURE() << "request never answered";
        return std::nullopt;
    }
    return future.get();
}

TEST(RegistryStress, ConcurrentClientsOnSharedUnitsAreAllAnsweredAndLeaveAConsistentRegistry) {
    boost::asio::io_context io;
    auto work = boost::asio::make_work_guard(io);
    auto ctl = std::make_shared<ScriptedController>();

    RegistrySeed seed;
    std::vector<UnitId> ids;
    for (std::size_t i = 0; i < kUnits; ++i) {
        Unit u = make_unit(UnitKind::Service, "svc-" + std::to_string(i));
        ids.push_back(u.id);
        seed.units.emplace(u.id, std::move(u));
    }
    auto [reg, joins] = RegistryHandle::spawn_with_seed(io.get_executor(), std::move(seed), test::real_clock());

    // Before the threads: outlives them on every way out of the test.
    Tally tally;
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&io] { io.run(); });
    }
    // Joins the threads on every way out of the test.
    struct Joiner {
        decltype(work)& guard;
        std::vector<std::thread>& threads;
        boost::asio::io_context& io;
        ~Joiner() {
            guard.reset();
            io.stop();
            for (auto& t : threads) {
                t.join();
            }
        }
    } joiner{work, threads, io};

    auto registered = await_on(io, reg.register_controller(UnitKind::Service, ctl));
    ASSERT_TRUE(registered && registered->has_value());

    for (int c = 0; c < kClients; ++c) {
        (void)rt::spawn(io.get_executor(), client(reg, ids, 7919u * static_cast<unsigned>(c + 1), tally));
    }
    // Generous: a loaded two-core machine under the sanitizers answers a few
    // hundred requests a second; a lost answer still ends the wait.
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    while (tally.clients_done.load() < kClients && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(tally.clients_done.load(), kClients) << "requests left unanswered: "
                                                   << kClients * kRequestsPerClient - tally.answered.load();
    EXPECT_EQ(tally.answered.load(), kClients * kRequestsPerClient);
    EXPECT_EQ(tally.unavailable.load(), 0);
    EXPECT_EQ(tally.incomplete_snapshots.load(), 0);
    EXPECT_EQ(tally.wrong_kinds.load(), 0);
    EXPECT_GT(tally.starts_ok.load(), 0);
    EXPECT_GT(tally.stops_ok.load(), 0);

    // Nothing is left half-way: with every controller call answered at once,
    // a stop of each unit brings it to Idle and a start to Ready.
    for (const auto& id : ids) {
        auto stopped = await_on(io, reg.stop_unit(id));
        ASSERT_TRUE(stopped.has_value());
        EXPECT_TRUE(stopped->has_value()) << "stop of " << id.to_string();
    }
    auto after_stop = await_on(io, reg.snapshot());
    ASSERT_TRUE(after_stop && after_stop->has_value());
    for (const auto& id : ids) {
        EXPECT_TRUE((*after_stop)->at(id).lifecycle.is<Lifecycle::Idle>()) << id.to_string();
    }
    for (const auto& id : ids) {
        auto started = await_on(io, reg.start_unit(id));
        ASSERT_TRUE(started.has_value());
        EXPECT_TRUE(started->has_value()) << "start of " << id.to_string();
        auto health = await_on(io, reg.set_health(id, Health::nominal()));
        ASSERT_TRUE(health && health->has_value());
    }
    auto after_start = await_on(io, reg.snapshot());
    ASSERT_TRUE(after_start && after_start->has_value());
    ASSERT_EQ((*after_start)->size(), kUnits);
    for (const auto& id : ids) {
        const Unit& u = (*after_start)->at(id);
        EXPECT_TRUE(is_ready(u.lifecycle)) << id.to_string();
        EXPECT_EQ(u.health, Health::nominal()) << id.to_string();
        EXPECT_GE(ctl->count(ScriptedController::Verb::Start, id), 1u);
    }

    auto shut = await_on(io, [](RegistryHandle r) -> rt::Awaitable<bool> {
        co_await r.shutdown();
        co_return true;
    }(reg));
    ASSERT_TRUE(shut.has_value());
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!joins.actor.is_finished() && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(joins.actor.is_finished());
}

} // namespace
} // namespace tolvex::units
