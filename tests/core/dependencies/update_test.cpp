// Updates run the project's package manager as a child with exactly the
// given environment and stream every output line to the caller.

#include "core/dependencies/update/update.hpp"
#include "core/runtime/blocking.hpp"

#include "support/https_server.hpp"
#include "support/io_threads.hpp"
#include "support/stand_ins.hpp"
#include "support/tar_gz.hpp"
#include "support/test_deps.hpp"
#include "support/tmp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/io_context.hpp>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace tolvex::dependencies {
namespace {

namespace fs = std::filesystem;
using pm::CanonicalAction;

// A file that cannot be opened reads as an empty string; installed_left_version relies on this to
// report a package that is not there.
std::string read_text_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_executable(const fs::path& path, const std::string& text) {
    // The temporary stream closes the file before the script is run. Linux refuses to execute a
    // file that is still open for writing.
    std::ofstream(path) << text;
    ::chmod(path.c_str(), 0755);
}

pm::PmInvocation invocation_for(frameworks::PackageManager manager, fs::path program) {
    pm::PmInvocation inv;
    inv.resolved.manager = manager;
    // The empty second field means that no arguments come between the program and the action; the
    // pnpm test puts a script path there.
    inv.tool = toolchain::ToolResolution{std::move(program), {}, toolchain::ToolSource::ProjectBin};
    return inv;
}

// What one update left behind: its outcome, the lines passed to the callback and the messages sent
// to the log channel.
struct UpdateRun {
    Result<void, DependencyError> result;
    std::vector<std::string> lines;
    std::vector<std::string> log;
};

// Runs updates in a fresh project directory. runners_ is declared last so that its threads are
// gone before the pool and io context are destroyed.
class Update : public ::testing::Test {
protected:
    void SetUp() override {
        project_ = tmp_ / "project";
        fs::create_directories(project_);
    }

    UpdateRun run(pm::PmInvocation inv, CanonicalAction action, std::map<std::string, std::string> env) {
        auto [tx, rx] = rt::channel<logs::LogEntry>(64);
        auto manager = DependencyManager::with_log_sender(pool_, tx);
        EXPECT_TRUE(manager);
        // The callback shares ownership of the vector, so the lines stay valid however long the
        // update keeps the callback.
        auto lines = std::make_shared<std::vector<std::string>>();
        // The push takes no lock, so it relies on lines being delivered one at a time.
        UpdateLineCallback on_line = [lines](std::string line) { lines->push_back(std::move(line)); };
        auto result = runners_.run(run_update(*manager, project_, std::move(inv), std::move(action), std::move(env),
                                              std::move(on_line)));
        UpdateRun out{std::move(result), *lines, {}};
        // Nothing reads the channel during the run; what has collected is drained here, and the
        // loop ends at the first empty read without waiting.
        while (auto entry = rx.try_recv()) {
            out.log.push_back(entry->message);
        }
        return out;
    }

