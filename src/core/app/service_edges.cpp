#include "core/app/service_edges.hpp"

#include "core/projects/registry.hpp"
#include "core/services/registry.hpp"
#include "core/services/runtime/controller.hpp"

#include <algorithm>

namespace tolvex::app {

std::vector<units::UnitId> linked_service_units(const projects::Project& project,
                                                const services::ServiceRegistry& services,
                                                const std::set<units::UnitId>& known) {
    std::vector<units::UnitId> out;
    if (!project.settings.services) {
        return out;
    }
    for (const auto& spec : *project.settings.services) {
        auto chosen = services::resolve_in(services, spec);
        if (!chosen) {
            continue;
        }
        const auto record = std::find_if(services.services.begin(), services.services.end(),
                                         [&](const auto& r) { return r.service_ref() == *chosen; });
        if (record != services.services.end() && known.contains(record->id)) {
            out.push_back(record->id);
        }
    }
    return out;
}

rt::Awaitable<void> sync_project_service_edges(const units::RegistryHandle& registry,
                                               const projects::Project& project,
                                               const services::ServiceRegistry& services) {
    auto snapshot = co_await registry.snapshot();
    if (!snapshot) {
        co_return;
    }
    const units::UnitId unit_id(project.id);
    const units::Unit* unit = snapshot->get(unit_id);
    if (unit == nullptr) {
        co_return;
    }
    std::set<units::UnitId> known;
    for (const auto& [id, present] : *snapshot) {
        known.insert(id);
    }
    const std::vector<units::UnitId> wanted = linked_service_units(project, services, known);
    std::vector<units::UnitId> current;
    for (const auto& edge : unit->depends_on) {
        current.push_back(edge.target);
    }
    for (const auto& target : wanted) {
        if (std::find(current.begin(), current.end(), target) == current.end()) {
            (void)co_await registry.apply_change(unit_id, units::ConfigChange::AddDependency{target});
            current.push_back(target);
        }
    }
    for (const auto& target : current) {
        const units::Unit* other = snapshot->get(target);
        if (other == nullptr || other->kind != units::UnitKind::Service ||
            std::find(wanted.begin(), wanted.end(), target) != wanted.end()) {
            continue;
        }
        (void)co_await registry.apply_change(unit_id, units::ConfigChange::RemoveDependency{target});
    }
}

} // namespace tolvex::app
