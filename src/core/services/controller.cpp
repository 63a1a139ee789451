/*
 * Answers control requests for service units without keeping or touching any state. Starting ends
 * in a failure that names the unit id, stopping and applying a change complete with a default
 * result, and a dry run reports an empty list of failures.
 */
#include "core/services/controller.hpp"

#include "core/units/failure.hpp"

namespace tolvex::services {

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
