#include "core/daemon/lifecycle.hpp"

#include "daemon_test_util.hpp"
#include "support/child_probe.hpp"
#include "support/fake_daemon.hpp"
#include "support/private_network.hpp"
#include "support/stderr_capture.hpp"
#include "support/test_paths.hpp"
#include "support/tmp_dir.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <cstdlib>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace tolvex::daemon {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::FakeTolvexDir;
using testing::make_dead_socket;
using testing::read_file;
using testing::run;
using testing::write_file;

TEST(DaemonControl, ReadsOnlyUsablePidsFromThePidFile) {
    test::TmpDir dir;
    struct Case {
        std::string text;
        std::optional<std::uint32_t> pid;
    };
    const std::vector<Case> cases = {
        {"4242\n", 4242},
        {"+4242", 4242},
        {"  4242 \t\n", 4242},
        {"2147483647", 2147483647u},
        {"-1", std::nullopt},
        {"", std::nullopt},
        {"\n", std::nullopt},
        {"abc", std::nullopt},
        {"42a", std::nullopt},
        {"++42", std::nullopt},
        {"+", std::nullopt},
        {"99999999999", std::nullopt},
        // Pids that kill(2) would turn into whole groups or every process.
        {"0", std::nullopt},
        {"1", std::nullopt},
        {"2147483648", std::nullopt},
        {"4294967295", std::nullopt},
        // Never ourselves or our own process group.
        {std::to_string(::getpid()), std::nullopt},
        {std::to_string(::getpgrp()), std::nullopt},
    };
    for (const auto& c : cases) {
        write_file(dir / "daemon.pid", c.text);
        EXPECT_EQ(read_pid_file(dir.path()), c.pid) << '"' << c.text << '"';
    }
    std::filesystem::remove(dir / "daemon.pid");
    EXPECT_EQ(read_pid_file(dir.path()), std::nullopt);
    // A directory where the file belongs.
    std::filesystem::create_directory(dir / "daemon.pid");
    EXPECT_EQ(read_pid_file(dir.path()), std::nullopt);
}

TEST(DaemonControl, WritesItsOwnPidWithoutALineFeed) {
    test::TmpDir dir;
    ASSERT_TRUE(write_pid_file(dir.path()));
    EXPECT_EQ(read_file(dir / "daemon.pid"), std::to_string(::getpid()));

    // Another process reads what a daemon wrote.
    test::TestChild child({"out:ready=1", "hang"});
    ASSERT_TRUE(child.wait_for("ready", 10s));
    write_file(dir / "daemon.pid", std::to_string(child.pid()));
    EXPECT_EQ(read_pid_file(dir.path()), static_cast<std::uint32_t>(child.pid()));
    EXPECT_TRUE(is_process_alive(static_cast<std::uint32_t>(child.pid())));
}

// Tries the lock from another process (flock(1) on the same file, as a
// second daemon would take it): 1 when it got the lock, 0 when the lock was
// held, 2 on any other end.
int lock_in_other_process(const std::filesystem::path& dir) {
    const std::string command =
        "flock --nonblock --conflict-exit-code 3 '" + (dir / "daemon.lock").string() + "' true";
    const int status = std::system(command.c_str());
    if (!WIFEXITED(status)) {
        return 2;
    }
    return WEXITSTATUS(status) == 0 ? 1 : WEXITSTATUS(status) == 3 ? 0 : 2;
}

TEST(DaemonControl, SingletonLockHoldsAcrossProcesses) {
    test::TmpDir dir;
    write_file(dir / "daemon.lock", "keep");
    {
        auto held = acquire_singleton_lock(dir.path());
        ASSERT_TRUE(held);
        ASSERT_TRUE(*held);
        EXPECT_EQ(lock_in_other_process(dir.path()), 0) << "a second daemon got the lock";
        // In this process too: a second open of the file is another holder.
        auto again = acquire_singleton_lock(dir.path());
        ASSERT_TRUE(again);
        EXPECT_FALSE(*again);
        // A child program started meanwhile must not inherit the lock.
        test::TestChild child({"out:ready=1", "hang"});
        ASSERT_TRUE(child.wait_for("ready", 10s));
        held->reset();
        EXPECT_EQ(lock_in_other_process(dir.path()), 1) << "a child kept the released lock";
    }
    EXPECT_EQ(read_file(dir / "daemon.lock"), "keep");

    // A directory where the lock file belongs is an I/O error, not "held".
    test::TmpDir other;
    std::filesystem::create_directory(other / "daemon.lock");
    auto broken = acquire_singleton_lock(other.path());
    EXPECT_FALSE(broken);
}

