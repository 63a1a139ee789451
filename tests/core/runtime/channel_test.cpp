#include "core/runtime/channel.hpp"

#include "core/runtime/select.hpp"
#include "support/fake_clock.hpp"
#include "test_util.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tolvex::rt {
namespace {

using testing::DestroyFlag;
using testing::run_to_end;
using testing::settle;

TEST(RuntimeChannel, SendWaitsForRoomThenProceeds) {
    boost::asio::io_context io;
    auto [tx, rx] = channel<int>(1);
    std::vector<int> sent;
    auto producer = spawn(io.get_executor(), [](Sender<int> tx, std::vector<int>& sent) -> Awaitable<void> {
        for (int i = 1; i <= 3; ++i) {
            auto r = co_await tx.send(i);
            EXPECT_TRUE(r.has_value());
            sent.push_back(i);
        }
    }(tx, sent));
    settle(io);
    // One value fits; the second send waits for room.
    EXPECT_EQ(sent, (std::vector<int>{1}));
    EXPECT_EQ(rx.size(), 1u);
    EXPECT_FALSE(producer.is_finished());

    EXPECT_EQ(rx.try_recv().value(), 1);
    // Taking a value hands the place to the waiting sender at once.
    EXPECT_EQ(rx.size(), 1u);
    settle(io);
    EXPECT_EQ(sent, (std::vector<int>{1, 2}));
    EXPECT_EQ(run_to_end(io, rx.recv()), std::optional<int>(2));
    settle(io);
    EXPECT_EQ(run_to_end(io, rx.recv()), std::optional<int>(3));
    EXPECT_TRUE(run_to_end(io, producer.join()).has_value());
}

TEST(RuntimeChannel, TrySendReportsFullAndClosed) {
    auto [tx, rx] = channel<std::string>(2);
    ASSERT_TRUE(tx.try_send("a").has_value());
    ASSERT_TRUE(tx.try_send("b").has_value());
    EXPECT_EQ(tx.capacity(), 0u);
    EXPECT_EQ(tx.max_capacity(), 2u);

    auto full = tx.try_send("c");
    ASSERT_FALSE(full.has_value());
    EXPECT_TRUE(full.error().is_full());
    EXPECT_EQ(full.error().value, "c");
    EXPECT_EQ(full.error().display(), "no available capacity");

    rx.close();
    EXPECT_TRUE(tx.is_closed());
    auto closed = tx.try_send("d");
    ASSERT_FALSE(closed.has_value());
    EXPECT_TRUE(closed.error().is_closed());
    EXPECT_EQ(closed.error().value, "d");
    EXPECT_EQ(closed.error().display(), "channel closed");

    // Values queued before close() are still delivered, then the end.
    EXPECT_EQ(rx.try_recv().value(), "a");
    EXPECT_EQ(rx.try_recv().value(), "b");
    EXPECT_EQ(rx.try_recv().error(), TryRecvError{TryRecvError::Kind::Disconnected});
}

TEST(RuntimeChannel, ClosesWhenTheLastSenderGoesAfterDraining) {
    boost::asio::io_context io;
    auto [tx, rx] = channel<int>(8);
    std::optional<Sender<int>> second(tx);
    ASSERT_TRUE(tx.try_send(1).has_value());
    ASSERT_TRUE(second->try_send(2).has_value());
    EXPECT_EQ(rx.try_recv().value(), 1);

    { auto gone = std::move(tx); }
    EXPECT_EQ(rx.try_recv().value(), 2);
    EXPECT_EQ(rx.try_recv().error(), TryRecvError{TryRecvError::Kind::Empty});

    // A receiver waiting on an empty queue wakes up with the end of the
    // stream when the last copy goes.
    std::optional<std::optional<int>> got;
    auto consumer = spawn(io.get_executor(), [](Receiver<int>& rx, auto& got) -> Awaitable<void> {
        got.emplace(co_await rx.recv());
    }(rx, got));
    settle(io);
    EXPECT_FALSE(got.has_value());
    second.reset();
    settle(io);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, std::nullopt);
}

TEST(RuntimeChannel, DroppedReceiverHandsTheValueBackToAWaitingSender) {
    boost::asio::io_context io;
    auto [tx, rx_] = channel<std::string>(1);
    auto rx = std::make_unique<Receiver<std::string>>(std::move(rx_));
    ASSERT_TRUE(tx.try_send("queued").has_value());
    std::optional<Result<void, SendError<std::string>>> outcome;
    auto producer = spawn(io.get_executor(), [](Sender<std::string> tx, auto& outcome) -> Awaitable<void> {
        outcome.emplace(co_await tx.send("waiting"));
    }(tx, outcome));
    settle(io);
    EXPECT_FALSE(outcome.has_value());
    rx.reset();
    settle(io);
    ASSERT_TRUE(outcome.has_value());
    ASSERT_FALSE(outcome->has_value());
    EXPECT_EQ(outcome->error().value, "waiting");
    // Later sends fail at once.
    auto later = run_to_end(io, tx.send("later"));
    ASSERT_FALSE(later.has_value());
    EXPECT_EQ(later.error().value, "later");
}