    test::TmpDir tmp_;
    fs::path project_;
    boost::asio::io_context io_;
    rt::BlockingPool pool_{2};
    test::IoThreads runners_{io_};
};

TEST_F(Update, StreamsBothOutputsThenReportsCompletion) {
    // Prints on both streams, a secret, a line that is not UTF-8 followed by
    // more output, its environment and whatever its standard input holds.
    write_executable(tmp_ / "pm", "#!/bin/sh\n"
                                  "echo \"out $*\"\n"
                                  "echo 'err line' >&2\n"
                                  "echo 'id AKIA" "ABCDEFGHIJKLMNOP ok'\n"
                                  "printf 'bad \\377\\376 bytes\\n' >&2\n"
                                  "echo 'after bad'\n"
                                  "echo \"env $(env | sort | tr '\\n' ' ')\"\n"
                                  "echo \"stdin [$(cat)]\"\n"
                                  "printf 'no newline at end'\n");
    // The child is given just these two variables. PATH is needed for the script's env, sort, tr
    // and cat.
    const auto out = run(invocation_for(frameworks::PackageManager::Npm, tmp_ / "pm"),
                         {CanonicalAction::Update{{"react"}}}, {{"PATH", "/usr/bin:/bin"}, {"ONLY", "this"}});
    ASSERT_TRUE(out.result) << out.result.error().display();
    ASSERT_GE(out.lines.size(), 2u);
    // The first and last lines come from the update itself and frame the child's output.
    EXPECT_EQ(out.lines.front(), "Running " + (tmp_ / "pm").string() + " update react...");
    EXPECT_EQ(out.lines.back(), "Update complete.");
    // Looks for a whole line anywhere in the output. Standard output and standard error are
    // separate streams, so no order between their lines is assumed.
    auto has = [&](const std::string& line) {
        return std::find(out.lines.begin(), out.lines.end(), line) != out.lines.end();
    };
    EXPECT_TRUE(has("out update react"));
    EXPECT_TRUE(has("err line"));
    // The bytes written as \377 and \376 are never valid in UTF-8. Each becomes one replacement
    // character, EF BF BD, and the rest of the line survives.
    EXPECT_TRUE(has("bad \xEF\xBF\xBD\xEF\xBF\xBD bytes"));
    EXPECT_TRUE(has("after bad"));
    // cat sees the end of input at once. A standard input left open could make the script wait
    // forever.
    EXPECT_TRUE(has("stdin []"));
    // The last piece of output has no newline and must still be delivered when the stream ends.
    EXPECT_TRUE(has("no newline at end"));
    bool secret_masked = false;
    for (const auto& line : out.lines) {
        EXPECT_EQ(line.find("AKIA" "ABCDEFGHIJKLMNOP"), std::string::npos) << line;
        // The text around the secret must remain. Without this check, dropping the whole line
        // would pass as well.
        secret_masked = secret_masked || (line.starts_with("id ") && line.ends_with(" ok"));
        if (line.starts_with("env ")) {
            // Only what was given, plus what the shell itself sets.
            EXPECT_NE(line.find("ONLY=this"), std::string::npos) << line;
            EXPECT_EQ(line.find("HOME="), std::string::npos) << line;
        }
    }
    EXPECT_TRUE(secret_masked);
    ASSERT_FALSE(out.log.empty());
    EXPECT_EQ(out.log.front(), "[deps] spawn " + (tmp_ / "pm").string() + " update react in " + project_.string());
}

TEST_F(Update, FailuresNameTheCommand) {
    write_executable(tmp_ / "fails", "#!/bin/sh\necho nope >&2\nexit 1\n");
    // The shell kills itself with a signal, so there is no exit code to report and the message
    // carries -1.
    write_executable(tmp_ / "killed", "#!/bin/sh\nkill -KILL $$\n");
    const std::map<std::string, std::string> env{{"PATH", "/usr/bin:/bin"}};

    auto failed = run(invocation_for(frameworks::PackageManager::Npm, tmp_ / "fails"),
                      {CanonicalAction::Update{{"a", "b"}}}, env);
    ASSERT_FALSE(failed.result);
    EXPECT_EQ(failed.result.error().display(), "update failed: " + (tmp_ / "fails").string() + " update a b exited with code 1");
    // After a failure the child's own last line stays last; no completion line follows it.
    EXPECT_EQ(failed.lines.back(), "nope");
    EXPECT_EQ(failed.log.back(), "[deps] " + (tmp_ / "fails").string() + " update a b exited with code 1 in " +
                                      project_.string());

    auto killed = run(invocation_for(frameworks::PackageManager::Pnpm, tmp_ / "killed"),
                      {CanonicalAction::UpdateAll{}}, env);
    ASSERT_FALSE(killed.result);
    // UpdateAll names no packages, so the command reads just update.
    EXPECT_EQ(killed.result.error().display(), "update failed: " + (tmp_ / "killed").string() + " update exited with code -1");

    // The path does not exist, so the child cannot start. The error says the program was not found
    // and gives no exit code.
    auto missing = run(invocation_for(frameworks::PackageManager::Npm, "/x/npm"), {CanonicalAction::UpdateAll{}}, env);
    ASSERT_FALSE(missing.result);
    EXPECT_EQ(missing.result.error().display(), "update failed: /x/npm was not found.");
    EXPECT_EQ(missing.log.back(), "[deps] /x/npm not found on PATH for " + project_.string());
}

TEST_F(Update, AnUnresolvedManagerStartsNothing) {
    pm::PmInvocation inv;
    inv.resolved.manager = frameworks::PackageManager::Pnpm;
    toolchain::Unresolved unresolved;
    unresolved.program = "pnpm";
    unresolved.project_dir = project_;
    unresolved.searched.push_back({toolchain::SearchedPlace::Dir{project_ / "node_modules/.bin"}});
    unresolved.searched.push_back({toolchain::SearchedPlace::UserPath{1}});
    // tool holds either a resolution or, as here, the record of a failed search, from which the
    // error text is built: the directory searched and the number of PATH entries.
    inv.tool = unresolved;
    const auto out = run(inv, {CanonicalAction::UpdateAll{}}, {});
    ASSERT_FALSE(out.result);
    EXPECT_EQ(out.result.error().kind(), DependencyError::Kind::ToolNotFound);
    EXPECT_EQ(out.result.error().display(),
              "Couldn't find pnpm. Tolvex looked in " + (project_ / "node_modules/.bin").string() +
                  " and your PATH (1 entry).");
    // Not even the opening Running line is sent, because the run ends before a command exists.
    EXPECT_TRUE(out.lines.empty());
    EXPECT_TRUE(out.log.empty());
}

TEST_F(Update, PackageNamesAreCheckedBeforeAnythingRuns) {
    write_executable(tmp_ / "pm", "#!/bin/sh\necho ran\n");
    const auto inv = invocation_for(frameworks::PackageManager::Npm, tmp_ / "pm");
    // A leading dash could be taken for an option and ../x for a path. In the first action react
    // is a valid name, yet one bad name rejects the whole update.
    for (const auto& action : {CanonicalAction{CanonicalAction::Update{{"react", "--global"}}},
                               CanonicalAction{CanonicalAction::Pin{"../x", "1.0.0", false}}}) {
        const auto out = run(inv, action, {{"PATH", "/usr/bin:/bin"}});
        ASSERT_FALSE(out.result);
        EXPECT_EQ(out.result.error().kind(), DependencyError::Kind::InvalidName);
        // Neither the Running line nor the script's ran may appear, so the check comes before the
        // spawn.
        EXPECT_TRUE(out.lines.empty());
    }
}

TEST_F(Update, YarnDialectFollowsTheRunningVersion) {
    struct Case {
        std::string version;
        std::string yarnrc;
        std::string command;
    };
    // Yarn 1 upgrades with upgrade, later majors with up -R. The version that yarn reports decides
    // first; without one, a .yarnrc.yml selects the newer form and its absence the older.
    const std::vector<Case> cases = {
        {"1.22.19", "", "upgrade left"},
        {"4.1.0", "", "up -R left"},
        // No version answer: the project's declarations decide.
        {"", "nodeLinker: node-modules\n", "up -R left"},
        {"", "", "upgrade left"},
    };
    for (const auto& c : cases) {
        // All cases share one project directory, so the file of an earlier case must go first.
        // Removing a file that is not there is no error.
        fs::remove(project_ / ".yarnrc.yml");
        if (!c.yarnrc.empty()) {
            std::ofstream(project_ / ".yarnrc.yml") << c.yarnrc;
        }
        // The script answers --version with the case's version, or fails with exit 3 when there is
        // none; the exit 0 behind it is then not reached. Any other call prints its arguments,
        // which shows the dialect chosen.
        write_executable(tmp_ / "yarn", "#!/bin/sh\nif [ \"$1\" = --version ]; then " +
                                            (c.version.empty() ? std::string("exit 3") : "echo " + c.version) +
                                            "; exit 0; fi\necho \"args $*\"\n");
        const auto out = run(invocation_for(frameworks::PackageManager::Yarn, tmp_ / "yarn"),
                             {CanonicalAction::Update{{"left"}}}, {{"PATH", "/usr/bin:/bin"}});
        ASSERT_TRUE(out.result) << c.version;
        EXPECT_NE(std::find(out.lines.begin(), out.lines.end(), "args " + c.command), out.lines.end())
            << c.version << " " << c.yarnrc;
    }
}

// A registry stand-in serving left@1.0.0, 1.1.0 and 2.0.0, and the child
// environment that reaches it with the fixture runtime first on PATH.
struct LeftRegistry {
    // Each of these three members is built from the one before it, so their order must stay.
    test::TestCa ca = test::TestCa::create();
    test::HttpsServer server{ca};
    test::RegistryStandIn registry{server};
    std::map<std::string, std::string> env;

