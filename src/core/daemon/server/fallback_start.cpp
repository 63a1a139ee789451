#include "core/daemon/server/fallback_start.hpp"

#include "core/app/app.hpp"
#include "core/app/parts.hpp"
#include "core/base/error.hpp"
#include "core/daemon/server/start.hpp"
#include "core/fallback/fallback.hpp"
#include "core/fallback/server.hpp"
#include "core/projects/runtime/linked_services.hpp"

#include <boost/asio/this_coro.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <mutex>

namespace tolvex::daemon {

namespace {

// A listening socket on 127.0.0.1 at a port the system picks, and that port.
Result<std::pair<int, std::uint16_t>, IoError> bind_loopback() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return Err(IoError::last_os_error());
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        auto error = IoError::last_os_error();
        ::close(fd);
        return Err(std::move(error));
    }
    return std::pair<int, std::uint16_t>{fd, ntohs(addr.sin_port)};
}

rt::Awaitable<void> until_shutdown(ShutdownReceiver shutdown) {
    // Any outcome (the message, a lag, a closed channel) is the signal.
    auto got = co_await shutdown.recv();
    (void)got;
}

// The application's backend, whose start from the page first brings the
// project's linked services up as every other start of a project does. From
// the moment a wake is accepted until its start ends the project shows as
// waking, and a linked service that cannot start fails the project's unit
// with the service's own reason, as the project's start elsewhere does.
class LinkedStartBackend final : public fallback::server::Backend,
                                 public std::enable_shared_from_this<LinkedStartBackend> {
public:
    LinkedStartBackend(std::shared_ptr<fallback::server::Backend> inner, SharedApp app, rt::Executor executor)
        : inner_(std::move(inner)), app_(std::move(app)), executor_(std::move(executor)) {}

    rt::Awaitable<std::optional<fallback::Resolved>> resolve(std::string host,
                                                             std::optional<Uuid> project_id) override {
        co_return co_await inner_->resolve(std::move(host), project_id);
    }
    rt::Awaitable<std::optional<units::Lifecycle>> unit_lifecycle(Uuid id) override {
        co_return co_await inner_->unit_lifecycle(id);
    }
    // Marked before the task runs, so that the status asked right after the
    // wake's answer already shows it.
    void spawn_drive(Uuid id) override {
        {
            std::lock_guard lock(mutex_);
            ++wakes_[id];
        }
        (void)rt::spawn(executor_, drive(shared_from_this(), id));
    }
    bool waking(Uuid id) override {
        std::lock_guard lock(mutex_);
        return wakes_.contains(id);
    }
    rt::Awaitable<rt::Receiver<std::string>> stream(Uuid id) override { co_return co_await inner_->stream(id); }

private:
    static rt::Awaitable<void> drive(std::shared_ptr<LinkedStartBackend> self, Uuid id) {
        co_await self->start(id);
        std::lock_guard lock(self->mutex_);
        if (auto it = self->wakes_.find(id); it != self->wakes_.end() && --it->second == 0) {
            self->wakes_.erase(it);
        }
    }

    rt::Awaitable<void> start(Uuid id) {
        std::optional<units::RegistryHandle> registry;
        {
            auto guard = co_await app_.mutex->lock();
            registry.emplace(app_.object->registry());
        }
        const units::UnitId unit(id);
        projects::SilentProgress silent;
        const auto linked = co_await projects::start_linked_services(*registry, id, silent);
        if (linked.failed) {
            // A start a stop took meanwhile ends in that stop, not in the
            // service's failure.
            auto failure = projects::linked_service_unit_failure(*linked.failed);
            if (linked.pending_run) {
                auto reported = co_await registry->report_failure_for_run(unit, std::move(failure), *linked.pending_run);
                (void)reported;
            } else {
                auto reported = co_await registry->report_failure(unit, std::move(failure));
                (void)reported;
            }
            co_return;
        }
        // The page learns the outcome from the unit's state; a stop that
        // took the start while it waited leaves it stopped.
        if (linked.pending_run) {
            auto outcome = co_await registry->drive_pending_start_to_running(unit, *linked.pending_run);
            (void)outcome;
            co_return;
        }
        auto outcome = co_await registry->drive_unit_to_running(unit);
        (void)outcome;
    }

    std::shared_ptr<fallback::server::Backend> inner_;
    SharedApp app_;
    rt::Executor executor_;
    std::mutex mutex_;
    // The wakes under way, by project.
    std::map<Uuid, std::size_t> wakes_;
};

} // namespace

rt::Awaitable<void> start_fallback_server(SharedApp app, ShutdownReceiver shutdown, DaemonLogSender log) {
    if (!app.object || !app.mutex) {
        co_return;
    }
    auto bound = bind_loopback();
    if (!bound) {
        try_log_daemon(log, logs::LogLevel::Warn,
                       "[fallback] could not bind loopback down-page server: " + bound.error().display());
        co_return;
    }
    const auto [fd, port] = *bound;
    std::string token = fallback::mint_token();
    try_log_daemon(log, logs::LogLevel::Info, "[fallback] down-page server on 127.0.0.1:" + std::to_string(port));
    std::optional<proxy::ProxyHandle> proxy;
    std::shared_ptr<proxy::MiddlewareManager> middleware;
    {
        auto guard = co_await app.mutex->lock();
        proxy = app.object->parts().proxy;
        middleware = app.object->parts().middleware;
    }
    // A capture listener whose dev server is still starting hands what it
    // cannot serve to this server too.
    if (middleware) {
        middleware->set_fallback(proxy::FallbackTarget{token, port});
    }
    if (proxy) {
        proxy::FallbackTarget target{token, port};
        co_await proxy->set_fallback(std::move(target));
    }
    auto executor = co_await boost::asio::this_coro::executor;
    std::shared_ptr<fallback::server::Backend> backend = std::make_shared<LinkedStartBackend>(
        fallback::server::app_backend(app.object, app.mutex, executor), app, executor);
    (void)rt::spawn(executor, fallback::server::serve(fd, std::move(backend), std::move(token),
                                                      until_shutdown(std::move(shutdown))));
}

} // namespace tolvex::daemon
