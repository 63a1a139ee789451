#pragma once

// Checks on configuration changes. The registry asks the unit's controller
// for a context (the facts the check needs besides the change) and a
// validator, and appends the validator's refusals to its own graph checks;
// an empty list accepts the change.

#include "core/units/change.hpp"
#include "core/units/failure.hpp"
#include "core/units/id.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tolvex::units {

// The registered projects as a project check reads them. The unit model only
// carries them from the controller that copied them to the validator that
// reads them, both in the projects layer, which derives the concrete copy
// from this; so the model needs no knowledge of a project's shape.
class RegisteredProjects {
public:
    virtual ~RegisteredProjects() = default;
};

// What a check needs besides the change, prepared by the unit's controller
// for one change. The registry owns it while the check runs and lends it to
// the validator.
struct OwnedValidatorContext {
    // Nothing to check (the default of every controller).
    struct None {
        friend bool operator==(const None&, const None&) = default;
    };
    // SetSubdomain on a project unit.
    struct Subdomain {
        UnitId unit;
        std::optional<std::string> subdomain;
        // Shared and never changed; contexts compare equal when they carry
        // the same copy.
        std::shared_ptr<const RegisteredProjects> projects;
        friend bool operator==(const Subdomain&, const Subdomain&) = default;
    };
    // SetPort on a service unit.
    struct Port {
        std::string role;
        std::uint16_t port = 0;
        // The service's current ports, by role.
        std::map<std::string, std::uint16_t> current_ports;
        friend bool operator==(const Port&, const Port&) = default;
    };
    // AddDependency and RemoveDependency.
    struct Dependency {
        UnitId on;
        friend bool operator==(const Dependency&, const Dependency&) = default;
    };
    // SetAddressMode on a project unit.
    struct AddressMode {
        UnitId unit;
        units::AddressMode mode = units::AddressMode::Proxy;
        std::optional<std::uint16_t> localhost_port;
        std::shared_ptr<const RegisteredProjects> projects;
        friend bool operator==(const AddressMode&, const AddressMode&) = default;
    };

    std::variant<None, Subdomain, Port, Dependency, AddressMode> value;

    friend bool operator==(const OwnedValidatorContext&, const OwnedValidatorContext&) = default;
};

// One check on changes; a single instance serves every check of its
// controller. `validate` only reads its inputs, may run on any thread and
// never fails: each refusal is a UnitFailure written for the user.
class ConfigChangeValidator {
public:
    virtual ~ConfigChangeValidator() = default;
    virtual std::vector<UnitFailure> validate(const ConfigChange& change,
                                              const OwnedValidatorContext& context) const = 0;
};

// Accepts every change.
class NoopValidator final : public ConfigChangeValidator {
public:
    std::vector<UnitFailure> validate(const ConfigChange&, const OwnedValidatorContext&) const override {
        return {};
    }
};

// The one shared instance (the controller contract's default validator).
extern const NoopValidator NOOP_VALIDATOR;

} // namespace tolvex::units
