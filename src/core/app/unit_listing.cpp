#include "core/app/unit_listing.hpp"

#include "core/app/logging.hpp"
#include "core/app/parts.hpp"
#include "core/app/project_view.hpp"
#include "core/app/running_projects.hpp"
#include "core/app/sidecar.hpp"
#include "core/frameworks/dev/framework.hpp"
#include "core/frameworks/dev/registry.hpp"
#include "core/projects/registry.hpp"
#include "core/runtime/executor.hpp"
#include "core/services/runtime/controller.hpp"
#include "core/units/registry/handle.hpp"

#include <map>
#include <utility>
#include <variant>

namespace tolvex::app {

namespace {

daemon::ShareState listed_share_state(const SharePhase& phase) noexcept {
    if (std::holds_alternative<SharePhase::Verifying>(phase.value)) {
        return daemon::ShareState::Verifying;
    }
    if (std::holds_alternative<SharePhase::Reachable>(phase.value)) {
        return daemon::ShareState::Reachable;
    }
    if (std::holds_alternative<SharePhase::Unreachable>(phase.value)) {
        return daemon::ShareState::Unreachable;
    }
    return daemon::ShareState::Starting;
}

// What the listing shows of a running dev server: the port it was given
// (verified once its own address was seen in its output), its Node.js and
// tool versions and the share.
daemon::RunningProjectFacts listed_running_facts(const RunningProject& record) {
    daemon::RunningProjectFacts facts;
    facts.port = record.dev_port;
    facts.port_verified = record.upstream_detected;
    facts.node_major = record.node_version.major;
    facts.node_minor = record.node_version.minor;
    facts.node_patch = record.node_version.patch;
    facts.tool_version = record.tool_version;
    if (record.share) {
        daemon::ShareSessionFacts share;
        share.state = listed_share_state(record.share->phase);
        if (const std::string* url = record.share->phase.url()) {
            share.public_url = *url;
        }
        facts.share = std::move(share);
    }
    return facts;
}

} // namespace

rt::Awaitable<Result<std::vector<daemon::ListedUnit>, AppError>> list_units(const Tolvex& tolvex) {
    const ServiceResolver resolve = installed_service_resolver(tolvex);
    auto rows = co_await list_units(tolvex, resolve);
    co_return rows;
}

rt::Awaitable<Result<std::vector<daemon::ListedUnit>, AppError>> list_units(const Tolvex& tolvex,
                                                                            const ServiceResolver& resolve) {
    const units::RegistryHandle& registry = tolvex.registry();
    auto snapshot = co_await registry.snapshot();
    if (!snapshot) {
        const std::string error = snapshot.error().display();
        try_log_infra_via(tolvex.log_sender(), logs::LogLevel::Warn,
                          "[tolvex-units] list_units: registry snapshot failed: " + error);
        co_return Err(AppError::other("registry snapshot: " + error));
    }
    const bool serving = proxy_serving(tolvex, *snapshot);
    std::vector<units::Unit> units;
    units.reserve(snapshot->size());
    for (const auto& [id, unit] : *snapshot) {
        units.push_back(unit);
    }

    const std::vector<services::RunningServiceInfo> installed = tolvex.service_manager()->running_services_info();
    // Every project's links are resolved once, for both sides of the listing.
    const std::vector<ProjectLinks> project_links = co_await resolve_project_links(tolvex, resolve);
    const std::map<std::string, std::vector<std::string>> used_by = services_used_by_projects(tolvex, project_links);
    std::map<units::UnitId, daemon::ServiceDetails> services;
    for (const auto& info : installed) {
        services.insert_or_assign(info.resolved_id, daemon::service_details(info, used_by));
    }

    std::map<Uuid, std::vector<daemon::LinkedServiceSummary>> links;
    for (const auto& project : project_links) {
        std::vector<daemon::LinkedServiceSummary>& summaries = links[project.id];
        for (const auto& [spec, ref] : project.links) {
            daemon::LinkedServiceInput link{spec.display(), std::nullopt};
            if (ref) {
                link.resolved = *ref;
            }
            summaries.push_back(daemon::linked_service_summary(link, installed, units));
        }
    }

    const WranglerCompatContext compat = wrangler_compat_context(tolvex);
    const std::shared_ptr<const frameworks::FrameworkRegistry>& frameworks = tolvex.parts().frameworks;
    const auto registered_name = [&frameworks](std::string_view id) -> std::optional<std::string> {
        const frameworks::Framework* framework = frameworks ? frameworks->get(id) : nullptr;
        if (framework == nullptr) {
            return std::nullopt;
        }
        return std::string(framework->display_name());
    };
    std::map<Uuid, daemon::ProjectDetails> projects;
    for (const auto& project : tolvex.projects().projects) {
        daemon::ProjectListingFacts facts;
        facts.framework_name = daemon::framework_display_name(project.framework_id, registered_name);
        facts.address = project_address(tolvex, project, serving);
        if (const RunningProject* record = running_project(tolvex, project.id)) {
            facts.running = listed_running_facts(*record);
        }
        if (auto found = links.find(project.id); found != links.end()) {
            facts.linked_services = std::move(found->second);
        }
        facts.wrangler_compat = wrangler_compat_for(tolvex, project, compat);
        projects.insert_or_assign(project.id, daemon::project_details(project, facts));
    }

    const auto claims = co_await registry.consequential_stop_claims();
    co_return daemon::assemble_listing(std::move(units), projects, services, [&](const units::UnitId& id) {
        auto found = claims.find(id);
        return found == claims.end() ? std::vector<units::UnitId>{} : found->second;
    });
}

} // namespace tolvex::app
