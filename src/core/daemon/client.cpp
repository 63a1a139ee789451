#include "core/daemon/client.hpp"

#include "core/base/text.hpp"
#include "core/units/registry/error.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/select.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>

#include <array>

namespace tolvex::daemon {

namespace asio = boost::asio;
using Local = asio::local::stream_protocol;

namespace {

// Attempts to reach a daemon that was just started (and a replacement of an
// outdated one).
constexpr int kConnectAttemptsAfterStart = 20;

json::Value empty_params() {
    return json::Value::object();
}

ClientError not_started(const LifecycleError& error) {
    // A refused directory is why no daemon runs: the cause says so.
    if (error.kind() == LifecycleError::Kind::Refused) {
        return ClientError(ClientError::ConnectionFailed{AnyError::message(error.display())});
    }
    return ClientError(ClientError::ConnectionFailed{});
}

} // namespace

// ---------------------------------------------------------------------------
// Errors

std::string ClientError::display() const {
    struct Visitor {
        std::string operator()(const ConnectionFailed&) const {
            return "daemon not running and could not be started";
        }
        std::string operator()(const Disconnected&) const { return "connection lost"; }
        std::string operator()(const Rpc& e) const {
            return "daemon error [" + std::to_string(e.code) + "]: " + e.message;
        }
        std::string operator()(const ProtocolSkew& e) const {
            return "daemon protocol version " + std::to_string(e.daemon) + " != client " +
                   std::to_string(e.client) + "; update the outdated Tolvex component";
        }
        std::string operator()(const Io& e) const { return "IO error: " + e.source.display(); }
        std::string operator()(const Json& e) const { return "JSON error: " + e.source.display(); }
        std::string operator()(const UnexpectedResponse& e) const {
            return "unexpected response id: " + optional_number_text(e.id);
        }
    };
    return std::visit(Visitor{}, value_);
}

const AnyError* ClientError::cause() const {
    if (const auto* io = std::get_if<Io>(&value_)) {
        return &io->source;
    }
    if (const auto* js = std::get_if<Json>(&value_)) {
        return &js->source;
    }
    if (const auto* failed = std::get_if<ConnectionFailed>(&value_); failed != nullptr && failed->source) {
        return &*failed->source;
    }
    return nullptr;
}

bool daemon_ended(const ClientError& error) {
    if (error.is<ClientError::Disconnected>()) {
        return true;
    }
    const auto* rpc = error.get_if<ClientError::Rpc>();
    if (rpc == nullptr) {
        return false;
    }
    // Without its envelope (a log path that is not text) the answer still
    // carries the failure's sentence.
    return rpc->envelope ? units::is_daemon_stopping(rpc->envelope->failure)
                         : rpc->message == units::daemon_stopping_failure().user_message;
}

ClientError rpc_error_to_client_error(RpcError error) {
    ClientError::Rpc rpc{error.code, std::move(error.message), std::move(error.data), std::nullopt};
    if (rpc.data) {
        auto envelope = json::read<units::WireFailureEnvelope>(*rpc.data);
        if (envelope) {
            rpc.envelope = std::move(*envelope);
        }
    }
    return ClientError(std::move(rpc));
}

std::string describe_daemon_protocol(std::optional<std::uint32_t> daemon) {
    if (daemon) {
        return "speaks protocol " + std::to_string(*daemon);
    }
    return "predates the version handshake";
}

// ---------------------------------------------------------------------------
// The connection

struct DaemonClient::Conn {
    explicit Conn(const rt::Executor& ex) : socket(ex) {}
    Local::socket socket;
    // Replies have no length bound.
    LineFramer framer;
    // Set once a write has failed or the daemon's side has ended: nothing
    // more is written or awaited on this connection. Besides saying what is
    // true, it keeps a later call off the socket, where the reactor, having
    // seen the peer's end once, would never wake a further write.
    bool ended = false;
};

DaemonClient::DaemonClient(std::unique_ptr<Conn> conn) : conn_(std::move(conn)) {}
DaemonClient::DaemonClient(DaemonClient&&) noexcept = default;
DaemonClient& DaemonClient::operator=(DaemonClient&&) noexcept = default;
DaemonClient::~DaemonClient() = default;

rt::Awaitable<Result<DaemonClient, ClientError>> DaemonClient::connect(std::filesystem::path socket_path) {
    const std::string& native = socket_path.native();
    if (native.empty()) {
        co_return Err(ClientError(ClientError::ConnectionFailed{}));
    }
    if (native.size() >= sizeof(sockaddr_un::sun_path)) {
        // The path is used as it is, never shortened: say why it cannot be.
        co_return Err(ClientError(ClientError::ConnectionFailed{AnyError(IoError::from_errno(ENAMETOOLONG))}));
    }
    // Asio opens sockets without close-on-exec; open it ourselves so that no
    // child program inherits the connection.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        co_return Err(ClientError(ClientError::ConnectionFailed{}));
    }
    auto ex = co_await asio::this_coro::executor;
    auto conn = std::make_unique<Conn>(ex);
    boost::system::error_code ec;
    conn->socket.assign(Local(), fd, ec);
    if (ec) {
        ::close(fd);
        co_return Err(ClientError(ClientError::ConnectionFailed{}));
    }
    co_await conn->socket.async_connect(Local::endpoint(native),
                                        asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        co_return Err(ClientError(ClientError::ConnectionFailed{}));
    }
    co_return DaemonClient(std::move(conn));
}

