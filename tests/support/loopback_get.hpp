#pragma once

// A plain "GET /" on 127.0.0.1, for tests that check what a local server
// answers.

#include <cstdint>
#include <string>
#include <string_view>

namespace tolvex::test {

// The answer to "GET /" on 127.0.0.1:port with "Connection: close", read
// until the server closes or 30 s pass without a byte; empty when nothing
// answers.
std::string loopback_get(std::uint16_t port);
// The same for another path.
std::string loopback_get(std::uint16_t port, std::string_view path);

// The status line of that answer ("HTTP/1.1 200 OK"), read no further than
// its end; empty when nothing answers.
std::string loopback_status_line(std::uint16_t port);

} // namespace tolvex::test
