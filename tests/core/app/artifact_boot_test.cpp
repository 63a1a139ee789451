/*
 * Prepares runtimes, a tool and a tunnel program on disk and compares the unit pairs that boot
 * registers with what lies there. Two boots share one data directory: the first leaves units for a
 * runtime that is then deleted, the second has to drop those and register the rest.
 */
#include "core/app/boot.hpp"

#include "app_test_util.hpp"

#include "core/artifacts/kind.hpp"
#include "core/units/unit.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace tolvex::app {
namespace {

namespace fs = std::filesystem;

using ArtifactBoot = test::BootedApp;

// The id is computed from the artifact kind, so the test reaches the same unit as boot without
// searching by name.
units::UnitId install_of(const artifacts::ArtifactKind& kind) {
    return units::UnitId(artifacts::install_unit_id(kind));
}
units::UnitId download_of(const artifacts::ArtifactKind& kind) {
    return units::UnitId(artifacts::download_unit_id(kind));
}

// Boot gives every runtime and npm tool on disk its unit pair in the state
// the disk shows, the placed tunnel program an idle pair, and drops the artifact
// units of an earlier run that stand for nothing on disk.
TEST_F(ArtifactBoot, InstalledBrokenAndGoneArtifacts) {
    const artifacts::ArtifactKind sound = artifacts::Runtime{"v20.11.1"};
    const artifacts::ArtifactKind broken = artifacts::Runtime{"v18.19.0"};
    const artifacts::ArtifactKind gone = artifacts::Runtime{"v16.0.0"};
    const artifacts::ArtifactKind tunnel = artifacts::App{"cloudflared"};
    const artifacts::ArtifactKind tool = artifacts::Tool{"pnpm", "9.15.9", artifacts::Runtime{"v20.11.1"}};
    fs::create_directories(data_ / "apps" / "cloudflared");
    std::ofstream(data_ / "apps" / "cloudflared" / "cloudflared") << "placed";
    {
        // An earlier run installed v16 and then lost it.
        fs::create_directories(data_ / "runtimes" / "node" / "v16.0.0" / "bin");
        std::ofstream(data_ / "runtimes" / "node" / "v16.0.0" / "bin" / "node") << "#!/bin/sh\n";
        auto first = boot_ok();
        EXPECT_TRUE(units_of(first).contains(install_of(gone)));
        stop(first);
        // Removed after the shutdown, so the kept registry still names the v16 units when the
        // second boot finds nothing behind them.
        fs::remove_all(data_ / "runtimes" / "node" / "v16.0.0");
    }
    fs::create_directories(data_ / "runtimes" / "node" / "v20.11.1" / "bin");
    std::ofstream(data_ / "runtimes" / "node" / "v20.11.1" / "bin" / "node") << "#!/bin/sh\n";
    // A version directory without bin/node is what makes v18.19.0 broken: boot keeps its install
    // unit, in the failed state, instead of dropping it.
    fs::create_directories(data_ / "runtimes" / "node" / "v18.19.0");
    // A tool lies under the version of the runtime it belongs to, so this path and the kind above
    // must name the same v20.11.1.
    const fs::path tool_bin = data_ / "tools" / "node" / "v20.11.1" / "pnpm" / "9.15.9" / "node_modules" / ".bin";
    fs::create_directories(tool_bin);
    std::ofstream(tool_bin / "pnpm") << "#!/bin/sh\n";

    auto app = boot_ok();
    const auto units = units_of(app);
    for (const auto& id : {install_of(sound), download_of(sound), install_of(tunnel), download_of(tunnel),
                           install_of(tool), download_of(tool)}) {
        ASSERT_TRUE(units.contains(id));
        EXPECT_TRUE(units.at(id).lifecycle.is<units::Lifecycle::Idle>()) << units.at(id).display_name;
    }
    EXPECT_EQ(units.at(install_of(sound)).display_name, "Node v20.11.1");
    // Null for any state but Failed, hence the assertion before the message is read.
    const auto* failed = units.at(install_of(broken)).lifecycle.get_if<units::Lifecycle::Failed>();
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->failure.user_message,
              "Install unit on disk is broken: Couldn't find " +
                  (data_ / "runtimes" / "node" / "v18.19.0" / "bin" / "node").string() + ".")
        << failed->failure.user_message;
    EXPECT_FALSE(units.contains(install_of(gone)));
    EXPECT_FALSE(units.contains(download_of(gone)));
    stop(app);
}

} // namespace
} // namespace tolvex::app
