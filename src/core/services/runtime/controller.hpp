#pragma once

// The manager and the unit controller of installed services (databases,
// caches, ...). The controller has no unit to run yet.

#include "core/base/error.hpp"
#include "core/base/result.hpp"
#include "core/environment/compose.hpp"
#include "core/process/capture.hpp"
#include "core/process/http_probe.hpp"
#include "core/process/types.hpp"
#include "core/runtime/blocking_fwd.hpp"
#include "core/runtime/watch.hpp"
#include "core/services/errors.hpp"
#include "core/services/manager.hpp"
#include "core/services/runtime/running_service.hpp"
#include "core/services/runtime/validator.hpp"
#include "core/settings/settings.hpp"
#include "core/services/registry.hpp"
#include "core/units/controller.hpp"
#include "core/units/registry/handle.hpp"
#include "core/units/unit.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tolvex::process_ledger {
class ProcessLedger;
} // namespace tolvex::process_ledger

namespace tolvex::process {
class ManagedProcess;
class RunDrains;
} // namespace tolvex::process

namespace tolvex::services::providers {
class ServiceProvider;
} // namespace tolvex::services::providers

namespace tolvex::services {

// The daemon's owner of installed services at run time: the installed-
// services registry (loaded from services/registry.json), the table of the
// service processes it started, and what starting one needs (the log
// sender, the base environment, the readiness probe client, the ledger).
//
// Locks: the registry and the running table each have their own mutex, held
// only for a lookup, a copy or an in-place change, never across a wait or a
// file write (a change is saved from a copy after the lock is released, the
// saves ordered by a lock of their own), and never both at once but in
// update_config. A reference counts as running while the running table
// holds it; a start in progress is marked in `starting` so that a second
// start of the same reference is refused instead of spawning a second
// server on the same data directory.
//
// Shared (std::shared_ptr); thread-safe.
class ServiceManager {
public:
    // The provider for a service name, or nullptr (normally get_provider).
    using ProviderLookup = std::function<std::shared_ptr<const providers::ServiceProvider>(std::string_view)>;
    // The base environment of every service program.
    using EnvironmentSource = std::function<environment::ChildEnv()>;

    // Creates the services directory and loads its registry (a missing or
    // damaged document gives an empty one). The providers give servers
    // `credentials` (the settings' copy). Failure: Io or Registry.
    static Result<std::shared_ptr<ServiceManager>, ServiceError> create(std::filesystem::path services_dir,
                                                                        process::LogSender log_tx,
                                                                        EnvironmentSource environment,
                                                                        settings::ServiceCredentials credentials);

    ServiceManager(std::filesystem::path services_dir, ServiceRegistry registry, process::LogSender log_tx,
                   EnvironmentSource environment, settings::ServiceCredentials credentials);
    ~ServiceManager();
    ServiceManager(const ServiceManager&) = delete;
    ServiceManager& operator=(const ServiceManager&) = delete;

    // The installed services, in the order of installation.
    std::vector<InstalledService> installed() const;
    // A copy of the whole registry (records and default versions).
    ServiceRegistry registry_copy() const;
    // One record per installed version, running or not, in registry order.
    // The connection details follow the configuration the process runs
    // with; `ports` shows the stored one.
    std::vector<RunningServiceInfo> running_services_info() const;
    // Ports for a version about to be installed (allocate_against_registry
    // over every installed record, on the blocking pool); changes nothing.
    rt::Awaitable<Result<std::map<std::string, std::uint16_t>, ServiceError>>
    preview_install_ports(rt::BlockingPool& pool, std::map<std::string, std::uint16_t> wanted) const;
    // The installed version a linked-service identifier selects, or why none
    // is (the display text of resolve's error).
    rt::Awaitable<Result<ServiceRef, std::string>> resolve_installed(ServiceSpec spec) const;
    // One installed version for a request: the only match, the newest match
    // of a requested version, or the default of a bare name.
    // ServiceNotInstalled, VersionNotFound or AmbiguousVersion otherwise.
    Result<ServiceRef, ServiceError> resolve(const ServiceSpec& spec) const;

