/*
 * Exercises file replacement, private directories and the removal of leftovers on a real file
 * system. A write goes through a hidden temporary file beside its target, whose name carries the
 * target's name, the process id and a counter shared by the writes of the process. The sweeps look
 * for such leftovers by name and must spare whatever merely resembles them. The umask and the
 * counter belong to the whole process, so tests put the umask back and read the counter before
 * predicting names.
 */
#include "core/persistence/atomic.hpp"

#include "support/files.hpp"
#include "support/tmp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace tolvex::persistence {
namespace {

namespace fs = std::filesystem;
using test::TmpDir;

// Lists one level, hidden names included, so a forgotten temporary file shows up. The set makes
// the comparison independent of the order in which the directory is read.
std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        out.insert(e.path().filename().string());
    }
    return out;
}

// lstat reports a link's own mode instead of its target's. The mask drops the file type and keeps
// the permission, setuid, setgid and sticky bits.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

TEST(Persistence, AtomicWriteCreatesParentsAndLeavesNoTemporary) {
    TmpDir tmp;
    auto r = atomic_write_to_target(tmp / "a/b/c.json", "{}");
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(test::read_text(tmp / "a/b/c.json"), "{}");
    // Finding just the target shows that the temporary file did not stay behind.
    EXPECT_EQ(names_in(tmp / "a/b"), std::set<std::string>{"c.json"});

    // Replacing keeps exactly the new bytes, an empty payload included.
    ASSERT_TRUE(atomic_write_to_target(tmp / "a/b/c.json", ""));
    EXPECT_EQ(fs::file_size(tmp / "a/b/c.json"), 0u);
    EXPECT_EQ(names_in(tmp / "a/b"), std::set<std::string>{"c.json"});
}

TEST(Persistence, AtomicWriteRefusesPathsWithoutParentOrName) {
    TmpDir tmp;
    // "x/.." is refused because its last component names a directory and leaves no file name to
    // write, although the path does have a parent.
    const std::pair<fs::path, const char*> cases[] = {
        {"/", "path has no parent"},
        {"", "path has no parent"},
        {tmp / "x/..", "path has no file name"},
    };
    for (const auto& [path, message] : cases) {
        auto r = atomic_write_to_target(path, "data");
        ASSERT_FALSE(r) << path;
        // InvalidInput marks a path refused for its form, as opposed to Kind::Os for a failed
        // system call.
        EXPECT_EQ(r.error().kind(), IoError::Kind::InvalidInput);
        EXPECT_EQ(r.error().display(), message);
    }
    // The parents of a nameless target are still created.
    EXPECT_TRUE(fs::is_directory(tmp / "x"));
}

TEST(Persistence, TemporaryNamesUseThePidAndConsecutiveCounterValues) {
    TmpDir tmp;
    test::write_text(tmp / "c.json", "old");
    // Peeking does not use up a value: n is the number the next write will take.
    const std::uint64_t n = peek_temp_counter();
    const std::string pid = std::to_string(::getpid());
    // A directory squatting on the predicted temporary name makes that one
    // write fail at its open, which shows the exact name it used; the next
    // writes take the following counter values.
    fs::create_directory(tmp / (".c.json." + pid + "-" + std::to_string(n) + ".tmp"));
    fs::create_directory(tmp / (".d.json." + pid + "-" + std::to_string(n + 2) + ".tmp"));

    auto first = atomic_write_to_target(tmp / "c.json", "new");
    ASSERT_FALSE(first);
    // Opening a directory for writing fails with EISDIR. The old content is untouched because the
    // target is replaced only after the temporary file has been written.
    EXPECT_EQ(first.error().raw_os_error(), EISDIR);
    EXPECT_EQ(test::read_text(tmp / "c.json"), "old");

    ASSERT_TRUE(atomic_write_to_target(tmp / "c.json", "new")); // n + 1
    EXPECT_EQ(test::read_text(tmp / "c.json"), "new");
    auto third = atomic_write_to_target(tmp / "d.json", "x"); // n + 2
    ASSERT_FALSE(third);
    EXPECT_FALSE(fs::exists(tmp / "d.json"));
    // Three writes took n, n + 1 and n + 2. The first and the third failed and still used up their
    // values, so a name is not tried again.
    EXPECT_EQ(peek_temp_counter(), n + 3);
    EXPECT_EQ(temp_file_name("config.json"),
              ".config.json." + pid + "-" + std::to_string(n + 3) + ".tmp");
}

