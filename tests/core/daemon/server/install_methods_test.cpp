// Installing through the artifact units: how an install request resolves its
// target (against a stand-in release index and services catalog), how the
// driver relays the progress of its own units only, and install_node over
// the daemon's real socket with the cached Node.js release served by a
// loopback HTTPS stand-in of the distribution site.

#include "core/app/install_target.hpp"
#include "core/app/parts.hpp"
#include "core/artifact_controllers/units/artifact_units.hpp"
#include "core/artifact_controllers/units/install_controller.hpp"
#include "core/artifact_controllers/extraction.hpp"
#include "core/artifacts/kind.hpp"
#include "core/base/json.hpp"
#include "core/projects/registry.hpp"
#include "core/net/net.hpp"
#include "core/daemon/server/install_driver.hpp"
#include "core/daemon/server/stream.hpp"
#include "core/node/signing.hpp"
#include "core/node/version.hpp"
#include "core/runtime/broadcast.hpp"
#include "core/runtime/channel.hpp"
#include "core/units/registry/joins.hpp"
#include "served_app.hpp"
#include "server_test_util.hpp"
#include "support/extra_root.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/https_server.hpp"
#include "support/io_threads.hpp"
#include "support/scoped_env.hpp"
#include "support/tar_gz.hpp"
#include "support/tmp_dir.hpp"
#include "support/test_deps.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tolvex::daemon {
namespace {

namespace fs = std::filesystem;
using testing::call_lines;
using testing::error_of;
using testing::ServedApp;

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> entries_of(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

// A daemon whose Node.js origins and services catalog are a loopback
// stand-in; the cached Node.js release is ready to be served.
class InstallMethods : public ::testing::Test {
protected:
    void SetUp() override {
        const fs::path dir = test::test_dep("node");
        for (const auto& e : fs::directory_iterator(dir)) {
            const std::string name = e.path().filename().string();
            if (name.starts_with("node-v") && name.ends_with(".tar.gz")) {
                archive_name = name;
            }
        }
        ASSERT_FALSE(archive_name.empty());
        version = *node::NodeVersion::from_str(archive_name.substr(5, archive_name.find('-', 6) - 5));
        ca.write_ca(tmp / "ca.pem");
        trust.emplace("SSL_CERT_FILE", (tmp / "ca.pem").string());
        keyring = std::make_unique<node::signing::Keyring>(
            node::signing::Keyring::from_armored(test::read_text(test::test_dep("node/test-release-key.asc"))));
    }

    std::unique_ptr<ServedApp> serve() {
        auto served = std::make_unique<ServedApp>(
            [](app::Tolvex&) {},
            [this](app::BootOptions& o) {
                o.services_base_url = server.url("/services");
                node::NodeManager::Origins origins;
                origins.dist_base = server.url("/dist");
                origins.eol_url = server.url("/eol.json");
                origins.keyring = keyring.get();
                o.node_origins = origins;
            });
        EXPECT_TRUE(served->ready());
        // Boot sets the process-wide extra roots from the machine's corporate
        // roots; the stand-in's CA goes in afterwards.
        net::set_supply_chain_extra_roots({ca.ca_pem});
        return served;
    }

    // The release files of the cached version, the archive replaced by
    // `archive` when given.
    void serve_release(const std::string& archive = {}, bool gated = false) {
        const fs::path dir = test::test_dep("node");
        const std::string base = "/dist/" + version.to_string() + "/";
        if (gated) {
            server.gate(base + archive_name, slurp(dir / archive_name));
        } else if (archive.empty()) {
            server.serve_file(base + archive_name, dir / archive_name);
        } else {
            server.serve_bytes(base + archive_name, archive);
        }
        server.serve_file(base + "SHASUMS256.txt", dir / "SHASUMS256.txt");
        server.serve_file(base + "SHASUMS256.txt.sig", dir / "SHASUMS256.txt.sig");
        server.serve_bytes("/dist/index.json", R"([{"version":")" + version.to_string() +
                                                   R"(","date":"2024-01-01","npm":"10.0.0","lts":"Test"}])");
    }

    // A catalog with valkey 7.2.4, whose archive holds a stand-in program and
    // is held back until the gates open when `gated`.
    void serve_valkey(bool gated) {
        const fs::path archive = tmp / "valkey.tar.gz";
        ASSERT_TRUE(test::make_tar_gz(archive, {{"bin", test::TarEntry::Dir, "", 0755},
                                                {"bin/valkey-server", test::TarEntry::File, "#!/bin/sh\nexit 0\n", 0755}}));
        const auto sha = artifact_controllers::hash_file_sha256_blocking(archive);
        ASSERT_TRUE(sha);
        if (gated) {
            server.gate("/services/valkey/7.2.4.tar.gz", slurp(archive));
        } else {
            server.serve_file("/services/valkey/7.2.4.tar.gz", archive);
        }
        server.serve_bytes("/services/catalog.json",
                           R"({"schema_version": 2, "services": {"valkey": {"display_name": "Valkey",
                               "default_ports": {"main": 16379}, "versions": [{"version": "7.2.4", "platforms": {")" +
                               services::current_platform_key() + R"(": {"path": "valkey/7.2.4.tar.gz",
                               "checksum_sha256": ")" + *sha + R"(", "download_size": 1, "installed_size": 1}}}],
                               "default_version": "7.2.4"}}})");
    }

    Result<app::ResolvedInstallTarget, app::InstallTargetError> resolve(ServedApp& served,
                                                                      artifacts::InstallParams params) {
        const SharedApp shared = served.shared();
        return served.wait(app::resolve_install_target(app::LockedApp{shared.object, shared.mutex}, std::move(params)));
    }

    std::size_t requests_to(const std::string& path) {
        std::size_t n = 0;
        for (const auto& r : server.requests()) {
            n += r.target == path ? 1 : 0;
        }
        return n;
    }

    test::TmpDir tmp;
    test::TestCa ca = test::TestCa::create();
    test::HttpsServer server{ca};
    test::ExtraRoot root{ca};
    // The services catalog is fetched with the system's trust.
    std::optional<test::ScopedEnv> trust;
    std::unique_ptr<node::signing::Keyring> keyring;
    std::string archive_name;
    node::NodeVersion version;
};