    // Whether the running table holds the reference.
    bool is_running(const ServiceRef& ref) const;
    // A copy of the record of that name and version.
    std::optional<InstalledService> get_installed(const ServiceRef& ref) const;
    // The base environment of every service program.
    environment::ChildEnv service_environment() const { return environment_(); }
    // The provider of a service name (nullptr for none).
    std::shared_ptr<const providers::ServiceProvider> provider_for(std::string_view name) const {
        return providers_(name);
    }
    // Where service output and initialisation problems are logged.
    const process::LogSender& log_sender() const { return log_tx_; }

    // A started process: its state watch, and a handle that names exactly
    // this run of the service (a later start of the same reference is a
    // different process).
    struct StartedService {
        rt::WatchReceiver<process::ProcessState> state;
        std::weak_ptr<process::ManagedProcess> process;
    };

    // Starts one installed version and waits for its readiness checks; the
    // process is then in the running table and its record carries the
    // running configuration. Returns the process's state watch. Fails
    // AlreadyRunning (running or being started), NotInstalled, NoProvider,
    // PortInUse (first busy port by role name, with the running service
    // configured for it), Io (data directory), Process (spawn),
    // MissingPortRole or ReadinessFailed (the process stopped again).
    rt::Awaitable<Result<StartedService, ServiceError>> start_ref(ServiceRef ref);
    // Stops a running version (the provider's stop signal, then SIGKILL once
    // its stop grace has passed) and clears its record's run fields.
    // NotRunning when the table lacks it; Process when the stop failed, and
    // the process is then tracked again; Process also when the server had to
    // be killed (it is gone, but did not shut down cleanly).
    rt::Awaitable<Result<void, ServiceError>> stop_ref(ServiceRef ref);
    // resolve, then stop_ref.
    rt::Awaitable<Result<void, ServiceError>> stop(ServiceSpec spec);
    // stop_ref, but only while the table still holds that very process
    // (NotRunning otherwise): what follows one run never stops a later one.
    // A stop that had to kill the server is not reported here.
    rt::Awaitable<Result<void, ServiceError>> stop_run(ServiceRef ref, std::weak_ptr<process::ManagedProcess> run);
    // The daemon's last word to its services: every running one is taken
    // out of the table and stopped, one after the other, and so is every
    // server whose start is under way; no start succeeds afterwards (one
    // still spawning its server stops it again), and each start in flight
    // has ended when this returns (or 10 s have passed: a server still
    // running then stays in the process ledger). A server whose stop was
    // under way already is waited for until that stop has ended it (its
    // grace, then its kill). Errors are dropped.
    rt::Awaitable<void> stop_all();
    // Whether stop_all has begun: a start that fails from then on was ended
    // by the daemon's stop.
    bool is_closed() const;

    // Stores a new configuration for one installed version and saves the
    // registry; a running service keeps its process and lists the changed
    // ports as pending. Resolution, validation (validate_config_ports, and
    // no changed port that another installed service is configured for:
    // PortInUse naming it) and the store are one change of the document
    // (change_registry), so concurrent changes never lose one another; when
    // the save fails nothing has changed and Registry is returned. This is
    // the one place that holds the registry lock and then the running
    // table's. Blocking (the save): run on the blocking pool.
    Result<void, ServiceError> update_config(const ServiceSpec& spec, ServiceConfig config);

