#pragma once

// Checks on a project's address changes: a subdomain no other project uses,
// a localhost port in 1024-65535 that no other project reaches, and the
// localhost port chosen when a localhost mode comes without one.

#include "core/projects/registry.hpp"
#include "core/units/validator.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tolvex::projects {

// The copy of all registered projects that a check reads.
class ProjectsSnapshot final : public units::RegisteredProjects {
public:
    explicit ProjectsSnapshot(std::vector<Project> projects) : projects(std::move(projects)) {}
    std::vector<Project> projects;
};

// A requested subdomain must be one or more DNS labels joined by dots
// (ConfigInvalid "invalid subdomain"); then no other project may have it as
// its effective subdomain (SubdomainTaken). Clearing the custom subdomain
// checks the project's generated one.
std::optional<units::UnitFailure> validate_set_subdomain(const std::vector<Project>& projects, const Uuid& id,
                                                         const std::optional<std::string>& requested);

// Only a localhost mode with a port is checked: the port must be at least
// 1024 and no other project in a localhost mode may use it.
std::optional<units::UnitFailure> validate_set_address_mode(const std::vector<Project>& projects, const Uuid& id,
                                                            AddressMode mode, std::optional<std::uint16_t> port);

// A change of the localhost port from `stored` to `requested` outside the
// localhost address modes, where no port is kept: ConfigInvalid "localhost
// port needs a localhost address mode", saying to set the mode first. None
// in a localhost mode or when the port stays as it is.
std::optional<units::UnitFailure> validate_localhost_port_change(AddressMode mode,
                                                                std::optional<std::uint16_t> requested,
                                                                std::optional<std::uint16_t> stored);

class ProjectValidator final : public units::ConfigChangeValidator {
public:
    std::vector<units::UnitFailure> validate(const units::ConfigChange& change,
                                             const units::OwnedValidatorContext& context) const override;
};

// The localhost port to store: outside a localhost mode the previous one;
// else the requested, else the previous, else the first free port of the
// pool outside `exclude`, which is only chosen here and so released again.
// `Pool` is the daemon's port pool (allocate_with / release).
template <class Pool>
auto resolve_localhost_front_port(AddressMode mode, std::optional<std::uint16_t> requested,
                                  std::optional<std::uint16_t> previous, Pool& pool,
                                  const std::unordered_set<std::uint16_t>& exclude)
    -> Result<std::optional<std::uint16_t>, typename decltype(pool.allocate_with(exclude))::error_type> {
    if (!is_localhost_mode(mode)) {
        return previous;
    }
    if (requested) {
        return requested;
    }
    if (previous) {
        return previous;
    }
    auto port = pool.allocate_with(exclude);
    if (!port) {
        return Err(std::move(port).error());
    }
    pool.release(*port);
    return std::optional<std::uint16_t>(*port);
}

} // namespace tolvex::projects
