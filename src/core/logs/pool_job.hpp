#pragma once

// A blocking job whose failure is a value: file work of the log tasks and of
// the log queries runs on the blocking pool, and a job that throws must not
// take the calling task with it.

#include "core/base/result.hpp"
#include "core/runtime/blocking.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <exception>
#include <string>
#include <type_traits>
#include <utility>

namespace tolvex::logs {

// Runs `job` on the pool and gives its value, or for a job that threw
// "background task failed: {what}". An abort of the calling task goes on
// unwinding.
template <class F>
rt::Awaitable<Result<std::invoke_result_t<F&>, std::string>> on_pool(rt::BlockingPool& pool, F job) {
    using R = std::invoke_result_t<F&>;
    try {
        co_return Result<R, std::string>(co_await rt::run_blocking(pool, std::move(job)));
    } catch (const boost::system::system_error& e) {
        if (e.code() == boost::asio::error::operation_aborted) throw;
        co_return tl::unexpected(std::string("background task failed: ") + e.what());
    } catch (const std::exception& e) {
        co_return tl::unexpected(std::string("background task failed: ") + e.what());
    }
}

} // namespace tolvex::logs
