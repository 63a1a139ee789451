#include "core/app/infra.hpp"

#include "support/child_probe.hpp"
#include "support/test_paths.hpp"
#include "support/tmp_dir.hpp"

#include "core/process/process_test_util.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <thread>

namespace tolvex::app {
namespace {

namespace fs = std::filesystem;
using test::Reaped;
using test::spawn_session;
using test::wait_end;
using namespace std::chrono_literals;

void make_program(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "#!/bin/sh\n";
    ::chmod(p.c_str(), 0755);
}

TEST(InfraBinaries, BundleFirstThenPathThenSystemDirectories) {
    test::TmpDir tmp;
    const fs::path bundle = tmp / "bundle";
    const fs::path user_bin = tmp / "bin";
    const fs::path sbin = tmp / "sbin";
    fs::create_directories(bundle);
    make_program(user_bin / "dnsmasq");
    make_program(user_bin / "caddy");
    make_program(sbin / "dnsmasq");
    const InfraSearch search{bundle, {sbin}};
    const path_env::PathList path({user_bin}, std::nullopt);

    auto found = InfraBinaries::detect(path, search);
    EXPECT_EQ(found.dnsmasq, user_bin / "dnsmasq");
    EXPECT_EQ(found.caddy, user_bin / "caddy");

    // The bundle wins, also when PATH names it later.
    make_program(bundle / "dnsmasq");
    found = InfraBinaries::detect(path_env::PathList({user_bin, bundle}, std::nullopt), search);
    EXPECT_EQ(found.dnsmasq, bundle / "dnsmasq");

    // The install's private Caddy (root:tolvex, 0750, the one with the right
    // to the web ports) wins over the package's Caddy on PATH.
    make_program(bundle / "caddy");
    ASSERT_EQ(::chmod((bundle / "caddy").c_str(), 0750), 0);
    found = InfraBinaries::detect(path, search);
    EXPECT_EQ(found.caddy, bundle / "caddy");
    fs::remove(bundle / "caddy");

    // Outside PATH, the system directory still finds it.
    fs::remove(bundle / "dnsmasq");
    found = InfraBinaries::detect(path_env::PathList({tmp / "empty"}, std::nullopt), search);
    EXPECT_EQ(found.dnsmasq, sbin / "dnsmasq");
    EXPECT_FALSE(found.caddy);
}

TEST(OrphanCleanup, EndsOnlyDetachedProcessesOfTheDirectory) {
    test::TmpDir tmp;
    const fs::path wrangler = tmp / "wrangler";
    const fs::path leftover_program = wrangler / "x";
    const fs::path neighbour_program = tmp / "wrangler-old/x";
    for (const auto& p : {leftover_program, neighbour_program}) {
        fs::create_directories(p.parent_path());
        fs::copy_file(test::kTestChildPath, p);
    }
    Reaped leftover(spawn_session({leftover_program.string(), "write-pid:" + (tmp / "a.pid").string(), "hang"}));
    Reaped neighbour(spawn_session({neighbour_program.string(), "write-pid:" + (tmp / "b.pid").string(), "hang"}));
    // The user's own run in a terminal (script's own arguments name no path
    // below the directory: the command starts with "exec").
    Reaped terminal(spawn_session({"/usr/bin/script", "-qec",
                                    "exec " + leftover_program.string() + " write-pid:" + (tmp / "c.pid").string() +
                                        " hang",
                                    "/dev/null"}));
    for (const char* f : {"a.pid", "b.pid", "c.pid"}) {
        ASSERT_TRUE(test::wait_for_file(tmp / f)) << f;
    }

    test::LogSink log;
    EXPECT_EQ(cleanup_orphan_processes(wrangler, log.sender()), 1u);
    EXPECT_EQ(wait_end(leftover.pid), SIGTERM);
    EXPECT_EQ(log.messages(),
              (std::vector<std::string>{"[Tolvex] Cleaned up 1 orphan process(es) from a previous session"}));
    int status = 0;
    EXPECT_EQ(::waitpid(neighbour.pid, &status, WNOHANG), 0);
    EXPECT_EQ(::waitpid(terminal.pid, &status, WNOHANG), 0);

    // Nothing left: nothing signalled, nothing logged.
    EXPECT_EQ(cleanup_orphan_processes(wrangler, log.sender()), 0u);
    EXPECT_EQ(log.messages().size(), 1u);
}

TEST(OrphanCleanup, SparesOtherUsers) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "running a process as another user needs root";
    }
    test::TmpDir tmp;
    ::chmod(tmp.path().c_str(), 0755);
    const fs::path program = tmp / "wrangler/x";
    fs::create_directories(program.parent_path());
    fs::copy_file(test::kTestChildPath, program);
    ::chmod(program.c_str(), 0755);
    Reaped other(spawn_session({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                 program.string(), "hang"}));
    // setpriv execs the program in place: wait until the pid runs it.
    const fs::path exe = "/proc/" + std::to_string(other.pid) + "/exe";
    std::error_code ec;
    for (int i = 0; i < 4000 && fs::read_symlink(exe, ec) != program; ++i) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(fs::read_symlink(exe, ec), program);
    test::LogSink log;
    EXPECT_EQ(cleanup_orphan_processes(tmp / "wrangler", log.sender()), 0u);
}

// The pid of the process running `program`, among those this one sees.
std::optional<pid_t> pid_running(const fs::path& program) {
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code link_ec;
        if (fs::read_symlink(it->path() / "exe", link_ec) == program) {
            return static_cast<pid_t>(std::stol(it->path().filename().string()));
        }
    }
    return std::nullopt;
}

// The same program in a pid namespace below this one (a container's) is not
// a leftover of ours, even when it runs as our user and names the directory:
// its pid means something else where it runs, and it is not ours to end.
TEST(OrphanCleanup, SparesTheSameProgramInAnotherPidNamespace) {
    if (std::system("unshare --user --map-root-user --pid --fork true >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "cannot make a pid namespace here";
    }
    test::TmpDir tmp;
    const fs::path ours = tmp / "wrangler/x";
    const fs::path theirs = tmp / "wrangler/y";
    fs::create_directories(ours.parent_path());
    fs::copy_file(test::kTestChildPath, ours);
    fs::copy_file(test::kTestChildPath, theirs);
    Reaped leftover(spawn_session({ours.string(), "write-pid:" + (tmp / "a.pid").string(), "hang"}));
    // Not the namespace's first process, which ignores a signal it has no
    // handler for: a shell is, and the program runs below it. Only the
    // program names the directory (unshare runs in this namespace).
    Reaped container(spawn_session({"/usr/bin/env", "PROGRAM=" + theirs.string(), "/usr/bin/unshare", "--user",
                                    "--map-root-user", "--pid", "--fork", "--kill-child", "/bin/sh", "-c",
                                    "\"$PROGRAM\" hang & wait"}));
    ASSERT_TRUE(test::wait_for_file(tmp / "a.pid"));
    std::optional<pid_t> contained;
    for (int i = 0; i < 2000 && !(contained = pid_running(theirs)); ++i) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(contained) << "the program in the other namespace did not start";

    test::LogSink log;
    EXPECT_EQ(cleanup_orphan_processes(tmp / "wrangler", log.sender()), 1u);
    EXPECT_EQ(wait_end(leftover.pid), SIGTERM);
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(test::process_alive(*contained)) << "the other namespace's process was signalled";
}

} // namespace
} // namespace tolvex::app
