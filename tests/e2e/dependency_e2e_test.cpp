// A project's dependencies through a real daemon: listed from its lockfile,
// counted, and changed by the project's real npm against a loopback registry
// stand-in, with the manager's output streamed as progress and one change
// per project at a time.

#include "e2e_fixture.hpp"

#include "core/projects/registry.hpp"
#include "support/https_server.hpp"
#include "support/stand_ins.hpp"
#include "support/tar_gz.hpp"
#include "support/test_deps.hpp"

#include <algorithm>
#include <cstdlib>
#include <sstream>

namespace tolvex::e2e {
namespace {

// Reads in binary so the gzip bytes handed to the gate are exactly those on disk. A file that
// cannot be opened gives an empty string, not an error.
std::string file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// SetUp builds everything the daemon will find (runtime, installed app, projects.json) and stops
// short of starting it. Each test calls start_daemon itself and waits for answering() before its
// first request.
class DependencyMethodsE2e : public DaemonE2e {
protected:
    void SetUp() override {
        DaemonE2e::SetUp();
        fs::create_directories(data_ / "runtimes" / "node");
        fs::create_directory_symlink(test::test_dep("node/runtime"), data_ / "runtimes" / "node" / "v22.23.5");

        // Child processes take the CA by path through registry_env, so the file has to exist
        // before the first npm_in.
        ca_.write_ca(root_ / "ca.pem");
        // At install time 1.0.0 is the highest version of both packages, so "^1.0.0" locks both at
        // 1.0.0, the starting point the tests expect.
        publish("dep-alpha", "1.0.0");
        publish("dep-beta", "1.0.0");

        app_ = root_ / "app";
        fs::create_directories(app_);
        // The temporary stream closes at the end of this statement, so npm reads a complete
        // manifest. One production and one development entry let the tests tell the two kinds
        // apart.
        std::ofstream(app_ / "package.json")
            << R"({"name": "app", "version": "1.0.0", "private": true,)"
               R"( "dependencies": {"dep-alpha": "^1.0.0"}, "devDependencies": {"dep-beta": "^1.0.0"}})";
        // Installed before the daemon runs, with a cache of its own so that
        // the daemon's npm sees the versions published later.
        ASSERT_EQ(npm_in(app_, "install", root_ / "seed-cache"), 0);
        ASSERT_TRUE(fs::exists(app_ / "package-lock.json"));

        // A newer version the update will fetch; its tarball waits at a gate
        // until the test opens it.
        publish("dep-alpha", "1.1.0");
        // 1.1.0 is both the latest tag and within "^1.0.0", so updating to wanted and updating to
        // latest both end at 1.1.0. Publishing it before the install would have locked it at once
        // and left nothing to update.
        registry_.set_latest("dep-alpha", "1.1.0");
        // The path and the file name both follow the name-version.tgz pattern used by publish,
        // which must already have written the tarball.
        server_.gate("/dep-alpha/-/dep-alpha-1.1.0.tgz", file_bytes(root_ / "dep-alpha-1.1.0.tgz"));

        // Stays empty: the outdated count of a project without a package.json is tested on it.
        bare_ = root_ / "bare";
        fs::create_directories(bare_);

        // This registry lives only until SetUp returns. The daemon learns of the projects from the
        // saved file, and the tests address them by the two ids kept here.
        projects::ProjectRegistry projects;
        app_id_ = add_generic_project(projects, app_, "app");
        bare_id_ = add_generic_project(projects, bare_, "bare");
        ASSERT_TRUE(projects.save(data_ / "projects.json"));
    }

    void TearDown() override {
        // A test that fails early can leave npm waiting for the tarball. Opening the gates first
        // lets that request end before the daemon is told to stop. The base teardown goes last
        // because the stop command still works on the fixture's data directory.
        server_.open_gates();
        (void)tolvex(on_data({"daemon", "stop"}));
        DaemonE2e::TearDown();
    }

