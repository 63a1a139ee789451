// The boot pipeline and the stages that have no module of their own:
// logging bring-up, environment resolution, registry bring-up, supervision
// start and assembly; and the orderly shutdown of the object.

#include "core/app/boot.hpp"
#include "core/app/derived_stacks.hpp"
#include "core/app/running_projects.hpp"

#include "core/app/infrastructure.hpp"
#include "core/app/logging.hpp"
#include "core/base/stderr_sink.hpp"
#include "core/bindings/feeds.hpp"
#include "core/app/parts.hpp"
#include "core/app/project_ops.hpp"
#include "core/app/stages.hpp"
#include "core/base/utf8.hpp"
#include "core/capture/projection.hpp"
#include "core/logs/snapshots.hpp"
#include "core/proxy/middleware/manager.hpp"
#include "core/runtime/select.hpp"
#include "core/stacks/controller.hpp"
#include "core/units/cascade/policy.hpp"
#include "core/units/cascade/supervisor.hpp"
#include "core/units/daemon_unit.hpp"
#include "core/units/monitors/persistence_monitor.hpp"
#include "core/wrangler/registry_watch.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

namespace tolvex::app {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

inline constexpr std::uint64_t kEventStoreRowCap = 100'000;
inline constexpr std::uint64_t kEventStoreByteCap = 200ull * 1024 * 1024;
inline constexpr std::uint64_t kConsoleHistoryEventCap = 20'000;
inline constexpr std::uint64_t kConsoleHistoryByteCap = 32ull * 1024 * 1024;

} // namespace

rt::Awaitable<Result<LoggingUp, AppError>> start_logging(Recovered stage) {
    auto [log_tx, log_rx] = rt::channel<logs::LogEntry>(kLogIngestCapacity);
    auto fanout = std::make_shared<logs::LogAggregator>();
    const rt::Executor writer_executor = stage.runtime.pool->get_executor();
    auto writer = co_await logs::spawn_log_writer(writer_executor, stage.base.data_dir.logs_dir(),
                                                  stage.base.settings.logs.disk_quota_mb, *stage.runtime.clock,
                                                  *stage.runtime.pool);
    if (!writer) {
        co_return Err(AppError::log(logs::LogError::io(std::move(writer).error())));
    }
    std::shared_ptr<const logs::LogAggregator> pump_fanout = fanout;
    auto [flush_tx, flush_rx] = rt::channel<LogFlushRequest>(1);
    auto [hook_tx, hook_rx] = rt::channel<logs::WriterCommand>(logs::kWriterQueueCapacity);
    auto pump = rt::spawn(stage.runtime.executor,
                          run_log_pump(std::move(log_rx), std::move(pump_fanout), writer->sender(),
                                       std::move(flush_rx), std::move(hook_rx)));
    LogHandles handles{std::move(log_tx), std::move(fanout), std::move(*writer), std::move(pump),
                       std::move(flush_tx), std::move(hook_tx)};
    co_return LoggingUp{std::move(stage), std::move(handles)};
}

rt::Awaitable<EnvironmentResolved> resolve_environment(LoggingUp stage) {
    // The login shell runs only when no capture succeeded yet or one of the
    // startup files it read has changed since.
    auto store = stage.base.environment;
    const environment::EnvironmentSnapshot env = co_await store->ensure_fresh();
    logs::LogLevel level = logs::LogLevel::Warn;
    std::string message;
    switch (env->outcome.kind) {
    case environment::CaptureOutcome::Kind::Captured:
        level = logs::LogLevel::Info;
        message = "[environment] read " + std::to_string(env->path().dirs().size()) +
                  " PATH entries from your login shell (" + std::to_string(env->daemon_path().dirs().size()) +
                  " in the daemon's own)";
        break;
    case environment::CaptureOutcome::Kind::NeverAttempted:
        message = "[environment] no login-shell environment was read";
        break;
    case environment::CaptureOutcome::Kind::Degraded:
        message = "[environment] " + env->outcome.reason.describe();
        break;
    }
    auto entry = logs::LogEntry::infra(level, logs::LogStream::Stderr, logs::LogOrigin::Tolvex, std::move(message));
    entry.repeat_count = 0;
    (void)co_await stage.logs.log_tx.send(std::move(entry));
    co_return EnvironmentResolved{std::move(stage)};
}

