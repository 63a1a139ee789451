#pragma once

// The reverse proxy as the rest of the daemon reaches it: a handle on the
// proxy actor, which owns the Caddy process and its configuration. The actor
// itself is the proxy module's; until it lands no daemon has a proxy (boot
// builds none), and tests give the handle an actor of their own.

#include "core/base/result.hpp"
#include "core/process/types.hpp"
#include "core/proxy/error.hpp"
#include "core/proxy/route.hpp"
#include "core/runtime/executor.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tolvex::proxy {

// What the actor reports of itself.
struct ProxySnapshot {
    // The held Caddy process's state; with none held, Running when the admin
    // API answers its health probe and Stopped when not.
    process::ProcessState process_state = process::ProcessState::Stopped;
    std::vector<ProxyRoute> routes = {};
    std::filesystem::path admin_socket = {};
    std::optional<FallbackTarget> fallback = std::nullopt;
};

// The actor's side; calls may come from several tasks.
class ProxyActor {
public:
    virtual ~ProxyActor() = default;
    // Stops the Caddy process; completes once it is down.
    virtual rt::Awaitable<Result<void, ProxyError>> stop() = 0;
    virtual rt::Awaitable<Result<ProxySnapshot, ProxyError>> snapshot() = 0;
    // The development top-level domain of every route; the configuration is
    // regenerated and loaded.
    virtual rt::Awaitable<Result<void, ProxyError>> set_tld(std::string tld) = 0;
    // Whether routes are served over HTTPS; the configuration is regenerated
    // and loaded.
    virtual rt::Awaitable<Result<void, ProxyError>> set_https(bool enabled) = 0;
    // Replaces the whole route table; the configuration is regenerated and
    // loaded.
    virtual rt::Awaitable<Result<void, ProxyError>> set_routes(std::vector<ProxyRoute> routes) = 0;
    // Points one host label's route at another upstream port.
    virtual rt::Awaitable<Result<void, ProxyError>> set_upstream(std::string label, std::uint16_t port,
                                                                 bool tls) = 0;
    // Where the fallback server listens and its token; the configuration
    // routes down projects there from the next load on. An actor that
    // routes nothing to a fallback server ignores it.
    virtual rt::Awaitable<void> set_fallback(FallbackTarget target) {
        (void)target;
        co_return;
    }
};

// Cheap to copy; copies reach the same actor.
class ProxyHandle {
public:
    explicit ProxyHandle(std::shared_ptr<ProxyActor> actor) : actor_(std::move(actor)) {}

    rt::Awaitable<Result<void, ProxyError>> stop() const { return actor_->stop(); }
    rt::Awaitable<Result<ProxySnapshot, ProxyError>> snapshot() const { return actor_->snapshot(); }
    rt::Awaitable<Result<void, ProxyError>> set_tld(std::string tld) const { return actor_->set_tld(std::move(tld)); }
    rt::Awaitable<Result<void, ProxyError>> set_https(bool enabled) const { return actor_->set_https(enabled); }
    rt::Awaitable<Result<void, ProxyError>> set_routes(std::vector<ProxyRoute> routes) const {
        return actor_->set_routes(std::move(routes));
    }
    rt::Awaitable<Result<void, ProxyError>> set_upstream(std::string label, std::uint16_t port, bool tls) const {
        return actor_->set_upstream(std::move(label), port, tls);
    }
    rt::Awaitable<void> set_fallback(FallbackTarget target) const { return actor_->set_fallback(std::move(target)); }

private:
    std::shared_ptr<ProxyActor> actor_;
};

} // namespace tolvex::proxy
