#pragma once

// The capture middleware listeners of all projects: at most one per project,
// each a TCP listener on the project's capture port whose connections are
// served by serve_connection (server.hpp). One per daemon, shared by
// reference; every operation may be called from any task.
//
// A listener's connections are tasks of their own: closing the listener
// (remove, or a later add for the same project) stops accepting at once and
// leaves running connections, WebSocket relays and long downloads included,
// until their clients close them.

#include "core/capture/store.hpp"
#include "core/proxy/middleware.hpp"
#include "core/proxy/middleware/server.hpp"
#include "core/runtime/executor.hpp"

#include <map>
#include <memory>
#include <mutex>

namespace tolvex::proxy::middleware {

class CaptureMiddlewareManager final : public proxy::MiddlewareManager {
public:
    // Tasks run on `executor`; events go to `events`.
    CaptureMiddlewareManager(rt::Executor executor, capture::EventStoreHandle events);
    ~CaptureMiddlewareManager() override;

    // Replaces the project's listener (the old one is closed first) with
    // one on 127.0.0.1 (every interface with `all_interfaces`) at
    // `listen_port` and a new token. The bind error's text when the port
    // cannot be had; the project then has no listener.
    rt::Awaitable<Result<void, std::string>> add(Uuid project, std::uint16_t listen_port,
                                                 std::uint16_t upstream_port, bool all_interfaces,
                                                 CaptureOptions options) override;
    // Closes the project's listener and waits until its accept loop ended.
    rt::Awaitable<void> remove(Uuid project) override;
    // The next request (also on a connection already open) goes to `upstream_port`.
    rt::Awaitable<void> set_upstream(Uuid project, std::uint16_t upstream_port) override;
    // Requests from now on use these switches; the token and port stay.
    rt::Awaitable<void> set_options(Uuid project, CaptureOptions options) override;
    void set_fallback(FallbackTarget target) override;

    // The project's current configuration (token included), for tests and
    // diagnostics; none without a listener.
    std::optional<ListenerConfig> config_of(const Uuid& project) const;
    std::optional<Uuid> project_listening_on(std::uint16_t port) const override;
    // Connections of every listener still being served, closed listeners'
    // included.
    int open_connections() const { return live_->load(); }

private:
    struct Listener {
        std::shared_ptr<SharedListenerConfig> config;
        rt::JoinHandle<void> task;
        std::uint16_t port = 0;
    };

    rt::Executor executor_;
    capture::EventStoreHandle events_;
    mutable std::mutex mutex_;
    std::map<Uuid, Listener> listeners_;
    std::optional<FallbackTarget> fallback_;
    std::shared_ptr<std::atomic<int>> live_ = std::make_shared<std::atomic<int>>(0);
};

} // namespace tolvex::proxy::middleware
