#include "core/daemon/server/server.hpp"

#include "core/app/app.hpp"
#include "core/app/parts.hpp"
#include "core/artifact_controllers/units/install_controller.hpp"
#include "core/base/json.hpp"
#include "core/base/stderr_sink.hpp"
#include "core/daemon/protocol.hpp"
#include "core/daemon/server/at_login.hpp"
#include "core/daemon/server/fallback_start.hpp"
#include "core/daemon/server/helper_tasks.hpp"
#include "core/daemon/server/connection.hpp"
#include "core/daemon/server/inline_methods.hpp"
#include "core/daemon/server/open_connections.hpp"
#include "core/daemon/server/peer_auth.hpp"
#include "core/daemon/server/queue_drain.hpp"
#include "core/daemon/server/refresh.hpp"
#include "core/daemon/server/warmups.hpp"
#include "core/platform/heap.hpp"
#include "core/process/restart_marker.hpp"
#include "core/runtime/blocking.hpp"
#include "core/runtime/broadcast.hpp"
#include "core/runtime/channel.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/executor.hpp"
#include "core/runtime/mutex.hpp"
#include "core/runtime/select.hpp"
#include "core/units/registry/actor.hpp"
#include "core/units/registry/handle.hpp"

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace tolvex::daemon {

namespace asio = boost::asio;
using Local = asio::local::stream_protocol;

// ---------------------------------------------------------------------------
// The server

namespace {

// How the watched executable looked: a replaced file has another inode, an
// edited one another modification time.
struct ExeStamp {
    std::int64_t mtime_sec = 0;
    std::int64_t mtime_nsec = 0;
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    friend bool operator==(const ExeStamp&, const ExeStamp&) = default;
};

std::optional<ExeStamp> read_stamp(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return std::nullopt;
    }
    return ExeStamp{st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_dev, st.st_ino};
}

std::optional<std::filesystem::path> running_executable() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        return std::nullopt;
    }
    return path;
}

// Binds and listens on `path`, mode 0600, close-on-exec and non-blocking.
Result<UniqueFd, IoError> bind_socket(const std::filesystem::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string& native = path.native();
    if (native.size() >= sizeof addr.sun_path) {
        return Err(IoError::from_errno(ENAMETOOLONG));
    }
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) {
        return Err(IoError::last_os_error());
    }
    std::memcpy(addr.sun_path, native.c_str(), native.size() + 1);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        return Err(IoError::last_os_error());
    }
    // The private data directory closes the window between bind and chmod;
    // the umask is left alone because children would inherit it.
    if (::chmod(native.c_str(), 0600) != 0) {
        return Err(IoError::last_os_error());
    }
    if (::listen(fd.get(), SOMAXCONN) != 0) {
        return Err(IoError::last_os_error());
    }
    return fd;
}

// The next connection, close-on-exec. Tries first and waits only when
// nothing is pending: the reactor reports readiness once per change, so a
// burst of connections that arrived together must be taken without waiting
// in between, or all but the first would sit in the backlog until the next
// client came.
rt::Awaitable<Result<UniqueFd, IoError>> accept_one(Local::acceptor& acceptor) {
    for (;;) {
        const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            co_return UniqueFd(fd);
        }
        if (errno == EINTR || errno == ECONNABORTED) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            co_return Err(IoError::last_os_error());
        }
        boost::system::error_code ec;
        co_await acceptor.async_wait(Local::acceptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            co_return Err(IoError::from_errno(ec.value()));
        }
    }
}

// Every connection already waiting, taken at once: under load each pass of
// the accept loop through the scheduler waits behind every busy connection,
// so one accept per pass would leave a burst of clients in the backlog for
// seconds. Errors are left for the next accept_one to report.
void take_waiting(Local::acceptor& acceptor, std::vector<UniqueFd>& out) {
    for (;;) {
        const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            out.emplace_back(fd);
        } else if (errno != EINTR && errno != ECONNABORTED) {
            return;
        }
    }
}

constexpr std::size_t kReleasableFree = 1u << 20;

rt::Awaitable<void> join_all(std::vector<rt::JoinHandle<void>>& handles) {
    for (auto& handle : handles) {
        (void)co_await handle.join();
    }
}

rt::Awaitable<void> watchdog(std::chrono::milliseconds limit, std::function<void()> exit_hook) {
    co_await rt::sleep_for(limit);
    eprint_line("[tolvex-daemon] graceful shutdown exceeded " +
                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) +
                "s deadline; forcing exit");
    exit_hook();
}

} // namespace

