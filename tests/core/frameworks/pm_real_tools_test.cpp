// The package-manager layer against real tools: the managed pnpm 9, installed
// from the registry stand-in, is what a project declaring it resolves to, the
// translated "add" runs through it with the environment tool resolution
// composes, and the lockfile readers agree with what npm and pnpm themselves
// list for the projects they installed.

#include "core/certs/certs.hpp"
#include "core/dependencies/lockfile.hpp"
#include "core/npm/install/install.hpp"
#include "core/npm/resolve.hpp"
#include "core/pm/pm.hpp"
#include "core/pm/translate.hpp"
#include "core/process/child.hpp"
#include "core/runtime/progress.hpp"
#include "core/toolchain/resolve.hpp"

#include "fixture_files.hpp"
#include "pm_real_tools.hpp"
#include "support/https_server.hpp"
#include "support/io_threads.hpp"
#include "support/scoped_env.hpp"
#include "support/stand_ins.hpp"
#include "support/test_deps.hpp"
#include "support/tmp_dir.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tolvex::pm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class PmRealTools : public ::testing::Test {
protected:
    PmRealTools() : ca_(test::TestCa::create()), server_(ca_), registry_(server_) {
        ca_.write_ca(tmp_ / "ca.pem");
        runtime_.version = node::NodeVersion{22, 23, 5};
        runtime_.path = test::test_dep("node/runtime");
        registry_.add(test::test_dep("packages/pnpm-9.15.9.tgz"), "pnpm", "9.15.9",
                      {{"bin", {{"pnpm", "bin/pnpm.cjs"}, {"pnpx", "bin/pnpx.cjs"}}},
                       {"engines", {{"node", ">=18.12"}}}});
        registry_.add(test::test_dep("packages/pnpm-10.28.2.tgz"), "pnpm", "10.28.2",
                      {{"bin", {{"pnpm", "bin/pnpm.mjs"}, {"pnpx", "bin/pnpx.mjs"}}},
                       {"engines", {{"node", ">=18.12"}}}});
        registry_.add(test::test_dep("packages/yarn-1.22.22.tgz"), "yarn", "1.22.22",
                      {{"bin", {{"yarn", "bin/yarn.js"}, {"yarnpkg", "bin/yarn.js"}}}});
        env_.daemon["PATH"] = (runtime_.path / "bin").string() + ":/usr/bin:/bin";
    }

    // The managed pnpm the project declares, installed as project start does.
    void install_declared_pnpm(const std::string& declared) {
        const auto want = declared_want(declared);
        ASSERT_TRUE(want);
        const test::ScopedEnv trust("SSL_CERT_FILE", (tmp_ / "ca.pem").string());
        auto shape = runners_.run(npm::resolve_shape_from(pool_, registry_.url(), "pnpm",
                                                          npm::candidate_packages("pnpm"), *want,
                                                          npm::Host::current(runtime_.version)));
        ASSERT_TRUE(shape) << shape.error().debug();
        environment::VarMap vars = test::registry_client_env(registry_, tmp_ / "ca.pem", tmp_.path());
        vars["PATH"] = env_.daemon["PATH"];
        rt::SilentProgress silent;
        auto installed = runners_.run(npm::install(pool_, runtime_, environment::ChildEnv(std::move(vars)), "pnpm",
                                                   *shape, data_ / "tools/node/v22.23.5/pnpm" / declared, silent));
        ASSERT_TRUE(installed) << installed.error().display();
    }

    fs::path new_project(const std::string& name, const std::string& manifest) {
        const fs::path dir = tmp_ / name;
        fs::create_directories(dir / ".git");
        test::write_file(dir / "package.json", manifest);
        return dir;
    }

    // What a tool resolved for the project runs with, pointed at the stand-in.
    // The CA comes from the active bundle through tool resolution alone.
    std::map<std::string, std::string> tool_env(const toolchain::ToolContext& ctx,
                                                const toolchain::ToolResolution& tool) const {
        auto env = ctx.child_env(tool);
        for (const auto& [name, value] : test::registry_client_env(registry_, tmp_ / "ca.pem", tmp_.path())) {
            if (name != "NODE_EXTRA_CA_CERTS") {
                env[name] = value;
            }
        }
        return env;
    }

    test::TmpDir tmp_;
    fs::path data_ = tmp_ / "data";
    test::TestCa ca_;
    test::HttpsServer server_;
    test::RegistryStandIn registry_;
    node::InstalledNode runtime_;
    environment::ResolvedEnvironment env_;
    // Before the pool: a job's completion the pool still holds refers to
    // this context's executor, so the pool must go first.
    boost::asio::io_context io_;
    boost::asio::thread_pool pool_{2};
    test::IoThreads runners_{io_};
};

