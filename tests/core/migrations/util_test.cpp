/*
 * Exercises the shared directory-move functions, and the artifact migration that uses them, on
 * real files while FileOps subclasses decide which file system step fails. A move first tries one
 * rename; on EXDEV it copies the tree and then removes the source, and if the copy fails it
 * removes the partial target. CrossDevice forces that second path, and CountingRenames lets
 * renames through and counts them. Tests compare the returned result, both trees and, for
 * failures, the stderr text.
 */
#include "core/migrations/util.hpp"

#include "core/daemon/data_dir_layout.hpp"

#include "core/migrations/v7_artifact_layout.hpp"
#include "support/files.hpp"
#include "support/stderr_capture.hpp"
#include "support/tmp_dir.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

namespace tolvex::migrations::util {
namespace {

namespace fs = std::filesystem;
using test::StderrCapture;

// The data directory's own judgement, as the daemon's boot passes it.
v7_artifact_layout::HoldsOnlyTolvexs holds_only_tolvexs(const fs::path& data_dir) {
    // Captures the path by value because the returned function outlives this call's argument. A
    // name passes when nothing foreign is listed under it.
    return [data_dir](std::string_view name) { return daemon::data_dir_contents_of(data_dir, name).other.empty(); };
}
using test::TmpDir;

// The parent directory must already exist. The temporary stream is closed at the end of its
// statement, so the bytes are written before chmod runs, and chmod sets the exact mode whatever
// the umask is.
void put(const fs::path& p, std::string_view bytes, mode_t mode = 0644) {
    std::ofstream(p, std::ios::binary) << bytes;
    ::chmod(p.c_str(), mode);
}

// Uses lstat so that a link is described itself and not its target. The result includes the file
// type; callers mask with 07777 to get the permission bits.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode;
}

// Renames across "file systems": every rename fails with EXDEV, and the
// copy and removal steps can be made to fail at a chosen call.
class CrossDevice : public FileOps {
public:
    // Counted over the whole life of the object, not per directory. With 1, the first file is
    // copied and the second fails; -1 never matches, because the count starts at 0.
    int fail_copy_at = -1;          // 0-based call index of copy_file that fails
    bool fail_remove_target = false; // remove_all of the copy fails
    bool fail_remove_source = false; // remove_all of the source fails
    // Must equal the path handed to the move, since remove_all compares against it to tell the
    // source from the copy. If it is left unset, a removal of the source is treated as one of the
    // target.
    fs::path source;
    mutable int copies = 0;
    mutable int renames = 0;

