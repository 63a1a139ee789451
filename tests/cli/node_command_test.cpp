// `tolvex node` against the daemon's own server and Node.js handlers, with
// the release index served from a loopback HTTPS server.

#include "cli/commands/node.hpp"

#include "core/app/parts.hpp"
#include "core/base/json.hpp"
#include "core/daemon/server/served_app.hpp"
#include "core/net/net.hpp"
#include "core/node/manager.hpp"
#include "support/https_server.hpp"
#include "support/stderr_capture.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace tolvex::commands::node {
namespace {

using daemon::testing::ServedApp;

// What a command body printed on standard output while it ran, and its
// outcome (the error's display text, or "ok").
struct NodeRun {
    // A failed connection ends up here as well, through the same display text, so a test that
    // compares with "ok" also notices a daemon it couldn't reach.
    std::string outcome;
    std::string out;
};

// Points descriptor 1 at a temporary file, runs the command through a real client on the served
// socket, then puts the descriptor back and reads the file. Redirecting the descriptor catches
// output however the command writes it, through stdio or directly. The change is process-wide, so
// anything else that prints during the run lands in the captured text too.
NodeRun run_node_body(ServedApp& served, cli::NodeCommand command, bool json) {
    // Text already buffered in stdout belongs to the real output. Without this flush it would be
    // written later, into the temporary file, and show up as the command's own.
    std::fflush(stdout);
    char templ[] = "/tmp/node-out-XXXXXX";
    const int file = ::mkstemp(templ);
    // This copy of the original descriptor 1 is the way back: dup2 below closes the number 1 for
    // its old target.
    const int saved = ::dup(1);
    ::dup2(file, 1);
    // The lambda captures nothing and takes its inputs by value. Parameters are moved into the
    // coroutine's frame and live until it ends, while captures would live in the lambda object.
    auto body = [](std::filesystem::path socket, cli::NodeCommand command,
                   bool json) -> rt::Awaitable<Result<void, AnyError>> {
        auto client = co_await daemon::DaemonClient::connect(std::move(socket));
        if (!client) {
            co_return Err(AnyError(std::move(client).error()));
        }
        // The client is a local of this coroutine, so awaiting here rather than returning the
        // inner awaitable keeps it alive until the command is done.
        co_return co_await execute(*client, std::move(command), json);
    };
    auto result = served.wait(body(served.socket(), std::move(command), json));
    // This flush has to come before descriptor 1 is restored. Otherwise the tail of the command's
    // output would still be in the stdio buffer and go to the real standard output, missing from
    // the result.
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
    ::close(file);
    // The file is opened again by its path, so reading starts at the beginning whatever offset the
    // writes left behind.
    std::ifstream in(templ, std::ios::binary);
    NodeRun run{result ? "ok" : result.error().display(),
                std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>())};
    std::filesystem::remove(templ);
    return run;
}

// 700 releases, newest first; every third an LTS line with a codename,
// every fifth a security release.
std::string release_index() {
    // Built so that expected rows can be worked out from the index i: i = 0 gives v700.0.0 with
    // npm 10.0.0, both LTS and security; i = 1 gives v699.0.0 with neither; i = 699 gives v1.0.0.
    auto index = json::Value::array();
    for (int i = 0; i < 700; ++i) {
        auto entry = json::Value::object();
        entry["version"] = "v" + std::to_string(700 - i) + ".0.0";
        entry["date"] = "2024-01-01";
        entry["npm"] = "10.0." + std::to_string(i);
        // The field has two types, a codename string or the boolean false, and a reader has to
        // accept both.
        entry["lts"] = i % 3 == 0 ? json::Value("Iron") : json::Value(false);
        entry["security"] = i % 5 == 0;
        index.push_back(std::move(entry));
    }
    return json::to_compact(index);
}

