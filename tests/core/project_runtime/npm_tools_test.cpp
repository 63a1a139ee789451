// The daemon's managed npm-tool installer against the loopback registry
// stand-in: versions chosen from the stand-in's documents, installed by the
// fixture Node.js's own npm, and the failures in the words a start shows.

#include "core/npm/record.hpp"
#include "core/projects/runtime/npm_tools.hpp"
#include "core/process/child.hpp"
#include "core/projects/runtime/start_support.hpp"

#include "support/https_server.hpp"
#include "support/io_threads.hpp"
#include "support/kept_progress.hpp"
#include "support/scoped_env.hpp"
#include "support/stand_ins.hpp"
#include "support/tar_gz.hpp"
#include "support/test_deps.hpp"
#include "support/tmp_dir.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>


namespace tolvex::projects {
namespace {

namespace fs = std::filesystem;

// The fixture Node.js, and a registry stand-in that both the document
// fetches (through SSL_CERT_FILE) and the runtime's npm trust and reach.
class NpmToolInstallerTest : public ::testing::Test {
protected:
    NpmToolInstallerTest() {
        ca_.write_ca(tmp_ / "ca.pem");
        runtime_.version = node::NodeVersion{22, 23, 5};
        runtime_.path = ::tolvex::test::test_dep("node/runtime");
        env_ = ::tolvex::test::registry_client_env(registry_, tmp_ / "ca.pem", tmp_.path());
        env_["PATH"] = (runtime_.path / "bin").string() + ":/usr/bin:/bin";
    }

    // A package `name`@`version` whose bin.js prints its version.
    fs::path publish_tool(const std::string& name, const std::string& version) {
        const nlohmann::json manifest = {{"name", name}, {"version", version}, {"bin", {{name, "bin.js"}}}};
        const fs::path archive = tmp_ / "packs" / (name + "-" + version + ".tgz");
        fs::create_directories(archive.parent_path());
        EXPECT_TRUE(::tolvex::test::make_tar_gz(archive, {{"package/package.json", ::tolvex::test::TarEntry::File, manifest.dump()},
                                                {"package/bin.js", ::tolvex::test::TarEntry::File,
                                                 "console.log('" + version + "');\n", 0755}}));
        registry_.add(archive, name, version, {{"bin", {{name, "bin.js"}}}});
        return archive;
    }

    fs::path dest(const std::string& tool, const std::string& version) const {
        return tmp_ / "tools" / "node" / "v22.23.5" / tool / version;
    }

    Result<std::string, ToolNotInstallable> resolve(NpmToolInstaller& installer, const std::string& tool,
                                                    std::vector<std::string> candidates, pm::VersionWant want) {
        return runners_.run(installer.resolve_version(tool, std::move(candidates), runtime_.version, std::move(want)));
    }

    Result<void, ToolInstallError> install(NpmToolInstaller& installer, const std::string& tool,
                                           const std::string& version) {
        return runners_.run(installer.install(runtime_, env_, tool, version, dest(tool, version), progress_));
    }

    ::tolvex::test::TmpDir tmp_;
    ::tolvex::test::TestCa ca_ = ::tolvex::test::TestCa::create();
    ::tolvex::test::HttpsServer server_{ca_};
    ::tolvex::test::RegistryStandIn registry_{server_};
    ::tolvex::test::ScopedEnv trust_{"SSL_CERT_FILE", (tmp_ / "ca.pem").string()};
    node::InstalledNode runtime_;
    std::map<std::string, std::string> env_;
    ::tolvex::test::KeptProgress<ProgressReporter> progress_;
    // Before the pool: a job's completion the pool still holds refers to
    // this context's executor, so the pool must go first.
    boost::asio::io_context io_;
    boost::asio::thread_pool pool_{2};
    ::tolvex::test::IoThreads runners_{io_};
};

// The real yarns from the cache, published side by side as a project's
// yarn finds them: yarn 1 chosen by range from "yarn", and Berry at the
// exact version a "packageManager" declaration names, found under its
// scoped package after "yarn" has none. Each is installed, proved,
// recorded and answers its version under the cached Node.js; the
// installer's own progress reaches the caller's reporter.
TEST_F(NpmToolInstallerTest, ResolvesAndInstallsRealYarns) {
    registry_.add(::tolvex::test::test_dep("packages/yarn-1.22.22.tgz"), "yarn", "1.22.22",
                  {{"bin", {{"yarn", "bin/yarn.js"}, {"yarnpkg", "bin/yarn.js"}}}, {"engines", {{"node", ">=4.0.0"}}}});
    registry_.add(::tolvex::test::test_dep("packages/yarnpkg-cli-dist-4.12.0.tgz"), "@yarnpkg/cli-dist", "4.12.0",
                  {{"bin", {{"yarn", "bin/yarn.js"}, {"yarnpkg", "bin/yarn.js"}}},
                   {"engines", {{"node", ">=18.12.0"}}}});
    struct YarnCase {
        pm::VersionWant want;
        std::string version;
        std::string package;
        fs::path program;
        std::optional<std::string> engines;
    };
    const std::vector<YarnCase> cases = {
        {pm::VersionWant::range("^1"), "1.22.22", "yarn", "node_modules/yarn/bin/yarn.js", ">=4.0.0"},
        {pm::VersionWant::exact("4.12.0"), "4.12.0", "@yarnpkg/cli-dist", "node_modules/@yarnpkg/cli-dist/bin/yarn.js",
         ">=18.12.0"},
    };
    NpmToolInstaller installer(pool_, registry_.url());
    std::vector<std::string> reported;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        auto version = resolve(installer, "yarn", {"yarn", "@yarnpkg/cli-dist"}, c.want);
        ASSERT_TRUE(version) << version.error().debug;
        EXPECT_EQ(*version, c.version);
        const fs::path dir = dest("yarn", c.version);
        EXPECT_FALSE(installer.has_install(dir));

        auto installed = install(installer, "yarn", c.version);
        ASSERT_TRUE(installed) << installed.error().display;
        EXPECT_TRUE(installer.has_install(dir));
        const auto record = npm::read_record(dir);
        ASSERT_TRUE(record);
        EXPECT_EQ(record->tool, "yarn");
        EXPECT_EQ(record->package, c.package);
        EXPECT_EQ(record->version, c.version);
        EXPECT_EQ(record->program, c.program);
        EXPECT_TRUE(record->runs_on_node);
        EXPECT_EQ(record->engines_node, c.engines);
        reported.push_back("Verifying yarn " + c.version + " runs...");
        EXPECT_EQ(progress_.messages(), reported);

        // What the record names is the yarn asked for.
        process::ChildCommand yarn;
        yarn.program = (runtime_.path / "bin" / "node").string();
        yarn.args = {(dir / record->program).string(), "--version"};
        yarn.env = env_;
        yarn.cwd = tmp_.path();
        auto ran = process::run_to_completion_blocking(std::move(yarn));
        ASSERT_TRUE(ran) << ran.error().display();
        EXPECT_EQ(ran->status.code, 0);
        EXPECT_EQ(ran->stdout_text, c.version + "\n");

        // A record whose program is gone is no install.
        fs::remove(dir / record->program);
        EXPECT_FALSE(installer.has_install(dir));
    }
}

// A version nobody resolved through this installer is looked up exactly
// among the tool's usual packages and installed.
TEST_F(NpmToolInstallerTest, InstallsAVersionItDidNotResolve) {
    publish_tool("x", "1.0.0");
    publish_tool("x", "2.0.0");
    NpmToolInstaller installer(pool_, registry_.url());
    auto installed = install(installer, "x", "1.0.0");
    ASSERT_TRUE(installed) << installed.error().display;
    const auto record = npm::read_record(dest("x", "1.0.0"));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->version, "1.0.0");

