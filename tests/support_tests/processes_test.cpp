// Finding a test's processes by their command lines while other processes
// come and go.

#include "support/processes.hpp"

#include "core/base/fd.hpp"
#include "support/child_probe.hpp"
#include "support/files.hpp"
#include "support/tmp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

namespace tolvex::test {
namespace {

namespace fs = std::filesystem;

TEST(PidsMentioning, FindsALiveChildAndNotItsZombie) {
    const std::string marker = "out:pids-mentioning-" + std::to_string(::getpid());
    TestChild child({marker, "pid", "hang"});
    // Reported only once the child runs its own program.
    ASSERT_TRUE(child.wait_for("pid"));
    EXPECT_EQ(pids_mentioning(marker), std::vector<pid_t>{child.pid()});
    ASSERT_TRUE(child.kill(SIGKILL));
    // Ended but not reaped yet.
    ASSERT_TRUE(child.wait_exit());
    EXPECT_EQ(pids_mentioning(marker), std::vector<pid_t>{});
}

// A process that ends between the listing of /proc and the reading of its
// files: the reads then fail (ESRCH). The stand-in /proc below holds such a
// process, its files reached through descriptors opened while it lived, next
// to a live one whose files are plain.
TEST(PidsMentioning, AProcessGoneBeforeItsFilesAreReadIsPassedOver) {
    TmpDir proc;
    pid_t gone = 0;
    UniqueFd cmdline;
    UniqueFd stat;
    {
        TestChild child({"out:needle", "pid", "hang"});
        ASSERT_TRUE(child.wait_for("pid"));
        gone = child.pid();
        const auto dir = "/proc/" + std::to_string(gone);
        cmdline.reset(::open((dir + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC));
        stat.reset(::open((dir + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(cmdline && stat);
        ASSERT_TRUE(child.kill(SIGKILL));
    } // reaped here
    char byte = 0;
    ASSERT_EQ(::pread(cmdline.get(), &byte, 1, 0), -1);
    ASSERT_EQ(errno, ESRCH);
    fs::create_directories(proc / std::to_string(gone));
    fs::create_symlink("/proc/self/fd/" + std::to_string(cmdline.get()), proc / std::to_string(gone) / "cmdline");
    fs::create_symlink("/proc/self/fd/" + std::to_string(stat.get()), proc / std::to_string(gone) / "stat");
    const pid_t live = 4242;
    write_text(proc / "4242/cmdline", std::string("/bin/x\0out:needle\0", 18));
    write_text(proc / "4242/stat", "4242 (x) S 1 4242 4242 0");
    write_text(proc / "self/cmdline", "out:needle");

    EXPECT_EQ(pids_mentioning("out:needle", proc.path()), std::vector<pid_t>{live});
}

} // namespace
} // namespace tolvex::test
