// A project's package manager installed by a real daemon from the npm
// registry: the daemon asks for the public registry, which a loopback proxy
// hands to the registry stand-in, and the fixture Node.js's npm installs the
// real pnpm and yarn from the test cache.

#include "project_fixture.hpp"

#include "core/npm/record.hpp"
#include "core/process/child.hpp"
#include "support/https_server.hpp"

#include <algorithm>

namespace tolvex::e2e {
namespace {

class ManagedPackageManagerE2e : public ProjectsDaemonE2e {
protected:
    void SetUp() override {
        DaemonE2e::SetUp();
        install_fixture_node();
        ca_.write_ca(root_ / "ca.pem");

        const nlohmann::json pnpm = {{"bin", {{"pnpm", "bin/pnpm.cjs"}, {"pnpx", "bin/pnpx.cjs"}}},
                                     {"engines", {{"node", ">=18.12"}}}};
        registry_.add(test::test_dep("packages/pnpm-9.15.9.tgz"), "pnpm", "9.15.9", pnpm);
        registry_.add(test::test_dep("packages/pnpm-10.28.2.tgz"), "pnpm", "10.28.2", pnpm);
        registry_.set_latest("pnpm", "10.28.2");
        registry_.add(test::test_dep("packages/yarn-1.22.22.tgz"), "yarn", "1.22.22",
                      {{"bin", {{"yarn", "bin/yarn.js"}, {"yarnpkg", "bin/yarn.js"}}}});
        registry_.add(test::test_dep("packages/yarnpkg-cli-dist-4.12.0.tgz"), "@yarnpkg/cli-dist", "4.12.0",
                      {{"bin", {{"yarn", "bin/yarn.js"}, {"yarnpkg", "bin/yarn.js"}}},
                       {"engines", {{"node", ">=18.12.0"}}}});

        // Declares pnpm 9: the daemon's warm-up installs it when it serves.
        declared_ = root_ / "declared";
        fs::create_directories(declared_);
        std::ofstream(declared_ / "package.json")
            << R"({"name": "declared", "private": true, "packageManager": "pnpm@9.15.9"})";
        // Pinned to the same pnpm: both warm-ups share one install.
        twin_ = root_ / "twin";
        fs::create_directories(twin_);
        std::ofstream(twin_ / "package.json") << R"({"name": "twin", "private": true, "packageManager": "pnpm@9.15.9"})";
        // Chooses yarn by its lockfile alone: only an explicit request
        // installs it, at the version tagged latest.
        locked_ = root_ / "locked";
        fs::create_directories(locked_);
        std::ofstream(locked_ / "package.json") << R"({"name": "locked", "private": true})";
        std::ofstream(locked_ / "yarn.lock") << "# yarn lockfile v1\n";

        projects::ProjectRegistry projects;
        declared_id_ = register_project(projects, declared_, "declared", "generic-node").id;
        locked_id_ = register_project(projects, locked_, "locked", "generic-node").id;
        twin_id_ = register_project(projects, twin_, "twin", "generic-node").id;
        ASSERT_TRUE(projects.save(data_ / "projects.json"));
    }

    std::unique_ptr<DaemonChild> start_daemon() { return run_registry_daemon(registry_, proxy_, root_ / "ca.pem"); }

    StreamedAnswer install_package_manager(const Uuid& project) {
        return ask_streamed(call_on("install_package_manager", project, 5));
    }

    std::string daemon_log() const {
        return slurp(data_ / "logs" / "00000000-0000-0000-0000-000000000000" / "current.jsonl");
    }

    fs::path tool_dir(const std::string& tool, const std::string& version) const {
        return data_ / "tools" / "node" / "v22.23.5" / tool / version;
    }

