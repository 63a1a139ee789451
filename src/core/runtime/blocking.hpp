#pragma once

// The blocking pool: work that blocks a thread (file I/O with fsync,
// directory walks, statvfs, waiting on helper programs, SQLite) runs on a
// boost::asio::thread_pool so that the io_context threads stay free.
//
//   rt::BlockingPool pool(4);
//   auto job = [path] { return read_file(path); };
//   auto bytes = co_await rt::run_blocking(pool, std::move(job));
//
// (The job is named before the co_await because of the g++ 12 fault
// described in executor.hpp.)
//
// run_blocking runs `f` on a pool thread and resumes the caller on the
// caller's own executor with f's result; an exception thrown by `f` is
// rethrown in the caller. `f` is moved to the pool thread and must own what
// it uses (no references into the caller's frame that might die: if the
// caller is aborted while `f` runs, the caller still waits for `f` to finish
// before it unwinds, so references to the caller's locals are safe, but
// nothing else may be assumed).
//
// Abort: a blocking job cannot be interrupted. An abort of the waiting task
// takes effect when the job has finished (the result is then dropped and
// operation_aborted thrown before run_blocking returns).
//
// Lifetimes: a job queued or running holds the waiting coroutine. Destroy
// (join) the pool before the io_context of the tasks that use it, so that no
// job can complete into a context that is gone.

#include "core/runtime/executor.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstddef>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <variant>

namespace tolvex::rt {

using BlockingPool = boost::asio::thread_pool;

template <class F>
    requires std::is_invocable_v<F&>
Awaitable<std::invoke_result_t<F&>> run_blocking(BlockingPool& pool, F f);

// Runs every job on the pool, at most `max_in_flight` (at least one) at a
// time: a job starts as soon as another has ended. Gives the results in the
// order of `jobs`. Fans out work that waits on the network or on many
// files, such as fetching several registry documents, without a thread per
// job and without the caller's own pool.
//
// If a job throws, the jobs not yet started are skipped and the first
// exception is rethrown once the running ones are done. Abort: the jobs not
// yet started are skipped, the running ones end on their own (they own
// what they use), and the caller unwinds at once.
template <class F>
    requires(std::is_invocable_v<F&> && !std::is_void_v<std::invoke_result_t<F&>>)
Awaitable<std::vector<std::invoke_result_t<F&>>> run_blocking_all(BlockingPool& pool, std::vector<F> jobs,
                                                                 std::size_t max_in_flight);

// ---- implementation ----

template <class F>
    requires std::is_invocable_v<F&>
Awaitable<std::invoke_result_t<F&>> run_blocking(BlockingPool& pool, F f) {
    using R = std::invoke_result_t<F&>;
    using Slot = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
    co_await detail::throw_if_cancelled();
    // Named first: g++ 12 destroys a capturing lambda written inside a
    // co_await expression twice.
    auto initiation = [&pool](auto handler, F job) {
        auto ex = boost::asio::get_associated_executor(handler);
        auto work = boost::asio::prefer(ex, boost::asio::execution::outstanding_work.tracked);
        boost::asio::post(pool, [h = std::move(handler), work = std::move(work),
                                 job = std::move(job)]() mutable {
            std::exception_ptr error;
            std::optional<Slot> value;
            try {
                if constexpr (std::is_void_v<R>) {
                    job();
                    value.emplace();
                } else {
                    value.emplace(job());
                }
            } catch (...) {
                error = std::current_exception();
            }
            // Back to the caller's executor: never resume it on a pool thread.
            // The error moves along too: the thread must hold no reference to
            // the exception once the caller may be handling it.
            boost::asio::post(work, [h = std::move(h), error = std::move(error),
                                     value = std::move(value)]() mutable {
                std::move(h)(error, std::move(value));
            });
            });
    };
    std::optional<Slot> result = co_await boost::asio::async_initiate<
        const boost::asio::use_awaitable_t<>&, void(std::exception_ptr, std::optional<Slot>)>(
        std::move(initiation), boost::asio::use_awaitable, std::move(f));
    // An abort that came while the job ran drops its result here.
    co_await detail::throw_if_cancelled();
    if constexpr (!std::is_void_v<R>) {
        co_return std::move(*result);
    }
}

namespace detail {

template <class F>
struct BlockingBatch {
    using R = std::invoke_result_t<F&>;
    explicit BlockingBatch(std::vector<F> j) : jobs(std::move(j)), results(jobs.size()) {}

    // Each job and result slot is touched by the one runner that took its
    // index; the caller reads the results after joining every runner.
    std::vector<F> jobs;
    std::vector<std::optional<R>> results;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex error_mutex;
    std::exception_ptr error;

    void fail(std::exception_ptr e) {
        std::lock_guard lock(error_mutex);
        if (!error) {
            error = std::move(e);
        }
        failed = true;
    }
};

// Takes the next job, runs it on the pool, and so on until none is left.
template <class F>
Awaitable<void> run_batch_jobs(BlockingPool& pool, std::shared_ptr<BlockingBatch<F>> batch) {
    while (!batch->failed) {
        const std::size_t i = batch->next.fetch_add(1);
        if (i >= batch->jobs.size()) {
            break;
        }
        try {
            auto job = std::move(batch->jobs[i]);
            batch->results[i].emplace(co_await run_blocking(pool, std::move(job)));
        } catch (...) {
            batch->fail(std::current_exception());
        }
    }
}

} // namespace detail

template <class F>
    requires(std::is_invocable_v<F&> && !std::is_void_v<std::invoke_result_t<F&>>)
Awaitable<std::vector<std::invoke_result_t<F&>>> run_blocking_all(BlockingPool& pool, std::vector<F> jobs,
                                                                 std::size_t max_in_flight) {
    using R = std::invoke_result_t<F&>;
    auto batch = std::make_shared<detail::BlockingBatch<F>>(std::move(jobs));
    const std::size_t runners = std::min(std::max<std::size_t>(max_in_flight, 1), batch->jobs.size());
    auto ex = co_await boost::asio::this_coro::executor;
    std::vector<JoinHandle<void>> running;
    running.reserve(runners);
    for (std::size_t r = 0; r < runners; ++r) {
        running.push_back(spawn(ex, detail::run_batch_jobs<F>(pool, batch)));
    }
    try {
        for (auto& runner : running) {
            (void)co_await runner.join();
        }
    } catch (...) {
        // The caller was aborted: no runner takes another job.
        batch->failed = true;
        for (auto& runner : running) {
            runner.abort();
        }
        throw;
    }
    if (batch->error) {
        std::rethrow_exception(batch->error);
    }
    std::vector<R> out;
    out.reserve(batch->results.size());
    for (auto& result : batch->results) {
        out.push_back(std::move(*result));
    }
    co_return out;
}

} // namespace tolvex::rt