struct DaemonServer::Impl {
    Impl(DaemonServerOptions o, const DaemonLogSender& l, rt::BlockingPool& p)
        : options(std::move(o)), log(l), pool(p) {}

    DaemonServerOptions options;
    DaemonLogSender log;
    rt::BlockingPool& pool;
    ShutdownSender shutdown_tx;
    // Made with the channel: the accept loop's receiver, so that a signal
    // sent while the daemon is still starting is not lost.
    ShutdownReceiver accept_rx;
    std::atomic<bool> fast_teardown{false};
    // Set once units are being restored after an upgrade: the at-login
    // bring-up is then left out.
    std::atomic<bool> restoring_units{false};
    std::optional<std::filesystem::path> exe_path;
    std::optional<ExeStamp> exe_stamp;
    std::shared_ptr<const std::filesystem::path> daemon_log_path;
};

DaemonServer::DaemonServer(DaemonServerOptions options, const DaemonLogSender& log, rt::BlockingPool& pool)
    : impl_(std::make_unique<Impl>(std::move(options), log, pool)) {
    auto [tx, rx] = rt::broadcast<ShutdownMessage>(1);
    impl_->shutdown_tx = std::move(tx);
    impl_->accept_rx = std::move(rx);
    impl_->exe_path = impl_->options.executable ? impl_->options.executable : running_executable();
    if (impl_->exe_path) {
        impl_->exe_stamp = read_stamp(*impl_->exe_path);
    }
    if (!impl_->options.exit_hook) {
        impl_->options.exit_hook = [] { std::_Exit(1); };
    }
    if (!impl_->options.peer_auth) {
        impl_->options.peer_auth = PeerAuthenticator::same_user();
    }
    impl_->daemon_log_path = std::make_shared<const std::filesystem::path>(impl_->options.daemon_log_path);
}

DaemonServer::~DaemonServer() = default;

bool DaemonServer::binary_changed() const {
    if (!impl_->exe_stamp) {
        return false;
    }
    auto now = read_stamp(*impl_->exe_path);
    return now && *now != *impl_->exe_stamp;
}

ShutdownSender DaemonServer::shutdown_sender() const {
    return impl_->shutdown_tx;
}

void DaemonServer::request_fast_teardown() noexcept {
    impl_->fast_teardown.store(true);
}

