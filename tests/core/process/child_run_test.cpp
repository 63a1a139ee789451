#include "core/process/child.hpp"

#include "support/child_probe.hpp"
#include "support/files.hpp"
#include "support/test_paths.hpp"
#include "support/tmp_dir.hpp"

#include "process_test_util.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace tolvex::process {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool is_our_child(pid_t pid) {
    siginfo_t info{};
    return !(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD);
}

// A held child runs its program only once released: dropped unreleased, or
// left by a spawner that is killed, it ends without running anything (the
// process ledger's record is written while the child is held).
TEST(ChildRun, AHeldChildRunsItsProgramOnlyWhenReleased) {
    test::TmpDir dir;
    const fs::path ran = dir / "ran.pid";
    ChildCommand command;
    command.program = test::kTestChildPath;
    command.args = {"write-pid:" + ran.string(), "exit:0"};

    pid_t dropped = 0;
    {
        auto held = spawn_held(command);
        ASSERT_TRUE(held) << held.error().display();
        dropped = held->handle()->pid();
        // Its group is there while it is held.
        EXPECT_EQ(::getpgid(dropped), dropped);
    }
    EXPECT_FALSE(is_our_child(dropped));

    // The spawner dies holding it: SIGKILL, nothing of its own runs.
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t spawner = ::fork();
    ASSERT_GE(spawner, 0);
    if (spawner == 0) {
        ::close(report[0]);
        auto held = spawn_held(command);
        const pid_t pid = held ? held->handle()->pid() : -1;
        (void)!::write(report[1], &pid, sizeof pid);
        ::kill(::getpid(), SIGKILL);
        ::_exit(1);
    }
    ::close(report[1]);
    pid_t orphan = 0;
    ASSERT_EQ(::read(report[0], &orphan, sizeof orphan), static_cast<ssize_t>(sizeof orphan));
    ::close(report[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(spawner, &status, 0), spawner);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    ASSERT_GT(orphan, 0);
    EXPECT_TRUE(test::wait_until_dead(orphan));
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(fs::exists(ran));

    // Released, it runs.
    auto held = spawn_held(command);
    ASSERT_TRUE(held) << held.error().display();
    auto spawned = std::move(*held).release();
    ASSERT_TRUE(spawned) << spawned.error().display();
    EXPECT_TRUE(test::wait_until_dead(spawned->handle->pid()));
    EXPECT_EQ(test::read_text(ran), std::to_string(spawned->handle->pid()) + "\n");
    EXPECT_TRUE(spawned->handle->try_reap());

    // A program that cannot be run fails at release, its child reaped.
    command.program = (dir / "missing").string();
    auto missing = spawn_held(command);
    ASSERT_TRUE(missing) << missing.error().display();
    const pid_t missing_pid = missing->handle()->pid();
    auto failed = std::move(*missing).release();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().raw_os_error(), ENOENT);
    EXPECT_FALSE(is_our_child(missing_pid));
}

TEST(ChildRun, OutputBeyondTheCapIsDroppedWhileTheChildRunsToItsEnd) {
    ChildCommand command;
    command.program = test::kTestChildPath;
    // Far more than a pipe holds: the run must go on reading after the cap,
    // or the child would block on its output and never exit.
    command.args = {"outrep:x:300000", "out:end", "exit:3"};
    auto run = run_to_completion_blocking(std::move(command), RunLimits{1000, 60s});
    ASSERT_TRUE(run) << run.error().display();
    EXPECT_EQ(run->stdout_text, std::string(1000, 'x'));
    EXPECT_EQ(run->status, (ChildStatus{3, std::nullopt}));
}

