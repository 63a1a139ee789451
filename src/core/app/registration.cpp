// The registration stage: the unit controllers boot owns and the units that
// must exist before any client connects; units a restored registry still
// holds but that stand for nothing any more are removed.

#include "core/app/stages.hpp"
#include "core/app/logging.hpp"
#include "core/artifact_controllers/units/artifact_units.hpp"
#include "core/artifact_controllers/units/install_controller.hpp"
#include "core/artifacts/providers/scan.hpp"
#include "core/base/text.hpp"
#include "core/npm/packument.hpp"

#include <fmt/format.h>

#include <array>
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

rt::Awaitable<Result<std::shared_ptr<const artifact_controllers::InstallController>, AppError>>
register_artifacts(const ManagersUp& stage) {
    const units::RegistryHandle& registry = stage.core.registry;
    const std::filesystem::path units_dir = stage.base.data_dir.units_dir();
    const rt::Sender<logs::LogEntry>& log_tx = stage.logs.log_tx;
    const artifacts::ArtifactLayout layout{stage.base.data_dir.root()};
    auto providers = std::make_shared<const artifacts::providers::ProviderRegistry>(
        artifacts::providers::CloudflaredSource{stage.managers.tunnel, stage.runtime.pool,
                                                stage.overrides.release_manifest.value_or(
                                                    release::ManifestSource::official())},
        artifacts::providers::NodeSource{stage.base.node, stage.runtime.pool},
        artifacts::providers::NpmToolSource{stage.base.node, stage.base.environment, stage.runtime.pool,
                                            std::string(npm::kNpmRegistry)},
        // This program is not updated through the daemon's units.
        std::nullopt,
        artifacts::providers::ServiceSource{
            stage.managers.services, stage.runtime.pool,
            stage.overrides.services_base_url.value_or(std::string(services::kServicesBaseUrl))});
    auto downloads = std::make_shared<const artifact_controllers::DownloadController>(layout, providers, log_tx,
                                                                                      registry.progress());
    auto installs = std::make_shared<const artifact_controllers::InstallController>(
        layout, providers, log_tx, registry.progress(), downloads, stage.base.data_dir.logs_dir(),
        stage.base.settings.logs.disk_quota_mb);
    if (auto r = co_await registry.register_controller(units::UnitKind::Download, downloads); !r) {
        co_return Err(registry_failure("register download controller", r.error()));
    }
    if (auto r = co_await registry.register_controller(units::UnitKind::Install, installs); !r) {
        co_return Err(registry_failure("register install controller", r.error()));
    }

    std::set<units::UnitId> keep;
    const auto pair = [&](const artifacts::ArtifactKind& kind,
                          const artifacts::ArtifactDiskState& state) -> rt::Awaitable<Result<void, std::string>> {
        keep.insert(units::UnitId(artifacts::download_unit_id(kind)));
        keep.insert(units::UnitId(artifacts::install_unit_id(kind)));
        auto r = co_await artifact_controllers::register_artifact_pair(
            registry, kind, layout, units_dir, state, artifacts::fallback_display_name(kind), log_tx);
        if (!r) {
            co_return Err(r.error().display());
        }
        downloads->register_artifact(kind);
        installs->register_artifact(kind);
        co_return Result<void, std::string>{};
    };

    const artifacts::ArtifactInventory inventory = co_await artifacts::scan_installed_artifacts(layout, *providers);
    // Runtimes, services and apps first: a tool's edge names its runtime's
    // Install unit.
    const std::array<bool, 2> passes{false, true};
    for (const bool tools : passes) {
        for (const auto& entry : inventory.entries) {
            if (std::holds_alternative<artifacts::Tool>(entry.kind) != tools) {
                continue;
            }
            // Services are installed by their own manager until their
            // providers exist: units that could only ever fail would
            // misreport them as broken.
            if (!providers->install_provider_for(entry.kind)) {
                keep.insert(units::UnitId(artifacts::download_unit_id(entry.kind)));
                keep.insert(units::UnitId(artifacts::install_unit_id(entry.kind)));
                continue;
            }
            if (auto r = co_await pair(entry.kind, entry.state); !r) {
                try_log_infra_via(log_tx, logs::LogLevel::Warn,
                                  fmt::format("[tolvex-units] boot: register_artifact_pair failed for {}{}: {}",
                                              tools ? "tool " : "", artifacts::diagnostic_form(entry.kind), r.error()));
            }
        }
    }

    const artifacts::ArtifactKind cloudflared = artifacts::App{"cloudflared"};
    const auto tunnel_state = stage.managers.tunnel.is_installed() ? artifacts::ArtifactDiskState::installed()
                                                                    : artifacts::ArtifactDiskState::absent();
    if (auto r = co_await pair(cloudflared, tunnel_state); !r) {
        try_log_infra_via(log_tx, logs::LogLevel::Warn,
                          fmt::format("[tolvex-units] boot: register_artifact_pair failed for cloudflared App units "
                                      "\u2014 `tolvex share` will fail until this is resolved: {}",
                                      r.error()));
    }

    auto snapshot = co_await registry.snapshot();
    if (!snapshot) {
        try_log_infra_via(log_tx, logs::LogLevel::Warn,
                          fmt::format("[tolvex-units] boot: orphan-sweep snapshot failed: {}", snapshot.error().display()));
        co_return installs;
    }
    std::map<units::UnitId, units::Unit> present;
    for (const auto& [id, unit] : *snapshot) {
        present.emplace(id, unit);
    }
    for (const units::UnitId& id : select_artifact_orphans(present, keep)) {
        if (auto r = co_await registry.delete_unit(id); r) {
            try_log_infra_via(log_tx, logs::LogLevel::Info,
                              fmt::format("[tolvex-units] boot: pruned orphan artifact unit {} ({})",
                                          debug_quote(present.at(id).display_name), id.to_string()));
        } else {
            try_log_infra_via(log_tx, logs::LogLevel::Warn,
                              fmt::format("[tolvex-units] boot: failed to prune orphan artifact unit {}: {}",
                                          id.to_string(), r.error().display()));
        }
    }
    co_return installs;
}

