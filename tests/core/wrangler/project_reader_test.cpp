/*
 * Walks one temporary directory through the states a project can be in: no configuration, a JSONC
 * file, then a TOML file beside it. After a step the reader is asked which file it finds or which
 * worker name it reads. Files stay on disk, so later steps depend on earlier ones.
 */
#include "core/wrangler/project_reader.hpp"

#include "support/files.hpp"
#include "support/tmp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace tolvex::wrangler {
namespace {

namespace fs = std::filesystem;

TEST(ProjectWranglerReaderTest, ReadsTheWorkerNameThroughTheConfigurationReader) {
    test::TmpDir dir;
    const WranglerFileReader reader;
    EXPECT_FALSE(reader.find_config_file(dir.path()));

    // The comment and the trailing comma are not strict JSON, so reading "shop" shows that both
    // are tolerated.
    test::write_text(dir / "wrangler.jsonc", "{\n  // the worker\n  \"name\": \"shop\",\n  \"compatibility_date\": \"2025-01-01\",\n}\n");
    ASSERT_EQ(reader.find_config_file(dir.path()), dir / "wrangler.jsonc");
    EXPECT_EQ(reader.worker_name(dir / "wrangler.jsonc"), "shop");

    // wrangler.toml comes first; one that does not validate names nothing.
    test::write_text(dir / "wrangler.toml", "name = \"\"\ncompatibility_date = \"2025-01-01\"\n");
    // wrangler.jsonc is still there, so this tests precedence, not mere presence.
    ASSERT_EQ(reader.find_config_file(dir.path()), dir / "wrangler.toml");
    EXPECT_FALSE(reader.worker_name(dir / "wrangler.toml"));
    test::write_text(dir / "wrangler.toml", "name = \"api\"\ncompatibility_date = \"2025-01-01\"\n");
    EXPECT_EQ(reader.worker_name(dir / "wrangler.toml"), "api");

    // Through the registry: a Worker project gets its name and file time.
    const auto [name, stamp] = compute_wrangler_name_and_mtime("cloudflare-worker", dir.path(), reader);
    EXPECT_EQ(name, "api");
    EXPECT_TRUE(stamp);
}

} // namespace
} // namespace tolvex::wrangler
