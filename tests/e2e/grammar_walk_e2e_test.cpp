// Every command of the grammar, once, through the built program's dispatcher
// (built with AddressSanitizer): each with arguments that reach its body and
// end quickly, in a temporary HOME and data directory, against a real daemon
// that the test starts and stops. A command may fail (no project, no
// network, no such unit); it must not crash, abort or corrupt its memory,
// and the daemon must take each of its requests' members.
//
// What would reach the network or change the machine is kept from it: the
// commands that fetch run in a network namespace of their own, `sudo`,
// `systemctl` and `update-ca-certificates` are stand-ins that refuse, the
// uninstall is answered "no" and `_finish-uninstall` runs without a HOME.

#include "e2e_fixture.hpp"

#include <unistd.h>

namespace tolvex::e2e {
namespace {

struct Row {
    std::vector<std::string> args;
    // Runs in a network namespace of its own (it would fetch).
    bool offline = false;
    // Standard input; /dev/null when empty.
    std::string input{};
};

class GrammarWalkE2e : public DaemonE2e {
protected:
    void stand_in(const std::string& name, const std::string& body) {
        const fs::path path = root_ / "bin" / name;
        std::ofstream(path) << "#!/bin/sh\n" << body;
        fs::permissions(path, fs::perms::owner_all);
    }

