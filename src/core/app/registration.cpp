// The registration stage: the unit controllers boot owns and the units that
// must exist before any client connects; units a restored registry still
// holds but that stand for nothing any more are removed.

#include "core/app/stages.hpp"
#include "core/tunnel/placed_install.hpp"

#include <fmt/format.h>

#include <set>

namespace tolvex::app {

namespace {

// Deletes every unit of `kind` in `units` whose id is not in `keep`; the
// results are ignored.
rt::Awaitable<void> delete_orphans(const units::RegistryHandle& registry, const units::UnitMap& units,
                                   units::UnitKind kind, const std::set<units::UnitId>& keep) {
    for (const auto& [id, unit] : units) {
        if (unit.kind == kind && !keep.contains(id)) {
            (void)co_await registry.delete_unit(id);
        }
    }
}

} // namespace

std::vector<units::UnitId> select_artifact_orphans(const std::map<units::UnitId, units::Unit>& units,
                                                   const std::set<units::UnitId>& keep) {
    std::vector<units::UnitId> out;
    for (const auto& [id, unit] : units) {
        if ((unit.kind == units::UnitKind::Download || unit.kind == units::UnitKind::Install) && !keep.contains(id)) {
            out.push_back(id);
        }
    }
    return out;
}

rt::Awaitable<Result<Registered, AppError>> register_all(ManagersUp stage) {
    const units::RegistryHandle& registry = stage.core.registry;
    const std::filesystem::path units_dir = stage.base.data_dir.units_dir();

    auto service = std::make_shared<services::ServiceController>(
        stage.base.data_dir.logs_dir(), stage.managers.services, stage.base.settings.logs.disk_quota_mb, registry,
        *stage.runtime.pool);
    if (auto r = co_await registry.register_controller(units::UnitKind::Service, service); !r) {
        co_return Err(registry_failure("register service controller", r.error()));
    }

    // Services: a unit per installed service, then the units of services
    // that are gone.
    std::set<units::UnitId> installed;
    for (const auto& record : stage.managers.services->installed()) {
        installed.insert(record.id);
        if (auto r = co_await service->register_installed_unit(record, units_dir); !r) {
            co_return Err(registry_failure("register service unit", r.error()));
        }
    }
    {
        auto snapshot = co_await registry.snapshot();
        if (!snapshot) {
            co_return Err(registry_failure("snapshot for orphan sweep", snapshot.error()));
        }
        co_await delete_orphans(registry, *snapshot, units::UnitKind::Service, installed);
    }

    // Projects: a unit per registered project under the project controller,
    // then the units of projects that are gone.
    std::set<units::UnitId> projects;
    if (const auto& hook = stage.overrides.project_units) {
        auto controller = hook->controller(registry, stage.base.settings.logs.disk_quota_mb);
        if (auto r = co_await registry.register_controller(units::UnitKind::Project, std::move(controller)); !r) {
            co_return Err(registry_failure("register project controller", r.error()));
        }
        for (const auto& project : stage.base.projects.projects) {
            units::Unit unit = hook->unit_for(project);
            projects.insert(unit.id);
            if (auto r = co_await registry.register_or_update_unit(std::move(unit)); !r) {
                co_return Err(registry_failure(
                    fmt::format("register project unit {} ({})", project.name, project.id.to_string()), r.error()));
            }
        }
    }
    {
        auto snapshot = co_await registry.snapshot();
        if (!snapshot) {
            co_return Err(registry_failure("snapshot for project orphan sweep", snapshot.error()));
        }
        co_await delete_orphans(registry, *snapshot, units::UnitKind::Project, projects);
    }

    // The privileged helper.
    auto [status_tx, status_rx] = rt::watch(helper_bridge::HelperStatus::NotRegistered);
    auto bootstrap = std::make_shared<helper_bridge::HelperBootstrapController>(stage.core.helper_bridge,
                                                                               std::move(status_rx), TOLVEX_VERSION);
    if (auto r = co_await registry.register_controller(units::UnitKind::HelperBootstrap, bootstrap); !r) {
        co_return Err(registry_failure("register helper bootstrap controller", r.error()));
    }
    units::Unit helper_unit = helper_bridge::HelperBootstrapController::unit_for(units_dir);
    if (auto r = co_await registry.register_or_update_unit(std::move(helper_unit)); !r) {
        co_return Err(registry_failure("register helper bootstrap unit", r.error()));
    }

    // The DNS resolver, when dnsmasq was found.
    std::shared_ptr<const dns::DnsController> dns_controller;
    if (stage.managers.dns) {
        auto registered = co_await register_dns(stage);
        if (!registered) {
            co_return Err(std::move(registered).error());
        }
        dns_controller = std::move(*registered);
    } else {
        // A unit kept from a time dnsmasq was installed stands for nothing.
        (void)co_await registry.delete_unit(dns::kDnsUnitId);
    }

    // The controller of the tunnel program's Install unit, which a share
    // registers and drives before it starts a tunnel. The program is placed
    // by hand until the daemon can download it; the unit only checks that
    // it is there.
    auto placed = std::make_shared<const tunnel::PlacedProgramInstall>(stage.managers.tunnel);
    if (auto r = co_await registry.register_controller(units::UnitKind::Install, std::move(placed)); !r) {
        co_return Err(registry_failure("register install controller", r.error()));
    }

    // The reverse proxy, when Caddy was found.
    std::shared_ptr<const proxy::ProxyController> proxy_controller;
    if (stage.managers.proxy) {
        auto registered = co_await register_proxy(stage);
        if (!registered) {
            co_return Err(std::move(registered).error());
        }
        proxy_controller = std::move(*registered);
    } else {
        // A unit kept from a time Caddy was installed stands for nothing.
        (void)co_await registry.delete_unit(proxy::kReverseProxyUnitId);
    }

    // Runtimes and tools get their units once the artifact controllers
    // exist.

    Controllers controllers{std::move(service), std::move(status_tx), std::move(bootstrap),
                            std::make_shared<const std::filesystem::path>(stage.base.data_dir.root()),
                            std::move(dns_controller), std::move(proxy_controller)};
    co_return Registered{std::move(stage), std::move(controllers)};
}

} // namespace tolvex::app