// Prefixes take the first matching release of the index, "lts" the newest
// release of an LTS line (not the newest release); rows whose version does
// not parse are passed over; an unparsable request is refused before any
// request reaches the network.
TEST_F(InstallMethods, NodeVersionRequestsResolveAgainstTheReleaseIndex) {
    server.serve_bytes("/dist/index.json",
                       R"([{"version":"v23.1.0","date":"d","lts":false},{"version":"vX","date":"d","lts":"Bad"},)"
                       R"({"version":"v22.4.0","date":"d","lts":"Jod"},{"version":"v20.12.1","date":"d","lts":"Iron"},)"
                       R"({"version":"v20.11.1","date":"d","lts":"Iron"},{"version":"v20.11.0","date":"d","lts":"Iron"}])");
    auto served = serve();
    struct Case {
        std::string request;
        std::string resolved; // or "code message"
    };
    const std::vector<Case> cases = {
        {"20", "v20.12.1"},
        {"20.11", "v20.11.1"},
        {"v22", "v22.4.0"},
        {"lts", "v22.4.0"},
        {"18", "-32050 no Node.js version matching \"18\""},
        {"abc", "-32602 failed to parse version string: abc"},
    };
    for (const auto& c : cases) {
        const std::size_t before = requests_to("/dist/index.json");
        auto target = resolve(*served, artifacts::NodeInstallParams{c.request});
        if (!target) {
            EXPECT_EQ(std::to_string(target.error().code) + " " + target.error().message, c.resolved) << c.request;
            continue;
        }
        EXPECT_EQ(target->kind, artifacts::ArtifactKind(artifacts::Runtime{c.resolved})) << c.request;
        EXPECT_EQ(target->display_name, "Node " + c.resolved);
        EXPECT_EQ(target->install_unit, units::UnitId(artifacts::install_unit_id(target->kind)));
        EXPECT_EQ(target->download_unit, units::UnitId(artifacts::download_unit_id(target->kind)));
        EXPECT_EQ(requests_to("/dist/index.json"), before + 1) << c.request;
    }
    EXPECT_EQ(requests_to("/dist/index.json"), 5U);

    // The resolved pair is registered at rest and both controllers know it.
    const artifacts::ArtifactKind kind = artifacts::Runtime{"v20.12.1"};
    const auto units = *served->wait(served->tolvex().registry().snapshot());
    const units::Unit* install = units.get(units::UnitId(artifacts::install_unit_id(kind)));
    ASSERT_NE(install, nullptr);
    EXPECT_TRUE(install->lifecycle.is<units::Lifecycle::Idle>());
    EXPECT_EQ(install->display_name, "Node v20.12.1");
    const auto& installs = served->tolvex().parts().artifact_installs;
    EXPECT_EQ(installs->kind_for(units::UnitId(artifacts::install_unit_id(kind))), kind);
}