TEST(DaemonControl, RunningMeansALivePidAndAnAnsweringSocket) {
    test::TmpDir dir;
    EXPECT_FALSE(is_socket_connectable(dir.path()));
    EXPECT_FALSE(is_daemon_running(dir.path()));
    test::TestChild child({"hang"});
    write_file(dir / "daemon.pid", std::to_string(child.pid()));
    EXPECT_FALSE(is_daemon_running(dir.path()));
    {
        test::FakeDaemon daemon(dir / "tolvex.sock");
        EXPECT_TRUE(is_socket_connectable(dir.path()));
        EXPECT_TRUE(is_daemon_running(dir.path()));
        child.kill(SIGKILL);
        child.wait_exit();
        // A zombie is no daemon.
        EXPECT_FALSE(is_process_alive(static_cast<std::uint32_t>(child.pid())));
        EXPECT_FALSE(is_daemon_running(dir.path()));
    }
    write_file(dir / "tolvex.sock", "");
    cleanup(dir.path());
    EXPECT_FALSE(std::filesystem::exists(dir / "daemon.pid"));
    EXPECT_FALSE(std::filesystem::exists(dir / "tolvex.sock"));
    cleanup(dir.path()); // nothing left to remove: silently nothing
}

TEST(DaemonControl, StartsADetachedDaemonWithItsOutputInTheLog) {
    FakeTolvexDir dir;
    dir.configure("protocol=39");
    ASSERT_TRUE(ensure_daemon_running(dir.data_dir(), dir.lifecycle()));
    ASSERT_EQ(dir.started_pids().size(), 1u);
    const auto pid = dir.started_pids()[0];
    ASSERT_TRUE(eventually([&] { return read_pid_file(dir.data_dir()) == pid; }));
    EXPECT_TRUE(is_daemon_running(dir.data_dir()));
    // Another session (of which it is not the leader, so it can never gain a
    // controlling terminal), and not our child.
    EXPECT_NE(dir.start_field("sid")[0], std::to_string(::getsid(0)));
    EXPECT_NE(dir.start_field("sid")[0], std::to_string(pid));
    EXPECT_NE(dir.start_field("ppid")[0], std::to_string(::getpid()));
    const auto log = read_file(dir.data_dir() / "daemon.log");
    EXPECT_NE(log.find("fake daemon " + std::to_string(pid) + " starting"), std::string::npos) << log;
    EXPECT_NE(log.find("fake daemon " + std::to_string(pid) + " stderr"), std::string::npos) << log;
    EXPECT_EQ(std::filesystem::status(dir.data_dir()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);

    // A running daemon is left alone.
    ASSERT_TRUE(ensure_daemon_running(dir.data_dir(), dir.lifecycle()));
    EXPECT_EQ(dir.started_pids().size(), 1u);
}

TEST(DaemonControl, StartedDaemonSurvivesCtrlCInTheClientsTerminal) {
    FakeTolvexDir dir;
    dir.configure("protocol=39");
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    // The forked client runs beside the test's I/O threads, which are idle
    // between runs.
    const pid_t client = ::fork();
    if (client == 0) {
        // A client in a process group of its own, as a shell job would be,
        // which Ctrl-C ends (a test program started in the background by a
        // shell without job control inherits SIGINT ignored).
        ::setpgid(0, 0);
        ::signal(SIGINT, SIG_DFL);
        const char ok = ensure_daemon_running(dir.data_dir(), dir.lifecycle()) ? 'y' : 'n';
        [[maybe_unused]] auto n = ::write(ready[1], &ok, 1);
        for (;;) {
            ::pause();
        }
    }
    ::close(ready[1]);
    char ok = 0;
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(ok, 'y');
    const auto pids = dir.started_pids();
    ASSERT_EQ(pids.size(), 1u);

    ASSERT_EQ(::kill(-client, SIGINT), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(client, &status, 0), client);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGINT);
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(is_process_alive(pids[0]));
    EXPECT_TRUE(is_socket_connectable(dir.data_dir()));
}