rt::Awaitable<helper_bridge::BridgeResult<void>> chown_caddy_dir_to_user(const AppDataDir& data_dir,
                                                                         const helper_bridge::HelperBridge& bridge,
                                                                         const rt::Sender<logs::LogEntry>* log_tx) {
    const fs::path dir = data_dir.caddy_dir();
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
        co_return helper_bridge::BridgeResult<void>{};
    }
    const uid_t uid = ::getuid();
    if (st.st_uid == uid) {
        co_return helper_bridge::BridgeResult<void>{};
    }
    if (log_tx != nullptr) {
        try_log_infra_via(*log_tx, logs::LogLevel::Info,
                          "[Tolvex] caddy data dir chown: " + lossy_path(dir) + " is uid=" + std::to_string(st.st_uid) +
                              " (expected " + std::to_string(uid) + "); asking helper to chown");
    }
    auto answer = co_await bridge.chown_tolvex_data_dir(dir, uid);
    if (log_tx != nullptr) {
        if (answer) {
            try_log_infra_via(*log_tx, logs::LogLevel::Info,
                              "[Tolvex] caddy data dir chown succeeded; existing trusted root CA preserved");
        } else {
            try_log_infra_via(*log_tx, logs::LogLevel::Warn,
                              "[Tolvex] caddy chown migration failed: " + answer.error().display() +
                                  ". Proxy will fail on next start with a `ChownTolvexData` remediation.");
        }
    }
    co_return answer;
}

rt::Awaitable<Result<RegistryUp, AppError>> bring_up_registry(EnvironmentResolved stage) {
    auto bridge = stage.overrides.helper_bridge ? stage.overrides.helper_bridge
                                                : helper_bridge::default_bridge(*stage.runtime.pool);
    (void)co_await chown_caddy_dir_to_user(stage.base.data_dir, *bridge, &stage.logs.log_tx);

    const fs::path units_dir = stage.base.data_dir.units_dir();
    auto [registry, joins] =
        units::RegistryHandle::spawn(stage.runtime.executor, *stage.runtime.pool, *stage.runtime.clock, units_dir);
    if (stage.overrides.after_registry_spawn) {
        co_await stage.overrides.after_registry_spawn(registry);
    }

    if (auto r = co_await registry.set_log_sink(stage.logs.log_tx); !r) {
        co_return Err(registry_failure("registry log sink", r.error()));
    }
    units::Unit daemon_unit = units::daemon_unit::unit_for(units_dir);
    if (auto r = co_await registry.register_or_update_unit(std::move(daemon_unit)); !r) {
        co_return Err(registry_failure("register daemon unit", r.error()));
    }
    if (joins.health) {
        // Runs for the life of the registry's persistence; nobody joins it.
        (void)rt::spawn(stage.runtime.executor,
                        units::run_persistence_health_monitor(registry, *joins.health, units_dir, stage.logs.log_tx,
                                                              *stage.runtime.clock));
    }
    std::shared_ptr<units::UnitLogLifecycleHook> hook = std::make_shared<logs::LogSnapshotHook>(
        stage.logs.hook_commands, stage.base.settings.logs.snapshot_max_entries, *stage.runtime.clock);
    if (auto r = co_await registry.set_unit_log_lifecycle_hook(std::move(hook)); !r) {
        co_return Err(registry_failure("registry snapshot hook", r.error()));
    }
    RegistryCore core{std::move(registry), std::move(joins), std::move(bridge)};
    co_return RegistryUp{std::move(stage), std::move(core)};
}

