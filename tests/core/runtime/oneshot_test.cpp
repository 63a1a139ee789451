#include "core/runtime/oneshot.hpp"

#include "test_util.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

namespace tolvex::rt {
namespace {

using testing::run_to_end;
using testing::settle;

TEST(RuntimeOneshot, CompletedFromAnotherThreadWakesTheReceiver) {
    boost::asio::io_context io;
    for (int round = 0; round < 50; ++round) {
        auto [tx, rx] = oneshot<std::string>();
        std::optional<Result<std::string, OneshotRecvError>> got;
        auto task = spawn(io.get_executor(), [](OneshotReceiver<std::string> rx, auto& got) -> Awaitable<void> {
            got.emplace(co_await rx.recv());
        }(std::move(rx), got));
        // Sent while the receiver is parked (or about to park): both orders
        // must deliver.
        std::thread sender([tx = std::move(tx), round]() mutable {
            EXPECT_TRUE(tx.send("reply " + std::to_string(round)));
        });
        run_to_end(io, task.join());
        sender.join();
        ASSERT_TRUE(got.has_value());
        ASSERT_TRUE(got->has_value());
        EXPECT_EQ(**got, "reply " + std::to_string(round));
    }
}

TEST(RuntimeOneshot, DroppedSenderIsSeenAsClosed) {
    boost::asio::io_context io;
    auto [tx_, rx] = oneshot<int>();
    auto tx = std::make_unique<OneshotSender<int>>(std::move(tx_));
    std::optional<Result<int, OneshotRecvError>> got;
    auto task = spawn(io.get_executor(), [](OneshotReceiver<int>& rx, auto& got) -> Awaitable<void> {
        got.emplace(co_await rx.recv());
    }(rx, got));
    settle(io);
    EXPECT_FALSE(got.has_value());
    EXPECT_EQ(rx.try_recv().error().kind, OneshotTryRecvError::Kind::Empty);
    tx.reset();
    settle(io);
    ASSERT_TRUE(got.has_value());
    ASSERT_FALSE(got->has_value());
    EXPECT_EQ(got->error().display(), "channel closed");
    EXPECT_EQ(rx.try_recv().error().kind, OneshotTryRecvError::Kind::Closed);
}

TEST(RuntimeOneshot, SendFailsOnceTheReceiverIsGoneOrClosed) {
    {
        auto [tx, rx_] = oneshot<int>();
        EXPECT_FALSE(tx.is_closed());
        { auto rx = std::move(rx_); }
        EXPECT_TRUE(tx.is_closed());
        EXPECT_FALSE(tx.send(1));
    }
    {
        auto [tx, rx] = oneshot<int>();
        rx.close();
        EXPECT_TRUE(tx.is_closed());
        EXPECT_FALSE(tx.send(1));
        EXPECT_EQ(rx.try_recv().error().kind, OneshotTryRecvError::Kind::Closed);
    }
    {
        // The value is taken once; afterwards the channel reads as closed.
        boost::asio::io_context io;
        auto [tx, rx] = oneshot<int>();
        EXPECT_TRUE(tx.send(5));
        EXPECT_EQ(run_to_end(io, rx.recv()).value(), 5);
        EXPECT_FALSE(run_to_end(io, rx.recv()).has_value());
    }
}

} // namespace
} // namespace tolvex::rt
