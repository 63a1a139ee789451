/*
 * Runs a small HTTP server on the loopback address that plays the Worker sidecar, and enters a
 * project as running so that the daemon sends its sidecar calls there. A test scripts answers by
 * route, passes the server's port and token to the running record, sends requests through the
 * daemon and then reads what arrived. Scripts and recorded requests are shared between the test's
 * thread and the server's threads under one mutex. A route has to be scripted before the request
 * that needs it.
 */
#pragma once

// A stand-in for the Worker sidecar on 127.0.0.1, and a running-project
// record that points the daemon at it.

#include "core/app/app.hpp"
#include "core/app/parts.hpp"
#include "core/process/process.hpp"
#include "core/runtime/executor.hpp"
#include "support/io_threads.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tolvex::daemon::testing {

// A sidecar stand-in on 127.0.0.1: a request without the expected token
// gets the module's 403; otherwise the route's scripted answer (a whole
// HTTP response, written as is), or no answer at all for a stalled route.
// Keeps every request it was sent.
class ScriptedSidecar {
public:
    // One request as received. `token` is empty when the header was absent.
    struct Seen {
        std::string target;
        std::string token;
        std::string body;
    };

    explicit ScriptedSidecar(std::string token)
        : token_(std::move(token)), acceptor_(io_, {boost::asio::ip::address_v4::loopback(), 0}) {
        task_ = rt::spawn(io_.get_executor(), accept_loop(this));
    }
    ~ScriptedSidecar() {
        // The accept loop is cancelled first, then the threads are stopped, since the coroutines
        // use this object through a plain pointer.
        task_.abort();
        runners_.stop();
    }

    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

    // The answer stays in force for later requests until another reply replaces it. It does not
    // lift a stall: `serve` looks at `stalled_` before the scripted text.
    void reply(const std::string& route, int status, const std::string& body) {
        std::lock_guard lock(mutex_);
        replies_[route] = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\n" +
                          "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    }
    void stall(const std::string& route) {
        std::lock_guard lock(mutex_);
        replies_.erase(route);
        stalled_.push_back(route);
    }
    // Returns a copy, so a test can inspect it while further requests are being recorded.
    std::vector<Seen> seen() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    static rt::Awaitable<void> accept_loop(ScriptedSidecar* self) {
        for (;;) {
            // Connections are served in coroutines of their own, so a stalled one does not keep
            // the next from being accepted.
            auto socket = co_await self->acceptor_.async_accept(boost::asio::use_awaitable);
            // Dropping the handle leaves the connection to run on its own.
            (void)rt::spawn(self->io_.get_executor(), serve(self, std::move(socket)));
        }
    }

    static rt::Awaitable<void> serve(ScriptedSidecar* self, boost::asio::ip::tcp::socket socket) {
        // Errors come back as values instead of exceptions, so a client that hangs up ends just
        // its own connection.
        const auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
        boost::beast::flat_buffer buffer;
        boost::beast::http::request<boost::beast::http::string_body> request;
        auto [read_error, n] = co_await boost::beast::http::async_read(socket, buffer, request, token);
        (void)n;
        if (read_error) {
            co_return;
        }
        const std::string target(request.target());
        // "/cdn-cgi/tolvex/queue-send" gives "queue-send". Without a slash, `npos + 1` wraps to 0
        // and the whole target is the route.
        const std::string route = target.substr(target.rfind('/') + 1);
        std::string raw;
        bool stalled = false;
        {
            // The lock covers the lookup alone and is released before the next `co_await`; a
            // standard mutex must not be held across a suspension, after which another thread may
            // resume the coroutine.
            std::lock_guard lock(self->mutex_);
            // Recorded before the token is checked, so refused requests show up in `seen()` too.
            self->seen_.push_back({target, std::string(request["x-tolvex-sidecar-token"]), request.body()});
            stalled = std::find(self->stalled_.begin(), self->stalled_.end(), route) != self->stalled_.end();
            auto found = self->replies_.find(route);
            if (found != self->replies_.end()) {
                raw = found->second;
            }
        }
        // The token comes first: a wrong one gets the 403 even on a stalled route.
        if (request["x-tolvex-sidecar-token"] != self->token_) {
            const std::string body = R"({"ok":false,"error":"forbidden","detail":"bad or missing token"})";
            raw = "HTTP/1.1 403 Forbidden\r\nContent-Length: " + std::to_string(body.size()) +
                  "\r\nConnection: close\r\n\r\n" + body;
        } else if (stalled) {
            // Waiting keeps the socket open in silence, so the client sees a peer that does not
            // answer rather than a closed connection.
            boost::asio::steady_timer timer(socket.get_executor(), std::chrono::hours(1));
            auto [timer_error] = co_await timer.async_wait(token);
            (void)timer_error;
            co_return;
        } else if (raw.empty()) {
            // A scripted reply has at least its status line, so an empty `raw` means that nothing
            // was scripted for this route.
            const std::string body = R"({"ok":false,"error":"unknown_route"})";
            raw = "HTTP/1.1 404 Not Found\r\nContent-Length: " + std::to_string(body.size()) +
                  "\r\nConnection: close\r\n\r\n" + body;
        }
        auto [write_error, w] = co_await boost::asio::async_write(socket, boost::asio::buffer(raw), token);
        (void)write_error;
        (void)w;
    }

    std::string token_;
    // Declared before the acceptor, which is built on it and must be destroyed first.
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    mutable std::mutex mutex_;
    std::map<std::string, std::string> replies_;
    std::vector<std::string> stalled_;
    std::vector<Seen> seen_;
    rt::JoinHandle<void> task_;
    // Declared last: stopped and joined before what its tasks use goes.
    test::IoThreads runners_{io_, 2};
};

// Records `project` as running on `port` with the sidecar token `token`
// (no token: without the sidecar). The process is never started.
inline void run_with_sidecar(app::Tolvex& tolvex, const Uuid& project, std::uint16_t port,
                             std::optional<std::string> token) {
    // The program is a placeholder that the record's process object needs.
    process::ProcessConfig config(process::ResolvedProgram("/bin/true"), {});
    app::RunningProject record{
        .share = std::nullopt,
        .subdomain = "w",
        .process = process::ManagedProcess(std::move(config), units::UnitId(project), "idle", tolvex.log_sender(),
                                           logs::LogOrigin::Process),
        .framework_id = "cloudflare-worker",
    };
    record.project_id = project;
    record.dev_port = port;
    record.sidecar_token = std::move(token);
    // The caller must hold the application lock once the server is running, as the queue tests do
    // through `with_app`.
    tolvex.parts().running.emplace(project, std::move(record));
}

} // namespace tolvex::daemon::testing