// A full version needs no answer from the index: an index that never
// answers is given up after 5 seconds. A registry that refuses the pair does
// not fail the resolution either.
TEST_F(InstallMethods, AFullVersionResolvesWithoutTheIndexAndARefusedPairStillResolves) {
    server.gate("/dist/index.json", "[]");
    auto served = serve();
    const artifacts::ArtifactKind kind = artifacts::Runtime{"v20.11.1"};
    // A file where the Install unit's directory belongs: its registration fails.
    const auto [download_unit, install_unit] = artifact_controllers::build_artifact_unit_pair(
        kind, artifacts::ArtifactLayout{served->data_dir()}, served->data_dir() / "units",
        artifacts::ArtifactDiskState::installed(), "x");
    fs::create_directories(install_unit.data_dir.parent_path());
    std::ofstream(install_unit.data_dir) << "in the way";

    const auto started = std::chrono::steady_clock::now();
    auto target = resolve(*served, artifacts::NodeInstallParams{"20.11.1"});
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(target) << target.error().message;
    EXPECT_EQ(target->kind, kind);
    EXPECT_GE(took, std::chrono::milliseconds(4900));
    EXPECT_LT(took, std::chrono::seconds(8));
    EXPECT_EQ(server.gated_in_flight(), 1U);
    const auto units = *served->wait(served->tolvex().registry().snapshot());
    EXPECT_EQ(units.get(install_unit.id), nullptr);
    EXPECT_EQ(served->tolvex().parts().artifact_installs->kind_for(install_unit.id), kind);
    server.open_gates();
}

// One request for a service version at a time: a second one is refused
// while the first target lives and resolves again once it is dropped; names
// are matched exactly; an empty version is the catalog's default.
TEST_F(InstallMethods, AServiceVersionIsResolvedForOneRequestAtATime) {
    server.serve_bytes("/services/catalog.json",
                       R"({"schema_version": 2, "services": {"redis": {"display_name": "Redis",
                           "default_ports": {"main": 6390}, "versions": [
                           {"version": "7.2.4", "platforms": {")" +
                           services::current_platform_key() +
                           R"(": {"path": "redis/7.2.4.tar.gz", "checksum_sha256": "00", "download_size": 1,
                           "installed_size": 1}}},
                           {"version": "6.0.0", "platforms": {"other-os": {"path": "redis/6.0.0.tar.gz",
                           "checksum_sha256": "00", "download_size": 1, "installed_size": 1}}}],
                           "default_version": "7.2.4"}}})");
    auto served = serve();
    const services::ServiceRef ref{"redis", "7.2.4"};

    auto first = resolve(*served, artifacts::ServiceInstallParams{"redis", std::string()});
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(first->display_name, "Redis");
    EXPECT_EQ(first->kind, artifacts::ArtifactKind(artifacts::Service{"redis", "7.2.4"}));
    auto second = resolve(*served, artifacts::ServiceInstallParams{"redis", std::string("7.2.4")});
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().code, -32054);
    EXPECT_EQ(second.error().message, "service is currently being installed: redis@7.2.4");

    first = Err(app::InstallTargetError{});
    bool marked = true;
    served->with_app([&](app::Tolvex& app) { marked = app.is_installing_service(ref); });
    EXPECT_FALSE(marked);
    auto again = resolve(*served, artifacts::ServiceInstallParams{"redis", std::nullopt});
    EXPECT_TRUE(again) << again.error().message;

    for (const auto& [params, refusal] :
         std::vector<std::pair<artifacts::ServiceInstallParams, std::string>>{
             {{"Redis", std::nullopt}, "-32050 service not found in catalog: Redis"},
             {{"redis", std::string("6.0.0")}, "-32602 unsupported platform: " + services::current_platform_key()},
         }) {
        auto refused = resolve(*served, params);
        ASSERT_FALSE(refused) << params.name;
        EXPECT_EQ(std::to_string(refused.error().code) + " " + refused.error().message, refusal);
    }
}