    // Publishes a package of that name and version, its tarball kept beside
    // the projects.
    void publish(const std::string& name, const std::string& version) {
        // Name and version are pasted into the JSON unescaped, so they must not hold quotes or
        // backslashes.
        const fs::path tarball = root_ / (name + "-" + version + ".tgz");
        ASSERT_TRUE(test::make_tar_gz(
            tarball, {{"package/package.json",
                       test::TarEntry::File,
                       R"({"name": ")" + name + R"(", "version": ")" + version + R"(", "main": "index.js"})"},
                      {"package/index.js", test::TarEntry::File, "module.exports = 1;\n"}}));
        registry_.add(tarball, name, version, nlohmann::json::object());
    }

    std::map<std::string, std::string> registry_env() const {
        auto vars = test::registry_client_env(registry_, root_ / "ca.pem", root_ / "home");
        for (const auto& [key, value] : env()) {
            vars.emplace(key, value);
        }
        return vars;
    }

    // Runs the fixture npm with `args` in `dir` against the stand-in.
    int npm_in(const fs::path& dir, const std::string& args, const fs::path& cache) const {
        // env -i drops the caller's environment, so npm settings of the machine running the tests
        // cannot leak in. Values are wrapped in single quotes and must not contain one; `args` is
        // left unquoted so that the shell splits it into words.
        std::string command = "cd '" + dir.string() + "' && env -i";
        auto vars = registry_env();
        // Plain assignment here, unlike in registry_env, replaces whatever was set before. The
        // test Node's bin directory leads PATH, so its npm and node are found ahead of any system
        // ones.
        vars["npm_config_cache"] = cache.string();
        vars["PATH"] = (test::test_dep("node/runtime") / "bin").string() + ":/usr/bin:/bin";
        for (const auto& [key, value] : vars) {
            command += " '" + key + "=" + value + "'";
        }
        command += " npm " + args + " >'" + (root_ / "npm-seed.log").string() + "' 2>&1";
        // The raw status from std::system, not an exit code: on Linux an exit of 1 arrives as 256.
        // Only a comparison with 0 is meaningful, and a failed cd is nonzero as well.
        return std::system(command.c_str());
    }

    std::unique_ptr<DaemonChild> start_daemon() {
        return std::make_unique<DaemonChild>(on_data({"daemon", "run"}), registry_env(), root_ / "daemon.err");
    }

    // One request per line: dump() escapes line breaks inside strings, so the final "\n" is the
    // only one and ends the message. The answer carries the same id back.
    static std::string call_line(const std::string& method, nlohmann::json params, int id = 5) {
        return nlohmann::json{{"jsonrpc", "2.0"},
                              {"method", method},
                              {"params", std::move(params)},
                              {"id", id},
                              {"protocol_version", 39}}
                   .dump() +
               "\n";
    }

    // Takes the socket path, not a connection held by the test, so it can be used while another
    // request is still pending.
    ProgressAnswer ask(const std::string& method, nlohmann::json params) {
        return ask_streamed(socket(), method, std::move(params));
    }

    // Returns the first match, or a null value when the name is absent. Indexing that null copy
    // yields null again, so a missing package shows up as a failed comparison and not as an
    // exception.
    static nlohmann::json row_of(const nlohmann::json& rows, const std::string& name) {
        for (const auto& row : rows) {
            if (row.value("name", "") == name) {
                return row;
            }
        }
        return {};
    }

    // Reads the file anew on each call, which lets eventually() poll it for a line that arrives
    // late.
    std::string daemon_log() const {
        return slurp(data_ / "logs" / "00000000-0000-0000-0000-000000000000" / "current.jsonl");
    }

