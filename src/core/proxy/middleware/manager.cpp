#include "core/proxy/middleware/manager.hpp"

#include "core/base/error.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

#include <sys/socket.h>
#include <unistd.h>

namespace tolvex::proxy::middleware {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// How long the accept loop rests after a failed accept (out of descriptors,
// say) before it tries again, so that it does not spin.
constexpr auto kAcceptRetryPause = std::chrono::milliseconds(100);

// A listening socket on the capture port, close-on-exec like every
// descriptor of the daemon.
Result<tcp::acceptor, std::string> bind_listener(const rt::Executor& executor, std::uint16_t port,
                                                 bool all_interfaces) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return Err(IoError::last_os_error().display());
    }
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    tcp::acceptor acceptor(executor);
    boost::system::error_code ec;
    acceptor.assign(tcp::v4(), fd, ec);
    if (ec) {
        ::close(fd);
        return Err(ec.message());
    }
    const auto address = all_interfaces ? asio::ip::address_v4::any() : asio::ip::address_v4::loopback();
    acceptor.bind(tcp::endpoint(address, port), ec);
    if (ec) {
        return Err(IoError::from_errno(ec.value()).display());
    }
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        return Err(IoError::from_errno(ec.value()).display());
    }
    return acceptor;
}

rt::Awaitable<void> serve_listener(std::shared_ptr<tcp::acceptor> acceptor, HandlerCtx ctx) {
    auto executor = co_await asio::this_coro::executor;
    constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
    for (;;) {
        auto [ec, socket] = co_await acceptor->async_accept(tuple);
        if (ec == asio::error::operation_aborted) {
            co_return;
        }
        if (ec) {
            asio::steady_timer pause(executor, kAcceptRetryPause);
            auto [wait_error] = co_await pause.async_wait(tuple);
            if (wait_error == asio::error::operation_aborted) {
                co_return;
            }
            continue;
        }
        const int fd = socket.release(ec);
        if (ec) {
            continue;
        }
        (void)rt::spawn(executor, serve_connection(fd, ctx));
    }
}

} // namespace

CaptureMiddlewareManager::CaptureMiddlewareManager(rt::Executor executor, capture::EventStoreHandle events)
    : executor_(std::move(executor)), events_(std::move(events)) {}

CaptureMiddlewareManager::~CaptureMiddlewareManager() {
    std::lock_guard lock(mutex_);
    for (auto& [id, listener] : listeners_) {
        listener.task.abort();
    }
}

rt::Awaitable<Result<void, std::string>> CaptureMiddlewareManager::add(Uuid project, std::uint16_t listen_port,
                                                                      std::uint16_t upstream_port,
                                                                      bool all_interfaces, CaptureOptions options) {
    co_await remove(project);
    ListenerConfig config;
    config.token = Uuid::new_v4().simple();
    config.upstream_port = upstream_port;
    config.reveal_redacted = options.reveal_redacted;
    config.capture_response_bodies = options.response_bodies;
    config.capture_ws_frames = options.ws_frames;
    {
        std::lock_guard lock(mutex_);
        config.fallback = fallback_;
    }
    auto acceptor = bind_listener(executor_, listen_port, all_interfaces);
    if (!acceptor) {
        co_return Err(std::move(acceptor).error());
    }
    auto shared = std::make_shared<SharedListenerConfig>(std::move(config));
    HandlerCtx ctx{shared, events_, project, live_};
    auto task = rt::spawn(executor_, serve_listener(std::make_shared<tcp::acceptor>(std::move(*acceptor)), ctx));
    Listener replaced;
    {
        std::lock_guard lock(mutex_);
        auto& slot = listeners_[project];
        replaced = std::move(slot);
        slot = Listener{std::move(shared), std::move(task), listen_port};
    }
    // One added meanwhile by a concurrent add goes without a wait.
    if (replaced.task.valid()) {
        replaced.task.abort();
    }
    co_return Result<void, std::string>{};
}

rt::Awaitable<void> CaptureMiddlewareManager::remove(Uuid project) {
    Listener listener;
    {
        std::lock_guard lock(mutex_);
        auto it = listeners_.find(project);
        if (it == listeners_.end()) {
            co_return;
        }
        listener = std::move(it->second);
        listeners_.erase(it);
    }
    // Aborting the accept loop closes the listening socket; it always ends
    // at its next wait, so the join is short.
    listener.task.abort();
    auto joined = co_await listener.task.join();
    (void)joined;
}

rt::Awaitable<void> CaptureMiddlewareManager::set_upstream(Uuid project, std::uint16_t upstream_port) {
    std::lock_guard lock(mutex_);
    if (auto it = listeners_.find(project); it != listeners_.end()) {
        it->second.config->set_upstream_port(upstream_port);
    }
    co_return;
}

rt::Awaitable<void> CaptureMiddlewareManager::set_options(Uuid project, CaptureOptions options) {
    std::lock_guard lock(mutex_);
    if (auto it = listeners_.find(project); it != listeners_.end()) {
        it->second.config->set_switches(options.reveal_redacted, options.response_bodies, options.ws_frames);
    }
    co_return;
}

void CaptureMiddlewareManager::set_fallback(FallbackTarget target) {
    std::lock_guard lock(mutex_);
    fallback_ = target;
    for (auto& [id, listener] : listeners_) {
        listener.config->set_fallback(target);
    }
}

std::optional<ListenerConfig> CaptureMiddlewareManager::config_of(const Uuid& project) const {
    std::lock_guard lock(mutex_);
    if (auto it = listeners_.find(project); it != listeners_.end()) {
        return it->second.config->snapshot();
    }
    return std::nullopt;
}

std::optional<Uuid> CaptureMiddlewareManager::project_listening_on(std::uint16_t port) const {
    std::lock_guard lock(mutex_);
    for (const auto& [project, listener] : listeners_) {
        if (listener.port == port) {
            return project;
        }
    }
    return std::nullopt;
}

} // namespace tolvex::proxy::middleware