TEST(RuntimeChannel, WaitingSendersGetRoomInArrivalOrder) {
    boost::asio::io_context io;
    auto [tx, rx] = channel<int>(1);
    ASSERT_TRUE(tx.try_send(0).has_value());
    std::vector<JoinHandle<void>> producers;
    for (int i = 1; i <= 4; ++i) {
        producers.push_back(spawn(io.get_executor(), [](Sender<int> tx, int i) -> Awaitable<void> {
            (void)co_await tx.send(i);
        }(tx, i)));
        settle(io); // each starts waiting before the next
    }
    // A try_send cannot overtake the queue of waiting senders.
    EXPECT_TRUE(tx.try_send(99).error().is_full());
    std::vector<int> got;
    for (int i = 0; i <= 4; ++i) {
        got.push_back(*run_to_end(io, rx.recv()));
        settle(io);
    }
    EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(RuntimeChannel, AbortEndsATaskWaitingOnRecvAndUnwindsIt) {
    boost::asio::io_context io;
    auto [tx, rx] = channel<int>(4);
    bool unwound = false;
    auto task = spawn(io.get_executor(), [](Receiver<int> rx, bool& unwound) -> Awaitable<int> {
        DestroyFlag flag(unwound);
        auto v = co_await rx.recv();
        co_return v.value_or(-1);
    }(std::move(rx), unwound));
    settle(io);
    EXPECT_FALSE(unwound);
    task.abort();
    auto r = run_to_end(io, task.join());
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is_cancelled());
    EXPECT_TRUE(unwound);
    // The receiver went with the task: the channel is closed for senders.
    EXPECT_TRUE(tx.is_closed());
}

TEST(RuntimeChannel, ReceiveLosingASelectKeepsTheValue) {
    boost::asio::io_context io;
    test::FakeClock clock;
    auto [tx, rx] = channel<int>(4);
    auto first = run_to_end(io, select(rx.recv(), clock.sleep_for(std::chrono::seconds(0))));
    EXPECT_EQ(first.index(), 1u);
    // Both branches ready in the same instant: whichever wins, nothing is lost.
    ASSERT_TRUE(tx.try_send(7).has_value());
    auto second = run_to_end(io, select(clock.sleep_for(std::chrono::seconds(0)), rx.recv()));
    if (second.index() == 0) {
        EXPECT_EQ(rx.try_recv().value(), 7);
    } else {
        EXPECT_EQ(std::get<1>(second), std::optional<int>(7));
    }
    EXPECT_EQ(rx.try_recv().error(), TryRecvError{TryRecvError::Kind::Empty});
}

TEST(RuntimeChannel, UnboundedSendNeverWaitsAndFailsOnceTheReceiverIsGone) {
    boost::asio::io_context io;
    auto [tx, rx_] = unbounded_channel<int>();
    auto rx = std::make_unique<Receiver<int>>(std::move(rx_));
    for (int i = 0; i < 1000; ++i) {
        ASSERT_TRUE(tx.send(i).has_value());
    }
    EXPECT_EQ(rx->size(), 1000u);
    EXPECT_EQ(run_to_end(io, rx->recv()), std::optional<int>(0));
    rx.reset();
    auto r = tx.send(5);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().value, 5);
    EXPECT_TRUE(tx.is_closed());
}

TEST(RuntimeChannel, ManyProducersOnManyThreadsDeliverEverythingInOrder) {
    constexpr int kProducers = 4;
    constexpr int kItems = 10000;
    boost::asio::io_context io;
    auto [tx, rx] = channel<std::pair<int, int>>(16);
    std::vector<JoinHandle<void>> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.push_back(spawn(io.get_executor(), [](Sender<std::pair<int, int>> tx, int p) -> Awaitable<void> {
            for (int i = 0; i < kItems; ++i) {
                auto r = co_await tx.send({p, i});
                if (!r) {
                    throw std::runtime_error("receiver gone");
                }
            }
        }(tx, p)));
    }
    { auto drop = std::move(tx); }
    struct Tally {
        std::vector<int> next = std::vector<int>(kProducers, 0);
        int total = 0;
        bool in_order = true;
    } tally;
    auto consumer = spawn(io.get_executor(), [](Receiver<std::pair<int, int>> rx, Tally& t) -> Awaitable<void> {
        while (auto item = co_await rx.recv()) {
            auto [p, i] = *item;
            t.in_order = t.in_order && i == t.next[p];
            t.next[p] = i + 1;
            ++t.total;
        }
    }(std::move(rx), tally));
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&io] { io.run(); });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_TRUE(consumer.is_finished());
    EXPECT_EQ(tally.total, kProducers * kItems);
    EXPECT_TRUE(tally.in_order);
}

TEST(RuntimeChannel, DestroyingTheContextReleasesTasksParkedOnAChannel) {
    // Under the sanitizers this shows that nothing leaks: the parked frame
    // holds the receiver, the channel holds the parked frame.
    bool unwound = false;
    auto [tx, rx] = channel<int>(1);
    {
        boost::asio::io_context io;
        spawn(io.get_executor(), [](Receiver<int> rx, bool& unwound) -> Awaitable<void> {
            DestroyFlag flag(unwound);
            (void)co_await rx.recv();
        }(std::move(rx), unwound));
        settle(io);
        EXPECT_FALSE(unwound);
    }
    EXPECT_TRUE(unwound);
    EXPECT_TRUE(tx.is_closed());
}

} // namespace
} // namespace tolvex::rt
