#include "core/runtime/broadcast.hpp"

#include "test_util.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <vector>

namespace tolvex::rt {
namespace {

using testing::run_to_end;
using testing::settle;

TEST(RuntimeBroadcast, EveryReceiverSeesTheValuesSentAfterItSubscribed) {
    boost::asio::io_context io;
    auto [tx, early] = broadcast<int>(8);
    EXPECT_EQ(tx.send(1), 1u);
    auto late = tx.subscribe();
    EXPECT_EQ(tx.receiver_count(), 2u);
    EXPECT_EQ(tx.send(2), 2u);

    EXPECT_EQ(run_to_end(io, early.recv()).value(), 1);
    EXPECT_EQ(run_to_end(io, early.recv()).value(), 2);
    EXPECT_EQ(run_to_end(io, late.recv()).value(), 2);
    EXPECT_TRUE(late.try_recv().error().is_empty());
}

TEST(RuntimeBroadcast, ASlowReceiverIsToldExactlyHowManyValuesItLost) {
    boost::asio::io_context io;
    auto [tx, rx] = broadcast<int>(4);
    for (int i = 1; i <= 10; ++i) {
        tx.send(i);
    }
    EXPECT_EQ(rx.pending(), 4u);
    // Values 1..6 were overwritten; 7..10 are kept.
    auto lag = run_to_end(io, rx.recv());
    ASSERT_FALSE(lag.has_value());
    EXPECT_TRUE(lag.error().is_lagged());
    EXPECT_EQ(lag.error().skipped, 6u);
    EXPECT_EQ(lag.error().display(), "channel lagged by 6");
    for (int expected = 7; expected <= 10; ++expected) {
        EXPECT_EQ(run_to_end(io, rx.recv()).value(), expected);
    }
    // try_recv reports lag the same way.
    for (int i = 11; i <= 16; ++i) {
        tx.send(i);
    }
    auto again = rx.try_recv();
    ASSERT_FALSE(again.has_value());
    EXPECT_TRUE(again.error().is_lagged());
    EXPECT_EQ(again.error().skipped, 2u);
    EXPECT_EQ(rx.try_recv().value(), 13);
}

TEST(RuntimeBroadcast, ClosesAfterTheLastSenderOnceEverythingKeptIsRead) {
    boost::asio::io_context io;
    auto [tx_, rx] = broadcast<int>(4);
    std::optional<BroadcastSender<int>> tx(std::move(tx_));
    auto copy = *tx;
    tx->send(1);
    tx.reset();
    EXPECT_EQ(copy.send(2), 1u);
    { auto gone = std::move(copy); }
    EXPECT_EQ(run_to_end(io, rx.recv()).value(), 1);
    EXPECT_EQ(run_to_end(io, rx.recv()).value(), 2);
    auto end = run_to_end(io, rx.recv());
    ASSERT_FALSE(end.has_value());
    EXPECT_TRUE(end.error().is_closed());
    EXPECT_EQ(end.error().display(), "channel closed");
}

TEST(RuntimeBroadcast, WaitingReceiverWakesOnSendAndOnClose) {
    boost::asio::io_context io;
    auto [tx_, rx] = broadcast<std::string>(2);
    std::optional<BroadcastSender<std::string>> tx(std::move(tx_));
    std::vector<std::string> seen;
    bool closed = false;
    auto task = spawn(io.get_executor(), [](BroadcastReceiver<std::string> rx, auto& seen, bool& closed) -> Awaitable<void> {
        for (;;) {
            auto r = co_await rx.recv();
            if (!r) {
                closed = r.error().is_closed();
                co_return;
            }
            seen.push_back(*r);
        }
    }(std::move(rx), seen, closed));
    settle(io);
    tx->send("a");
    settle(io);
    EXPECT_EQ(seen, (std::vector<std::string>{"a"}));
    tx.reset();
    settle(io);
    EXPECT_TRUE(closed);
    EXPECT_TRUE(task.is_finished());
}

TEST(RuntimeBroadcast, SendWithoutReceiversReachesNobody) {
    auto [tx, rx_] = broadcast<int>(2);
    { auto rx = std::move(rx_); }
    EXPECT_EQ(tx.send(1), 0u);
    auto rx = tx.subscribe();
    EXPECT_TRUE(rx.try_recv().error().is_empty());
}

TEST(RuntimeBroadcast, ConcurrentSendersAndReceiversAccountForEveryValue) {
    constexpr int kSenders = 4;
    constexpr int kItems = 5000;
    boost::asio::io_context io;
    auto [tx, first] = broadcast<int>(64);
    std::vector<BroadcastReceiver<int>> receivers;
    receivers.push_back(std::move(first));
    receivers.push_back(tx.subscribe());
    struct Count {
        std::uint64_t values = 0;
        std::uint64_t lost = 0;
    };
    std::vector<Count> counts(receivers.size());
    std::vector<JoinHandle<void>> tasks;
    for (std::size_t r = 0; r < receivers.size(); ++r) {
        tasks.push_back(spawn(io.get_executor(), [](BroadcastReceiver<int> rx, Count& c) -> Awaitable<void> {
            for (;;) {
                auto got = co_await rx.recv();
                if (got) {
                    ++c.values;
                } else if (got.error().is_lagged()) {
                    c.lost += got.error().skipped;
                } else {
                    co_return;
                }
            }
        }(std::move(receivers[r]), counts[r])));
    }
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
        threads.emplace_back([&io] { io.run(); });
    }
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
        senders.emplace_back([tx = tx] {
            for (int i = 0; i < kItems; ++i) {
                tx.send(i);
            }
        });
    }
    for (auto& t : senders) {
        t.join();
    }
    { auto gone = std::move(tx); }
    for (auto& t : threads) {
        t.join();
    }
    for (const auto& c : counts) {
        EXPECT_EQ(c.values + c.lost, static_cast<std::uint64_t>(kSenders * kItems));
    }
}

} // namespace
} // namespace tolvex::rt
