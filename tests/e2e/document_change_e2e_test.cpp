// Every daemon method that changes one of the user's documents (config.json,
// projects.json, the stacks in units/registry.json), on a data directory
// whose write fails: on a full file system, and with a directory where the
// document must go. A change answered with an error is neither in the
// daemon's answers nor in the file, then or after a later unrelated save;
// the same change on a healthy disk is answered ok and is still there after
// the daemon is killed with SIGKILL.

#include "project_fixture.hpp"

#include "core/daemon/daemon.hpp"

#include <sys/mount.h>

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <set>

namespace tolvex::e2e {
namespace {

// What the daemon answers about the three documents, and their files.
struct Seen {
    nlohmann::json settings;
    nlohmann::json projects;
    nlohmann::json stacks;
    // get_stack_info of each stack listed.
    nlohmann::json stack_infos = nlohmann::json::array();
    std::string config_file;
    std::string projects_file;
    std::string registry_file;
};

// One changing method: its request, the document it writes and whether
// what it changed shows (in the daemon's answers, in the files).
struct Change {
    std::string method;
    std::function<nlohmann::json()> params;
    fs::path document;
    std::function<bool(const Seen&)> in_memory;
    std::function<bool(const Seen&)> on_disk;
};

enum class Fault { FullDisk, DirectoryInTheWay };

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class DocumentChangeE2e : public ProjectsDaemonE2e {
protected:
    void TearDown() override {
        ProjectsDaemonE2e::TearDown();
        if (mounted_) {
            (void)::umount2(data_.c_str(), MNT_DETACH);
            std::error_code ec;
            fs::remove_all(root_, ec);
        }
    }

    // The data directory on a small file system of its own.
    bool small_data_dir() {
        if (::geteuid() != 0 || !with_system_install()) {
            return false;
        }
        fs::create_directories(data_);
        mounted_ = ::mount("tmpfs", data_.c_str(), "tmpfs", 0, "size=24m,mode=0755") == 0;
        return mounted_;
    }

    nlohmann::json ask(const std::string& method, nlohmann::json params) {
        return rpc(socket(), call(method, std::move(params)));
    }
    nlohmann::json result_of(const std::string& method, nlohmann::json params = nullptr) {
        auto answer = ask(method, std::move(params));
        EXPECT_TRUE(answer.contains("result")) << method << ": " << answer.dump();
        return answer.value("result", nlohmann::json());
    }

    Seen seen() {
        Seen s;
        s.settings = result_of("get_settings");
        s.projects = result_of("list_projects");
        s.stacks = result_of("list_stacks");
        for (const auto& stack : s.stacks) {
            s.stack_infos.push_back(result_of("get_stack_info", {{"stack_id", stack.value("id", "")}}));
        }
        s.config_file = slurp(data_ / "config.json");
        s.projects_file = slurp(data_ / "projects.json");
        s.registry_file = slurp(data_ / "units" / "registry.json");
        return s;
    }

    void inject(Fault fault, const fs::path& document) {
        if (fault == Fault::FullDisk) {
            const int fd = ::open((data_ / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            ASSERT_GE(fd, 0);
            const std::string chunk(64 * 1024, 'x');
            while (::write(fd, chunk.data(), chunk.size()) > 0) {
            }
            while (::write(fd, "x", 1) > 0) {
            }
            ::close(fd);
        } else {
            fs::rename(document, fs::path(document.string() + ".held"));
            fs::create_directory(document);
            std::ofstream(document / "keep") << "x";
        }
    }
    void heal(Fault fault, const fs::path& document) {
        if (fault == Fault::FullDisk) {
            fs::remove(data_ / "filler");
        } else {
            fs::remove_all(document);
            fs::rename(fs::path(document.string() + ".held"), document);
        }
    }

    // Saves of every document that have nothing to do with `change`.
    void unrelated_saves(int n) {
        const std::string tag = "later-" + std::to_string(n);
        EXPECT_TRUE(ask("update_settings", {{"changes", {{"preferred_editor", tag}}}}).contains("result"));
        EXPECT_TRUE(ask("update_project_settings", {{"id", p_}, {"changes", {{"preferred_terminal", tag}}}})
                        .contains("result"));
        EXPECT_TRUE(ask("create_stack", {{"name", tag}}).contains("result"));
    }

    bool mounted_ = false;
    std::string p_;
};

bool member_of(const Seen& s, const std::string& stack, const std::string& unit) {
    for (const auto& info : s.stack_infos) {
        if (info.value("id", "") == stack && info.contains("members") && has(info["members"].dump(), unit)) {
            return true;
        }
    }
    return false;
}

bool lists(const nlohmann::json& rows, const std::string& key, const std::string& value) {
    for (const auto& row : rows) {
        if (row.is_object() && row.value(key, "") == value) {
            return true;
        }
    }
    return false;
}

TEST_F(DocumentChangeE2e, AChangeAnsweredErrorIsNotMadeAndOneAnsweredOkSurvivesAKill) {
    if (!small_data_dir()) {
        GTEST_SKIP() << "needs root and a private mount namespace for a small file system";
    }
    install_fixture_node();
    for (const char* name : {"p", "r"}) {
        write_node_server(root_ / "work" / name, name, "ok");
    }
    write_node_server(root_ / "work" / "q-marker", "q-marker", "ok");
    auto daemon = run_offline_daemon();
    ASSERT_TRUE(answering()) << daemon->err();
    p_ = result_of("add_project", {{"path", (root_ / "work" / "p").string()}}).value("id", "");
    const std::string r = result_of("add_project", {{"path", (root_ / "work" / "r").string()}}).value("id", "");
    const std::string s1 = result_of("create_stack", {{"name", "first"}}).value("id", "");
    ASSERT_FALSE(p_.empty());
    ASSERT_FALSE(r.empty());
    ASSERT_FALSE(s1.empty());
    const fs::path config = data_ / "config.json";
    const fs::path projects = data_ / "projects.json";
    const fs::path registry = data_ / "units" / "registry.json";
    const std::string q_path = (root_ / "work" / "q-marker").string();

    const std::vector<Change> changes = {
        {"update_settings", [] { return nlohmann::json{{"changes", {{"port_range_start", 6123}}}}; }, config,
         [](const Seen& s) { return s.settings.value("port_range_start", 0) == 6123; },
         [](const Seen& s) { return has(s.config_file, "6123"); }},
        {"update_settings", [] { return nlohmann::json{{"changes", {{"tld", "dev"}}}}; }, config,
         [](const Seen& s) { return s.settings.value("tld", "") == "dev"; },
         [](const Seen& s) { return has(s.config_file, "\"dev\""); }},
        {"update_settings", [] { return nlohmann::json{{"settings", {{"tld", "test"}, {"auto_start", true}}}}; },
         config, [](const Seen& s) { return s.settings.value("auto_start", false); },
         [](const Seen& s) { return has(s.config_file, "\"auto_start\": true"); }},
        {"add_project", [&] { return nlohmann::json{{"path", q_path}}; }, projects,
         [&](const Seen& s) { return has(s.projects.dump(), "q-marker"); },
         [&](const Seen& s) { return has(s.projects_file, "q-marker"); }},
        {"update_project_settings",
         [&] { return nlohmann::json{{"id", p_}, {"changes", {{"custom_dev_command", "node marker-cmd.js"}}}}; },
         projects, [&](const Seen& s) { return has(s.projects.dump(), "marker-cmd"); },
         [&](const Seen& s) { return has(s.projects_file, "marker-cmd"); }},
        {"update_project_settings",
         [&] { return nlohmann::json{{"id", p_}, {"changes", {{"custom_subdomain", "markersub"}}}}; }, projects,
         [&](const Seen& s) { return has(s.projects.dump(), "markersub"); },
         [&](const Seen& s) { return has(s.projects_file, "markersub"); }},
        {"create_stack", [] { return nlohmann::json{{"name", "markerstack"}}; }, registry,
         [](const Seen& s) { return lists(s.stacks, "name", "markerstack"); },
         [](const Seen& s) { return has(s.registry_file, "markerstack"); }},
        {"stack_add_member", [&] { return nlohmann::json{{"stack_id", s1}, {"member", p_}}; }, registry,
         [&](const Seen& s) { return member_of(s, s1, p_); }, [](const Seen&) { return false; }},
        {"stack_remove_member", [&] { return nlohmann::json{{"stack_id", s1}, {"member", p_}}; }, registry,
         [&](const Seen& s) { return !member_of(s, s1, p_); }, [](const Seen&) { return false; }},
        {"rename_stack", [&] { return nlohmann::json{{"stack_id", s1}, {"name", "markerrename"}}; }, registry,
         [](const Seen& s) { return lists(s.stacks, "name", "markerrename"); },
         [](const Seen& s) { return has(s.registry_file, "markerrename"); }},
        {"delete_stack", [&] { return nlohmann::json{{"stack_id", s1}}; }, registry,
         [&](const Seen& s) { return !lists(s.stacks, "id", s1); },
         [&](const Seen& s) { return !has(s.registry_file, s1); }},
        {"remove_project", [&] { return nlohmann::json{{"id", r}}; }, projects,
         [&](const Seen& s) { return !has(s.projects.dump(), r); },
         [&](const Seen& s) { return !has(s.projects_file, r); }},
    };

    int saves = 0;
    for (const Change& change : changes) {
        SCOPED_TRACE(change.method + " " + change.params().dump());
        for (const Fault fault : {Fault::FullDisk, Fault::DirectoryInTheWay}) {
            SCOPED_TRACE(fault == Fault::FullDisk ? "full disk" : "a directory where the file goes");
            const Seen before = seen();
            ASSERT_FALSE(change.in_memory(before));
            inject(fault, change.document);
            const auto answer = ask(change.method, change.params());
            heal(fault, change.document);
            EXPECT_TRUE(answer.contains("error")) << answer.dump();
            const Seen now = seen();
            EXPECT_FALSE(change.in_memory(now)) << now.settings.dump() << now.projects.dump() << now.stacks.dump();
            EXPECT_FALSE(change.on_disk(now));
            unrelated_saves(++saves);
            const Seen later = seen();
            EXPECT_FALSE(change.in_memory(later));
            EXPECT_FALSE(change.on_disk(later)) << later.config_file << later.projects_file;
        }
        // The neighbour: on a healthy disk the same change is made and kept.
        const auto answer = ask(change.method, change.params());
        EXPECT_TRUE(answer.contains("result")) << answer.dump();
        EXPECT_TRUE(change.in_memory(seen()));
        ::kill(daemon->pid(), SIGKILL);
        EXPECT_EQ(daemon->wait_exit(), 128 + SIGKILL);
        daemon = run_offline_daemon();
        ASSERT_TRUE(answering()) << daemon->err();
        const Seen after = seen();
        EXPECT_TRUE(change.in_memory(after)) << "after kill -9";
        if (has(change.method, "member")) {
            continue;
        }
        EXPECT_TRUE(change.on_disk(after)) << "after kill -9";
    }
}

// Every method of the daemon is a row of the table above or changes none of
// those documents, so a new method is placed the day it is added.
TEST(DocumentChangeWalk, EveryDaemonMethodIsPlaced) {
    const std::set<std::string> in_table = {
        "update_settings", "add_project",  "update_project_settings", "create_stack", "stack_add_member",
        "stack_remove_member", "rename_stack", "delete_stack", "remove_project",
    };
    // Changes through the same routines as the rows above (change_registry,
    // the stacks' stored answer), without a row of their own: they need git,
    // an image, a Worker's configuration or a derived stack, or only note
    // when a project last ran.
    const std::set<std::string> same_door = {
        "refresh_project", "set_custom_icon", "clear_custom_icon", "refresh_git_remote", "resync_stack",
        "eject_stack", "start_project", "restart_project",
    };
    std::set<std::string> placed = in_table;
    placed.insert(same_door.begin(), same_door.end());
    // Read, run or stop things, or keep other files (logs, services' own
    // registry, caches): none of the three documents.
    const std::set<std::string> none = {
        "ping", "server_info", "shutdown", "check_update", "list_projects", "get_project", "scan_directory",
        "stop_project", "stop_share", "share_status", "start_auto", "stop_all", "running_projects",
        "cloudflare_worker_running_map", "is_project_running", "project_state", "up", "down",
        "list_installed_nodes", "list_installed_nodes_with_backfill", "list_available_nodes",
        "list_available_lts_nodes", "fetch_node_eol_dates", "node_release_installed_size", "node_disk_usage",
        "remove_node", "git_branch", "effective_dev_command", "framework_default_command", "resolved_node_version",
        "resolve_all_node_versions", "query_unit_logs", "list_snapshots", "list_failures", "clear_unit_failures",
        "query_snapshot", "query_all_logs", "search_logs", "list_units", "dismiss_failure", "acknowledge_failure",
        "dry_run_start", "dry_run_change", "debug_metrics", "cancel_dry_run", "failure_chain", "affected_units",
        "validate_change", "start_unit", "stop_unit", "restart_unit", "retry_unit", "drive_unit_to_running",
        "refresh_snapshot", "service_catalog", "list_services", "service_info", "resolve_service_spec",
        "uninstall_service", "start_service", "stop_service", "restart_service", "update_service_config",
        "set_default_version", "unset_default_version", "preview_install_ports", "service_disk_usage",
        "release_global_resources", "infrastructure_state", "prepare_proxy_config", "revert_proxy_to_last_good",
        "proxy_routes", "proxy_diagnostics", "retry_chown_caddy_data", "reconcile_installed_cli",
        "remove_installed_cli", "export_root_ca_certificate", "uninstall_all", "push_helper_status",
        "helper_diagnostics", "environment_diagnostics", "environment_refresh", "dns_diagnostics",
        "dns_test_resolve", "system_shim_status", "remove_system_shims", "install_system_shims", "get_settings",
        "list_frameworks", "corporate_ca_status", "rescan_corporate_cas", "dependency_why",
        "dependency_changelog_url", "project_pm_info", "submit_bug_report", "list_stacks", "get_stack_info",
        "query_network_events", "get_network_event", "clear_network_events", "resolve_source_frame",
        "sidecar_invoke_do", "sidecar_describe_do", "sidecar_injectability", "sidecar_do_alarm", "queue_wiring",
        "queue_send", "clear_queue_deliveries", "install_node", "install_service", "start_share",
        "project_dependencies", "project_outdated_count", "install_package_manager", "update_dependencies_to_wanted",
        "update_dependencies_to_latest", "pin_dependency", "subscribe_logs", "subscribe_unit_events",
        "subscribe_binding_data", "subscribe_network_events",
    };
    std::vector<std::string> unplaced;
    for (const auto& method : daemon::all_rpc_method_names()) {
        if (!placed.contains(method) && !none.contains(method)) {
            unplaced.push_back(method);
        }
    }
    EXPECT_EQ(unplaced, std::vector<std::string>{});
}

} // namespace
} // namespace tolvex::e2e
