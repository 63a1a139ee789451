/*
 * Answers each operation with a default-constructed result, or with an empty failure list for the
 * dry run. The parameters are unnamed because nothing reads them, and no body awaits anything
 * before its co_return.
 */
#include "core/stacks/controller.hpp"

namespace tolvex::stacks {

rt::Awaitable<units::ControllerResult> StackController::start(units::UnitId) const {
    co_return units::ControllerResult{};
}

rt::Awaitable<units::ControllerResult> StackController::stop(units::UnitId) const {
    co_return units::ControllerResult{};
}

rt::Awaitable<std::vector<units::UnitFailure>> StackController::dry_run_change(units::UnitId,
                                                                              units::ConfigChange) const {
    co_return std::vector<units::UnitFailure>{};
}

rt::Awaitable<units::ControllerResult> StackController::apply_change(units::UnitId, units::ConfigChange) const {
    co_return units::ControllerResult{};
}

} // namespace tolvex::stacks