// install_node over the socket: the runtime is resolved from a major
// version, its units' progress streams ahead of the answer, and it is then
// listed as installed.
TEST_F(InstallMethods, InstallNodeStreamsProgressAndTheRuntimeIsListed) {
    serve_release();
    auto served = serve();
    const auto lines =
        call_lines(*served, "install_node", R"({"version":")" + std::to_string(version.major) + R"("})");
    ASSERT_GE(lines.size(), 2U) << json::to_compact(lines.back());
    const json::Value& answer = lines.back();
    ASSERT_TRUE(answer.contains("result")) << json::to_compact(answer);
    EXPECT_EQ(answer["result"]["version"], json::parse(R"({"major":)" + std::to_string(version.major) +
                                                       R"(,"minor":)" + std::to_string(version.minor) +
                                                       R"(,"patch":)" + std::to_string(version.patch) + "}")
                                               .value());
    std::set<std::string> stages;
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        ASSERT_EQ(lines[i].value("method", ""), "install_node.progress") << json::to_compact(lines[i]);
        ASSERT_TRUE(lines[i]["params"].contains("fraction")) << json::to_compact(lines[i]);
        stages.insert(lines[i]["params"]["stage"].get<std::string>());
    }
    // The download's many byte events come first and keep coming; a relay
    // that falls behind the broadcast skips what it lost, so a later stage
    // may be missing on a slow machine, but never a stage of another kind.
    EXPECT_TRUE(stages.contains("download")) << json::to_compact(lines.front());
    for (const auto& stage : stages) {
        EXPECT_TRUE(stage == "catalog_fetch" || stage == "download" || stage == "extract" || stage == "init") << stage;
    }

    auto listed = served->request("list_installed_nodes");
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1U);
    EXPECT_EQ((*listed)[0]["version"], answer["result"]["version"]);
    EXPECT_EQ(entries_of(served->data_dir() / "runtimes" / "node"), std::vector<std::string>{version.to_string()});

    // Asked again, it is already there: nothing more is fetched.
    const std::size_t fetched = server.requests().size();
    const auto again = call_lines(*served, "install_node", R"({"version":")" + version.to_string() + R"("})");
    EXPECT_TRUE(again.back().contains("result")) << json::to_compact(again.back());
    EXPECT_EQ(server.requests().size(), fetched + 1); // the index, warmed for a full version
}

// A client that goes away while its runtime downloads does not stop the
// install: the runtime ends up complete in its directory, with no staged
// archive or half-unpacked directory left beside it.
TEST_F(InstallMethods, AnInstallWhoseClientLeftCompletesWithoutLeftovers) {
    serve_release({}, true);
    auto served = serve();
    {
        testing::RawClient client(served->socket());
        ASSERT_TRUE(client.send(R"({"jsonrpc":"2.0","method":"install_node","id":3,"params":{"version":")" +
                                version.to_string() + R"("},"protocol_version":)" + std::to_string(PROTOCOL_VERSION) +
                                "}\n"));
        ASSERT_TRUE(test::eventually([&] { return server.gated_in_flight() == 1; }));
        // Meanwhile the listing behind `tolvex status` shows the download.
        const std::string download =
            units::UnitId(artifacts::download_unit_id(artifacts::Runtime{version.to_string()})).to_string();
        auto listed = served->request("list_units");
        ASSERT_TRUE(listed);
        bool shown = false;
        for (const auto& row : *listed) {
            if (json::to_compact(row).find(R"("id":")" + download + "\"") != std::string::npos) {
                shown = true;
                EXPECT_NE(json::to_compact(row).find("Starting"), std::string::npos) << json::to_compact(row);
            }
        }
        EXPECT_TRUE(shown) << json::to_compact(*listed);
    }
    server.open_gates();
    const fs::path runtimes = served->data_dir() / "runtimes" / "node";
    EXPECT_TRUE(test::eventually([&] { return fs::exists(runtimes / version.to_string() / "bin" / "node"); }));
    const units::UnitId install(artifacts::install_unit_id(artifacts::Runtime{version.to_string()}));
    // Finished, the install rests as an installed artifact's unit does.
    EXPECT_TRUE(test::eventually([&] {
        auto units = served->wait(served->tolvex().registry().snapshot());
        const units::Unit* unit = units ? units->get(install) : nullptr;
        return unit != nullptr && unit->lifecycle.is<units::Lifecycle::Idle>();
    }));
    EXPECT_EQ(entries_of(runtimes), std::vector<std::string>{version.to_string()});
    // The connection's end did not take the daemon's other clients with it.
    EXPECT_TRUE(served->request("list_installed_nodes"));
}

