#pragma once

// Runs one task to its end on a test's own io_context, polling in short
// slices so timers and blocking-pool completions posted back are served.

#include "core/runtime/executor.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>

namespace tolvex::test {

// The task's result. A task still running after `limit` fails the test and
// stops the program: nothing after it could be trusted.
template <class T>
T run_to_end(boost::asio::io_context& io, rt::Awaitable<T> task,
             std::chrono::seconds limit = std::chrono::seconds(240)) {
    std::optional<T> out;
    auto body = [](rt::Awaitable<T> t, std::optional<T>& o) -> rt::Awaitable<void> { o.emplace(co_await std::move(t)); };
    auto handle = rt::spawn(io.get_executor(), body(std::move(task), out));
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!handle.is_finished() && std::chrono::steady_clock::now() < until) {
        io.restart();
        io.run_for(std::chrono::milliseconds(5));
    }
    if (!out) {
        ADD_FAILURE() << "task never finished";
        std::abort();
    }
    return std::move(*out);
}

} // namespace tolvex::test