    // Records `version` as the default of `name` and saves the registry.
    // Registry (around DefaultVersionNotInstalled unless exactly that name
    // and version are installed, or around the failed save, after which the
    // previous default is back). Blocking (the save).
    Result<void, ServiceError> set_default_version(std::string_view name, std::string_view version);
    // Forgets the default of `name` (none is no error) and saves the
    // registry; Registry when the save fails (the default is then back).
    // Blocking.
    Result<void, ServiceError> unset_default_version(std::string_view name);
    // The install and data directories of the version `spec` resolves to:
    // the resolution errors, or NotInstalled.
    Result<std::pair<std::filesystem::path, std::filesystem::path>, ServiceError>
    service_disk_paths(const ServiceSpec& spec) const;
    // Removes one installed version: a start of it in flight is waited for
    // and no new one begins, a running one is stopped first (its stop errors
    // end the removal, a server that had to be killed does not), and a
    // second removal of the same version waits for the first and then finds
    // it NotInstalled. The document is saved without the record, and only
    // then does the record leave the registry (Registry on either failure,
    // the record then kept), then its install
    // directory, its data directory when `delete_data`, and the two
    // parents when they are empty are deleted. Only paths strictly inside
    // the data directory (the services directory's parent) are ever deleted;
    // deletion errors are ignored. Blocking deletions run on `pool`.
    rt::Awaitable<Result<void, ServiceError>> uninstall_ref(rt::BlockingPool& pool, ServiceRef ref, bool delete_data);
    // Appends the record of a fresh installation and saves the registry;
    // AlreadyInstalled or Registry (the record is then not added).
    // Blocking.
    Result<void, ServiceError> add_installed(InstalledService record);
    // Registers a fresh installation unless one of its ports is configured
    // for an installed service: false, and nothing changed, on such a
    // collision; otherwise the record is added and the registry saved
    // (Registry, around the add or the save error; the record is then not
    // added). The check and the add are one change of the document, so two
    // installations cannot both take a port. Blocking.
    Result<bool, ServiceError> add_installed_unless_ports_taken(InstalledService record);
    // Where a fresh installation of `name` `version` keeps its data: beside
    // the service's version directories, where the installed-artifact scan
    // knows to skip it.
    std::filesystem::path data_dir_for(std::string_view name, std::string_view version) const {
        return services_dir_ / name / "data" / version;
    }

    // The exit and the output tail of that run (none and "" once the table
    // no longer holds it).
    std::pair<std::optional<process::CapturedExit>, std::string>
    exit_info_and_output(const ServiceRef& ref, const std::weak_ptr<process::ManagedProcess>& run) const;
    // The capture-settled signal of that run while the table holds it.
    std::optional<rt::WatchReceiver<bool>> capture_settled(const ServiceRef& ref,
                                                           const std::weak_ptr<process::ManagedProcess>& run) const;
    // The configured ports of the unit's installed service; empty without one.
    std::map<std::string, std::uint16_t> ports_for_unit(const units::UnitId& id) const;

    // Where the manager records the processes it starts.
    void set_process_ledger(std::shared_ptr<process_ledger::ProcessLedger> ledger) { ledger_ = std::move(ledger); }
    // Where the services' ended runs finish storing their output.
    void set_run_drains(std::shared_ptr<process::RunDrains> drains) { drains_ = std::move(drains); }
    // Replaces the provider lookup (before the manager is shared).
    void set_provider_lookup(ProviderLookup lookup) { providers_ = std::move(lookup); }
    // Replaces the readiness probe client (before the manager is shared).
    void set_probe_client(std::shared_ptr<process::HttpProbeClient> client) { http_ = std::move(client); }

    const std::filesystem::path& services_dir() const { return services_dir_; }
    std::filesystem::path registry_path() const { return services_dir_ / "registry.json"; }

private:
    Result<ServiceRef, ServiceError> resolve_locked(const ServiceSpec& spec) const;
    // The tracked process of `ref` when it is `run` (any when `run` is null).
    std::shared_ptr<process::ManagedProcess> tracked_locked(const ServiceRef& ref,
                                                            const std::weak_ptr<process::ManagedProcess>* run) const;
    // Stopped: the process when its stop had to kill it, else null.
    rt::Awaitable<Result<std::shared_ptr<process::ManagedProcess>, ServiceError>>
    stop_tracked(ServiceRef ref, std::optional<std::weak_ptr<process::ManagedProcess>> run);
    void clear_run_fields(const ServiceRef& ref);
    // ManagedProcess::stop, preceded by the provider's stop signal when that
    // is not SIGTERM.
    rt::Awaitable<Result<void, process::ProcessError>> stop_process(const ServiceRef& ref,
                                                                    process::ManagedProcess& proc) const;
    // The one form of a change of the services' document: `change` is made
    // to a copy of the registry, the copy is saved, and only then is the
    // same change made to the registry the manager holds. Changes run one
    // at a time, so what the held registry keeps of the document is what
    // the file holds whenever no change is running; a change refused, or
    // one whose save fails, leaves memory and file as they were. `change`
    // runs twice and must depend only on what the document holds.
    // Blocking (the save).
    Result<void, ServiceError> change_registry(
        const std::function<Result<void, ServiceError>(ServiceRegistry&)>& change);
    std::optional<ServiceRef> find_running_owner_of_port(std::uint16_t port) const;
    // Records the spawned server of a start under way, so that stop_all
    // reaches it; false (nothing recorded) once the manager is closed.
    bool track_start(const ServiceRef& ref, const std::shared_ptr<process::ManagedProcess>& proc);

