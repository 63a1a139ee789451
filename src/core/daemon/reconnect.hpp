#pragma once

// Following a daemon stream (live logs, unit events, binding data, network
// events) across the daemon going away: an upgrade restart, a crash, a stop
// and start by the user. run_reconnecting_stream connects, subscribes and
// hands each notification to a consumer; after a failure it reconnects with
// exponential back-off, tells an observer what happens, and gives up after a
// bounded number of consecutive failures. The back-off rule is the pure
// function decide_next, apart from any socket.
//
// The log follow mode uses 10 attempts, 500 ms base and 10 s cap: waits of
// 0.5, 1, 2, 4, 8 s and then 10 s five times; the eleventh consecutive
// failure gives up.

#include "core/base/uuid.hpp"
#include "core/daemon/client.hpp"
#include "core/daemon/protocol.hpp"
#include "core/runtime/clock.hpp"
#include "core/units/id.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tolvex::daemon {

// Whether and how a stream reconnects.
class ReconnectPolicy {
public:
    // A failure ends the stream quietly.
    static ReconnectPolicy never() { return ReconnectPolicy(false, 0, {}, {}); }
    // Up to `max_attempts` consecutive reconnects; the wait before attempt n
    // is base_delay * 2^(n-1), at most max_delay.
    static ReconnectPolicy backoff(std::uint32_t max_attempts, std::chrono::nanoseconds base_delay,
                                   std::chrono::nanoseconds max_delay) {
        return ReconnectPolicy(true, max_attempts, base_delay, max_delay);
    }

    bool reconnects() const noexcept { return reconnects_; }
    std::uint32_t max_attempts() const noexcept { return max_attempts_; }
    std::chrono::nanoseconds base_delay() const noexcept { return base_delay_; }
    std::chrono::nanoseconds max_delay() const noexcept { return max_delay_; }

private:
    ReconnectPolicy(bool reconnects, std::uint32_t max_attempts, std::chrono::nanoseconds base,
                    std::chrono::nanoseconds max)
        : reconnects_(reconnects), max_attempts_(max_attempts), base_delay_(base), max_delay_(max) {}

    bool reconnects_;
    std::uint32_t max_attempts_;
    std::chrono::nanoseconds base_delay_;
    std::chrono::nanoseconds max_delay_;
};

// A stream that gave up: the last failure and how many reconnect attempts
// were made before it.
class ReconnectError {
public:
    ReconnectError(ClientError source, std::uint32_t attempts)
        : source_(std::move(source)), attempts_(attempts) {}

    const ClientError& source() const noexcept { return source_; }
    std::uint32_t attempts() const noexcept { return attempts_; }

    // "daemon unreachable after {attempts} reconnect attempt(s): {source}"
    std::string display() const;

private:
    ClientError source_;
    std::uint32_t attempts_;
};

// The outcome of decide_next.
struct ReconnectDecision {
    struct Retry {
        std::chrono::nanoseconds delay;
    };
    struct GiveUp {
        ReconnectError error;
    };
    struct Stop {};
    std::variant<Retry, GiveUp, Stop> value;
};

// What a stream's user implements to learn of connection changes. Called
// from the loop's task only, one at a time; an observer that keeps state for
// other threads keeps it in atomics.
class StreamLifecycleObserver {
public:
    virtual ~StreamLifecycleObserver() = default;
    // Connected and subscribed (after every success, the first included).
    virtual void on_connected() = 0;
    // The connection was lost or never made; `reason` is the error's text.
    virtual void on_disconnected(std::string_view reason) = 0;
    // Reconnect attempt `attempt` (from 1) is about to be waited for.
    virtual void on_reconnecting(std::uint32_t attempt) = 0;
};

// The decision after one failure (`attempts` is the loop's counter of
// consecutive failures, updated in place):
//   Never policy           Stop; the counter and observer are not touched
//   n = counter + 1        stored (a failure counts even when it gives up)
//   n > max_attempts       GiveUp {error, attempts = n - 1}; no observer call
//   otherwise              on_reconnecting(n), then Retry with
//                          base * min(2^(n-1) saturated, 4294967295), or
//                          max_delay when that product overflows, at most max_delay
ReconnectDecision decide_next(const ReconnectPolicy& policy, std::uint32_t& attempts,
                              StreamLifecycleObserver* observer, ClientError error);

// How the loop gets a connection.
class ConnectStrategy {
public:
    // A daemon that is already running (DaemonClient::connect).
    static ConnectStrategy running_only(std::filesystem::path socket_path);
    // Starting the daemon when none runs (DaemonClient::connect_or_start).
    static ConnectStrategy connect_or_start(std::filesystem::path data_dir, ClientOptions options = {});

    rt::Awaitable<Result<DaemonClient, ClientError>> connect() const;

private:
    ConnectStrategy(bool start, std::filesystem::path path, ClientOptions options)
        : start_(start), path_(std::move(path)), options_(std::move(options)) {}
    bool start_;
    std::filesystem::path path_;
    ClientOptions options_;
};

// Which subscription the loop opens.
class StreamKind {
public:
    // subscribe_logs, every unit when none is given ("logs.entry").
    static StreamKind logs(std::optional<units::UnitId> unit_id);
    // subscribe_unit_events ("units.event").
    static StreamKind unit_events();
    // subscribe_binding_data with its query ("binding_data.event").
    static StreamKind binding_data(json::Value query);
    // subscribe_network_events ("network.event").
    static StreamKind network_events(Uuid project_id);

    // Issues the subscription on `client` (its success response included).
    rt::Awaitable<Result<void, ClientError>> subscribe(DaemonClient& client) const;

private:
    struct Logs {
        std::optional<units::UnitId> unit_id;
    };
    struct UnitEvents {};
    struct BindingData {
        json::Value query;
    };
    struct NetworkEvents {
        Uuid project_id;
    };
    using Variant = std::variant<Logs, UnitEvents, BindingData, NetworkEvents>;
    explicit StreamKind(Variant v) : value_(std::move(v)) {}
    Variant value_;
};

using NotificationConsumer = std::function<void(RpcNotification)>;

// Connects, subscribes and hands every notification to `consume` until a
// decision ends the stream: success after Stop, the ReconnectError after
// GiveUp. Each failure (connect, subscribe, a read error or end of stream
// as Disconnected, a line that is no notification as Json) is reported to
// `observer` (may be null) with on_disconnected before the decision. Waits
// on `clock`.
rt::Awaitable<Result<void, ReconnectError>> run_reconnecting_stream(
    ConnectStrategy strategy, StreamKind kind, ReconnectPolicy policy,
    std::shared_ptr<StreamLifecycleObserver> observer, NotificationConsumer consume,
    const rt::Clock& clock);

// The same on the real clock.
rt::Awaitable<Result<void, ReconnectError>> run_reconnecting_stream(
    ConnectStrategy strategy, StreamKind kind, ReconnectPolicy policy,
    std::shared_ptr<StreamLifecycleObserver> observer, NotificationConsumer consume);

} // namespace tolvex::daemon