    // Declaration order matters: the server is built from the CA and the registry from the server.
    // They are destroyed in reverse, so neither outlives what it was given.
    test::TestCa ca_ = test::TestCa::create();
    test::HttpsServer server_{ca_};
    test::RegistryStandIn registry_{server_};
    fs::path app_;
    fs::path bare_;
    Uuid app_id_;
    Uuid bare_id_;
};

TEST_F(DependencyMethodsE2e, ListsAndCountsFromTheLockfile) {
    auto daemon = start_daemon();
    ASSERT_TRUE(answering()) << daemon->err();

    const auto listed = ask("project_dependencies", {{"id", app_id_.to_string()}});
    // The answer is const, and indexing a const JSON object with an absent key is undefined, so
    // the key is checked before it is read.
    ASSERT_TRUE(listed.response.contains("result")) << listed.response.dump();
    const auto& rows = listed.response["result"];
    ASSERT_EQ(rows.size(), 2u) << rows.dump();
    EXPECT_EQ(row_of(rows, "dep-alpha")["kind"], "Production");
    EXPECT_EQ(row_of(rows, "dep-alpha")["installed_version"], "1.0.0");
    EXPECT_EQ(row_of(rows, "dep-alpha")["required_version"], "^1.0.0");
    EXPECT_EQ(row_of(rows, "dep-beta")["kind"], "Development");

    // Nothing is outdated: 0; a project without package.json: null.
    const auto counted = ask("project_outdated_count", {{"id", app_id_.to_string()}});
    // The 0 is expected even though dep-alpha 1.1.0 is already published: the installed 1.0.0
    // still satisfies "^1.0.0".
    EXPECT_EQ(counted.response["result"], 0) << counted.response.dump();
    const auto bare = ask("project_outdated_count", {{"id", bare_id_.to_string()}});
    // Null is a valid result here, so its presence is checked first to tell it from an error
    // answer without one.
    ASSERT_TRUE(bare.response.contains("result")) << bare.response.dump();
    EXPECT_TRUE(bare.response["result"].is_null());

    // A fresh random id belongs to no registered project, and the message has to repeat it.
    const Uuid unknown = Uuid::new_v4();
    for (const char* method : {"project_dependencies", "project_outdated_count"}) {
        const auto missing = ask(method, {{"id", unknown.to_string()}});
        EXPECT_EQ(missing.response["error"]["code"], -32050) << method;
        EXPECT_EQ(missing.response["error"]["message"], "project not found: " + unknown.to_string()) << method;
    }
}

TEST_F(DependencyMethodsE2e, InstallPackageManagerSaysWhatItDid) {
    auto daemon = start_daemon();
    ASSERT_TRUE(answering()) << daemon->err();

    // An npm project has nothing to install.
    const auto npm = ask("install_package_manager", {{"id", app_id_.to_string()}});
    EXPECT_EQ(npm.response["result"], (nlohmann::json{{"installed", false}})) << npm.response.dump();

    const Uuid unknown = Uuid::new_v4();
    const auto missing = ask("install_package_manager", {{"id", unknown.to_string()}});
    // An unknown project gives the general -32000 here, not the -32050 of the dependency methods,
    // because the message also covers a project with no Node installed.
    EXPECT_EQ(missing.response["error"]["code"], -32000);
    EXPECT_EQ(missing.response["error"]["message"],
              "no project " + unknown.to_string() +
                  " with a Node installed \u2014 start it once, or install a Node version first");
}

TEST_F(DependencyMethodsE2e, RefusesBadParametersBeforeAnythingRuns) {
    auto daemon = start_daemon();
    ASSERT_TRUE(answering()) << daemon->err();
    const std::string id = app_id_.to_string();
    struct Case {
        std::string method;
        nlohmann::json params;
        std::string message;
    };
    // A string in place of the array, or one non-string element, counts as no packages at all;
    // "dep-alpha" beside 3 is not accepted on its own. An absent `dev` has length 0, hence "2 vs
    // 0". With no packages and one flag, the empty list is reported before the mismatch. Names
    // that npm could read as an option or a path are refused by name.
    const std::vector<Case> cases = {
        {"update_dependencies_to_wanted", {{"id", id}, {"packages", "dep-alpha"}}, "no packages specified"},
        {"update_dependencies_to_wanted", {{"id", id}, {"packages", nlohmann::json::array({"dep-alpha", 3})}}, "no packages specified"},
        {"update_dependencies_to_wanted", {{"packages", nlohmann::json::array({"dep-alpha"})}}, "missing param: id"},
        {"update_dependencies_to_wanted",
         {{"id", id}, {"packages", nlohmann::json::array({"--registry=http://evil"})}},
         "invalid package name '--registry=http://evil': "},
        {"update_dependencies_to_latest",
         {{"id", id}, {"packages", nlohmann::json::array({"dep-alpha", "dep-beta"})}},
         "packages and dev flags length mismatch: 2 vs 0"},
        {"update_dependencies_to_latest", {{"id", id}, {"packages", nlohmann::json::array()}, {"dev", nlohmann::json::array({true})}},
         "no packages specified"},
        {"pin_dependency", {{"id", id}, {"name", 7}}, "missing 'name' param"},
        {"pin_dependency", {{"id", id}, {"name", "../up"}}, "invalid package name '../up': "},
    };
    // All cases share one connection, so each refusal must also leave it usable for the next
    // request.
    Conn conn(socket());
    ASSERT_TRUE(conn.connected());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.params.dump());
        conn.send(call_line(c.method, c.params));
        const auto answer = read_progress_answer(conn);
        // No progress means the refusal came before any manager was announced. -32602 is
        // JSON-RPC's code for invalid params.
        EXPECT_TRUE(answer.progress.empty());
        EXPECT_EQ(answer.response["error"]["code"], -32602) << answer.response.dump();
        // Only the start is compared: the invalid-name messages go on with a reason after the
        // colon, which is not fixed here.
        EXPECT_TRUE(answer.response["error"]["message"].get<std::string>().starts_with(c.message))
            << answer.response.dump();
    }
}