    std::filesystem::path services_dir_;
    process::LogSender log_tx_;
    EnvironmentSource environment_;
    ProviderLookup providers_;
    std::shared_ptr<process::HttpProbeClient> http_;
    std::shared_ptr<process_ledger::ProcessLedger> ledger_;
    std::shared_ptr<process::RunDrains> drains_;

    mutable std::mutex registry_mu_;
    ServiceRegistry registry_;
    // Held through each change of the document (change_registry): taken
    // before registry_mu_, never after it.
    std::mutex change_mu_;

    mutable std::mutex running_mu_;
    std::map<ServiceRef, std::shared_ptr<process::ManagedProcess>> running_;
    // The starts in progress, each with its server once it is spawned.
    std::map<ServiceRef, std::shared_ptr<process::ManagedProcess>> starting_;
    // How many starts are in progress (starting_'s size).
    rt::WatchSender<std::size_t> starts_count_;
    // The servers whose stop is under way (out of running_, not stopped
    // yet), so that stop_all waits for each to end.
    std::map<ServiceRef, std::shared_ptr<process::ManagedProcess>> stopping_;
    // Versions being uninstalled: no start begins while one is.
    std::set<ServiceRef> removing_;
    // Set by stop_all: the daemon is going, nothing starts any more.
    bool closed_ = false;
};

// One installed version of `registry` for a request, by the rules of
// ServiceManager::resolve: the only match, the newest match of a requested
// version (an exact version accepts only itself, a prefix such as "16"
// every 16.x), or the default of a bare name. ServiceNotInstalled,
// VersionNotFound or AmbiguousVersion otherwise.
Result<ServiceRef, ServiceError> resolve_in(const ServiceRegistry& registry, const ServiceSpec& spec);

// The next value of the process-wide counter that keeps the service
// manager's temporary names (staged archives, staging directories) apart.
std::uint64_t next_temp_name_value();

// Receives the stages of an extraction: 3 when unpacking begins, 4 when the
// program is in place.
using StageReporter = std::function<void(std::uint8_t stage)>;

// Puts a downloaded service archive (gzip-compressed tar) in place as
// `services_dir/name/version` and returns that directory. The archive is
// deleted in every outcome. The tree is unpacked into a hidden staging
// sibling and checked for the provider's program (a regular file, never a
// link) before anything is replaced; an existing install directory is set
// aside, restored when the new tree cannot be moved in, and removed once it
// is. Failures:
// PathTraversal and the other extraction errors, BinaryNotFound (naming
// the final program path; nothing replaced), Io.
rt::Awaitable<Result<std::filesystem::path, ServiceError>>
install_service_from_staging(rt::BlockingPool& pool, std::filesystem::path services_dir, std::string name,
                             std::string version, std::shared_ptr<const providers::ServiceProvider> provider,
                             std::filesystem::path archive, std::optional<StageReporter> progress);

// The unit controller of every Service unit: one unit per installed
// version, with the installed record's id. It keeps no state between
// calls: each operation finds the installed service of the unit, hands the
// work to the manager and reports failures as unit failures. A successful
// start opens a run in the registry and leaves a death monitor on it.
class ServiceController final : public units::UnitController {
public:
    // `pool` (port probes) must outlive the controller.
    ServiceController(std::filesystem::path logs_dir, std::shared_ptr<ServiceManager> manager,
                      std::uint32_t disk_quota_mb, units::RegistryHandle registry, rt::BlockingPool& pool)
        : logs_dir_(std::move(logs_dir)),
          manager_(std::move(manager)),
          disk_quota_mb_(disk_quota_mb),
          registry_(std::move(registry)),
          pool_(pool) {}

