// A Worker project without a Wrangler of its own, started by a real daemon:
// the daemon chooses the version from the Wrangler catalogue and installs it
// from the npm registry into the fixture runtime's tool tree, then runs the
// Worker on it. The registry stand-in publishes wrangler 4.173.1 and its
// whole dependency tree, packed from the test cache's installed copy; the
// daemon's own document fetches reach it under the public registry's name
// through a loopback proxy.

#include "project_fixture.hpp"

#include "core/npm/record.hpp"
#include "support/https_server.hpp"
#include "support/loopback_get.hpp"
#include "support/tar_gz.hpp"

#include <algorithm>
#include <cstdlib>
#include <set>

namespace tolvex::e2e {
namespace {

class WranglerSupplyE2e : public ProjectsDaemonE2e {
protected:
    void SetUp() override {
        DaemonE2e::SetUp();
        install_fixture_node();
        ca_.write_ca(root_ / "ca.pem");
        ASSERT_NO_FATAL_FAILURE(publish_installed_tree(test::test_dep("projects/wrangler4/node_modules")));

        worker_dir_ = root_ / "worker";
        fs::create_directories(worker_dir_ / "src");
        std::ofstream(worker_dir_ / "wrangler.jsonc") << R"({
          "name": "supplied",
          "main": "src/index.js",
          "compatibility_date": "2025-06-01"
        })";
        std::ofstream(worker_dir_ / "src" / "index.js")
            << R"(export default { async fetch() { return new Response("supplied worker"); } };)" << "\n";

        projects::ProjectRegistry registry;
        worker_ = register_project(registry, worker_dir_, "supplied", "cloudflare-worker").id;
        fs::create_directories(data_);
        ASSERT_TRUE(registry.save(data_ / "projects.json"));
    }

    // Publishes every package installed in `node_modules` at its installed
    // version, packed as npm packs it (below "package/"), with the parts of
    // its manifest npm resolves by. Optional dependencies that are not
    // installed (the builds for other systems) are published for other
    // systems only, so npm skips them as it does with the real registry.
    void publish_installed_tree(const fs::path& node_modules) {
        const auto packed = root_ / "packed";
        fs::create_directories(packed);
        std::set<std::string> names;
        std::map<std::string, std::string> wanted_optional;
        for (const auto& dir : package_dirs(node_modules)) {
            const auto manifest = nlohmann::json::parse(slurp(dir / "package.json"));
            const std::string name = manifest["name"];
            const std::string version = manifest["version"];
            std::string file_name = name + "-" + version + ".tgz";
            std::replace(file_name.begin(), file_name.end(), '/', '_');
            const auto tarball = packed / file_name;
            const std::string command = "tar -cf '" + tarball.string() + "' --use-compress-program='gzip -1' -C '" +
                                        dir.string() + "' --transform 's,^\\.,package,' .";
            ASSERT_EQ(std::system(command.c_str()), 0) << command;

            nlohmann::json published = nlohmann::json::object();
            for (const char* key : {"bin", "engines", "dependencies", "optionalDependencies", "peerDependencies",
                                    "peerDependenciesMeta", "os", "cpu", "libc"}) {
                if (manifest.contains(key)) {
                    published[key] = manifest[key];
                }
            }
            registry_.add(tarball, name, version, published);
            names.insert(name);
            const auto optional = manifest.value("optionalDependencies", nlohmann::json::object());
            for (const auto& [dependency, spec] : optional.items()) {
                wanted_optional.emplace(dependency, spec.get<std::string>());
            }
        }
        const auto elsewhere = packed / "elsewhere.tgz";
        ASSERT_TRUE(test::make_tar_gz(
            elsewhere, {{"package/package.json", test::TarEntry::File, R"({"name":"elsewhere","version":"0.0.0"})"}}));
        for (const auto& [name, version] : wanted_optional) {
            if (!names.contains(name)) {
                registry_.add(elsewhere, name, version, {{"os", {"!linux"}}});
            }
        }
    }

    static std::vector<fs::path> package_dirs(const fs::path& node_modules) {
        std::vector<fs::path> out;
        for (const auto& entry : fs::directory_iterator(node_modules)) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with(".")) {
                continue;
            }
            if (name.starts_with("@")) {
                for (const auto& scoped : fs::directory_iterator(entry.path())) {
                    out.push_back(scoped.path());
                }
            } else {
                out.push_back(entry.path());
            }
        }
        return out;
    }

    fs::path install_dir() const { return data_ / "tools" / "node" / "v22.23.5" / "wrangler" / "4.173.1"; }

    test::TestCa ca_ = test::TestCa::create({"registry.npmjs.org"});
    test::HttpsServer server_{ca_};
    test::RegistryStandIn registry_{server_};
    test::ConnectProxy proxy_{server_.port()};
    fs::path worker_dir_;
    Uuid worker_;
};

