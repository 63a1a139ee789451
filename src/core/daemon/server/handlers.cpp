#include "core/daemon/server/handlers.hpp"

#include "core/base/json.hpp"
#include "core/daemon/server/helper_dns_handlers.hpp"
#include "core/daemon/server/infra_handlers.hpp"
#include "core/daemon/server/log_handlers.hpp"
#include "core/daemon/server/misc_handlers.hpp"
#include "core/daemon/server/report_handlers.hpp"
#include "core/daemon/server/network_handlers.hpp"
#include "core/daemon/server/project_run_handlers.hpp"
#include "core/daemon/server/project_settings_handler.hpp"
#include "core/daemon/server/params.hpp"
#include "core/daemon/server/queue_handlers.hpp"
#include "core/daemon/server/refresh.hpp"
#include "core/daemon/server/project_handlers.hpp"
#include "core/daemon/server/response.hpp"
#include "core/daemon/server/root_ca_handler.hpp"
#include "core/daemon/server/service_handlers.hpp"
#include "core/daemon/server/node_handlers.hpp"
#include "core/daemon/server/settings_handlers.hpp"
#include "core/daemon/server/sidecar_handlers.hpp"
#include "core/daemon/server/stack_handlers.hpp"
#include "core/daemon/server/tooling_handlers.hpp"
#include "core/daemon/server/unit_handlers.hpp"
#include "core/runtime/mutex.hpp"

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

const std::unordered_map<std::string_view, HandlerFn>& handler_table() {
    static const std::unordered_map<std::string_view, HandlerFn> table = {
        {"ping", &handlers::misc::ping},
        {"server_info", &handlers::misc::server_info},
        {"shutdown", &handlers::misc::shutdown},
        {"check_update", &handlers::misc::check_update},
        {"submit_bug_report", &handlers::reports::submit_bug_report},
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
        {"export_root_ca_certificate", &handlers::infra::export_root_ca_certificate},
        {"push_helper_status", &handlers::helper_dns::push_helper_status},
        {"helper_diagnostics", &handlers::helper_dns::helper_diagnostics},
        {"dns_test_resolve", &handlers::helper_dns::dns_test_resolve},
        {"dns_diagnostics", &handlers::helper_dns::dns_diagnostics},
        {"environment_refresh", &handlers::helper_dns::environment_refresh},
        {"environment_diagnostics", &handlers::helper_dns::environment_diagnostics},
        {"uninstall_all", &handlers::infra::uninstall_all},
        {"proxy_routes", &handlers::infra::proxy_routes},
        {"proxy_diagnostics", &handlers::infra::proxy_diagnostics},
        {"prepare_proxy_config", &handlers::infra::prepare_proxy_config},
        {"revert_proxy_to_last_good", &handlers::infra::revert_proxy_to_last_good},
        {"retry_chown_caddy_data", &handlers::infra::retry_chown_caddy_data},
        {"system_shim_status", &handlers::infra::system_shim_status},
        {"install_system_shims", &handlers::infra::install_system_shims},
        {"remove_system_shims", &handlers::infra::remove_system_shims},
        {"reconcile_installed_cli", &handlers::infra::reconcile_installed_cli},
        {"remove_installed_cli", &handlers::infra::remove_installed_cli},
        {"list_units", &handlers::unit_ops::list_units},
        {"start_unit", &handlers::unit_ops::start_unit},
        {"stop_unit", &handlers::unit_ops::stop_unit},
        {"restart_unit", &handlers::unit_ops::restart_unit},
        {"retry_unit", &handlers::unit_ops::retry_unit},
        {"drive_unit_to_running", &handlers::unit_ops::drive_unit_to_running},
        {"debug_metrics", &handlers::unit_ops::debug_metrics},
        {"dry_run_start", &handlers::unit_ops::dry_run_start},
        {"dry_run_change", &handlers::unit_ops::dry_run_change},
        {"cancel_dry_run", &handlers::unit_ops::cancel_dry_run},
        {"validate_change", &handlers::unit_ops::validate_change},
        {"affected_units", &handlers::unit_ops::affected_units},
        {"failure_chain", &handlers::unit_ops::failure_chain},
        {"dismiss_failure", &handlers::unit_ops::dismiss_failure},
        {"acknowledge_failure", &handlers::unit_ops::acknowledge_failure},
        {"refresh_snapshot", &refresh_snapshot},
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