TEST_F(DependencyMethodsE2e, OneUpdatePerProjectWithLiveProgress) {
    auto daemon = start_daemon();
    ASSERT_TRUE(answering()) << daemon->err();
    const std::string id = app_id_.to_string();

    // A bare connection is used because ask() would wait for the final answer, while this test has
    // to act in the middle of the update.
    Conn first(socket());
    ASSERT_TRUE(first.connected());
    first.send(call_line("update_dependencies_to_wanted", {{"id", id}, {"packages", nlohmann::json::array({"dep-alpha"})}}));
    // The manager is announced at once and is then held at the tarball.
    const std::string running = first.line();
    EXPECT_NE(running.find("Running "), std::string::npos) << running;
    EXPECT_NE(running.find("update dep-alpha..."), std::string::npos) << running;
    // A request waiting at the gate proves that npm is running and cannot finish, so the refusals
    // below do not depend on timing. The long limit leaves npm time to start and resolve versions.
    ASSERT_TRUE(eventually([&] { return server_.gated_in_flight() > 0; }, 120s));

    // Any change of the same project, from another connection, is refused.
    for (const auto& [method, params] : std::vector<std::pair<std::string, nlohmann::json>>{
             {"update_dependencies_to_wanted", {{"id", id}, {"packages", nlohmann::json::array({"dep-alpha"})}}},
             {"update_dependencies_to_latest", {{"id", id}, {"packages", nlohmann::json::array({"dep-beta"})}, {"dev", nlohmann::json::array({true})}}},
             {"pin_dependency", {{"id", id}, {"name", "dep-alpha"}}}}) {
        // The cases vary both method and package. dep-beta is not part of the running update and
        // is still refused, so the limit is per project and not per package.
        const auto refused = ask(method, params);
        EXPECT_TRUE(refused.progress.empty()) << method;
        EXPECT_EQ(refused.response["error"]["code"], -32051) << method << refused.response.dump();
        EXPECT_EQ(refused.response["error"]["message"], "An update is already in progress for this project");
    }
    // Reading the project meanwhile is not refused.
    EXPECT_TRUE(ask("project_outdated_count", {{"id", id}}).response.contains("result"));

    // Opened only after the refusals. The "Running" line was already taken from this connection,
    // so the progress read next starts after it.
    server_.open_gates();
    const auto done = read_progress_answer(first);
    ASSERT_TRUE(done.response.contains("result")) << done.response.dump() << "\n" << daemon_log();
    // Guards the index below: with fewer than two entries, size() - 2 would wrap around to a huge
    // value.
    ASSERT_GE(done.progress.size(), 2u);
    EXPECT_EQ(done.progress[done.progress.size() - 2], "Update complete.");
    EXPECT_EQ(done.progress.back(), "Refreshing dependencies...");
    EXPECT_EQ(row_of(done.response["result"], "dep-alpha")["installed_version"], "1.1.0") << done.response.dump();
    EXPECT_EQ(done.response["id"], 5);

    // The project is free again as soon as the answer is out: the same
    // connection changes it once more at once.
    first.send(call_line("update_dependencies_to_wanted", {{"id", id}, {"packages", nlohmann::json::array({"dep-alpha"})}}, 6));
    // The new id 6 sets this request apart from the first. The package is already at 1.1.0, and
    // updating it again must still succeed.
    const auto again = read_progress_answer(first);
    EXPECT_TRUE(again.response.contains("result")) << again.response.dump();
}

