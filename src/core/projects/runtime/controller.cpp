#include "core/projects/runtime/controller.hpp"

#include "core/process/capture.hpp"
#include "core/process/port_probe.hpp"
#include "core/projects/registry.hpp"
#include "core/projects/runtime/linked_services.hpp"
#include "core/projects/runtime/readiness_monitor.hpp"
#include "core/projects/runtime/upstream_watcher.hpp"
#include "core/runtime/blocking.hpp"
#include "core/app/service_edges.hpp"
#include "core/services/registry.hpp"
#include "core/services/runtime/controller.hpp"
#include "core/units/address_mode.hpp"
#include "core/units/disk_space.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace tolvex::projects {

namespace {

using units::ControllerResult;
using units::FailureKind;
using units::UnitFailure;
using Outcome = readiness_monitor::ReadinessOutcome;

bool is_localhost(units::AddressMode mode) {
    return mode == units::AddressMode::Localhost || mode == units::AddressMode::LocalhostTls;
}

std::shared_ptr<const ProjectsSnapshot> snapshot_of(std::vector<Project> projects) {
    return std::make_shared<const ProjectsSnapshot>(std::move(projects));
}

} // namespace

ProjectController::ProjectController(std::shared_ptr<ProjectHost> host, units::RegistryHandle registry,
                                     ProjectControllerOptions options)
    : host_(std::move(host)), registry_(std::move(registry)), options_(std::move(options)) {}

rt::Awaitable<units::UnitFailure> ProjectController::map_app_error(units::UnitId id, app::AppError error) const {
    co_return co_await failure_mapping::map_app_error(std::move(id), std::move(error), options_.monitors.probe);
}

rt::Awaitable<void> ProjectController::log_coalesced_start(Uuid project) const {
    co_await host_->log_to_project(
        project, logs::LogLevel::Info,
        "Project already running (a concurrent start won the race); coalescing to the existing run.");
}

rt::Awaitable<Result<std::uint64_t, app::AppError>> ProjectController::launch_once(Uuid project) const {
    co_return co_await host_->launch(project);
}

rt::Awaitable<void> ProjectController::warn_unresolved_services(Uuid project) const {
    auto linked = co_await host_->linked_services(project);
    if (!linked) {
        co_return;
    }
    Project named;
    named.settings.services = std::move(linked->specs);
    for (auto& line : unresolved_service_warnings(named, linked->installed)) {
        co_await host_->log_to_project(project, logs::LogLevel::Warn, std::move(line));
    }
}

rt::Awaitable<Result<std::optional<std::uint64_t>, UnitFailure>> ProjectController::spawn_dev_server(
    units::UnitId id) const {
    using Spawned = Result<std::optional<std::uint64_t>, UnitFailure>;
    const Uuid project = id.uuid();
    // A service that does not resolve does not stop the start: the dev
    // server may not need it at once, and the user learns why it is absent.
    co_await warn_unresolved_services(project);
    auto prepared = co_await host_->prepare_start(project);
    if (!prepared) {
        if (prepared.error().kind() == app::AppError::Kind::ProjectAlreadyRunning) {
            co_await log_coalesced_start(project);
            co_return Spawned(std::nullopt);
        }
        UnitFailure failure = co_await map_app_error(id, std::move(prepared).error());
        co_return Err(std::move(failure));
    }
    // Whatever asked for this start (a user, a stack, the restart policy
    // after a crash), the dev server never comes up without its linked
    // services: a service that cannot start fails the start with its own
    // reason, as the daemon's start of a project does.
    SilentProgress silent;
    if (auto linked = co_await start_linked_services(registry_, project, silent); linked.failed) {
        co_return Err(linked_service_unit_failure(*linked.failed));
    }

    auto launched = co_await launch_once(project);
    bool retried = false;
    for (;;) {
        if (launched) {
            break;
        }
        const app::AppError& error = launched.error();
        if (error.kind() == app::AppError::Kind::ProjectAlreadyRunning) {
            co_await log_coalesced_start(project);
            co_return Spawned(std::nullopt);
        }
        if (!failure_mapping::is_tool_not_found(error) || retried) {
            UnitFailure failure = co_await map_app_error(id, std::move(launched).error());
            co_return Err(std::move(failure));
        }
        // A tool the user has just installed may only be on a freshly
        // captured login-shell PATH: one more launch when that PATH differs.
        retried = true;
        const bool changed = co_await host_->recapture_changed_path();
        if (!changed) {
            UnitFailure failure = co_await map_app_error(id, std::move(launched).error());
            co_return Err(std::move(failure));
        }
        launched = co_await launch_once(project);
    }

    co_await host_->push_routes(project);
    co_return Spawned(std::optional<std::uint64_t>(*launched));
}

