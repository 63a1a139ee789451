#include "core/units/event.hpp"

namespace tolvex::units {

const UnitId& UnitEvent::unit_id() const noexcept {
    return std::visit(
        [](const auto& e) -> const UnitId& {
            if constexpr (std::same_as<std::decay_t<decltype(e)>, Registered>) {
                return e.unit.id;
            } else {
                return e.unit_id;
            }
        },
        value);
}

} // namespace tolvex::units
