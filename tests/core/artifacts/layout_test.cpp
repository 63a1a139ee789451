/*
 * Pins the strings and ids that artifact kinds are turned into: install directories, candidate
 * locations of the command-line program, canonical keys, unit ids and display names. The expected
 * values are written out as literals, so a change in how they are derived shows up here before it
 * orphans directories or ids already stored.
 */
#include "core/artifacts/layout.hpp"

#include "core/cli_location/cli_location.hpp"

#include <gtest/gtest.h>

namespace tolvex::artifacts {
namespace {

TEST(ArtifactsLayout, InstallPathsBelowTheDataDirectory) {
    const ArtifactLayout layout{"/data"};
    EXPECT_EQ(layout.install_path(Runtime{"v22.24.0"}), "/data/runtimes/node/v22.24.0");
    // A tool lies below its runtime's version, so the same tool version on two runtimes gets two
    // directories.
    EXPECT_EQ(layout.install_path(Tool{"pnpm", "9.1.0", Runtime{"v22.24.0"}}),
              "/data/tools/node/v22.24.0/pnpm/9.1.0");
    EXPECT_EQ(layout.install_path(Service{"postgres", "16.4"}), "/data/services/postgres/16.4");
    EXPECT_EQ(layout.install_path(App{"cloudflared"}), "/data/apps/cloudflared");
}

TEST(ArtifactsLayout, CliCandidatesInOrder) {
    using cli_location::installed_cli_candidates_at;
    // With true the system-wide location comes first and the one under the given directory second;
    // with false the latter is left alone.
    EXPECT_EQ(installed_cli_candidates_at("/home/u/.tolvex", true),
              (std::vector<std::filesystem::path>{"/usr/local/lib/tolvex/bin/tolvex",
                                                  "/home/u/.tolvex/bin/tolvex"}));
    EXPECT_EQ(installed_cli_candidates_at("/home/u/.tolvex", false),
              (std::vector<std::filesystem::path>{"/home/u/.tolvex/bin/tolvex"}));
}

} // namespace
} // namespace tolvex::artifacts

namespace tolvex::artifacts {

TEST(ArtifactIdentity, KeysAndUnitIdsAreTheStoredOnes) {
    const ArtifactKind cloudflared = App{"cloudflared"};
    const ArtifactKind node = Runtime{"v20.11.1"};
    EXPECT_EQ(canonical_key(cloudflared), "app:cloudflared");
    // These are name-based (version 5) UUIDs, so equal input gives an equal id on any machine. The
    // install and download ids of one kind differ.
    EXPECT_EQ(install_unit_id(cloudflared).to_string(), "3b85b775-239a-5fd9-adea-696dd0cffce8");
    EXPECT_EQ(download_unit_id(cloudflared).to_string(), "17d86d54-b2d4-5902-8998-bae9f54d0bcf");
    EXPECT_EQ(install_unit_id(node).to_string(), "9a444d79-79a6-5c14-86a4-9797a7b0c35f");
    EXPECT_EQ(download_unit_id(node).to_string(), "c79c923f-18da-5333-a343-0fbe8d76d52a");

    // Names are folded, versions are not.
    const ArtifactKind wrangler = Tool{"Wrangler", "3.99.0", Runtime{"v20.11.1"}};
    EXPECT_EQ(canonical_key(wrangler), "tool:wrangler@3.99.0:on:runtime:node:v20.11.1");
    // Folding applies to the key, not to what is shown: "Wrangler" becomes "wrangler" above but
    // keeps its capital here.
    EXPECT_EQ(fallback_display_name(wrangler), "Wrangler 3.99.0");
    EXPECT_NE(install_unit_id(Runtime{"V20.11.1"}), install_unit_id(node));
    EXPECT_EQ(install_unit_id(App{"CloudFlared"}), install_unit_id(cloudflared));
    EXPECT_EQ(canonical_key(Service{"Postgres", "16.4"}), "service:postgres@16.4");
    EXPECT_EQ(fallback_display_name(cloudflared), "cloudflared");
    EXPECT_EQ(fallback_display_name(node), "Node v20.11.1");
}

} // namespace tolvex::artifacts
