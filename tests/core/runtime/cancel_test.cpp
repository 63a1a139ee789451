#include "core/runtime/cancel.hpp"

#include "test_util.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <thread>

namespace tolvex::rt {
namespace {

using testing::run_to_end;
using testing::settle;

TEST(RuntimeCancellation, CancelWakesEveryWaiterAndStaysOn) {
    boost::asio::io_context io;
    CancellationToken token;
    int woken = 0;
    auto waiter = [](CancellationToken t, int& woken) -> Awaitable<void> {
        co_await t.cancelled();
        ++woken;
    };
    auto a = spawn(io.get_executor(), waiter(token, woken));
    auto b = spawn(io.get_executor(), waiter(token, woken));
    settle(io);
    EXPECT_EQ(woken, 0);
    EXPECT_FALSE(token.is_cancelled());
    // From another thread, as a signal handler thread would.
    std::thread([token] { token.cancel(); }).join();
    settle(io);
    EXPECT_EQ(woken, 2);
    EXPECT_TRUE(token.is_cancelled());
    token.cancel(); // idempotent
    // Already cancelled: returns at once.
    run_to_end(io, token.cancelled());
}

TEST(RuntimeCancellation, ChildTokensFollowTheirParentButNotTheOtherWay) {
    CancellationToken parent;
    auto child = parent.child_token();
    auto grandchild = child.child_token();
    auto sibling = parent.child_token();

    sibling.cancel();
    EXPECT_TRUE(sibling.is_cancelled());
    EXPECT_FALSE(parent.is_cancelled());
    EXPECT_FALSE(child.is_cancelled());

    parent.cancel();
    EXPECT_TRUE(child.is_cancelled());
    EXPECT_TRUE(grandchild.is_cancelled());
    // A child of a cancelled token starts cancelled.
    EXPECT_TRUE(parent.child_token().is_cancelled());
}

TEST(RuntimeCancellation, AbortingAWaiterDoesNotCancelTheToken) {
    boost::asio::io_context io;
    CancellationToken token;
    auto task = spawn(io.get_executor(), token.cancelled());
    settle(io);
    task.abort();
    EXPECT_TRUE(run_to_end(io, task.join()).error().is_cancelled());
    EXPECT_FALSE(token.is_cancelled());
}

} // namespace
} // namespace tolvex::rt
