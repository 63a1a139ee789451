#pragma once

// The reverse proxy as the rest of the daemon reaches it: a handle on the
// proxy actor, which owns the Caddy process and its configuration (actor.hpp).
// Boot builds one when it found Caddy; tests give the handle an actor of
// their own.

#include "core/base/fd.hpp"
#include "core/base/result.hpp"
#include "core/process/types.hpp"
#include "core/proxy/error.hpp"
#include "core/proxy/route.hpp"
#include "core/runtime/executor.hpp"
#include "core/units/id.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tolvex::proxy {

// The reverse-proxy unit: the project id of Caddy's log lines and the unit
// of every registry report.
inline const units::UnitId kReverseProxyUnitId{Uuid::from_u64_pair(0, 2)};

// A listening socket and the descriptor number it takes in Caddy; whoever
// holds the mapping owns (and in the end closes) the socket.
using FdMapping = std::pair<UniqueFd, int>;

// What the actor reports of itself.
struct ProxySnapshot {
    // The held Caddy process's state; with none held, Running when the admin
    // API answers its health probe and Stopped when not.
    process::ProcessState process_state = process::ProcessState::Stopped;
    std::vector<ProxyRoute> routes = {};
    std::filesystem::path admin_socket = {};
    std::optional<FallbackTarget> fallback = std::nullopt;
    // How the Caddy of the last start takes its listeners (SelfBind before
    // the first start): the form every document written for it must have.
    CaddyListenerMode listener_mode = CaddyListenerMode::SelfBind;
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
    // Starts Caddy on the listening sockets (descriptor 3: plain HTTP, 4:
    // HTTPS); the sockets are the actor's from the call on. An actor that
    // runs no Caddy (tests of other parts) answers unavailable.
    virtual rt::Awaitable<Result<void, ProxyError>> start(std::vector<FdMapping> fds);
    // Writes the last document Caddy accepted back as the desired one and
    // pushes it; false when there is none. Unavailable by default, as start.
    virtual rt::Awaitable<Result<bool, ProxyError>> revert_to_last_good();
    // The fallback server the routes of stopped projects point at. Ignored
    // by default.
    virtual rt::Awaitable<void> set_fallback(FallbackTarget target);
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
    rt::Awaitable<Result<void, ProxyError>> start(std::vector<FdMapping> fds) const {
        return actor_->start(std::move(fds));
    }
    rt::Awaitable<Result<bool, ProxyError>> revert_to_last_good() const { return actor_->revert_to_last_good(); }
    rt::Awaitable<void> set_fallback(FallbackTarget target) const { return actor_->set_fallback(std::move(target)); }

private:
    std::shared_ptr<ProxyActor> actor_;
};

} // namespace tolvex::proxy
