#include "core/runtime/blocking.hpp"

#include "test_util.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <vector>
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

// A job that records how many jobs run at once and on which thread.
struct Overlap {
    std::mutex mutex;
    int running = 0;
    int most = 0;
    std::set<std::thread::id> threads;
};

std::function<int()> overlap_job(std::shared_ptr<Overlap> o, int value) {
    return [o, value] {
        {
            std::lock_guard lock(o->mutex);
            o->most = std::max(o->most, ++o->running);
            o->threads.insert(std::this_thread::get_id());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::lock_guard lock(o->mutex);
        --o->running;
        if (value < 0) {
            throw std::runtime_error("job " + std::to_string(value) + " failed");
        }
        return value * 10;
    };
}

TEST(RuntimeBlocking, RunsABatchOnThePoolAtMostSoManyAtOnceInOrder) {
    boost::asio::io_context io;
    BlockingPool pool(8);
    auto o = std::make_shared<Overlap>();
    std::vector<std::function<int()>> jobs;
    for (int i = 0; i < 9; ++i) {
        jobs.push_back(overlap_job(o, i));
    }
    const auto results = run_to_end(io, run_blocking_all(pool, std::move(jobs), 3));
    EXPECT_EQ(results, (std::vector<int>{0, 10, 20, 30, 40, 50, 60, 70, 80}));
    EXPECT_EQ(o->most, 3);
    EXPECT_FALSE(o->threads.contains(std::this_thread::get_id())) << "never on the caller's thread";

    // An empty batch, and a bound of zero taken as one.
    EXPECT_TRUE(run_to_end(io, run_blocking_all(pool, std::vector<std::function<int()>>{}, 3)).empty());
    auto one = std::make_shared<Overlap>();
    std::vector<std::function<int()>> two{overlap_job(one, 1), overlap_job(one, 2)};
    EXPECT_EQ(run_to_end(io, run_blocking_all(pool, std::move(two), 0)), (std::vector<int>{10, 20}));
    EXPECT_EQ(one->most, 1);
}

TEST(RuntimeBlocking, ABatchEndsWithTheFirstFailureAndSkipsTheRest) {
    boost::asio::io_context io;
    BlockingPool pool(2);
    auto o = std::make_shared<Overlap>();
    std::atomic<int> started{0};
    std::vector<std::function<int()>> jobs;
    jobs.push_back(overlap_job(o, -1));
    for (int i = 0; i < 20; ++i) {
        jobs.push_back([&started] { return ++started; });
    }
    EXPECT_THROW(run_to_end(io, run_blocking_all(pool, std::move(jobs), 1)), std::runtime_error);
    EXPECT_EQ(started.load(), 0);
}

} // namespace
} // namespace tolvex::rt