rt::Awaitable<Result<Supervised, AppError>> start_supervision(Registered stage) {
    const units::RegistryHandle& registry = stage.core.registry;
    auto tunnel_share = std::make_shared<tunnel::TunnelShareController>(registry, stage.base.data_dir.units_dir(),
                                                                      stage.logs.log_tx, stage.runtime.pool);
    if (auto r = co_await registry.register_controller(units::UnitKind::TunnelShare, tunnel_share); !r) {
        co_return Err(registry_failure("register tunnel share controller", r.error()));
    }
    // No tunnel outlives the daemon that ran it: a stored share unit is a
    // row with no process behind it.
    co_await tunnel_share->remove_stored_shares();
    units::SharedController stacks = std::make_shared<const stacks::StackController>();
    if (auto r = co_await registry.register_controller(units::UnitKind::Stack, std::move(stacks)); !r) {
        co_return Err(registry_failure("register stack controller", r.error()));
    }
    auto [cascade_tx, cascade_rx] = rt::unbounded_channel<units::CascadeEvent>();
    if (auto r = co_await registry.set_cascade_sink(std::move(cascade_tx)); !r) {
        co_return Err(registry_failure("set cascade sink", r.error()));
    }
    std::shared_ptr<const units::CascadePolicy> policy = std::make_shared<const units::TolvexCascadePolicy>();
    auto handled = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto cascade = rt::spawn(stage.runtime.executor,
                             units::run_cascade_supervisor(registry, std::move(cascade_rx), std::move(policy),
                                                           stage.logs.log_tx, std::move(handled)));
    co_return Supervised{std::move(stage), std::move(tunnel_share), std::move(cascade)};
}

Result<Tolvex, AppError> into_tolvex(Supervised stage) {
    const fs::path logs_dir = stage.base.data_dir.logs_dir();
    auto event_store = capture::EventStoreHandle::spawn(logs_dir, kEventStoreRowCap, kEventStoreByteCap);
    if (!event_store) {
        return Err(AppError::other("capture store: " + event_store.error().display()));
    }
    auto projection = capture::spawn_log_projection(stage.runtime.executor, *event_store, stage.logs.log_tx);
    auto console = console_history::ConsoleHistoryHandle::spawn(logs_dir, kConsoleHistoryEventCap,
                                                                kConsoleHistoryByteCap);
    if (!console) {
        projection.abort();
        return Err(AppError::other("console history: " + console.error().display()));
    }

    auto parts = std::make_unique<TolvexParts>();
    parts->executor = stage.runtime.executor;
    parts->pool = stage.runtime.pool;
    parts->clock = stage.runtime.clock;
    parts->data_dir.emplace(std::move(stage.base.data_dir));
    parts->settings.emplace(std::move(stage.base.settings));
    parts->settings_disk = {stage.base.settings_stamp, *parts->settings};
    parts->shared_tld = std::make_shared<SharedTld>(parts->settings->tld);
    parts->node.emplace(std::move(stage.base.node));
    parts->wrangler.emplace(std::move(stage.base.wrangler));
    parts->port_pool.emplace(std::move(stage.base.port_pool));
    parts->event_store.emplace(std::move(*event_store));
    parts->middleware =
        std::make_shared<proxy::middleware::CaptureMiddlewareManager>(parts->executor, *parts->event_store);
    if (stage.controllers.service) {
        // A port held by a project's capture listener is named as Tolvex's
        // when a service cannot have it.
        std::weak_ptr<proxy::MiddlewareManager> middleware = parts->middleware;
        stage.controllers.service->set_own_listener_lookup(
            [middleware](std::uint16_t port) -> std::optional<units::UnitId> {
                if (auto manager = middleware.lock()) {
                    if (auto project = manager->project_listening_on(port)) {
                        return units::UnitId(*project);
                    }
                }
                return std::nullopt;
            });
    }
    parts->console_history.emplace(std::move(*console));
    parts->log_fanout = std::move(stage.logs.fanout);
    parts->log_tx.emplace(std::move(stage.logs.log_tx));
    parts->log_writer.emplace(std::move(stage.logs.writer));
    parts->log_flush.emplace(std::move(stage.logs.pump_flush));
    parts->tunnel.emplace(std::move(stage.managers.tunnel));
    parts->services = std::move(stage.managers.services);
    parts->ledger = std::move(stage.managers.ledger);
    parts->run_drains = std::move(stage.managers.drains);
    parts->dependencies.emplace(std::move(stage.managers.dependencies));
    parts->dns = std::move(stage.managers.dns);
    parts->dns_controller = std::move(stage.controllers.dns);
    parts->proxy = std::move(stage.managers.proxy);
    parts->proxy_controller = std::move(stage.controllers.proxy);
    parts->artifact_installs = std::move(stage.controllers.artifact_installs);
    parts->service_controller = std::move(stage.controllers.service);
    parts->registry.emplace(std::move(stage.core.registry));
    parts->registry_joins.emplace(std::move(stage.core.joins));
    parts->helper_status.emplace(std::move(stage.controllers.helper_status));
    parts->helper_bridge = std::move(stage.core.helper_bridge);
    parts->helper_bootstrap = std::move(stage.controllers.helper_bootstrap);
    parts->helper_diagnostics = std::make_shared<helper_bridge::HelperDiagnosticsProbe>(
        parts->helper_bridge, parts->helper_status->subscribe(), TOLVEX_VERSION, parts->executor, parts->clock);
    parts->environment = std::move(stage.base.environment);
    parts->data_root = std::move(stage.controllers.artifacts_root);
    parts->tunnel_share = std::move(stage.tunnel_share);
    parts->binding_subscriptions =
        parts->pool != nullptr
            ? std::make_shared<bindings::BindingDataSubscriptionManager>(
                  bindings::SubscriptionConfig{},
                  bindings::live_feed_starter(parts->executor, *parts->pool,
                                              parts->clock != nullptr ? *parts->clock : rt::real_clock()))
            : bindings::BindingDataSubscriptionManager::with_config(bindings::SubscriptionConfig{});
    if (parts->clock != nullptr) {
        parts->registry_changes = wrangler::registry_watch::spawn_registry_watch(parts->executor, *parts->clock);
    }
    parts->projects.emplace(std::move(stage.base.projects));
    parts->projects_disk = {stage.base.projects_stamp, *parts->projects};
    parts->frameworks = std::move(stage.base.frameworks);
    parts->corporate_ca = std::move(stage.base.corporate_ca);
    if (stage.overrides.services_base_url) {
        parts->services_base_url = *stage.overrides.services_base_url;
    }
    parts->helper_environment = stage.overrides.helper_environment;
    parts->log_pump = std::move(stage.logs.pump);
    parts->cascade = std::move(stage.cascade);
    parts->projection = std::move(projection);
    return Tolvex(std::move(parts));
}

