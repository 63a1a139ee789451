#pragma once

// Helpers shared by the logs tests: driving coroutines on a test io_context
// and building entries whose JSON lines have a known length.

#include "core/logs/types.hpp"
#include "core/runtime/executor.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

namespace tolvex::logs::testing {

// A started coroutine whose end the test can look for.
template <class T>
struct Started {
    using Slot = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
    std::shared_ptr<std::optional<Slot>> value = std::make_shared<std::optional<Slot>>();
    std::shared_ptr<std::exception_ptr> error = std::make_shared<std::exception_ptr>();
    bool done() const { return value->has_value() || *error; }
    Slot get() const {
        if (*error) std::rethrow_exception(*error);
        return **value;
    }
};

template <class T>
Started<T> start(boost::asio::io_context& io, rt::Awaitable<T> aw) {
    Started<T> s;
    boost::asio::co_spawn(
        io,
        [aw = std::move(aw), value = s.value, error = s.error]() mutable -> rt::Awaitable<void> {
            try {
                if constexpr (std::is_void_v<T>) {
                    co_await std::move(aw);
                    value->emplace();
                } else {
                    value->emplace(co_await std::move(aw));
                }
            } catch (...) {
                *error = std::current_exception();
            }
        },
        [](std::exception_ptr) {});
    return s;
}

// Runs every handler that is ready, without waiting (a coroutine parked on
// a channel or a fake timer keeps the io_context busy, so run() would not
// return).
inline void settle(boost::asio::io_context& io) {
    io.restart();
    io.poll();
}

// Runs `aw` to its end, waiting for blocking-pool jobs it starts. It must not
// park on anything only the test could wake.
template <class T>
T run_to_end(boost::asio::io_context& io, rt::Awaitable<T> aw) {
    auto s = start(io, std::move(aw));
    io.restart();
    while (!s.done()) {
        if (io.run_one() == 0) throw std::logic_error("coroutine did not finish");
    }
    if constexpr (std::is_void_v<T>) {
        s.get();
    } else {
        return s.get();
    }
}

// An entry with fixed id and time: its line length depends only on the message.
inline LogEntry fixed_entry(const Uuid& unit, std::string message) {
    LogEntry e;
    e.id = Uuid::from_literal("01900000-0000-7000-8000-000000000001");
    e.timestamp = UtcTime::from_unix_nanos(1'714'558'830'000'000'000);
    e.project_id = unit;
    e.project_name = "unit";
    e.message = std::move(message);
    return e;
}

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline std::vector<std::string> read_lines(const std::filesystem::path& p) {
    std::vector<std::string> out;
    std::istringstream in(read_file(p));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

inline void write_file(const std::filesystem::path& p, std::string_view text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    out << text;
}

} // namespace tolvex::logs::testing
