#include "core/daemon/server/open_connections.hpp"

#include "core/runtime/oneshot.hpp"
#include "support/eventually.hpp"
#include "support/io_threads.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace tolvex::daemon {
namespace {

using namespace std::chrono_literals;

// A connection that stays open until its oneshot fires (or is dropped).
rt::Awaitable<void> open_until(rt::OneshotReceiver<int> closed) { (void)co_await closed.recv(); }

// A set whose hook counts its runs, served by threads of its own.
class OpenConnectionsTest : public ::testing::Test {
protected:
    // Starts a connection that stays open until the returned sender fires.
    rt::OneshotSender<int> open_one() {
        auto [tx, rx] = rt::oneshot<int>();
        open.start(io.get_executor(), open_until(std::move(rx)));
        return std::move(tx);
    }

    boost::asio::io_context io;
    std::atomic<int> emptied{0};
    OpenConnections open{[this] { emptied.fetch_add(1); }};
    test::IoThreads runners{io};
};

// Each connection leaves the set when it ends, whichever ends first; the
// hook runs once the last has left, and again after a later one does.
TEST_F(OpenConnectionsTest, ConnectionsLeaveAsTheyEndAndTheLastToLeaveRunsTheHook) {
    auto first = open_one();
    auto second = open_one();
    EXPECT_EQ(open.size(), 2U);

    (void)second.send(1);
    EXPECT_TRUE(test::eventually([&] { return open.size() == 1; }));
    EXPECT_EQ(emptied.load(), 0);
    (void)first.send(1);
    EXPECT_TRUE(test::eventually([&] { return emptied.load() == 1; }));
    EXPECT_EQ(open.size(), 0U);

    (void)open_one().send(1);
    EXPECT_TRUE(test::eventually([&] { return emptied.load() == 2; }));
}

// At shutdown the loop takes the handles of those still open and can stop
// and wait for them; their leaving then runs no hook.
TEST_F(OpenConnectionsTest, TakenHandlesJoinTheConnectionsStillOpen) {
    auto sender = open_one();
    auto handles = open.take_all();
    ASSERT_EQ(handles.size(), 1U);
    EXPECT_EQ(open.size(), 0U);
    handles.front().abort();
    auto joined = runners.run(handles.front().join());
    ASSERT_FALSE(joined);
    EXPECT_TRUE(joined.error().is_cancelled());
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(emptied.load(), 0);
}

} // namespace
} // namespace tolvex::daemon
