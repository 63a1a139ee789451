/*
 * Ties a project's running tunnel to a unit in the registry through the shares_ table, which maps
 * project to unit. register_share adds the entry once the unit is registered; unregister_share
 * takes it out, then clears the registry and the disk. Both stop and observe_state end in
 * unregister_share, and whichever comes first takes the entry, so the other finds nothing left to
 * do. finalize must have bound the host before stop can end a recorded share.
 */
#include "core/tunnel/share_controller.hpp"

#include "core/artifacts/kind.hpp"
#include "core/units/failure_kind.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <vector>

namespace tolvex::tunnel {

namespace {

// Must give the same id as PlacedProgramInstall::install_unit, which derives it from the same
// artifact; otherwise the edge would point at a different unit.
units::UnitId cloudflared_install_unit() {
    return units::UnitId(artifacts::install_unit_id(artifacts::App{"cloudflared"}));
}

} // namespace

void try_log(const rt::Sender<logs::LogEntry>& log, logs::LogLevel level, std::string message) {
    auto entry = logs::LogEntry::infra(level, logs::LogStream::Stderr, logs::LogOrigin::Tolvex, std::move(message));
    (void)log.try_send(std::move(entry));
}

TunnelShareController::TunnelShareController(units::RegistryHandle registry, std::filesystem::path units_dir,
                                             std::optional<rt::Sender<logs::LogEntry>> log, rt::BlockingPool* pool)
    : registry_(std::move(registry)), units_dir_(std::move(units_dir)), log_(std::move(log)), pool_(pool) {}

void TunnelShareController::finalize(std::shared_ptr<ShareHost> host) {
    std::lock_guard lock(mutex_);
    if (!host_) {
        host_ = std::move(host);
    }
}

void TunnelShareController::log(logs::LogLevel level, std::string message) const {
    if (log_) {
        try_log(*log_, level, std::move(message));
    }
}

units::Unit TunnelShareController::unit_for_share(Uuid project, std::string_view project_name,
                                                  const std::filesystem::path& base) {
    units::Unit unit;
    // Set before data_dir, which is built from it. A fresh id per share also gives each share its
    // own directory, so clearing an old one does not touch a newer one.
    unit.id = units::UnitId(Uuid::new_v7());
    unit.kind = units::UnitKind::TunnelShare;
    unit.display_name = fmt::format("Tunnel for {}", project_name);
    unit.scope = units::Scope::project(units::UnitId(project));
    unit.lifecycle = units::Lifecycle::pending(units::UnitPending{});
    unit.health = units::Health::unknown();
    unit.data_dir = base / unit.id.to_string();
    return unit;
}

rt::Awaitable<Result<units::UnitId, units::RegistryError>> TunnelShareController::register_share(
    Uuid project, units::Unit unit) const {
    // Copied now because the unit is moved into the registry below, while the id is still needed
    // for the edges, the table and the result.
    const units::UnitId id = unit.id;
    std::error_code ec;
    std::filesystem::create_directories(unit.data_dir, ec);
    if (ec) {
        co_return Err(units::RegistryError::persistence(IoError::from_errno(ec.value()).display()));
    }
    if (auto registered = co_await registry_.register_unit(std::move(unit)); !registered) {
        co_return Err(std::move(registered).error());
    }
    // The unit is registered by now and its tunnel already runs, so a missing edge costs only the
    // dependency and does not fail the share.
    if (auto edge = co_await registry_.add_dependency(id, units::UnitId(project)); !edge) {
        log(logs::LogLevel::Warn,
            fmt::format("[tunnel-share] register_share: failed to wire TunnelShare \u2192 Project({}) dep edge: {}",
                        project.to_string(), edge.error().display()));
    }
    if (auto edge = co_await registry_.add_dependency(id, cloudflared_install_unit()); !edge) {
        log(logs::LogLevel::Warn,
            fmt::format("[tunnel-share] register_share: failed to wire TunnelShare \u2192 Install(cloudflared) dep edge: {}",
                        edge.error().display()));
    }
    {
        // The block ends the lock before the next co_await: a coroutine may resume on another
        // thread, and a std::mutex must be unlocked by the thread that locked it.
        std::lock_guard lock(mutex_);
        shares_[project] = id;
    }
    (void)co_await registry_.report_started(id);
    co_return id;
}

rt::Awaitable<void> TunnelShareController::unregister_share(Uuid project) const {
    std::optional<units::UnitId> unit;
    {
        std::lock_guard lock(mutex_);
        if (auto it = shares_.find(project); it != shares_.end()) {
            unit = it->second;
            // Look-up and removal happen under one lock, so of two concurrent calls only one gets
            // the id; the other leaves below.
            shares_.erase(it);
        }
    }
    if (!unit) {
        co_return;
    }
    auto run = co_await registry_.current_run(*unit);
    (void)co_await registry_.report_stop_requested(*unit, run ? *run : 0);
    co_await remove_unit(*unit);
}

rt::Awaitable<void> TunnelShareController::remove_stored_shares() const {
    auto units = co_await registry_.snapshot();
    if (!units) {
        log(logs::LogLevel::Warn,
            fmt::format("[tunnel-share] could not list the stored share units: {}", units.error().display()));
        co_return;
    }
    // Collected first and removed after the lock is released, since remove_unit waits on the
    // registry and the disk.
    std::vector<units::UnitId> stale;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, unit] : *units) {
            if (unit.kind != units::UnitKind::TunnelShare) {
                continue;
            }
            // The table is keyed by project, so finding a unit id takes a scan. With one live
            // share A and stored units A and B, only B goes into stale.
            const bool live = std::any_of(shares_.begin(), shares_.end(),
                                          [&](const auto& entry) { return entry.second == id; });
            if (!live) {
                stale.push_back(id);
            }
        }
    }
    for (const units::UnitId& id : stale) {
        co_await remove_unit(id);
    }
}