TEST(DaemonControl, RotatesTheLogOnlyPastOneMebibyte) {
    for (const std::uintmax_t size : {std::uintmax_t{1048576}, std::uintmax_t{1048577}}) {
        FakeTolvexDir dir;
        dir.configure("protocol=39");
        write_file(dir.data_dir() / "daemon.log", std::string(size, 'o'));
        ASSERT_TRUE(ensure_daemon_running(dir.data_dir(), dir.lifecycle()));
        const auto log = read_file(dir.data_dir() / "daemon.log");
        const auto old = dir.data_dir() / "daemon.log.old";
        if (size > 1048576) {
            ASSERT_TRUE(std::filesystem::exists(old));
            EXPECT_EQ(std::filesystem::file_size(old), size);
            EXPECT_EQ(log.find("oooooooo"), std::string::npos);
        } else {
            EXPECT_FALSE(std::filesystem::exists(old));
            EXPECT_EQ(log.substr(0, size), std::string(size, 'o'));
        }
        ASSERT_TRUE(eventually([&] { return read_file(dir.data_dir() / "daemon.log").find("starting") != std::string::npos; }));
    }
}

TEST(DaemonControl, RemovesAStalePidFileBeforeStarting) {
    FakeTolvexDir dir;
    dir.configure("protocol=39");
    std::uint32_t dead = 0;
    {
        test::TestChild child({"exit:0"});
        child.wait_exit();
        dead = static_cast<std::uint32_t>(child.pid());
    }
    write_file(dir.data_dir() / "daemon.pid", std::to_string(dead));
    make_dead_socket(dir.data_dir() / "tolvex.sock");
    test::StderrCapture capture;
    ASSERT_TRUE(ensure_daemon_running(dir.data_dir(), dir.lifecycle()));
    // Quietly: the user's terminal hears nothing of a crashed daemon's files.
    EXPECT_EQ(capture.lines(), std::vector<std::string>{});
    EXPECT_FALSE(std::filesystem::exists(dir.data_dir() / "daemon.pid") &&
                 read_file(dir.data_dir() / "daemon.pid") == std::to_string(dead));
    EXPECT_EQ(dir.started_pids().size(), 1u);
}

// A daemon that has taken the lock owns the pid file and socket paths, even
// while the pid file still names the daemon before it: it may have written
// its own files in the moment since a client read the old pid. A client
// that removed them then would leave that daemon unreachable for good.
TEST(DaemonControl, AClientRemovesNothingWhileADaemonHoldsTheLock) {
    std::uint32_t dead = 0;
    {
        test::TestChild child({"exit:0"});
        child.wait_exit();
        dead = static_cast<std::uint32_t>(child.pid());
    }
    {
        // Starting: the files stay, and the started program meets the holder.
        FakeTolvexDir dir;
        dir.configure("socket=never");
        write_file(dir.data_dir() / "daemon.pid", std::to_string(dead));
        write_file(dir.socket(), "the holder's");
        const auto held = acquire_singleton_lock(dir.data_dir());
        ASSERT_TRUE(held && *held);
        test::StderrCapture capture;
        (void)ensure_daemon_running(dir.data_dir(), dir.lifecycle());
        EXPECT_EQ(capture.lines(), std::vector<std::string>{});
        EXPECT_EQ(read_file(dir.socket()), "the holder's");
    }
    {
        // Stopping: once the old daemon is gone, a holder keeps what is there.
        FakeTolvexDir dir;
        dir.configure("shutdown=ignore\nsigterm=ignore");
        ASSERT_TRUE(ensure_daemon_running(dir.data_dir(), dir.lifecycle()));
        const auto pid = dir.started_pids().at(0);
        ASSERT_TRUE(eventually([&] { return is_daemon_running(dir.data_dir()); }));
        const auto held = acquire_singleton_lock(dir.data_dir());
        ASSERT_TRUE(held && *held);
        LifecycleOptions options = dir.lifecycle();
        options.shutdown_exit_wait = 200ms;
        options.signal_wait = 1s;
        EXPECT_EQ(run(stop_daemon_gracefully(dir.data_dir(), 1s, options)), (StopOutcome{StopOutcome::Kind::Escalated, pid}));
        EXPECT_TRUE(std::filesystem::exists(dir.data_dir() / "daemon.pid"));
        EXPECT_TRUE(std::filesystem::exists(dir.socket()));
    }
}