rt::Awaitable<ControllerResult> ProjectController::start(units::UnitId id) const {
    auto spawned = co_await spawn_dev_server(id);
    if (!spawned) {
        co_return Err(std::move(spawned).error());
    }
    const Uuid project = id.uuid();
    std::optional<RunningWatches> running = co_await host_->running_project(project);
    // A run of its own that is no longer the project's current one was
    // ended by someone else before it could be watched.
    if (!running || (*spawned && running->run.number != **spawned)) {
        co_return Err(UnitFailure(FailureKind::other(
            fmt::format("dev server for unit {} exited before readiness detection", id.to_string()))));
    }
    const RunId run = running->run;
    auto opened = co_await registry_.begin_run(id);
    const std::uint64_t unit_run = opened ? *opened : 0;

    Outcome outcome =
        co_await readiness_monitor::await_project_readiness(running->process.readiness, running->process.state);
    switch (outcome.kind) {
    case Outcome::Kind::Ready: {
        death_monitor::spawn(options_.monitors, host_, registry_, id, run, unit_run, running->process);
        upstream_watcher::spawn(options_.monitors.executor, host_, project, std::move(running->upstream));
        co_return ControllerResult{};
    }
    case Outcome::Kind::TimedOut: {
        auto report = co_await host_->stop_run(run);
        std::string tail = report ? std::move(report->output_tail) : std::string();
        co_return Err(readiness_monitor::readiness_timeout_failure(id, outcome.elapsed, std::move(outcome.last_response),
                                                                   std::move(tail)));
    }
    case Outcome::Kind::ProcessErrored:
    case Outcome::Kind::WatchClosed: {
        co_await process::await_capture_settled(running->process.settled, *options_.monitors.clock);
        const rt::MonoTime noted = options_.monitors.clock->monotonic_now();
        RunEnd end = co_await host_->run_exited(run);
        const rt::Duration since = options_.monitors.clock->monotonic_now() - noted;
        log_crash_cleanup(run, end);
        UnitFailure failure =
            co_await death_monitor::build_crash_failure(id, std::move(end), since, options_.monitors.probe);
        co_return Err(std::move(failure));
    }
    case Outcome::Kind::ProcessStopped: {
        co_await process::await_capture_settled(running->process.settled, *options_.monitors.clock);
        RunEnd end = co_await host_->run_exited(run);
        ExitReport exit = end.report ? std::move(*end.report) : ExitReport{};
        std::optional<std::int32_t> code = exit.exit ? exit.exit->code : std::nullopt;
        std::optional<std::string> signal = exit.exit ? exit.exit->signal : std::nullopt;
        UnitFailure failure = readiness_monitor::exited_before_ready_failure(
            id, end.name, code, std::move(signal), std::move(exit.output_tail), end.dev_command);
        log_crash_cleanup(run, end);
        co_return Err(std::move(failure));
    }
    }
    co_return ControllerResult{};
}

void ProjectController::log_crash_cleanup(const RunId& run, const RunEnd& end) const {
    if (end.removed) {
        host_->try_log_operational(run.project, end.removed->name,
                                   fmt::format("Process crashed — cleaned up route {}.{} and released port {}",
                                               end.removed->subdomain, host_->tld(), end.removed->port));
    }
}

rt::Awaitable<ControllerResult> ProjectController::stop(units::UnitId id) const {
    auto stopped = co_await host_->stop_project(id.uuid());
    if (stopped || stopped.error().kind() == app::AppError::Kind::ProjectNotRunning) {
        co_return ControllerResult{};
    }
    co_return Err(UnitFailure(FailureKind::other(stopped.error().display())));
}

