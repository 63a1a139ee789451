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

const std::unordered_map<std::string_view, HandlerRow>& handler_table() {
    static const std::unordered_map<std::string_view, HandlerRow> table = {
        {"ping", {&handlers::misc::ping, {}}},
        {"server_info", {&handlers::misc::server_info, {}}},
        {"shutdown", {&handlers::misc::shutdown, {{"restart_for_upgrade"}}}},
        {"check_update", {&handlers::misc::check_update, {}}},
        {"submit_bug_report",
         {&handlers::reports::submit_bug_report,
          {{"message"},
           {"contact_email", ParamKind::String},
           {"include_diagnostics", ParamKind::Boolean},
           {"unit", ParamKind::String}}}},
        {"list_installed_nodes", {&handlers::nodes::list_installed_nodes, {}}},
        {"list_installed_nodes_with_backfill", {&handlers::nodes::list_installed_nodes_with_backfill, {}}},
        {"list_available_nodes", {&handlers::nodes::list_available_nodes, {}}},
        {"list_available_lts_nodes", {&handlers::nodes::list_available_lts_nodes, {}}},
        {"fetch_node_eol_dates", {&handlers::nodes::fetch_node_eol_dates, {}}},
        {"node_release_installed_size", {&handlers::nodes::node_release_installed_size, {{"version"}}}},
        {"node_disk_usage", {&handlers::nodes::node_disk_usage, {{"version"}}}},
        {"remove_node", {&handlers::nodes::remove_node, {{"version"}}}},
        {"query_network_events",
         {&handlers::network::query_network_events,
          {{"project_id"}, {"origins"}, {"kinds"}, {"tab_id"}, {"search"}, {"before_seq"}, {"limit"}}}},
        {"get_network_event", {&handlers::network::get_network_event, {{"project_id"}, {"id"}}}},
        {"clear_network_events", {&handlers::network::clear_network_events, {{"project_id"}}}},
        {"resolve_source_frame",
         {&handlers::network::resolve_source_frame,
          {{"project_id"}, {"file"}, {"line"}, {"column"}}}},
        {"get_settings", {&handlers::settings::get_settings, {}}},
        {"update_settings", {&handlers::settings::update_settings, {{"settings"}, {"changes"}}}},
        {"list_frameworks", {&handlers::settings::list_frameworks, {}}},
        {"corporate_ca_status", {&handlers::settings::corporate_ca_status, {}}},
        {"rescan_corporate_cas", {&handlers::settings::rescan_corporate_cas, {}}},
        {"infrastructure_state", {&handlers::infra::infrastructure_state, {}}},
        {"release_global_resources", {&handlers::infra::release_global_resources, {}}},
        {"export_root_ca_certificate",
         {&handlers::infra::export_root_ca_certificate,
          {{"reconcile", ParamKind::Boolean}}}},
        {"push_helper_status", {&handlers::helper_dns::push_helper_status, {{"status"}}}},
        {"helper_diagnostics", {&handlers::helper_dns::helper_diagnostics, {}}},
        {"dns_test_resolve", {&handlers::helper_dns::dns_test_resolve, {{"hostname"}}}},
        {"dns_diagnostics", {&handlers::helper_dns::dns_diagnostics, {}}},
        {"environment_refresh", {&handlers::helper_dns::environment_refresh, {}}},
        {"environment_diagnostics", {&handlers::helper_dns::environment_diagnostics, {}}},
        {"uninstall_all", {&handlers::infra::uninstall_all, {}}},
        {"proxy_routes", {&handlers::infra::proxy_routes, {}}},
        {"proxy_diagnostics", {&handlers::infra::proxy_diagnostics, {}}},
        {"prepare_proxy_config", {&handlers::infra::prepare_proxy_config, {}}},
        {"revert_proxy_to_last_good", {&handlers::infra::revert_proxy_to_last_good, {}}},
        {"retry_chown_caddy_data", {&handlers::infra::retry_chown_caddy_data, {}}},
        {"system_shim_status", {&handlers::infra::system_shim_status, {}}},
        {"install_system_shims", {&handlers::infra::install_system_shims, {}}},
        {"remove_system_shims", {&handlers::infra::remove_system_shims, {}}},
        {"reconcile_installed_cli", {&handlers::infra::reconcile_installed_cli, {}}},
        {"remove_installed_cli", {&handlers::infra::remove_installed_cli, {}}},
        {"list_units", {&handlers::unit_ops::list_units, {}}},
        {"start_unit", {&handlers::unit_ops::start_unit, {{"unit_id"}}}},
        {"stop_unit", {&handlers::unit_ops::stop_unit, {{"unit_id"}}}},
        {"restart_unit", {&handlers::unit_ops::restart_unit, {{"unit_id"}}}},
        {"retry_unit", {&handlers::unit_ops::retry_unit, {{"unit_id"}}}},
        {"drive_unit_to_running", {&handlers::unit_ops::drive_unit_to_running, {{"unit_id"}}}},
        {"debug_metrics", {&handlers::unit_ops::debug_metrics, {}}},
        {"dry_run_start", {&handlers::unit_ops::dry_run_start, {{"unit_id"}}}},
        {"dry_run_change", {&handlers::unit_ops::dry_run_change, {{"unit_id"}, {"change"}, {"request_id"}}}},
        {"cancel_dry_run", {&handlers::unit_ops::cancel_dry_run, {{"request_id"}}}},
        {"validate_change", {&handlers::unit_ops::validate_change, {{"unit_id"}, {"change"}}}},
        {"affected_units", {&handlers::unit_ops::affected_units, {{"unit_id"}}}},
        {"failure_chain", {&handlers::unit_ops::failure_chain, {{"unit_id"}}}},
        {"dismiss_failure", {&handlers::unit_ops::dismiss_failure, {{"unit_id"}}}},
        {"acknowledge_failure", {&handlers::unit_ops::acknowledge_failure, {{"unit_id"}}}},
        {"refresh_snapshot", {&refresh_snapshot, {}}},
        {"query_unit_logs", {&handlers::unit_logs::query_unit_logs, {{"id"}, {"filters"}}}},
        {"query_all_logs", {&handlers::unit_logs::query_all_logs, {{"filters"}}}},
        {"search_logs", {&handlers::unit_logs::search_logs, {{"query"}}}},
        {"list_failures", {&handlers::unit_logs::list_failures, {{"unit_id"}}}},
        {"list_snapshots", {&handlers::unit_logs::list_snapshots, {{"unit_id"}}}},
        {"query_snapshot", {&handlers::unit_logs::query_snapshot, {{"snapshot_id"}, {"unit_id"}}}},
        {"clear_unit_failures", {&handlers::unit_logs::clear_unit_failures, {{"unit_id"}}}},
        {"stop_project", {&handlers::projects::stop_project, {{"id"}}}},
        {"stop_all", {&handlers::projects::stop_all, {}}},
        {"start_auto", {&handlers::projects::start_auto, {}}},
        {"share_status", {&handlers::projects::share_status, {{"id"}}}},
        {"stop_share", {&handlers::projects::stop_share, {{"id"}}}},
        {"update_project_settings",
         {&handlers::projects::update_project_settings,
          {{"id"}, {"changes"}, {"settings"}}}},
        {"up", {&handlers::lifecycle::up, {}}},
        {"down", {&handlers::lifecycle::down, {}}},
        {"list_projects", {&handlers::project_registry::list_projects, {}}},
        {"get_project", {&handlers::project_registry::get_project, {{"id"}}}},
        {"add_project", {&handlers::project_registry::add_project, {{"path"}}}},
        {"remove_project", {&handlers::project_registry::remove_project, {{"id"}}}},
        {"refresh_project", {&handlers::project_registry::refresh_project, {{"id"}}}},
        {"scan_directory", {&handlers::project_registry::scan_directory, {{"dir"}}}},
        {"set_custom_icon", {&handlers::project_registry::set_custom_icon, {{"id"}, {"path"}}}},
        {"clear_custom_icon", {&handlers::project_registry::clear_custom_icon, {{"id"}}}},
        {"project_state", {&handlers::project_registry::project_state, {{"id"}}}},
        {"is_project_running", {&handlers::project_registry::is_project_running, {{"id"}}}},
        {"running_projects", {&handlers::project_registry::running_projects, {}}},
        {"cloudflare_worker_running_map", {&handlers::project_registry::cloudflare_worker_running_map, {}}},
        {"list_stacks", {&handlers::stacks::list_stacks, {}}},
        {"get_stack_info", {&handlers::stacks::get_stack_info, {{"stack_id"}}}},
        {"create_stack", {&handlers::stacks::create_stack, {{"name"}, {"members"}}}},
        {"delete_stack", {&handlers::stacks::delete_stack, {{"stack_id"}}}},
        {"rename_stack", {&handlers::stacks::rename_stack, {{"stack_id"}, {"name"}}}},
        {"stack_add_member", {&handlers::stacks::stack_add_member, {{"stack_id"}, {"member"}}}},
        {"stack_remove_member", {&handlers::stacks::stack_remove_member, {{"stack_id"}, {"member"}}}},
        {"resync_stack", {&handlers::stacks::resync_stack, {{"stack_id"}}}},
        {"eject_stack", {&handlers::stacks::eject_stack, {{"stack_id"}}}},
        {"sidecar_invoke_do",
         {&handlers::sidecar::sidecar_invoke_do,
          {{"project_id"}, {"binding"}, {"call"}, {"target"}}}},
        {"sidecar_describe_do", {&handlers::sidecar::sidecar_describe_do, {{"project_id"}, {"class_name"}}}},
        {"sidecar_injectability", {&handlers::sidecar::sidecar_injectability, {{"project_id"}}}},
        {"sidecar_do_alarm",
         {&handlers::sidecar::sidecar_do_alarm,
          {{"project_id"}, {"binding"}, {"op"}, {"at"}, {"target"}}}},
        {"queue_wiring", {&handlers::queues::queue_wiring, {{"project_id"}}}},
        {"queue_send", {&handlers::queues::queue_send, {{"project_id"}, {"binding"}, {"messages"}}}},
        {"clear_queue_deliveries",
         {&handlers::queues::clear_queue_deliveries, {{"project_id"}, {"queue", ParamKind::String}}}},
        {"git_branch", {&handlers::tooling::git_branch, {{"id"}}}},
        {"refresh_git_remote", {&handlers::tooling::refresh_git_remote, {{"id"}}}},
        {"effective_dev_command", {&handlers::tooling::effective_dev_command, {{"id"}}}},
        {"framework_default_command", {&handlers::tooling::framework_default_command, {{"id"}}}},
        {"resolved_node_version", {&handlers::tooling::resolved_node_version, {{"id"}}}},
        {"resolve_all_node_versions", {&handlers::tooling::resolve_all_node_versions, {}}},
        {"dependency_why", {&handlers::tooling::dependency_why, {{"id"}, {"name"}}}},
        {"dependency_changelog_url",
         {&handlers::tooling::dependency_changelog_url,
          {{"id"}, {"name"}, {"target_version"}}}},
        {"project_pm_info", {&handlers::tooling::project_pm_info, {{"id"}}}},
        {"list_services", {&handlers::service_rpc::list_services, {}}},
        {"service_info", {&handlers::service_rpc::service_info, {{"name"}, {"version"}}}},
        {"start_service", {&handlers::service_rpc::start_service, {{"name"}, {"version"}}}},
        {"stop_service", {&handlers::service_rpc::stop_service, {{"name"}, {"version"}}}},
        {"restart_service", {&handlers::service_rpc::restart_service, {{"name"}, {"version"}}}},
        {"service_catalog", {&handlers::service_rpc::service_catalog, {}}},
        {"preview_install_ports", {&handlers::service_rpc::preview_install_ports, {{"name"}, {"version"}}}},
        {"resolve_service_spec", {&handlers::service_rpc::resolve_service_spec, {{"name"}, {"version"}}}},
        {"service_disk_usage", {&handlers::service_rpc::service_disk_usage, {{"name"}, {"version"}}}},
        {"set_default_version", {&handlers::service_rpc::set_default_version, {{"name"}, {"version"}}}},
        {"unset_default_version", {&handlers::service_rpc::unset_default_version, {{"name"}}}},
        {"update_service_config", {&handlers::service_rpc::update_service_config, {{"name"}, {"version"}, {"config"}}}},
        {"uninstall_service",
         {&handlers::service_rpc::uninstall_service,
          {{"name"}, {"version"}, {"delete_data", ParamKind::Boolean}}}},
    };
    return table;
}

HandlerFn find_handler(std::string_view method) {
    const auto& table = handler_table();
    auto found = table.find(method);
    return found == table.end() ? nullptr : found->second.handler;
}

const MethodParams* find_handler_params(std::string_view method) {
    const auto& table = handler_table();
    auto found = table.find(method);
    return found == table.end() ? nullptr : &found->second.params;
}

} // namespace tolvex::daemon