rt::Awaitable<Result<void, IoError>> DaemonServer::run() {
    auto& self = *impl_;
    const auto& socket_path = self.options.socket_path;
    std::error_code ignored;
    std::filesystem::remove(socket_path, ignored);
    auto bound = bind_socket(socket_path);
    if (!bound) {
        co_return Err(std::move(bound).error());
    }
    auto ex = co_await asio::this_coro::executor;
    Local::acceptor acceptor(ex);
    boost::system::error_code ec;
    acceptor.assign(Local(), bound->get(), ec);
    if (ec) {
        co_return Err(IoError::from_errno(ec.value()));
    }
    bound->release();
    try_log_daemon(self.log, logs::LogLevel::Info, "[daemon] Listening on " + socket_path.string());
    // What the first project start would otherwise fetch from the network.
    co_await warm_when_serving(self.options.app);
    rt::JoinHandle<void> backfill;
    rt::JoinHandle<void> queue_drain;
    if (self.options.app.object && self.options.app.mutex) {
        backfill = rt::spawn(executor_without_strands(ex),
                             run_appearance_backfill(self.options.app, self.shutdown_tx.subscribe(), self.log));
        queue_drain = rt::spawn(executor_without_strands(ex),
                                run_queue_drain(self.options.app, self.shutdown_tx.subscribe(),
                                                self.options.queue_drain ? *self.options.queue_drain
                                                                         : QueueDrainOptions{}));
    }
    rt::JoinHandle<void> update_checks;
    if (self.options.app.object && self.options.app.object->parts().artifact_installs) {
        auto shutdown = std::make_shared<ShutdownReceiver>(self.shutdown_tx.subscribe());
        update_checks = rt::spawn(
            executor_without_strands(ex),
            artifact_controllers::run_update_supervisor(
                self.options.app.object->parts().artifact_installs, self.options.app.object->registry(),
                *self.options.app.object->parts().clock, [shutdown]() -> rt::Awaitable<void> {
                    (void)co_await shutdown->recv();
                }));
    }
    // The helper unit's state is known before the first client asks.
    co_await start_helper_tasks(self.options.app, self.shutdown_tx.subscribe());
    // Down projects' hosts are answered from the first request on.
    co_await start_fallback_server(self.options.app, self.shutdown_tx.subscribe(), self.log);
    if (self.options.at_login && !self.restoring_units.load()) {
        spawn_at_login_infra(ex);
    }

    auto accept_rx = std::move(self.accept_rx);
    // What a burst of connections allocated (request lines of up to 8 MiB,
    // answers, subscriptions) is freed when they close, but the allocator
    // keeps the free pages in the middle of its heap. Once the last one has
    // closed, they go back to the system; an idle daemon holds a few hundred
    // KiB free, so the commands' connections do not pay for the walk.
    OpenConnections connections([] { (void)platform::release_free_heap(kReleasableFree); });
    auto upgrade_requested = std::make_shared<std::atomic<bool>>(false);
    bool binary_upgrade = false;
    for (;;) {
        auto next = co_await rt::select(accept_one(acceptor), accept_rx.recv());
        if (next.index() == 1) {
            eprint_line("[tolvex-daemon] Shutdown signal received");
            break;
        }
        auto accepted = std::get<0>(std::move(next));
        if (!accepted) {
            try_log_daemon(self.log, logs::LogLevel::Warn, "[daemon] Accept error: " + accepted.error().display());
        } else {
            std::vector<UniqueFd> arrived;
            arrived.push_back(std::move(*accepted));
            take_waiting(acceptor, arrived);
            for (auto& fd : arrived) {
                ConnectionContext ctx;
                ctx.app = self.options.app;
                ctx.shutdown_tx = self.shutdown_tx;
                ctx.shutdown_rx = self.shutdown_tx.subscribe();
                ctx.daemon_log_path = self.daemon_log_path;
                ctx.upgrade_requested = upgrade_requested;
                // Without an application object only the table's methods are served.
                ctx.inline_methods = self.options.app.object ? &daemon_inline_methods() : nullptr;
                auto task = run_connection(std::move(fd), self.options.peer_auth, self.pool, self.log, std::move(ctx));
                connections.start(executor_without_strands(ex), std::move(task));
            }
        }
        // Checked only when a connection arrives or an accept fails: a
        // replaced executable does not stop an idle daemon.
        if (binary_changed()) {
            eprint_line("[tolvex-daemon] Binary changed on disk, shutting down for upgrade");
            binary_upgrade = true;
            break;
        }
    }

    if (auto open = connections.take_all(); !open.empty()) {
        eprint_line("[tolvex-daemon] Waiting for " + std::to_string(open.size()) + " connection(s) to finish...");
        // Connections still open afterwards keep running; each ends on its
        // own shutdown receiver.
        (void)co_await rt::select(join_all(open), rt::sleep_for(self.options.connection_drain));
    }
    backfill.abort();
    queue_drain.abort();
    update_checks.abort();
    const bool fast = self.fast_teardown.load();
    auto watchdog_task =
        arm_shutdown_watchdog(ex, fast ? self.options.fast_watchdog : self.options.watchdog, self.options.exit_hook);
    if (self.options.teardown) {
        rt::MutexGuard guard;
        if (self.options.app.mutex) {
            guard = co_await self.options.app.mutex->lock();
        }
        co_await self.options.teardown->run(fast, binary_upgrade || upgrade_requested->load());
    }
    watchdog_task.abort();
    std::filesystem::remove(socket_path, ignored);
    co_return Result<void, IoError>{};
}

void DaemonServer::spawn_pending_restart(const rt::Executor& ex, std::vector<units::UnitId> ids,
                                         const units::RegistryHandle& registry) {
    if (ids.empty()) {
        return;
    }
    impl_->restoring_units.store(true);
    rt::spawn(ex, restore_units_after_upgrade(std::move(ids), registry, impl_->log));
}

void DaemonServer::spawn_at_login_infra(const rt::Executor& ex) {
    if (!impl_->options.app.object || !impl_->options.app.mutex) {
        return;
    }
    rt::spawn(executor_without_strands(ex), run_at_login_infra(impl_->options.app));
}

rt::Awaitable<void> restore_units_after_upgrade(std::vector<units::UnitId> ids, units::RegistryHandle registry,
                                                DaemonLogSender log) {
    std::size_t restored = 0;
    for (const auto& id : ids) {
        auto started = co_await registry.start_unit(id);
        if (started) {
            ++restored;
        } else {
            try_log_daemon(log, logs::LogLevel::Warn,
                           "[daemon] self-upgrade restart of unit " + id.to_string() + " failed: " +
                               started.error().display());
        }
    }
    try_log_daemon(log, logs::LogLevel::Info,
                   "[daemon] restored " + std::to_string(restored) + "/" + std::to_string(ids.size()) +
                       " unit(s) after self-upgrade");
}