TEST_F(PmRealTools, DeclaredPnpmResolvesToTheManagedCopyAndItsAddRunsForReal) {
    install_declared_pnpm("9.15.9");
    const fs::path project =
        new_project("proj", R"({"name":"proj","private":true,"packageManager":"pnpm@9.15.9"})");
    EXPECT_EQ(resolve_pm(std::nullopt, project, settings::AppSettings{}, std::nullopt).manager,
              frameworks::PackageManager::Pnpm);

    const toolchain::ToolContext ctx(project, env_, runtime_, data_);
    auto pnpm = ctx.resolve("pnpm");
    ASSERT_TRUE(pnpm) << pnpm.error().describe_searched();
    EXPECT_EQ(pnpm->source, toolchain::ToolSource::ManagedInstall);
    EXPECT_EQ(pnpm->path, runtime_.node_binary());
    EXPECT_EQ(pnpm->args,
              std::vector<std::string>{(data_ / "tools/node/v22.23.5/pnpm/9.15.9/node_modules/pnpm/bin/pnpm.cjs").string()});

    const test::ActiveBundle bundle(tmp_ / "ca.pem");
    const auto env = tool_env(ctx, *pnpm);
    EXPECT_EQ(env.at("NODE_EXTRA_CA_CERTS"), (tmp_ / "ca.pem").string());
    EXPECT_EQ(test::run_tool(pnpm->argv({"--version"}), env, project), "9.15.9\n");

    const auto add = command_for(parse_user_intent({"add", "yarn@1.22.22", "pnpm@10.28.2"}), PmTarget::Pnpm);
    EXPECT_EQ(add.argv, (Words{"add", "yarn@1.22.22", "pnpm@10.28.2"}));
    test::run_tool(pnpm->argv(add.argv), env, project);
    ASSERT_TRUE(fs::exists(project / "pnpm-lock.yaml"));
    bool from_stand_in = false;
    for (const auto& request : server_.requests()) {
        from_stand_in = from_stand_in || request.target == "/yarn/-/yarn-1.22.22.tgz";
    }
    EXPECT_TRUE(from_stand_in);

    const auto listed = nlohmann::json::parse(test::run_tool(pnpm->argv({"ls", "--json"}), env, project));
    ASSERT_TRUE(listed.is_array() && listed.size() == 1) << listed.dump();
    auto read = dependencies::parse_lock_file(project, frameworks::PackageManager::Pnpm);
    ASSERT_TRUE(read) << read.error().display();
    test::expect_reader_agrees(*read, test::ls_json_listing(listed[0]), project);
    EXPECT_EQ(read->size(), 2u);
}

TEST_F(PmRealTools, NpmLockfileReaderAgreesWithNpmLs) {
    const fs::path project = new_project("npmproj", R"({"name":"npmproj","private":true})");
    const toolchain::ToolContext ctx(project, env_, runtime_, data_);
    auto npm = ctx.resolve("npm");
    ASSERT_TRUE(npm);
    const test::ActiveBundle bundle(tmp_ / "ca.pem");
    const auto env = tool_env(ctx, *npm);
    const auto add = command_for(parse_user_intent({"add", "yarn@1.22.22", "pnpm@10.28.2"}), PmTarget::Npm);
    test::run_tool(npm->argv(add.argv), env, project);

    const auto listed = nlohmann::json::parse(test::run_tool(npm->argv({"ls", "--json", "--all"}), env, project));
    auto read = dependencies::parse_lock_file(project, frameworks::PackageManager::Npm);
    ASSERT_TRUE(read) << read.error().display();
    test::expect_reader_agrees(*read, test::ls_json_listing(listed), project);
    EXPECT_EQ(read->size(), 2u);

    // The cached vite project: a real tree of dozens of packages, listed
    // without the network.
    const fs::path vite = test::test_dep("projects/vite7");
    const auto vite_listed =
        nlohmann::json::parse(test::run_tool(npm->argv({"ls", "--json", "--all"}), env, vite, /*must_succeed=*/false));
    auto vite_read = dependencies::parse_lock_file(vite, frameworks::PackageManager::Npm);
    ASSERT_TRUE(vite_read) << vite_read.error().display();
    EXPECT_GT(vite_read->size(), 5u);
    test::expect_reader_agrees(*vite_read, test::ls_json_listing(vite_listed), vite);
}

} // namespace
} // namespace tolvex::pm
