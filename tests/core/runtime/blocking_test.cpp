#include "core/runtime/blocking.hpp"

#include "test_util.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>

namespace tolvex::rt {
namespace {

using testing::run_to_end;

TEST(RuntimeBlocking, RunsOnThePoolAndResumesOnTheCallersExecutor) {
    boost::asio::io_context io;
    BlockingPool pool(2);
    auto caller = std::this_thread::get_id();
    struct Seen {
        std::thread::id job;
        std::thread::id resumed;
        std::string value;
    };
    auto seen = run_to_end(io, [](BlockingPool& pool) -> Awaitable<Seen> {
        Seen s;
        auto job = [&s] {
            s.job = std::this_thread::get_id();
            return std::string("read 12 bytes");
        };
        s.value = co_await run_blocking(pool, std::move(job));
        s.resumed = std::this_thread::get_id();
        co_return s;
    }(pool));
    EXPECT_NE(seen.job, caller);
    EXPECT_EQ(seen.resumed, caller);
    EXPECT_EQ(seen.value, "read 12 bytes");
}

TEST(RuntimeBlocking, PropagatesTheJobsException) {
    boost::asio::io_context io;
    BlockingPool pool(1);
    auto failing = [] { throw std::runtime_error("statvfs failed"); };
    try {
        run_to_end(io, run_blocking(pool, failing));
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "statvfs failed");
    }
    int calls = 0;
    auto counting = [&calls] { ++calls; };
    run_to_end(io, run_blocking(pool, counting));
    EXPECT_EQ(calls, 1);
}

} // namespace
} // namespace tolvex::rt
