#pragma once

// What the privileged helper looks like right now: the registration status,
// whether it answers and how fast, and its version against the one this
// release requires. A probe can take seconds, so after the first one every
// request is answered from the cache at once and refreshes it in the
// background (at most one probe runs at a time): an answer shows what the
// previous probe found.

#include "core/base/json_fwd.hpp"
#include "core/base/time.hpp"
#include "core/helper_bridge/bootstrap.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/executor.hpp"
#include "core/runtime/mutex.hpp"
#include "core/runtime/watch.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tolvex::helper_bridge {

// {"registration_status","reachable","installed_version","expected_version",
// "ping_rtt_ms","probed_at"}, every key always (null when absent).
struct HelperDiagnostics {
    HelperStatus registration_status = HelperStatus::NotRegistered;
    bool reachable = false;
    std::optional<std::string> installed_version;
    std::string expected_version;
    std::optional<std::uint64_t> ping_rtt_ms;
    UtcTime probed_at;

    friend bool operator==(const HelperDiagnostics&, const HelperDiagnostics&) = default;
};
json::OrderedValue to_json_value(const HelperDiagnostics& diagnostics);

class HelperDiagnosticsProbe : public std::enable_shared_from_this<HelperDiagnosticsProbe> {
public:
    // Background refreshes run on `executor`; times come from `clock` (the
    // system's when null).
    HelperDiagnosticsProbe(std::shared_ptr<const HelperBridge> bridge, rt::WatchReceiver<HelperStatus> status,
                           std::string expected_version, rt::Executor executor, const rt::Clock* clock = nullptr);

    std::optional<HelperDiagnostics> cached() const;
    // The cached record (refreshed in the background), or, with an empty
    // cache, the result of a probe (waiting for one already running).
    rt::Awaitable<HelperDiagnostics> cached_or_refresh();
    rt::Awaitable<HelperDiagnostics> probe() const;

private:
    std::shared_ptr<const HelperBridge> bridge_;
    rt::WatchReceiver<HelperStatus> status_;
    std::string expected_version_;
    rt::Executor executor_;
    const rt::Clock* clock_;
    mutable std::mutex cache_mutex_;
    std::optional<HelperDiagnostics> cache_;
    rt::Mutex refresh_permit_;
};

} // namespace tolvex::helper_bridge