rt::Awaitable<Result<Tolvex, AppError>> boot(BootOptions options) {
    BootRuntime runtime{options.executor, options.pool, options.clock};
    BootOverrides overrides{std::move(options.infra_binaries), std::move(options.helper_bridge),
                            std::move(options.after_registry_spawn), options.caddy_kill_wait,
                            std::move(options.project_units), std::move(options.release_manifest),
                            cli_location::Places{}, std::move(options.services_base_url),
                            std::move(options.node_origins),
                            options.helper_environment.value_or(helper_bridge::HelperEnvironment::real())};
    auto recovered = Recovered::init(std::move(runtime), std::move(options.data_dir),
                                     std::move(options.environment), std::move(overrides));
    if (!recovered) {
        co_return Err(std::move(recovered).error());
    }
    CO_TRY_ASSIGN(auto logging, co_await start_logging(std::move(*recovered)));
    auto resolved = co_await resolve_environment(std::move(logging));
    CO_TRY_ASSIGN(auto registry_up, co_await bring_up_registry(std::move(resolved)));
    CO_TRY_ASSIGN(auto managers_up, co_await build_managers(std::move(registry_up)));
    CO_TRY_ASSIGN(auto registered, co_await register_all(std::move(managers_up)));
    CO_TRY_ASSIGN(auto supervised, co_await start_supervision(std::move(registered)));
    auto assembled = into_tolvex(std::move(supervised));
    // The project units exist now: the stacks derived from Worker wiring
    // catch up with what the Wrangler configurations say, before anyone can
    // reach the object.
    if (assembled) {
        co_await reconcile_cloudflare_stacks(*assembled);
    }
    co_return assembled;
}