    explicit LeftRegistry(const fs::path& tmp) {
        ca.write_ca(tmp / "ca.pem");
        for (const char* version : {"1.0.0", "1.1.0", "2.0.0"}) {
            const fs::path tarball = tmp / (std::string("left-") + version + ".tgz");
            const std::string manifest =
                nlohmann::json{{"name", "left"}, {"version", version}, {"main", "index.js"}}.dump();
            // npm package archives keep their files under a top-level package directory, so the
            // entries need that prefix.
            EXPECT_TRUE(test::make_tar_gz(tarball, {{"package/package.json", test::TarEntry::File, manifest},
                                                    {"package/index.js", test::TarEntry::File, "module.exports = 1;\n"}}));
            registry.add(tarball, "left", version, nlohmann::json::object());
        }
        // The tag points outside ^1.0.0. An update that ends at 1.1.0 has therefore followed the
        // range and not the tag.
        registry.set_latest("left", "2.0.0");
        env = {
            {"PATH", test::fixture_node().parent_path().string() + ":/usr/bin:/bin"},
            {"HOME", tmp.string()},
            {"npm_config_registry", registry.url()},
            {"npm_config_cache", (tmp / "npm-cache").string()},
            {"npm_config_store_dir", (tmp / "pnpm-store").string()},
            {"npm_config_update_notifier", "false"},
            {"npm_config_audit", "false"},
            {"npm_config_fund", "false"},
            {"NODE_EXTRA_CA_CERTS", (tmp / "ca.pem").string()},
            {"https_proxy", "http://127.0.0.1:1"},
            {"http_proxy", "http://127.0.0.1:1"},
            {"no_proxy", "127.0.0.1"},
        };
    }
};

std::string installed_left_version(const fs::path& project) {
    const auto text = read_text_file(project / "node_modules/left/package.json");
    // With exceptions turned off, empty or broken text gives a discarded value that is not an
    // object, so a missing package reads as (none).
    const auto doc = nlohmann::json::parse(text, nullptr, false);
    return doc.is_object() && doc.contains("version") ? doc["version"].get<std::string>() : "(none)";
}

// A real npm from the fixture runtime pins, then updates a package from the
// registry stand-in within the range package.json allows.
TEST_F(Update, RealNpmUpdatesFromTheRegistryStandIn) {
    const fs::path node_bin = test::fixture_node().parent_path();
    LeftRegistry stand_in(tmp_.path());
    const auto& env = stand_in.env;
    std::ofstream(project_ / "package.json") << R"({"name":"p","private":true,"dependencies":{"left":"^1.0.0"}})";
    const auto npm = invocation_for(frameworks::PackageManager::Npm, node_bin / "npm");
    // Fixes the starting point at 1.0.0 although the range would already admit 1.1.0; otherwise
    // the update would have nothing to do.
    auto pinned = run(npm, {CanonicalAction::Pin{"left", "1.0.0", false}}, env);
    ASSERT_TRUE(pinned.result) << pinned.result.error().display();
    EXPECT_EQ(installed_left_version(project_), "1.0.0");

    // Pinning may rewrite the requirement in package.json. Restoring ^1.0.0 gives the update room
    // to move.
    std::ofstream(project_ / "package.json") << R"({"name":"p","private":true,"dependencies":{"left":"^1.0.0"}})";
    auto updated = run(npm, {CanonicalAction::Update{{"left"}}}, env);
    ASSERT_TRUE(updated.result) << updated.result.error().display();
    EXPECT_EQ(updated.lines.front(), "Running " + (node_bin / "npm").string() + " update left...");
    EXPECT_EQ(updated.lines.back(), "Update complete.");
    // Two lines are the update's own, so a third must come from npm.
    EXPECT_GT(updated.lines.size(), 2u); // npm's own report came through
    EXPECT_EQ(installed_left_version(project_), "1.1.0");
}

// The same with a real pnpm, run the way a managed install runs it: the
// runtime's node with pnpm's entry script.
TEST_F(Update, RealPnpmUpdatesFromTheRegistryStandIn) {
    const fs::path node = test::fixture_node();
    const fs::path pnpm_dir = tmp_ / "pnpm";
    fs::create_directories(pnpm_dir);
    // Stripping one path component drops the archive's top directory, which puts bin/pnpm.cjs
    // directly under pnpm_dir.
    const std::string unpack = "tar -xzf '" + test::test_dep("packages/pnpm-9.15.9.tgz").string() + "' -C '" +
                               pnpm_dir.string() + "' --strip-components=1";
    ASSERT_EQ(std::system(unpack.c_str()), 0);
    LeftRegistry stand_in(tmp_.path());
    // The exact requirement makes the install settle on 1.0.0, even though the registry has newer
    // versions.
    std::ofstream(project_ / "package.json") << R"({"name":"p","private":true,"dependencies":{"left":"1.0.0"}})";

    pm::PmInvocation inv;
    inv.resolved.manager = frameworks::PackageManager::Pnpm;
    // Here node is the program and the pnpm script its first argument, so both appear in the
    // Running line, ahead of the action.
    inv.tool = toolchain::ToolResolution{node, {(pnpm_dir / "bin/pnpm.cjs").string()}, toolchain::ToolSource::ManagedInstall};
    auto installed = run(inv, {CanonicalAction::Install{}}, stand_in.env);
    ASSERT_TRUE(installed.result) << installed.result.error().display() << "\n" << installed.lines.back();
    EXPECT_EQ(installed_left_version(project_), "1.0.0");

    std::ofstream(project_ / "package.json", std::ios::trunc)
        << R"({"name":"p","private":true,"dependencies":{"left":"^1.0.0"}})";
    // The manifest now says ^1.0.0, which admits 1.1.0 but not 2.0.0, so the installed version
    // must move up by exactly one release.
    auto updated = run(inv, {CanonicalAction::Update{{"left"}}}, stand_in.env);
    ASSERT_TRUE(updated.result) << updated.result.error().display();
    EXPECT_EQ(updated.lines.front(),
              "Running " + node.string() + " " + (pnpm_dir / "bin/pnpm.cjs").string() + " update left...");
    EXPECT_EQ(updated.lines.back(), "Update complete.");
    EXPECT_EQ(installed_left_version(project_), "1.1.0");
}

} // namespace
} // namespace tolvex::dependencies
