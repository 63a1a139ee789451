#pragma once

// The check the registry runs before a configuration change of a service
// unit: a port role may not take the port another role of the same service
// already has.

#include "core/units/validator.hpp"

#include <vector>

namespace tolvex::services {

// A SetPort whose port another role of the service uses is refused with a
// PortInUse failure ("Port {port} is already used by the "{role}" role on
// this service."); giving a role the port it already has, and every other
// change, is accepted. Stateless.
class ServiceValidator final : public units::ConfigChangeValidator {
public:
    std::vector<units::UnitFailure> validate(const units::ConfigChange& change,
                                             const units::OwnedValidatorContext& context) const override;
};

} // namespace tolvex::services
