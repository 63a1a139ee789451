// The snapshot a front end redraws from, through the daemon's socket.

#include "core/app/data_dir.hpp"
#include "core/base/json.hpp"
#include "core/projects/registry.hpp"
#include "served_app.hpp"
#include "support/stderr_capture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tolvex::daemon {
namespace {

using testing::rpc_answer_text;
using testing::ServedApp;

// Returns the keys in the object's iteration order. The expected list below is alphabetical, so
// the comparison checks the order as well as the set.
std::vector<std::string> keys_of(const json::Value& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) {
        keys.push_back(key);
    }
    return keys;
}

TEST(RefreshSnapshotHandler, AnEmptyDaemonAndChangesMadeOnDisk) {
    test::StderrCapture err;
    ServedApp s;
    ASSERT_TRUE(s.ready());

    auto first = s.request("refresh_snapshot", json::Value::object());
    ASSERT_TRUE(first) << rpc_answer_text(first);
    // The match is exact, so adding or dropping a top-level key in the snapshot has to be repeated
    // here.
    EXPECT_EQ(keys_of(*first), (std::vector<std::string>{"framework_names", "infra", "installed_nodes",
                                                          "node_shim_status", "projects", "running", "services",
                                                          "settings", "stacks"}));
    // With nothing registered or running these must still be empty arrays; a null would fail the
    // comparison.
    for (const char* empty : {"projects", "running", "services", "installed_nodes", "stacks"}) {
        EXPECT_EQ((*first)[empty], json::Value::array()) << empty;
    }
    // The framework names do not depend on projects: they are filled in although the roster is
    // empty.
    EXPECT_EQ((*first)["framework_names"].size(), 10U);
    EXPECT_EQ((*first)["infra"]["proxy"], "Stopped");
    EXPECT_EQ((*first)["infra"]["proxy_available"], false);
    EXPECT_TRUE((*first)["settings"].is_object());
    EXPECT_TRUE((*first)["node_shim_status"].is_object());

    // Another program registers a project; the runtimes directory turns
    // into a file.
    const app::AppDataDir data = *app::AppDataDir::open(s.data_dir());
    // The project directory is a sibling of the data directory, inside the same temporary
    // directory, so it goes away with it.
    const std::filesystem::path dir = s.data_dir().parent_path() / "shop";
    std::filesystem::create_directories(dir);
    // This roster is a separate copy loaded from the file. The daemon's own object is not touched,
    // so it can learn of the project only from disk.
    auto roster = projects::ProjectRegistry::load(data.projects_path());
    projects::Project project;
    project.id = Uuid::new_v4();
    project.path = dir;
    project.framework_id = "vite";
    project.name = "shop";
    project.subdomain = "shop";
    roster.projects.push_back(project);
    ASSERT_TRUE(roster.save(data.projects_path()));
    // Moving the time five seconds ahead makes the file differ from its earlier state even where
    // timestamps are too coarse to tell two quick writes apart.
    std::filesystem::last_write_time(data.projects_path(),
                                     std::filesystem::last_write_time(data.projects_path()) + std::chrono::seconds(5));
    // The directory must go first, because a file cannot be opened for writing under the name of
    // an existing directory.
    std::filesystem::remove_all(data.node_runtime_dir());
    std::ofstream(data.node_runtime_dir()) << "not a directory";

    auto second = s.request("refresh_snapshot");
    ASSERT_TRUE(second) << rpc_answer_text(second);
    // The size is asserted before element 0 is read.
    ASSERT_EQ((*second)["projects"].size(), 1U);
    EXPECT_EQ((*second)["projects"][0]["name"], "shop");
    EXPECT_EQ((*second)["projects"][0]["id"], project.id.to_string());
    // A runtimes path that cannot be listed yields an empty list and does not fail the whole
    // snapshot.
    EXPECT_EQ((*second)["installed_nodes"], json::Value::array());
}

} // namespace
} // namespace tolvex::daemon
