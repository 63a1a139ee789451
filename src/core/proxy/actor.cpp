#include "core/proxy/actor.hpp"

#include "core/proxy/files.hpp"
#include "core/runtime/channel.hpp"
#include "core/runtime/oneshot.hpp"
#include "core/runtime/select.hpp"

#include <fmt/format.h>

#include <variant>

namespace tolvex::proxy {

namespace {

constexpr std::size_t kCommandQueueCapacity = 64;

template <class T>
using Reply = rt::OneshotSender<T>;
using VoidResult = Result<void, ProxyError>;

struct StartCmd {
    std::vector<FdMapping> fds;
    Reply<VoidResult> reply;
};
struct StopCmd {
    Reply<VoidResult> reply;
};
struct AddRouteCmd {
    ProxyRoute route;
    Reply<VoidResult> reply;
};
struct RemoveRouteCmd {
    std::string name;
    Reply<VoidResult> reply;
};
struct SetRoutesCmd {
    std::vector<ProxyRoute> routes;
    Reply<VoidResult> reply;
};
struct SetUpstreamCmd {
    std::string name;
    std::uint16_t port;
    bool tls;
    Reply<VoidResult> reply;
};
struct SetTldCmd {
    std::string tld;
    Reply<std::monostate> reply;
};
struct SetHttpsCmd {
    bool enabled;
    Reply<std::monostate> reply;
};
struct SetFallbackCmd {
    FallbackTarget target;
    Reply<std::monostate> reply;
};
struct RevertCmd {
    Reply<Result<bool, ProxyError>> reply;
};
struct SnapshotCmd {
    Reply<ProxySnapshot> reply;
};
// How the held Caddy ended, with its output tails (for the death monitor).
struct FetchExitInfoCmd {
    Reply<std::optional<units::InfraExitReport>> reply;
};

using Command = std::variant<StartCmd, StopCmd, AddRouteCmd, RemoveRouteCmd, SetRoutesCmd, SetUpstreamCmd, SetTldCmd,
                             SetHttpsCmd, SetFallbackCmd, RevertCmd, SnapshotCmd, FetchExitInfoCmd>;

} // namespace

struct ProxyActorTask::Commands {
    rt::Sender<Command> tx;
};

namespace {

struct ActorState {
    ProxyManager manager;
    const rt::Clock* clock;
    ProxyActorTiming timing;
    rt::Receiver<Command> rx;
    std::optional<units::InfraMonitorContext> monitor;
    // The actor's own queue, without holding it open: death monitors ask
    // through it and get nothing once every handle is gone.
    std::weak_ptr<ProxyActorTask::Commands> self;
    std::optional<rt::MonoTime> retry_deadline;
    std::uint32_t attempts = 0;
};

void idle(ActorState& st) {
    st.retry_deadline.reset();
    st.attempts = 0;
}

rt::Awaitable<void> log_reconcile(ActorState& st, logs::LogLevel level, std::string message) {
    // Offered without waiting: a full log queue drops it.
    (void)st.manager.log_sender().try_send(
        logs::LogEntry::infra(level, logs::LogStream::Stderr, logs::LogOrigin::Tolvex, std::move(message)));
    co_return;
}

// One route reconcile after a route command.
rt::Awaitable<VoidResult> reconcile(ActorState& st) {
    auto outcome = co_await st.manager.reload_config();
    if (!outcome) {
        idle(st);
        co_return Err(std::move(outcome.error()));
    }
    if (*outcome == ReloadOutcome::Deferred) {
        st.retry_deadline = st.clock->monotonic_now() + st.timing.retry_interval;
        st.attempts = 0;
    } else {
        idle(st);
    }
    co_return VoidResult{};
}

rt::Awaitable<void> retry_tick(ActorState& st) {
    st.attempts += 1;
    auto outcome = co_await st.manager.reload_config();
    if (!outcome) {
        idle(st);
        co_return;
    }
    if (*outcome == ReloadOutcome::Applied) {
        co_await log_reconcile(st, logs::LogLevel::Info,
                               fmt::format("[proxy] route reconcile succeeded after {} attempt(s)", st.attempts));
        idle(st);
        co_return;
    }
    if (st.attempts < st.timing.max_attempts) {
        st.retry_deadline = st.clock->monotonic_now() + st.timing.retry_interval;
        co_return;
    }
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(st.timing.retry_interval * st.attempts).count();
    co_await log_reconcile(st, logs::LogLevel::Warn,
                           fmt::format("[proxy] route reconcile gave up after {} attempts ({}ms); desired config is "
                                       "on disk and reapplies on the next route change or proxy restart",
                                       st.attempts, waited));
    idle(st);
}

rt::Awaitable<Result<bool, ProxyError>> revert(ActorState& st) {
    idle(st);
    ProxyManager& m = st.manager;
    auto last_good = read_last_good_config(m.caddy_dir());
    if (!last_good) {
        co_return Err(std::move(last_good.error()));
    }
    if (!last_good->has_value()) {
        co_await m.log_service("revert_to_last_good: no last-good snapshot; nothing to revert to");
        co_return false;
    }
    auto guard = co_await m.apply_lock()->lock();
    if (auto written = write_caddy_config(**last_good, m.caddy_dir() / kDesiredConfigFile); !written) {
        co_await m.log_service("revert_to_last_good: failed to write desired config: " + written.error().display());
        co_return Err(std::move(written.error()));
    }
    if (!co_await is_caddy_admin_healthy(m.admin())) {
        co_await m.log_service("revert_to_last_good: admin API unreachable; desired config rewritten on disk (Caddy "
                               "will pick it up on next start)");
        co_return true;
    }
    auto pushed = co_await reload_caddy_config(m.admin(), **last_good);
    if (!pushed) {
        co_await m.log_service("revert_to_last_good: admin-API push failed: " + pushed.error().display());
        co_return Err(std::move(pushed.error()));
    }
    co_await m.clear_config_apply_failed_signal();
    co_await m.log_service("revert_to_last_good: last-good config re-applied via admin API");
    co_return true;
}

rt::Awaitable<ProxySnapshot> snapshot_of(ActorState& st) {
    ProxySnapshot out;
    out.routes = st.manager.routes();
    out.admin_socket = st.manager.admin().socket_path();
    out.fallback = st.manager.fallback();
    out.listener_mode = st.manager.listener_mode();
    if (process::ManagedProcess* p = st.manager.process()) {
        out.process_state = p->state();
    } else {
        out.process_state = co_await is_caddy_admin_healthy(st.manager.admin()) ? process::ProcessState::Running
                                                                                : process::ProcessState::Stopped;
    }
    co_return out;
}

// The exit of the Caddy the death monitor follows; none when the actor is
// gone or holds no process.
rt::Awaitable<std::optional<units::InfraExitReport>> fetch_exit_info(std::weak_ptr<ProxyActorTask::Commands> weak) {
    std::shared_ptr<ProxyActorTask::Commands> commands = weak.lock();
    if (!commands) {
        co_return std::nullopt;
    }
    auto [reply_tx, reply_rx] = rt::oneshot<std::optional<units::InfraExitReport>>();
    bool sent = false;
    {
        // The queue is held open only for the send, so that the actor still
        // ends when the last handle goes while this waits for its reply.
        rt::Sender<Command> tx = commands->tx;
        commands.reset();
        // Named first: g++ 12 destroys an aggregate temporary of a co_await
        // expression twice.
        Command command(FetchExitInfoCmd{std::move(reply_tx)});
        sent = static_cast<bool>(co_await tx.send(std::move(command)));
    }
    if (!sent) {
        co_return std::nullopt;
    }
    auto reply = co_await reply_rx.recv();
    if (!reply) {
        co_return std::nullopt;
    }
    co_return std::move(*reply);
}

// After a start: a new run of the unit and the monitor that reports how it
// ends.
rt::Awaitable<void> arm_death_monitor(ActorState& st) {
    process::ManagedProcess* p = st.manager.process();
    if (p == nullptr || !st.monitor || !st.manager.registry()) {
        co_return;
    }
    const units::RegistryHandle& registry = *st.manager.registry();
    auto run = co_await registry.begin_run(kReverseProxyUnitId);
    const std::uint64_t generation = run ? *run : 0;
    units::InfraExitReportSource source = [weak = st.self]() { return fetch_exit_info(weak); };
    units::spawn_infra_death_monitor(*st.monitor, kReverseProxyUnitId, registry, generation, p->subscribe_state(),
                                     p->subscribe_settled(), std::nullopt, std::move(source));
}

std::optional<units::InfraExitReport> exit_report_of(ProxyManager& m) {
    process::ManagedProcess* p = m.process();
    if (p == nullptr) {
        return std::nullopt;
    }
    units::InfraExitReport report;
    if (auto exit = p->exit_info()) {
        report.exit_code = exit->code;
        report.signal = exit->signal;
    }
    report.stderr_text = p->stderr_tail();
    report.output = p->output_tail();
    return report;
}

rt::Awaitable<void> handle(ActorState& st, Command command) {
    ProxyManager& m = st.manager;
    if (auto* c = std::get_if<StartCmd>(&command)) {
        auto started = co_await m.start_with_inherited_fds(std::move(c->fds));
        if (started) {
            idle(st);
            co_await arm_death_monitor(st);
        }
        c->reply.send(std::move(started));
    } else if (auto* c = std::get_if<StopCmd>(&command)) {
        idle(st);
        co_await m.log_service("stop requested");
        if (process::ManagedProcess* p = m.process()) {
            auto stopped = co_await p->stop();
            if (!stopped) {
                co_await m.log_service("stop failed: error=" + stopped.error().display());
                c->reply.send(Err(ProxyError::process_error(std::move(stopped.error()))));
                co_return;
            }
            m.forget_process();
        }
        co_await m.log_service("stop completed");
        c->reply.send(VoidResult{});
    } else if (auto* c = std::get_if<AddRouteCmd>(&command)) {
        m.routes().push_back(std::move(c->route));
        c->reply.send(co_await reconcile(st));
    } else if (auto* c = std::get_if<RemoveRouteCmd>(&command)) {
        std::erase_if(m.routes(), [&](const ProxyRoute& r) { return r.name == c->name; });
        c->reply.send(co_await reconcile(st));
    } else if (auto* c = std::get_if<SetRoutesCmd>(&command)) {
        m.set_routes(std::move(c->routes));
        c->reply.send(co_await reconcile(st));
    } else if (auto* c = std::get_if<SetUpstreamCmd>(&command)) {
        for (ProxyRoute& r : m.routes()) {
            if (r.name == c->name && r.upstream_port &&
                (*r.upstream_port != c->port || r.tls_upstream != c->tls)) {
                r.upstream_port = c->port;
                r.tls_upstream = c->tls;
                c->reply.send(co_await reconcile(st));
                co_return;
            }
        }
        c->reply.send(VoidResult{});
    } else if (auto* c = std::get_if<SetTldCmd>(&command)) {
        for (ProxyRoute& r : m.routes()) {
            r.tld = c->tld;
        }
        m.set_tld(std::move(c->tld));
        c->reply.send(std::monostate{});
    } else if (auto* c = std::get_if<SetHttpsCmd>(&command)) {
        m.set_https_enabled(c->enabled);
        c->reply.send(std::monostate{});
    } else if (auto* c = std::get_if<SetFallbackCmd>(&command)) {
        m.set_fallback(std::move(c->target));
        c->reply.send(std::monostate{});
    } else if (auto* c = std::get_if<RevertCmd>(&command)) {
        c->reply.send(co_await revert(st));
    } else if (auto* c = std::get_if<SnapshotCmd>(&command)) {
        c->reply.send(co_await snapshot_of(st));
    } else if (auto* c = std::get_if<FetchExitInfoCmd>(&command)) {
        c->reply.send(exit_report_of(m));
    }
}

rt::Awaitable<void> run(std::shared_ptr<ActorState> st) {
    for (;;) {
        std::optional<Command> command;
        if (st->retry_deadline) {
            auto woke = co_await rt::select(st->rx.recv(), st->clock->sleep_until(*st->retry_deadline));
            if (woke.index() == 1) {
                co_await retry_tick(*st);
                continue;
            }
            command = std::move(std::get<0>(woke));
        } else {
            command = co_await st->rx.recv();
        }
        if (!command) {
            co_return;
        }
        co_await handle(*st, std::move(*command));
    }
}

} // namespace

ProxyError unavailable() {
    return ProxyError::unavailable("proxy actor task ended");
}

ProxyActorTask::~ProxyActorTask() = default;

namespace {

// Sends a command built around a fresh reply channel and waits for the
// reply; none when the actor is gone.
template <class T, class Make>
rt::Awaitable<std::optional<T>> ask(const rt::Sender<Command>& tx, Make make) {
    auto [reply_tx, reply_rx] = rt::oneshot<T>();
    Command command = make(std::move(reply_tx));
    auto sent = co_await tx.send(std::move(command));
    if (!sent) {
        co_return std::nullopt;
    }
    auto reply = co_await reply_rx.recv();
    if (!reply) {
        co_return std::nullopt;
    }
    co_return std::move(*reply);
}

template <class T>
T or_unavailable(std::optional<T> reply) {
    if (!reply) {
        return Err(unavailable());
    }
    return std::move(*reply);
}

} // namespace

rt::Awaitable<Result<void, ProxyError>> ProxyActorTask::start(std::vector<FdMapping> fds) {
    auto reply = co_await ask<VoidResult>(commands_->tx, [&](Reply<VoidResult> r) {
        return Command(StartCmd{std::move(fds), std::move(r)});
    });
    co_return or_unavailable(std::move(reply));
}

rt::Awaitable<Result<void, ProxyError>> ProxyActorTask::stop() {
    auto reply =
        co_await ask<VoidResult>(commands_->tx, [](Reply<VoidResult> r) { return Command(StopCmd{std::move(r)}); });
    co_return or_unavailable(std::move(reply));
}

rt::Awaitable<Result<ProxySnapshot, ProxyError>> ProxyActorTask::snapshot() {
    auto reply = co_await ask<ProxySnapshot>(commands_->tx,
                                             [](Reply<ProxySnapshot> r) { return Command(SnapshotCmd{std::move(r)}); });
    if (!reply) {
        co_return Err(unavailable());
    }
    co_return std::move(*reply);
}

rt::Awaitable<Result<void, ProxyError>> ProxyActorTask::set_tld(std::string tld) {
    (void)co_await ask<std::monostate>(commands_->tx, [&](Reply<std::monostate> r) {
        return Command(SetTldCmd{std::move(tld), std::move(r)});
    });
    co_return VoidResult{};
}

rt::Awaitable<Result<void, ProxyError>> ProxyActorTask::set_https(bool enabled) {
    (void)co_await ask<std::monostate>(commands_->tx, [&](Reply<std::monostate> r) {
        return Command(SetHttpsCmd{enabled, std::move(r)});
    });
    co_return VoidResult{};
}

rt::Awaitable<Result<void, ProxyError>> ProxyActorTask::set_routes(std::vector<ProxyRoute> routes) {
    auto reply = co_await ask<VoidResult>(commands_->tx, [&](Reply<VoidResult> r) {
        return Command(SetRoutesCmd{std::move(routes), std::move(r)});
    });
    co_return or_unavailable(std::move(reply));
}

rt::Awaitable<Result<void, ProxyError>> ProxyActorTask::set_upstream(std::string name, std::uint16_t port, bool tls) {
    auto reply = co_await ask<VoidResult>(commands_->tx, [&](Reply<VoidResult> r) {
        return Command(SetUpstreamCmd{std::move(name), port, tls, std::move(r)});
    });
    co_return or_unavailable(std::move(reply));
}

rt::Awaitable<Result<void, ProxyError>> ProxyActorTask::add_route(ProxyRoute route) {
    auto reply = co_await ask<VoidResult>(commands_->tx, [&](Reply<VoidResult> r) {
        return Command(AddRouteCmd{std::move(route), std::move(r)});
    });
    co_return or_unavailable(std::move(reply));
}

rt::Awaitable<Result<void, ProxyError>> ProxyActorTask::remove_route(std::string name) {
    auto reply = co_await ask<VoidResult>(commands_->tx, [&](Reply<VoidResult> r) {
        return Command(RemoveRouteCmd{std::move(name), std::move(r)});
    });
    co_return or_unavailable(std::move(reply));
}

rt::Awaitable<void> ProxyActorTask::set_fallback(FallbackTarget target) {
    (void)co_await ask<std::monostate>(commands_->tx, [&](Reply<std::monostate> r) {
        return Command(SetFallbackCmd{std::move(target), std::move(r)});
    });
}

rt::Awaitable<Result<bool, ProxyError>> ProxyActorTask::revert_to_last_good() {
    using R = Result<bool, ProxyError>;
    auto reply = co_await ask<R>(commands_->tx, [](Reply<R> r) { return Command(RevertCmd{std::move(r)}); });
    co_return or_unavailable(std::move(reply));
}

std::shared_ptr<ProxyActorTask> spawn_proxy_actor(const rt::Executor& ex, ProxyManager manager,
                                                  const rt::Clock& clock, ProxyActorTiming timing,
                                                  std::optional<units::InfraMonitorContext> monitor) {
    auto [tx, rx] = rt::channel<Command>(kCommandQueueCapacity);
    auto commands = std::make_shared<ProxyActorTask::Commands>();
    commands->tx = std::move(tx);
    auto state = std::make_shared<ActorState>(
        ActorState{std::move(manager), &clock, timing, std::move(rx), std::move(monitor), commands, {}, 0});
    (void)rt::spawn(ex, run(std::move(state)));
    return std::make_shared<ProxyActorTask>(std::move(commands));
}

rt::Awaitable<Result<void, ProxyError>> ProxyActor::start(std::vector<FdMapping>) {
    co_return Err(unavailable());
}

rt::Awaitable<Result<bool, ProxyError>> ProxyActor::revert_to_last_good() {
    co_return Err(unavailable());
}

rt::Awaitable<void> ProxyActor::set_fallback(FallbackTarget) {
    co_return;
}

} // namespace tolvex::proxy
