#include "core/runtime/mutex.hpp"

#include "support/fake_clock.hpp"
#include "test_util.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace tolvex::rt {
namespace {

using testing::run_to_end;
using testing::settle;

Awaitable<void> lock_and_record(Mutex& m, std::vector<int>& order, int id) {
    auto guard = co_await m.lock();
    order.push_back(id);
}

TEST(RuntimeMutex, WaitersGetTheLockInTheOrderTheyAsked) {
    boost::asio::io_context io;
    Mutex m;
    auto held = m.try_lock();
    ASSERT_TRUE(held.has_value());
    EXPECT_TRUE(m.is_locked());
    EXPECT_FALSE(m.try_lock().has_value());

    std::vector<int> order;
    std::vector<JoinHandle<void>> tasks;
    for (int id = 1; id <= 5; ++id) {
        tasks.push_back(spawn(io.get_executor(), lock_and_record(m, order, id)));
        settle(io); // queued one after the other
    }
    EXPECT_TRUE(order.empty());
    held.reset();
    // The lock is handed to the oldest waiter: a try_lock cannot slip in
    // while waiters remain.
    EXPECT_TRUE(m.is_locked());
    EXPECT_FALSE(m.try_lock().has_value());
    settle(io);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_FALSE(m.is_locked());
    EXPECT_TRUE(m.try_lock().has_value());
}

TEST(RuntimeMutex, AbortedWaiterLeavesTheQueueWithoutTakingTheLock) {
    boost::asio::io_context io;
    Mutex m;
    auto held = m.try_lock();
    std::vector<int> order;
    auto first = spawn(io.get_executor(), lock_and_record(m, order, 1));
    settle(io);
    auto second = spawn(io.get_executor(), lock_and_record(m, order, 2));
    settle(io);
    first.abort();
    EXPECT_TRUE(run_to_end(io, first.join()).error().is_cancelled());
    held.reset();
    settle(io);
    EXPECT_EQ(order, (std::vector<int>{2}));
    EXPECT_FALSE(m.is_locked());
}

TEST(RuntimeMutex, GuardHeldAcrossSuspensionExcludesOthers) {
    boost::asio::io_context io;
    test::FakeClock clock;
    Mutex m;
    int inside = 0;
    int most = 0;
    auto worker = [](Mutex& m, const Clock& clock, int& inside, int& most) -> Awaitable<void> {
        for (int i = 0; i < 3; ++i) {
            auto guard = co_await m.lock();
            most = std::max(most, ++inside);
            co_await clock.sleep_for(std::chrono::milliseconds(10));
            --inside;
        }
    };
    std::vector<JoinHandle<void>> tasks;
    for (int i = 0; i < 4; ++i) {
        tasks.push_back(spawn(io.get_executor(), worker(m, clock, inside, most)));
    }
    clock.advance(io, std::chrono::seconds(1));
    for (auto& t : tasks) {
        EXPECT_TRUE(t.is_finished());
    }
    EXPECT_EQ(most, 1);
}

TEST(RuntimeMutex, ProtectsPlainDataAcrossThreads) {
    constexpr int kTasks = 8;
    constexpr int kRounds = 2000;
    boost::asio::io_context io;
    Mutex m;
    long counter = 0; // deliberately not atomic: the mutex is the only guard
    std::vector<JoinHandle<void>> tasks;
    for (int i = 0; i < kTasks; ++i) {
        tasks.push_back(spawn(io.get_executor(), [](Mutex& m, long& counter) -> Awaitable<void> {
            for (int r = 0; r < kRounds; ++r) {
                auto guard = co_await m.lock();
                ++counter;
            }
        }(m, counter)));
    }
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&io] { io.run(); });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(counter, static_cast<long>(kTasks) * kRounds);
}

TEST(RuntimeSemaphore, HoldersAreBoundedAndWaitersServedInOrder) {
    boost::asio::io_context io;
    test::FakeClock clock;
    Semaphore permits(2);
    int inside = 0;
    int most = 0;
    std::vector<int> order;
    auto worker = [](Semaphore& permits, const Clock& clock, int& inside, int& most, std::vector<int>& order,
                     int id) -> Awaitable<void> {
        auto permit = co_await permits.acquire();
        order.push_back(id);
        most = std::max(most, ++inside);
        co_await clock.sleep_for(std::chrono::milliseconds(10));
        --inside;
    };
    std::vector<JoinHandle<void>> tasks;
    for (int id = 1; id <= 5; ++id) {
        tasks.push_back(spawn(io.get_executor(), worker(permits, clock, inside, most, order, id)));
        settle(io);
    }
    EXPECT_EQ(permits.available(), 0u);
    EXPECT_FALSE(permits.try_acquire().has_value());
    clock.advance(io, std::chrono::seconds(1));
    for (auto& t : tasks) {
        EXPECT_TRUE(t.is_finished());
    }
    EXPECT_EQ(most, 2);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_EQ(permits.available(), 2u);
}

} // namespace
} // namespace tolvex::rt
