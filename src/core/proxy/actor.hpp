#pragma once

// The proxy actor: the one task that owns the ProxyManager (and with it the
// routes, the settings and the Caddy process). Every other task reaches it
// through a ProxyHandle, one command at a time, each with its own reply.
// While Caddy's admin API is not reachable it keeps retrying the desired
// configuration (500 ms apart, at most 20 times).

#include "core/proxy/handle.hpp"
#include "core/proxy/manager.hpp"
#include "core/runtime/clock.hpp"
#include "core/units/monitors/infra_monitor.hpp"

#include <memory>
#include <optional>
#include <vector>

namespace tolvex::proxy {

// "proxy actor unavailable: proxy actor task ended".
ProxyError unavailable();

struct ProxyActorTiming {
    rt::Duration retry_interval = std::chrono::milliseconds(500);
    std::uint32_t max_attempts = 20;
};

// The sending side of the actor's command queue (64 entries). When the last
// reference to it is dropped the queue closes and the actor ends.
class ProxyActorTask final : public ProxyActor {
public:
    struct Commands;
    explicit ProxyActorTask(std::shared_ptr<Commands> commands) : commands_(std::move(commands)) {}
    ~ProxyActorTask() override;

    rt::Awaitable<Result<void, ProxyError>> start(std::vector<FdMapping> fds) override;
    rt::Awaitable<Result<void, ProxyError>> stop() override;
    rt::Awaitable<Result<ProxySnapshot, ProxyError>> snapshot() override;
    rt::Awaitable<Result<void, ProxyError>> set_tld(std::string tld) override;
    rt::Awaitable<Result<void, ProxyError>> set_https(bool enabled) override;
    rt::Awaitable<Result<void, ProxyError>> set_routes(std::vector<ProxyRoute> routes) override;
    rt::Awaitable<Result<void, ProxyError>> set_upstream(std::string name, std::uint16_t port, bool tls) override;
    rt::Awaitable<Result<void, ProxyError>> add_route(ProxyRoute route);
    rt::Awaitable<Result<void, ProxyError>> remove_route(std::string name);
    rt::Awaitable<void> set_fallback(FallbackTarget target) override;
    // True when a last-good document was written back (and pushed, when the
    // admin API answers); false when there is none.
    rt::Awaitable<Result<bool, ProxyError>> revert_to_last_good() override;

private:
    std::shared_ptr<Commands> commands_;
};

// Starts the actor on `ex` with the manager; the clock times the reconcile
// retries and must outlive the actor. With `monitor` (and a registry in the
// manager), every successful start opens a run of the reverse-proxy unit and
// arms a death monitor for it, which reports a Caddy that dies on its own
// (Crashed, with its exit and output) and a stop.
std::shared_ptr<ProxyActorTask> spawn_proxy_actor(const rt::Executor& ex, ProxyManager manager,
                                                  const rt::Clock& clock = rt::real_clock(),
                                                  ProxyActorTiming timing = {},
                                                  std::optional<units::InfraMonitorContext> monitor = std::nullopt);

} // namespace tolvex::proxy