TEST(Persistence, TemporaryNamesTellTheirTarget) {
    EXPECT_EQ(temp_file_target(temp_file_name("config.json")), "config.json");
    // The target itself contains dots, a hyphen and a digit, so the process id and counter have to
    // be found from the end of the name.
    EXPECT_EQ(temp_file_target(temp_file_name("a.b-1.json")), "a.b-1.json");
    // Each name lacks something: the leading dot, the number part, the hyphen, digits before it,
    // digits after it, or anything after it.
    for (const std::string_view other : {"config.json", ".config.json.tmp", ".config.json.12.tmp",
                                         ".config.json.x-1.tmp", ".config.json.1-x.tmp", ".config.json.1-.tmp"}) {
        EXPECT_EQ(temp_file_target(other), std::nullopt) << other;
    }
}

TEST(Persistence, AtomicWriteFailsWhenAParentIsAFile) {
    TmpDir tmp;
    test::write_text(tmp / "file", "x");
    // "file" is a regular file, so the directory file/sub cannot be made beneath it.
    auto r = atomic_write_to_target(tmp / "file/sub/doc.json", "{}");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), IoError::Kind::Os);
    EXPECT_EQ(test::read_text(tmp / "file"), "x");
}

TEST(Persistence, AtomicWriteKeepsThePermissionBitsOfTheReplacedFile) {
    TmpDir tmp;
    test::write_text(tmp / "secret.json", "token");
    // The replacement is a new file, so without carrying the old bits over, a 0600 file could come
    // back readable to others under a common umask.
    ASSERT_EQ(::chmod((tmp / "secret.json").c_str(), 0600), 0);
    ASSERT_TRUE(atomic_write_to_target(tmp / "secret.json", "token2"));
    EXPECT_EQ(mode_of(tmp / "secret.json"), 0600u);

    // Fixing the umask makes the expected mode certain: a file with no predecessor gets 0666 less
    // 022, which is 0644.
    const mode_t mask = ::umask(022);
    ASSERT_TRUE(atomic_write_to_target(tmp / "fresh.json", "x"));
    ::umask(mask);
    EXPECT_EQ(mode_of(tmp / "fresh.json"), 0644u);
}

TEST(Persistence, WriteFollowingSymlinksWritesTheEndOfTheChain) {
    TmpDir tmp;
    // x -> y (absolute) -> z (relative, missing): z is created, links stay.
    fs::create_directory(tmp / "sub");
    fs::create_symlink(tmp / "sub/y", tmp / "x");
    // A relative link is resolved from the directory that holds it, so "../z" in sub leads to z in
    // the temporary directory. Taken from the directory of x it would lead outside.
    fs::create_symlink("../z", tmp / "sub/y");
    ASSERT_TRUE(atomic_write_following_symlinks(tmp / "x", "hello"));
    EXPECT_TRUE(fs::is_symlink(tmp / "x"));
    EXPECT_TRUE(fs::is_symlink(tmp / "sub/y"));
    EXPECT_EQ(test::read_text(tmp / "z"), "hello");

    // A plain file and a missing path are written directly.
    ASSERT_TRUE(atomic_write_following_symlinks(tmp / "plain", "p"));
    EXPECT_EQ(test::read_text(tmp / "plain"), "p");

    // The target keeps its permission bits through the link.
    ASSERT_EQ(::chmod((tmp / "z").c_str(), 0600), 0);
    ASSERT_TRUE(atomic_write_following_symlinks(tmp / "x", "again"));
    EXPECT_EQ(test::read_text(tmp / "z"), "again");
    EXPECT_EQ(mode_of(tmp / "z"), 0600u);
}

