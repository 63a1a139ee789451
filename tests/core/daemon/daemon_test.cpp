#include "core/daemon/daemon.hpp"

#include "core/daemon/protocol.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tolvex::daemon {
namespace {

TEST(DaemonCatalogue, HoldsEveryMethodOnceInByteOrder) {
    const auto names = all_rpc_method_names();
    EXPECT_EQ(names.size(), 138u);
    EXPECT_EQ(*names.begin(), "acknowledge_failure");
    EXPECT_EQ(*names.rbegin(), "validate_change");
    EXPECT_EQ(handler_table_method_names().size(), 123u);
    EXPECT_EQ(connection_loop_method_names().size(), 19u);

    // The table itself has no repeated row.
    std::vector<std::string> table(handler_table_method_names().begin(), handler_table_method_names().end());
    std::sort(table.begin(), table.end());
    EXPECT_EQ(std::adjacent_find(table.begin(), table.end()), table.end());

    // "_" sorts before "d".
    EXPECT_LT(std::distance(names.begin(), names.find("resolve_service_spec")),
              std::distance(names.begin(), names.find("resolved_node_version")));

    // The published list, in the order it is returned.
    const std::vector<std::string> expected = {
        "acknowledge_failure", "add_project", "affected_units", "cancel_dry_run", "check_update",
        "clear_custom_icon", "clear_network_events", "clear_queue_deliveries", "clear_unit_failures",
        "cloudflare_worker_running_map", "corporate_ca_status", "create_stack", "debug_metrics",
        "delete_stack", "dependency_changelog_url", "dependency_why", "dismiss_failure", "dns_diagnostics",
        "dns_test_resolve", "down", "drive_unit_to_running", "dry_run_change", "dry_run_start",
        "effective_dev_command", "eject_stack", "environment_diagnostics", "environment_refresh",
        "export_root_ca_certificate", "failure_chain", "fetch_node_eol_dates", "framework_default_command",
        "get_network_event", "get_project", "get_settings", "get_stack_info", "git_branch",
        "helper_diagnostics", "infrastructure_state", "install_node", "install_package_manager",
        "install_service", "install_system_shims", "is_project_running", "list_available_lts_nodes",
        "list_available_nodes", "list_failures", "list_frameworks", "list_installed_nodes",
        "list_installed_nodes_with_backfill", "list_projects", "list_services", "list_snapshots",
        "list_stacks", "list_units", "node_disk_usage", "node_release_installed_size", "pin_dependency",
        "ping", "prepare_proxy_config", "preview_install_ports", "project_dependencies",
        "project_outdated_count", "project_pm_info", "project_state", "proxy_diagnostics", "proxy_routes",
        "push_helper_status", "query_all_logs", "query_network_events", "query_snapshot", "query_unit_logs",
        "queue_send", "queue_wiring", "reconcile_installed_cli", "refresh_git_remote", "refresh_project",
        "refresh_snapshot", "release_global_resources", "remove_installed_cli", "remove_node",
        "remove_project", "remove_system_shims", "rename_stack", "rescan_corporate_cas",
        "resolve_all_node_versions", "resolve_service_spec", "resolve_source_frame", "resolved_node_version",
        "restart_project", "restart_service", "restart_unit", "resync_stack", "retry_chown_caddy_data",
        "retry_unit", "revert_proxy_to_last_good", "running_projects", "scan_directory", "search_logs",
        "server_info", "service_catalog", "service_disk_usage", "service_info", "set_custom_icon",
        "set_default_version", "share_status", "shutdown", "sidecar_describe_do", "sidecar_do_alarm",
        "sidecar_injectability", "sidecar_invoke_do", "stack_add_member", "stack_remove_member", "start_auto",
        "start_project", "start_service", "start_share", "start_unit", "stop_all", "stop_project",
        "stop_service", "stop_share", "stop_unit", "submit_bug_report", "subscribe_binding_data",
        "subscribe_logs", "subscribe_network_events", "subscribe_unit_events", "system_shim_status",
        "uninstall_all", "uninstall_service", "unset_default_version", "up", "update_dependencies_to_latest",
        "update_dependencies_to_wanted", "update_project_settings", "update_service_config",
        "update_settings", "validate_change",
    };
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.end()), expected);
    for (const auto& name : names) {
        EXPECT_FALSE(name.empty());
        EXPECT_TRUE(std::all_of(name.begin(), name.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; }))
            << name;
    }
}

TEST(DaemonCatalogue, ExemptMethodsAreServedByTheLoopAndTheTable) {
    const auto names = all_rpc_method_names();
    for (const char* m : {"ping", "server_info", "shutdown", "release_global_resources"}) {
        EXPECT_TRUE(is_version_exempt_method(m));
        EXPECT_EQ(names.count(m), 1u);
        EXPECT_NE(std::find(handler_table_method_names().begin(), handler_table_method_names().end(), m),
                  handler_table_method_names().end());
        EXPECT_NE(std::find(connection_loop_method_names().begin(), connection_loop_method_names().end(), m),
                  connection_loop_method_names().end());
    }
    for (const char* stream : {"subscribe_logs", "subscribe_unit_events", "subscribe_binding_data",
                               "subscribe_network_events", "start_project", "install_node"}) {
        EXPECT_EQ(names.count(stream), 1u) << stream;
    }
    EXPECT_EQ(names.count("logs.entry"), 0u);
}

} // namespace
} // namespace tolvex::daemon
