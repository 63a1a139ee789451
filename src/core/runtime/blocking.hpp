#pragma once

// The blocking pool: work that blocks a thread (file I/O with fsync,
// directory walks, statvfs, waiting on helper programs, SQLite) runs on a
// boost::asio::thread_pool so that the io_context threads stay free.
//
//   rt::BlockingPool pool(4);
//   auto bytes = co_await rt::run_blocking(pool, [path] { return read_file(path); });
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
// operation_aborted thrown at the next suspension point).

#include "core/runtime/executor.hpp"

#include <boost/asio/thread_pool.hpp>

#include <cstddef>
#include <functional>
#include <type_traits>

namespace tolvex::rt {

using BlockingPool = boost::asio::thread_pool;

template <class F>
    requires std::is_invocable_v<F&>
Awaitable<std::invoke_result_t<F&>> run_blocking(BlockingPool& pool, F f);

} // namespace tolvex::rt
