/*
 * Serves scripted JSON-RPC replies, one message per line, on a Unix socket. An acceptor thread
 * starts a serving thread for each connection, which splits the input into lines, records each
 * request, looks up a handler by method and writes the lines of its reply. One mutex guards the
 * handlers, the recorded requests, the connection count and the thread list. To shut down, stop()
 * sets an atomic flag and then makes a pipe readable; the threads poll that pipe beside their
 * socket and check the flag when they wake.
 */
#include "support/fake_daemon.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace tolvex::test {

namespace {

// An indent of -1 keeps the text on one line, which the line framing depends on. Invalid UTF-8 is
// replaced instead of making dump() throw.
std::string compact(const json::Value& v) {
    return v.dump(-1, ' ', false, json::Value::error_handler_t::replace);
}

// Blank input gives an empty string. For " a b\r" the first and last kept positions are 1 and 3,
// so three characters, "a b", remain.
std::string trim_ascii(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) {
        return {};
    }
    const auto e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

} // namespace

// send() may take part of the data, so `done` marks where the next call continues; an interrupted
// call is repeated from the same place.
bool send_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Repeats the request's id so that the client can match the answer; a request without one gets a
// null id. The reply has no delay and leaves the connection open.
FakeReply FakeReply::result(const FakeRequest& request, json::Value result) {
    json::Value line = json::Value::object();
    line["jsonrpc"] = "2.0";
    line["id"] = request.id;
    line["result"] = std::move(result);
    return FakeReply{{}, {compact(line)}, false};
}

FakeReply FakeReply::error(const FakeRequest& request, std::int64_t code, std::string message,
                           std::optional<json::Value> data) {
    json::Value error = json::Value::object();
    error["code"] = code;
    error["message"] = std::move(message);
    // Without `data` the member is left out altogether, not sent as null.
    if (data) {
        error["data"] = std::move(*data);
    }
    json::Value line = json::Value::object();
    line["jsonrpc"] = "2.0";
    line["id"] = request.id;
    line["error"] = std::move(error);
    return FakeReply{{}, {compact(line)}, false};
}

FakeReply FakeReply::hang_up() {
    return FakeReply{{}, {}, true};
}

std::string notification_line(const std::string& method, json::Value params) {
    json::Value line = json::Value::object();
    line["jsonrpc"] = "2.0";
    line["method"] = method;
    line["params"] = std::move(params);
    return compact(line);
}

json::Value server_info_result(std::uint32_t protocol) {
    json::Value info = json::Value::object();
    info["protocol_version"] = protocol;
    info["daemon_version"] = "fake";
    info["pid"] = static_cast<std::uint32_t>(::getpid());
    return info;
}

FakeDaemon::FakeDaemon(std::filesystem::path socket_path) : socket_path_(std::move(socket_path)) {
    sockaddr_un addr{};
    const std::string& native = socket_path_.native();
    // Equality is refused too, to keep room for the terminating zero that the zeroed `addr`
    // supplies: with a 108-byte sun_path the longest accepted path has 107 bytes.
    if (native.size() >= sizeof addr.sun_path) {
        throw std::runtime_error("socket path too long: " + native);
    }
    if (::pipe2(wake_, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe2 failed");
    }
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    addr.sun_family = AF_UNIX;
    // A socket file left at this path has to be unlinked before bind(), which fails when the name
    // already exists.
    std::memcpy(addr.sun_path, native.data(), native.size());
    ::unlink(native.c_str());
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 64) != 0) {
        // Saved first because the system calls in stop() may overwrite errno. stop() is called by
        // hand since the destructor does not run for an object whose constructor throws.
        const std::string what = std::strerror(errno);
        stop();
        throw std::runtime_error("fake daemon cannot listen on " + native + ": " + what);
    }
    acceptor_ = std::thread([this] { accept_loop(); });
}

FakeDaemon::~FakeDaemon() {
    stop();
}

// Applies from the next lookup on; a request whose handler serve() has already copied finishes
// with the old one.
void FakeDaemon::on(const std::string& method, Handler handler) {
    std::lock_guard lock(mutex_);
    handlers_[method] = std::move(handler);
}

std::vector<FakeRequest> FakeDaemon::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<std::string> FakeDaemon::methods() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& r : requests_) {
        out.push_back(r.method);
    }
    return out;
}

int FakeDaemon::connections() const {
    std::lock_guard lock(mutex_);
    return connections_;
}

