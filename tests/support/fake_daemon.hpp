#pragma once

// FakeDaemon: a scriptable stand-in for the daemon's socket, for client
// tests. It listens on a Unix socket path from its construction until stop()
// or destruction, serves every connection on a thread of its own, reads one
// request line at a time and answers with what the handler of the request's
// method returns: lines to write (responses, notifications, anything), a
// delay before writing them, and whether to close the connection afterwards.
//
// Without a handler, `server_info` answers {"protocol_version": 39,
// "daemon_version": "fake", "pid": <test pid>} and every other method the
// result null. Every request line is recorded with the number of its
// connection (0 for the first accepted).
//
// Thread-safe; handlers run on the connection threads. Built on the base JSON
// layer only, so it cannot share a mistake with the client's own records.

#include "core/base/json.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tolvex::test {

struct FakeRequest {
    int connection = 0;
    // As received, without the line feed.
    std::string line;
    // The parsed line; null when it was not JSON.
    json::Value value;
    // "" / null when absent.
    std::string method;
    json::Value id;
    json::Value params;
};

struct FakeReply {
    std::chrono::milliseconds delay{0};
    // Each written followed by a line feed, in order.
    std::vector<std::string> lines;
    // Close the connection after writing (with no lines: right after reading).
    bool close = false;

    // {"jsonrpc":"2.0","id":<request id>,"result":<result>}
    static FakeReply result(const FakeRequest& request, json::Value result);
    // {"jsonrpc":"2.0","id":<request id>,"error":{"code","message"[,"data"]}}
    static FakeReply error(const FakeRequest& request, std::int64_t code, std::string message,
                           std::optional<json::Value> data = std::nullopt);
    // Closes the connection without answering.
    static FakeReply hang_up();
};

// Writes all of `bytes` to the socket `fd` without raising SIGPIPE; false
// when the peer closed the connection before taking them all.
bool send_all(int fd, const std::string& bytes);

// {"jsonrpc":"2.0","method":<method>,"params":<params>}
std::string notification_line(const std::string& method, json::Value params);
// The server_info result of a daemon speaking `protocol`.
json::Value server_info_result(std::uint32_t protocol);

class FakeDaemon {
public:
    using Handler = std::function<FakeReply(const FakeRequest&)>;

    // Starts listening (the parent directory must exist). Throws
    // std::runtime_error when it cannot.
    explicit FakeDaemon(std::filesystem::path socket_path);
    ~FakeDaemon();
    FakeDaemon(const FakeDaemon&) = delete;
    FakeDaemon& operator=(const FakeDaemon&) = delete;

    // Replaces the handler of `method`.
    void on(const std::string& method, Handler handler);

    // The requests received so far, in arrival order.
    std::vector<FakeRequest> requests() const;
    // Their methods.
    std::vector<std::string> methods() const;
    // Connections accepted so far.
    int connections() const;

    // Stops listening, removes the socket file, closes every connection and
    // waits for the threads. Idempotent.
    void stop();

    const std::filesystem::path& socket_path() const { return socket_path_; }

private:
    void accept_loop();
    void serve(int fd, int connection);
    // Sleeps for `d` unless stopped first; false when stopped.
    bool sleep_unless_stopped(std::chrono::milliseconds d);

    std::filesystem::path socket_path_;
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    std::atomic<bool> stopping_{false};

    mutable std::mutex mutex_;
    std::condition_variable stopped_cv_;
    std::map<std::string, Handler> handlers_;
    std::vector<FakeRequest> requests_;
    int connections_ = 0;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

} // namespace tolvex::test
