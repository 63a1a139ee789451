#include "support/child_probe.hpp"

#include "support/tmp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tolvex::test {
namespace {

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A connected TCP socket to 127.0.0.1:port, or -1 with errno set.
int connect_loopback(int port, std::chrono::milliseconds receive_timeout) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{static_cast<time_t>(receive_timeout.count() / 1000),
               static_cast<suseconds_t>(receive_timeout.count() % 1000 * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

// Sends one GET and returns everything the server sent until it closed (or
// the receive timeout ran out).
std::string http_get(int port, std::chrono::milliseconds receive_timeout = 10s) {
    int fd = connect_loopback(port, receive_timeout);
    if (fd < 0) {
        return "connect failed: " + std::string(std::strerror(errno));
    }
    std::string_view request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string response;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
        response.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return response;
}

// Runs the children of a table of cases side by side, so that a table costs
// about one start (starts are slow under the sanitizers), and returns their
// runs in case order.
template <class Case>
std::vector<ChildRun> run_cases(const std::vector<Case>& cases) {
    std::vector<std::unique_ptr<TestChild>> children;
    for (const auto& c : cases) {
        if constexpr (requires { c.actions; }) {
            children.push_back(std::make_unique<TestChild>(c.actions));
        } else {
            children.push_back(std::make_unique<TestChild>(c));
        }
    }
    std::vector<ChildRun> runs;
    for (auto& child : children) {
        runs.push_back(child->finish());
    }
    return runs;
}

int port_of(const std::optional<std::string>& value) {
    return value ? std::stoi(*value) : 0;
}

struct ExitCase {
    std::vector<std::string> actions;
    std::optional<int> code;
    std::optional<int> signal;
};

TEST(TestChild, EndsWithTheRequestedExitCodeOrSignal) {
    const std::vector<ExitCase> cases = {
        {{}, 0, {}},
        {{"out:x", "exit:3"}, 3, {}},
        {{"exit:255"}, 255, {}},
        {{"raise:TERM"}, {}, SIGTERM},
        {{"raise:SIGKILL"}, {}, SIGKILL},
        {{"raise:11"}, {}, SIGSEGV},
        {{"raise:usr1"}, {}, SIGUSR1},
        // raise restores the default and unblocks first, so the child dies by it.
        {{"ignore:INT", "block:INT", "raise:INT"}, {}, SIGINT},
        {{"trap:TERM", "raise:TERM"}, {}, SIGTERM},
        // A signal whose default is to do nothing lets the list go on.
        {{"raise:CHLD", "exit:4"}, 4, {}},
    };
    auto runs = run_cases(cases);
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        const ChildRun& run = runs[i];
        SCOPED_TRACE(::testing::PrintToString(c.actions));
        EXPECT_FALSE(run.timed_out);
        EXPECT_EQ(run.exit.code, c.code);
        EXPECT_EQ(run.exit.signal, c.signal);
    }
}

TEST(TestChild, RefusesMalformedActionsBeforeRunningAny) {
    const std::vector<std::vector<std::string>> cases = {
        {"out:before", "bogus"},
        {"out:before", "exit:256"},
        {"out:before", "exit"},
        {"out:before", "sleep:-1"},
        {"out:before", "raise:NOPE"},
        {"out:before", "raise:65"},
        {"out:before", "listen:65536"},
        {"out:before", "http:99"},
        {"out:before", "hang:1"},
        {"out:before", "out:\\q"},
        {"out:before", "out:\\x4"},
        {"out:before", "outrep:ab:3"},
        {"out:before", "outrep:a"},
        {"out:before", "write-pid"},
        {"out:before", "fork", "hang"},
        {"out:before", "end"},
    };
    auto runs = run_cases(cases);
    for (size_t i = 0; i < cases.size(); ++i) {
        const ChildRun& run = runs[i];
        SCOPED_TRACE(cases[i].back());
        EXPECT_EQ(run.exit.code, 125);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err.rfind("test_child: ", 0), 0U) << run.err;
    }
}

struct OutputCase {
    std::vector<std::string> actions;
    std::string out;
    std::string err;
};

TEST(TestChild, WritesLinesWithEscapesToTheRightStream) {
    using namespace std::string_literals;
    const std::vector<OutputCase> cases = {
        {{"out:hello", "err:oops", "out:ready"}, "hello\nready\n", "oops\n"},
        {{"out:"}, "\n", ""},
        {{"out:a:b=c d"}, "a:b=c d\n", ""},
        {{"out:\\e[31mred\\e[0m"}, "\x1b[31mred\x1b[0m\n", ""},
        {{"err:\\xff\\xFEok"}, "", "\xff\xfeok\n"},
        {{"out:crlf\\r", "outraw:no newline"}, "crlf\r\nno newline", ""},
        {{"out:t\\tb\\\\n"}, "t\tb\\n\n", ""},
        {{"out:nul\\0byte"}, "nul\0byte\n"s, ""},
        {{"errraw:x", "errrep:\\xff:3", "outrep:::4", "outrep:y:0"}, "::::\n\n", "x\xff\xff\xff\n"},
    };
    auto runs = run_cases(cases);
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        const ChildRun& run = runs[i];
        SCOPED_TRACE(::testing::PrintToString(c.actions));
        EXPECT_EQ(run.exit.code, 0);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, c.err);
    }
}

