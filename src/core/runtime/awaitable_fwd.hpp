#pragma once

// The names of the runtime's coroutine and executor types without Asio:
// for headers that only declare coroutines (their bodies, and whoever
// co_awaits them, include core/runtime/executor.hpp).

namespace boost::asio {
class any_io_executor;
template <typename T, typename Executor>
class awaitable;
} // namespace boost::asio

namespace tolvex::rt {

// The executor every coroutine of this system runs on (an io_context's
// executor or a strand of it, type-erased).
using Executor = boost::asio::any_io_executor;

// A coroutine returning T, run by Asio.
template <class T = void>
using Awaitable = boost::asio::awaitable<T, Executor>;

} // namespace tolvex::rt
