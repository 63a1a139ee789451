#include "core/process/port_probe.hpp"

#include "support/tmp_dir.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace tolvex::process {
namespace {

using units::PortHolder;
using units::PortHolderSourceHint;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_file(const fs::path& p) {
    std::ifstream in(p);
    EXPECT_TRUE(in) << p;
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A stand-in for lsof: a shell script in a temporary directory.
fs::path write_script(const test::TmpDir& dir, const std::string& name, const std::string& body) {
    const fs::path p = dir / name;
    std::ofstream(p) << "#!/bin/sh\n" << body;
    ::chmod(p.c_str(), 0755);
    return p;
}

// Whether `pid` is gone or only a zombie waiting for someone else to reap it.
bool not_running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) {
        return true;
    }
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// Polls with a deadline that a loaded machine does not miss.
bool eventually_not_running(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (not_running(pid)) {
            return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return not_running(pid);
}

TEST(PortProbe, ListenerTableParsing) {
    const std::string header = "COMMAND   PID USER   FD   TYPE DEVICE SIZE/OFF NODE NAME\n";
    struct Case {
        std::string text;
        std::optional<PortHolder> expected;
    };
    const Case cases[] = {
        {"", std::nullopt},
        {header, std::nullopt},
        {header + "\n   \n", std::nullopt},
        {"NAME  ID USER\nnode 1 ana x IPv4\n", std::nullopt},
        {header + "node    4242 ana   23u  IPv6 0x1      0t0  TCP *:3000 (LISTEN)\r\n"
                  "postgres 77 bob   5u  IPv4 0x2      0t0  TCP 127.0.0.1:3000 (LISTEN)\r\n",
         PortHolder{77, "postgres", "bob", PortHolderSourceHint::Unknown}},
        {header + "node 4242 ana 23u IPv6 0x1 0t0 TCP *:3000 (LISTEN)\nnode 4243 ana 24u IPv6 x\n",
         PortHolder{4242, "node", "ana", PortHolderSourceHint::Unknown}},
        {header + "  \t node \t +42  ana  \n", PortHolder{42, "node", "ana", PortHolderSourceHint::Unknown}},
        {header + "node 12x ana 23u IPv4\n", std::nullopt},
        {header + "node 4294967296 ana 23u IPv4\n", std::nullopt},
        {header + "node 4294967295 ana 23u IPv4\n",
         PortHolder{4294967295u, "node", "ana", PortHolderSourceHint::Unknown}},
        {header + "node 42\n", std::nullopt},
        {header + "node -1 ana\n", std::nullopt},
        // The IPv4 row is preferred only when it is usable; a short first
        // row is still chosen when there is none.
        {header + "short 1\nnode 2 ana 3u IPv6\n", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_listener_row(c.text), c.expected) << c.text;
    }
}

TEST(PortProbe, ExecutablePathParsing) {
    EXPECT_EQ(parse_exec_path("p123\nftxt\nn/opt/homebrew/bin/postgres\n"), "/opt/homebrew/bin/postgres");
    EXPECT_EQ(parse_exec_path("p123\r\nftxt\r\nn/usr/bin/node\r\n"), "/usr/bin/node");
    EXPECT_EQ(parse_exec_path("p123\nn/early\nfmem\n"), std::nullopt);
    EXPECT_EQ(parse_exec_path("p123\nn/early\nftxt\nfmem\nn/later"), "/later");
    EXPECT_EQ(parse_exec_path("p1\nftxt\nn"), "");
    EXPECT_EQ(parse_exec_path(""), std::nullopt);
    EXPECT_EQ(parse_exec_path("p1\nftxt2\nn/x\n"), std::nullopt);
}

TEST(PortProbe, SourceHintClassification) {
    using H = PortHolderSourceHint;
    const std::tuple<const char*, std::optional<std::string>, H> cases[] = {
        {"postgres", "/opt/homebrew/bin/postgres", H::Homebrew},
        {"redis", "/usr/local/Cellar/redis/7/bin/redis-server", H::Homebrew},
        {"node", "/usr/local/bin/node", H::Unknown},
        {"x", "/Applications/Docker.app/Contents/MacOS/com.docker.backend", H::DockerDesktop},
        {"x", "/usr/lib/com.docker.vpnkit", H::DockerDesktop},
        {"COM.DOCKER.BACKEND", std::nullopt, H::DockerDesktop},
        {"com.docker.x", std::nullopt, H::DockerDesktop},
        {"COM.DOCKER.X", std::nullopt, H::Unknown},
        {"com.dock", std::nullopt, H::Unknown},
        {"com.docker.backend", "/usr/bin/x", H::DockerDesktop},
        {"postgres", "/opt/homebrew\xff/bin", H::Unknown},
    };
    for (const auto& [command, path, hint] : cases) {
        EXPECT_EQ(classify_source_hint(command, path), hint) << command;
    }
}

TEST(PortProbe, ProbeRunsBothQueriesWithTheirArguments) {
    test::TmpDir dir;
    const fs::path args = dir / "args";
    const auto fake = write_script(dir, "lsof", R"SH(echo "$@" >> ')SH" + args.string() + R"SH('
case "$1" in
  -iTCP:*|-iUDP:*)
    echo "COMMAND   PID USER   FD   TYPE DEVICE SIZE/OFF NODE NAME"
    echo "postgres  4242 ana   5u  IPv6 0x1 0t0 TCP *:5432 (LISTEN)"
    echo "postgres  4243 ana   6u  IPv4 0x2 0t0 TCP 127.0.0.1:5432 (LISTEN)"
    echo "some noise" >&2
    exit 1 ;;
  -p4243)
    printf 'p4243\nftxt\nn/opt/homebrew/bin/postgres\n' ;;
esac
)SH");
    const LsofOptions options{fake.string(), 5s};
    EXPECT_EQ(probe_port_blocking(5432, PortProtocol::Tcp, options),
              (PortHolder{4243, "postgres", "ana", PortHolderSourceHint::Homebrew}));
    EXPECT_EQ(probe_port_blocking(53, PortProtocol::Udp, options),
              (PortHolder{4243, "postgres", "ana", PortHolderSourceHint::Homebrew}));
    EXPECT_EQ(read_file(args), "-iTCP:5432 -sTCP:LISTEN -P -n +c 0\n"
                               "-p4243 -a -d txt -F fn\n"
                               "-iUDP:53 -P -n +c 0\n"
                               "-p4243 -a -d txt -F fn\n");
}

