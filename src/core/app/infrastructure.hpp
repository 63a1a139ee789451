#pragma once

// The state of the shared infrastructure (DNS resolver, reverse proxy) and
// its release at teardown, `down` and the release request.

#include "core/app/app.hpp"
#include "core/app/errors.hpp"
#include "core/app/wire.hpp"
#include "core/dns/manager.hpp"
#include "core/proxy/handle.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/executor.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace tolvex::app {

inline constexpr std::chrono::seconds kInfraStopLimit{5};

// The half of the infrastructure state read under the application lock.
struct PendingInfrastructureState {
    std::optional<proxy::ProxyHandle> proxy;
    // Unknown when the DNS manager was busy or holds no process.
    std::optional<process::ProcessState> dns;
    bool dns_available = false;
    bool proxy_available = false;

    // The other half, after the lock is released: asks the proxy actor for
    // its state (a failed snapshot or no proxy gives Stopped); an unknown
    // DNS state is Stopped.
    rt::Awaitable<InfrastructureState> resolve_async() const;
};

// Never waits: the DNS manager's lock is only tried.
PendingInfrastructureState infrastructure_state_sync(const std::shared_ptr<dns::SharedDnsManager>& dns,
                                                     const std::optional<proxy::ProxyHandle>& proxy);
PendingInfrastructureState infrastructure_state_sync(const Tolvex& tolvex);

// Awaits `stop` for at most `limit`. Its error is written to standard error
// as "[Tolvex] {label} stop failed during teardown: {error}" and returned; a
// stop still running at the deadline is abandoned with "[Tolvex] {label}
// did not stop within {limit}s of shutdown" and gives Timeout("{label}
// stop", limit).
rt::Awaitable<Result<void, AppError>> bounded_actor_stop(std::string label, std::chrono::seconds limit,
                                                         rt::Awaitable<Result<void, AppError>> stop,
                                                         const rt::Clock& clock);

// Stops the reverse proxy, then the DNS resolver, each bounded by `limit`;
// the DNS stop runs whatever the proxy's did. The proxy's error when it
// failed, else the DNS stop's outcome; success with neither component.
rt::Awaitable<Result<void, AppError>> release_global_resources(std::optional<proxy::ProxyHandle> proxy,
                                                               std::shared_ptr<const dns::DnsController> dns,
                                                               const rt::Clock& clock,
                                                               std::chrono::seconds limit = kInfraStopLimit);
rt::Awaitable<Result<void, AppError>> release_global_resources(const Tolvex& tolvex);

} // namespace tolvex::app
