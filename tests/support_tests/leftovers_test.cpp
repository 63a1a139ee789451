// The guard the suite runs under: a run that leaves a process running fails,
// names it and ends it, however the process got away from its parent.

#include "support/eventually.hpp"
#include "support/shell.hpp"
#include "support/test_paths.hpp"
#include "support/tmp_dir.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <string>

namespace tolvex::test {
namespace {

using namespace std::chrono_literals;

pid_t pid_in(const std::filesystem::path& file) {
    std::ifstream in(file);
    pid_t pid = 0;
    in >> pid;
    return pid;
}

TEST(Leftovers, ARunThatLeavesAProcessRunningFailsAndTheProcessIsEnded) {
    struct Case {
        const char* name;
        // A shell script; `$hang` starts a process that never ends on its
        // own and writes its pid to the file the case reads.
        std::string script;
        int status;
        bool leaves_one;
    };
    const Case cases[] = {
        {"nothing started", "exit 0", 0, false},
        {"the command's own failure", "exit 3", 3, false},
        {"a child that ends within the grace period", "(sleep 0.3 &); exit 0", 0, false},
        {"a child left behind", "$hang & exit 0", 1, true},
        {"a daemon that forked away into its own session", "(setsid $hang &); exit 0", 1, true},
        {"the child of a process killed outright", "sh -c \"$hang & exec sleep 300\" & p=$!; sleep 0.5; kill -9 $p; exit 0",
         1, true},
        {"a failed command that also left one", "$hang & exit 4", 4, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TmpDir dir;
        const auto pid_file = dir / "pid";
        const std::string hang = std::string(kTestChildPath) + " write-pid:" + pid_file.string() + " hang";
        const std::string script = "hang=" + single_quoted(hang) + "; " + c.script;
        const auto run = run_shell(std::string(kLeftoversPath) + " --grace 2 -- sh -c " + single_quoted(script) + " 2>&1");
        EXPECT_EQ(run.status, c.status) << run.output;
        if (c.leaves_one) {
            const pid_t pid = pid_in(pid_file);
            ASSERT_GT(pid, 0) << run.output;
            EXPECT_NE(run.output.find(std::to_string(pid) + " " + hang), std::string::npos) << run.output;
            EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0; }, 5s)) << "still running: " << pid;
        } else {
            EXPECT_EQ(run.output.find("still running"), std::string::npos) << run.output;
        }
    }
}

TEST(Leftovers, SignalsReachTheCommand) {
    TmpDir dir;
    const auto pid_file = dir / "pid";
    // The guard is sent SIGTERM while its command runs: the command ends by
    // that signal, and the guard reports it as such.
    const std::string script = "echo $$ > " + single_quoted(pid_file.string()) + "; exec sleep 300";
    const auto run = run_shell(std::string(kLeftoversPath) + " -- sh -c " + single_quoted(script) +
                               " & g=$!; while [ ! -s " + single_quoted(pid_file.string()) +
                               " ]; do sleep 0.05; done; kill -TERM $g; wait $g");
    EXPECT_EQ(run.status, 128 + SIGTERM);
}

} // namespace
} // namespace tolvex::test
