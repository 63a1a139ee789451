#include "core/tunnel/manager.hpp"

#include "core/path_env/path_env.hpp"
#include "core/units/failure.hpp"

namespace tolvex::tunnel {

Result<TunnelManager, IoError> TunnelManager::create(std::filesystem::path app_dir) {
    std::error_code ec;
    std::filesystem::create_directories(app_dir, ec);
    if (ec) {
        return Err(IoError::from_errno(ec.value()));
    }
    return TunnelManager(std::move(app_dir));
}

bool TunnelManager::is_installed() const {
    return path_env::is_executable_file(binary_path());
}

void TunnelShareController::register_share(units::UnitId share, Uuid project) {
    std::lock_guard lock(mutex_);
    shares_[share] = project;
}

void TunnelShareController::unregister_share(units::UnitId share) {
    std::lock_guard lock(mutex_);
    shares_.erase(share);
}

void TunnelShareController::unregister_project_shares(Uuid project) {
    (void)take_project_shares(project);
}

std::vector<units::UnitId> TunnelShareController::take_project_shares(Uuid project) {
    std::lock_guard lock(mutex_);
    std::vector<units::UnitId> taken;
    for (auto it = shares_.begin(); it != shares_.end();) {
        if (it->second == project) {
            taken.push_back(it->first);
            it = shares_.erase(it);
        } else {
            ++it;
        }
    }
    return taken;
}

std::optional<Uuid> TunnelShareController::project_of(units::UnitId share) const {
    std::lock_guard lock(mutex_);
    if (auto it = shares_.find(share); it != shares_.end()) {
        return it->second;
    }
    return std::nullopt;
}

rt::Awaitable<units::ControllerResult> TunnelShareController::start(units::UnitId id) const {
    co_return Err(units::UnitFailure(units::FailureKind::other("no share is recorded for unit " + id.to_string())));
}

rt::Awaitable<units::ControllerResult> TunnelShareController::stop(units::UnitId) const {
    co_return units::ControllerResult{};
}

rt::Awaitable<std::vector<units::UnitFailure>> TunnelShareController::dry_run_change(units::UnitId,
                                                                                    units::ConfigChange) const {
    co_return std::vector<units::UnitFailure>{};
}

rt::Awaitable<units::ControllerResult> TunnelShareController::apply_change(units::UnitId,
                                                                          units::ConfigChange) const {
    co_return units::ControllerResult{};
}

} // namespace tolvex::tunnel