TEST(DaemonControl, StartFailuresAreNotRunning) {
    {
        // The daemon never creates its socket: reported, and left running.
        FakeTolvexDir dir;
        dir.configure("socket=never");
        auto options = dir.lifecycle();
        options.socket_checks = 5;
        auto r = ensure_daemon_running(dir.data_dir(), options);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), "daemon not running and could not be started");
        // The detached daemon records its pid on its own time: wait for it
        // rather than for a timing a loaded machine can miss.
        for (int i = 0; i < 2000 && dir.started_pids().empty(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_EQ(dir.started_pids().size(), 1u);
        EXPECT_TRUE(is_process_alive(dir.started_pids()[0]));
    }
    {
        // No program to start, or one that cannot run.
        FakeTolvexDir dir;
        auto options = dir.lifecycle();
        options.program = [](const std::filesystem::path&) { return std::optional<std::filesystem::path>(); };
        EXPECT_FALSE(ensure_daemon_running(dir.data_dir(), options));
        options.program = [&dir](const std::filesystem::path&) {
            return std::optional<std::filesystem::path>(dir.tmp() / "missing" / "tolvex");
        };
        EXPECT_FALSE(ensure_daemon_running(dir.data_dir(), options));
    }
    {
        // A file where the data directory belongs.
        FakeTolvexDir dir;
        test::StderrCapture capture;
        write_file(dir.tmp() / "file", "x");
        EXPECT_FALSE(ensure_daemon_running(dir.tmp() / "file" / "d", dir.lifecycle()));
        ASSERT_EQ(capture.lines().size(), 1u);
        EXPECT_EQ(capture.lines()[0].rfind("[tolvex-daemon] failed to create data dir " + (dir.tmp() / "file" / "d").string() + ": ", 0), 0u)
            << capture.lines()[0];
        EXPECT_TRUE(dir.events().empty());
    }
    {
        // A program inside an app bundle never starts a daemon.
        FakeTolvexDir dir;
        const auto bundle = dir.tmp() / "Tolvex.app/Contents/MacOS";
        std::filesystem::create_directories(bundle);
        std::filesystem::create_symlink(test::kFakeTolvexPath, bundle / "tolvex");
        auto options = dir.lifecycle();
        options.program = [bundle](const std::filesystem::path&) {
            return std::optional<std::filesystem::path>(bundle / "tolvex");
        };
        EXPECT_FALSE(ensure_daemon_running(dir.data_dir(), options));
        EXPECT_TRUE(dir.events().empty());
    }
}

TEST(DaemonControl, DefaultProgramIsTheRunningExecutable) {
    auto program = default_daemon_program("/tmp");
    ASSERT_TRUE(program);
    EXPECT_EQ(program->filename(), "concurrent_tests");
}

// A process started from a link called `name`, so that `ps` shows that name.
class NamedProcess {
public:
    NamedProcess(const test::TmpDir& dir, const std::string& name) {
        const auto link = dir / name;
        std::filesystem::create_symlink(test::kTestChildPath, link);
        std::string path = link.string();
        std::string action = "hang";
        char* argv[] = {path.data(), action.data(), nullptr};
        if (::posix_spawn(&pid_, path.c_str(), nullptr, nullptr, argv, environ) != 0) {
            pid_ = -1;
        }
    }
    ~NamedProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }

private:
    pid_t pid_ = -1;
};

// A child that takes the flock of `lock` and waits to be killed.
class LockHolder {
public:
    explicit LockHolder(const std::filesystem::path& lock) {
        int ready[2];
        if (::pipe(ready) != 0) {
            return;
        }
        // The child makes only async-signal-safe calls.
        pid_ = ::fork();
        if (pid_ == 0) {
            const int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT, 0600);
            const char ok = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? '1' : '0';
            (void)!::write(ready[1], &ok, 1);
            for (;;) {
                ::pause();
            }
        }
        ::close(ready[1]);
        char ok = '0';
        locked_ = ::read(ready[0], &ok, 1) == 1 && ok == '1';
        ::close(ready[0]);
    }
    ~LockHolder() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool locked() const { return locked_; }
    std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }

private:
    pid_t pid_ = -1;
    bool locked_ = false;
};

// The daemon is the process that holds daemon.lock or listens on the
// socket; a process that merely runs under the program's name is not.
TEST(DaemonControl, OnlyTheLockHolderOrTheSocketsListenerIsTheDaemon) {
    FakeTolvexDir dir;
    NamedProcess tolvex(dir.tmp(), "tolvex");
    EXPECT_FALSE(pid_is_daemon_of(dir.data_dir(), tolvex.pid()));
    EXPECT_FALSE(pid_is_daemon_of(dir.data_dir(), 0));

    LockHolder holder(dir.data_dir() / "daemon.lock");
    ASSERT_TRUE(holder.locked());
    EXPECT_TRUE(pid_is_daemon_of(dir.data_dir(), holder.pid()));
    EXPECT_FALSE(pid_is_daemon_of(dir.data_dir(), tolvex.pid()));

    ASSERT_TRUE(ensure_daemon_running(dir.data_dir(), dir.lifecycle()));
    const auto listener = dir.started_pids().at(0);
    ASSERT_TRUE(eventually([&] { return is_daemon_running(dir.data_dir()); }));
    EXPECT_TRUE(pid_is_daemon_of(dir.data_dir(), listener));
    EXPECT_FALSE(pid_is_daemon_of(dir.data_dir(), tolvex.pid()));
}

// The lock is named in /proc/locks by its file system's device and its
// inode: a process holding the lock of one data directory is not the daemon
// of another whose lock has the same inode number on another file system.
TEST(DaemonControl, ALockWithTheSameInodeOnAnotherFileSystemIsNotTheDaemons) {
    test::TmpDir dir;
    const auto first = dir / "first";
    const auto second = dir / "second";
    // Two fresh tmpfs mounts number their inodes alike.
    test::PrivateTmpfs tmpfs(first.string());
    if (!tmpfs.ok()) {
        GTEST_SKIP() << "cannot mount a tmpfs in a private mount namespace here (needs root)";
    }
    std::filesystem::create_directories(second);
    ASSERT_EQ(::mount("tmpfs", second.c_str(), "tmpfs", 0, "mode=0755"), 0);
    write_file(first / "daemon.lock", "");
    struct stat a {};
    struct stat b {};
    ASSERT_EQ(::stat((first / "daemon.lock").c_str(), &a), 0);
    for (int n = 0; n < 64; ++n) {
        write_file(second / "daemon.lock", "");
        ASSERT_EQ(::stat((second / "daemon.lock").c_str(), &b), 0);
        if (b.st_ino >= a.st_ino) {
            break;
        }
        std::filesystem::rename(second / "daemon.lock", second / fmt::format("taken-{}", n));
    }
    ASSERT_EQ(a.st_ino, b.st_ino) << "the two locks have the same inode number";
    ASSERT_NE(a.st_dev, b.st_dev);

    LockHolder holder(first / "daemon.lock");
    ASSERT_TRUE(holder.locked());
    EXPECT_TRUE(pid_is_daemon_of(first, holder.pid()));
    EXPECT_FALSE(pid_is_daemon_of(second, holder.pid()));
    (void)::umount2(second.c_str(), MNT_DETACH);
}

// A daemon that died without cleaning up leaves its pid file and socket
// file; when its pid is reused by another tolvex process (an MCP server,
// say), `daemon stop` leaves that process alone.
TEST(DaemonControl, AStalePidReusedByAnotherTolvexIsNeverSignalled) {
    FakeTolvexDir dir;
    NamedProcess tolvex(dir.tmp(), "tolvex");
    write_file(dir.data_dir() / "daemon.pid", std::to_string(tolvex.pid()));
    write_file(dir.data_dir() / "tolvex.sock", "");
    LifecycleOptions options = dir.lifecycle();
    options.signal_wait = 200ms;
    options.shutdown_exit_wait = 200ms;
    EXPECT_EQ(run(stop_daemon_gracefully(dir.data_dir(), 200ms, options)), (StopOutcome{StopOutcome::Kind::NotRunning, 0}));
    EXPECT_FALSE(run(terminate_daemon_process(dir.data_dir(), options)));
    EXPECT_TRUE(is_process_alive(tolvex.pid()));
}

