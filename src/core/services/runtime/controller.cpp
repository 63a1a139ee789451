#include "core/services/runtime/controller.hpp"

#include "core/process/capture.hpp"
#include "core/process/port_probe.hpp"
#include "core/process/process.hpp"
#include "core/runtime/blocking.hpp"
#include "core/runtime/clock.hpp"
#include "core/services/runtime/failure_mapping.hpp"
#include "core/units/disk_space.hpp"
#include "core/units/failure.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <unistd.h>

namespace tolvex::services {

using units::FailureKind;
using units::UnitFailure;

namespace {

UnitFailure no_installed_service(const units::UnitId& id) {
    return UnitFailure(FailureKind::other("no installed service for unit " + id.to_string()));
}

// One run's watch: at most one report, tagged with the run.
rt::Awaitable<void> watch_service_run(std::shared_ptr<ServiceManager> manager, units::RegistryHandle registry,
                                      units::UnitId id, ServiceRef ref, std::uint64_t run,
                                      ServiceManager::StartedService service, rt::MonoTime started) {
    using process::ProcessState;
    auto& state = service.state;
    ProcessState current = state.borrow_and_update();
    while (current == ProcessState::Starting || current == ProcessState::Running) {
        auto changed = co_await state.changed();
        if (!changed) {
            co_return; // the process object went: nothing to report
        }
        current = state.borrow_and_update();
    }
    // Only this run's process is forgotten: by now a stop and a new start
    // may have put another process under the same reference.
    if (current != ProcessState::Errored) {
        (void)co_await manager->stop_run(ref, service.process);
        (void)co_await registry.report_stopped_for_run(id, run);
        co_return;
    }
    if (auto settled = manager->capture_settled(ref, service.process)) {
        (void)co_await process::await_capture_settled(std::move(*settled));
    }
    auto [exit, tail] = manager->exit_info_and_output(ref, service.process);
    UnitFailure failure =
        crashed_run_failure(id, exit, std::move(tail), rt::real_clock().monotonic_now() - started);
    (void)co_await manager->stop_run(ref, service.process);
    (void)co_await registry.report_failure_for_run(id, std::move(failure), run);
}

} // namespace

std::optional<ServiceRef> ServiceController::ref_for_unit(units::UnitId id) const {
    for (const auto& record : manager_->installed()) {
        if (record.id == id) {
            return record.service_ref();
        }
    }
    return std::nullopt;
}

units::Unit ServiceController::unit_for(const InstalledService& record, const std::filesystem::path& units_dir) {
    units::Unit unit;
    unit.id = record.id;
    unit.kind = units::UnitKind::Service;
    unit.display_name = record.name + "@" + record.version;
    unit.scope = units::Scope::global();
    unit.lifecycle = units::Lifecycle::idle();
    unit.health = units::Health::unknown();
    unit.data_dir = units_dir / record.id.to_string();
    return unit;
}

rt::Awaitable<units::RegistryResult<>>
ServiceController::register_installed_unit(const InstalledService& record,
                                           const std::filesystem::path& units_dir) const {
    auto registered = co_await registry_.register_or_update_unit(unit_for(record, units_dir));
    co_return registered;
}

void ServiceController::spawn_death_monitor(const rt::Executor& executor, units::UnitId id, ServiceRef ref,
                                            std::uint64_t run, ServiceManager::StartedService started) const {
    auto task = watch_service_run(manager_, registry_, id, std::move(ref), run, std::move(started),
                                  rt::real_clock().monotonic_now());
    rt::spawn(executor, std::move(task));
}

rt::Awaitable<units::ControllerResult> ServiceController::start(units::UnitId id) const {
    const auto ref = ref_for_unit(id);
    if (!ref) {
        co_return Err(no_installed_service(id));
    }
    auto started = co_await manager_->start_ref(*ref);
    if (started) {
        auto run = co_await registry_.begin_run(id);
        const std::uint64_t generation = run ? *run : 0;
        const rt::Executor executor = co_await boost::asio::this_coro::executor;
        spawn_death_monitor(executor, id, *ref, generation, std::move(*started));
        co_return units::ControllerResult{};
    }
    ServiceError error = std::move(started).error();
    std::optional<PortInUseAttribution> attribution;
    if (const auto* busy = error.as<ServiceError::PortInUse>(); busy && busy->by_ref) {
        if (auto holder = manager_->get_installed(*busy->by_ref)) {
            attribution = PortInUseAttribution{holder->display_name, holder->id};
        } else {
            attribution = PortInUseAttribution{};
        }
    }
    // Kept for the errors the mapping leaves alone (a program that cannot be
    // spawned, a data directory that cannot be made, ...): their own text is
    // the one fact the user needs.
    std::string unmapped = error.display();
    std::optional<std::string> ours;
    if (const auto* busy = error.as<ServiceError::PortInUse>(); busy && !busy->by_ref) {
        ours = co_await held_by_tolvex(busy->port);
    }
    auto mapped = co_await service_error_to_unit_failure(pool_, std::move(error), id, std::move(attribution));
    if (!mapped) {
        co_return Err(UnitFailure(FailureKind::other(std::move(unmapped))));
    }
    if (const auto* busy = mapped->kind.get_if<FailureKind::PortInUse>(); busy && ours) {
        // Named as the process table names it, the holder would be this
        // very program, with nothing to say that Tolvex holds the port.
        mapped->user_message = fmt::format("{} port {} is in use by {}.", busy->role, busy->port, *ours);
    }
    co_return Err(std::move(*mapped));
}

void ServiceController::set_own_listener_lookup(OwnListenerLookup lookup) {
    std::lock_guard lock(own_mutex_);
    own_listener_ = std::move(lookup);
}

rt::Awaitable<std::optional<std::string>> ServiceController::held_by_tolvex(std::uint16_t port) const {
    OwnListenerLookup lookup;
    {
        std::lock_guard lock(own_mutex_);
        lookup = own_listener_;
    }
    if (lookup) {
        if (const std::optional<units::UnitId> unit = lookup(port)) {
            std::string name = unit->to_string();
            if (auto units = co_await registry_.snapshot()) {
                if (const units::Unit* found = units->get(*unit)) {
                    name = found->display_name;
                }
            }
            co_return fmt::format("Tolvex itself (the capture listener of {})", name);
        }
    }
    if (auto holder = co_await process::probe_port(pool_, port);
        holder && holder->pid == static_cast<std::uint32_t>(::getpid())) {
        co_return fmt::format("Tolvex itself (PID {})", holder->pid);
    }
    co_return std::nullopt;
}

rt::Awaitable<units::ControllerResult> ServiceController::stop(units::UnitId id) const {
    const auto ref = ref_for_unit(id);
    if (!ref) {
        co_return Err(no_installed_service(id));
    }
    auto stopped = co_await manager_->stop_ref(*ref);
    if (!stopped && !stopped.error().as<ServiceError::NotRunning>()) {
        co_return Err(UnitFailure(FailureKind::other(stopped.error().display())));
    }
    co_return units::ControllerResult{};
}

rt::Awaitable<std::vector<UnitFailure>> ServiceController::dry_run_start(units::UnitId id) const {
    std::vector<UnitFailure> findings;
    const auto ref = ref_for_unit(id);
    if (!ref) {
        co_return findings;
    }
    const auto record = manager_->get_installed(*ref);
    if (!record) {
        co_return findings;
    }
    // std::map iterates by role name in byte order.
    for (const auto& [role, port] : record->config.ports) {
        if (auto holder = co_await process::probe_port(pool_, port)) {
            findings.emplace_back(FailureKind::PortInUse{role, port, std::nullopt, std::move(*holder)});
        }
    }
    co_return findings;
}

rt::Awaitable<units::PortMap> ServiceController::ports_for(units::UnitId id) const {
    co_return manager_->ports_for_unit(id);
}

rt::Awaitable<std::vector<units::UnitFailure>> ServiceController::dry_run_change(units::UnitId id,
                                                                                units::ConfigChange change) const {
    std::vector<UnitFailure> findings;
    if (const auto* set = change.get_if<units::ConfigChange::SetPort>()) {
        const auto ref = ref_for_unit(id);
        const auto record = ref ? manager_->get_installed(*ref) : std::nullopt;
        if (record) {
            // A port the service already uses, under any role, may be held by
            // the service itself.
            const bool own = std::any_of(record->config.ports.begin(), record->config.ports.end(),
                                         [&](const auto& entry) { return entry.second == set->port; });
            if (!own) {
                if (auto holder = co_await process::probe_port(pool_, set->port)) {
                    findings.emplace_back(FailureKind::PortInUse{"(new)", set->port, std::nullopt, std::move(*holder)});
                }
            }
        }
    }
    const std::uint64_t required = std::uint64_t{disk_quota_mb_} * 1'048'576ULL;
    const auto available = free_space_ ? free_space_(logs_dir_) : units::disk_space::available_bytes(logs_dir_);
    if (available && *available < required) {
        findings.push_back(units::disk_space::log_retention_override(
            UnitFailure(FailureKind(FailureKind::InsufficientDiskSpace{required, *available}))));
    }
    co_return findings;
}

rt::Awaitable<units::OwnedValidatorContext> ServiceController::validator_context_for(units::UnitId id,
                                                                                   const units::ConfigChange& change) const {
    using Context = units::OwnedValidatorContext;
    if (const auto* set = change.get_if<units::ConfigChange::SetPort>()) {
        const auto ref = ref_for_unit(id);
        const auto record = ref ? manager_->get_installed(*ref) : std::nullopt;
        if (!record) {
            co_return Context{};
        }
        co_return Context{Context::Port{set->role, set->port, record->config.ports}};
    }
    if (const auto* add = change.get_if<units::ConfigChange::AddDependency>()) {
        co_return Context{Context::Dependency{add->on}};
    }
    if (const auto* remove = change.get_if<units::ConfigChange::RemoveDependency>()) {
        co_return Context{Context::Dependency{remove->on}};
    }
    co_return Context{};
}

rt::Awaitable<units::ControllerResult> ServiceController::apply_change(units::UnitId id,
                                                                      units::ConfigChange change) const {
    const auto* set = change.get_if<units::ConfigChange::SetPort>();
    if (set == nullptr) {
        co_return units::ControllerResult{};
    }
    const auto ref = ref_for_unit(id);
    if (!ref) {
        co_return Err(no_installed_service(id));
    }
    auto record = manager_->get_installed(*ref);
    if (!record) {
        co_return Err(UnitFailure(FailureKind::other("service vanished between resolution and apply")));
    }
    ServiceConfig config = record->config;
    config.ports[set->role] = set->port;
    // The store saves the registry document: blocking work.
    auto job = [manager = manager_, spec = ServiceSpec::from_ref(*ref), config = std::move(config)]() mutable {
        return manager->update_config(spec, std::move(config));
    };
    auto updated = co_await rt::run_blocking(pool_, std::move(job));
    if (!updated) {
        co_return Err(UnitFailure(FailureKind::other(updated.error().display())));
    }
    co_return units::ControllerResult{};
}

} // namespace tolvex::services
