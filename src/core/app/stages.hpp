#pragma once

// The daemon's boot as a chain of stage values. Each stage consumes the one
// before it and adds what it brought up, so a later step can only run on the
// output of every earlier one and nothing half-built escapes:
//
//   Recovered            data directory recovered, settings, managers of
//                        toolchains, environment store, port pool
//   LoggingUp            + the unified log (ingest queue, live fan-out,
//                        writer, pump)
//   EnvironmentResolved  the login-shell environment is fresh and logged
//   RegistryUp           + the unit registry with its log sink, hook and the
//                        daemon's own unit
//   ManagersUp           + the managers, after reaping an earlier daemon's
//                        leftovers
//   Registered           + the unit controllers and the units boot owns
//   Supervised           + the tunnel-share and stack controllers and the
//                        cascade supervisor
//
// Each stage is the one before it (its base class) plus what its step
// added, so the fields a step brought stay where it put them. Stage values
// are move-only; every stage operation takes its stage by value (exactly its
// own stage: boot never hands a later stage to an earlier step, which would
// slice it).
// A failing step drops what was built so far and returns its AppError; tasks
// already spawned are not stopped (the caller ends the daemon).

#include "core/app/boot.hpp"
#include "core/app/corporate_ca.hpp"
#include "core/app/data_dir.hpp"
#include "core/app/disk_copy.hpp"
#include "core/app/errors.hpp"
#include "core/app/infra.hpp"
#include "core/app/logging.hpp"
#include "core/base/time.hpp"
#include "core/cli_location/cli_location.hpp"
#include "core/dependencies/manager.hpp"
#include "core/dns/manager.hpp"
#include "core/environment/store.hpp"
#include "core/frameworks/dev/registry.hpp"
#include "core/helper_bridge/bootstrap.hpp"
#include "core/helper_bridge/bridge.hpp"
#include "core/logs/aggregator.hpp"
#include "core/logs/writer.hpp"
#include "core/node/manager.hpp"
#include "core/process/port_pool.hpp"
#include "core/process/process_ledger.hpp"
#include "core/process/run_drains.hpp"
#include "core/projects/registry.hpp"
#include "core/proxy/controller.hpp"
#include "core/proxy/handle.hpp"
#include "core/runtime/watch.hpp"
#include "core/services/runtime/controller.hpp"
#include "core/settings/settings.hpp"
#include "core/artifact_controllers/units/install_controller.hpp"
#include "core/release/release.hpp"
#include "core/tunnel/manager.hpp"
#include "core/tunnel/share_controller.hpp"
#include "core/units/registry/handle.hpp"
#include "core/units/registry/joins.hpp"
#include "core/wrangler/manager.hpp"

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace tolvex::app {

// What the stages run on: the daemon's executor, its blocking pool and its
// clock (the log clock too). The pool and the clock outlive the object.
struct BootRuntime {
    rt::Executor executor;
    rt::BlockingPool* pool = nullptr;
    const rt::Clock* clock = nullptr;
};

// The overrides boot carries through to the stage that uses them.
struct BootOverrides {
    std::optional<InfraBinaries> infra_binaries;
    std::shared_ptr<const helper_bridge::HelperBridge> helper_bridge;
    RegistrySeam after_registry_spawn;
    std::chrono::milliseconds caddy_kill_wait{5000};
    std::optional<ProjectUnits> project_units;
    // Where the tunnel program's build is looked up; the release host when
    // absent.
    std::optional<release::ManifestSource> release_manifest;
    // Where the recovery stage looks for the system-wide and bundled copies
    // of the program.
    cli_location::Places cli_places;
    // Where service catalogs and archives come from; the release host when
    // absent.
    std::optional<std::string> services_base_url;
    // Where Node.js releases come from; the distribution site when absent.
    std::optional<node::NodeManager::Origins> node_origins;
    // The machine: the helper's process and the system install.
    helper_bridge::HelperEnvironment helper_environment = helper_bridge::HelperEnvironment::real();
};

// What the recovery stage built; carried unchanged to the application object.
struct BaseState {
    AppDataDir data_dir;
    settings::AppSettings settings;
    // The stamp of config.json before it was read, when it could be read.
    std::optional<DocumentStamp> settings_stamp;
    // The dev-server frameworks, in the order they recognise a project.
    std::shared_ptr<const frameworks::FrameworkRegistry> frameworks;
    // The registered projects, refreshed from their directories and saved.
    projects::ProjectRegistry projects;
    // The stamp of projects.json, when it could be read.
    std::optional<DocumentStamp> projects_stamp;
    std::shared_ptr<environment::EnvironmentStore> environment;
    node::NodeManager node;
    wrangler::WranglerManager wrangler;
    process::PortPool port_pool;
    CorporateCaContext corporate_ca;
};

struct Recovered {
    BootRuntime runtime;
    BaseState base;
    BootOverrides overrides;

    // Makes the data directory usable and consistent (synchronous; what it
    // reports goes to standard error, as no log queue exists yet). Fails
    // with DataDir, Node or Wrangler.
    static Result<Recovered, AppError> init(BootRuntime runtime, std::filesystem::path data_dir,
                                            std::optional<environment::EnvironmentSource> environment,
                                            BootOverrides overrides);
};

struct LogHandles {
    rt::Sender<logs::LogEntry> log_tx;
    std::shared_ptr<logs::LogAggregator> fanout;
    logs::LogWriterHandle writer;
    rt::JoinHandle<void> pump;
    // Asks the pump to hand over what is queued (shutdown).
    rt::Sender<LogFlushRequest> pump_flush;
    // The registry's log hook commands, passed on by the pump behind the
    // entries queued before them.
    rt::Sender<logs::WriterCommand> hook_commands;
};

struct LoggingUp : Recovered {
    LogHandles logs;
};

struct EnvironmentResolved : LoggingUp {};

struct RegistryCore {
    units::RegistryHandle registry;
    units::RegistryJoins joins;
    std::shared_ptr<const helper_bridge::HelperBridge> helper_bridge;
};

struct RegistryUp : EnvironmentResolved {
    RegistryCore core;
};

struct Managers {
    std::shared_ptr<process_ledger::ProcessLedger> ledger;
    // Where every child's ended runs finish storing their output.
    std::shared_ptr<process::RunDrains> drains;
    tunnel::TunnelManager tunnel;
    std::shared_ptr<services::ServiceManager> services;
    dependencies::DependencyManager dependencies;
    // Absent when no dnsmasq was found: the daemon then has no DNS unit.
    std::shared_ptr<dns::SharedDnsManager> dns;
    // The proxy actor and the Caddy it runs; both absent when no Caddy was
    // found: the daemon then has no reverse-proxy unit.
    std::optional<proxy::ProxyHandle> proxy = std::nullopt;
    std::optional<std::filesystem::path> caddy = std::nullopt;
};

struct ManagersUp : RegistryUp {
    Managers managers;
};

struct Controllers {
    std::shared_ptr<services::ServiceController> service;
    rt::WatchSender<helper_bridge::HelperStatus> helper_status;
    std::shared_ptr<helper_bridge::HelperBootstrapController> helper_bootstrap;
    std::shared_ptr<const std::filesystem::path> artifacts_root;
    // With the DNS manager only.
    std::shared_ptr<const dns::DnsController> dns;
    // With the proxy only.
    std::shared_ptr<const proxy::ProxyController> proxy = nullptr;
    // The controller of every Install unit (the update checks run on it).
    std::shared_ptr<const artifact_controllers::InstallController> artifact_installs = nullptr;
};

struct Registered : ManagersUp {
    Controllers controllers;
};

struct Supervised : Registered {
    std::shared_ptr<tunnel::TunnelShareController> tunnel_share;
    rt::JoinHandle<void> cascade;
};

// Logging: recovers the logs directory, starts the writer and the pump.
// Fails with Log (the I/O error) before anything is spawned.
rt::Awaitable<Result<LoggingUp, AppError>> start_logging(Recovered stage);

// Makes the login-shell environment fresh and writes its outcome into the
// log (waiting for room).
rt::Awaitable<EnvironmentResolved> resolve_environment(LoggingUp stage);

// Ownership repair of the reverse proxy's directory, then the registry with
// its log sink, the daemon's own unit, the persistence health monitor and
// the log snapshot hook. Fails with Other ("registry log sink: {}", ...).
rt::Awaitable<Result<RegistryUp, AppError>> bring_up_registry(EnvironmentResolved stage);

// Asks the helper to give the `caddy` directory back to our user when it
// belongs to another: success when nothing was to be done or the helper did
// it, else the helper's error. With `log_tx` the request and its outcome are
// logged; the repair request of a client passes none.
rt::Awaitable<helper_bridge::BridgeResult<void>> chown_caddy_dir_to_user(const AppDataDir& data_dir,
                                                                         const helper_bridge::HelperBridge& bridge,
                                                                         const rt::Sender<logs::LogEntry>* log_tx);

// The managers, after ending what an earlier daemon left running. Fails
// with Tunnel or Service.
rt::Awaitable<Result<ManagersUp, AppError>> build_managers(RegistryUp stage);

// Ends processes of our user that run the Caddy program at `caddy` and name
// `caddy_dir` on their command line: SIGTERM, then after `wait` SIGKILL to
// those still alive, and one Warn entry under the reverse proxy's unit.
rt::Awaitable<void> cleanup_orphan_caddy(std::filesystem::path caddy, std::filesystem::path caddy_dir,
                                         rt::Sender<logs::LogEntry> log_tx, const rt::Clock& clock,
                                         std::chrono::milliseconds wait);

// The controllers and the units boot owns. Fails with Other.
rt::Awaitable<Result<Registered, AppError>> register_all(ManagersUp stage);

// The DNS unit's controller and unit, on the stage's DNS manager (which must
// exist). Fails with Other.
rt::Awaitable<Result<std::shared_ptr<const dns::DnsController>, AppError>> register_dns(const ManagersUp& stage);

// The reverse-proxy unit's controller and unit, on the stage's proxy actor
// (which must exist). Fails with Other.
rt::Awaitable<Result<std::shared_ptr<const proxy::ProxyController>, AppError>> register_proxy(const ManagersUp& stage);

// The Download and Install units of `units` whose ids are not in `keep`, in
// the map's order; units of other kinds are never selected.
std::vector<units::UnitId> select_artifact_orphans(const std::map<units::UnitId, units::Unit>& units,
                                                   const std::set<units::UnitId>& keep);

// The tunnel-share and stack controllers, the cascade sink and supervisor.
// Fails with Other.
rt::Awaitable<Result<Supervised, AppError>> start_supervision(Registered stage);

// Moves everything into the application object and starts the per-daemon
// stores and the log projection. Fails (with Other) only when the system
// refuses a store thread.
Result<Tolvex, AppError> into_tolvex(Supervised stage);

} // namespace tolvex::app
