#pragma once

// A request loop served on a real Unix socket, and a raw client for it.
//
// LoopServer listens on `<tmp>/s` and runs every accepted connection through
// run_connection on its own io_context threads, with a blocking pool for the
// peer check, its own shutdown channel, upgrade flag and log queue. RawClient
// is a blocking socket client that writes bytes and reads lines, with
// generous deadlines so that a hang fails the test instead of stalling it.

#include "core/base/json.hpp"
#include "core/daemon/client.hpp"
#include "core/daemon/server/connection.hpp"
#include "core/units/unit.hpp"
#include "core/runtime/channel.hpp"
#include "core/runtime/executor.hpp"
#include "support/fake_daemon.hpp"
#include "support/tmp_dir.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tolvex::daemon::testing {

using namespace std::chrono_literals;

class LoopServer {
public:
    explicit LoopServer(std::shared_ptr<PeerAuthenticator> auth = nullptr,
                        const InlineMethods* inline_methods = nullptr, SharedApp app = {})
        : auth_(std::move(auth)), inline_methods_(inline_methods), app_(std::move(app)) {
        auto [tx, rx] = rt::broadcast<ShutdownMessage>(1);
        shutdown_tx_ = std::move(tx);
        shutdown_seen_ = std::move(rx);
        auto [log_tx, log_rx] = rt::channel<logs::LogEntry>(1024);
        log_tx_ = std::move(log_tx);
        log_rx_ = std::move(log_rx);
        acceptor_.open();
        acceptor_.bind(socket_.native());
        acceptor_.listen();
        accept_task_ = rt::spawn(io_.get_executor(), accept_loop(this));
        for (int i = 0; i < 2; ++i) {
            threads_.emplace_back([this] { io_.run(); });
        }
    }

    ~LoopServer() {
        accept_task_.abort();
        work_.reset();
        io_.stop();
        for (auto& t : threads_) {
            t.join();
        }
        pool_.join();
    }

    const std::filesystem::path& socket() const { return socket_; }
    const test::TmpDir& tmp() const { return tmp_; }
    bool upgrade_requested() const { return upgrade_->load(); }

    // Whether a shutdown message was broadcast (any outcome counts).
    bool shutdown_broadcast() {
        auto got = shutdown_seen_.try_recv();
        return got || !got.error().is_empty();
    }

    // The daemon lines logged so far.
    std::vector<std::string> log_lines() {
        for (;;) {
            auto entry = log_rx_.try_recv();
            if (!entry) {
                break;
            }
            logged_.push_back(entry->message);
        }
        return logged_;
    }

private:
    static rt::Awaitable<void> accept_loop(LoopServer* self) {
        for (;;) {
            boost::system::error_code ec;
            auto peer = co_await self->acceptor_.async_accept(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
            if (ec) {
                co_return;
            }
            ConnectionContext ctx;
            ctx.shutdown_tx = self->shutdown_tx_;
            ctx.shutdown_rx = self->shutdown_tx_.subscribe();
            ctx.daemon_log_path = self->log_path_;
            ctx.upgrade_requested = self->upgrade_;
            ctx.inline_methods = self->inline_methods_;
            ctx.app = self->app_;
            UniqueFd fd(peer.release());
            rt::spawn(self->io_.get_executor(),
                      run_connection(std::move(fd), self->auth_, self->pool_, self->log_tx_, std::move(ctx)));
        }
    }

    test::TmpDir tmp_;
    std::filesystem::path socket_ = tmp_ / "s";
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
    boost::asio::local::stream_protocol::acceptor acceptor_{io_};
    rt::BlockingPool pool_{2};
    std::shared_ptr<PeerAuthenticator> auth_;
    const InlineMethods* inline_methods_;
    SharedApp app_;
    ShutdownSender shutdown_tx_;
    ShutdownReceiver shutdown_seen_;
    DaemonLogSender log_tx_;
    rt::Receiver<logs::LogEntry> log_rx_;
    std::vector<std::string> logged_;
    std::shared_ptr<const std::filesystem::path> log_path_ =
        std::make_shared<const std::filesystem::path>("/nonexistent/daemon.log");
    std::shared_ptr<std::atomic<bool>> upgrade_ = std::make_shared<std::atomic<bool>>(false);
    rt::JoinHandle<void> accept_task_;
    std::vector<std::thread> threads_;
};

// Whether a server listens on `socket` now. Its file appears when the
// server binds, a moment before it listens: a connection made in between
// is refused.
inline bool accepts_connections(const std::filesystem::path& socket) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return connected;
}

// A blocking client of one connection.
class RawClient {
public:
    explicit RawClient(const std::filesystem::path& socket) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ADD_FAILURE() << "connect " << socket << ": " << std::strerror(errno);
        }
    }
    ~RawClient() { ::close(fd_); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    // Writes all of `bytes`; false when the daemon closed the connection
    // before taking them all.
    bool send(const std::string& bytes) { return test::send_all(fd_, bytes); }

    // The next line without its line feed; none at end of stream (end of
    // input or a reset connection).
    std::optional<std::string> line() {
        for (;;) {
            const auto nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                std::string out = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return out;
            }
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 60'000) == 0) {
                ADD_FAILURE() << "no line from the daemon within 60 s";
                return std::nullopt;
            }
            char chunk[65536];
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return std::nullopt;
            }
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // Reads what is there now, or waits for some bytes (at most 60 s);
    // false at end of stream. What was read stays for line().
    bool receive_some() {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 60'000) == 0) {
            ADD_FAILURE() << "nothing from the daemon within 60 s";
            return false;
        }
        char chunk[65536];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) {
            return false;
        }
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    // Whether the stream ends without another line.
    bool at_end() {
        auto next = line();
        if (next) {
            ADD_FAILURE() << "unexpected line: " << *next;
        }
        return !next;
    }

private:
    int fd_ = -1;
    std::string buffer_;
};

// The answer line of a successful request whose result is null.
inline std::string ok_line(std::uint64_t id) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":null})";
}

// An answer as one line: the result in compact JSON, or "[code] message" for
// an error answer, or the client's own error.
inline std::string rpc_answer_text(const Result<json::Value, ClientError>& answer) {
    if (answer) {
        return json::to_compact(*answer);
    }
    const auto* rpc = answer.error().get_if<ClientError::Rpc>();
    return rpc != nullptr ? "[" + std::to_string(rpc->code) + "] " + rpc->message : answer.error().display();
}

// A unit with a new id, idle and nominal, for the registry to hold.
inline units::Unit idle_unit(units::UnitKind kind, std::string name, std::vector<units::DependencyEdge> deps = {}) {
    units::Unit u;
    u.id = units::UnitId(Uuid::new_v4());
    u.kind = kind;
    u.display_name = std::move(name);
    u.depends_on = std::move(deps);
    u.lifecycle = units::Lifecycle::idle();
    u.health = units::Health::nominal();
    return u;
}

} // namespace tolvex::daemon::testing