rt::Awaitable<void> TunnelShareController::remove_unit(units::UnitId unit) const {
    (void)co_await registry_.unregister_unit(unit);
    // Built from units_dir_ and the id, not from the unit's data_dir, so the base given to
    // unit_for_share must equal units_dir_ for the removal to reach the directory.
    const std::filesystem::path dir = units_dir_ / unit.to_string();
    auto remove = [dir] {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    };
    if (pool_ != nullptr) {
        co_await rt::run_blocking(*pool_, std::move(remove));
    } else {
        remove();
    }
}

rt::Awaitable<void> TunnelShareController::observe_state(Uuid project, process::ProcessState state) const {
    if (state == process::ProcessState::Stopped) {
        co_await unregister_share(project);
    } else if (state == process::ProcessState::Errored) {
        // Reported before the share is unregistered, because afterwards share_of has no entry to
        // give the unit's id.
        if (auto unit = share_of(project)) {
            units::UnitFailure failure(units::FailureKind::other("tunnel share process exited with error"));
            (void)co_await registry_.report_failure(*unit, std::move(failure));
        }
        co_await unregister_share(project);
    }
}

std::optional<units::UnitId> TunnelShareController::share_of(Uuid project) const {
    std::lock_guard lock(mutex_);
    if (auto it = shares_.find(project); it != shares_.end()) {
        return it->second;
    }
    return std::nullopt;
}

std::optional<Uuid> TunnelShareController::project_of(units::UnitId share) const {
    std::lock_guard lock(mutex_);
    for (const auto& [project, unit] : shares_) {
        if (unit == share) {
            return project;
        }
    }
    return std::nullopt;
}

rt::Awaitable<units::ControllerResult> TunnelShareController::start(units::UnitId) const {
    co_return units::ControllerResult{};
}

rt::Awaitable<units::ControllerResult> TunnelShareController::stop(units::UnitId id) const {
    const std::optional<Uuid> project = project_of(id);
    if (!project) {
        co_return units::ControllerResult{};
    }
    std::shared_ptr<ShareHost> host;
    {
        std::lock_guard lock(mutex_);
        // Copying the pointer keeps the host alive during the wait below, with the lock already
        // released.
        host = host_;
    }
    if (!host) {
        co_return Err(units::UnitFailure(units::FailureKind::other(
            "TunnelShareController::finalize was not called before stop; daemon bootstrap is missing the finalize step")));
    }
    auto stopped = co_await host->stop_share(*project);
    // Returns before unregister_share, so the entry stays and a later stop can try again.
    if (!stopped) {
        co_return Err(units::UnitFailure(units::FailureKind::other(
            fmt::format("stop_share failed for project {}: {}", project->to_string(), stopped.error()))));
    }
    co_await unregister_share(*project);
    co_return units::ControllerResult{};
}

rt::Awaitable<std::vector<units::UnitFailure>> TunnelShareController::dry_run_change(units::UnitId,
                                                                                    units::ConfigChange) const {
    co_return std::vector<units::UnitFailure>{};
}

rt::Awaitable<units::ControllerResult> TunnelShareController::apply_change(units::UnitId, units::ConfigChange) const {
    co_return units::ControllerResult{};
}

} // namespace tolvex::tunnel