// Starts a daemon whose Node.js manager takes its index and end-of-life data from the loopback
// server, so the tests need no outside network. Members are destroyed in reverse order, which puts
// the app before the server it fetches from.
class NodeCommandLive : public ::testing::Test {
protected:
    void SetUp() override {
        // Both documents are in place before the app is built, so they can be fetched from the
        // moment it starts.
        server.serve_bytes("/dist/index.json", release_index());
        server.serve_bytes("/api/nodejs.json", R"([{"cycle":"22","eol":"2027-04-30"}])");
        // The callback swaps in a manager with the loopback origins and records the runtimes
        // directory, which install_runtime and the path checks depend on.
        served = std::make_unique<ServedApp>([this](app::Tolvex& app) {
            runtimes = app.data_dir().node_runtime_dir();
            ::tolvex::node::NodeManager::Origins origins;
            origins.dist_base = server.url("/dist");
            origins.eol_url = server.url("/api/nodejs.json");
            app.parts().node.emplace(::tolvex::node::NodeManager::create(runtimes, origins).value());
        });
        // The server's certificate comes from the test's own CA, which no system store knows. The
        // setting is shared by the process, so TearDown empties it again.
        net::set_supply_chain_extra_roots({ca.ca_pem});
        // A fatal failure here makes GoogleTest skip the test body, but TearDown still runs.
        ASSERT_TRUE(served->ready());
    }
    void TearDown() override {
        // The daemon goes first, while the extra root is still in force for whatever it may be
        // fetching.
        served.reset();
        net::set_supply_chain_extra_roots({});
    }

    // A directory with a placeholder bin/node counts as an installed runtime here. The file is
    // plain text and can't be run, so this suits listing, removing and already-installed checks.
    // The name carries the leading "v".
    void install_runtime(const std::string& name) {
        std::filesystem::create_directories(runtimes / name / "bin");
        std::ofstream(runtimes / name / "bin" / "node") << "node";
    }

    test::StderrCapture err;
    test::TestCa ca = test::TestCa::create();
    // Must stay below ca, because members are initialised in declaration order and the server is
    // constructed from it.
    test::HttpsServer server{ca};
    std::filesystem::path runtimes;
    std::unique_ptr<ServedApp> served;
};

TEST_F(NodeCommandLive, ListShowsTheInstalledRuntimes) {
    auto empty = run_node_body(*served, {cli::NodeCommand::List{}}, false);
    EXPECT_EQ(empty.outcome, "ok");
    EXPECT_EQ(empty.out, "No Node.js versions installed.\n");
    EXPECT_EQ(run_node_body(*served, {cli::NodeCommand::List{}}, true).out, "[]\n");

    // These appear while the daemon is running and after it has reported an empty list, so the
    // next listing has to notice them without a restart.
    install_runtime("v22.3.1");
    install_runtime("v20.14.0");
    auto table = run_node_body(*served, {cli::NodeCommand::List{}}, false);
    EXPECT_EQ(table.outcome, "ok");
    const std::string newer = (runtimes / "v22.3.1").string();
    const std::string older = (runtimes / "v20.14.0").string();
    // The longest version, v20.14.0, sets the column width at eight, so v22.3.1 gets one space of
    // padding plus the two-space gap.
    EXPECT_EQ(table.out, " VERSION   PATH\n v22.3.1   " + newer + "\n v20.14.0  " + older + "\n");

    auto listed = run_node_body(*served, {cli::NodeCommand::List{}}, true);
    const auto document = json::parse(listed.out).value();
    ASSERT_EQ(document.size(), 2U) << listed.out;
    EXPECT_EQ(json::to_compact(document[0]["version"]), R"({"major":22,"minor":3,"patch":1})");
    EXPECT_EQ(document[0]["path"], newer);
    EXPECT_EQ(listed.out.back(), '\n');
}