TEST(PortProbe, OutputIsDecodedLossily) {
    test::TmpDir dir;
    const auto fake = write_script(dir, "lsof", R"SH(printf 'COMMAND PID USER\nno\377de 9 ana\n')SH");
    auto out = run_lsof_for_port(1, PortProtocol::Tcp, LsofOptions{fake.string(), 5s});
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_EQ(*out, "COMMAND PID USER\nno\xEF\xBF\xBD" "de 9 ana\n");
}

TEST(PortProbe, MissingProgramGivesNoHolder) {
    test::TmpDir dir;
    const LsofOptions options{(dir / "no-such-lsof").string(), 5s};
    auto run = run_lsof_for_port(80, PortProtocol::Tcp, options);
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().raw_os_error(), ENOENT);
    EXPECT_EQ(probe_port_blocking(80, PortProtocol::Tcp, options), std::nullopt);
    // A directory where the program should be cannot run either.
    EXPECT_FALSE(run_lsof_for_port(80, PortProtocol::Tcp, LsofOptions{dir.path().string(), 5s}));
}

TEST(PortProbe, HangingLsofIsKilledAndReaped) {
    test::TmpDir dir;
    const fs::path pid_file = dir / "pid";
    const fs::path grandchild_file = dir / "grandchild";
    // The listener query hangs after printing a complete table, with a
    // grandchild in its process group holding the output open as well.
    const auto fake = write_script(dir, "lsof", R"SH(echo $$ > ')SH" + pid_file.string() + R"SH('
echo "COMMAND PID USER"
echo "node 42 ana"
sleep 30 &
echo $! > ')SH" + grandchild_file.string() + R"SH('
wait
)SH");
    // Long enough for the script to have written its pid files even on a
    // busy machine.
    const LsofOptions options{fake.string(), 2s};
    auto run = run_lsof_for_port(3000, PortProtocol::Tcp, options);
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().kind(), IoError::Kind::TimedOut);

    const pid_t pid = std::stoi(read_file(pid_file));
    const pid_t grandchild = std::stoi(read_file(grandchild_file));
    // Reaped by the probe: no longer a child of this process at all.
    errno = 0;
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    EXPECT_TRUE(not_running(pid));
    // The whole process group was killed.
    EXPECT_TRUE(eventually_not_running(grandchild));

    // The same through the probe: a timed-out listener query means no holder
    // even though the table was complete.
    EXPECT_EQ(probe_port_blocking(3000, PortProtocol::Tcp, options), std::nullopt);
    EXPECT_TRUE(eventually_not_running(std::stoi(read_file(grandchild_file))));
}

