/*
 * Runs AppDataDir::create against real directories under a temporary root and checks permission
 * bits through stat. One test covers the paths it accepts and leaves with mode 0700, the other
 * covers refusals, which must leave the existing mode as it was.
 */
#include "core/app/data_dir.hpp"

#include "support/tmp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace tolvex::app {
namespace {

mode_t mode_of(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // The mask drops the file type but keeps the sticky and set-id bits, so 01777 stays distinct
    // from 0777.
    return st.st_mode & 07777;
}

TEST(AppDataDir, CreatesThePrivateRoot) {
    test::TmpDir tmp;
    auto nested = AppDataDir::create(tmp / "a/b");
    ASSERT_TRUE(nested) << nested.error().display();
    EXPECT_EQ(mode_of(tmp / "a/b"), 0700u);

    std::filesystem::create_directory(tmp / "open");
    ::chmod((tmp / "open").c_str(), 0755);
    // A directory that already exists with a wider mode is accepted and tightened, here from 0755
    // to 0700.
    ASSERT_TRUE(AppDataDir::create(tmp / "open"));
    EXPECT_EQ(mode_of(tmp / "open"), 0700u);
}

TEST(AppDataDir, RefusesSharedAndForeignDirectories) {
    test::TmpDir tmp;
    // A shared sticky directory like /tmp, and the root.
    std::filesystem::create_directory(tmp / "shared");
    ::chmod((tmp / "shared").c_str(), 01777);
    auto shared = AppDataDir::create(tmp / "shared");
    ASSERT_FALSE(shared);
    EXPECT_EQ(shared.error().display(), "data directory error: " + (tmp / "shared").string() +
                                            " is shared by every user of this machine, so it cannot be Tolvex's "
                                            "data directory: choose a directory inside it, such as " +
                                            (tmp / "shared" / "tolvex").string());
    EXPECT_EQ(mode_of(tmp / "shared"), 01777u);

    // Read beforehand because the mode of the root differs between machines.
    const mode_t root_mode = mode_of("/");
    EXPECT_FALSE(AppDataDir::create("/"));
    EXPECT_EQ(mode_of("/"), root_mode);

    // A regular file where the root should be.
    std::ofstream(tmp / "file") << "x";
    auto file = AppDataDir::create(tmp / "file");
    ASSERT_FALSE(file);
    EXPECT_NE(file.error().display().find("failed to create data directory " + (tmp / "file").string()),
              std::string::npos);

    // GTEST_SKIP returns from the test, so the part that needs root has to stay last; the checks
    // above have run by then.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "giving a directory to another user needs root";
    }
    std::filesystem::create_directory(tmp / "theirs");
    ::chmod((tmp / "theirs").c_str(), 0755);
    ASSERT_EQ(::chown((tmp / "theirs").c_str(), 65534, 65534), 0);
    EXPECT_FALSE(AppDataDir::create(tmp / "theirs"));
    EXPECT_EQ(mode_of(tmp / "theirs"), 0755u);
}

} // namespace
} // namespace tolvex::app