// A tampered archive is refused with the unit failure and nothing is
// installed; once the good archive is served, the same request installs.
TEST_F(InstallMethods, ATamperedArchiveIsRefusedAndARetryInstalls) {
    std::string bytes = slurp(test::test_dep("node") / archive_name);
    bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x55);
    serve_release(bytes);
    auto served = serve();
    const std::string params = R"({"version":")" + version.to_string() + R"("})";
    const auto refused = call_lines(*served, "install_node", params);
    ASSERT_TRUE(refused.back().contains("error")) << json::to_compact(refused.back());
    const json::Value& error = refused.back()["error"];
    ASSERT_TRUE(error.contains("data") && error["data"].contains("failure")) << json::to_compact(error);
    // The download's own failure, not "Node … is down" of the Install unit.
    EXPECT_EQ(error["message"], "Downloaded file failed integrity check.");
    EXPECT_TRUE(error["data"]["failure"]["kind"].contains("ChecksumMismatch")) << json::to_compact(error);
    EXPECT_TRUE(entries_of(served->data_dir() / "runtimes" / "node").empty())
        << ::testing::PrintToString(entries_of(served->data_dir() / "runtimes" / "node"));

    serve_release();
    const auto installed = call_lines(*served, "install_node", params);
    EXPECT_TRUE(installed.back().contains("result")) << json::to_compact(installed.back());
    EXPECT_TRUE(fs::exists(served->data_dir() / "runtimes" / "node" / version.to_string() / "bin" / "node"));
}

// The refusals of install_node come back as its error response.
TEST_F(InstallMethods, InstallNodeRefusals) {
    server.serve_bytes("/dist/index.json", "[]");
    auto served = serve();
    EXPECT_EQ(error_of(call_lines(*served, "install_node", "{}").back()), "-32602 missing param: version");
    EXPECT_EQ(error_of(call_lines(*served, "install_node", R"({"version":"lts/iron"})").back()),
              "-32602 failed to parse version string: lts/iron");
    EXPECT_EQ(error_of(call_lines(*served, "install_node", R"({"version":"21"})").back()),
              "-32050 no Node.js version matching \"21\"");
}

// Two requests for one service version: the second is refused at once
// while the first installs, and the first answers with the new version's
// record after the "Downloading" message.
TEST_F(InstallMethods, AServiceVersionInstallsForOneRequestAtATime) {
    serve_valkey(true);
    auto served = serve();
    std::vector<json::Value> first;
    std::thread installing([&] { first = call_lines(*served, "install_service", R"({"name":"valkey","version":7})"); });
    EXPECT_TRUE(test::eventually([&] { return server.gated_in_flight() == 1; }));
    EXPECT_EQ(error_of(call_lines(*served, "install_service", R"({"name":"valkey","version":"7.2.4"})").back()),
              "-32054 service is currently being installed: valkey@7.2.4");
    server.open_gates();
    installing.join();
    ASSERT_GE(first.size(), 2U);
    EXPECT_EQ(first.front()["params"]["message"], "Downloading Valkey 7.2.4...");
    std::set<std::string> stages;
    for (std::size_t i = 1; i + 1 < first.size(); ++i) {
        stages.insert(first[i]["params"].value("stage", ""));
    }
    EXPECT_TRUE(stages.contains("download")) << ::testing::PrintToString(stages);
    const json::Value& answer = first.back();
    ASSERT_TRUE(answer.contains("result")) << json::to_compact(answer);
    EXPECT_EQ(answer["result"]["service_ref"], "valkey@7.2.4");
    EXPECT_EQ(answer["result"]["state"], "Stopped");
    EXPECT_EQ(answer["result"]["is_default"], false);
    EXPECT_EQ(answer["result"]["used_by_projects"], json::Value::array());
    EXPECT_EQ(answer["result"]["running_ports"], json::Value());
    EXPECT_EQ(error_of(call_lines(*served, "install_service", R"({"name":"valkey"})").back()),
              "-32054 service already installed: valkey@7.2.4");
    // The mark goes with the first request's guard, which is dropped after
    // its answer, from a task when the application lock was held just then.
    EXPECT_TRUE(test::eventually([&] {
        bool marked = true;
        served->with_app([&](app::Tolvex& app) { marked = app.is_installing_service({"valkey", "7.2.4"}); });
        return !marked;
    }));
}

