#include "core/services/runtime/validator.hpp"

#include <fmt/format.h>

namespace tolvex::services {

std::vector<units::UnitFailure> ServiceValidator::validate(const units::ConfigChange&,
                                                           const units::OwnedValidatorContext& context) const {
    const auto* port = std::get_if<units::OwnedValidatorContext::Port>(&context.value);
    if (port == nullptr) {
        return {};
    }
    for (const auto& [role, used] : port->current_ports) {
        if (role != port->role && used == port->port) {
            units::UnitFailure failure(
                units::FailureKind(units::FailureKind::PortInUse{port->role, port->port, std::nullopt, std::nullopt}));
            failure.user_message =
                fmt::format("Port {} is already used by the \"{}\" role on this service.", port->port, role);
            return {std::move(failure)};
        }
    }
    return {};
}

} // namespace tolvex::services