TEST(PortProbe, HangingExecutableQueryLeavesTheHolderWithoutSource) {
    test::TmpDir dir;
    const fs::path pid_file = dir / "pid";
    const auto fake = write_script(dir, "lsof", R"SH(case "$1" in
  -p*) echo $$ > ')SH" + pid_file.string() + R"SH('; exec sleep 30 ;;
  *) printf 'COMMAND PID USER FD TYPE\ncom.docker.backend 42 ana 3u IPv4\n' ;;
esac
)SH");
    EXPECT_EQ(probe_port_blocking(8080, PortProtocol::Tcp, LsofOptions{fake.string(), 2s}),
              (PortHolder{42, "com.docker.backend", "ana", PortHolderSourceHint::DockerDesktop}));
    const pid_t pid = std::stoi(read_file(pid_file));
    errno = 0;
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    EXPECT_TRUE(not_running(pid));
}

TEST(PortProbe, ChildGetsOnlyStandardDescriptorsAndEmptyStdin) {
    test::TmpDir dir;
    // A descriptor of ours without close-on-exec would show up in the child.
    // No pipeline before the listing: while one is being set up the shell
    // itself holds its pipe ends, which would show up here.
    const auto fake = write_script(dir, "lsof", R"SH(ls /proc/$$/fd; echo fds-end; cat; echo end)SH");
    auto out = run_lsof_for_exec_path(1, LsofOptions{fake.string(), 5s});
    ASSERT_TRUE(out) << out.error().display();
    // The shell keeps the script open on a descriptor of 10 or more; below
    // that only the three standard ones may be open.
    std::istringstream fds(out->substr(0, out->find("fds-end")));
    std::vector<int> low;
    for (int fd = 0; fds >> fd;) {
        if (fd < 10) {
            low.push_back(fd);
        }
    }
    std::sort(low.begin(), low.end());
    EXPECT_EQ(low, (std::vector<int>{0, 1, 2})) << *out;
    EXPECT_NE(out->find("\nend\n"), std::string::npos) << *out;
    EXPECT_EQ(out->find("\n\nend"), std::string::npos) << *out;
}

rt::Awaitable<void> probe_into(rt::BlockingPool& pool, std::uint16_t port, LsofOptions options,
                               std::optional<std::optional<PortHolder>>* out) {
    *out = co_await probe_port_proto(pool, port, PortProtocol::Tcp, std::move(options));
}

TEST(PortProbe, ProbeAsATaskRunsOnTheBlockingPool) {
    test::TmpDir dir;
    const auto fake = write_script(dir, "lsof", R"SH(case "$1" in
  -p*) printf 'p7\nftxt\nn/usr/local/Cellar/x/bin/x\n' ;;
  *) printf 'COMMAND PID USER\nx 7 ana\n' ;;
esac
)SH");
    boost::asio::io_context ctx;
    rt::BlockingPool pool(1);
    std::optional<std::optional<PortHolder>> got;
    auto handle = rt::spawn(ctx.get_executor(), probe_into(pool, 9, LsofOptions{fake.string(), 5s}, &got));
    ctx.run();
    pool.join();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, (PortHolder{7, "x", "ana", PortHolderSourceHint::Homebrew}));
}

