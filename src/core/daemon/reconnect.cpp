#include "core/daemon/reconnect.hpp"

#include <cstdint>
#include <limits>

namespace tolvex::daemon {

namespace {

// The back-off factor never exceeds the largest unsigned 32-bit value.
constexpr std::uint64_t kMaxFactor = 4'294'967'295ULL;

std::uint64_t backoff_factor(std::uint32_t n) {
    if (n <= 1) {
        return 1;
    }
    const std::uint32_t exponent = n - 1;
    const std::uint64_t factor =
        exponent >= 64 ? std::numeric_limits<std::uint64_t>::max() : (std::uint64_t{1} << exponent);
    return factor < kMaxFactor ? factor : kMaxFactor;
}

} // namespace

std::string ReconnectError::display() const {
    return "daemon unreachable after " + std::to_string(attempts_) + " reconnect attempt(s): " + source_.display();
}

ReconnectDecision decide_next(const ReconnectPolicy& policy, std::uint32_t& attempts,
                              StreamLifecycleObserver* observer, ClientError error) {
    if (!policy.reconnects()) {
        return {ReconnectDecision::Stop{}};
    }
    const std::uint32_t n = attempts == std::numeric_limits<std::uint32_t>::max() ? attempts : attempts + 1;
    attempts = n;
    if (n > policy.max_attempts()) {
        return {ReconnectDecision::GiveUp{ReconnectError(std::move(error), n - 1)}};
    }
    if (observer != nullptr) {
        observer->on_reconnecting(n);
    }
    const auto base = policy.base_delay().count() < 0 ? 0 : policy.base_delay().count();
    const auto max_delay = policy.max_delay();
    const unsigned __int128 product =
        static_cast<unsigned __int128>(base) * static_cast<unsigned __int128>(backoff_factor(n));
    std::chrono::nanoseconds delay = max_delay;
    // A product beyond what a duration can hold waits the longest delay.
    if (product <= static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max())) {
        const std::chrono::nanoseconds exact(static_cast<std::int64_t>(product));
        delay = exact < max_delay ? exact : max_delay;
    }
    return {ReconnectDecision::Retry{delay}};
}

// ---------------------------------------------------------------------------

ConnectStrategy ConnectStrategy::running_only(std::filesystem::path socket_path) {
    return ConnectStrategy(false, std::move(socket_path), {});
}

ConnectStrategy ConnectStrategy::connect_or_start(std::filesystem::path data_dir, ClientOptions options) {
    return ConnectStrategy(true, std::move(data_dir), std::move(options));
}

rt::Awaitable<Result<DaemonClient, ClientError>> ConnectStrategy::connect() const {
    if (start_) {
        return DaemonClient::connect_or_start(path_, options_);
    }
    return DaemonClient::connect(path_);
}

StreamKind StreamKind::logs(std::optional<units::UnitId> unit_id) {
    return StreamKind(Logs{unit_id});
}

StreamKind StreamKind::unit_events() {
    return StreamKind(UnitEvents{});
}

StreamKind StreamKind::binding_data(json::Value query) {
    return StreamKind(BindingData{std::move(query)});
}

StreamKind StreamKind::network_events(Uuid project_id) {
    return StreamKind(NetworkEvents{project_id});
}

rt::Awaitable<Result<void, ClientError>> StreamKind::subscribe(DaemonClient& client) const {
    if (const auto* logs = std::get_if<Logs>(&value_)) {
        return client.subscribe_logs(logs->unit_id);
    }
    if (std::holds_alternative<UnitEvents>(value_)) {
        return client.subscribe_unit_events();
    }
    if (const auto* binding = std::get_if<BindingData>(&value_)) {
        return client.subscribe_binding_data(binding->query);
    }
    return client.subscribe_network_events(std::get<NetworkEvents>(value_).project_id);
}

// ---------------------------------------------------------------------------

namespace {

// Connects, subscribes and reads until the stream fails; returns that failure.
rt::Awaitable<ClientError> follow_once(const ConnectStrategy& strategy, const StreamKind& kind,
                                       std::uint32_t& attempts, StreamLifecycleObserver* observer,
                                       const NotificationConsumer& consume) {
    auto client = co_await strategy.connect();
    if (!client) {
        co_return std::move(client).error();
    }
    auto subscribed = co_await kind.subscribe(*client);
    if (!subscribed) {
        co_return std::move(subscribed).error();
    }
    attempts = 0;
    if (observer != nullptr) {
        observer->on_connected();
    }
    for (;;) {
        auto notification = co_await client->read_notification();
        if (!notification) {
            co_return std::move(notification).error();
        }
        if (consume) {
            consume(std::move(*notification));
        }
    }
}

} // namespace

rt::Awaitable<Result<void, ReconnectError>> run_reconnecting_stream(
    ConnectStrategy strategy, StreamKind kind, ReconnectPolicy policy,
    std::shared_ptr<StreamLifecycleObserver> observer, NotificationConsumer consume, const rt::Clock& clock) {
    std::uint32_t attempts = 0;
    for (;;) {
        ClientError failure = co_await follow_once(strategy, kind, attempts, observer.get(), consume);
        if (observer) {
            observer->on_disconnected(failure.display());
        }
        auto decision = decide_next(policy, attempts, observer.get(), std::move(failure));
        if (auto* retry = std::get_if<ReconnectDecision::Retry>(&decision.value)) {
            co_await clock.sleep_for(std::chrono::duration_cast<rt::Duration>(retry->delay));
            continue;
        }
        if (auto* give_up = std::get_if<ReconnectDecision::GiveUp>(&decision.value)) {
            co_return Err(std::move(give_up->error));
        }
        co_return Result<void, ReconnectError>{};
    }
}

rt::Awaitable<Result<void, ReconnectError>> run_reconnecting_stream(
    ConnectStrategy strategy, StreamKind kind, ReconnectPolicy policy,
    std::shared_ptr<StreamLifecycleObserver> observer, NotificationConsumer consume) {
    static const rt::RealClock clock;
    co_return co_await run_reconnecting_stream(std::move(strategy), std::move(kind), std::move(policy),
                                               std::move(observer), std::move(consume), clock);
}

} // namespace tolvex::daemon
