#include "core/daemon/daemon.hpp"

#include <array>

namespace tolvex::daemon {

namespace {

constexpr std::array<std::string_view, 123> kHandlerTable = {
    // misc
    "ping", "server_info", "shutdown", "check_update",
    // projects
    "list_projects", "get_project", "add_project", "remove_project", "refresh_project",
    "update_project_settings", "scan_directory", "set_custom_icon", "clear_custom_icon", "stop_project",
    "stop_share", "share_status", "start_auto", "stop_all", "running_projects",
    "cloudflare_worker_running_map", "is_project_running", "project_state",
    // lifecycle
    "up", "down",
    // nodes
    "list_installed_nodes", "list_installed_nodes_with_backfill", "list_available_nodes",
    "list_available_lts_nodes", "fetch_node_eol_dates", "node_release_installed_size", "node_disk_usage",
    "remove_node", "git_branch", "refresh_git_remote", "effective_dev_command", "framework_default_command",
    "resolved_node_version", "resolve_all_node_versions",
    // logs
    "query_unit_logs", "list_snapshots", "list_failures", "clear_unit_failures", "query_snapshot",
    "query_all_logs", "search_logs",
    // units
    "list_units", "dismiss_failure", "acknowledge_failure", "dry_run_start", "dry_run_change", "debug_metrics",
    "cancel_dry_run", "failure_chain", "affected_units", "validate_change", "start_unit", "stop_unit",
    "restart_unit", "retry_unit", "drive_unit_to_running",
    // services
    "refresh_snapshot", "service_catalog", "list_services", "service_info", "resolve_service_spec",
    "uninstall_service", "start_service", "stop_service", "restart_service", "update_service_config",
    "set_default_version", "unset_default_version", "preview_install_ports", "service_disk_usage",
    // infra
    "release_global_resources", "infrastructure_state", "prepare_proxy_config", "revert_proxy_to_last_good",
    "proxy_routes", "proxy_diagnostics", "retry_chown_caddy_data", "reconcile_installed_cli",
    "remove_installed_cli", "export_root_ca_certificate", "uninstall_all", "push_helper_status",
    "helper_diagnostics", "environment_diagnostics", "environment_refresh", "dns_diagnostics",
    "dns_test_resolve", "system_shim_status", "remove_system_shims", "install_system_shims",
    // settings
    "get_settings", "update_settings", "list_frameworks", "corporate_ca_status", "rescan_corporate_cas",
    // dependencies
    "dependency_why", "dependency_changelog_url", "project_pm_info",
    // reports
    "submit_bug_report",
    // stacks
    "list_stacks", "get_stack_info", "create_stack", "delete_stack", "rename_stack", "stack_add_member",
    "stack_remove_member", "resync_stack", "eject_stack",
    // network
    "query_network_events", "get_network_event", "clear_network_events", "resolve_source_frame",
    // sidecar
    "sidecar_invoke_do", "sidecar_describe_do", "sidecar_injectability", "sidecar_do_alarm",
    // queues
    "queue_wiring", "queue_send", "clear_queue_deliveries",
};

constexpr std::array<std::string_view, 19> kConnectionLoop = {
    "install_node",
    "install_service",
    "start_project",
    "restart_project",
    "start_share",
    "project_dependencies",
    "project_outdated_count",
    "install_package_manager",
    "update_dependencies_to_wanted",
    "update_dependencies_to_latest",
    "pin_dependency",
    "subscribe_logs",
    "subscribe_unit_events",
    "subscribe_binding_data",
    "subscribe_network_events",
    "server_info",
    "release_global_resources",
    "ping",
    "shutdown",
};

} // namespace

std::span<const std::string_view> handler_table_method_names() {
    return kHandlerTable;
}

std::span<const std::string_view> connection_loop_method_names() {
    return kConnectionLoop;
}

std::set<std::string> all_rpc_method_names() {
    std::set<std::string> names;
    for (auto name : kHandlerTable) {
        names.emplace(name);
    }
    for (auto name : kConnectionLoop) {
        names.emplace(name);
    }
    return names;
}

} // namespace tolvex::daemon
