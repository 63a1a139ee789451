#include "core/daemon/server/handlers.hpp"

#include "core/app/unit_listing.hpp"
#include "core/base/json.hpp"
#include "core/daemon/server/helper_dns_handlers.hpp"
#include "core/daemon/server/infra_handlers.hpp"
#include "core/daemon/server/log_handlers.hpp"
#include "core/daemon/server/misc_handlers.hpp"
#include "core/daemon/server/network_handlers.hpp"
#include "core/daemon/server/project_run_handlers.hpp"
#include "core/daemon/server/project_settings_handler.hpp"
#include "core/daemon/server/params.hpp"
#include "core/daemon/server/queue_handlers.hpp"
#include "core/daemon/server/project_handlers.hpp"
#include "core/daemon/server/response.hpp"
#include "core/daemon/server/service_handlers.hpp"
#include "core/daemon/server/node_handlers.hpp"
#include "core/daemon/server/settings_handlers.hpp"
#include "core/daemon/server/sidecar_handlers.hpp"
#include "core/daemon/server/stack_handlers.hpp"
#include "core/daemon/server/tooling_handlers.hpp"
#include "core/runtime/mutex.hpp"
#include "core/units/registry/handle.hpp"
#include "core/units/registry/outcome.hpp"

namespace tolvex::daemon {

rt::Awaitable<Result<rt::MutexGuard, RpcResponse>> lock_app(const HandlerContext& ctx) {
    if (!ctx.app.object || !ctx.app.mutex) {
        co_return Err(RpcResponse::error_response(ctx.request_id, kCodeGeneric, "application object unavailable"));
    }
    auto guard = co_await ctx.app.mutex->lock();
    co_return guard;
}

rt::Awaitable<Result<UuidUnderLock, RpcResponse>> uuid_then_lock(const HandlerContext& ctx, std::string_view key) {
    auto id = extract_uuid(ctx.params, key);
    if (!id) {
        co_return Err(with_request_id(std::move(id).error(), ctx.request_id));
    }
    auto guard = co_await lock_app(ctx);
    if (!guard) {
        co_return Err(std::move(guard).error());
    }
    co_return UuidUnderLock{*id, std::move(*guard)};
}

namespace {

// --- listings: the application object stays locked until the answer is built ---

rt::Awaitable<RpcResponse> list_units(HandlerContext ctx) {
    auto guard = co_await lock_app(ctx);
    if (!guard) {
        co_return std::move(guard).error();
    }
    auto rows = co_await app::list_units(*ctx.app.object);
    if (!rows) {
        co_return RpcResponse::error_response(ctx.request_id, kCodeGeneric, rows.error().display());
    }
    co_return RpcResponse::success(ctx.request_id, json::write<json::Value>(*rows));
}

// --- graph questions: answered by the registry alone ---

// Reads `unit_id`, takes the registry from the application object (the lock
// is released before the question is asked) and answers what `ask` returns.
template <class Ask>
rt::Awaitable<RpcResponse> ask_registry_about_unit(const HandlerContext& ctx, Ask ask) {
    auto unit = parse_unit_id(ctx.params);
    if (!unit) {
        co_return with_request_id(std::move(unit).error(), ctx.request_id);
    }
    std::optional<units::RegistryHandle> registry;
    {
        auto guard = co_await lock_app(ctx);
        if (!guard) {
            co_return std::move(guard).error();
        }
        registry = ctx.app.object->registry();
    }
    auto answer = co_await ask(*registry, units::UnitId(*unit));
    if (!answer) {
        co_return RpcResponse::error_response(ctx.request_id, kCodeGeneric, answer.error().display());
    }
    co_return RpcResponse::success(ctx.request_id, json::write<json::Value>(*answer));
}

rt::Awaitable<RpcResponse> affected_units(HandlerContext ctx) {
    co_return co_await ask_registry_about_unit(
        ctx, [](const units::RegistryHandle& registry, units::UnitId id) { return registry.affected_units(id); });
}

rt::Awaitable<RpcResponse> failure_chain(HandlerContext ctx) {
    co_return co_await ask_registry_about_unit(
        ctx, [](const units::RegistryHandle& registry, units::UnitId id) { return registry.failure_chain(id); });
}

} // namespace

const std::unordered_map<std::string_view, HandlerFn>& handler_table() {
    static const std::unordered_map<std::string_view, HandlerFn> table = {
        {"ping", &handlers::misc::ping},
        {"server_info", &handlers::misc::server_info},
        {"shutdown", &handlers::misc::shutdown},
        {"check_update", &handlers::misc::check_update},
        {"list_installed_nodes", &handlers::nodes::list_installed_nodes},
        {"list_installed_nodes_with_backfill", &handlers::nodes::list_installed_nodes_with_backfill},
        {"list_available_nodes", &handlers::nodes::list_available_nodes},
        {"list_available_lts_nodes", &handlers::nodes::list_available_lts_nodes},
        {"fetch_node_eol_dates", &handlers::nodes::fetch_node_eol_dates},
        {"node_release_installed_size", &handlers::nodes::node_release_installed_size},
        {"node_disk_usage", &handlers::nodes::node_disk_usage},
        {"remove_node", &handlers::nodes::remove_node},
        {"query_network_events", &handlers::network::query_network_events},
        {"get_network_event", &handlers::network::get_network_event},
        {"clear_network_events", &handlers::network::clear_network_events},
        {"resolve_source_frame", &handlers::network::resolve_source_frame},
        {"get_settings", &handlers::settings::get_settings},
        {"update_settings", &handlers::settings::update_settings},
        {"list_frameworks", &handlers::settings::list_frameworks},
        {"corporate_ca_status", &handlers::settings::corporate_ca_status},
        {"rescan_corporate_cas", &handlers::settings::rescan_corporate_cas},
        {"infrastructure_state", &handlers::infra::infrastructure_state},
        {"release_global_resources", &handlers::infra::release_global_resources},
        {"push_helper_status", &handlers::helper_dns::push_helper_status},
        {"helper_diagnostics", &handlers::helper_dns::helper_diagnostics},
        {"dns_test_resolve", &handlers::helper_dns::dns_test_resolve},
        {"list_units", &list_units},
        {"affected_units", &affected_units},
        {"failure_chain", &failure_chain},
        {"query_unit_logs", &handlers::unit_logs::query_unit_logs},
        {"query_all_logs", &handlers::unit_logs::query_all_logs},
        {"search_logs", &handlers::unit_logs::search_logs},
        {"list_failures", &handlers::unit_logs::list_failures},
        {"list_snapshots", &handlers::unit_logs::list_snapshots},
        {"query_snapshot", &handlers::unit_logs::query_snapshot},
        {"clear_unit_failures", &handlers::unit_logs::clear_unit_failures},
        {"stop_project", &handlers::projects::stop_project},
        {"stop_all", &handlers::projects::stop_all},
        {"start_auto", &handlers::projects::start_auto},
        {"share_status", &handlers::projects::share_status},
        {"stop_share", &handlers::projects::stop_share},
        {"update_project_settings", &handlers::projects::update_project_settings},
        {"up", &handlers::lifecycle::up},
        {"down", &handlers::lifecycle::down},
        {"list_projects", &handlers::project_registry::list_projects},
        {"get_project", &handlers::project_registry::get_project},
        {"add_project", &handlers::project_registry::add_project},
        {"remove_project", &handlers::project_registry::remove_project},
        {"refresh_project", &handlers::project_registry::refresh_project},
        {"scan_directory", &handlers::project_registry::scan_directory},
        {"set_custom_icon", &handlers::project_registry::set_custom_icon},
        {"clear_custom_icon", &handlers::project_registry::clear_custom_icon},
        {"project_state", &handlers::project_registry::project_state},
        {"is_project_running", &handlers::project_registry::is_project_running},
        {"running_projects", &handlers::project_registry::running_projects},
        {"cloudflare_worker_running_map", &handlers::project_registry::cloudflare_worker_running_map},
        {"list_stacks", &handlers::stacks::list_stacks},
        {"get_stack_info", &handlers::stacks::get_stack_info},
        {"create_stack", &handlers::stacks::create_stack},
        {"delete_stack", &handlers::stacks::delete_stack},
        {"rename_stack", &handlers::stacks::rename_stack},
        {"stack_add_member", &handlers::stacks::stack_add_member},
        {"stack_remove_member", &handlers::stacks::stack_remove_member},
        {"resync_stack", &handlers::stacks::resync_stack},
        {"eject_stack", &handlers::stacks::eject_stack},
        {"sidecar_invoke_do", &handlers::sidecar::sidecar_invoke_do},
        {"sidecar_describe_do", &handlers::sidecar::sidecar_describe_do},
        {"sidecar_injectability", &handlers::sidecar::sidecar_injectability},
        {"sidecar_do_alarm", &handlers::sidecar::sidecar_do_alarm},
        {"queue_wiring", &handlers::queues::queue_wiring},
        {"queue_send", &handlers::queues::queue_send},
        {"clear_queue_deliveries", &handlers::queues::clear_queue_deliveries},
        {"git_branch", &handlers::tooling::git_branch},
        {"refresh_git_remote", &handlers::tooling::refresh_git_remote},
        {"effective_dev_command", &handlers::tooling::effective_dev_command},
        {"framework_default_command", &handlers::tooling::framework_default_command},
        {"resolved_node_version", &handlers::tooling::resolved_node_version},
        {"resolve_all_node_versions", &handlers::tooling::resolve_all_node_versions},
        {"dependency_why", &handlers::tooling::dependency_why},
        {"dependency_changelog_url", &handlers::tooling::dependency_changelog_url},
        {"project_pm_info", &handlers::tooling::project_pm_info},
        {"list_services", &handlers::service_rpc::list_services},
        {"service_info", &handlers::service_rpc::service_info},
        {"start_service", &handlers::service_rpc::start_service},
        {"stop_service", &handlers::service_rpc::stop_service},
        {"restart_service", &handlers::service_rpc::restart_service},
        {"service_catalog", &handlers::service_rpc::service_catalog},
        {"preview_install_ports", &handlers::service_rpc::preview_install_ports},
        {"resolve_service_spec", &handlers::service_rpc::resolve_service_spec},
        {"service_disk_usage", &handlers::service_rpc::service_disk_usage},
        {"set_default_version", &handlers::service_rpc::set_default_version},
        {"unset_default_version", &handlers::service_rpc::unset_default_version},
        {"update_service_config", &handlers::service_rpc::update_service_config},
        {"uninstall_service", &handlers::service_rpc::uninstall_service},
    };
    return table;
}

HandlerFn find_handler(std::string_view method) {
    const auto& table = handler_table();
    auto found = table.find(method);
    return found == table.end() ? nullptr : found->second;
}

} // namespace tolvex::daemon