TEST(Persistence, WriteFollowingSymlinksGivesUpOnLoopsAndLongChains) {
    TmpDir tmp;
    // A link to itself: the link is replaced by a regular file.
    fs::create_symlink(tmp / "self", tmp / "self");
    // A loop is no error: once following gives up, the write goes to the path it was given, and
    // that replaces the link.
    ASSERT_TRUE(atomic_write_following_symlinks(tmp / "self", "s"));
    EXPECT_FALSE(fs::is_symlink(tmp / "self"));
    EXPECT_EQ(test::read_text(tmp / "self"), "s");

    // l1 -> l2 -> ... -> lN -> target: 39 links are followed, 40 are not.
    for (int count : {39, 40}) {
        const fs::path dir = tmp / ("chain" + std::to_string(count));
        fs::create_directory(dir);
        test::write_text(dir / "target", "old");
        // Link i points to link i + 1 and the last one to "target", so `count` is the number of
        // links between l1 and the file. The names are relative and stay within `dir`.
        for (int i = 1; i <= count; ++i) {
            const std::string next = i == count ? "target" : "l" + std::to_string(i + 1);
            fs::create_symlink(next, dir / ("l" + std::to_string(i)));
        }
        // Both lengths report success, so a caller cannot tell from the result whether the target
        // or the first link was written.
        ASSERT_TRUE(atomic_write_following_symlinks(dir / "l1", "new"));
        if (count == 39) {
            EXPECT_EQ(test::read_text(dir / "target"), "new");
            EXPECT_TRUE(fs::is_symlink(dir / "l1"));
        } else {
            EXPECT_EQ(test::read_text(dir / "target"), "old");
            EXPECT_FALSE(fs::is_symlink(dir / "l1"));
            EXPECT_EQ(test::read_text(dir / "l1"), "new");
        }
    }
}

TEST(Persistence, EnsureSecureDirSetsOnlyTheLeafTo0700) {
    TmpDir tmp;
    fs::create_directory(tmp / "data");
    ASSERT_EQ(::chmod((tmp / "data").c_str(), 0755), 0);
    // A directory that already exists is tightened as well, here from 0755 to 0700.
    ASSERT_TRUE(ensure_secure_dir(tmp / "data"));
    EXPECT_EQ(mode_of(tmp / "data"), 0700u);

    const mode_t mask = ::umask(022);
    ASSERT_TRUE(ensure_secure_dir(tmp / "p/q/r"));
    ::umask(mask);
    EXPECT_EQ(mode_of(tmp / "p/q/r"), 0700u);
    EXPECT_EQ(mode_of(tmp / "p/q"), 0755u);

    test::write_text(tmp / "f", "");
    // A regular file at the path is an error and is not replaced by a directory.
    EXPECT_FALSE(ensure_secure_dir(tmp / "f"));
}

// Whatever the umask, the levels made on the way leave no write to their
// group or others; a level that was there keeps its mode.
TEST(Persistence, EnsureSecureDirMakesNoLevelOthersCanWrite) {
    for (const mode_t mask : {0000, 0002, 0077}) {
        SCOPED_TRACE(mask);
        TmpDir tmp;
        fs::create_directory(tmp / "kept");
        ASSERT_EQ(::chmod((tmp / "kept").c_str(), 0775), 0);
        const mode_t was = ::umask(mask);
        // The result is kept and the umask restored before anything is asserted, so a failure
        // cannot leave the changed umask to later tests.
        const auto made = ensure_secure_dir(tmp / "kept/p/q/data");
        ::umask(was);
        ASSERT_TRUE(made) << made.error().display();
        EXPECT_EQ(mode_of(tmp / "kept"), 0775u);
        // New levels are 0755 less the umask: 0000 and 0002 take nothing from it, and 0077 leaves
        // 0700. A plain mkdir with 0777 would give 0777 and 0775 for the first two.
        const mode_t level = mask == 0077 ? 0700u : 0755u;
        EXPECT_EQ(mode_of(tmp / "kept/p"), level);
        EXPECT_EQ(mode_of(tmp / "kept/p/q"), level);
        EXPECT_EQ(mode_of(tmp / "kept/p/q/data"), 0700u);
    }
}