rt::Awaitable<void> add_edge(const units::RegistryHandle& registry, units::UnitId dependent, units::UnitId on) {
    (void)co_await registry.apply_change(dependent, units::ConfigChange(units::ConfigChange::AddDependency{on}));
}

rt::Awaitable<void> request_fixed_edges(const ManagersUp& stage, bool dns, bool proxy) {
    const units::RegistryHandle& registry = stage.core.registry;
    const units::UnitId helper = helper_bridge::kHelperBootstrapUnitId;
    const units::UnitId dns_unit = dns::kDnsUnitId;
    const units::UnitId proxy_unit = proxy::kReverseProxyUnitId;
    if (dns) {
        co_await add_edge(registry, dns_unit, helper);
    }
    if (proxy && stage.base.settings.https_enabled) {
        co_await add_edge(registry, proxy_unit, helper);
    }
    if (proxy && dns) {
        co_await add_edge(registry, proxy_unit, dns_unit);
    }
    for (const auto& project : stage.base.projects.projects) {
        const units::UnitId id(project.id);
        if (proxy) {
            co_await add_edge(registry, id, proxy_unit);
        }
        if (dns) {
            co_await add_edge(registry, id, dns_unit);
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
    auto bootstrap = std::make_shared<helper_bridge::HelperBootstrapController>(
        stage.core.helper_bridge, std::move(status_rx), TOLVEX_VERSION, nullptr, stage.overrides.helper_environment,
        stage.runtime.pool);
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

    // Artifacts: the two controllers, then a unit pair for every artifact on
    // disk and for the tunnel program, then the units of artifacts gone.
    auto artifact_installs = co_await register_artifacts(stage);
    if (!artifact_installs) {
        co_return Err(std::move(artifact_installs).error());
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

    // The fixed dependency edges: DNS and the proxy need the helper (the
    // proxy for its ports while HTTPS is on), the proxy needs DNS, and every
    // project needs the proxy and DNS. A refused edge is left out.
    co_await request_fixed_edges(stage, dns_controller != nullptr, proxy_controller != nullptr);

    // Runtimes and tools get their units once the artifact controllers
    // exist.

    Controllers controllers{std::move(service), std::move(status_tx), std::move(bootstrap),
                            std::make_shared<const std::filesystem::path>(stage.base.data_dir.root()),
                            std::move(dns_controller), std::move(proxy_controller), std::move(*artifact_installs)};
    co_return Registered{std::move(stage), std::move(controllers)};
}

} // namespace tolvex::app
