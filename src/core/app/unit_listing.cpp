#include "core/app/unit_listing.hpp"

#include "core/app/logging.hpp"
#include "core/runtime/executor.hpp"
#include "core/services/controller.hpp"
#include "core/units/registry/handle.hpp"

#include <map>

namespace tolvex::app {

rt::Awaitable<Result<std::vector<daemon::ListedUnit>, AppError>> list_units(const Tolvex& tolvex) {
    const units::RegistryHandle& registry = tolvex.registry();
    auto snapshot = co_await registry.snapshot();
    if (!snapshot) {
        const std::string error = snapshot.error().display();
        try_log_infra_via(tolvex.log_sender(), logs::LogLevel::Warn,
                          "[tolvex-units] list_units: registry snapshot failed: " + error);
        co_return Err(AppError::other("registry snapshot: " + error));
    }

    // Projects link services by reference; the object holds no project
    // registry yet, so no project has details and no service is in use.
    const std::map<Uuid, daemon::ProjectDetails> projects;
    const std::map<std::string, std::vector<std::string>> used_by =
        daemon::services_used_by_projects({});

    std::map<units::UnitId, daemon::ServiceDetails> services;
    for (const auto& info : tolvex.service_manager()->running_services_info()) {
        services.insert_or_assign(info.resolved_id, daemon::service_details(info, used_by));
    }

    const auto claims = co_await registry.consequential_stop_claims();
    std::vector<units::Unit> units;
    units.reserve(snapshot->size());
    for (const auto& [id, unit] : *snapshot) {
        units.push_back(unit);
    }
    co_return daemon::assemble_listing(std::move(units), projects, services, [&](const units::UnitId& id) {
        auto found = claims.find(id);
        return found == claims.end() ? std::vector<units::UnitId>{} : found->second;
    });
}

} // namespace tolvex::app