TEST(TestChild, VeryLongLinesHaveTheirExactLength) {
    // Both streams at once: neither side may wait for the other to drain.
    ChildRun run = run_test_child({"outrep:x:2097152", "errrep:\\xff:1048577", "out:after"});
    EXPECT_EQ(run.exit.code, 0);
    ASSERT_EQ(run.out.size(), 2097152U + 1 + 6);
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), 'x'), 2097152);
    EXPECT_EQ(run.out.substr(2097152), "\nafter\n");
    ASSERT_EQ(run.err.size(), 1048578U);
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\xff'), 1048577);
    EXPECT_EQ(run.err.back(), '\n');
}

TEST(TestChild, ReportsItsProcessIdentity) {
    TestChild child({"pid", "ppid", "pgid", "sid"});
    ChildRun run = child.finish();
    Reports reports(run.out);
    const std::string pid = std::to_string(child.pid());
    EXPECT_EQ(reports.get("pid"), pid);
    EXPECT_EQ(reports.get("pgid"), pid);
    EXPECT_EQ(reports.get("ppid"), std::to_string(::getpid()));
    EXPECT_EQ(reports.get("sid"), std::to_string(::getsid(0)));

    ChildOptions shared;
    shared.new_group = false;
    run = run_test_child({"pgid"}, shared);
    EXPECT_EQ(Reports(run.out).get("pgid"), std::to_string(::getpgrp()));
}

struct ReportCase {
    std::vector<std::string> actions;
    std::string key;
    std::string value;
};

TEST(TestChild, ReportsSignalMaskAndDispositions) {
    const std::vector<ReportCase> cases = {
        {{"sigmask"}, "sigmask", ""},
        {{"sigign"}, "sigign", ""},
        {{"sigdisp:PIPE"}, "sigdisp:SIGPIPE", "default"},
        {{"block:TERM", "block:USR1", "sigmask"}, "sigmask", "SIGUSR1,SIGTERM"},
        {{"block:34", "sigmask"}, "sigmask", "SIG34"},
        {{"ignore-term", "ignore:SIGPIPE", "sigign"}, "sigign", "SIGPIPE,SIGTERM"},
        {{"ignore-term", "sigdisp:15"}, "sigdisp:SIGTERM", "ignore"},
        {{"trap:INT", "sigdisp:INT"}, "sigdisp:SIGINT", "handler"},
        // What a process inherits is reported as is: the grandchild keeps
        // its parent's mask and ignored signals.
        {{"block:USR2", "ignore:HUP", "fork", "prefix:gc.", "sigmask", "end"}, "gc.sigmask", "SIGUSR2"},
        {{"block:USR2", "ignore:HUP", "fork", "prefix:gc.", "sigign", "end"}, "gc.sigign", "SIGHUP"},
    };
    auto runs = run_cases(cases);
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        const ChildRun& run = runs[i];
        SCOPED_TRACE(::testing::PrintToString(c.actions));
        EXPECT_EQ(run.exit.code, 0) << run.err;
        EXPECT_EQ(Reports(run.out).get(c.key), c.value) << run.out;
    }
}

TEST(TestChild, ReportsDescriptorsAndStdin) {
    const std::vector<ReportCase> cases = {
        {{"fds"}, "fds", "0,1,2"},
        {{"close:2", "close:0", "fds"}, "fds", "1"},
        {{"listen:0", "fds"}, "fds", "0,1,2,3"},
        {{"stdin"}, "stdin", "/dev/null"},
        {{"close:0", "stdin"}, "stdin", "closed"},
    };
    auto runs = run_cases(cases);
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        const ChildRun& run = runs[i];
        SCOPED_TRACE(::testing::PrintToString(c.actions));
        EXPECT_EQ(run.exit.code, 0) << run.err;
        EXPECT_EQ(Reports(run.out).get(c.key), c.value) << run.out;
    }
}

