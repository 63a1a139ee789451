#pragma once

// The one typed client of the daemon socket. The command line, shell
// completion and the MCP server never write JSON-RPC lines themselves: they
// get a DaemonClient and call its operations.
//
// A DaemonClient owns one connection. It numbers its requests from 1 (per
// connection), writes each as one line and reads its answer line; there is
// no background task and no table of pending requests: one request at a
// time, and a call reads exactly one line as its response (progress calls
// skip notifications until the response). A call has no timeout of its own;
// a caller that bounds one closes the client afterwards, so that a late
// answer can never be read as the answer to a later request.
//
// Reaching a daemon (connect_or_start): connect to tolvex.sock in the data
// directory; when nothing answers, start a daemon (lifecycle.hpp) and retry;
// then probe `server_info` on a connection of its own (closed afterwards)
// and compare protocol versions: an older daemon is restarted once, a newer
// one is ProtocolSkew, a probe that times out or fails in transport counts
// as a match. The caller's work then runs on a fresh connection.
//
// Runs in client processes only. A client is used by one task at a time, on
// the executor it was connected on. ensure_daemon_running, which the connect
// operations call when no daemon answers, blocks the calling thread for up
// to about 5 s while a new daemon creates its socket.

#include "core/base/error.hpp"
#include "core/base/json.hpp"
#include "core/base/uuid.hpp"
#include "core/daemon/lifecycle.hpp"
#include "core/daemon/protocol.hpp"
#include "core/runtime/executor.hpp"
#include "core/units/failure.hpp"
#include "core/units/id.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tolvex::daemon {

// Every failure of the client, with the texts users read.
class ClientError {
public:
    // "daemon not running and could not be started"; the cause is the
    // system's error where it says why no daemon can be reached at all (a
    // socket path too long for a socket), none otherwise.
    struct ConnectionFailed {
        std::optional<AnyError> source;
    };
    // "connection lost"
    struct Disconnected {};
    // "daemon error [{code}]: {message}"
    struct Rpc {
        std::int32_t code = 0;
        std::string message;
        std::optional<json::Value> data;
        // `data` decoded as a unit-failure envelope, when it is one.
        std::optional<units::WireFailureEnvelope> envelope;
    };
    // "daemon protocol version {daemon} != client {client}; update the outdated Tolvex component"
    struct ProtocolSkew {
        std::uint32_t client = 0;
        std::uint32_t daemon = 0;
    };
    // "IO error: {}" (the cause is the I/O error)
    struct Io {
        AnyError source;
    };
    // "JSON error: {}" (the cause is the JSON error)
    struct Json {
        AnyError source;
    };
    // "unexpected response id: 5" / "unexpected response id: none"
    struct UnexpectedResponse {
        std::optional<std::uint64_t> id;
    };
    using Variant =
        std::variant<ConnectionFailed, Disconnected, Rpc, ProtocolSkew, Io, Json, UnexpectedResponse>;

    ClientError(Variant value) : value_(std::move(value)) {} // NOLINT: every variant converts

    static ClientError io(IoError error) { return ClientError(Io{AnyError(std::move(error))}); }
    static ClientError json(json::DecodeError error) {
        return ClientError(Json{AnyError(std::move(error))});
    }

    const Variant& value() const noexcept { return value_; }
    template <class V>
    bool is() const noexcept {
        return std::holds_alternative<V>(value_);
    }
    template <class V>
    const V* get_if() const noexcept {
        return std::get_if<V>(&value_);
    }

    std::string display() const;
    // The wrapped error of Io and Json, and of a ConnectionFailed that has
    // one; none for the others.
    const AnyError* cause() const;

private:
    Variant value_;
};

// Whether `error` says the daemon ended while the call waited: its
// connection went (Disconnected), or the daemon's stop answered the request
// (a failure that says the daemon is stopping). A command reads this once and
// then asks nothing more of that daemon.
bool daemon_ended(const ClientError& error);

// Rpc with the error's code, message and data unchanged; `envelope` is the
// data decoded as a WireFailureEnvelope when it decodes, else absent.
ClientError rpc_error_to_client_error(RpcError error);

// The outcome of comparing protocol versions, with the daemon's number.
struct ProbeVerdict {
    enum class Kind {
        // Same version, or a probe that learned nothing (then 39).
        Compatible,
        // 0: the daemon predates the `server_info` request.
        DaemonOlder,
        DaemonNewer,
    };
    Kind kind = Kind::Compatible;
    std::uint32_t daemon = PROTOCOL_VERSION;

    friend bool operator==(const ProbeVerdict&, const ProbeVerdict&) = default;
};

// "speaks protocol {}" / "predates the version handshake".
std::string describe_daemon_protocol(std::optional<std::uint32_t> daemon);

