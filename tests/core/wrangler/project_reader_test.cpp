#include "core/wrangler/project_reader.hpp"

#include "support/tmp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace tolvex::wrangler {
namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

TEST(ProjectWranglerReaderTest, ReadsTheWorkerNameThroughTheConfigurationReader) {
    test::TmpDir dir;
    const WranglerFileReader reader;
    EXPECT_FALSE(reader.find_config_file(dir.path()));

    write_file(dir / "wrangler.jsonc", "{\n  // the worker\n  \"name\": \"shop\",\n  \"compatibility_date\": \"2025-01-01\",\n}\n");
    ASSERT_EQ(reader.find_config_file(dir.path()), dir / "wrangler.jsonc");
    EXPECT_EQ(reader.worker_name(dir / "wrangler.jsonc"), "shop");

    // wrangler.toml comes first; one that does not validate names nothing.
    write_file(dir / "wrangler.toml", "name = \"\"\ncompatibility_date = \"2025-01-01\"\n");
    ASSERT_EQ(reader.find_config_file(dir.path()), dir / "wrangler.toml");
    EXPECT_FALSE(reader.worker_name(dir / "wrangler.toml"));
    write_file(dir / "wrangler.toml", "name = \"api\"\ncompatibility_date = \"2025-01-01\"\n");
    EXPECT_EQ(reader.worker_name(dir / "wrangler.toml"), "api");

    // Through the registry: a Worker project gets its name and file time.
    const auto [name, stamp] = compute_wrangler_name_and_mtime("cloudflare-worker", dir.path(), reader);
    EXPECT_EQ(name, "api");
    EXPECT_TRUE(stamp);
}

} // namespace
} // namespace tolvex::wrangler
