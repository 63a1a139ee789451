/*
 * Drives the Node runtime methods of a ServedApp against a local HTTPS server that plays the
 * distribution site and the end-of-life service. SetUp fills that server; serve() then gives the
 * app a NodeManager whose origins point at it and registers the test CA, so a test calls serve()
 * before it uses the runtimes path or sends a request. Installed runtimes are plain directories
 * written under that path, which the handlers list, measure and remove. Later checks swap in a
 * manager with unreachable or failing origins, or send a second request while a removal is
 * running.
 */
#include "core/app/parts.hpp"
#include "core/base/json.hpp"
#include "core/net/net.hpp"
#include "core/node/manager.hpp"
#include "served_app.hpp"
#include "support/https_server.hpp"
#include "support/eventually.hpp"
#include "support/stderr_capture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <string>
#include <vector>

namespace tolvex::daemon {
namespace {

using testing::ServedApp;
using testing::rpc_answer_text;

json::Value version_of(const std::string& text) {
    return json::Value::object({{"version", text}});
}

// An installed runtime whose bin/node holds `bytes` bytes.
void install_fake_runtime(const std::filesystem::path& runtimes, const std::string& name, std::size_t bytes) {
    std::filesystem::create_directories(runtimes / name / "bin");
    // The temporary stream closes at the end of the statement, so the whole file is written before
    // a request measures it.
    std::ofstream(runtimes / name / "bin" / "node") << std::string(bytes, 'n');
}

class NodeHandlers : public ::testing::Test {
protected:
    void SetUp() override {
        // The three entries cover the forms lts takes: false, a codename and a bare true. The
        // second also lacks files and npm, to show what the listing puts in their place.
        const std::string index =
            R"([{"version":"v22.3.1","date":"2024-06-01","files":["linux-x64"],"npm":"10.8.1","lts":false,"security":false},)"
            R"({"version":"v20.14.0","date":"2024-05-28","lts":"Iron","security":true},)"
            R"({"version":"v19.0.0","date":"2022-10-18","lts":true}])";
        server.serve_bytes("/dist/index.json", index);
        server.serve_bytes("/api/nodejs.json",
                           R"([{"cycle":"22","eol":"2027-04-30"},{"cycle":"0.10","eol":true},{"cycle":"20","eol":"2026-04-30"}])");
        // The archive name follows the host's platform, so the route matches what the manager asks
        // for wherever the test runs.
        const auto platform = node::detect_platform().value();
        // What counts here is the declared length of 30'000'000 bytes: times 2.5 it gives the
        // 75000000 expected for 22.3.1.
        server.stall("/dist/v22.3.1/" + platform.archive_filename({22, 3, 1}), "", 30'000'000);
    }
    // The extra roots are set through a free function and outlive the fixture, so they are emptied
    // here lest they carry over into later tests.
    void TearDown() override { net::set_supply_chain_extra_roots({}); }

    std::unique_ptr<ServedApp> serve() {
        // The callback fills in runtimes and puts a manager with the test origins into the app's
        // parts. It writes to the fixture through this.
        auto s = std::make_unique<ServedApp>([this](app::Tolvex& app) {
            runtimes = app.data_dir().node_runtime_dir();
            node::NodeManager::Origins origins;
            origins.dist_base = server.url("/dist");
            origins.eol_url = server.url("/api/nodejs.json");
            app.parts().node.emplace(node::NodeManager::create(runtimes, origins).value());
        });
        // The server's certificate comes from the test CA, so without this root the manager's
        // HTTPS fetches would fail.
        net::set_supply_chain_extra_roots({ca.ca_pem});
        return s;
    }