TEST(TestChild, ReportsEnvironmentAndWorkingDirectory) {
    TmpDir dir;
    ChildOptions options;
    options.env = std::map<std::string, std::string>{{"A", "1"}, {"B", "two words=x"}, {"EMPTY", ""}};
    options.cwd = dir.path();
    ChildRun run = run_test_child({"env", "cwd"}, options);
    Reports reports(run.out);
    using Entries = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(reports.with_prefix("env:"), (Entries{{"A", "1"}, {"B", "two words=x"}, {"EMPTY", ""}}));
    EXPECT_EQ(reports.get("envcount"), "3");
    EXPECT_EQ(reports.get("cwd"), std::filesystem::canonical(dir.path()).string());

    run = run_test_child({"env:B", "env:EMPTY", "env:MISSING"}, options);
    reports = Reports(run.out);
    EXPECT_EQ(reports.get("env:B"), "two words=x");
    EXPECT_EQ(reports.get("env:EMPTY"), "");
    EXPECT_EQ(reports.get("env:MISSING"), std::nullopt);
    EXPECT_NE(run.out.find("\nenv:MISSING\n"), std::string::npos) << run.out;

    options.env = std::map<std::string, std::string>{};
    run = run_test_child({"env"}, options);
    EXPECT_EQ(run.out, "envcount=0\n");
}

TEST(TestChild, EchoesStdinUntilEndOfFile) {
    std::string data = "line one\n\xff\xfe binary\n";
    data += std::string(1 << 20, 'z');
    data += "no newline";
    ChildOptions options;
    options.stdin_data = data;
    ChildRun run = run_test_child({"echo-stdin", "out:", "out:done"}, options);
    EXPECT_EQ(run.exit.code, 0);
    EXPECT_EQ(run.out, data + "\ndone\n");

    // /dev/null gives end of file at once.
    run = run_test_child({"echo-stdin", "out:done"});
    EXPECT_EQ(run.out, "done\n");
}

TEST(TestChild, WritesFilesAtomically) {
    TmpDir dir;
    const auto marker = dir / "marker";
    const auto pidfile = dir / "child.pid";
    TestChild child({"write:" + marker.string() + ":a:b\\n\\xff", "write-pid:" + pidfile.string()});
    ChildRun run = child.finish();
    EXPECT_EQ(run.exit.code, 0) << run.err;
    EXPECT_EQ(read_file(marker), "a:b\n\xff");
    EXPECT_EQ(read_file(pidfile), std::to_string(child.pid()) + "\n");
    // Only the two files: no temporary file is left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);

    // A file where a directory is expected makes the action fail.
    run = run_test_child({"write:" + (marker / "inner").string() + ":x", "out:not reached"});
    EXPECT_EQ(run.exit.code, 125);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("Not a directory"), std::string::npos) << run.err;
}

TEST(TestChild, TrappedSignalsAreReportedAndAwaited) {
    TestChild child({"trap:TERM", "trap:USR1", "out:armed=1", "await-trap", "out:first=1", "sleep:300",
                     "await-trap", "out:second=1", "exit:7"});
    ASSERT_EQ(child.wait_for("armed"), "1");
    ASSERT_TRUE(child.kill(SIGTERM));
    EXPECT_EQ(child.wait_for("trapped"), "SIGTERM");
    ASSERT_EQ(child.wait_for("first"), "1");
    // Arrives during the sleep, which goes on; the second await-trap then
    // finds it pending and returns at once.
    ASSERT_TRUE(child.kill(SIGUSR1));
    EXPECT_EQ(child.wait_for("trapped"), "SIGUSR1");
    ChildRun run = child.finish();
    EXPECT_EQ(run.exit.code, 7);
    EXPECT_NE(run.out.find("second=1\n"), std::string::npos) << run.out;
}

TEST(TestChild, SleepIsNotShortenedByATrappedSignal) {
    auto started = std::chrono::steady_clock::now();
    TestChild child({"trap:USR1", "out:armed=1", "sleep:400", "out:slept=1"});
    ASSERT_EQ(child.wait_for("armed"), "1");
    ASSERT_TRUE(child.kill(SIGUSR1));
    ASSERT_EQ(child.wait_for("slept"), "1");
    EXPECT_GE(std::chrono::steady_clock::now() - started, 400ms);
    // Under the thread sanitizer the handler may run late, after the sleep
    // ended, so the trap line is looked for in the whole output.
    ChildRun run = child.finish();
    EXPECT_NE(run.out.find("trapped=SIGUSR1\n"), std::string::npos) << run.out;
}