TEST(ChildRun, TheTimeLimitEndsARunWhoseOutputAnotherSessionKeepsOpen) {
    test::TmpDir dir;
    const fs::path shell_pid = dir / "shell.pid";
    const fs::path holder_pid = dir / "holder.pid";
    // The holder leaves the child's process group (and session) with the
    // output still open, so that neither end of file nor the group kill can
    // end the run: only the deadline does.
    ChildCommand command;
    command.program = "/bin/sh";
    command.args = {"-c", "echo $$ > '" + shell_pid.string() + "'; setsid sleep 60 & echo $! > '" +
                              holder_pid.string() + "'; echo partial; exec sleep 60"};
    command.env = inherited_environment();
    auto run = run_to_completion_blocking(std::move(command), RunLimits{1024, 3s});
    const pid_t shell = std::stoi(test::read_text(shell_pid));
    const pid_t holder = std::stoi(test::read_text(holder_pid));
    ::kill(holder, SIGKILL);
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().kind(), IoError::Kind::TimedOut);
    EXPECT_EQ(run.error().display(), "/bin/sh did not finish within 3000 ms");
    // Killed and reaped before the run returned.
    EXPECT_FALSE(is_our_child(shell));
}

TEST(ChildRun, DetachedStartFailuresCarryTheExecError) {
    test::TmpDir dir;
    const fs::path not_executable = dir / "plain";
    std::ofstream(not_executable) << "#!/bin/sh\n";
    ::chmod(not_executable.c_str(), 0644);
    const struct {
        fs::path program;
        int error;
    } cases[] = {
        {dir / "missing", ENOENT},
        {not_executable, EACCES},
        {dir.path(), EACCES},
    };
    for (const auto& c : cases) {
        ChildCommand command;
        command.program = c.program.string();
        auto started = spawn_detached(command);
        ASSERT_FALSE(started) << c.program;
        EXPECT_EQ(started.error().raw_os_error(), c.error) << c.program;
    }
}

// A working directory that cannot be entered is what the error names, with
// its errno: the program is there and not at fault. Both ways of starting a
// child say so.
TEST(ChildRun, AWorkingDirectoryThatCannotBeEnteredIsNamed) {
    test::TmpDir dir;
    std::ofstream(dir / "file") << "";
    const struct {
        fs::path cwd;
        int error;
        std::string says;
    } cases[] = {
        {dir / "gone", ENOENT, "No such file or directory (os error 2)"},
        {dir / "file", ENOTDIR, "Not a directory (os error 20)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cwd);
        ChildCommand command;
        command.program = "/bin/true";
        command.cwd = c.cwd;
        const std::string expected = "cannot enter the working directory " + c.cwd.string() + ": " + c.says;
        auto spawned = spawn_child(command);
        ASSERT_FALSE(spawned);
        EXPECT_EQ(spawned.error().raw_os_error(), c.error);
        EXPECT_EQ(spawned.error().display(), expected);
        auto detached = spawn_detached(command);
        ASSERT_FALSE(detached);
        EXPECT_EQ(detached.error().raw_os_error(), c.error);
        EXPECT_EQ(detached.error().display(), expected);
    }
}

TEST(ChildRun, DetachedChildRunsInASessionOfItsOwnWithTheMappedOutput) {
    test::TmpDir dir;
    const fs::path out_path = dir / "out";
    const fs::path done = dir / "done";
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(out, 0);
    ChildCommand command;
    command.program = test::kTestChildPath;
    command.args = {"pid", "sid", "stdin", "fds", "write:" + done.string() + ":x"};
    command.fd_map = {{out, STDOUT_FILENO}};
    auto started = spawn_detached(command);
    ::close(out);
    ASSERT_TRUE(started) << started.error().display();
    ASSERT_TRUE(test::wait_for_file(done));

    std::map<std::string, std::string> report;
    std::istringstream lines(test::read_text(out_path));
    for (std::string line; std::getline(lines, line);) {
        const auto eq = line.find('=');
        if (eq != std::string::npos) {
            report[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
    ASSERT_TRUE(report.count("pid")) << test::read_text(out_path);
    const pid_t pid = std::stoi(report["pid"]);
    EXPECT_NE(std::stoi(report["sid"]), ::getsid(0));
    EXPECT_EQ(report["stdin"], "/dev/null");
    EXPECT_EQ(report["fds"], "0,1,2");
    // Its parent was reaped here and it was adopted elsewhere: never ours.
    EXPECT_FALSE(is_our_child(pid));
}

} // namespace
} // namespace tolvex::process