    // Other "no installed service for unit {id}" without an installed
    // service. A start error is mapped by service_error_to_unit_failure, or
    // becomes Other with the error's own display text.
    rt::Awaitable<units::ControllerResult> start(units::UnitId id) const override;
    // A service that is not running stops successfully.
    rt::Awaitable<units::ControllerResult> stop(units::UnitId id) const override;
    // A PortInUse finding, with its holder, for each configured port (by
    // role) on which something listens.
    rt::Awaitable<std::vector<units::UnitFailure>> dry_run_start(units::UnitId id) const override;
    rt::Awaitable<units::PortMap> ports_for(units::UnitId id) const override;
    // A port change to a port the service does not use yet: a PortInUse
    // finding for role "(new)" when something listens there. Any change:
    // the log-retention finding when the logs volume is short of the quota.
    rt::Awaitable<std::vector<units::UnitFailure>> dry_run_change(units::UnitId id,
                                                                 units::ConfigChange change) const override;
    // A port change is stored (update_config) and waits for a restart when
    // the service runs; its errors become Other with their text. Other
    // changes do nothing.
    rt::Awaitable<units::ControllerResult> apply_change(units::UnitId id, units::ConfigChange change) const override;
    const units::ConfigChangeValidator& validator() const override { return validator_; }
    // A port change of an installed service: the role, the port and the
    // service's current ports; a dependency change: its target; anything
    // else, or a unit without an installed service: nothing to check.
    rt::Awaitable<units::OwnedValidatorContext> validator_context_for(units::UnitId id,
                                                                      const units::ConfigChange& change) const override;

    // The bytes available on the volume holding a directory (none when it
    // cannot be measured); the real statvfs probe unless a test sets one
    // before the controller is shared.
    using FreeSpaceProbe = std::function<std::optional<std::uint64_t>(const std::filesystem::path&)>;
    void set_free_space_probe(FreeSpaceProbe probe) { free_space_ = std::move(probe); }

    // Which unit's listener in this daemon holds a port (the capture
    // listener in front of a project's dev server: the project's unit), if
    // any. Set once at boot, before the controller serves; none is asked
    // until then. Called from any thread.
    using OwnListenerLookup = std::function<std::optional<units::UnitId>(std::uint16_t port)>;
    void set_own_listener_lookup(OwnListenerLookup lookup);

    // "Tolvex itself (the capture listener of {unit name})" when one of this
    // daemon's listeners holds `port`, "Tolvex itself (PID {pid})" when the
    // port's listening process is this one, else none. A service cannot
    // take such a port, and moving the service elsewhere is the only way.
    rt::Awaitable<std::optional<std::string>> held_by_tolvex(std::uint16_t port) const;

    // The installed service whose id is the unit's.
    std::optional<ServiceRef> ref_for_unit(units::UnitId id) const;
    // The Idle unit of an installed version, named "{name}@{version}".
    static units::Unit unit_for(const InstalledService& record, const std::filesystem::path& units_dir);
    rt::Awaitable<units::RegistryResult<>> register_installed_unit(const InstalledService& record,
                                                                   const std::filesystem::path& units_dir) const;

private:
    // Follows one run's process: a stop is reported as the run's end, a
    // crash as a Crashed failure with [Retry]; the manager then forgets the
    // process. Detached; reports at most once.
    void spawn_death_monitor(const rt::Executor& executor, units::UnitId id, ServiceRef ref, std::uint64_t run,
                             ServiceManager::StartedService started) const;

    std::filesystem::path logs_dir_;
    std::shared_ptr<ServiceManager> manager_;
    std::uint32_t disk_quota_mb_;
    units::RegistryHandle registry_;
    rt::BlockingPool& pool_;
    ServiceValidator validator_;
    FreeSpaceProbe free_space_;
    mutable std::mutex own_mutex_;
    OwnListenerLookup own_listener_;
};

} // namespace tolvex::services