TEST_F(WranglerSupplyE2e, InstallsTheCataloguedWranglerAndRunsTheWorkerOnIt) {
    auto daemon = run_registry_daemon(registry_, proxy_, root_ / "ca.pem");
    ASSERT_TRUE(answering()) << daemon->err();

    const std::vector<std::string> steps = {"Validating project...",         "Resolving Node.js version...",
                                            "Installing Node.js v22.23.5...", "Resolving Wrangler version...",
                                            "Installing Wrangler 4.173.1...", "Starting dev server..."};
    const auto started = ask_streamed(call_on("start_project", worker_, 9));
    ASSERT_TRUE(started.response.contains("result")) << started.response.dump() << daemon->err();
    EXPECT_EQ(started.progress, steps);

    // The catalogue's version landed in the fixture runtime's tool tree
    // with its record; nothing was written in the older layout.
    const auto record = npm::read_valid_record(install_dir());
    ASSERT_TRUE(record) << daemon->err();
    EXPECT_EQ(record->tool, "wrangler");
    EXPECT_EQ(record->package, "wrangler");
    EXPECT_EQ(record->version, "4.173.1");
    EXPECT_EQ(record->program.lexically_normal(), fs::path("node_modules/wrangler/bin/wrangler.js"));
    EXPECT_TRUE(record->runs_on_node);
    EXPECT_TRUE(fs::exists(install_dir() / "node_modules" / ".bin" / "wrangler"));
    EXPECT_FALSE(fs::exists(data_ / "wrangler" / "v4.173.1"));
    // The daemon asked the public registry for the documents; npm fetched
    // the package from the stand-in.
    const auto connects = proxy_.connects();
    EXPECT_TRUE(std::find(connects.begin(), connects.end(), "registry.npmjs.org:443") != connects.end());
    const auto requests = server_.requests();
    EXPECT_TRUE(std::any_of(requests.begin(), requests.end(), [](const test::HttpsServer::Request& r) {
        return r.target == "/wrangler/-/wrangler-4.173.1.tgz";
    }));

    // The Worker runs on the installed Wrangler and answers.
    ASSERT_TRUE(eventually([&] { return unit_ready(worker_); }, 180s)) << unit_lifecycle(worker_).dump() << daemon->err();
    const auto running = rpc(socket(), call("running_projects", nullptr));
    ASSERT_EQ(running["result"].size(), 1u) << running.dump();
    const auto& info = running["result"][0];
    EXPECT_EQ(info["tool_version"], "4.173.1") << info.dump();
    EXPECT_EQ(info["node_version"], "v22.23.5") << info.dump();
    const auto answer = test::loopback_get(info["port"].get<std::uint16_t>());
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK", 0), 0u) << answer;
    EXPECT_NE(answer.find("supplied worker"), std::string::npos) << answer;
    const auto groups = recorded_group_ids();
    ASSERT_EQ(groups.size(), 1u);
    const std::string command = slurp(fs::path("/proc") / std::to_string(groups[0]) / "cmdline");
    EXPECT_NE(command.find(install_dir().string()), std::string::npos) << command;

    // A second start finds the installed copy: the same steps are reported,
    // and nothing reaches the registry.
    const auto stopped = rpc(socket(), call_on("stop_project", worker_, 12));
    ASSERT_TRUE(stopped.contains("result")) << stopped.dump();
    const auto requests_before = server_.requests().size();
    const auto connects_before = proxy_.connects().size();
    const auto again = ask_streamed(call_on("start_project", worker_, 13));
    ASSERT_TRUE(again.response.contains("result")) << again.response.dump() << daemon->err();
    EXPECT_EQ(again.progress, steps);
    ASSERT_TRUE(eventually([&] { return unit_ready(worker_); }, 180s)) << unit_lifecycle(worker_).dump() << daemon->err();
    EXPECT_EQ(server_.requests().size(), requests_before);
    EXPECT_EQ(proxy_.connects().size(), connects_before);
}

} // namespace
} // namespace tolvex::e2e