TEST(Persistence, OrphanTmpSweepDeletesOnlyHiddenTmpFiles) {
    TmpDir tmp;
    // A missing directory has nothing to sweep and counts as success.
    EXPECT_TRUE(cleanup_orphan_tmpfiles(tmp / "missing"));

    // A leading dot and the ending ".tmp" are both needed. ".tmp" alone has both and goes, so the
    // sweep does not ask for a process id and counter in the name.
    for (const char* name : {".config.json.77-3.tmp", ".tmp", "notes.tmp", ".hidden"}) {
        test::write_text(tmp / name, "x");
    }
    // A directory stays even when its name matches, and the sweep does not descend into
    // subdirectories.
    fs::create_directory(tmp / ".dir.tmp");
    fs::create_directory(tmp / "sub");
    test::write_text(tmp / "sub/.inner.tmp", "x");
    ASSERT_TRUE(cleanup_orphan_tmpfiles(tmp.path()));
    EXPECT_EQ(names_in(tmp.path()),
              (std::set<std::string>{"notes.tmp", ".hidden", ".dir.tmp", "sub"}));
    EXPECT_TRUE(fs::exists(tmp / "sub/.inner.tmp"));

    // A file where the directory should be is a listing failure.
    test::write_text(tmp / "file", "");
    EXPECT_FALSE(cleanup_orphan_tmpfiles(tmp / "file"));
}

TEST(Persistence, ArtifactSweepRemovesStagingEntries) {
    TmpDir tmp;
    // Unlike the boot sweep tested below, this function reports a missing directory, and the error
    // keeps ENOENT so that a caller can tell it apart.
    auto missing = sweep_artifact_temps_in(tmp / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().raw_os_error(), ENOENT);

    // A staging directory goes with its whole content, nested levels included.
    fs::create_directories(tmp / ".extracting-node-1/deep");
    test::write_text(tmp / ".extracting-node-1/deep/f", "x");
    test::write_text(tmp / ".download-x-2", "x");
    // The hyphen belongs to the prefix: ".downloads" does not start with ".download-" and stays,
    // and "download-x" lacks the dot.
    fs::create_directory(tmp / ".downloads");
    test::write_text(tmp / "download-x", "x");
    // A staging link to a directory: the link goes, its target stays.
    fs::create_directory(tmp / "kept");
    fs::create_directory_symlink(tmp / "kept", tmp / ".download-link");
    ASSERT_TRUE(sweep_artifact_temps_in(tmp.path()));
    EXPECT_EQ(names_in(tmp.path()), (std::set<std::string>{".downloads", "download-x", "kept"}));
}

TEST(Persistence, BootArtifactSweepGoesOneLevelDownWhenAsked) {
    TmpDir tmp;
    EXPECT_TRUE(cleanup_orphan_artifact_temps(tmp / "missing", Subdirectories::AlsoSweep));

    const fs::path services = tmp / "services";
    fs::create_directories(services / "mariadb/10");
    test::write_text(services / ".download-top", "x");
    test::write_text(services / "mariadb/.download-a", "x");
    test::write_text(services / "mariadb/10/.download-b", "x");

    ASSERT_TRUE(cleanup_orphan_artifact_temps(services, Subdirectories::Skip));
    EXPECT_FALSE(fs::exists(services / ".download-top"));
    EXPECT_TRUE(fs::exists(services / "mariadb/.download-a"));

    // Subdirectories are swept to a depth of one, so .download-b, two levels down, survives.
    ASSERT_TRUE(cleanup_orphan_artifact_temps(services, Subdirectories::AlsoSweep));
    EXPECT_FALSE(fs::exists(services / "mariadb/.download-a"));
    EXPECT_TRUE(fs::exists(services / "mariadb/10/.download-b"));

    test::write_text(tmp / "file", "");
    // Only a missing directory is forgiven. A regular file in its place still fails, even when
    // subdirectories are skipped.
    EXPECT_FALSE(cleanup_orphan_artifact_temps(tmp / "file", Subdirectories::Skip));
}

} // namespace
} // namespace tolvex::persistence
