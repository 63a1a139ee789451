/*
 * Runs ManagerNodeView against a real NodeManager on a temporary directory: it lists the runtimes,
 * resolves specs over that list, then resolves a version for a project with an .nvmrc.
 */
#include "core/process/node_view.hpp"

#include "support/tmp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace tolvex::exec {
namespace {

namespace fs = std::filesystem;

// The planner over the real manager: runtimes on disk, a project's version
// file, and a request that is no version.
TEST(ManagerNodeView, PlansOverTheRuntimesOnDisk) {
    test::TmpDir tmp;
    auto manager = *node::NodeManager::create(tmp / "data/runtimes/node");
    for (const char* v : {"v20.11.1", "v18.19.0"}) {
        fs::create_directories(manager.runtimes_dir() / v / "bin");
        std::ofstream(manager.runtimes_dir() / v / "bin/node") << "";
    }
    // Has no bin/node. It still counts among the three listed runtimes, but "22" finds nothing.
    fs::create_directories(manager.runtimes_dir() / "v22.0.0");
    fs::create_directories(tmp / "proj");
    std::ofstream(tmp / "proj/.nvmrc") << "18\n";
    const ManagerNodeView view(manager);

    auto listed = view.list_installed();
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 3u);
    EXPECT_EQ(*view.resolve_spec_installed("lts", *listed), (node::NodeVersion{20, 11, 1}))
        << "a runtime without bin/node is never chosen";
    EXPECT_EQ(*view.resolve_spec_installed("22", *listed), std::nullopt);
    // An unsupported spec is an error, whereas the unmet "22" above is an empty success.
    EXPECT_EQ(view.resolve_spec_installed("lts/iron", *listed).error().display(),
              "failed to parse version string: lts/iron");
    EXPECT_EQ(view.get_installed({18, 19, 0})->path, manager.runtimes_dir() / "v18.19.0");

    auto resolved = view.resolve_node_version_detailed(tmp / "proj", std::nullopt, {}, {}, *listed);
    ASSERT_TRUE(resolved);
    // The version file's 18 wins over the newer 20.11.1, and tier 3 shows that the file decided.
    EXPECT_EQ(resolved->version, (node::NodeVersion{18, 19, 0}));
    EXPECT_EQ(resolved->tier, 3);
}

} // namespace
} // namespace tolvex::exec
