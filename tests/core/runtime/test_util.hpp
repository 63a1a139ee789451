#pragma once

// Small helpers shared by the runtime tests.

#include "core/runtime/executor.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <variant>

namespace tolvex::rt::testing {

// Runs `aw` on `io` (one step at a time, so tasks parked forever elsewhere do
// not keep it from returning) until it completes; returns its value or
// rethrows what it threw. Fails if the io_context runs out of work first.
template <class T>
T run_to_end(boost::asio::io_context& io, Awaitable<T> aw) {
    using Slot = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
    std::optional<Slot> value;
    std::exception_ptr error;
    bool done = false;
    boost::asio::co_spawn(io, [&]() -> Awaitable<void> {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(aw);
                value.emplace();
            } else {
                value.emplace(co_await std::move(aw));
            }
        } catch (...) {
            error = std::current_exception();
        }
        done = true;
    }, [](std::exception_ptr) {});
    if (io.stopped()) {
        io.restart();
    }
    while (!done) {
        if (io.run_one() == 0) {
            throw std::logic_error("io_context ran out of work before the coroutine ended");
        }
    }
    if (error) {
        std::rethrow_exception(error);
    }
    if constexpr (!std::is_void_v<T>) {
        return std::move(*value);
    }
}

// Runs every handler that is ready, without waiting.
inline void settle(boost::asio::io_context& io) {
    if (io.stopped()) {
        io.restart();
    }
    io.poll();
}

// Sets a flag when destroyed: shows that a coroutine frame unwound.
struct DestroyFlag {
    explicit DestroyFlag(bool& f) : flag(&f) {}
    DestroyFlag(const DestroyFlag&) = delete;
    DestroyFlag& operator=(const DestroyFlag&) = delete;
    ~DestroyFlag() { *flag = true; }
    bool* flag;
};

} // namespace tolvex::rt::testing