    auto missing = install(installer, "x", "3.0.0");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display, "no package publishes 3.0.0 (looked at x)");
    EXPECT_FALSE(missing.error().npm_failed);
}

// Why nothing can be installed, in the sentence shown and the debug form
// logged.
TEST_F(NpmToolInstallerTest, RefusalsCarryTheSentenceAndTheReason) {
    publish_tool("x", "1.0.0");
    NpmToolInstaller installer(pool_, registry_.url());
    auto none = resolve(installer, "x", {"x", "y"}, pm::VersionWant::range("^2"));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "no package publishes ^2 (looked at x, y)");
    EXPECT_EQ(none.error().debug, R"(NoSuchVersion { want: "^2", candidates: ["x", "y"] })");

    // Nothing listens on the stand-in's port once a second server is gone.
    std::string unreachable;
    {
        ::tolvex::test::HttpsServer gone(ca_);
        unreachable = gone.url("/");
    }
    NpmToolInstaller nowhere(pool_, unreachable);
    auto offline = resolve(nowhere, "x", {"x"}, pm::VersionWant::latest());
    ASSERT_FALSE(offline);
    EXPECT_EQ(offline.error().message, "Tolvex could not reach the npm registry");
    EXPECT_EQ(offline.error().debug, "RegistryUnreachable");
}

// npm's own failure keeps its exit code and output apart from the text.
TEST_F(NpmToolInstallerTest, NpmFailureKeepsItsExitCode) {
    publish_tool("x", "1.0.0");
    // The archive served differs from the published integrity.
    const nlohmann::json manifest = {{"name", "x"}, {"version", "1.0.0"}, {"description", "other"}};
    const fs::path other = tmp_ / "other.tgz";
    ASSERT_TRUE(::tolvex::test::make_tar_gz(other, {{"package/package.json", ::tolvex::test::TarEntry::File, manifest.dump()}}));
    server_.serve_file("/x/-/x-1.0.0.tgz", other);
    NpmToolInstaller installer(pool_, registry_.url());
    ASSERT_TRUE(resolve(installer, "x", {"x"}, pm::VersionWant::exact("1.0.0")));

    auto failed = install(installer, "x", "1.0.0");
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().npm_failed);
    ASSERT_TRUE(failed.error().npm_exit_code);
    EXPECT_NE(*failed.error().npm_exit_code, 0);
    EXPECT_EQ(failed.error().display, "npm install failed: " + failed.error().npm_output);
    EXPECT_FALSE(fs::exists(dest("x", "1.0.0")));
}

TEST(DescribeNotInstallable, EachReasonHasItsSentence) {
    using R = npm::NotInstallable;
    const std::vector<std::pair<R, std::string>> cases = {
        {R{R::NoSuchVersion{"the newest published", {"yarn", "@yarnpkg/cli-dist"}}},
         "no package publishes the newest published (looked at yarn, @yarnpkg/cli-dist)"},
        {R{R::NoRunnableShape{"tool"}}, "tool publishes nothing Tolvex can run without an install script"},
        {R{R::NotManaged{"bun"}}, "Tolvex does not install bun"},
        {R{R::RegistryUnreachable{}}, "Tolvex could not reach the npm registry"},
        {R{R::NodeTooOld{"wrangler", "4.173.1", ">=22.19", "v20.11.1"}},
         "wrangler 4.173.1 needs Node >=22.19, and this project runs Node v20.11.1"},
    };
    for (const auto& [reason, sentence] : cases) {
        EXPECT_EQ(start_support::describe_not_installable(reason), sentence) << reason.debug();
    }
}

} // namespace
} // namespace tolvex::projects