// The controller of project units that are never started.
class IdleProjects final : public units::UnitController {
public:
    rt::Awaitable<units::ControllerResult> start(units::UnitId) const override { co_return units::ControllerResult{}; }
    rt::Awaitable<units::ControllerResult> stop(units::UnitId) const override { co_return units::ControllerResult{}; }
    rt::Awaitable<std::vector<units::UnitFailure>> dry_run_change(units::UnitId, units::ConfigChange) const override {
        co_return std::vector<units::UnitFailure>{};
    }
    rt::Awaitable<units::ControllerResult> apply_change(units::UnitId, units::ConfigChange) const override {
        co_return units::ControllerResult{};
    }
};

units::Unit idle_unit(units::UnitId id, units::UnitKind kind, const fs::path& dir) {
    units::Unit unit;
    unit.id = id;
    unit.kind = kind;
    unit.display_name = id.to_string();
    unit.scope = kind == units::UnitKind::Project ? units::Scope::project(id) : units::Scope::global();
    unit.lifecycle = units::Lifecycle::idle();
    unit.health = units::Health::nominal();
    unit.data_dir = dir / id.to_string();
    return unit;
}

// After an install, a project that lists the service gains the edge on its
// new unit; its edge on a service unit it no longer wants goes; its edges on
// units of other kinds stay.
TEST_F(InstallMethods, AServiceInstallBringsProjectEdgesUpToDate) {
    serve_valkey(false);
    std::unique_ptr<ServedApp> served = std::make_unique<ServedApp>(
        [](app::Tolvex&) {},
        [this](app::BootOptions& o) {
            o.services_base_url = server.url("/services");
            o.project_units = app::ProjectUnits{
                [](const units::RegistryHandle&, std::uint32_t) { return std::make_shared<IdleProjects>(); },
                [](const projects::Project&) { return units::Unit{}; }};
        });
    ASSERT_TRUE(served->ready());
    net::set_supply_chain_extra_roots({ca.ca_pem});
    const fs::path units_dir = served->data_dir() / "units";
    projects::Project project;
    project.id = Uuid::new_v4();
    project.name = "web";
    project.subdomain = "web";
    project.path = tmp / "web";
    project.framework_id = "vite";
    project.settings.services = std::vector<services::ServiceSpec>{services::ServiceSpec{"valkey", services::VersionSpec::any()}};
    served->with_app([&](app::Tolvex& app) { app.projects_mut().projects.push_back(project); });
    const units::UnitId web(project.id);
    const units::UnitId stale(Uuid::new_v4());
    const units::UnitId other(Uuid::new_v4());
    const units::RegistryHandle registry = served->tolvex().registry();
    ASSERT_TRUE(served->wait(registry.register_unit(idle_unit(web, units::UnitKind::Project, units_dir))));
    ASSERT_TRUE(served->wait(registry.register_unit(idle_unit(stale, units::UnitKind::Service, units_dir))));
    ASSERT_TRUE(served->wait(registry.register_unit(idle_unit(other, units::UnitKind::Download, units_dir))));
    ASSERT_TRUE(served->wait(registry.add_dependency(web, stale)));
    ASSERT_TRUE(served->wait(registry.add_dependency(web, other)));

    const auto lines = call_lines(*served, "install_service", R"({"name":"valkey"})");
    ASSERT_TRUE(lines.back().contains("result")) << json::to_compact(lines.back());
    const units::UnitId installed(*Uuid::parse(lines.back()["result"]["id"].get<std::string>()));

    const auto snapshot = *served->wait(registry.snapshot());
    std::set<units::UnitId> targets;
    for (const auto& edge : snapshot.get(web)->depends_on) {
        targets.insert(edge.target);
    }
    EXPECT_EQ(targets, (std::set<units::UnitId>{installed, other}));
}

