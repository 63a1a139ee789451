#include "core/services/controller.hpp"

#include "core/units/failure.hpp"

namespace tolvex::services {

Result<std::shared_ptr<ServiceManager>, IoError> ServiceManager::create(std::filesystem::path services_dir) {
    std::error_code ec;
    std::filesystem::create_directories(services_dir, ec);
    if (ec) {
        return Err(IoError::from_errno(ec.value()));
    }
    return std::make_shared<ServiceManager>(std::move(services_dir));
}

rt::Awaitable<Result<ServiceRef, std::string>> ServiceManager::resolve_installed(ServiceSpec spec) const {
    co_return Err("no versions of service '" + spec.name + "' are installed");
}

rt::Awaitable<units::ControllerResult> ServiceController::start(units::UnitId id) const {
    co_return Err(units::UnitFailure(units::FailureKind::other("no installed service for unit " + id.to_string())));
}

rt::Awaitable<units::ControllerResult> ServiceController::stop(units::UnitId) const {
    co_return units::ControllerResult{};
}

rt::Awaitable<std::vector<units::UnitFailure>> ServiceController::dry_run_change(units::UnitId,
                                                                                units::ConfigChange) const {
    co_return std::vector<units::UnitFailure>{};
}

rt::Awaitable<units::ControllerResult> ServiceController::apply_change(units::UnitId, units::ConfigChange) const {
    co_return units::ControllerResult{};
}

} // namespace tolvex::services
