// A project's tooling and dependencies asked of a real daemon over its
// socket: git branch and remote of real repositories, the dev command and
// Node.js version a project resolves to, why a package is installed (the
// project's real npm explaining a node_modules tree), where a dependency's
// release notes are and which package manager a project uses. The projects
// are written to projects.json before the daemon boots.

#include "project_fixture.hpp"

#include "support/files.hpp"
#include "support/https_server.hpp"
#include "support/stand_ins.hpp"
#include "support/tar_gz.hpp"

#include <cstdlib>
#include <functional>

namespace tolvex::e2e {
namespace {

using Json = nlohmann::json;

// Runs `command` with sh in `dir` as a user with a fixed identity and clock
// would; fails the test when it fails.
void tooling_shell_in(const fs::path& dir, const fs::path& home, const std::string& command) {
    const std::string full = "cd '" + dir.string() + "' && HOME='" + home.string() +
                             "' GIT_CONFIG_NOSYSTEM=1 GIT_AUTHOR_NAME=T GIT_AUTHOR_EMAIL=t@example.invalid"
                             " GIT_COMMITTER_NAME=T GIT_COMMITTER_EMAIL=t@example.invalid"
                             " GIT_AUTHOR_DATE='1700000000 +0000' GIT_COMMITTER_DATE='1700000000 +0000' sh -c '" +
                             command + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(full.c_str()), 0) << command;
}

class ToolingHandlersE2e : public ProjectsDaemonE2e {
protected:
    void SetUp() override {
        DaemonE2e::SetUp();
        // The fixture Node.js counts as installed.
        install_fixture_node();
        const fs::path home = root_ / "home";

        // A repository on "main" with one commit and a GitHub origin; a dev
        // script run through pnpm (its lockfile decides).
        const fs::path repo = root_ / "repo";
        test::write_text(repo / "package.json", R"({"name": "shop", "scripts": {"dev": "vite"}})");
        test::write_text(repo / "pnpm-lock.yaml", "lockfileVersion: '9.0'\n");
        tooling_shell_in(repo, home, "git init -q -b main . && git add -A && git commit -q -m first && "
                             "git remote add origin git@github.com:acme/shop.git");
        // A repository whose HEAD is detached.
        const fs::path detached = root_ / "detached";
        fs::create_directories(detached);
        tooling_shell_in(detached, home, "git init -q . && echo x > f && git add f && git commit -q -m only && "
                                 "git checkout -q --detach");
        // No repository, no dev script.
        test::write_text(root_ / "site" / "package.json", R"({"name": "site", "scripts": {"build": "next build"}})");
        // A custom command wins over the dev script.
        test::write_text(root_ / "custom" / "package.json", R"({"name": "custom", "scripts": {"dev": "vite"}})");
        // A framework this build does not know.
        fs::create_directories(root_ / "ghost");

        // An npm project with what `npm install` would have left: mid
        // depends on leaf, and the lockfile records both.
        const fs::path deps = root_ / "deps";
        test::write_text(deps / "package.json",
                         R"({"name": "deps", "version": "1.0.0", "dependencies": {"mid": "^1.0.0"}})");
        test::write_text(deps / "node_modules" / "mid" / "package.json",
                         R"({"name": "mid", "version": "1.0.0", "dependencies": {"leaf": "^1.2.0"}})");
        test::write_text(deps / "node_modules" / "leaf" / "package.json",
                         R"({"name": "leaf", "version": "1.2.3", "repository": {"type": "git",)"
                         R"( "url": "git+https://github.com/acme/leaf.git"}})");
        test::write_text(deps / "package-lock.json", R"({
  "name": "deps", "version": "1.0.0", "lockfileVersion": 3, "requires": true,
  "packages": {
    "": {"name": "deps", "version": "1.0.0", "dependencies": {"mid": "^1.0.0"}},
    "node_modules/leaf": {"version": "1.2.3"},
    "node_modules/mid": {"version": "1.0.0", "dependencies": {"leaf": "^1.2.0"}}
  }
})");
        // Declared managers: bun (which has no why), and a yarn that is not
        // installed anywhere.
        test::write_text(root_ / "bunapp" / "package.json", R"({"name": "bunapp", "packageManager": "bun@1.1.0"})");
        test::write_text(root_ / "yarnapp" / "package.json", R"({"name": "yarnapp", "packageManager": "yarn@4.12.0"})");
        // A pnpm project, installed by the test that needs it.
        test::write_text(root_ / "pnpmapp" / "package.json",
                         R"({"name": "pnpmapp", "version": "1.0.0", "dependencies": {"mid": "1.0.0"}})");
        test::write_text(root_ / "pnpmapp" / ".npmrc", "update-notifier=false\n");

        projects::ProjectRegistry registry;
        repo_ = add(registry, repo, "shop", "vite");
        detached_ = add(registry, detached, "detached", "vite");
        site_ = add(registry, root_ / "site", "site", "nextjs");
        custom_ = add(registry, root_ / "custom", "custom", "vite", "make serve");
        ghost_ = add(registry, root_ / "ghost", "ghost", "no-such-framework");
        deps_ = add(registry, deps, "deps", "generic-node");
        bun_ = add(registry, root_ / "bunapp", "bunapp", "generic-node");
        yarn_ = add(registry, root_ / "yarnapp", "yarnapp", "generic-node");
        pnpm_ = add(registry, root_ / "pnpmapp", "pnpmapp", "generic-node");
        fs::create_directories(data_);
        ASSERT_TRUE(registry.save(data_ / "projects.json"));
    }