    Result<void, IoError> rename(const fs::path&, const fs::path&) const override {
        ++renames;
        return Err(IoError::from_errno(EXDEV));
    }
    Result<void, IoError> copy_file(const fs::path& from, const fs::path& to) const override {
        // The count goes up even for the failing call, so the chosen index matches once and later
        // copies work again.
        if (copies++ == fail_copy_at) {
            return Err(IoError::from_errno(ENOSPC));
        }
        return FileOps::copy_file(from, to);
    }
    Result<void, IoError> remove_all(const fs::path& path) const override {
        const bool is_source = path == source;
        if ((is_source && fail_remove_source) || (!is_source && fail_remove_target)) {
            return Err(IoError::from_errno(EBUSY));
        }
        return FileOps::remove_all(path);
    }
};

// Does the real rename, so the count shows that a whole tree moved in one step and that refused
// moves did not even try.
class CountingRenames : public FileOps {
public:
    mutable int renames = 0;
    Result<void, IoError> rename(const fs::path& from, const fs::path& to) const override {
        ++renames;
        return FileOps::rename(from, to);
    }
};

TEST(Migrations, MoveIsOneRenameAndOnlyWhenThereIsSomethingToMove) {
    TmpDir tmp;
    fs::create_directories(tmp / "node/v20.11.0/bin");
    put(tmp / "node/v20.11.0/bin/node", "elf", 0755);
    CountingRenames ops;
    // The parent directory runtimes does not exist yet, so the move has to create it before
    // renaming.
    auto moved = move_directory_if_present(tmp / "node", tmp / "runtimes/node", ops);
    ASSERT_TRUE(moved);
    EXPECT_TRUE(*moved);
    EXPECT_EQ(ops.renames, 1);
    EXPECT_FALSE(fs::exists(tmp / "node"));
    EXPECT_EQ(test::read_text(tmp / "runtimes/node/v20.11.0/bin/node"), "elf");

    // Nothing to move, or nowhere to move it: nothing is touched.
    fs::create_directories(tmp / "node/x");
    // move_directory tells the reasons for not moving apart, where move_directory_if_present gives
    // a plain bool.
    EXPECT_EQ(*move_directory(tmp / "node", tmp / "runtimes/node", ops), MoveOutcome::TargetExists);
    EXPECT_TRUE(fs::exists(tmp / "node/x"));
    EXPECT_EQ(*move_directory(tmp / "missing", tmp / "elsewhere", ops), MoveOutcome::SourceMissing);
    fs::create_directory(tmp / "empty");
    EXPECT_EQ(*move_directory(tmp / "empty", tmp / "elsewhere", ops), MoveOutcome::SourceEmpty);
    EXPECT_TRUE(fs::exists(tmp / "empty"));
    // Refused moves must not leave a target behind, as a later run would then find it in the way.
    EXPECT_FALSE(fs::exists(tmp / "elsewhere"));
    EXPECT_EQ(ops.renames, 1);

    // A file where a directory is expected fails the listing.
    put(tmp / "file", "");
    // Checks the result itself, not the bool inside it: a file as source is an error, not a
    // "nothing moved".
    EXPECT_FALSE(move_directory_if_present(tmp / "file", tmp / "target", ops));
}

TEST(Migrations, CrossDeviceMoveCopiesTheTreeFaithfully) {
    TmpDir tmp;
    const fs::path from = tmp / "cloudflared";
    fs::create_directories(from / "sub/deeper");
    // Modes 0750 and 0600 differ from the 0644 that new files commonly get, so a copy that forgot
    // permissions would show.
    put(from / "cloudflared", "binary", 0750);
    put(from / "sub/deeper/config.yml", "x: 1", 0600);
    fs::create_symlink("sub/deeper/config.yml", from / "link");
    // A copy that followed links would fail on this one, as its target does not exist.
    fs::create_symlink("/nonexistent/target", from / "dangling");
    ASSERT_EQ(::mkfifo((from / "fifo").c_str(), 0640), 0);
    // A socket left by a service that is gone.
    const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string sock_path = (from / "db.sock").string();
    // sun_path is a small fixed array, so a long temporary path has to stop here before the copy
    // below. The strict comparison leaves room for the terminating zero that addr{} already
    // supplies.
    ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
    std::copy(sock_path.begin(), sock_path.end(), addr.sun_path);
    // bind creates the socket file, and closing the descriptor does not remove it, which leaves
    // the stale entry this test needs.
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(sock);

    CrossDevice ops;
    ops.source = from;
    auto moved = move_directory_if_present(from, tmp / "apps/cloudflared", ops);
    ASSERT_TRUE(moved) << moved.error().display();
    EXPECT_TRUE(*moved);
    EXPECT_EQ(ops.renames, 1);
    EXPECT_FALSE(fs::exists(from));

    const fs::path to = tmp / "apps/cloudflared";
    EXPECT_EQ(test::read_text(to / "cloudflared"), "binary");
    EXPECT_EQ(mode_of(to / "cloudflared") & 07777, 0750u);
    EXPECT_EQ(mode_of(to / "sub/deeper/config.yml") & 07777, 0600u);
    EXPECT_TRUE(fs::is_symlink(to / "link"));
    EXPECT_EQ(fs::read_symlink(to / "link"), "sub/deeper/config.yml");
    EXPECT_EQ(fs::read_symlink(to / "dangling"), "/nonexistent/target");
    EXPECT_TRUE(S_ISFIFO(mode_of(to / "fifo")));
    EXPECT_EQ(mode_of(to / "fifo") & 07777, 0640u);
    // The socket is left out of the copy without failing the move. symlink_status examines the
    // entry itself and follows nothing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(to / "db.sock")));
}

TEST(Migrations, CopyRefusesDeviceFiles) {
    TmpDir tmp;
    fs::create_directory(tmp / "from");
    // Creating device nodes normally needs elevated rights, so an ordinary run skips the test
    // instead of failing it.
    if (::mknod((tmp / "from/null").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
        GTEST_SKIP() << "cannot create a device node here";
    }
    auto r = copy_dir_recursive(tmp / "from", tmp / "to");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "refusing to copy device file " + (tmp / "from/null").string());
}

TEST(Migrations, FailedCrossDeviceCopyIsRemovedAndReported) {
    TmpDir tmp;
    fs::create_directories(tmp / "node/v20/bin");
    put(tmp / "node/v20/bin/node", "1");
    put(tmp / "node/v20/bin/npm", "2");
    put(tmp / "node/v20/README", "3");
    fs::create_directories(tmp / "cloudflared");
    put(tmp / "cloudflared/cloudflared", "c");

    CrossDevice ops;
    ops.source = tmp / "node";
    // Three files lie under node, so index 1 fails after one was copied, whichever order the
    // directory listing gives. The count is not reset for the cloudflared tree, whose copy
    // therefore succeeds.
    ops.fail_copy_at = 1;
    StderrCapture err;
    v7_artifact_layout::run_all(tmp.path(), holds_only_tolvexs(tmp.path()), ops);
    // The node copy failed half-way: its partial copy is gone, the source is
    // whole; the tunnel program still moved.
    EXPECT_EQ(err.lines(), std::vector<std::string>{"[Tolvex] node-runtime layout migration failed: No space left "
                                                    "on device (os error 28). Will retry on next boot."});
    EXPECT_FALSE(fs::exists(tmp / "runtimes/node"));
    EXPECT_EQ(test::read_text(tmp / "node/v20/bin/npm"), "2");
    EXPECT_EQ(test::read_text(tmp / "apps/cloudflared/cloudflared"), "c");
}

TEST(Migrations, CopyCleanupFailuresAreReported) {
    TmpDir tmp;
    fs::create_directories(tmp / "from/d");
    put(tmp / "from/a", "a");
    put(tmp / "from/d/b", "b");

    {
        CrossDevice ops;
        ops.source = tmp / "from";
        // The tree holds two files, a and d/b, so one is already in the target when the second
        // copy fails and there is something to clean up.
        ops.fail_copy_at = 1;
        ops.fail_remove_target = true;
        StderrCapture err;
        auto r = copy_then_remove_with_cleanup(tmp / "from", tmp / "to", ops);
        ASSERT_FALSE(r);
        // The caller gets the copy error, ENOSPC, as the cause. The failed cleanup, EBUSY, appears
        // just in the printed message.
        EXPECT_EQ(r.error().raw_os_error(), ENOSPC);
        EXPECT_EQ(err.lines(),
                  std::vector<std::string>{"[Tolvex] migration cleanup failed: Device or resource busy (os error 16) "
                                           "after copy error No space left on device (os error 28). Manual cleanup "
                                           "of " +
                                           (tmp / "to").string() + " may be required."});
        // Clears the partial copy with the real function; otherwise the next block would find its
        // target taken and not move.
        fs::remove_all(tmp / "to");
    }
    {
        // A complete copy whose source cannot be removed still counts as
        // moved: the data is whole at the new place.
        CrossDevice ops;
        ops.source = tmp / "from";
        ops.fail_remove_source = true;
        StderrCapture err;
        auto moved = move_directory_if_present(tmp / "from", tmp / "to", ops);
        ASSERT_TRUE(moved);
        EXPECT_TRUE(*moved);
        EXPECT_EQ(test::read_text(tmp / "to/d/b"), "b");
        // The data now exists at both places, so the message names the source as the one to clear
        // by hand.
        EXPECT_EQ(err.lines(),
                  std::vector<std::string>{"[Tolvex] migration cleanup failed: could not remove " +
                                           (tmp / "from").string() + " after copying it to " + (tmp / "to").string() +
                                           ": Device or resource busy (os error 16). Manual cleanup of " +
                                           (tmp / "from").string() + " may be required."});
    }
}

// An existing runtimes/node would block a real move, but an empty node directory has nothing to
// move and must not raise a message. Without a cloudflared directory, the parent apps must not be
// created either.
TEST(Migrations, ArtifactLayoutOnAFreshDataDirPrintsNothing) {
    TmpDir tmp;
    fs::create_directories(tmp / "runtimes/node/v20.0.0");
    fs::create_directory(tmp / "node"); // empty: stays
    StderrCapture err;
    v7_artifact_layout::run_all(tmp.path(), holds_only_tolvexs(tmp.path()));
    EXPECT_TRUE(err.lines().empty());
    EXPECT_TRUE(fs::exists(tmp / "node"));
    EXPECT_FALSE(fs::exists(tmp / "apps"));
}

} // namespace
} // namespace tolvex::migrations::util