TEST_F(NodeCommandLive, AvailableShowsTwentyReleasesAndHowManyThereWere) {
    auto table = run_node_body(*served, {cli::NodeCommand::Available{false}}, false);
    ASSERT_EQ(table.outcome, "ok");
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < table.out.size();) {
        const auto nl = table.out.find('\n', at);
        lines.push_back(table.out.substr(at, nl - at));
        at = nl + 1;
    }
    // One header, twenty releases and the closing count make 22 lines.
    ASSERT_EQ(lines.size(), 22U) << table.out;
    EXPECT_EQ(lines[0], " VERSION   DATE        NPM      LTS  SECURITY");
    EXPECT_EQ(lines[1], " v700.0.0  2024-01-01  10.0.0   LTS  yes");
    // Index 1 is divisible by neither 3 nor 5, so both last cells are empty and the row ends
    // without trailing blanks.
    EXPECT_EQ(lines[2], " v699.0.0  2024-01-01  10.0.1");
    EXPECT_EQ(lines[20], " v681.0.0  2024-01-01  10.0.19");
    EXPECT_EQ(lines[21], "  ... (showing 20 of 700)");

    auto json_out = run_node_body(*served, {cli::NodeCommand::Available{false}}, true);
    const auto document = json::parse(json_out.out).value();
    ASSERT_EQ(document.size(), 20U);
    EXPECT_EQ(document[19]["version"], "v681.0.0");
    // The JSON form is cut to twenty too, but the count line is left out since it would break the
    // document.
    EXPECT_EQ(json_out.out.find("showing"), std::string::npos);

    // Only LTS lines: every row says so, and no codename is shown.
    auto lts = run_node_body(*served, {cli::NodeCommand::Available{true}}, false);
    ASSERT_EQ(lts.outcome, "ok");
    EXPECT_EQ(lts.out.find("Iron"), std::string::npos);
    std::size_t rows = 0;
    for (std::size_t at = lts.out.find('\n') + 1; at < lts.out.size(); at = lts.out.find('\n', at) + 1) {
        const auto line = lts.out.substr(at, lts.out.find('\n', at) - at);
        // The lowercase "v" picks out release rows: the header starts with " VERSION" and the
        // count line with two spaces.
        if (line.rfind(" v", 0) == 0) {
            ++rows;
            EXPECT_NE(line.find("  LTS"), std::string::npos) << line;
        }
    }
    EXPECT_EQ(rows, 20U);
    // The LTS filter runs before the cut to twenty. Multiples of 3 from 0 to 699 number 699 / 3 +
    // 1 = 234.
    EXPECT_NE(lts.out.find("(showing 20 of 234)"), std::string::npos) << lts.out;
}

// A version is read as `node install` reads it: a major or major.minor line
// names the newest installed runtime of that line, which is the one removed
// and named.
TEST_F(NodeCommandLive, RemoveReadsTheVersionAsInstallDoesAndNamesWhatItRemoved) {
    install_runtime("v22.3.0");
    auto missing = run_node_body(*served, {cli::NodeCommand::Remove{"v22.4.0"}}, false);
    // A well-formed version that isn't installed gives -32000, while text that can't be used as a
    // version gives -32602, the JSON-RPC code for invalid params.
    EXPECT_EQ(missing.outcome, "daemon error [-32000]: version not installed: v22.4.0");
    EXPECT_EQ(missing.out, "");
    auto bad = run_node_body(*served, {cli::NodeCommand::Remove{"latest"}}, true);
    EXPECT_EQ(bad.outcome, "daemon error [-32602]: failed to parse version string: latest");
    EXPECT_EQ(bad.out, "");

    auto removed = run_node_body(*served, {cli::NodeCommand::Remove{"v22.3.0"}}, true);
    EXPECT_EQ(removed.outcome, "ok");
    EXPECT_EQ(removed.out, "{\n  \"removed\": \"v22.3.0\"\n}\n");
    EXPECT_FALSE(std::filesystem::exists(runtimes / "v22.3.0"));

    // Nothing is installed at this point, yet the answer concerns the word itself, so "lts" is
    // refused before installed runtimes matter.
    auto lts = run_node_body(*served, {cli::NodeCommand::Remove{"lts"}}, false);
    EXPECT_EQ(lts.outcome, "daemon error [-32602]: name the version to remove by its number, not \"lts\"");

    install_runtime("v20.1.0");
    // The leading space and the missing "v" are both accepted, and the output shows the full name
    // of what was removed.
    auto text = run_node_body(*served, {cli::NodeCommand::Remove{" 20.1.0"}}, false);
    EXPECT_EQ(text.outcome, "ok");
    EXPECT_EQ(text.out, "ok Removed Node.js v20.1.0\n");

    // Minor numbers must compare as numbers: 23 is above 4, although "v22.4.0" sorts after
    // "v22.23.5" as text.
    install_runtime("v22.23.5");
    install_runtime("v22.4.0");
    install_runtime("v21.9.0");
    // The order matters. "22" takes v22.23.5 first, then "v22.4" takes v22.4.0, which leaves no
    // runtime of major 22 for the check after the loop.
    for (const auto& [typed, gone] : {std::pair{"22", "v22.23.5"}, std::pair{"v22.4", "v22.4.0"}}) {
        auto line = run_node_body(*served, {cli::NodeCommand::Remove{typed}}, false);
        EXPECT_EQ(line.outcome, "ok") << typed;
        EXPECT_EQ(line.out, std::string("ok Removed Node.js ") + gone + "\n");
        EXPECT_FALSE(std::filesystem::exists(runtimes / gone));
    }
    EXPECT_TRUE(std::filesystem::exists(runtimes / "v21.9.0"));
    auto none = run_node_body(*served, {cli::NodeCommand::Remove{"22"}}, false);
    EXPECT_EQ(none.outcome, "daemon error [-32000]: no installed Node.js version matches \"22\"");
}