    test::TestCa ca_ = test::TestCa::create({"registry.npmjs.org"});
    test::HttpsServer server_{ca_};
    test::RegistryStandIn registry_{server_};
    test::ConnectProxy proxy_{server_.port()};
    fs::path declared_;
    fs::path locked_;
    fs::path twin_;
    Uuid twin_id_;
    Uuid declared_id_;
    Uuid locked_id_;
};

TEST_F(ManagedPackageManagerE2e, InstallsTheProjectsPackageManagerFromTheRegistry) {
    auto daemon = start_daemon();
    ASSERT_TRUE(answering()) << daemon->err();

    // The declared pnpm 9 is installed in the background once the daemon
    // serves; from then on it is the pnpm the project runs, and a request
    // has nothing to do.
    ASSERT_TRUE(eventually([&] { return npm::read_valid_record(tool_dir("pnpm", "9.15.9")).has_value(); }, 240s))
        << daemon->err() << daemon_log();
    const auto declared = install_package_manager(declared_id_);
    EXPECT_EQ(declared.response["result"], nlohmann::json({{"installed", false}})) << declared.response.dump();
    EXPECT_TRUE(declared.progress.empty());
    // The twin's warm-up found the same install: nothing else was left
    // beside it (no second copy, no staging directory), and neither warm-up
    // reported a failure.
    const auto twin = install_package_manager(twin_id_);
    EXPECT_EQ(twin.response["result"], nlohmann::json({{"installed", false}})) << twin.response.dump();
    std::vector<std::string> beside;
    for (const auto& entry : fs::directory_iterator(tool_dir("pnpm", "9.15.9").parent_path())) {
        beside.push_back(entry.path().filename().string());
    }
    std::sort(beside.begin(), beside.end());
    EXPECT_EQ(beside, (std::vector<std::string>{".9.15.9.lock", "9.15.9"}));
    EXPECT_EQ(daemon_log().find("could not install pnpm"), std::string::npos) << daemon_log();

    // The lockfile's yarn is installed on request at the latest version.
    const auto locked = install_package_manager(locked_id_);
    ASSERT_TRUE(locked.response.contains("result")) << locked.response.dump() << daemon_log();
    EXPECT_EQ(locked.response["result"],
              nlohmann::json({{"installed", true}, {"tool", "yarn"}, {"version", "1.22.22"}}));
    EXPECT_EQ(locked.progress, (std::vector<std::string>{"Resolving yarn from the npm registry...",
                                                         "Installing yarn 1.22.22...",
                                                         "Verifying yarn 1.22.22 runs..."}));
    const auto record = npm::read_valid_record(tool_dir("yarn", "1.22.22"));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->program, fs::path("node_modules/yarn/bin/yarn.js"));

    // The documents were asked of the public registry.
    const auto connects = proxy_.connects();
    EXPECT_TRUE(std::find(connects.begin(), connects.end(), "registry.npmjs.org:443") != connects.end());
}

// Yarn Berry, declared by a project alone (a managed yarn is the yarn
// every other project of its generation would find) with the hash Corepack
// writes after the version: "yarn" publishes no 4.12.0, so the warm-up
// installs it from "@yarnpkg/cli-dist". A yarn 1 project is not handed it.
TEST_F(ManagedPackageManagerE2e, WarmsUpADeclaredYarnBerryFromItsScopedPackage) {
    const fs::path berry = root_ / "berry";
    fs::create_directories(berry);
    std::ofstream(berry / "package.json") << R"({"name": "berry", "private": true,
                                                 "packageManager": "yarn@4.12.0+sha512.0f1e2d3c4b5a6978"})";
    projects::ProjectRegistry projects;
    const Uuid berry_id = register_project(projects, berry, "berry", "generic-node").id;
    const Uuid locked_id = register_project(projects, locked_, "locked", "generic-node").id;
    ASSERT_TRUE(projects.save(data_ / "projects.json"));

    auto daemon = start_daemon();
    ASSERT_TRUE(answering()) << daemon->err();
    const fs::path dir = tool_dir("yarn", "4.12.0");
    ASSERT_TRUE(eventually([&] { return npm::read_valid_record(dir).has_value(); }, 240s))
        << daemon->err() << daemon_log();
    const auto record = npm::read_valid_record(dir);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->package, "@yarnpkg/cli-dist");
    EXPECT_EQ(record->program, fs::path("node_modules/@yarnpkg/cli-dist/bin/yarn.js"));
    EXPECT_TRUE(record->runs_on_node);

    // It answers its version in the project under the project's Node.js.
    process::ChildCommand yarn;
    yarn.program = test::fixture_node().string();
    yarn.args = {(dir / record->program).string(), "--version"};
    yarn.env = env();
    yarn.cwd = berry;
    const auto ran = process::run_to_completion_blocking(std::move(yarn));
    ASSERT_TRUE(ran) << ran.error().display();
    EXPECT_EQ(ran->stdout_text, "4.12.0\n");

    // A request finds it in place.
    const auto again = install_package_manager(berry_id);
    EXPECT_EQ(again.response["result"], nlohmann::json({{"installed", false}})) << again.response.dump();
    EXPECT_EQ(daemon_log().find("could not install yarn"), std::string::npos) << daemon_log();

    // The project with a yarn 1 lockfile finds no yarn of its own
    // generation, so a request installs yarn 1 beside Berry.
    const auto classic = install_package_manager(locked_id);
    ASSERT_TRUE(classic.response.contains("result")) << classic.response.dump() << daemon_log();
    EXPECT_EQ(classic.response["result"],
              nlohmann::json({{"installed", true}, {"tool", "yarn"}, {"version", "1.22.22"}}));
    EXPECT_TRUE(npm::read_valid_record(tool_dir("yarn", "1.22.22")).has_value());
}

} // namespace
} // namespace tolvex::e2e
