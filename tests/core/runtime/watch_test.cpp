#include "core/runtime/watch.hpp"

#include "test_util.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

namespace tolvex::rt {
namespace {

using testing::run_to_end;
using testing::settle;

TEST(RuntimeWatch, ChangedReportsNewVersionsAndKeepsOnlyTheLatest) {
    boost::asio::io_context io;
    auto [tx, rx] = watch<int>(0);
    EXPECT_EQ(rx.borrow(), 0);
    EXPECT_FALSE(rx.has_changed().value());

    tx.send(1);
    tx.send(2);
    EXPECT_TRUE(rx.has_changed().value());
    // Two sends, one change seen: only the latest value is kept.
    EXPECT_TRUE(run_to_end(io, rx.changed()).has_value());
    EXPECT_EQ(rx.borrow(), 2);
    EXPECT_EQ(rx.seen_version(), 2u);
    EXPECT_FALSE(rx.has_changed().value());

    // A copy starts from the same seen version; a new subscriber has seen the
    // current value.
    auto copy = rx;
    auto fresh = tx.subscribe();
    tx.send_modify([](int& v) { v += 10; });
    EXPECT_TRUE(copy.has_changed().value());
    EXPECT_TRUE(fresh.has_changed().value());
    EXPECT_EQ(copy.borrow_and_update(), 12);
    EXPECT_FALSE(copy.has_changed().value());

    EXPECT_FALSE(tx.send_if_modified([](int&) { return false; }));
    EXPECT_FALSE(copy.has_changed().value());
    copy.mark_changed();
    EXPECT_TRUE(copy.has_changed().value());
}

TEST(RuntimeWatch, WaitingReceiverWakesOnChangeAndSeesTheSenderGo) {
    boost::asio::io_context io;
    auto [tx_, rx] = watch<std::string>("starting");
    auto tx = std::make_unique<WatchSender<std::string>>(std::move(tx_));
    std::vector<std::string> seen;
    bool closed = false;
    auto task = spawn(io.get_executor(), [](WatchReceiver<std::string> rx, auto& seen, bool& closed) -> Awaitable<void> {
        for (;;) {
            auto r = co_await rx.changed();
            if (!r) {
                closed = true;
                co_return;
            }
            seen.push_back(rx.borrow());
        }
    }(rx, seen, closed));
    settle(io);
    EXPECT_TRUE(seen.empty());
    tx->send("running");
    settle(io);
    EXPECT_EQ(seen, (std::vector<std::string>{"running"}));

    // A change made just before the sender goes is still seen, then the end.
    tx->send("stopped");
    tx.reset();
    settle(io);
    EXPECT_EQ(seen, (std::vector<std::string>{"running", "stopped"}));
    EXPECT_TRUE(closed);
    EXPECT_TRUE(task.is_finished());
    EXPECT_TRUE(rx.is_closed());
    EXPECT_FALSE(rx.has_changed().has_value());
    EXPECT_EQ(rx.borrow(), "stopped");
}

TEST(RuntimeWatch, SenderKnowsWhetherAnyoneListens) {
    auto [tx, rx_] = watch<int>(1);
    auto rx = std::make_unique<WatchReceiver<int>>(std::move(rx_));
    EXPECT_EQ(tx.receiver_count(), 1u);
    EXPECT_TRUE(tx.send(2));
    rx.reset();
    EXPECT_TRUE(tx.is_closed());
    // Stored anyway: a later subscriber reads it.
    EXPECT_FALSE(tx.send(3));
    EXPECT_EQ(tx.subscribe().borrow(), 3);
}

TEST(RuntimeWatch, SenderWaitsUntilTheLastReceiverIsGone) {
    boost::asio::io_context io;
    auto [tx, rx_] = watch<int>(0);
    auto rx = std::make_unique<WatchReceiver<int>>(std::move(rx_));
    auto copy = std::make_unique<WatchReceiver<int>>(*rx);
    bool unheard = false;
    auto task = spawn(io.get_executor(), [](WatchSender<int>& tx, bool& unheard) -> Awaitable<void> {
        co_await tx.closed();
        unheard = true;
    }(tx, unheard));
    settle(io);
    rx.reset();
    settle(io);
    EXPECT_FALSE(unheard) << "a copy still listens";
    // A send wakes receivers, not the sender's wait.
    tx.send(1);
    settle(io);
    EXPECT_FALSE(unheard);
    copy.reset();
    settle(io);
    EXPECT_TRUE(unheard);
    EXPECT_TRUE(task.is_finished());

    // Nobody left: at once.
    EXPECT_NO_THROW(run_to_end(io, tx.closed()));
}

TEST(RuntimeWatch, AnAbortedWaitForTheLastReceiverLeavesNothingBehind) {
    boost::asio::io_context io;
    auto [tx, rx] = watch<int>(0);
    auto task = spawn(io.get_executor(), [](WatchSender<int>& tx) -> Awaitable<void> {
        co_await tx.closed();
    }(tx));
    settle(io);
    task.abort();
    settle(io);
    EXPECT_TRUE(task.is_finished());
    { auto gone = std::move(rx); }
    settle(io);
}

TEST(RuntimeWatch, ReceiversOnOtherThreadsEndOnTheLastValue) {
    constexpr int kLast = 20000;
    boost::asio::io_context io;
    auto [tx, rx] = watch<int>(0);
    std::vector<int> last(3, -1);
    std::vector<JoinHandle<void>> tasks;
    for (std::size_t i = 0; i < last.size(); ++i) {
        tasks.push_back(spawn(io.get_executor(), [](WatchReceiver<int> rx, int& last) -> Awaitable<void> {
            int previous = -1;
            while ((co_await rx.changed()).has_value()) {
                int v = rx.borrow();
                EXPECT_GE(v, previous); // never goes back
                previous = v;
            }
            last = rx.borrow();
        }(rx, last[i])));
    }
    { auto drop = std::move(rx); }
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) {
        threads.emplace_back([&io] { io.run(); });
    }
    for (int v = 1; v <= kLast; ++v) {
        tx.send(v);
    }
    { auto gone = std::move(tx); }
    for (auto& t : threads) {
        t.join();
    }
    for (int v : last) {
        EXPECT_EQ(v, kLast);
    }
}

} // namespace
} // namespace tolvex::rt
