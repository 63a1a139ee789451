#pragma once

// Helpers for the process tests: driving coroutines on a single-threaded
// io_context from the test's thread, and collecting what the processes
// under test send into their log channel.

#include "core/logs/types.hpp"
#include "core/runtime/channel.hpp"
#include "core/runtime/executor.hpp"

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tolvex::test {

// Runs `io` until `done()` holds; false when `timeout` passed first.
inline bool run_until(boost::asio::io_context& io, const std::function<bool()>& done,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        if (io.stopped()) {
            io.restart();
        }
        io.run_one_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Waits (without an io_context) until `path` exists; false after `timeout`.
inline bool wait_for_file(const std::filesystem::path& path,
                          std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!std::filesystem::exists(path)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Runs `io` for `d` of real time.
inline void run_for(boost::asio::io_context& io, std::chrono::milliseconds d) {
    const auto deadline = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < deadline) {
        if (io.stopped()) {
            io.restart();
        }
        io.run_one_until(deadline);
    }
}

// Runs `task` to its end on `io` and returns its value.
template <class T>
T block_on(boost::asio::io_context& io, rt::Awaitable<T> task,
           std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::optional<T> out;
    auto handle = rt::spawn(io.get_executor(), [](rt::Awaitable<T> t, std::optional<T>* o) -> rt::Awaitable<void> {
        o->emplace(co_await std::move(t));
    }(std::move(task), &out));
    if (!run_until(io, [&] { return handle.is_finished(); }, timeout)) {
        handle.abort();
        run_until(io, [&] { return handle.is_finished(); }, std::chrono::seconds(5));
        throw std::runtime_error("block_on: task did not finish in time");
    }
    if (!out) {
        throw std::runtime_error("block_on: task ended without a value");
    }
    return std::move(*out);
}

inline void block_on(boost::asio::io_context& io, rt::Awaitable<void> task,
                     std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    auto handle = rt::spawn(io.get_executor(), std::move(task));
    if (!run_until(io, [&] { return handle.is_finished(); }, timeout)) {
        handle.abort();
        throw std::runtime_error("block_on: task did not finish in time");
    }
}

// The receiving end of a log channel, read without waiting.
class LogSink {
public:
    explicit LogSink(std::size_t capacity = 4096) {
        auto [tx, rx] = rt::channel<logs::LogEntry>(capacity);
        tx_ = std::move(tx);
        rx_ = std::move(rx);
    }

    const rt::Sender<logs::LogEntry>& sender() const { return tx_; }

    // Moves everything queued so far into entries().
    const std::vector<logs::LogEntry>& drain() {
        while (auto e = rx_.try_recv()) {
            entries_.push_back(std::move(*e));
        }
        return entries_;
    }

    // The messages received so far, in order.
    std::vector<std::string> messages() {
        std::vector<std::string> out;
        for (const auto& e : drain()) {
            out.push_back(e.message);
        }
        return out;
    }

    // The first entry with this message, if any.
    std::optional<logs::LogEntry> find(const std::string& message) {
        for (const auto& e : drain()) {
            if (e.message == message) {
                return e;
            }
        }
        return std::nullopt;
    }

    bool has(const std::string& message) { return find(message).has_value(); }

    // Closes the receiving side: further sends fail.
    void close() { rx_.close(); }

private:
    rt::Sender<logs::LogEntry> tx_;
    rt::Receiver<logs::LogEntry> rx_;
    std::vector<logs::LogEntry> entries_;
};

} // namespace tolvex::test
