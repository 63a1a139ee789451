#pragma once

// What the application object holds, in release order (see app.hpp). Only
// boot, shutdown and the object's own code include this header.

#include "core/app/app.hpp"
#include "core/app/build_config.hpp"
#include "core/app/corporate_ca.hpp"
#include "core/app/data_dir.hpp"
#include "core/app/derived_stacks.hpp"
#include "core/app/disk_copy.hpp"
#include "core/app/logging.hpp"
#include "core/app/running.hpp"
#include "core/app/shared_tld.hpp"
#include "core/artifact_controllers/units/install_controller.hpp"
#include "core/bindings/subscriptions.hpp"
#include "core/base/time.hpp"
#include "core/base/uuid.hpp"
#include "core/capture/sourcemap.hpp"
#include "core/capture/store.hpp"
#include "core/console_history/store.hpp"
#include "core/dependencies/manager.hpp"
#include "core/dns/manager.hpp"
#include "core/environment/store.hpp"
#include "core/frameworks/dev/registry.hpp"
#include "core/helper_bridge/bootstrap.hpp"
#include "core/helper_bridge/bridge.hpp"
#include "core/helper_bridge/diagnostics.hpp"
#include "core/logs/aggregator.hpp"
#include "core/logs/writer.hpp"
#include "core/node/manager.hpp"
#include "core/process/port_pool.hpp"
#include "core/process/process_ledger.hpp"
#include "core/process/run_drains.hpp"
#include "core/projects/registry.hpp"
#include "core/proxy/handle.hpp"
#include "core/proxy/middleware.hpp"
#include "core/release/release.hpp"
#include "core/runtime/channel.hpp"
#include "core/runtime/executor.hpp"
#include "core/runtime/watch.hpp"
#include "core/services/catalog.hpp"
#include "core/services/reference.hpp"
#include "core/services/runtime/controller.hpp"
#include "core/settings/settings.hpp"
#include "core/tunnel/manager.hpp"
#include "core/tunnel/share_controller.hpp"
#include "core/units/registry/handle.hpp"
#include "core/units/registry/joins.hpp"
#include "core/wrangler/manager.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace tolvex::proxy {
class ProxyController;
} // namespace tolvex::proxy

