/*
 * Answers what state the helper is in, from a cache once a first probe has filled it. probe() does
 * the asking and touches no cache; cached_or_refresh() decides whether the caller waits for it.
 * Two locks split the work: refresh_permit_ lets one refresh run at a time and is held across the
 * awaits, while cache_mutex_ guards just the short copies in and out of the cache.
 */
#include "core/helper_bridge/diagnostics.hpp"

#include "core/base/json.hpp"

namespace tolvex::helper_bridge {

json::OrderedValue to_json_value(const HelperDiagnostics& d) {
    json::OrderedValue out = json::OrderedValue::object();
    out["registration_status"] = std::string(helper_status_name(d.registration_status));
    out["reachable"] = d.reachable;
    out["installed_version"] = d.installed_version ? json::OrderedValue(*d.installed_version) : json::OrderedValue();
    out["expected_version"] = d.expected_version;
    out["ping_rtt_ms"] = d.ping_rtt_ms ? json::OrderedValue(*d.ping_rtt_ms) : json::OrderedValue();
    out["probed_at"] = d.probed_at.to_rfc3339();
    return out;
}

// A null clock is replaced by the real one. A given clock is kept as a bare pointer, so it must
// outlive the probe.
HelperDiagnosticsProbe::HelperDiagnosticsProbe(std::shared_ptr<const HelperBridge> bridge,
                                               rt::WatchReceiver<HelperStatus> status, std::string expected_version,
                                               rt::Executor executor, const rt::Clock* clock)
    : bridge_(std::move(bridge)), status_(std::move(status)), expected_version_(std::move(expected_version)),
      executor_(std::move(executor)), clock_(clock != nullptr ? clock : &rt::real_clock()) {}

std::optional<HelperDiagnostics> HelperDiagnosticsProbe::cached() const {
    std::lock_guard lock(cache_mutex_);
    return cache_;
}

rt::Awaitable<HelperDiagnostics> HelperDiagnosticsProbe::probe() const {
    HelperDiagnostics d;
    d.registration_status = status_.borrow();
    d.expected_version = expected_version_;
    // The monotonic clock keeps changes of the system time out of the round trip, which covers the
    // ping alone and not the version call.
    const rt::MonoTime t0 = clock_->monotonic_now();
    auto ping = co_await bridge_->ping();
    if (ping) {
        d.reachable = true;
        d.ping_rtt_ms = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(clock_->monotonic_now() - t0).count());
        // Asked only of a helper that answered the ping. If this call fails, the record still says
        // reachable, with no installed version.
        auto version = co_await bridge_->version();
        if (version) {
            d.installed_version = std::move(*version);
        }
    }
    d.probed_at = clock_->utc_now();
    co_return d;
}

rt::Awaitable<HelperDiagnostics> HelperDiagnosticsProbe::cached_or_refresh() {
    if (auto held = cached()) {
        // The caller does not wait: a refresh already running makes this one
        // unnecessary.
        auto refresh = [](std::shared_ptr<HelperDiagnosticsProbe> self) -> rt::Awaitable<void> {
            auto permit = self->refresh_permit_.try_lock();
            if (!permit) {
                co_return;
            }
            // The permit is held until this coroutine ends. The cache mutex is taken only after
            // the await, so no thread blocks on it while a probe is under way.
            HelperDiagnostics fresh = co_await self->probe();
            std::lock_guard lock(self->cache_mutex_);
            self->cache_ = std::move(fresh);
        };
        // The lambda captures nothing and takes the probe as a parameter: parameters live in the
        // coroutine's frame, so the shared pointer keeps the probe alive after this call has
        // returned. The probe must therefore be owned by a shared_ptr.
        rt::spawn(executor_, refresh(shared_from_this()));
        co_return *held;
    }
    auto permit = co_await refresh_permit_.lock();
    // Looks again because another task may have filled the cache while this one waited for the
    // permit; without this, each waiter would probe in turn.
    if (auto held = cached()) {
        co_return *held;
    }
    HelperDiagnostics fresh = co_await probe();
    {
        std::lock_guard lock(cache_mutex_);
        cache_ = fresh;
    }
    co_return fresh;
}

} // namespace tolvex::helper_bridge
