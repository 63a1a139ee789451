#pragma once

// The controller of Stack units. A stack has no process of its own: the
// registry starts and stops its members and validates membership changes
// itself, so every operation here succeeds at once. Holds no state.

#include "core/units/controller.hpp"

namespace tolvex::stacks {

class StackController final : public units::UnitController {
public:
    rt::Awaitable<units::ControllerResult> start(units::UnitId id) const override;
    rt::Awaitable<units::ControllerResult> stop(units::UnitId id) const override;
    // No effects.
    rt::Awaitable<std::vector<units::UnitFailure>> dry_run_change(units::UnitId id,
                                                                 units::ConfigChange change) const override;
    // Accepts and discards any change.
    rt::Awaitable<units::ControllerResult> apply_change(units::UnitId id, units::ConfigChange change) const override;
};

} // namespace tolvex::stacks