namespace tolvex::app {

// The (project name, service identifier) pairs whose unresolved link has been
// reported; only grows.
struct ReportedServiceLinks {
    std::mutex mutex;
    std::set<std::pair<std::string, std::string>> pairs;
};

// Everything the object holds and releases, in release order: release()
// assigns a default-made value to the whole, which releases every member in
// declaration order, so that a member added here cannot be missed.
struct TolvexHeld {
    std::optional<AppDataDir> data_dir;
    std::optional<settings::AppSettings> settings;
    // config.json as the daemon last read or wrote it.
    DiskCopy<settings::AppSettings> settings_disk;
    // A copy of the settings' TLD for readers outside the lock.
    std::shared_ptr<SharedTld> shared_tld;
    std::optional<node::NodeManager> node;
    std::optional<wrangler::WranglerManager> wrangler;
    std::optional<process::PortPool> port_pool;
    // Absent: no dnsmasq (DNS resolver) or no Caddy (reverse proxy) on this
    // machine.
    std::shared_ptr<dns::SharedDnsManager> dns;
    std::optional<proxy::ProxyHandle> proxy;
    // Absent: dev servers run without the capture middleware in front.
    std::shared_ptr<proxy::MiddlewareManager> middleware;
    std::optional<capture::EventStoreHandle> event_store;
    // The parsed source maps of running dev servers (no thread, nothing to
    // release early).
    capture::SourceMapCache source_maps;
    std::optional<console_history::ConsoleHistoryHandle> console_history;
    std::shared_ptr<logs::LogAggregator> log_fanout;
    std::optional<rt::Sender<logs::LogEntry>> log_tx;
    std::optional<logs::LogWriterHandle> log_writer;
    // The dependency inspector and updater (cloned per request; copies share
    // its registry cache).
    std::optional<dependencies::DependencyManager> dependencies;
    // Asks the log pump to hand over everything queued so far.
    std::optional<rt::Sender<LogFlushRequest>> log_flush;
    std::optional<tunnel::TunnelManager> tunnel;
    std::shared_ptr<services::ServiceManager> services;
    std::shared_ptr<process_ledger::ProcessLedger> ledger;
    // The capture pumps of every ended run, finished at shutdown.
    std::shared_ptr<process::RunDrains> run_drains;
    std::shared_ptr<services::ServiceController> service_controller;
    std::optional<units::RegistryHandle> registry;
    std::optional<units::RegistryJoins> registry_joins;
    std::optional<rt::WatchSender<helper_bridge::HelperStatus>> helper_status;
    std::shared_ptr<const helper_bridge::HelperBridge> helper_bridge;
    std::shared_ptr<helper_bridge::HelperBootstrapController> helper_bootstrap;
    // The machine as the helper's readiness advice sees it (tests fix it).
    helper_bridge::HelperEnvironment helper_environment = helper_bridge::HelperEnvironment::real();
    // Whether the machine-wide command-line program is this build's to
    // install, refresh and remove (tests set both values).
    bool manages_system_cli = build_config::kManagesSystemCli;
    // What the helper looked like at the last probe (cached).
    std::shared_ptr<helper_bridge::HelperDiagnosticsProbe> helper_diagnostics;
    std::shared_ptr<environment::EnvironmentStore> environment;
    std::shared_ptr<const dns::DnsController> dns_controller;
    // With the proxy only; its HTTPS switch follows the settings.
    std::shared_ptr<const proxy::ProxyController> proxy_controller;
    std::shared_ptr<const std::filesystem::path> data_root;
    std::shared_ptr<const artifact_controllers::InstallController> artifact_installs;
    std::shared_ptr<tunnel::TunnelShareController> tunnel_share;
    std::shared_ptr<bindings::BindingDataSubscriptionManager> binding_subscriptions;
    // Raised when Wrangler's dev registry changes; absent when its directory
    // cannot be determined. Dropping it ends the watch.
    std::optional<rt::WatchReceiver<std::uint64_t>> registry_changes;
    // The registered projects, in registration order: the daemon's copy of
    // projects.json.
    std::optional<projects::ProjectRegistry> projects;
    // projects.json as the daemon last read or wrote it.
    DiskCopy<projects::ProjectRegistry> projects_disk;
    // The projects whose dependencies a request is changing right now: at
    // most one change per project at a time.
    std::set<Uuid> updating_dependencies;
    // The service versions being installed (see Tolvex::is_installing_service).
    std::set<services::ServiceRef> installing_services;
    std::shared_ptr<ReportedServiceLinks> reported_service_links = std::make_shared<ReportedServiceLinks>();
    // The parsed Wrangler configurations of the Worker projects.
    std::shared_ptr<WranglerConfigCache> wrangler_config_cache = std::make_shared<WranglerConfigCache>();
    // The dev-server frameworks, in the order they recognise a project.
    std::shared_ptr<const frameworks::FrameworkRegistry> frameworks;
    // The detected corporate roots and their bundle.
    CorporateCaContext corporate_ca;
    // Where the update check fetches the signed release manifest.
    release::ManifestSource release_manifest = release::ManifestSource::official();
    // The release host's services directory: the catalog and the service
    // archives (tests point it at a local server).
    std::string services_base_url = std::string(services::kServicesBaseUrl);
    // The projects whose dev servers run, by project id; and the watch of
    // their ids, replaced at every change.
    RunningProjects running;
    // The number of the last record put into `running` (see
    // RunningProject::run).
    std::uint64_t last_run = 0;
    // Set when the teardown begins: from then on no dev server is started,
    // since nothing would stop it or record it for the next boot to reap.
    bool closing = false;
    rt::WatchSender<RunningProjectsSnapshot> running_watch = rt::watch(RunningProjectsSnapshot{}).first;
};

struct TolvexParts : TolvexHeld {
    // The runtime the object's tasks run on (not released: owned by the daemon).
    rt::Executor executor;
    rt::BlockingPool* pool = nullptr;
    const rt::Clock* clock = nullptr;

    // Aborted before anything is released.
    rt::JoinHandle<void> log_pump;
    rt::JoinHandle<void> cascade;
    rt::JoinHandle<void> projection;

    // Aborts the three tasks, kills the dev servers still recorded, then
    // releases everything held, in order.
    void release();
};

} // namespace tolvex::app