    // Must stay above server, which is built from it: members are initialised in the order they
    // are declared.
    test::TestCa ca = test::TestCa::create();
    test::HttpsServer server{ca};
    std::filesystem::path runtimes;
};

TEST_F(NodeHandlers, InstalledRuntimesAreListedMeasuredAndRemoved) {
    test::StderrCapture err;
    auto s = serve();
    ASSERT_TRUE(s->ready());
    install_fake_runtime(runtimes, "v22.3.1", 300);
    install_fake_runtime(runtimes, "v20.1.0", 100);
    install_fake_runtime(runtimes, "v20.2.0", 201);

    auto listed = s->request("list_installed_nodes");
    ASSERT_TRUE(listed) << rpc_answer_text(listed);
    ASSERT_EQ(listed->size(), 3u);
    // The highest version comes first, whatever order the directories were made in.
    EXPECT_EQ(json::to_compact((*listed)[0]["version"]), R"({"major":22,"minor":3,"patch":1})");

    struct Case {
        std::string method;
        json::Value params;
        std::string answer;
    };
    // The order matters: v22.3.1 is measured before the last case removes it. " v20 " parses
    // despite its blanks and missing parts but measures 0, as v20.1.0 and v20.2.0 are other
    // versions. The v20 average is (100 + 201) / 2 = 150.5, answered as 150. For 18 there is
    // neither an archive nor an installed runtime, hence null. Removing 22.3.0 shows that a near
    // version is not taken instead.
    const std::vector<Case> cases = {
        {"node_disk_usage", version_of("v22.3.1"), "300"},
        {"node_disk_usage", version_of(" v20 "), "0"},
        {"node_disk_usage", version_of("latest"), "[-32602] failed to parse version string: latest"},
        {"node_disk_usage", json::Value::object(), "[-32602] missing param: version"},
        // The archive's declared length times 2.5.
        {"node_release_installed_size", version_of("22.3.1"), "75000000"},
        // No archive to ask about: the average of the installed v20 runtimes.
        {"node_release_installed_size", version_of("20.9.9"), "150"},
        {"node_release_installed_size", version_of("18"), "null"},
        {"remove_node", version_of("22.3.0"), "[-32000] version not installed: v22.3.0"},
        {"remove_node", version_of("v22.3.1"), "\"v22.3.1\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rpc_answer_text(s->request(c.method, c.params)), c.answer)
            << c.method << " " << json::to_compact(c.params);
    }
    EXPECT_FALSE(std::filesystem::exists(runtimes / "v22.3.1"));
    EXPECT_EQ(s->request("list_installed_nodes").value().size(), 2u);
}

// Deleting a runtime walks thousands of files. The walk runs without the
// application lock: another client's request is answered while it goes on.
TEST_F(NodeHandlers, RemovingALargeRuntimeHoldsUpNoOtherRequest) {
    test::StderrCapture err;
    auto s = serve();
    ASSERT_TRUE(s->ready());
    const auto dir = runtimes / "v22.3.1";
    // 40 directories of 500 files make 20000 files, enough for the deletion to be still under way
    // when the second request is answered.
    for (int d = 0; d < 40; ++d) {
        const auto sub = dir / "lib" / std::to_string(d);
        std::filesystem::create_directories(sub);
        for (int f = 0; f < 500; ++f) {
            std::ofstream(sub / std::to_string(f)) << 'x';
        }
    }
    // The flag is set after answer is written; answer itself is read only after the join.
    std::atomic<bool> answered{false};
    std::string answer;
    std::thread remover([&] {
        answer = rpc_answer_text(s->request("remove_node", version_of("v22.3.1")));
        answered = true;
    });
    // The runtime leaves its place first (no longer installed), or all at
    // once at the end.
    EXPECT_TRUE(test::eventually([&] { return !std::filesystem::exists(dir) || answered.load(); }));
    auto listed = s->request("list_projects");
    // Sampled before the join, while the removal should still be running. A runtime moved aside
    // stays under runtimes until it is deleted, so an empty directory here means that the second
    // request had to wait.
    const bool files_left = !std::filesystem::is_empty(runtimes);
    // Joined before the results are checked, since destroying a thread that is still joinable ends
    // the program.
    remover.join();
    EXPECT_TRUE(listed) << rpc_answer_text(listed);
    EXPECT_TRUE(files_left) << "the other request waited until the runtime was deleted";
    EXPECT_EQ(answer, "\"v22.3.1\"");
    // Whatever was moved aside must be gone as well by the time the removal has answered.
    EXPECT_TRUE(std::filesystem::is_empty(runtimes));
    EXPECT_EQ(rpc_answer_text(s->request("remove_node", version_of("v22.3.1"))),
              "[-32000] version not installed: v22.3.1");
}

TEST_F(NodeHandlers, ReleasesAndEndOfLifeDatesComeFromTheDistributionSite) {
    test::StderrCapture err;
    auto s = serve();
    ASSERT_TRUE(s->ready());
    auto all = s->request("list_available_nodes");
    ASSERT_TRUE(all) << rpc_answer_text(all);
    ASSERT_EQ(all->size(), 3u);
    // Fields absent from the index entry still appear in the answer, files as an empty list.
    EXPECT_EQ(json::to_compact((*all)[1]),
              R"({"date":"2024-05-28","files":[],"lts":"Iron","npm":"","security":true,"version":"v20.14.0"})");
    auto lts = s->request("list_available_lts_nodes");
    ASSERT_TRUE(lts) << rpc_answer_text(lts);
    // Only a codename makes a release LTS: v22.3.1 has false and v19.0.0 a bare true, and both are
    // left out.
    ASSERT_EQ(lts->size(), 1u);
    EXPECT_EQ((*lts)[0]["version"], "v20.14.0");

    // Cycle 0.10 has true in place of a date and is dropped; the others are keyed by cycle.
    EXPECT_EQ(rpc_answer_text(s->request("fetch_node_eol_dates")), R"({"20":"2026-04-30","22":"2027-04-30"})");

    // The installed runtime learns its release facts from the index.
    install_fake_runtime(runtimes, "v20.14.0", 10);
    auto filled = s->request("list_installed_nodes_with_backfill");
    ASSERT_TRUE(filled) << rpc_answer_text(filled);
    ASSERT_EQ(filled->size(), 1u);
    EXPECT_EQ((*filled)[0]["lts_codename"], "Iron");
    EXPECT_EQ((*filled)[0]["release_date"], "2024-05-28");
    EXPECT_EQ((*filled)[0]["lts_resolved"], true);
}

TEST_F(NodeHandlers, AnUnreachableIndexFailsTheListingButNotTheBackfill) {
    test::StderrCapture err;
    auto s = serve();
    ASSERT_TRUE(s->ready());
    s->with_app([](app::Tolvex& app) {
        node::NodeManager::Origins origins;
        origins.dist_base = "https://127.0.0.1:1/dist";
        // A plain http URL is refused for its scheme, so this origin fails with another message
        // than the https one above.
        origins.eol_url = "http://127.0.0.1:1/api/nodejs.json";
        app.parts().node.emplace(node::NodeManager::create(app.data_dir().node_runtime_dir(), origins).value());
    });
    install_fake_runtime(runtimes, "v20.1.0", 10);
    EXPECT_TRUE(rpc_answer_text(s->request("list_available_nodes")).starts_with("[-32000] download failed: "));
    EXPECT_EQ(rpc_answer_text(s->request("fetch_node_eol_dates")),
              "[-32000] refusing to fetch over a non-HTTPS URL: http://127.0.0.1:1/api/nodejs.json");
    auto plain = s->request("list_installed_nodes");
    auto filled = s->request("list_installed_nodes_with_backfill");
    ASSERT_TRUE(filled) << rpc_answer_text(filled);
    // With no index to consult, the backfill answers what the plain listing does instead of
    // failing.
    EXPECT_EQ(*filled, *plain);

    // An error page from the site is a failed download, not a release list.
    test::HttpsServer down{ca};
    // The certificate is accepted and the body is a valid empty list, so the 503 status is all
    // that marks this answer as a failure.
    down.serve_bytes("/dist/index.json", "[]", 503);
    s->with_app([&](app::Tolvex& app) {
        node::NodeManager::Origins origins;
        origins.dist_base = down.url("/dist");
        app.parts().node.emplace(node::NodeManager::create(app.data_dir().node_runtime_dir(), origins).value());
    });
    const auto refused = rpc_answer_text(s->request("list_available_nodes"));
    EXPECT_TRUE(refused.starts_with("[-32000] download failed: ")) << refused;
    EXPECT_NE(refused.find("503"), std::string::npos) << refused;
}

} // namespace
} // namespace tolvex::daemon
