#pragma once

// The application object: everything the daemon holds after boot. The
// daemon's server shares it among connections behind one asynchronous
// mutex; handlers lock it only long enough to read or clone the handles they
// need. Built only by boot (boot.hpp).
//
// This header is included by every command handler, so it names the types
// of its members only by declaration; include the member's own header to
// use what an accessor returns.
//
// Release: the object first aborts the log pump, the cascade supervisor and
// the log projection, then releases its members in this order: data
// directory, settings, Node.js and Wrangler managers, port pool, DNS
// manager, proxy handle, capture store, console history, live log fan-out, log queue sender, log writer,
// dependency manager, tunnel manager, service manager, process ledger, service controller,
// registry handle, registry tasks, helper status, helper bridge, helper
// bootstrap controller, environment store, DNS controller, data root,
// tunnel share controller, binding-data subscriptions. So the log queue's sender goes before the writer and the
// registry's handle before its tasks. Releasing the last handles of the two
// stores waits for their threads to end. For an orderly end that also
// drains the log, call shutdown() (boot.hpp) first.

#include <filesystem>
#include <memory>
#include <optional>

namespace tolvex {
class UtcTime;
} // namespace tolvex

namespace tolvex::rt {
template <class T>
class Sender;
} // namespace tolvex::rt

namespace tolvex::logs {
struct LogEntry;
class LogAggregator;
class LogWriterHandle;
} // namespace tolvex::logs

namespace tolvex::settings {
struct AppSettings;
} // namespace tolvex::settings

namespace tolvex::units {
class RegistryHandle;
} // namespace tolvex::units

namespace tolvex::capture {
class EventStoreHandle;
class SourceMapCache;
} // namespace tolvex::capture

namespace tolvex::console_history {
class ConsoleHistoryHandle;
} // namespace tolvex::console_history

namespace tolvex::process {
class PortPool;
class RunDrains;
} // namespace tolvex::process

namespace tolvex::process_ledger {
class ProcessLedger;
} // namespace tolvex::process_ledger

namespace tolvex::environment {
class EnvironmentStore;
} // namespace tolvex::environment

namespace tolvex::node {
class NodeManager;
} // namespace tolvex::node

namespace tolvex::wrangler {
class WranglerManager;
} // namespace tolvex::wrangler

namespace tolvex::projects {
struct ProjectRegistry;
} // namespace tolvex::projects

namespace tolvex::services {
class ServiceManager;
class ServiceController;
struct ServiceRef;
} // namespace tolvex::services

namespace tolvex::tunnel {
class TunnelManager;
class TunnelShareController;
} // namespace tolvex::tunnel

namespace tolvex::helper_bridge {
class HelperBridge;
class HelperBootstrapController;
} // namespace tolvex::helper_bridge

namespace tolvex::bindings {
class BindingDataSubscriptionManager;
} // namespace tolvex::bindings

namespace tolvex::dependencies {
class DependencyManager;
} // namespace tolvex::dependencies

namespace tolvex::app {

class AppDataDir;
struct TolvexParts;

class Tolvex {
public:
    // Boot's assembly step builds it.
    explicit Tolvex(std::unique_ptr<TolvexParts> parts);
    Tolvex(Tolvex&&) noexcept;
    Tolvex& operator=(Tolvex&&) noexcept;
    Tolvex(const Tolvex&) = delete;
    Tolvex& operator=(const Tolvex&) = delete;
    ~Tolvex();

    const AppDataDir& data_dir() const;
    const settings::AppSettings& settings() const;
    settings::AppSettings& settings_mut();
    const units::RegistryHandle& registry() const;
    // The sender of the unified log queue (clone it to keep it).
    const rt::Sender<logs::LogEntry>& log_sender() const;
    // The live log fan-out.
    const std::shared_ptr<logs::LogAggregator>& log_fanout() const;
    const logs::LogWriterHandle& log_writer() const;
    // The dependency inspector and updater (clone it to keep it).
    const dependencies::DependencyManager& dependency_manager() const;
    const capture::EventStoreHandle& event_store() const;
    // The daemon-wide source-map cache (clone it to keep it).
    const capture::SourceMapCache& source_maps() const;
    const console_history::ConsoleHistoryHandle& console_history() const;
    process::PortPool& port_pool();
    const std::shared_ptr<process_ledger::ProcessLedger>& process_ledger() const;
    // Where the ended runs of the children finish storing their output
    // (none in an object built without the managers).
    const std::shared_ptr<process::RunDrains>& run_drains() const;
    const std::shared_ptr<environment::EnvironmentStore>& environment() const;
    const node::NodeManager& node_manager() const;
    const wrangler::WranglerManager& wrangler_manager() const;
    const tunnel::TunnelManager& tunnel_manager() const;
    const std::shared_ptr<services::ServiceManager>& service_manager() const;
    const std::shared_ptr<services::ServiceController>& service_controller() const;
    const std::shared_ptr<tunnel::TunnelShareController>& tunnel_share_controller() const;
    const std::shared_ptr<const helper_bridge::HelperBridge>& helper_bridge() const;
    const std::shared_ptr<helper_bridge::HelperBootstrapController>& helper_bootstrap() const;
    // The live binding-data feeds, shared by every subscriber of one project and query.
    const std::shared_ptr<bindings::BindingDataSubscriptionManager>& binding_subscriptions() const;
    // The registered projects.
    const projects::ProjectRegistry& projects() const;
    projects::ProjectRegistry& projects_mut();
    // The modification time of projects.json that the object last saw.
    std::optional<UtcTime> projects_mtime() const;

    // The service versions whose installation a request is running now
    // (name and version compared exactly). Held only under the application
    // lock; an InstallingGuard (install_target.hpp) removes its mark.
    bool is_installing_service(const services::ServiceRef& ref) const;
    // Adding a version already marked changes nothing.
    void mark_installing_service(services::ServiceRef ref);
    void unmark_installing_service(const services::ServiceRef& ref);

    // For boot and shutdown.
    TolvexParts& parts() { return *parts_; }
    const TolvexParts& parts() const { return *parts_; }

private:
    std::unique_ptr<TolvexParts> parts_;
};

} // namespace tolvex::app
