// Where a command's output goes, for a command of every family through the
// built program: to a full device it fails ("failed to write output", status
// 1); to a pipe whose reader has gone it ends quietly, as the default SIGPIPE
// would; on a terminal it prints as always. The daemon is a scripted one
// with an answer for each command.

#include "core/app/wire.hpp"
#include "core/base/json.hpp"
#include "core/logs/types.hpp"
#include "core/projects/registry.hpp"
#include "core/settings/settings.hpp"
#include "scripted_daemon.hpp"
#include "support/files.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tolvex::e2e {
namespace {

struct FamilyCommand {
    std::string family;
    std::vector<std::string> args;
    // What the terminal shows of its output; empty for a command that never
    // ends by itself (it is not run there).
    std::string shows;
};

const std::vector<FamilyCommand>& family_commands() {
    static const std::vector<FamilyCommand> commands{
        {"status", {"--json", "status"}, "[]"},
        {"settings", {"settings", "show"}, "TLD:"},
        {"logs", {"logs"}, "| out of room"},
        {"logs follow", {"logs", "-f"}, ""},
        {"project", {"project", "list"}, "SUBDOMAIN"},
        {"service", {"service", "list"}, "No services installed."},
        {"data", {"data", "bindings", "app"}, "KV:  CACHE"},
        {"node", {"node", "list"}, "No Node.js versions installed."},
        {"stack", {"stack", "list"}, "No stacks."},
        {"infra", {"infra", "status"}, "Infrastructure"},
        {"daemon", {"daemon", "status"}, "Supervision:"},
        {"help", {"help", "status"}, "tolvex status [OPTIONS] [UNIT]"},
        {"version", {"--version"}, "tolvex "},
    };
    return commands;
}

class OutputE2e : public ScriptedDaemonE2e {
protected:
    void SetUp() override {
        ScriptedDaemonE2e::SetUp();
        answer("list_units", json::Value::array());
        answer("get_settings", json::write<json::Value>(settings::AppSettings{}));
        auto entry = logs::LogEntry::infra(logs::LogLevel::Info, logs::LogStream::Stdout, logs::LogOrigin::Process,
                                           "out of room");
        answer("query_all_logs", json::write<json::Value>(std::vector{entry}));
        answer("subscribe_logs", nullptr);
        answer("running_projects", json::Value::array());
        answer("list_services", json::Value::array());
        answer("list_installed_nodes", json::Value::array());
        answer("list_stacks", json::Value::array());
        answer("infrastructure_state", json::write<json::Value>(app::InfrastructureState{}));

        test::write_text(root_ / "app" / "wrangler.toml", "name = \"app\"\ncompatibility_date = \"2025-01-01\"\n"
                                                          "[[kv_namespaces]]\nbinding = \"CACHE\"\nid = \"kv-id\"\n");
        projects::Project app;
        app.id = Uuid::parse("0190a1b2-0000-7000-8000-0000000000a1").value();
        app.path = root_ / "app";
        app.framework_id = "cloudflare-worker";
        app.name = "app";
        app.subdomain = "app";
        answer("list_projects", json::Value::array({projects::write_project<json::Value>(app).value()}));
    }

    // `tolvex <args>` with standard output `out` (a path) or `out_fd`;
    // the status (128 + signal for a death by signal; -1 when it still ran
    // after a minute, as a follow that ignores its output would) and
    // standard error.
    Ran run_to(const std::vector<std::string>& args, const fs::path& out, std::optional<int> out_fd = std::nullopt) {
        RunOptions options;
        options.env = env();
        const auto err = root_ / "err";
        const pid_t pid = cli::testing::spawn_tolvex(on_data(args), options, out, err, test::kTolvexPath, out_fd);
        if (out_fd) {
            ::close(*out_fd);
        }
        int status = 0;
        const bool ended = eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 60s);
        if (!ended) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
        Ran ran;
        ran.status = !ended ? -1 : WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        ran.err = slurp(err);
        return ran;
    }
};

TEST_F(OutputE2e, EveryFamilyFailsOnAFullDeviceEndsQuietlyOnAClosedPipeAndPrintsOnATerminal) {
    for (const auto& command : family_commands()) {
        SCOPED_TRACE(command.family);
        auto full = run_to(command.args, "/dev/full");
        EXPECT_EQ(full.status, 1);
        EXPECT_EQ(full.err, "Error: failed to write output\n  Caused by: No space left on device (os error 28)\n");

        int ends[2];
        ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        ::close(ends[0]);
        auto closed = run_to(command.args, "", ends[1]);
        EXPECT_EQ(closed.status, 128 + SIGPIPE);
        EXPECT_EQ(closed.err, "");

        if (!command.shows.empty()) {
            auto shown = on_terminal(command.args);
            EXPECT_EQ(shown.status, 0) << shown.screen;
            EXPECT_NE(shown.screen.find(command.shows), std::string::npos) << shown.screen;
        }
    }
}

} // namespace
} // namespace tolvex::e2e