rt::Awaitable<Result<std::uint64_t, ClientError>> DaemonClient::send_request(std::string method,
                                                                             json::Value params) {
    const std::uint64_t id = next_id_++;
    if (conn_->ended) {
        co_return Err(ClientError(ClientError::Disconnected{}));
    }
    std::string line = to_line(RpcRequest::make(id, std::move(method), std::move(params)));
    line += '\n';
    boost::system::error_code ec;
    const std::size_t written =
        co_await asio::async_write(conn_->socket, asio::buffer(line), asio::redirect_error(asio::use_awaitable, ec));
    if (ec || written != line.size()) {
        conn_->ended = true;
        co_return Err(ClientError(ClientError::Disconnected{}));
    }
    co_return id;
}

rt::Awaitable<Result<std::string, ClientError>> DaemonClient::read_line() {
    std::array<char, 8192> chunk{};
    for (;;) {
        auto next = conn_->framer.next();
        if (auto* line = std::get_if<LineFramer::Line>(&next)) {
            co_return std::string(trim(line->text));
        }
        if (!std::holds_alternative<LineFramer::NeedMore>(next) || conn_->ended) {
            // End of input before a line, or a line that is not UTF-8.
            conn_->ended = true;
            co_return Err(ClientError(ClientError::Disconnected{}));
        }
        boost::system::error_code ec;
        const std::size_t n = co_await conn_->socket.async_read_some(
            asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
        conn_->framer.feed(std::string_view(chunk.data(), n));
        if (ec == asio::error::eof) {
            // The lines already read are still answers; nothing more comes.
            conn_->framer.finish();
            conn_->ended = true;
        } else if (ec) {
            conn_->ended = true;
            co_return Err(ClientError(ClientError::Disconnected{}));
        }
    }
}

Result<json::Value, ClientError> DaemonClient::judge_response(RpcResponse response, std::uint64_t id) {
    if (!response.id || *response.id != id) {
        return Err(ClientError(ClientError::UnexpectedResponse{response.id}));
    }
    if (response.error) {
        return Err(rpc_error_to_client_error(std::move(*response.error)));
    }
    return response.result ? std::move(*response.result) : json::Value(nullptr);
}

// ---------------------------------------------------------------------------
// Requests

rt::Awaitable<Result<json::Value, ClientError>> DaemonClient::call_value(std::string method,
                                                                         json::Value params) {
    CO_TRY_ASSIGN(const std::uint64_t id, co_await send_request(std::move(method), std::move(params)));
    CO_TRY_ASSIGN(std::string line, co_await read_line());
    auto response = parse_line<RpcResponse>(line);
    if (!response) {
        co_return Err(ClientError::json(std::move(response).error()));
    }
    co_return judge_response(std::move(*response), id);
}

rt::Awaitable<Result<void, ClientError>> DaemonClient::call_void(std::string method, json::Value params) {
    CO_TRY(co_await call_value(std::move(method), std::move(params)));
    co_return Result<void, ClientError>{};
}

rt::Awaitable<Result<json::Value, ClientError>> DaemonClient::call_with_progress_value(
    std::string method, json::Value params, ProgressCallback on_progress) {
    const auto progress = ProgressMethod::for_rpc(method);
    CO_TRY_ASSIGN(const std::uint64_t id, co_await send_request(std::move(method), std::move(params)));
    for (;;) {
        CO_TRY_ASSIGN(std::string line, co_await read_line());
        auto classified = progress.classify(line);
        if (auto* response = std::get_if<ClassifiedLine::Response>(&classified.value)) {
            co_return judge_response(std::move(response->response), id);
        }
        if (auto* invalid = std::get_if<ClassifiedLine::Invalid>(&classified.value)) {
            co_return Err(ClientError::json(std::move(invalid->error)));
        }
        if (auto* p = std::get_if<ClassifiedLine::Progress>(&classified.value)) {
            if (on_progress) {
                on_progress(p->notification);
            }
        }
        // Other notifications are not this call's business.
    }
}

rt::Awaitable<Result<RpcNotification, ClientError>> DaemonClient::read_notification() {
    CO_TRY_ASSIGN(std::string line, co_await read_line());
    auto notification = parse_line<RpcNotification>(line);
    if (!notification) {
        co_return Err(ClientError::json(std::move(notification).error()));
    }
    co_return std::move(*notification);
}

rt::Awaitable<Result<void, ClientError>> DaemonClient::subscribe_unit_events() {
    return call_void("subscribe_unit_events", empty_params());
}

rt::Awaitable<Result<void, ClientError>> DaemonClient::subscribe_logs(std::optional<units::UnitId> unit_id) {
    json::Value params = json::Value::object();
    if (unit_id) {
        params["unit_id"] = unit_id->to_string();
    }
    return call_void("subscribe_logs", std::move(params));
}

rt::Awaitable<Result<void, ClientError>> DaemonClient::subscribe_network_events(Uuid project_id) {
    json::Value params = json::Value::object();
    params["project_id"] = project_id.to_string();
    return call_void("subscribe_network_events", std::move(params));
}

rt::Awaitable<Result<void, ClientError>> DaemonClient::subscribe_binding_data(json::Value params) {
    return call_void("subscribe_binding_data", std::move(params));
}

// ---------------------------------------------------------------------------
// Probes

Result<ProbeVerdict, ClientError> DaemonClient::classify_probe(const Result<ServerInfo, ClientError>& outcome) {
    using K = ProbeVerdict::Kind;
    if (outcome) {
        const auto n = outcome->protocol_version;
        if (n == PROTOCOL_VERSION) {
            return ProbeVerdict{K::Compatible, n};
        }
        return ProbeVerdict{n < PROTOCOL_VERSION ? K::DaemonOlder : K::DaemonNewer, n};
    }
    const auto& e = outcome.error();
    if (const auto* rpc = e.get_if<ClientError::Rpc>(); rpc && rpc->code == kCodeMethodNotFound) {
        return ProbeVerdict{K::DaemonOlder, 0};
    }
    if (e.is<ClientError::ConnectionFailed>() || e.is<ClientError::Disconnected>() ||
        e.is<ClientError::Io>() || e.is<ClientError::UnexpectedResponse>()) {
        // A transport failure cannot tell the versions apart: go on as if
        // they matched.
        return ProbeVerdict{K::Compatible, PROTOCOL_VERSION};
    }
    return Err(e);
}

rt::Awaitable<Result<ProbeVerdict, ClientError>> DaemonClient::probe_skew_on(DaemonClient client,
                                                                             rt::Duration timeout) {
    auto outcome = co_await rt::select(client.call<ServerInfo>("server_info", empty_params()), rt::sleep_for(timeout));
    // `client` goes out of scope here in every case: a late answer can never
    // reach the caller's work, which runs on a connection of its own.
    if (outcome.index() == 1) {
        co_return ProbeVerdict{ProbeVerdict::Kind::Compatible, PROTOCOL_VERSION};
    }
    co_return classify_probe(std::get<0>(outcome));
}

rt::Awaitable<ExistingDaemon> DaemonClient::connect_existing(std::filesystem::path socket_path,
                                                             rt::Duration probe_timeout) {
    Result<ServerInfo, ClientError> outcome = Err(ClientError(ClientError::Disconnected{}));
    {
        auto probe = co_await connect(socket_path);
        if (!probe) {
            co_return ExistingNotRunning{};
        }
        auto raced = co_await rt::select(probe->call<ServerInfo>("server_info", empty_params()),
                                         rt::sleep_for(probe_timeout));
        if (raced.index() == 1) {
            co_return ExistingNotRunning{};
        }
        outcome = std::move(std::get<0>(raced));
    } // the probing connection is closed here
    if (outcome) {
        if (outcome->protocol_version != PROTOCOL_VERSION) {
            co_return ExistingSkewed{outcome->protocol_version, PROTOCOL_VERSION};
        }
        auto fresh = co_await connect(socket_path);
        if (!fresh) {
            co_return ExistingNotRunning{};
        }
        co_return std::move(*fresh);
    }
    if (const auto* rpc = outcome.error().get_if<ClientError::Rpc>(); rpc && rpc->code == kCodeMethodNotFound) {
        co_return ExistingSkewed{std::nullopt, PROTOCOL_VERSION};
    }
    // Unlike classify_probe, a transport failure is no match here.
    co_return ExistingNotRunning{};
}

// ---------------------------------------------------------------------------
// Reaching a daemon

namespace {

// Up to 20 connections, each after a pause: a daemon that was just started
// may need a moment between creating its socket file and listening.
rt::Awaitable<Result<DaemonClient, ClientError>> connect_after_start(const std::filesystem::path& socket_path,
                                                                     rt::Duration pause) {
    for (int i = 0; i < kConnectAttemptsAfterStart; ++i) {
        co_await rt::sleep_for(pause);
        auto client = co_await DaemonClient::connect(socket_path);
        if (client) {
            co_return std::move(*client);
        }
    }
    co_return Err(ClientError(ClientError::ConnectionFailed{}));
}

// Connects, starting a daemon when nothing answers.
rt::Awaitable<Result<DaemonClient, ClientError>> connect_or_start_raw(const std::filesystem::path& data_dir,
                                                                      const std::filesystem::path& socket_path,
                                                                      const ClientOptions& options) {
    auto client = co_await DaemonClient::connect(socket_path);
    if (client) {
        co_return std::move(*client);
    }
    if (const auto* failed = client.error().get_if<ClientError::ConnectionFailed>();
        failed != nullptr && failed->source) {
        // No daemon could listen there either: starting one would only
        // wait for it.
        co_return Err(std::move(client).error());
    }
    // Waits on a timer while a new daemon creates its socket: the runtime's
    // threads stay free for the other calls.
    auto started = co_await ensure_daemon_running_async(data_dir, options.lifecycle);
    if (!started) {
        co_return Err(not_started(started.error()));
    }
    co_return co_await connect_after_start(socket_path, options.connect_retry_pause);
}

enum class SkewPolicy { RestartOlderOnce, RefuseAny };

// Two passes at most: the second follows one restart of an outdated daemon,
// or a compatible probe whose fresh connection failed.
rt::Awaitable<Result<DaemonClient, ClientError>> connect_or_start_with(std::filesystem::path data_dir,
                                                                       ClientOptions options,
                                                                       SkewPolicy policy) {
    using K = ProbeVerdict::Kind;
    const auto socket_path = socket_path_for(data_dir);
    for (int attempt = 0;; ++attempt) {
        CO_TRY_ASSIGN(DaemonClient probing, co_await connect_or_start_raw(data_dir, socket_path, options));
        CO_TRY_ASSIGN(const ProbeVerdict verdict,
                      co_await DaemonClient::probe_skew_on(std::move(probing), options.probe_timeout));
        const ClientError skew(ClientError::ProtocolSkew{PROTOCOL_VERSION, verdict.daemon});
        switch (verdict.kind) {
        case K::Compatible: {
            auto fresh = co_await DaemonClient::connect(socket_path);
            if (fresh) {
                co_return std::move(*fresh);
            }
            if (attempt == 0) {
                continue;
            }
            co_return Err(ClientError(ClientError::ConnectionFailed{}));
        }
        case K::DaemonNewer:
            // A newer daemon is never restarted by an older client.
            co_return Err(skew);
        case K::DaemonOlder:
            if (policy == SkewPolicy::RefuseAny || attempt > 0) {
                co_return Err(skew);
            }
            CO_TRY(co_await DaemonClient::restart_outdated_daemon(data_dir, socket_path, options));
            continue;
        }
    }
}

} // namespace

rt::Awaitable<Result<DaemonClient, ClientError>> DaemonClient::connect_or_start(std::filesystem::path data_dir,
                                                                                ClientOptions options) {
    return connect_or_start_with(std::move(data_dir), std::move(options), SkewPolicy::RestartOlderOnce);
}

rt::Awaitable<Result<DaemonClient, ClientError>> DaemonClient::connect_or_start_no_restart(
    std::filesystem::path data_dir, ClientOptions options) {
    return connect_or_start_with(std::move(data_dir), std::move(options), SkewPolicy::RefuseAny);
}

// ---------------------------------------------------------------------------
// Daemon control

rt::Awaitable<bool> DaemonClient::request_shutdown(std::filesystem::path socket_path, bool restart_for_upgrade,
                                                   rt::Duration timeout) {
    auto client = co_await connect(socket_path);
    if (!client) {
        co_return false;
    }
    json::Value params = json::Value::object();
    params["restart_for_upgrade"] = restart_for_upgrade;
    // Whether the process goes away is the caller's to check; the answer
    // only tells how long it may take.
    auto answered = co_await rt::select(client->call_void("shutdown", std::move(params)), rt::sleep_for(timeout));
    co_return answered.index() == 0 && std::get<0>(answered).has_value();
}

namespace {

rt::Awaitable<Result<void, ClientError>> restart_outdated_daemon_inner(std::filesystem::path data_dir,
                                                                       std::filesystem::path socket_path,
                                                                       ClientOptions options) {
    static const rt::RealClock clock;
    const auto pid = read_pid_file(data_dir);
    (void)co_await DaemonClient::request_shutdown(socket_path, true, options.restart_shutdown_timeout);

    // Wait for the old daemon to go away: by its pid when one was recorded,
    // else until its socket refuses connections.
    if (pid) {
        co_await wait_for_pid_exit(*pid, options.old_daemon_exit_wait, options.lifecycle.exit_poll);
    } else {
        const auto start = clock.monotonic_now();
        for (;;) {
            // A connection that succeeds is closed at once.
            const bool answered = (co_await DaemonClient::connect(socket_path)).has_value();
            if (!answered) {
                break;
            }
            if (clock.monotonic_now() - start >= options.old_daemon_exit_wait) {
                break;
            }
            co_await rt::sleep_for(options.lifecycle.exit_poll);
        }
    }

    if (pid && is_process_alive(*pid)) {
        if (!co_await terminate_daemon_process(data_dir, options.lifecycle)) {
            co_return Err(ClientError(ClientError::ConnectionFailed{}));
        }
    }
    if (auto started = ensure_daemon_running(data_dir, options.lifecycle); !started) {
        co_return Err(not_started(started.error()));
    }
    for (int i = 0; i < kConnectAttemptsAfterStart; ++i) {
        // Closed at once: the caller reconnects and probes again.
        auto client = co_await DaemonClient::connect(socket_path);
        if (client) {
            co_return Result<void, ClientError>{};
        }
        co_await rt::sleep_for(options.connect_retry_pause);
    }
    co_return Err(ClientError(ClientError::ConnectionFailed{}));
}

} // namespace

rt::Awaitable<Result<void, ClientError>> DaemonClient::restart_outdated_daemon(std::filesystem::path data_dir,
                                                                               std::filesystem::path socket_path,
                                                                               ClientOptions options) {
    const auto bound = options.restart_bound;
    auto raced = co_await rt::select(
        restart_outdated_daemon_inner(std::move(data_dir), std::move(socket_path), std::move(options)),
        rt::sleep_for(bound));
    if (raced.index() == 1) {
        co_return Err(ClientError(ClientError::ConnectionFailed{}));
    }
    co_return std::move(std::get<0>(raced));
}

} // namespace tolvex::daemon
