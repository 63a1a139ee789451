#include "core/artifacts/layout.hpp"

#include "core/cli_location/cli_location.hpp"

#include <gtest/gtest.h>

namespace tolvex::artifacts {
namespace {

TEST(ArtifactsLayout, InstallPathsBelowTheDataDirectory) {
    const ArtifactLayout layout{"/data"};
    EXPECT_EQ(layout.install_path(Runtime{"v22.24.0"}), "/data/runtimes/node/v22.24.0");
    EXPECT_EQ(layout.install_path(Tool{"pnpm", "9.1.0", Runtime{"v22.24.0"}}),
              "/data/tools/node/v22.24.0/pnpm/9.1.0");
    EXPECT_EQ(layout.install_path(Service{"postgres", "16.4"}), "/data/services/postgres/16.4");
    EXPECT_EQ(layout.install_path(App{"cloudflared"}), "/data/apps/cloudflared");
}

TEST(ArtifactsLayout, CliCandidatesInOrder) {
    using cli_location::installed_cli_candidates_at;
    EXPECT_EQ(installed_cli_candidates_at("/home/u/.tolvex", true),
              (std::vector<std::filesystem::path>{"/usr/local/lib/tolvex/bin/tolvex",
                                                  "/home/u/.tolvex/bin/tolvex"}));
    EXPECT_EQ(installed_cli_candidates_at("/home/u/.tolvex", false),
              (std::vector<std::filesystem::path>{"/home/u/.tolvex/bin/tolvex"}));
}

} // namespace
} // namespace tolvex::artifacts
