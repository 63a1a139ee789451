#pragma once

// The blocking pool's name without Asio, for headers that only declare
// functions taking it (their bodies include core/runtime/blocking.hpp).

namespace boost::asio {
class thread_pool;
} // namespace boost::asio

namespace tolvex::rt {
using BlockingPool = boost::asio::thread_pool;
} // namespace tolvex::rt