rt::Awaitable<std::vector<UnitFailure>> ProjectController::dry_run_change(units::UnitId id,
                                                                         units::ConfigChange change) const {
    (void)id;
    std::vector<UnitFailure> out;
    if (const auto* address = change.get_if<units::ConfigChange::SetAddressMode>()) {
        if (is_localhost(address->mode) && address->localhost_port) {
            const std::uint16_t port = *address->localhost_port;
            const bool ours = co_await host_->is_localhost_front_port(port);
            if (!ours && options_.monitors.probe.pool != nullptr) {
                // The bind decides, as it sees every user's listener; lsof,
                // which sees only this user's, just names the holder.
                rt::BlockingPool& pool = *options_.monitors.probe.pool;
                const bool taken =
                    co_await rt::run_blocking(pool, [port] { return process::is_loopback_tcp_port_taken(port); });
                if (taken) {
                    auto holder = co_await process::probe_port_proto(pool, port, process::PortProtocol::Tcp,
                                                                     options_.monitors.probe.lsof);
                    out.emplace_back(
                        FailureKind(FailureKind::PortInUse{"localhost", port, std::nullopt, std::move(holder)}));
                }
            }
        }
    }
    const std::uint64_t required = std::uint64_t{options_.disk_quota_mb} * 1'048'576ULL;
    if (auto low = units::disk_space::probe_data_dir_headroom(options_.logs_dir, required)) {
        out.push_back(units::disk_space::log_retention_override(std::move(*low)));
    }
    co_return out;
}

rt::Awaitable<units::OwnedValidatorContext> ProjectController::validator_context_for(
    units::UnitId id, const units::ConfigChange& change) const {
    using Ctx = units::OwnedValidatorContext;
    if (const auto* sub = change.get_if<units::ConfigChange::SetSubdomain>()) {
        auto projects = co_await host_->registered_projects();
        co_return Ctx{Ctx::Subdomain{id, sub->subdomain, snapshot_of(std::move(projects))}};
    }
    if (const auto* address = change.get_if<units::ConfigChange::SetAddressMode>()) {
        auto projects = co_await host_->registered_projects();
        co_return Ctx{Ctx::AddressMode{id, address->mode, address->localhost_port, snapshot_of(std::move(projects))}};
    }
    if (const auto* add = change.get_if<units::ConfigChange::AddDependency>()) {
        co_return Ctx{Ctx::Dependency{add->on}};
    }
    if (const auto* remove = change.get_if<units::ConfigChange::RemoveDependency>()) {
        co_return Ctx{Ctx::Dependency{remove->on}};
    }
    co_return Ctx{};
}

rt::Awaitable<ControllerResult> ProjectController::apply_change(units::UnitId id, units::ConfigChange change) const {
    const auto* sub = change.get_if<units::ConfigChange::SetSubdomain>();
    if (sub == nullptr) {
        co_return ControllerResult{};
    }
    ProjectHost::SubdomainCheck check = [this, id, requested = sub->subdomain](const std::vector<Project>& projects) {
        units::OwnedValidatorContext context{
            units::OwnedValidatorContext::Subdomain{id, requested, snapshot_of(projects)}};
        auto failures = validator_.validate(units::ConfigChange(units::ConfigChange::SetSubdomain{requested}), context);
        return failures.empty() ? std::optional<UnitFailure>() : std::optional<UnitFailure>(std::move(failures.front()));
    };
    auto outcome = co_await host_->set_custom_subdomain(id.uuid(), sub->subdomain, std::move(check));
    if (outcome.refused) {
        co_return Err(std::move(*outcome.refused));
    }
    if (outcome.error) {
        co_return Err(UnitFailure(FailureKind::other(outcome.error->display())));
    }
    co_return ControllerResult{};
}

std::vector<units::UnitId> ProjectController::resolve_depends_on(const Project& project,
                                                                 const services::ServiceRegistry& services,
                                                                 const std::set<units::UnitId>& known) {
    return app::linked_service_units(project, services, known);
}

std::vector<std::string> ProjectController::unresolved_service_warnings(const Project& project,
                                                                        const services::ServiceRegistry& services) {
    std::vector<std::string> out;
    if (!project.settings.services) {
        return out;
    }
    for (const auto& spec : *project.settings.services) {
        auto chosen = services::resolve_in(services, spec);
        if (!chosen) {
            out.push_back(fmt::format("Warning: failed to resolve service dependency {}: {}", spec.display(),
                                      chosen.error().display()));
        }
    }
    return out;
}

units::Unit ProjectController::unit_for(const Project& project, const std::filesystem::path& projects_dir,
                                        std::vector<units::UnitId> depends_on) {
    units::Unit unit;
    unit.id = units::UnitId(project.id);
    unit.kind = units::UnitKind::Project;
    unit.display_name = project.name;
    unit.scope = units::Scope::project(unit.id);
    for (auto& target : depends_on) {
        unit.depends_on.push_back(units::DependencyEdge{std::move(target), units::EdgeKind::ServiceDependency});
    }
    unit.lifecycle = units::Lifecycle::idle();
    unit.health = units::Health::nominal();
    const std::string id_text = project.id.to_string();
    unit.data_dir = projects_dir / id_text / "units" / id_text;
    return unit;
}

} // namespace tolvex::projects