namespace {

// Waits for `task` with a deadline; false when the deadline came first.
rt::Awaitable<bool> within(rt::Awaitable<void> task, const rt::Clock& clock, rt::Duration limit) {
    auto sleep = clock.sleep_for(limit);
    auto r = co_await rt::select(std::move(task), std::move(sleep));
    co_return r.index() == 0;
}

rt::Awaitable<void> join_quietly(rt::JoinHandle<void>& handle) {
    (void)co_await handle.join();
}

rt::Awaitable<void> flush_pump(const rt::Sender<LogFlushRequest>& flush) {
    auto [done_tx, done_rx] = rt::oneshot<bool>();
    auto sent = co_await flush.send(std::move(done_tx));
    if (sent) {
        (void)co_await done_rx.recv();
    }
}

rt::Awaitable<void> drain_writer(logs::LogWriterHandle* writer) {
    co_await writer->drain();
}

// Awaits `task` for at most `limit`; on time-out prints `late` to standard
// error. A task that ended by an exception counts as ended.
rt::Awaitable<void> join_within(rt::JoinHandle<void>& task, const rt::Clock& clock, rt::Duration limit,
                                std::string_view late) {
    if (!task.valid()) {
        co_return;
    }
    const bool ended = co_await within(join_quietly(task), clock, limit);
    if (!ended) {
        eprint_line(late);
    }
}

} // namespace

rt::Awaitable<void> shutdown(Tolvex& tolvex) {
    TolvexParts& p = tolvex.parts();
    const rt::Clock& clock = *p.clock;
    // A start still waiting for the lock must not spawn a dev server once
    // everything is stopped and the process ledger is cleared.
    p.closing = true;
    // From here every start that ends short was ended by this stop, on
    // whichever road it began: its unit ends stopped, not failed.
    if (p.registry) {
        (void)co_await p.registry->begin_closing();
    }
    // Running projects are stopped first (their routes, ports and sidecar
    // tokens with them), then the backing services they used (those still
    // starting too), then the shared infrastructure, each component bounded.
    // A child that is still alive afterwards stays in the process ledger,
    // for the next daemon's boot to reap.
    std::vector<Uuid> running;
    for (const auto& [id, record] : p.running) {
        running.push_back(id);
    }
    for (const Uuid& id : running) {
        (void)co_await stop_project(tolvex, id);
    }
    if (p.services) {
        co_await p.services->stop_all();
    }
    (void)co_await release_global_resources(tolvex);
    // What the stopped children wrote last is read to its end and queued
    // before the log pump is flushed; a pipe that a runaway descendant holds
    // is given up after two seconds, so that no pump outlives the runtime.
    if (p.run_drains) {
        co_await p.run_drains->finish(2s);
    }
    // The teardown's own lines are still queued: give the pump up to five
    // seconds to hand them, and the one it holds, to the writer before it is
    // stopped. A pump that is merely slow (a loaded machine, a project that
    // logged a burst just before the stop) gets there well within that; only
    // a stuck one is cut off.
    if (p.log_flush) {
        (void)co_await within(flush_pump(*p.log_flush), clock, 5s);
    }
    p.projection.abort();
    p.log_pump.abort();
    p.cascade.abort();
    rt::JoinHandle<void>* const tasks[] = {&p.projection, &p.log_pump, &p.cascade};
    for (rt::JoinHandle<void>* task : tasks) {
        if (task->valid()) {
            co_await join_quietly(*task);
        }
    }
    if (p.log_writer) {
        const bool drained = co_await within(drain_writer(&*p.log_writer), clock, 2s);
        if (!drained) {
            eprint_line("[Tolvex] log writer did not drain within 2s of shutdown");
        }
    }
    if (p.event_store) {
        co_await p.event_store->shutdown();
    }
    if (p.console_history) {
        co_await p.console_history->shutdown();
    }
    if (p.projects && p.data_dir) {
        // What the daemon learnt of its projects while it ran.
        (void)change_registry(tolvex, [](projects::ProjectRegistry&) -> Result<void, AppError> { return {}; });
    }
    if (p.settings && p.data_dir) {
        (void)save_settings(p.data_dir->config_path(), *p.settings, p.settings_disk);
    }
    if (p.registry) {
        if (auto signalled = co_await p.registry->shutdown(); !signalled) {
            eprint_line("[Tolvex] registry shutdown signal failed: " + signalled.error().display());
        }
    }
    if (p.registry_joins) {
        co_await join_within(p.registry_joins->actor, clock, 5s,
                             "[Tolvex] registry actor task did not exit within 5s of shutdown");
        if (p.registry_joins->persistence) {
            co_await join_within(*p.registry_joins->persistence, clock, 5s,
                                 "[Tolvex] registry persistence task did not exit within 5s of shutdown");
        }
    }
    if (p.ledger) {
        co_await p.ledger->forget_ended();
    }
}

} // namespace tolvex::app