std::vector<std::string> shutdown_params(const FakeTolvexDir& dir) {
    std::vector<std::string> out;
    for (const auto& line : dir.requests()) {
        auto v = json::parse(line);
        if (v && (*v)["method"] == "shutdown") {
            out.push_back(json::to_compact((*v)["params"]));
        }
    }
    return out;
}

// The state /proc gives a process's first thread ('R', 'S', 'Z', ...).
char stat_state(std::uint32_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    const auto close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() ? '?' : line[close + 2];
}

// A process is gone only when all of it has ended: not while its first
// thread has ended and another still runs (a long exit, when /proc reads
// its state as "Z"), and once judged gone it is never judged running again,
// however the moment its zombie is reaped falls between the looks.
TEST(DaemonControl, AProcessIsGoneOnlyWhenAllOfItHasEnded) {
    {
        test::TestChild child({"out:ready=1", "leader-exit:3000"});
        ASSERT_TRUE(child.wait_for("ready", 10s));
        const auto pid = static_cast<std::uint32_t>(child.pid());
        ASSERT_TRUE(eventually([&] { return stat_state(pid) == 'Z'; }, 10s));
        EXPECT_TRUE(is_process_alive(pid)) << "its second thread still runs";
        EXPECT_TRUE(eventually([&] { return !is_process_alive(pid); }, 20s)) << "a zombie whose threads have ended";
        ASSERT_TRUE(child.wait_exit());
        EXPECT_FALSE(is_process_alive(pid)) << "reaped";
    }
    for (int round = 0; round < 200; ++round) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::_exit(0);
        }
        const auto upid = static_cast<std::uint32_t>(pid);
        while (is_process_alive(upid)) {
        }
        std::thread reaper([&] {
            std::this_thread::sleep_for(std::chrono::microseconds(round % 50));
            ::waitpid(pid, nullptr, 0);
        });
        bool judged_running_again = false;
        for (int look = 0; look < 2000 && !judged_running_again; ++look) {
            judged_running_again = is_process_alive(upid);
        }
        reaper.join();
        ASSERT_FALSE(judged_running_again) << "round " << round;
    }
}

TEST(DaemonControl, StopsPolitelyThenEscalates) {
    using K = StopOutcome::Kind;
    // The waits a stand-in outlasts on purpose are short; the others end
    // when it goes.
    struct Case {
        std::string conf;
        K outcome;
        std::optional<rt::Duration> shutdown_exit_wait;
        std::optional<rt::Duration> signal_wait;
    };
    const std::vector<Case> cases = {
        {"protocol=39", K::Stopped, std::nullopt, std::nullopt},
        {"shutdown=ignore", K::Escalated, 1s, std::nullopt},
        {"shutdown=ignore\nsigterm=ignore", K::Escalated, 1s, 5s},
    };
    for (const auto& c : cases) {
        FakeTolvexDir dir;
        dir.configure(c.conf);
        ASSERT_TRUE(ensure_daemon_running(dir.data_dir(), dir.lifecycle())) << c.conf;
        const auto pid = dir.started_pids().at(0);
        ASSERT_TRUE(eventually([&] { return is_daemon_running(dir.data_dir()); })) << c.conf;
        LifecycleOptions options = dir.lifecycle();
        options.shutdown_exit_wait = c.shutdown_exit_wait.value_or(options.shutdown_exit_wait);
        options.signal_wait = c.signal_wait.value_or(options.signal_wait);
        auto outcome = run(stop_daemon_gracefully(dir.data_dir(), 10s, options));
        EXPECT_EQ(outcome, (StopOutcome{c.outcome, pid})) << c.conf;
        EXPECT_FALSE(is_process_alive(pid)) << c.conf;
        EXPECT_EQ(shutdown_params(dir), std::vector<std::string>{R"({"restart_for_upgrade":false})"}) << c.conf;
        EXPECT_FALSE(std::filesystem::exists(dir.data_dir() / "daemon.pid")) << c.conf;
        EXPECT_FALSE(std::filesystem::exists(dir.socket())) << c.conf;
    }
}

