// A real listing against the public npm registry, a scoped name included.
// Skipped, saying why, only when the registry cannot be reached within 5 s.

#include "core/dependencies/manager.hpp"

#include "core/net/net.hpp"
#include "core/runtime/blocking.hpp"
#include "core/semver/range.hpp"

#include "support/io_threads.hpp"
#include "support/tmp_dir.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <fstream>

namespace tolvex::dependencies {
namespace {

using namespace std::chrono_literals;

TEST(DependencyListingLiveNpmTest, RegistryVersionsOfARealProject) {
    auto probe = net::system_trust_builder().connect_timeout(5s).timeout(5s).build();
    // A client that cannot be built fails the test; only a failed request skips it.
    ASSERT_TRUE(probe) << probe.error().display();
    auto answer = probe->get({std::string(kNpmRegistryBase) + "/-/ping", {}}, 1 << 16);
    if (!answer) {
        GTEST_SKIP() << "the npm registry is not reachable: " << answer.error().display();
    }

    test::TmpDir tmp;
    // The stream is a temporary, so the file is flushed and closed at the end of the statement,
    // before the manager reads it.
    std::ofstream(tmp / "package.json") << R"({"dependencies":{"semver":"^6.0.0"},"devDependencies":{"@types/node":"^20.0.0"}})";
    // Each installed version is the lowest its range admits, 6.0.0 for ^6.0.0, so a later 6.x
    // release counts as a safe update while a newer major can only raise the latest version.
    std::ofstream(tmp / "package-lock.json")
        << R"({"packages":{"node_modules/semver":{"version":"6.0.0"},"node_modules/@types/node":{"version":"20.0.0"}}})";
    boost::asio::io_context io;
    rt::BlockingPool pool(4);
    auto manager = DependencyManager::with_optional_log_sender(pool, std::nullopt);
    ASSERT_TRUE(manager) << manager.error().display();
    test::IoThreads runners{io};
    auto rows = runners.run(manager->get_dependencies(tmp.path(), std::nullopt, {}));
    ASSERT_TRUE(rows) << rows.error().display();
    ASSERT_EQ(rows->size(), 2u);
    for (const auto& row : *rows) {
        // These two must stop the test when they fail, because the checks after them dereference
        // the optional.
        ASSERT_TRUE(row.wanted_version) << row.name;
        ASSERT_TRUE(row.latest_version) << row.name;
        // The wanted version has to lie inside the manifest's range, whatever the registry holds
        // today.
        EXPECT_TRUE(semver::satisfies(*row.wanted_version, row.required_version)) << row.name;
        // Both packages have published newer majors and newer patches since.
        EXPECT_TRUE(row.has_safe_update) << row.name;
        EXPECT_TRUE(row.is_outdated) << row.name;
    }
}

} // namespace
} // namespace tolvex::dependencies
