#include "core/runtime/executor.hpp"

#include "support/fake_clock.hpp"
#include "support/stderr_capture.hpp"
#include "test_util.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tolvex::rt {
namespace {

using namespace std::chrono_literals;
using testing::DestroyFlag;
using testing::run_to_end;
using testing::settle;

Awaitable<int> sleep_then(const Clock& clock, Duration d, int value, bool& unwound) {
    DestroyFlag flag(unwound);
    co_await clock.sleep_for(d);
    co_return value;
}

TEST(RuntimeTask, JoinYieldsTheValueOnce) {
    boost::asio::io_context io;
    test::FakeClock clock;
    bool unwound = false;
    auto task = spawn(io.get_executor(), sleep_then(clock, 1s, 42, unwound));
    settle(io);
    EXPECT_FALSE(task.is_finished());
    clock.advance(io, 1s);
    EXPECT_TRUE(task.is_finished());
    EXPECT_EQ(run_to_end(io, task.join()).value(), 42);
    auto again = run_to_end(io, task.join());
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().message(), "task result already taken");
}

TEST(RuntimeTask, AbortStopsATaskAtItsTimerAndUnwindsIt) {
    boost::asio::io_context io;
    test::FakeClock clock;
    bool unwound = false;
    auto task = spawn(io.get_executor(), sleep_then(clock, 1h, 1, unwound));
    settle(io);
    EXPECT_EQ(clock.pending_timers(), 1u);
    task.abort();
    auto r = run_to_end(io, task.join());
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is_cancelled());
    EXPECT_EQ(r.error().display(), "task was cancelled");
    EXPECT_TRUE(unwound);
    EXPECT_EQ(clock.pending_timers(), 0u);
    // Later aborts change nothing.
    task.abort();
    EXPECT_TRUE(run_to_end(io, task.join()).error().is_cancelled());
}

TEST(RuntimeTask, AbortRequestedBeforeTheTaskRanStopsItAtItsFirstSuspension) {
    boost::asio::io_context io;
    test::FakeClock clock;
    bool unwound = false;
    auto task = spawn(io.get_executor(), sleep_then(clock, 1s, 1, unwound));
    task.abort();
    EXPECT_TRUE(run_to_end(io, task.join()).error().is_cancelled());
    EXPECT_TRUE(unwound);
}

TEST(RuntimeTask, AbortAfterTheTaskFinishedKeepsItsValue) {
    boost::asio::io_context io;
    auto task = spawn(io.get_executor(), []() -> Awaitable<int> { co_return 7; }());
    settle(io);
    task.abort();
    settle(io);
    EXPECT_EQ(run_to_end(io, task.join()).value(), 7);
}

TEST(RuntimeTask, APanickingTaskIsReportedAndDoesNotStopOthers) {
    boost::asio::io_context io;
    test::StderrCapture capture;
    auto bad = spawn(io.get_executor(), []() -> Awaitable<void> {
        throw std::runtime_error("registry state corrupt");
        co_return;
    }());
    auto good = spawn(io.get_executor(), []() -> Awaitable<int> { co_return 3; }());
    // A detached task that panics is still reported.
    spawn(io.get_executor(), []() -> Awaitable<void> {
        throw std::logic_error("detached failure");
        co_return;
    }());
    settle(io);
    auto r = run_to_end(io, bad.join());
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is_panic());
    EXPECT_EQ(r.error().display(), "task panicked: registry state corrupt");
    EXPECT_EQ(run_to_end(io, good.join()).value(), 3);
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{
                                   "[runtime] task panicked: registry state corrupt",
                                   "[runtime] task panicked: detached failure"}));
}

TEST(RuntimeTask, DroppingTheHandleDetachesWithoutAborting) {
    boost::asio::io_context io;
    test::FakeClock clock;
    bool finished = false;
    spawn(io.get_executor(), [](const Clock& clock, bool& finished) -> Awaitable<void> {
        co_await clock.sleep_for(5s);
        finished = true;
    }(clock, finished));
    clock.advance(io, 5s);
    EXPECT_TRUE(finished);
}

TEST(RuntimeTask, AbortFromAnotherThreadReachesATaskOnAThreadPool) {
    boost::asio::io_context io;
    test::FakeClock clock;
    auto guard = boost::asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) {
        threads.emplace_back([&io] { io.run(); });
    }
    std::vector<JoinHandle<int>> tasks;
    std::deque<bool> unwound(20, false);
    for (std::size_t i = 0; i < unwound.size(); ++i) {
        bool& flag = unwound[i];
        tasks.push_back(spawn(io.get_executor(), [](const Clock& clock, bool& flag) -> Awaitable<int> {
            DestroyFlag f(flag);
            co_await clock.sleep_for(1h);
            co_return 0;
        }(clock, flag)));
    }
    std::vector<std::thread> aborters;
    for (auto& t : tasks) {
        aborters.emplace_back([&t] { t.abort(); });
    }
    for (auto& t : aborters) {
        t.join();
    }
    // Join from a task of its own on the same pool.
    std::atomic<int> cancelled{0};
    std::vector<JoinHandle<void>> joiners;
    for (auto& t : tasks) {
        joiners.push_back(spawn(io.get_executor(), [](JoinHandle<int>& t, std::atomic<int>& n) -> Awaitable<void> {
            auto r = co_await t.join();
            if (!r && r.error().is_cancelled()) {
                ++n;
            }
        }(t, cancelled)));
    }
    while (!std::all_of(joiners.begin(), joiners.end(), [](auto& j) { return j.is_finished(); })) {
        std::this_thread::yield();
    }
    guard.reset();
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(cancelled.load(), static_cast<int>(tasks.size()));
    for (bool f : unwound) {
        EXPECT_TRUE(f);
    }
    EXPECT_EQ(clock.pending_timers(), 0u);
}

} // namespace
} // namespace tolvex::rt