// An install of a version already in place says so instead of "Installed".
TEST_F(NodeCommandLive, AnInstallOfAVersionInPlaceSaysItIsAlreadyInstalled) {
    // The index has a single release of major 22, v22.0.0 at i = 678, so "22" can mean no other
    // version than the one put in place here.
    install_runtime("v22.0.0");
    auto again = run_node_body(*served, {cli::NodeCommand::Install{"22"}}, false);
    EXPECT_EQ(again.outcome, "ok");
    EXPECT_EQ(again.out, "ok Node.js v22.0.0 is already installed\n");
}

// An install whose index fetch fails says what to check, by the cause,
// instead of the daemon's protocol code: a host that answered was reached
// (the network is not at fault); one that cannot be reached is the
// end-to-end offline case.
TEST_F(NodeCommandLive, AnInstallThatCannotFetchTheIndexSaysWhatToCheckByCause) {
    struct Row {
        int status;
        std::string advice;
    };
    for (const Row& row : {Row{404, "The host has no such file: check the version asked for (22)."},
                           Row{503, "The host failed to answer: try `tolvex node install 22` again later."}}) {
        SCOPED_TRACE(row.status);
        // The index path now answers with the failing status, and no runtime is installed that
        // could satisfy "22" instead.
        server.serve_bytes("/dist/index.json", "gone", row.status);
        auto failed = run_node_body(*served, {cli::NodeCommand::Install{"22"}}, false);
        EXPECT_EQ(failed.outcome.find("daemon error"), std::string::npos) << failed.outcome;
        EXPECT_TRUE(failed.outcome.starts_with("download failed: ")) << failed.outcome;
        EXPECT_TRUE(failed.outcome.ends_with("\n  " + row.advice)) << failed.outcome;
        // The host did answer in both rows, so the message must not send the user to look at their
        // connection.
        EXPECT_EQ(failed.outcome.find("network"), std::string::npos) << failed.outcome;
    }
}

TEST(NodeAvailable, EntriesOfOtherShapesLeaveTheirCellsEmpty) {
    std::vector<json::Value> releases{
        json::parse(R"({"version":"v1.0.0","lts":true,"security":"yes","npm":7})").value(),
        json::Value("not an object"),
    };
    // The boolean true counts as LTS even without a codename, while a string for security and a
    // number for npm leave blanks. The entry that isn't an object still takes up a row, which is
    // the empty line at the end.
    EXPECT_EQ(render_available(releases), " VERSION  DATE  NPM  LTS  SECURITY\n v1.0.0              LTS\n\n");
    EXPECT_EQ(render_available({}), " VERSION  DATE  NPM  LTS  SECURITY\n");
}

} // namespace
} // namespace tolvex::commands::node
