/*
 * Serves scripted HTTP replies to connections one at a time. For each, the thread reads a request,
 * records it under the mutex, then sends the next reply or holds the connection open in silence.
 * Held descriptors belong to the serving thread until the destructor has joined it, so they need
 * no lock.
 */
#pragma once

// A stand-in for Caddy's admin API on a Unix socket, served from a thread of
// its own.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace tolvex::test {

// An admin endpoint on a Unix socket that answers each connection with the
// next scripted reply (the last one repeats), or stalls without answering.
// It records every request as it was received.
class FakeAdmin {
public:
    struct Reply {
        std::string raw = {}; // the whole response as written; ignored when stalling
        bool stall = false;
    };

    FakeAdmin(std::filesystem::path path, std::vector<Reply> replies)
        : path_(std::move(path)), replies_(std::move(replies)) {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string p = path_.string();
        std::copy(p.begin(), p.end(), addr.sun_path);
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(listener_, 16), 0);
        // Started once the other members exist, including those declared after `thread_`.
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeAdmin() {
        // The serving thread checks the flag between connections, within one 20 ms poll when idle;
        // a half-received request can hold up the join for longer.
        stop_ = true;
        thread_.join();
        for (int fd : held_) {
            ::close(fd);
        }
        ::close(listener_);
    }

    std::vector<std::string> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    void serve() {
        std::size_t next = 0;
        while (!stop_) {
            pollfd pfd{listener_, POLLIN, 0};
            if (::poll(&pfd, 1, 20) <= 0) {
                continue;
            }
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                continue;
            }
            std::string request = read_request(fd);
            {
                std::lock_guard lock(mutex_);
                // Recorded before the answer goes out, so a client that has its reply finds its
                // request in `requests()`. A connection that sent nothing is recorded as an empty
                // string and uses up a reply as well.
                requests_.push_back(request);
            }
            // With two replies, successive connections get indexes 0, 1, 1: `next` keeps counting
            // and the index stops at the last. The list must hold at least one reply.
            const Reply& reply = replies_[std::min(next, replies_.size() - 1)];
            ++next;
            if (reply.stall) {
                // Kept open because closing would show the client an end of file instead of
                // silence.
                held_.push_back(fd);
                continue;
            }
            std::size_t done = 0;
            while (done < reply.raw.size()) {
                const ssize_t n = ::send(fd, reply.raw.data() + done, reply.raw.size() - done, MSG_NOSIGNAL);
                if (n <= 0) {
                    break;
                }
                done += static_cast<std::size_t>(n);
            }
            // A reply without its whole body keeps the connection open.
            if (reply.raw.find("Content-Length: 1000") != std::string::npos) {
                held_.push_back(fd);
            } else {
                ::close(fd);
            }
        }
    }

    // Returns once the head and the body length it announces have arrived, or whatever came so far
    // on end of file, error or 2 seconds of silence. With the blank line found at 60 and a length
    // of 5, it waits for 60 + 4 + 5 = 69 bytes.
    static std::string read_request(int fd) {
        std::string data;
        char buffer[4096];
        for (;;) {
            const auto head_end = data.find("\r\n\r\n");
            if (head_end != std::string::npos) {
                std::size_t length = 0;
                const auto at = data.find("Content-Length: ");
                // A match beyond the head is body text and does not count; 16 is the length of the
                // searched text.
                if (at != std::string::npos && at < head_end) {
                    length = std::stoul(data.substr(at + 16));
                }
                if (data.size() >= head_end + 4 + length) {
                    return data;
                }
            }
            pollfd pfd{fd, POLLIN, 0};
            if (::poll(&pfd, 1, 2000) <= 0) {
                return data;
            }
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0) {
                return data;
            }
            data.append(buffer, static_cast<std::size_t>(n));
        }
    }

    std::filesystem::path path_;
    std::vector<Reply> replies_;
    int listener_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::vector<int> held_;
};

// A whole reply with `body` and its length.
inline FakeAdmin::Reply admin_answer(int status, std::string_view reason, std::string body) {
    return {fmt::format("HTTP/1.1 {} {}\r\nContent-Length: {}\r\n\r\n{}", status, reason, body.size(), body)};
}

} // namespace tolvex::test
