#include "core/helper_bridge/bootstrap.hpp"

#include "core/base/time.hpp"
#include "core/units/failure.hpp"

namespace tolvex::helper_bridge {

HelperBootstrapController::HelperBootstrapController(std::shared_ptr<const HelperBridge> bridge,
                                                     rt::WatchReceiver<HelperStatus> status,
                                                     std::string expected_version)
    : bridge_(std::move(bridge)), status_(std::move(status)), expected_version_(std::move(expected_version)) {}

units::Unit HelperBootstrapController::unit_for(const std::filesystem::path& units_dir) {
    units::Unit u;
    u.id = kHelperBootstrapUnitId;
    u.kind = units::UnitKind::HelperBootstrap;
    u.display_name = "System helper";
    u.scope = units::Scope::global();
    u.lifecycle = units::Lifecycle::pending(units::UnitPending{});
    u.health = units::Health::nominal();
    u.data_dir = units_dir / kHelperBootstrapUnitId.to_string();
    return u;
}

rt::Awaitable<units::ControllerResult> HelperBootstrapController::start(units::UnitId) const {
    units::UnitFailure failure{units::FailureKind(units::FailureKind::HelperUnavailable{})};
    failure.user_message = HelperBridgeError::unavailable().display();
    co_return Err(std::move(failure));
}

rt::Awaitable<units::ControllerResult> HelperBootstrapController::stop(units::UnitId) const {
    co_return units::ControllerResult{};
}

rt::Awaitable<std::vector<units::UnitFailure>> HelperBootstrapController::dry_run_change(units::UnitId,
                                                                                        units::ConfigChange) const {
    co_return std::vector<units::UnitFailure>{};
}

rt::Awaitable<units::ControllerResult> HelperBootstrapController::apply_change(units::UnitId,
                                                                              units::ConfigChange) const {
    co_return units::ControllerResult{};
}

} // namespace tolvex::helper_bridge