// The waits of reaching a daemon. The defaults are the system's; tests
// shorten them and start a stand-in program through `lifecycle`.
struct ClientOptions {
    LifecycleOptions lifecycle;
    // The `server_info` probe of connect_or_start and its no-restart variant.
    rt::Duration probe_timeout = 5s;
    // The pause around each of the 20 connection attempts after a start.
    rt::Duration connect_retry_pause = 100ms;
    // The whole restart of an outdated daemon.
    rt::Duration restart_bound = 25s;
    // The shutdown request sent to an outdated daemon.
    rt::Duration restart_shutdown_timeout = 5s;
    // The wait for the outdated daemon to go away.
    rt::Duration old_daemon_exit_wait = 15s;
};

class DaemonClient;

// What connect_existing found: a client on a fresh connection (Connected),
// no usable daemon, or a daemon of another protocol version.
struct ExistingNotRunning {
    friend bool operator==(const ExistingNotRunning&, const ExistingNotRunning&) = default;
};
struct ExistingSkewed {
    // Absent when the daemon predates `server_info`.
    std::optional<std::uint32_t> daemon;
    std::uint32_t client = PROTOCOL_VERSION;
    friend bool operator==(const ExistingSkewed&, const ExistingSkewed&) = default;
};
using ExistingDaemon = std::variant<DaemonClient, ExistingNotRunning, ExistingSkewed>;

class DaemonClient {
public:
    using ProgressCallback = std::function<void(const RpcNotification&)>;

    DaemonClient(DaemonClient&&) noexcept;
    DaemonClient& operator=(DaemonClient&&) noexcept;
    DaemonClient(const DaemonClient&) = delete;
    DaemonClient& operator=(const DaemonClient&) = delete;
    // Closes the connection.
    ~DaemonClient();

    // Connects to the Unix socket at `socket_path` on the calling coroutine's
    // executor; next_id starts at 1. Any failure (no such file, refused, a
    // path too long for a socket) is ConnectionFailed. Never starts a daemon.
    static rt::Awaitable<Result<DaemonClient, ClientError>> connect(std::filesystem::path socket_path);

    // Reaches the daemon of `data_dir`, starting it or restarting an older
    // one once (see the header comment). For ordinary commands.
    static rt::Awaitable<Result<DaemonClient, ClientError>> connect_or_start(std::filesystem::path data_dir,
                                                                            ClientOptions options);
    static rt::Awaitable<Result<DaemonClient, ClientError>> connect_or_start(std::filesystem::path data_dir) {
        ClientOptions options;
        return connect_or_start(std::move(data_dir), std::move(options));
    }

    // The same, but a daemon of any other protocol version is ProtocolSkew
    // at once and never restarted. For the MCP server's tool calls.
    static rt::Awaitable<Result<DaemonClient, ClientError>> connect_or_start_no_restart(
        std::filesystem::path data_dir, ClientOptions options);
    static rt::Awaitable<Result<DaemonClient, ClientError>> connect_or_start_no_restart(
        std::filesystem::path data_dir) {
        ClientOptions options;
        return connect_or_start_no_restart(std::move(data_dir), std::move(options));
    }

    // Reaches a running daemon only, probing with `probe_timeout`; a probe
    // that fails in any way (timeout, transport) means NotRunning. Starts
    // nothing.
    static rt::Awaitable<ExistingDaemon> connect_existing(std::filesystem::path socket_path,
                                                          rt::Duration probe_timeout);

    // The id the next request will carry.
    std::uint64_t next_id() const noexcept { return next_id_; }

    // --- requests ---

    // One request; its result as a JSON value (null when the response has
    // none). Errors: Json (result line not JSON or not a response),
    // Disconnected (write or read failed, end of input), UnexpectedResponse
    // (another id or none), Rpc (an error response: it wins over a result).
    rt::Awaitable<Result<json::Value, ClientError>> call_value(std::string method, json::Value params);

    // call_value with the result decoded as R (a decoding failure is Json).
    template <class R>
    rt::Awaitable<Result<R, ClientError>> call(std::string method, json::Value params) {
        auto value = co_await call_value(std::move(method), std::move(params));
        if (!value) {
            co_return Err(std::move(value).error());
        }
        auto decoded = json::read<R>(*value);
        if (!decoded) {
            co_return Err(ClientError::json(std::move(decoded).error()));
        }
        co_return std::move(*decoded);
    }

    // call_value with the result discarded.
    rt::Awaitable<Result<void, ClientError>> call_void(std::string method, json::Value params);

