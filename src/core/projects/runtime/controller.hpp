#pragma once

// The unit controller of project units. Start brings the project's linked
// services up, launches its dev server, waits until it is ready (or has
// failed) and then leaves a death monitor and an upstream watcher behind;
// stop takes the dev server down.
// It keeps no unit state: every transition is the registry's, every piece
// of project state the application object's (reached through ProjectHost).

#include "core/base/uuid.hpp"
#include "core/projects/runtime/death_monitor.hpp"
#include "core/projects/runtime/failure_mapping.hpp"
#include "core/projects/runtime/host.hpp"
#include "core/projects/validator.hpp"
#include "core/units/controller.hpp"
#include "core/units/registry/handle.hpp"
#include "core/units/unit.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace tolvex::services {
struct ServiceRegistry;
} // namespace tolvex::services

namespace tolvex::projects {

struct Project;

struct ProjectControllerOptions {
    // The logs directory, on whose file system the dry-run disk check runs.
    std::filesystem::path logs_dir;
    // The log-retention budget in megabytes (the log settings' disk quota).
    std::uint32_t disk_quota_mb = 200;
    // Where the monitors run and taken ports are probed.
    death_monitor::MonitorContext monitors;
};

class ProjectController final : public units::UnitController {
public:
    ProjectController(std::shared_ptr<ProjectHost> host, units::RegistryHandle registry,
                      ProjectControllerOptions options);

    rt::Awaitable<units::ControllerResult> start(units::UnitId id) const override;
    rt::Awaitable<units::ControllerResult> stop(units::UnitId id) const override;
    rt::Awaitable<std::vector<units::UnitFailure>> dry_run_change(units::UnitId id,
                                                                 units::ConfigChange change) const override;
    const units::ConfigChangeValidator& validator() const override { return validator_; }
    rt::Awaitable<units::OwnedValidatorContext> validator_context_for(units::UnitId id,
                                                                      const units::ConfigChange& change) const override;
    rt::Awaitable<units::ControllerResult> apply_change(units::UnitId id, units::ConfigChange change) const override;

    // The whole launch of a project's dev server, its linked services
    // brought up first (start_linked_services; a service that cannot start
    // fails it with linked_service_unit_failure); returns once the process
    // has been started (or the start has failed), with the new run's
    // number. A start that finds the project running joins that run and
    // succeeds without one. Runs on a lifecycle task, never on the registry
    // actor, whose starts of the services it waits for.
    rt::Awaitable<Result<std::optional<std::uint64_t>, units::UnitFailure>> spawn_dev_server(units::UnitId id) const;
    // The failure of one launch error.
    rt::Awaitable<units::UnitFailure> map_app_error(units::UnitId id, app::AppError error) const;
    // Logs that a start joined the run already there.
    rt::Awaitable<void> log_coalesced_start(Uuid project) const;

    // The project's unit record: Idle, Nominal, scoped to the project, with
    // one ServiceDependency edge per dependency and its data directory
    // `<projects_dir>/<id>/units/<id>`.
    static units::Unit unit_for(const Project& project, const std::filesystem::path& projects_dir,
                                std::vector<units::UnitId> depends_on);

    // The service units the project's linked services resolve to, in the
    // order of its settings, left out when unresolved (none installed, no
    // installed version matching, or several and no default) or not among
    // `known`. A version accepts itself and, as a prefix, every version
    // below it ("16" accepts 16.4); of several matches of a named version
    // the newest wins. The caller holds the service registry's read lock.
    static std::vector<units::UnitId> resolve_depends_on(const Project& project,
                                                         const services::ServiceRegistry& services,
                                                         const std::set<units::UnitId>& known);

    // The lines a start logs (at Warn, before it goes on) for the project's
    // linked services that do not resolve: "Warning: failed to resolve
    // service dependency {name@version}: {why}".
    static std::vector<std::string> unresolved_service_warnings(const Project& project,
                                                                const services::ServiceRegistry& services);

private:
    rt::Awaitable<Result<std::uint64_t, app::AppError>> launch_once(Uuid project) const;
    // Logs unresolved_service_warnings of the project's linked services.
    rt::Awaitable<void> warn_unresolved_services(Uuid project) const;
    // "Process crashed — cleaned up route …" when the end of the run took
    // its record out of the running table.
    void log_crash_cleanup(const RunId& run, const RunEnd& end) const;

    std::shared_ptr<ProjectHost> host_;
    units::RegistryHandle registry_;
    ProjectControllerOptions options_;
    ProjectValidator validator_;
};

} // namespace tolvex::projects
