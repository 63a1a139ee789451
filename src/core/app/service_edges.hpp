#pragma once

// A project unit's dependency edges on the units of the services it links.
// Every place that registers a project unit or changes what it links
// (boot, adding a project, changing its settings, installing a service)
// computes them here, so that they agree; the registry then starts a
// project's linked services before the project itself.

#include "core/runtime/awaitable_fwd.hpp"
#include "core/units/registry/handle.hpp"
#include "core/units/unit.hpp"

#include <set>
#include <vector>

namespace tolvex::projects {
struct Project;
} // namespace tolvex::projects

namespace tolvex::services {
struct ServiceRegistry;
} // namespace tolvex::services

namespace tolvex::app {

// The service units the project's linked services select, in the order of
// its settings and not de-duplicated. Each spec is resolved exactly as
// `service start` resolves it (services::resolve_in); a spec that does not
// resolve, or whose unit is not among `known`, is left out.
std::vector<units::UnitId> linked_service_units(const projects::Project& project,
                                                const services::ServiceRegistry& services,
                                                const std::set<units::UnitId>& known);

// Brings the project unit's edges on service units in line with its linked
// services: missing edges are added, edges on service units it no longer
// links are removed; edges on anything else (stacks, queues, bindings, the
// infrastructure) stay. Takes its own registry snapshot; a project without
// a unit, a failed snapshot and refused changes leave the edges as they
// are, unreported.
rt::Awaitable<void> sync_project_service_edges(const units::RegistryHandle& registry,
                                               const projects::Project& project,
                                               const services::ServiceRegistry& services);

} // namespace tolvex::app