TEST(TestChild, HangsUntilKilled) {
    TestChild child({"out:up=1", "hang"});
    ASSERT_EQ(child.wait_for("up"), "1");
    EXPECT_EQ(child.wait_exit(50ms), std::nullopt);
    ASSERT_TRUE(child.kill(SIGKILL));
    auto exit = child.wait_exit();
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->signal, SIGKILL);
}

TEST(TestChild, GrandchildIgnoringTermOutlivesItsParentUntilTheGroupIsKilled) {
    TestChild child({"fork", "ignore-term", "prefix:gc.", "pid", "pgid", "hang", "end", "hang"});
    auto gc_pid = child.wait_for("gc.pid");
    ASSERT_TRUE(gc_pid);
    EXPECT_EQ(child.wait_for("gc.pgid"), std::to_string(child.pid()));
    const pid_t grandchild = std::stoi(*gc_pid);
    EXPECT_NE(grandchild, child.pid());

    ASSERT_TRUE(child.kill_group(SIGTERM));
    auto exit = child.wait_exit();
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->signal, SIGTERM);
    EXPECT_TRUE(process_alive(grandchild));

    // The parent is observed but not reaped, so its group is still addressable.
    ASSERT_TRUE(child.kill_group(SIGKILL));
    EXPECT_TRUE(wait_until_dead(grandchild));
}

TEST(TestChild, ForkReportsPidsAndNests) {
    TestChild child({"fork:a", "prefix:a.", "pid", "fork:b", "prefix:b.", "pid", "end", "end"});
    ChildRun run = child.finish();
    EXPECT_EQ(run.exit.code, 0);
    Reports reports(run.out);
    ASSERT_TRUE(reports.get("a"));
    EXPECT_EQ(reports.get("a"), reports.get("a.pid"));
    // The grandchild's own fork report carries its prefix.
    ASSERT_TRUE(reports.get("a.b"));
    EXPECT_EQ(reports.get("a.b"), reports.get("b.pid"));
    EXPECT_NE(reports.get("a"), std::to_string(child.pid()));
    EXPECT_NE(reports.get("a"), reports.get("a.b"));
}

TEST(TestChild, ServesHttpWithTheCurrentStatus) {
    TestChild child(
        {"http:503", "trap:USR1", "listen:0", "await-trap", "http:200", "out:switched=1", "hang"});
    const int port = port_of(child.wait_for("port"));
    ASSERT_GT(port, 0);
    std::string response = http_get(port);
    EXPECT_EQ(response.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0U) << response;
    // Every connection is answered, not only the first.
    response = http_get(port);
    EXPECT_EQ(response.rfind("HTTP/1.1 503 ", 0), 0U) << response;

    ASSERT_TRUE(child.kill(SIGUSR1));
    ASSERT_EQ(child.wait_for("switched"), "1");
    response = http_get(port);
    EXPECT_EQ(response.rfind("HTTP/1.1 200 OK\r\n", 0), 0U) << response;
    EXPECT_NE(response.find("\r\nContent-Length: 11\r\n"), std::string::npos) << response;
    EXPECT_EQ(response.substr(response.size() - 11), "status=200\n");
}

TEST(TestChild, SilentServerAndBoundPortAnswerNothing) {
    TestChild child({"http:silent", "listen:0", "bind:0", "hang"});
    const int silent = port_of(child.wait_for("port"));
    const int bound = port_of(child.wait_for("port"));
    ASSERT_GT(silent, 0);
    ASSERT_GT(bound, 0);
    EXPECT_NE(silent, bound);

    EXPECT_EQ(http_get(silent, 200ms), "");
    errno = 0;
    EXPECT_EQ(connect_loopback(bound, 200ms), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
}

TEST(TestChild, ProbeEndsLeftoverProcesses) {
    // A child that outlives the time limit is killed with its group.
    TestChild hanging({"out:up=1", "hang"});
    ASSERT_EQ(hanging.wait_for("up"), "1");
    ChildRun run = hanging.finish(100ms);
    EXPECT_TRUE(run.timed_out);
    EXPECT_EQ(run.exit.signal, SIGKILL);
    EXPECT_EQ(run.out, "up=1\n");

    // Dropping a TestChild takes its grandchildren along.
    pid_t grandchild = 0;
    {
        TestChild child({"fork", "prefix:gc.", "ignore-term", "pid", "hang", "end", "hang"});
        auto gc = child.wait_for("gc.pid");
        ASSERT_TRUE(gc);
        grandchild = std::stoi(*gc);
    }
    EXPECT_TRUE(wait_until_dead(grandchild));
}

} // namespace
} // namespace tolvex::test
