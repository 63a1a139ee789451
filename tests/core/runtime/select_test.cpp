#include "core/runtime/select.hpp"

#include "core/runtime/cancel.hpp"
#include "core/runtime/channel.hpp"
#include "support/fake_clock.hpp"
#include "support/stderr_capture.hpp"
#include "test_util.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace tolvex::rt {
namespace {

using namespace std::chrono_literals;
using testing::DestroyFlag;
using testing::run_to_end;
using testing::settle;

Awaitable<std::string> after(const Clock& clock, Duration d, std::string text, bool& unwound) {
    DestroyFlag flag(unwound);
    co_await clock.sleep_for(d);
    co_return text;
}

TEST(RuntimeSelect, TakesTheFirstAndCancelsTheOthers) {
    boost::asio::io_context io;
    test::FakeClock clock;
    bool slow_unwound = false;
    bool fast_unwound = false;
    bool slower_unwound = false;
    std::optional<std::variant<std::string, std::string, std::monostate>> got;
    auto task = spawn(io.get_executor(), [](const Clock& clock, bool& a, bool& b, bool& c, auto& got) -> Awaitable<void> {
        got.emplace(co_await select(after(clock, 5s, "slow", a), after(clock, 1s, "fast", b),
                                    [](const Clock& clock, bool& c) -> Awaitable<void> {
                                        DestroyFlag flag(c);
                                        co_await clock.sleep_for(9s);
                                    }(clock, c)));
    }(clock, slow_unwound, fast_unwound, slower_unwound, got));
    settle(io);
    EXPECT_EQ(clock.pending_timers(), 3u);
    clock.advance(io, 1s);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->index(), 1u);
    EXPECT_EQ(std::get<1>(*got), "fast");
    // The losers were cancelled and unwound before select returned.
    EXPECT_TRUE(slow_unwound);
    EXPECT_TRUE(slower_unwound);
    EXPECT_EQ(clock.pending_timers(), 0u);
    EXPECT_TRUE(task.is_finished());
}

TEST(RuntimeSelect, RethrowsWhatTheWinnerThrew) {
    boost::asio::io_context io;
    test::FakeClock clock;
    bool unwound = false;
    auto failing = []() -> Awaitable<int> {
        throw std::runtime_error("probe failed");
        co_return 0;
    };
    test::StderrCapture capture;
    // The sleeping branch starts first, so it is running when it loses.
    auto task = spawn(io.get_executor(), select(after(clock, 1s, "late", unwound), failing()));
    auto r = run_to_end(io, task.join());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "probe failed");
    EXPECT_TRUE(unwound);
    EXPECT_EQ(clock.pending_timers(), 0u);
    EXPECT_EQ(capture.lines(), std::vector<std::string>{"[runtime] task panicked: probe failed"});
}

TEST(RuntimeSelect, AbortingTheAwaitingTaskCancelsEveryBranch) {
    boost::asio::io_context io;
    test::FakeClock clock;
    CancellationToken token;
    auto [tx, rx] = channel<int>(1);
    bool unwound = false;
    auto task = spawn(io.get_executor(), [](Receiver<int> rx, CancellationToken token, const Clock& clock,
                                             bool& unwound) -> Awaitable<void> {
        (void)co_await select(rx.recv(), token.cancelled(), after(clock, 1h, "never", unwound));
    }(std::move(rx), token, clock, unwound));
    settle(io);
    task.abort();
    auto r = run_to_end(io, task.join());
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is_cancelled());
    EXPECT_TRUE(unwound);
    EXPECT_EQ(clock.pending_timers(), 0u);
    EXPECT_FALSE(token.is_cancelled());
    EXPECT_TRUE(tx.is_closed()); // the receiver went with the task
}

TEST(RuntimeSelect, TearingDownTheContextMidSelectFreesTheAwaitingTask) {
    // The awaiting task and the select's state own each other while it is
    // pending; destroying the context must still end both.
    bool task_unwound = false;
    bool branch_unwound = false;
    auto [tx, rx] = channel<int>(1);
    {
        boost::asio::io_context io;
        test::FakeClock clock;
        auto task = spawn(io.get_executor(), [](Receiver<int> rx, const Clock& clock, bool& mine,
                                                 bool& branch) -> Awaitable<void> {
            DestroyFlag flag(mine);
            (void)co_await select(rx.recv(), after(clock, 1h, "never", branch));
        }(std::move(rx), clock, task_unwound, branch_unwound));
        settle(io);
        EXPECT_FALSE(task_unwound);
    }
    EXPECT_TRUE(task_unwound);
    EXPECT_TRUE(branch_unwound);
    EXPECT_TRUE(tx.is_closed());
}

TEST(RuntimeSelect, LoopOverAQueueWithATimeoutLosesNothing) {
    boost::asio::io_context io;
    test::FakeClock clock;
    auto [tx, rx] = channel<int>(64);
    std::vector<int> got;
    int timeouts = 0;
    auto consumer = spawn(io.get_executor(), [](Receiver<int> rx, const Clock& clock, std::vector<int>& got,
                                                 int& timeouts) -> Awaitable<void> {
        for (;;) {
            auto r = co_await select(rx.recv(), clock.sleep_for(1s));
            if (r.index() == 1) {
                ++timeouts;
                continue;
            }
            auto v = std::get<0>(std::move(r));
            if (!v) {
                co_return;
            }
            got.push_back(*v);
        }
    }(std::move(rx), clock, got, timeouts));
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(tx.try_send(i).has_value());
        // Timers fire in the same steps as values arrive.
        clock.advance(io, (i % 3 == 0) ? 1s : 0s);
    }
    { auto gone = std::move(tx); }
    clock.advance(io, 0s);
    EXPECT_TRUE(consumer.is_finished());
    ASSERT_EQ(got.size(), 50u);
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(got[static_cast<std::size_t>(i)], i);
    }
}

} // namespace
} // namespace tolvex::rt
