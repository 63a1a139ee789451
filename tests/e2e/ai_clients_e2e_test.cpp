// The entries `tolvex mcp install` writes, read back by the AI clients
// themselves: Codex CLI and Claude Code, in a temporary HOME, offline and
// without a login.
//
// Opt-in: these clients are large, so `scripts/fetch-test-deps --ai-clients`
// puts them in the test cache and `ctest -L ai-clients` runs these tests;
// without them in the cache the tests skip.

#include "e2e_fixture.hpp"

#include "support/test_deps.hpp"

#include <sys/wait.h>

#include <fstream>

namespace tolvex::e2e {
namespace {

fs::path client_program(const std::string& package, const std::string& program) {
    return test::test_deps_dir() / "ai-clients" / package / "node_modules" / ".bin" / program;
}

class AiClientsE2e : public DaemonE2e {
protected:
    void SetUp() override {
        if (!fs::exists(client_program("claude-code", "claude")) || !fs::exists(client_program("codex", "codex"))) {
            GTEST_SKIP() << "the AI clients are not in the test cache (scripts/fetch-test-deps --ai-clients)";
        }
        DaemonE2e::SetUp();
    }

    std::map<std::string, std::string> client_env() const {
        auto e = env();
        // The clients' launchers are Node.js scripts.
        e["PATH"] = (test::fixture_node().parent_path()).string() + ":" + e["PATH"];
        e["DISABLE_AUTOUPDATER"] = "1";
        return e;
    }
    // `program args...` in the temporary HOME, to its end.
    Ran client(const fs::path& program, const std::vector<std::string>& args) {
        cli::testing::RunOptions options;
        options.env = client_env();
        options.cwd = root_ / "home";
        const pid_t pid =
            cli::testing::spawn_tolvex(args, std::move(options), root_ / "client.out", root_ / "client.err",
                                       program.string());
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0) {
        }
        Ran ran;
        ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        ran.out = slurp(root_ / "client.out");
        ran.err = slurp(root_ / "client.err");
        return ran;
    }
};

TEST_F(AiClientsE2e, CodexListsTheEntryThatInstallWroteAndNotAfterUninstall) {
    fs::create_directories(root_ / "home" / ".codex");
    const Ran install = tolvex(on_data({"mcp", "install", "--client", "codex"}));
    ASSERT_EQ(install.status, 0) << install.out << install.err;

    const fs::path codex = client_program("codex", "codex");
    Ran listed = client(codex, {"mcp", "list", "--json"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    const auto servers = nlohmann::json::parse(listed.out, nullptr, false);
    ASSERT_TRUE(servers.is_array()) << listed.out;
    ASSERT_EQ(servers.size(), 1U) << listed.out;
    EXPECT_EQ(servers[0]["name"], "tolvex");
    EXPECT_EQ(servers[0]["transport"]["command"], "/usr/local/bin/tolvex");
    EXPECT_EQ(servers[0]["transport"]["args"], nlohmann::json::array({"mcp"}));

    const Ran uninstall = tolvex(on_data({"mcp", "uninstall", "--client", "codex"}));
    ASSERT_EQ(uninstall.status, 0) << uninstall.out << uninstall.err;
    listed = client(codex, {"mcp", "list", "--json"});
    EXPECT_EQ(nlohmann::json::parse(listed.out, nullptr, false), nlohmann::json::array()) << listed.out;
}

TEST_F(AiClientsE2e, ClaudeCodeShowsTheEntryAndHealthChecksOurServer) {
    const Ran install = tolvex(on_data({"mcp", "install", "--client", "claude-code"}));
    ASSERT_EQ(install.status, 0) << install.out << install.err;

    const fs::path claude = client_program("claude-code", "claude");
    const Ran shown = client(claude, {"mcp", "get", "tolvex"});
    EXPECT_EQ(shown.status, 0) << shown.out << shown.err;
    EXPECT_NE(shown.out.find("Command: /usr/local/bin/tolvex\n"), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("Args: mcp\n"), std::string::npos) << shown.out;

    // An entry naming the built program: the client starts it and completes
    // the handshake. No tool is called, so no daemon starts.
    std::ofstream(root_ / "home" / ".claude.json")
        << nlohmann::json{{"mcpServers",
                           {{"tolvex", {{"command", test::kTolvexPath}, {"args", {"--data-dir", data_.string(), "mcp"}}}}}}}
               .dump();
    const Ran listed = client(claude, {"mcp", "list"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_NE(listed.out.find("tolvex: " + std::string(test::kTolvexPath) + " --data-dir " + data_.string() +
                              " mcp - ✔ Connected"),
              std::string::npos)
        << listed.out << listed.err;
    EXPECT_FALSE(fs::exists(data_ / "tolvex.sock"));
}

} // namespace
} // namespace tolvex::e2e