TEST(DaemonControl, NeverSignalsAProcessThatIsNotThisProgram) {
    FakeTolvexDir dir;
    test::TestChild other({"trap:TERM", "out:ready=1", "hang"});
    ASSERT_TRUE(other.wait_for("ready", 10s));
    write_file(dir.data_dir() / "daemon.pid", std::to_string(other.pid()));

    EXPECT_EQ(run(stop_daemon_gracefully(dir.data_dir(), 1s, dir.lifecycle())), (StopOutcome{StopOutcome::Kind::NotRunning, 0}));
    EXPECT_FALSE(run(terminate_daemon_process(dir.data_dir(), dir.lifecycle())));
    EXPECT_FALSE(other.wait_for("trapped", 200ms));
    EXPECT_TRUE(is_process_alive(static_cast<std::uint32_t>(other.pid())));
    // Nothing was removed.
    EXPECT_TRUE(std::filesystem::exists(dir.data_dir() / "daemon.pid"));

    std::filesystem::remove(dir.data_dir() / "daemon.pid");
    EXPECT_EQ(run(stop_daemon_gracefully(dir.data_dir(), 1s, dir.lifecycle())), (StopOutcome{StopOutcome::Kind::NotRunning, 0}));
    EXPECT_TRUE(run(terminate_daemon_process(dir.data_dir(), dir.lifecycle())));
}

TEST(DaemonControl, ASocketAnsweredByAnotherProcessConfirmsNothing) {
    // The socket answers, but its listener is not the process the pid file
    // names: that process gets no request and no signal, and nothing is
    // removed.
    test::TmpDir dir;
    test::FakeDaemon daemon(dir / "tolvex.sock");
    test::TestChild other({"trap:TERM", "out:ready=1", "hang"});
    ASSERT_TRUE(other.wait_for("ready", 10s));
    const auto pid = static_cast<std::uint32_t>(other.pid());
    write_file(dir / "daemon.pid", std::to_string(pid));
    LifecycleOptions options;
    options.exit_poll = 10ms;
    options.shutdown_exit_wait = 200ms;
    options.signal_wait = 200ms;

    EXPECT_EQ(run(stop_daemon_gracefully(dir.path(), 1s, options)), (StopOutcome{StopOutcome::Kind::NotRunning, 0}));
    EXPECT_TRUE(daemon.methods().empty());
    EXPECT_FALSE(other.wait_for("trapped", 200ms));
    EXPECT_TRUE(is_process_alive(pid));
    EXPECT_TRUE(std::filesystem::exists(dir / "daemon.pid"));
    EXPECT_TRUE(std::filesystem::exists(dir / "tolvex.sock"));
}

TEST(DaemonControl, WaitsForAProcessToExit) {
    test::TestChild child({"hang"});
    const auto pid = static_cast<std::uint32_t>(child.pid());
    EXPECT_FALSE(run(wait_for_pid_exit(pid, 20ms, 5ms)));
    child.kill(SIGKILL);
    // Dead even before anyone reaps it.
    EXPECT_TRUE(run(wait_for_pid_exit(pid, 10s, 5ms)));
    test::TestChild stubborn({"ignore-term", "out:ready=1", "hang"});
    ASSERT_TRUE(stubborn.wait_for("ready", 10s));
    const auto spid = static_cast<std::uint32_t>(stubborn.pid());
    EXPECT_FALSE(run(signal_and_wait(spid, SIGTERM, 100ms, 5ms)));
    EXPECT_TRUE(run(signal_and_wait(spid, SIGKILL, 10s, 5ms)));
    // Unusable pids are never signalled and never alive.
    EXPECT_TRUE(run(signal_and_wait(0, SIGKILL, 10ms, 5ms)));
    EXPECT_FALSE(is_process_alive(1));
}

TEST(DaemonControl, ErrorTexts) {
    EXPECT_EQ(LifecycleError::not_running().display(), "daemon not running and could not be started");
    EXPECT_EQ(LifecycleError::already_running(42).display(), "daemon already running (pid 42)");
    EXPECT_EQ(LifecycleError::io(IoError::from_errno(ENOENT)).display(),
              "IO error: No such file or directory (os error 2)");
}

} // namespace
} // namespace tolvex::daemon
