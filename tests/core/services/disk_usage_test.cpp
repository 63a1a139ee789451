/*
 * Checks how the bytes of an installed service are split between program files and data, and how a
 * directory walk deals with missing, linked and unreadable entries. The tests build small trees
 * with known file sizes in a temporary directory and compare the sums. The permission test runs
 * its walk on a thread of its own, since root could list the locked directory.
 */
#include "core/base/json.hpp"
#include "core/services/manager.hpp"

#include "support/files.hpp"
#include "support/tmp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace tolvex::services {
namespace {

namespace fs = std::filesystem;

void write_bytes(const fs::path& p, std::size_t n) {
    fs::create_directories(p.parent_path());
    test::write_text(p, std::string(n, 'x'));
}

TEST(ServiceDiskUsage, SplitsProgramFilesFromData) {
    test::TmpDir tmp;
    // Directories that do not exist count as zero bytes and are no error.
    EXPECT_EQ(compute_service_disk_usage(tmp / "none", tmp / "none/data").value(), (ServiceDiskUsage{0, 0}));
    EXPECT_EQ(dir_size(tmp / "none").value(), 0U);

    const auto install = tmp / "pg/16";
    write_bytes(install / "bin/postgres", 100);
    write_bytes(install / "share/a/b.sql", 20);
    write_bytes(install / "data/base/1", 7);
    write_bytes(install / "data/PG_VERSION", 3);
    fs::create_directories(install / "empty");
    // Links count nothing, whatever they point at.
    write_bytes(tmp / "big", 5000);
    fs::create_symlink(tmp / "big", install / "bin/link-to-big");
    fs::create_directory_symlink(tmp.path(), install / "share/link-to-dir");

    // 100 + 20 bytes of program files, and 7 + 3 bytes below data. With the data directory named
    // elsewhere, all 130 count as program files.
    const ServiceDiskUsage expected{120, 10};
    // The data directory must be recognised in spite of a trailing or doubled slash; a plain text
    // comparison of paths would count its bytes as program files.
    for (const auto& data : {install / "data", fs::path(install.string() + "/data/"),
                             fs::path(install.string() + "//data")}) {
        EXPECT_EQ(compute_service_disk_usage(install, data).value(), expected) << data;
    }
    // A data directory elsewhere is never met by the install walk.
    EXPECT_EQ(compute_service_disk_usage(install, tmp / "elsewhere").value(), (ServiceDiskUsage{130, 0}));
    EXPECT_EQ(dir_size(install / "empty").value(), 0U);
    EXPECT_EQ(json::to_compact(json::write<json::Value>(expected)), R"({"binary":120,"data":10})");

    // A path that names a regular file fails on listing.
    const auto file = compute_service_disk_usage(install / "bin/postgres", tmp / "x");
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().display(), "Not a directory (os error 20)");
}

TEST(ServiceDiskUsage, AnUnlistableDirectoryFailsTheWalk) {
    test::TmpDir tmp;
    // The other user id used below needs access to the temporary directory to reach the tree.
    fs::permissions(tmp.path(), fs::perms::all);
    write_bytes(tmp / "tree/a", 10);
    fs::create_directories(tmp / "tree/locked");
    write_bytes(tmp / "tree/locked/b", 10);
    fs::permissions(tmp / "tree/locked", fs::perms::none);

    // Root lists any directory: the walk runs under another effective uid
    // (the raw call changes only this thread's credentials).
    std::optional<Result<std::uint64_t, IoError>> walked;
    // An ASSERT inside the lambda leaves just the lambda, so the result stays empty if the switch
    // of user fails; the check after the join catches that.
    std::thread([&] {
        const bool root = ::geteuid() == 0;
        if (root) {
            ASSERT_EQ(::syscall(SYS_setresuid, -1, 65534, -1), 0);
        }
        walked = dir_size(tmp / "tree");
        if (root) {
            ASSERT_EQ(::syscall(SYS_setresuid, -1, 0, -1), 0);
        }
    }).join();
    // Access is given back before the checks, so that the tree can be removed even if one of them
    // ends the test.
    fs::permissions(tmp / "tree/locked", fs::perms::owner_all);
    ASSERT_TRUE(walked.has_value());
    ASSERT_FALSE(*walked);
    EXPECT_EQ(walked->error().display(), "Permission denied (os error 13)");
}

} // namespace
} // namespace tolvex::services