TEST_F(DependencyMethodsE2e, LatestAndPinRunTheManager) {
    // Nothing needs to be held in this test, so the tarball is released before npm can ask for it.
    server_.open_gates();
    auto daemon = start_daemon();
    ASSERT_TRUE(answering()) << daemon->err();
    const std::string id = app_id_.to_string();

    // Production first, then development; each list is one add.
    const auto latest =
        ask("update_dependencies_to_latest", {{"id", id}, {"packages", nlohmann::json::array({"dep-beta", "dep-alpha"})}, {"dev", nlohmann::json::array({true, false})}});
    ASSERT_TRUE(latest.response.contains("result")) << latest.response.dump() << "\n" << daemon_log();
    // Flags pair with packages by position: dep-beta is development, dep-alpha production. The
    // request names dep-beta first, yet dep-alpha must be announced first, so the order comes from
    // the flags. The manager's own output is mixed into the progress, hence the filter on "Running
    // ".
    std::vector<std::string> announced;
    for (const auto& text : latest.progress) {
        if (text.starts_with("Running ")) {
            announced.push_back(text);
        }
    }
    ASSERT_EQ(announced.size(), 2u);
    EXPECT_TRUE(announced[0].ends_with(" dep-alpha@latest...")) << announced[0];
    EXPECT_TRUE(announced[1].ends_with(" dep-beta@latest...")) << announced[1];
    EXPECT_EQ(row_of(latest.response["result"], "dep-alpha")["installed_version"], "1.1.0");

    // A package only in devDependencies is pinned there, at the installed
    // version.
    const auto pinned = ask("pin_dependency", {{"id", id}, {"name", "dep-beta"}});
    ASSERT_TRUE(pinned.response.contains("result")) << pinned.response.dump();
    // Read from disk, since the pin has to change the project's own manifest: the exact "1.0.0"
    // without a caret, and no second entry under dependencies.
    const auto manifest = nlohmann::json::parse(slurp(app_ / "package.json"));
    EXPECT_EQ(manifest["devDependencies"]["dep-beta"], "1.0.0") << manifest.dump();
    EXPECT_FALSE(manifest["dependencies"].contains("dep-beta"));

    // Listed but never installed: the pre-flight refuses and says so in the
    // daemon's log.
    auto edited = manifest;
    // dep-ghost goes into the manifest alone, with no install and no daemon restart, so the
    // refusal shows that the manifest is read again for each pin.
    edited["dependencies"]["dep-ghost"] = "^1.0.0";
    std::ofstream(app_ / "package.json") << edited.dump();
    const auto ghost = ask("pin_dependency", {{"id", id}, {"name", "dep-ghost"}});
    EXPECT_EQ(ghost.response["error"]["code"], -32000);
    EXPECT_EQ(ghost.response["error"]["message"],
              "update failed: dep-ghost has no installed version (run install before pinning)");
    EXPECT_TRUE(ghost.progress.empty());
    // Polled, because the log line need not be on disk by the time the answer arrives.
    EXPECT_TRUE(eventually([&] {
        return daemon_log().find("pin pre-flight failed for 'dep-ghost': update failed: dep-ghost has no installed "
                                 "version") != std::string::npos;
    }));
    // A name in neither dependency list gets its own message, distinct from one that is listed but
    // not installed.
    const auto absent = ask("pin_dependency", {{"id", id}, {"name", "dep-nowhere"}});
    EXPECT_EQ(absent.response["error"]["message"], "update failed: dep-nowhere is not in package.json");
}

} // namespace
} // namespace tolvex::e2e