    Ran run(const Row& row) {
        std::vector<std::string> args = on_data(row.args);
        RunOptions options;
        options.env = env();
        options.env["XDG_STATE_HOME"] = (root_ / "home" / ".state").string();
        options.env["ASAN_OPTIONS"] = "detect_leaks=0";
        options.env["SHELL"] = "/bin/sh";
        if (row.args.front() == "_finish-uninstall") {
            options.env["HOME"] = "";
        }
        options.cwd = root_ / "home";
        if (!row.input.empty()) {
            std::ofstream(root_ / "stdin") << row.input;
            options.stdin_path = root_ / "stdin";
        }
        std::string program = test::kTolvexPath;
        if (row.offline) {
            // A user namespace where the test is not root already.
            std::vector<std::string> prefix = ::geteuid() == 0
                                                  ? std::vector<std::string>{"--net", "--", program}
                                                  : std::vector<std::string>{"--user", "--map-root-user", "--net",
                                                                             "--", program};
            args.insert(args.begin(), prefix.begin(), prefix.end());
            program = "/usr/bin/unshare";
            // npm would retry the unreachable registry for over a minute;
            // offline it fails at once, after the command's body ran.
            options.env["npm_config_offline"] = "true";
        }
        test::TmpDir outputs;
        const pid_t pid =
            cli::testing::spawn_tolvex(args, std::move(options), outputs / "out", outputs / "err", program);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0) {
        }
        Ran ran;
        ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        ran.out = slurp(outputs / "out");
        ran.err = slurp(outputs / "err");
        return ran;
    }
};

TEST_F(GrammarWalkE2e, EveryCommandRunsThroughTheDispatcherWithoutAMemoryFault) {
    stand_in("sudo", "exit 1\n");
    stand_in("update-ca-certificates", "exit 1\n");
    stand_in("xdg-open", "exit 1\n");
    auto daemon = run_daemon();
    ASSERT_TRUE(answering()) << daemon->err();
    const std::string project = (root_ / "home" / "web").string();
    fs::create_directories(project);
    std::ofstream(fs::path(project) / "package.json") << R"({"name":"web","scripts":{"dev":"vite"}})";

    const std::vector<Row> rows = {
        // Lifecycle.
        {{"status"}},
        {{"status", "web"}},
        {{"start", "nothing-here", "--no-wait"}},
        {{"stop", "nothing-here", "--yes"}},
        {{"restart", "nothing-here", "--no-wait"}},
        {{"share", "nothing-here", "--stop"}},
        {{"trust"}},
        {{"infra", "status"}},
        {{"infra", "stop"}},
        {{"infra", "retry"}, true},
        {{"infra", "start"}, true},
        {{"up"}, true},
        {{"down"}},
        // Projects and stacks.
        {{"project", "list", "--ungrouped"}},
        {{"project", "add", project}},
        {{"project", "info", "web"}},
        {{"project", "scan", project}},
        {{"project", "set", "web", "node-version", "none"}},
        {{"project", "refresh", "web"}},
        {{"project", "open", "web", "--localhost"}},
        {{"project", "open-repo", "web"}},
        {{"stack", "list"}},
        {{"stack", "create", "s", "--member", "web"}},
        {{"stack", "status", "s"}},
        {{"stack", "add", "s", "web"}},
        {{"stack", "rm", "s", "web"}},
        {{"stack", "start", "s"}},
        {{"stack", "stop", "s"}},
        {{"stack", "restart", "s"}},
        {{"stack", "resync", "s"}},
        {{"stack", "eject", "s"}},
        {{"stack", "rename", "s", "t"}},
        {{"stack", "delete", "t", "--yes"}},
        {{"project", "remove", "web", "--yes"}},
        // Node.js, logs, settings, data.
        {{"node", "list"}},
        {{"node", "available"}, true},
        {{"node", "install", "20.11.1"}, true},
        {{"node", "remove", "20.11.1"}},
        {{"logs", "--tail", "1"}},
        {{"logs", "snapshots"}},
        {{"settings", "show"}},
        {{"settings", "set", "tld", "test"}},
        {{"data", "bindings", "web"}},
        {{"data", "d1", "tables", "web", "DB"}},
        {{"data", "d1", "schema", "web", "DB", "users"}},
        {{"data", "d1", "query", "web", "DB", "users"}},
        {{"data", "kv", "keys", "web", "CACHE"}},
        {{"data", "kv", "get", "web", "CACHE", "k"}},
        {{"data", "r2", "objects", "web", "B"}},
        {{"data", "r2", "get", "web", "B", "k", "-o", (root_ / "object").string()}},
        {{"data", "do", "instances", "web", "NS"}},
        {{"data", "do", "storage", "web", "NS", "i"}},
        {{"data", "secrets", "list", "web", "STORE"}},
        {{"data", "secrets", "get", "web", "STORE", "n"}},
        {{"data", "secrets", "create", "web", "STORE", "n"}, false, "value\n"},
        {{"data", "secrets", "delete", "web", "STORE", "n", "--force"}},
        {{"data", "workflow", "instances", "web", "WF"}},
        {{"data", "workflow", "detail", "web", "WF", "i"}},
        // Services.
        {{"service", "list"}},
        {{"service", "catalog"}, true},
        {{"service", "install", "postgres@16"}, true},
        {{"service", "start", "postgres"}},
        {{"service", "stop", "postgres"}},
        {{"service", "restart", "postgres"}},
        {{"service", "info", "postgres"}},
        {{"service", "set", "postgres", "default-version", "-"}},
        {{"service", "uninstall", "postgres", "--force"}},
        // Tools and shims.
        {{"exec", "true"}},
        {{"npm", "ls"}},
        {{"npx", "tsc"}, true},
        {{"pm", "ls"}},
        {{"install-shims"}},
        {{"uninstall-shims"}},
        // Installation and updates.
        {{"install", "app"}, true},
        {{"install", "app", "--json"}, true},
        {{"update", "--check"}, true},
        {{"update"}, true},
        {{"_swap-update", "--live-path", (root_ / "opt" / "tolvex").string()}},
        {{"_verify-release", "--manifest", "m", "--signature", "s", "--artifact", "a", "--file", "f"}},
        {{"_finish-uninstall", "--helper-handoff", "absent"}},
        {{"uninstall"}, false, "no\n"},
        // Diagnostics, completion, the MCP server and its clients.
        {{"completions", "bash"}},
        {{"doctor"}},
        {{"report", "-m", "it broke", "--no-logs", "--dry-run", "--yes"}, true},
        {{"debug", "metrics"}},
        {{"debug", "surface-manifest"}},
        {{"mcp"}},
        {{"mcp", "serve"}},
        {{"mcp", "status"}},
        {{"mcp", "install"}},
        {{"mcp", "uninstall"}},
        // The daemon commands, its stop last.
        {{"daemon", "status"}},
        {{"daemon", "start"}},
        {{"daemon", "stop"}},
    };
    for (const Row& row : rows) {
        std::string words;
        for (const auto& w : row.args) {
            words += w + " ";
        }
        const Ran ran = run(row);
        // 2 is a usage error: the row's arguments never reached the body.
        EXPECT_NE(ran.status, 2) << words << "\n" << ran.err;
        EXPECT_LT(ran.status, 128) << words << "died by signal " << ran.status - 128 << "\n" << ran.err;
        for (const char* fault : {"AddressSanitizer", "runtime error:", "munmap_chunk", "free(): ", "double free"}) {
            EXPECT_EQ(ran.err.find(fault), std::string::npos) << words << "\n" << ran.err;
        }
        // The daemon takes every request the command line sends: none
        // carries a member its method does not declare, nor one of another
        // type.
        for (const char* refusal : {": unknown field `", "` must be a boolean"}) {
            EXPECT_EQ(ran.err.find(refusal), std::string::npos) << words << "\n" << ran.err;
            EXPECT_EQ(ran.out.find(refusal), std::string::npos) << words << "\n" << ran.out;
        }
    }
    EXPECT_EQ(daemon->wait_exit(), std::optional<int>(0)) << daemon->err();
}

} // namespace
} // namespace tolvex::e2e