// Every connection spawned from the accept loop would otherwise share the
// loop's strand.
rt::Executor executor_without_strands(const rt::Executor& ex) {
    if (const auto* strand = ex.target<asio::strand<rt::Executor>>()) {
        return executor_without_strands(strand->get_inner_executor());
    }
    return ex;
}

rt::JoinHandle<void> arm_shutdown_watchdog(const rt::Executor& ex, std::chrono::milliseconds limit,
                                           std::function<void()> exit_hook) {
    return rt::spawn(ex, watchdog(limit, std::move(exit_hook)));
}

void write_restart_marker_for_running_units(const units::UnitTable& snapshot, const std::set<units::UnitId>& waiting,
                                            const std::filesystem::path& marker_path) {
    using units::UnitKind;
    std::vector<units::UnitId> ids;
    for (const auto& [id, unit] : snapshot) {
        const bool restarted_kind = unit.kind == UnitKind::Service || unit.kind == UnitKind::Project ||
                                    unit.kind == UnitKind::InfraDns || unit.kind == UnitKind::InfraProxy ||
                                    unit.kind == UnitKind::HelperBootstrap || unit.kind == UnitKind::TunnelShare;
        // A run of this daemon's (a start under way, one waiting for the
        // services the unit links, a running unit) is the next one's.
        const bool under_way = unit.lifecycle.is<units::Lifecycle::Active>() ||
                               (units::belongs_to_a_run(unit.lifecycle) && waiting.contains(id));
        if (restarted_kind && under_way) {
            ids.push_back(id);
        }
    }
    if (ids.empty()) {
        return;
    }
    (void)restart_marker::write(marker_path, ids);
}

// ---------------------------------------------------------------------------
// Unit events

using units::WireUnitEvent;
using units::WireUnitEventPayload;

std::string unit_event_line(const WireUnitEvent& event) {
    json::Value notification = json::Value::object();
    notification["jsonrpc"] = "2.0";
    notification["method"] = std::string(units::kUnitsEventMethod);
    notification["params"] = json::write<json::Value>(event);
    return json::to_compact(notification) + "\n";
}

SnapshotLine build_snapshot_line(const std::vector<units::Unit>& units) {
    SnapshotLine out;
    for (const auto& unit : units) {
        out.announced[unit.id] = AnnouncedUnit{unit.display_name, unit.kind};
    }
    const WireUnitEvent event{units::UnitId::nil(), "", units::UnitKind::Unknown,
                              WireUnitEventPayload::Snapshot{units}};
    out.line = unit_event_line(event);
    return out;
}

std::optional<WireUnitEvent> project_to_wire(const units::UnitEvent& event,
                                             AnnouncedUnits& announced) {
    using E = units::UnitEvent;
    if (const auto* r = std::get_if<E::Registered>(&event.value)) {
        announced[r->unit.id] = AnnouncedUnit{r->unit.display_name, r->unit.kind};
        return WireUnitEvent{r->unit.id, r->unit.display_name, r->unit.kind,
                             WireUnitEventPayload::Registered{r->unit}};
    }
    if (const auto* u = std::get_if<E::Unregistered>(&event.value)) {
        announced.erase(u->unit_id);
        return WireUnitEvent{u->unit_id, u->display_name, u->kind,
                             WireUnitEventPayload::Unregistered{}};
    }
    auto known = announced.find(event.unit_id());
    if (known == announced.end()) {
        return std::nullopt;
    }
    WireUnitEvent out{event.unit_id(), known->second.display_name, known->second.kind, {}};
    std::visit(
        [&out](const auto& e) {
            using V = std::decay_t<decltype(e)>;
            if constexpr (std::same_as<V, E::LifecycleChanged>) {
                out.payload = WireUnitEventPayload::LifecycleChanged{e.prev, e.next};
            } else if constexpr (std::same_as<V, E::HealthChanged>) {
                out.payload = WireUnitEventPayload::HealthChanged{e.prev, e.next};
            } else if constexpr (std::same_as<V, E::FailureRecorded>) {
                out.payload = WireUnitEventPayload::FailureRecorded{e.failure};
            } else if constexpr (std::same_as<V, E::DependencyAdded>) {
                out.payload = WireUnitEventPayload::DependencyAdded{e.other};
            } else if constexpr (std::same_as<V, E::DependencyRemoved>) {
                out.payload = WireUnitEventPayload::DependencyRemoved{e.other};
            }
        },
        event.value);
    return out;
}

} // namespace tolvex::daemon