// A listener on the loopback port or on the wildcard, IPv4 or IPv6 (where
// a client's localhost finds it first), takes the port; a probe as another
// user sees it too (where lsof, run as that user, sees no other user's
// socket). A port whose server's last connection lingers in TIME_WAIT is
// free.
TEST(PortProbe, ATakenPortIsSeenWhoeverHoldsIt) {
    const auto port_of = [](int fd) {
        sockaddr_storage a{};
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        return a.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port)
                                       : ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
    };
    // The answer of a probe run as nobody (uid and gid 65534).
    const auto as_nobody = [](std::uint16_t port) {
        const pid_t child = ::fork();
        if (child == 0) {
            // Raw calls only: the C library's would wait on this program's
            // other threads, which the child does not have.
            if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setresgid, 65534, 65534, 65534) != 0 ||
                ::syscall(SYS_setresuid, 65534, 65534, 65534) != 0) {
                ::_exit(2);
            }
            ::_exit(is_loopback_tcp_port_taken(port) ? 1 : 0);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    struct Holder {
        const char* what;
        int family;
        std::uint32_t v4;
        bool reuse;
        // IPv6 only: [::1] in place of [::], and no IPv4 beside it.
        bool v6_loopback_only = false;
        bool v6_only = false;
    };
    for (const Holder& h : {Holder{"127.0.0.1", AF_INET, INADDR_LOOPBACK, false},
                            Holder{"127.0.0.1 with SO_REUSEADDR", AF_INET, INADDR_LOOPBACK, true},
                            Holder{"0.0.0.0", AF_INET, INADDR_ANY, true}, Holder{"[::]", AF_INET6, 0, true},
                            Holder{"[::1]", AF_INET6, 0, false, true, true},
                            Holder{"[::] for IPv6 alone", AF_INET6, 0, false, false, true}}) {
        SCOPED_TRACE(h.what);
        const int fd = ::socket(h.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        const int on = 1;
        if (h.reuse) {
            ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
        }
        if (h.family == AF_INET6) {
            const int v6_only = h.v6_only ? 1 : 0;
            ASSERT_EQ(::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6_only, sizeof v6_only), 0);
            sockaddr_in6 addr{};
            addr.sin6_family = AF_INET6;
            addr.sin6_addr = h.v6_loopback_only ? in6addr_loopback : in6addr_any;
            ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        } else {
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_addr.s_addr = htonl(h.v4);
            ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        }
        ASSERT_EQ(::listen(fd, 4), 0);
        const std::uint16_t port = port_of(fd);
        EXPECT_TRUE(is_loopback_tcp_port_taken(port));
        EXPECT_EQ(as_nobody(port), 1);

        if (!h.reuse) {
            ::close(fd);
            continue;
        }
        // One connection, ended by the server's side first: its end waits
        // in TIME_WAIT on the port once the listener has gone. (Without
        // SO_REUSEADDR on the listener, that end keeps every bind off the
        // port, Caddy's too, and the port is rightly taken.)
        const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(port);
        ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        const int served = ::accept(fd, nullptr, nullptr);
        ASSERT_GE(served, 0);
        ::close(served);
        std::this_thread::sleep_for(50ms);
        ::close(client);
        ::close(fd);
        EXPECT_FALSE(is_loopback_tcp_port_taken(port));
        EXPECT_EQ(as_nobody(port), 0);
    }
}

// The real lsof finds this test's own listeners and its executable.
TEST(PortProbe, RealLsofFindsOwnTcpAndUdpListeners) {
    const int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(tcp, 0);
    ASSERT_GE(udp, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(tcp, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(tcp, 1), 0);
    ASSERT_EQ(::bind(udp, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const auto port_of = [](int fd) {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        return ntohs(a.sin_port);
    };

    // The program's own name; the kernel's comm is cut at 15 characters,
    // which lsof lengthens again from the command line.
    const std::string name = std::filesystem::read_symlink("/proc/self/exe").filename().string();
    const passwd* pw = ::getpwuid(::geteuid());
    ASSERT_NE(pw, nullptr);

    // lsof walks every process of the machine; give it room on a busy one.
    const LsofOptions options{"lsof", 20s};
    for (const auto& [fd, protocol] : {std::pair{tcp, PortProtocol::Tcp}, std::pair{udp, PortProtocol::Udp}}) {
        auto table = run_lsof_for_port(port_of(fd), protocol, options);
        ASSERT_TRUE(table) << "lsof must be installed (scripts/install-deps): " << table.error().display();
        auto holder = probe_port_blocking(port_of(fd), protocol, options);
        ASSERT_TRUE(holder) << *table;
        EXPECT_EQ(holder->pid, static_cast<std::uint32_t>(::getpid()));
        // lsof cuts the command name short (9 characters by default).
        EXPECT_FALSE(holder->command.empty());
        EXPECT_TRUE(name.starts_with(holder->command)) << holder->command << " vs " << name;
        EXPECT_EQ(holder->user, pw->pw_name);
        EXPECT_EQ(holder->source_hint, PortHolderSourceHint::Unknown);
    }
    auto exec = run_lsof_for_exec_path(static_cast<std::uint32_t>(::getpid()), options);
    ASSERT_TRUE(exec);
    EXPECT_EQ(parse_exec_path(*exec), fs::canonical("/proc/self/exe").string()) << *exec;

    // Nothing listens on a port just released.
    const std::uint16_t released = port_of(tcp);
    ::close(tcp);
    ::close(udp);
    EXPECT_EQ(probe_port_blocking(released, PortProtocol::Tcp, options), std::nullopt);
}

} // namespace
} // namespace tolvex::process