    // A call whose result must be an array (else Json); each element is
    // decoded on its own with `reader` and an element that fails is dropped
    // without a message.
    template <class T>
    rt::Awaitable<Result<std::vector<T>, ClientError>> call_collection(std::string method, json::Value params) {
        json::Reader<T> reader;
        return call_collection<T>(std::move(method), std::move(params), std::move(reader));
    }
    template <class T, class Reader>
    rt::Awaitable<Result<std::vector<T>, ClientError>> call_collection(std::string method, json::Value params,
                                                                       Reader reader) {
        auto value = co_await call_value(std::move(method), std::move(params));
        if (!value) {
            co_return Err(std::move(value).error());
        }
        if (!value->is_array()) {
            co_return Err(ClientError::json(json::DecodeError::invalid_type(*value, "a sequence")));
        }
        co_return decode_collection_tolerant<T>(*value, std::move(reader)).items;
    }

    // A call that accepts progress notifications of "{method}.progress"
    // before its response and hands each, whole, to `on_progress`; other
    // lines without an "id" are skipped. Otherwise as call_value.
    rt::Awaitable<Result<json::Value, ClientError>> call_with_progress_value(std::string method,
                                                                             json::Value params,
                                                                             ProgressCallback on_progress);

    template <class R>
    rt::Awaitable<Result<R, ClientError>> call_with_progress(std::string method, json::Value params,
                                                             ProgressCallback on_progress) {
        auto value = co_await call_with_progress_value(std::move(method), std::move(params),
                                                       std::move(on_progress));
        if (!value) {
            co_return Err(std::move(value).error());
        }
        auto decoded = json::read<R>(*value);
        if (!decoded) {
            co_return Err(ClientError::json(std::move(decoded).error()));
        }
        co_return std::move(*decoded);
    }

    // The next line of a subscribed connection, as a notification. A read
    // error or end of input is Disconnected, a line that is no notification
    // Json. No bound of its own.
    rt::Awaitable<Result<RpcNotification, ClientError>> read_notification();

    // --- subscriptions: after success the connection carries only
    // notifications, read with read_notification ---

    rt::Awaitable<Result<void, ClientError>> subscribe_unit_events();
    // {"unit_id": id} when given, else {}.
    rt::Awaitable<Result<void, ClientError>> subscribe_logs(std::optional<units::UnitId> unit_id);
    rt::Awaitable<Result<void, ClientError>> subscribe_network_events(Uuid project_id);
    rt::Awaitable<Result<void, ClientError>> subscribe_binding_data(json::Value params);

    // --- protocol probes ---

    // Sends `server_info` on `client` under `timeout` and closes the
    // connection: an elapsed timeout is Compatible(39), any answer goes
    // through classify_probe.
    static rt::Awaitable<Result<ProbeVerdict, ClientError>> probe_skew_on(DaemonClient client,
                                                                          rt::Duration timeout);

    // Judges the outcome of a `server_info` call:
    //   ServerInfo                          Compatible / DaemonOlder / DaemonNewer by number
    //   Rpc -32601                          DaemonOlder(0)
    //   ConnectionFailed, Disconnected, Io, UnexpectedResponse
    //                                       Compatible(39): transport says nothing
    //   anything else                       that error
    static Result<ProbeVerdict, ClientError> classify_probe(const Result<ServerInfo, ClientError>& outcome);

    // --- daemon control ---

    // Connects and sends "shutdown" {"restart_for_upgrade": flag} under
    // `timeout`; does nothing when it cannot connect. True when the daemon
    // answered: it has then begun its teardown, which kTeardownBound bounds.
    static rt::Awaitable<bool> request_shutdown(std::filesystem::path socket_path, bool restart_for_upgrade,
                                                rt::Duration timeout);

    // Replaces an outdated daemon: shutdown request, wait for its exit,
    // signals when it lingers, start a new one and wait until it accepts a
    // connection; all bounded by options.restart_bound. Any failure is
    // ConnectionFailed.
    static rt::Awaitable<Result<void, ClientError>> restart_outdated_daemon(std::filesystem::path data_dir,
                                                                            std::filesystem::path socket_path,
                                                                            ClientOptions options);
    static rt::Awaitable<Result<void, ClientError>> restart_outdated_daemon(std::filesystem::path data_dir,
                                                                            std::filesystem::path socket_path) {
        ClientOptions options;
        return restart_outdated_daemon(std::move(data_dir), std::move(socket_path), std::move(options));
    }

private:
    struct Conn;
    explicit DaemonClient(std::unique_ptr<Conn> conn);

    // Writes the request line for the next id; returns that id.
    rt::Awaitable<Result<std::uint64_t, ClientError>> send_request(std::string method, json::Value params);
    // The next line (trimmed); Disconnected at end of input or on a read error.
    rt::Awaitable<Result<std::string, ClientError>> read_line();
    // Steps 7 and 8 of a call: the result of a response to request `id`.
    static Result<json::Value, ClientError> judge_response(RpcResponse response, std::uint64_t id);

    std::unique_ptr<Conn> conn_;
    std::uint64_t next_id_ = 1;
};

} // namespace tolvex::daemon