void FakeDaemon::stop() {
    if (stopping_.exchange(true)) {
        return;
    }
    {
        // Taking the mutex between setting the flag and notifying means a thread in
        // sleep_unless_stopped() either sees the flag or is already waiting, so the wake-up cannot
        // be lost.
        std::lock_guard lock(mutex_);
        stopped_cv_.notify_all();
    }
    if (wake_[1] >= 0) {
        // No thread reads this byte, so the pipe stays readable and one write wakes the acceptor
        // and the serving threads alike.
        const char byte = 1;
        [[maybe_unused]] auto n = ::write(wake_[1], &byte, 1);
    }
    // The acceptor has to end before the thread list is taken, as it could otherwise add a thread
    // that nobody joins.
    if (acceptor_.joinable()) {
        acceptor_.join();
    }
    if (listen_fd_ >= 0) {
        ::close(listen_fd_);
        listen_fd_ = -1;
    }
    ::unlink(socket_path_.c_str());
    // Joined without the mutex, because a serving thread may still need it to record a request.
    // The pipe is closed after that, when no thread polls it any more.
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        threads.swap(threads_);
    }
    for (auto& t : threads) {
        t.join();
    }
    for (int& fd : wake_) {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }
}

void FakeDaemon::accept_loop() {
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
            return;
        }
        if (stopping_) {
            return;
        }
        if ((fds[0].revents & POLLIN) == 0) {
            continue;
        }
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        // The number and the thread are added under one lock. The first connection gets index 0
        // and raises the count to 1.
        std::lock_guard lock(mutex_);
        const int index = connections_++;
        threads_.emplace_back([this, fd, index] { serve(fd, index); });
    }
}

// The predicate ignores spurious wake-ups and returns at once if the flag was set before the wait
// began.
bool FakeDaemon::sleep_unless_stopped(std::chrono::milliseconds d) {
    std::unique_lock lock(mutex_);
    stopped_cv_.wait_for(lock, d, [this] { return stopping_.load(); });
    return !stopping_;
}

void FakeDaemon::serve(int fd, int connection) {
    // Holds bytes between reads, since a line may come in pieces or several may come together.
    // After reading "a\nb\nc" the loop serves a and b, then keeps c until its line feed arrives.
    std::string buffer;
    for (;;) {
        const auto newline = buffer.find('\n');
        if (newline == std::string::npos) {
            pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
                break;
            }
            if (stopping_) {
                break;
            }
            char chunk[4096];
            const ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            buffer.append(chunk, static_cast<std::size_t>(n));
            continue;
        }
        FakeRequest request;
        request.connection = connection;
        request.line = buffer.substr(0, newline);
        buffer.erase(0, newline + 1);
        if (trim_ascii(request.line).empty()) {
            continue;
        }
        // A line that is not JSON is not refused: it goes on with an empty method and null values,
        // and is recorded and answered like other requests.
        auto parsed = json::parse(request.line);
        if (parsed) {
            request.value = *parsed;
            if (request.value.is_object()) {
                if (auto it = request.value.find("method"); it != request.value.end() && it->is_string()) {
                    request.method = it->get<std::string>();
                }
                if (auto it = request.value.find("id"); it != request.value.end()) {
                    request.id = *it;
                }
                if (auto it = request.value.find("params"); it != request.value.end()) {
                    request.params = *it;
                }
            }
        }
        // The handler is copied under the lock but runs after it is released, so it may itself
        // call requests() or on(), and a slow one does not hold up other connections. The request
        // is recorded first, so a client that has its answer can rely on requests() containing it.
        Handler handler;
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
            if (auto it = handlers_.find(request.method); it != handlers_.end()) {
                handler = it->second;
            }
        }
        FakeReply reply;
        if (handler) {
            reply = handler(request);
        } else if (request.method == "server_info") {
            reply = FakeReply::result(request, server_info_result(39));
        } else {
            reply = FakeReply::result(request, json::Value());
        }
        // If stop() cuts the delay short, the reply is dropped unwritten.
        if (reply.delay.count() > 0 && !sleep_unless_stopped(reply.delay)) {
            break;
        }
        bool written = true;
        for (const auto& line : reply.lines) {
            if (!send_all(fd, line + "\n")) {
                written = false;
                break;
            }
        }
        if (!written || reply.close) {
            break;
        }
    }
    ::close(fd);
}

} // namespace tolvex::test