    static Uuid add(projects::ProjectRegistry& registry, const fs::path& dir, const std::string& name,
                    const std::string& framework, std::optional<std::string> custom_command = std::nullopt) {
        auto& project = register_project(registry, dir, name, framework);
        project.settings.custom_dev_command = std::move(custom_command);
        return project.id;
    }

    // One request with params on its own connection; the response.
    Json ask(const std::string& method, Json params) {
        return rpc(socket(), call(method, std::move(params)));
    }
    Json ask_id(const std::string& method, const Uuid& id, Json extra = Json::object()) {
        extra["id"] = id.to_string();
        return ask(method, std::move(extra));
    }

    // The project's record in projects.json as the daemon last saved it.
    Json saved_record(const Uuid& id) const {
        const auto doc = Json::parse(test::read_text(data_ / "projects.json"), nullptr, false);
        Json found;
        std::function<void(const Json&)> walk = [&](const Json& node) {
            if (node.is_object() && node.value("id", "") == id.to_string() && node.contains("path")) {
                found = node;
            }
            if (node.is_structured()) {
                for (const auto& child : node) {
                    walk(child);
                }
            }
        };
        walk(doc);
        return found;
    }

    // Whether a line of the daemon's logs holds `text`.
    bool logs_mention(const std::string& text) const {
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(data_ / "logs", ec); it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            if (it->is_regular_file(ec) && test::read_text(it->path()).find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    Uuid repo_, detached_, site_, custom_, ghost_, deps_, bun_, yarn_, pnpm_;
};

// Every expectation on one response: a result, or an error code and message.
struct ToolingExpected {
    std::string method;
    Uuid id;
    Json result;
    int code = 0;
    std::string message{};
};

void expect_tooling_answer(const Json& response, const ToolingExpected& want) {
    SCOPED_TRACE(want.method + " " + want.id.to_string());
    EXPECT_EQ(response["id"], 11) << response.dump();
    if (want.code == 0) {
        ASSERT_TRUE(response.contains("result")) << response.dump();
        EXPECT_EQ(response["result"], want.result);
    } else {
        ASSERT_TRUE(response.contains("error")) << response.dump();
        EXPECT_EQ(response["error"]["code"], want.code);
        EXPECT_EQ(response["error"]["message"], want.message);
        EXPECT_FALSE(response["error"].contains("data"));
    }
}

TEST_F(ToolingHandlersE2e, ToolingQueriesAnswerPerProject) {
    auto daemon = run_offline_daemon();
    ASSERT_TRUE(answering()) << daemon->err();
    const Uuid unknown = Uuid::new_v4();
    const std::string not_found = "project not found: ";

    const ToolingExpected cases[] = {
        // A project that is not registered, or not a repository: null.
        {"git_branch", unknown, nullptr},
        {"git_branch", site_, nullptr},
        {"effective_dev_command", repo_, "pnpm dev"},
        {"effective_dev_command", custom_, "make serve"},
        {"effective_dev_command", site_, "Next.js (framework default)"},
        // Unknown projects and frameworks are -32000 here, with the project's id.
        {"effective_dev_command", ghost_, nullptr, -32000, not_found + ghost_.to_string()},
        {"effective_dev_command", unknown, nullptr, -32000, not_found + unknown.to_string()},
        {"framework_default_command", repo_, "Vite default"},
        {"framework_default_command", site_, "Next.js default"},
        {"framework_default_command", ghost_, nullptr, -32000, not_found + ghost_.to_string()},
        {"resolved_node_version", repo_, "v22.23.5"},
        {"resolved_node_version", unknown, nullptr, -32000, not_found + unknown.to_string()},
        {"refresh_git_remote", unknown, nullptr, -32000, not_found + unknown.to_string()},
    };
    for (const auto& c : cases) {
        expect_tooling_answer(ask_id(c.method, c.id), c);
    }

    // Every member of the branch information is present, null where git
    // cannot tell it (no upstream; a detached HEAD has no branch).
    const Json branch = ask_id("git_branch", repo_)["result"];
    ASSERT_TRUE(branch.is_object()) << branch.dump();
    EXPECT_EQ(branch.size(), 6u) << branch.dump();
    EXPECT_EQ(branch["branch"], "main");
    EXPECT_EQ(branch["commit_subject"], "first");
    EXPECT_EQ(branch["commit_timestamp"], 1700000000);
    EXPECT_EQ(branch["commit_short"].get<std::string>().size(), 7u);
    EXPECT_TRUE(branch["ahead"].is_null() && branch["behind"].is_null()) << branch.dump();
    const Json detached = ask_id("git_branch", detached_)["result"];
    ASSERT_TRUE(detached.is_object()) << detached.dump();
    EXPECT_TRUE(detached["branch"].is_null());
    EXPECT_EQ(detached["commit_subject"], "only");

    // A malformed id is the helper's -32602, answered with the request's id.
    const Json numeric = ask("git_branch", {{"id", 42}});
    EXPECT_EQ(numeric["id"], 11);
    EXPECT_EQ(numeric["error"]["code"], -32602);
    EXPECT_EQ(numeric["error"]["message"], "missing param: id");

    // Every project in registry order.
    const Json all = ask("resolve_all_node_versions", nullptr)["result"];
    ASSERT_TRUE(all.is_array() && all.size() == 9u) << all.dump();
    EXPECT_EQ(all[0], (Json{{"project_id", repo_.to_string()}, {"project_name", "shop"},
                            {"resolved_version", "v22.23.5"}}));
    EXPECT_EQ(all[8]["project_name"], "pnpmapp");
}

TEST_F(ToolingHandlersE2e, RefreshedRemoteIsStoredAndCleared) {
    auto daemon = run_offline_daemon();
    ASSERT_TRUE(answering()) << daemon->err();

    const Json github = {{"remote_url", "https://github.com/acme/shop"}, {"host_name", "GitHub"}};
    EXPECT_EQ(ask_id("refresh_git_remote", repo_)["result"], github);
    EXPECT_EQ(saved_record(repo_)["git"], github);

    // The remote is removed: the answer and the stored field become null.
    tooling_shell_in(root_ / "repo", root_ / "home", "git remote remove origin");
    const Json cleared = ask_id("refresh_git_remote", repo_);
    ASSERT_TRUE(cleared.contains("result")) << cleared.dump();
    EXPECT_TRUE(cleared["result"].is_null());
    const Json record = saved_record(repo_);
    ASSERT_TRUE(record.is_object());
    EXPECT_TRUE(!record.contains("git") || record["git"].is_null()) << record.dump();
}

TEST_F(ToolingHandlersE2e, WithoutRuntimesVersionsAreNull) {
    fs::remove(data_ / "runtimes" / "node" / "v22.23.5");
    auto daemon = run_offline_daemon();
    ASSERT_TRUE(answering()) << daemon->err();
    const Json version = ask_id("resolved_node_version", repo_);
    ASSERT_TRUE(version.contains("result")) << version.dump();
    EXPECT_TRUE(version["result"].is_null());
    const Json all = ask("resolve_all_node_versions", nullptr)["result"];
    ASSERT_EQ(all.size(), 9u) << all.dump();
    for (const auto& row : all) {
        EXPECT_TRUE(row["resolved_version"].is_null()) << row.dump();
    }
}

TEST_F(ToolingHandlersE2e, NoProjectsResolveToAnEmptyList) {
    ASSERT_TRUE(projects::ProjectRegistry{}.save(data_ / "projects.json"));
    auto daemon = run_offline_daemon();
    ASSERT_TRUE(answering()) << daemon->err();
    EXPECT_EQ(ask("resolve_all_node_versions", nullptr)["result"], Json::array());
}

TEST_F(ToolingHandlersE2e, NpmExplainsWhyAPackageIsInstalled) {
    auto daemon = run_offline_daemon();
    ASSERT_TRUE(answering()) << daemon->err();

    const Json why = ask_id("dependency_why", deps_, {{"name", "leaf"}});
    ASSERT_TRUE(why.contains("result")) << why.dump();
    EXPECT_EQ(why["result"]["package"], "leaf");
    EXPECT_EQ(why["result"]["installed_version"], "1.2.3");
    const auto node = [](const std::string& name, const char* version, bool root) {
        return Json{{"name", name}, {"version", version}, {"is_dev", false}, {"is_optional", false}, {"is_root", root}};
    };
    const Json want_paths = Json::array(
        {{{"nodes", {node("deps", "1.0.0", true), node("mid", "1.0.0", false), node("leaf", "1.2.3", false)}}}});
    EXPECT_EQ(why["result"]["paths"], want_paths) << why.dump();

    // A package that is not there: no paths, no version.
    const Json absent = ask_id("dependency_why", deps_, {{"name", "nowhere"}});
    ASSERT_TRUE(absent.contains("result")) << absent.dump();
    EXPECT_EQ(absent["result"]["paths"], Json::array());
    EXPECT_TRUE(absent["result"]["installed_version"].is_null());

    const Uuid unknown = Uuid::new_v4();
    struct Refusal {
        Json params;
        int code;
        std::string message_start;
    };
    const Refusal refusals[] = {
        {{{"id", deps_.to_string()}}, -32602, "missing 'name' param"},
        {{{"id", deps_.to_string()}, {"name", 7}}, -32602, "missing 'name' param"},
        {{{"id", deps_.to_string()}, {"name", "../escape"}}, -32602, "invalid package name '../escape': "},
        {{{"id", deps_.to_string()}, {"name", ".hidden"}}, -32602, "invalid package name '.hidden': "},
        {{{"name", "leaf"}}, -32602, "missing param: id"},
        {{{"id", unknown.to_string()}, {"name", "leaf"}}, -32050, "project not found: " + unknown.to_string()},
        {{{"id", bun_.to_string()}, {"name", "leaf"}}, -32000, "why is not supported on bun"},
    };
    for (const auto& r : refusals) {
        const Json answer = ask("dependency_why", r.params);
        SCOPED_TRACE(r.params.dump());
        EXPECT_EQ(answer["id"], 11);
        ASSERT_TRUE(answer.contains("error")) << answer.dump();
        EXPECT_EQ(answer["error"]["code"], r.code);
        EXPECT_TRUE(answer["error"]["message"].get<std::string>().starts_with(r.message_start)) << answer.dump();
    }
    EXPECT_TRUE(eventually([&] {
        return logs_mention("[deps] why short-circuit for 'leaf' in " + (root_ / "bunapp").string() +
                            " (bun has no JSON `why`)");
    }));
}

TEST_F(ToolingHandlersE2e, PnpmExplainsItsOwnInstall) {
    // mid@1.0.0 depends on leaf, both served by a registry stand-in; pnpm 9
    // from the test cache installs them into the project.
    const test::TestCa ca = test::TestCa::create();
    ca.write_ca(root_ / "ca.pem");
    test::HttpsServer server(ca);
    test::RegistryStandIn registry(server);
    const auto publish = [&](const std::string& name, const std::string& version, const Json& manifest) {
        Json package = manifest;
        package["name"] = name;
        package["version"] = version;
        const fs::path tarball = root_ / (name + ".tgz");
        ASSERT_TRUE(test::make_tar_gz(tarball, {{"package/package.json", test::TarEntry::File, package.dump()}}));
        registry.add(tarball, name, version, manifest);
    };
    publish("leaf", "1.2.3", Json::object());
    publish("mid", "1.0.0", {{"dependencies", {{"leaf", "^1.2.0"}}}});

    fs::create_directories(root_ / "tools");
    tooling_shell_in(root_ / "tools", root_ / "home", "tar xzf " + test::test_dep("packages/pnpm-9.15.9.tgz").string());
    const fs::path wrapper = root_ / "bin" / "pnpm";
    std::ofstream(wrapper) << "#!/bin/sh\nexec node " << (root_ / "tools/package/bin/pnpm.cjs").string()
                           << " \"$@\"\n";
    fs::permissions(wrapper, fs::perms::owner_all);
    std::string install = "env -i";
    auto vars = test::registry_client_env(registry, root_ / "ca.pem", root_ / "home");
    vars["PATH"] = (test::test_dep("node/runtime") / "bin").string() + ":" + (root_ / "bin").string() + ":/usr/bin:/bin";
    for (const auto& [name, value] : vars) {
        install += " " + name + "=\"" + value + "\"";
    }
    tooling_shell_in(root_ / "pnpmapp", root_ / "home", install + " pnpm install");
    ASSERT_TRUE(fs::exists(root_ / "pnpmapp" / "pnpm-lock.yaml"));
    // The daemon finds the project's own copy (its login PATH is the shell's).
    fs::create_directories(root_ / "pnpmapp" / "node_modules" / ".bin");
    fs::copy_file(wrapper, root_ / "pnpmapp" / "node_modules" / ".bin" / "pnpm", fs::copy_options::overwrite_existing);

    auto daemon = run_offline_daemon();
    ASSERT_TRUE(answering()) << daemon->err();
    const Json why = ask_id("dependency_why", pnpm_, {{"name", "leaf"}});
    ASSERT_TRUE(why.contains("result")) << why.dump();
    EXPECT_EQ(why["result"]["installed_version"], "1.2.3") << why.dump();
    const Json paths = why["result"]["paths"];
    ASSERT_EQ(paths.size(), 1u) << why.dump();
    std::vector<std::string> chain;
    for (const auto& node : paths[0]["nodes"]) {
        chain.push_back(node["name"]);
    }
    EXPECT_EQ(chain, (std::vector<std::string>{"pnpmapp", "mid", "leaf"})) << why.dump();
    EXPECT_TRUE(paths[0]["nodes"][0]["is_root"].get<bool>());
    EXPECT_EQ(paths[0]["nodes"][2]["version"], "1.2.3");

    // pnpm chosen by its lockfile rewrites ranges when it updates.
    const Json info = ask_id("project_pm_info", pnpm_);
    EXPECT_EQ(info["result"]["pm_name"], "pnpm") << info.dump();
    EXPECT_EQ(info["result"]["safe_update_command"], "pnpm update");
    EXPECT_EQ(info["result"]["safe_update_note"], "updates the range in package.json");
}

TEST_F(ToolingHandlersE2e, ChangelogAddressesAndPackageManagerInfo) {
    auto daemon = run_offline_daemon();
    ASSERT_TRUE(answering()) << daemon->err();

    const Uuid unknown = Uuid::new_v4();
    const auto url = [&](const std::string& name, const std::string& target) {
        return ask_id("dependency_changelog_url", deps_, {{"name", name}, {"target_version", target}});
    };
    EXPECT_EQ(url("leaf", "5.2.1")["result"], "https://github.com/acme/leaf/releases/tag/v5.2.1");
    EXPECT_EQ(url("leaf", "next")["result"], "https://github.com/acme/leaf/releases");
    EXPECT_EQ(url("mid", "2.0.0")["result"], "https://www.npmjs.com/package/mid?activeTab=versions");
    EXPECT_EQ(ask_id("dependency_changelog_url", deps_, {{"name", "leaf"}})["error"]["message"],
              "missing 'target_version' param");
    const Json nowhere = ask_id("dependency_changelog_url", unknown, {{"name", "leaf"}, {"target_version", "1.0.0"}});
    EXPECT_EQ(nowhere["error"]["code"], -32050) << nowhere.dump();

    // npm chosen by its lockfile: nothing unhonoured, nothing to install.
    const Json npm = ask_id("project_pm_info", deps_);
    EXPECT_EQ(npm["result"], (Json{{"offer", nullptr},
                                   {"pm_name", "npm"},
                                   {"safe_update_command", "npm update"},
                                   {"safe_update_note", "no package.json change"},
                                   {"source_label", "package-lock.json"},
                                   {"unhonored", Json::array()}}))
        << npm.dump();

    // A declared yarn that is nowhere to be found is offered for install.
    const Json yarn = ask_id("project_pm_info", yarn_);
    ASSERT_TRUE(yarn.contains("result")) << yarn.dump();
    EXPECT_EQ(yarn["result"]["pm_name"], "yarn");
    EXPECT_EQ(yarn["result"]["offer"], (Json{{"label", "Install yarn 4.12.0"}, {"unit_id", yarn_.to_string()}}));
    EXPECT_EQ(yarn["result"]["safe_update_command"], "yarn up -R");
    EXPECT_EQ(yarn["result"]["source_label"], "package.json");

    const Json missing = ask_id("project_pm_info", unknown);
    EXPECT_EQ(missing["error"]["code"], -32050) << missing.dump();
    EXPECT_EQ(missing["error"]["message"], "project not found: " + unknown.to_string());
}

} // namespace
} // namespace tolvex::e2e