// A controller of one artifact kind that publishes the given progress
// events and succeeds.
class PublishingController final : public units::UnitController {
public:
    PublishingController(rt::BroadcastSender<units::UnitProgressEvent> tx, std::vector<units::UnitProgressEvent> events)
        : tx_(std::move(tx)), events_(std::move(events)) {}
    rt::Awaitable<units::ControllerResult> start(units::UnitId) const override {
        for (const auto& e : events_) {
            tx_.send(e);
        }
        // Events still queued when the start answers may be dropped by the
        // relay: give it time to write them.
        co_await rt::real_clock().sleep_for(std::chrono::milliseconds(200));
        co_return units::ControllerResult{};
    }
    rt::Awaitable<units::ControllerResult> stop(units::UnitId) const override { co_return units::ControllerResult{}; }
    rt::Awaitable<std::vector<units::UnitFailure>> dry_run_change(units::UnitId, units::ConfigChange) const override {
        co_return std::vector<units::UnitFailure>{};
    }
    rt::Awaitable<units::ControllerResult> apply_change(units::UnitId, units::ConfigChange) const override {
        co_return units::ControllerResult{};
    }

private:
    rt::BroadcastSender<units::UnitProgressEvent> tx_;
    std::vector<units::UnitProgressEvent> events_;
};

// The driver starts the Install unit (its Download unit runs first) and
// relays exactly the events of those two units, in order, with a fraction
// that is not a finite number sent as null.
TEST(InstallDriver, RelaysOnlyTheEventsOfItsOwnUnits) {
    test::TmpDir tmp;
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    const UniqueFd peer(pair[1]);
    boost::asio::io_context io;
    auto [registry, joins] = units::RegistryHandle::spawn_with_seed(io.get_executor(), {}, rt::real_clock());
    auto [log_tx, log_rx] = rt::channel<logs::LogEntry>(256);
    const artifacts::ArtifactKind kind = artifacts::Runtime{"v1.2.3"};
    const units::UnitId install(artifacts::install_unit_id(kind));
    const units::UnitId download(artifacts::download_unit_id(kind));
    const units::UnitId other(artifacts::install_unit_id(artifacts::Runtime{"v9.9.9"}));
    const float nan = std::numeric_limits<float>::quiet_NaN();
    auto downloads = std::make_shared<PublishingController>(
        registry.progress(), std::vector<units::UnitProgressEvent>{{download, "download", 0.5F}, {other, "download", 0.1F}});
    auto installs = std::make_shared<PublishingController>(
        registry.progress(), std::vector<units::UnitProgressEvent>{{other, "extract", 1.0F}, {install, "extract", nan},
                                                                   {install, "init", std::nullopt}});
    {
        test::IoThreads runners(io);
        ASSERT_TRUE(runners.run(registry.register_controller(units::UnitKind::Download, downloads)));
        ASSERT_TRUE(runners.run(registry.register_controller(units::UnitKind::Install, installs)));
        const artifacts::ArtifactLayout layout{tmp / "data"};
        ASSERT_TRUE(runners.run(artifact_controllers::register_artifact_pair(
            registry, kind, layout, tmp / "units", artifacts::ArtifactDiskState::installed(), "Node v1.2.3", log_tx)));
        auto halves = split_stream(UniqueFd(pair[0]), io.get_executor(), 1024);
        ASSERT_TRUE(halves);
        SharedWriter writer = make_shared_writer(std::move(halves->second));
        auto started = runners.run(
            drive_install_unit(install, download, registry, writer, ProgressMethod::for_rpc("install_node")));
        EXPECT_TRUE(started) << started.error().user_message;
        EXPECT_EQ(writer.use_count(), 1);
        writer->half.shutdown();
        (void)runners.run(registry.shutdown());
    }
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = ::read(peer.get(), buf, sizeof buf)) > 0;) {
        got.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(got, R"({"jsonrpc":"2.0","method":"install_node.progress","params":{"fraction":0.5,"stage":"download"}})"
                   "\n"
                   R"({"jsonrpc":"2.0","method":"install_node.progress","params":{"fraction":null,"stage":"extract"}})"
                   "\n"
                   R"({"jsonrpc":"2.0","method":"install_node.progress","params":{"fraction":null,"stage":"init"}})"
                   "\n");
}

} // namespace
} // namespace tolvex::daemon
