// The real helper program, run as root on a temporary socket.

#include "helper/helper_fixture.hpp"
#include "helper/network.hpp"

#include "helper/helper.hpp"
#include "helper/policy.hpp"
#include "support/files.hpp"
#include "support/seqpacket.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tolvex::test {
namespace {

using helper_protocol::Request;
using helper_protocol::StatusReply;
using ::testing::HasSubstr;

TEST_F(HelperTest, AnswersVersionAndPingAndLogsOnlyTheVersion) {
    start();
    const auto version = helper_protocol::decode_version_reply(call(Request::helper_version()).bytes);
    ASSERT_TRUE(version.has_value());
    EXPECT_EQ(*version, TOLVEX_VERSION);
    const auto before = log_lines().size();
    EXPECT_EQ(helper_protocol::decode_ping_reply(call(Request::ping()).bytes).value_or(false), true);
    EXPECT_EQ(log_lines().size(), before) << "a ping logs nothing";
    ASSERT_FALSE(log_lines().empty());
    bool seen = false;
    for (const auto& line : log_lines()) {
        seen = seen || (line.find("\"helperVersion: " TOLVEX_VERSION "\"") != std::string::npos &&
                        line.find("\"level\":\"info\"") != std::string::npos);
    }
    EXPECT_TRUE(seen);
    // The log directory is root's alone.
    struct stat st {};
    ASSERT_EQ(::stat(at("/var/log/tolvex").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(HelperTest, ServesTheSocketSystemdPasses) {
    // The socket systemd would pass as descriptor 3.
    const auto path = tmp_ / "activated.sock";
    UniqueFd listener = test::bound_seqpacket(path);
    ASSERT_TRUE(listener);
    ASSERT_EQ(::listen(listener.get(), 8), 0);
    // Its own socket path cannot be made (a file where its directory would
    // be), so only the passed socket can answer.
    write_text(tmp_ / "blocked", "");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, listener.get(), 3);
    const std::string helper = kTolvexHelperPath;
    const std::string own = (tmp_ / "blocked/helper.sock").string();
    const std::string root = root_.string();
    std::vector<char*> argv = {const_cast<char*>("sh"), const_cast<char*>("-c"),
                               const_cast<char*>("LISTEN_PID=$$ LISTEN_FDS=1 exec \"$0\" \"$@\""),
                               const_cast<char*>(helper.c_str()), const_cast<char*>("--socket"),
                               const_cast<char*>(own.c_str()), const_cast<char*>("--root"),
                               const_cast<char*>(root.c_str()), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawnp(&pid, "sh", &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    listener.reset();

    auto reply = helper_protocol::call(path, Request::ping(), 10000ms);
    EXPECT_TRUE(reply.has_value() && helper_protocol::decode_ping_reply(reply->bytes).value_or(false));
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

// The program the install puts in place is run by root, so whoever chose its
// arguments would choose what root reads and runs (another passwd and
// group, another CA store and its hooks, a socket in a directory of theirs).
// It takes no option at all: each is refused before anything is opened.
// With none it serves, as systemd starts it. Every row runs in a mount
// namespace of its own with an empty /run and /var/log, so a program that
// took the option touches nothing of this machine.
TEST_F(HelperTest, InstalledProgramRefusesEveryOptionThatMovesIt) {
    if (!can_make_mount_namespace()) {
        GTEST_SKIP() << "needs a mount namespace";
    }
    const auto moved = tmp_ / "moved/helper.sock";
    const std::string own_root = root_.string();
    const auto err = tmp_ / "refused.err";
    const std::string wrapper = "mount -t tmpfs tmpfs /run && mount -t tmpfs tmpfs /var/log && exec \"$0\" \"$@\" 2>" +
                                err.string();
    const std::vector<std::vector<std::string>> refused = {
        {"--root", own_root},
        {"--socket", moved.string()},
        {"--socket", moved.string(), "--root", own_root},
        {"--root=" + own_root},
        {"--hooksdir", (root_ / "etc").string()},
        {"--"},
    };
    for (const auto& options : refused) {
        std::vector<std::string> args = {"timeout", "5", "unshare", "-m", "--propagation", "private",
                                          "sh", "-c", wrapper, kInstalledHelperPath};
        args.insert(args.end(), options.begin(), options.end());
        const std::string row = fmt::format("{}", fmt::join(options, " "));
        const pid_t pid = spawn(args);
        ASSERT_GT(pid, 0) << row;
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2)
            << row << ": the installed program ran (status " << status << ")";
        EXPECT_THAT(read_text(err), HasSubstr("takes no arguments")) << row;
        EXPECT_FALSE(std::filesystem::exists(moved)) << row << ": it bound a socket of the caller's";
        EXPECT_FALSE(std::filesystem::exists(at("/var/log/tolvex"))) << row << ": it took the caller's tree";
    }

    // No options, and the socket systemd passes as descriptor 3: it serves.
    const auto path = tmp_ / "activated.sock";
    UniqueFd listener = test::bound_seqpacket(path);
    ASSERT_TRUE(listener);
    ASSERT_EQ(::listen(listener.get(), 8), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, listener.get(), 3);
    const std::string activated = "mount -t tmpfs tmpfs /run && mount -t tmpfs tmpfs /var/log && "
                                  "LISTEN_PID=$$ LISTEN_FDS=1 exec \"$0\"";
    const std::string helper = kInstalledHelperPath;
    std::vector<char*> argv = {const_cast<char*>("unshare"), const_cast<char*>("-m"),
                               const_cast<char*>("--propagation"), const_cast<char*>("private"),
                               const_cast<char*>("sh"), const_cast<char*>("-c"),
                               const_cast<char*>(activated.c_str()), const_cast<char*>(helper.c_str()), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawnp(&pid, "unshare", &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    listener.reset();
    auto reply = helper_protocol::call(path, Request::ping(), 10000ms);
    EXPECT_TRUE(reply.has_value() && helper_protocol::decode_ping_reply(reply->bytes).value_or(false))
        << "the installed program does not serve the socket systemd passes";
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

TEST_F(HelperTest, ExportsItsOwnLog) {
    start();
    (void)call(Request::helper_version());
    auto reply = helper_protocol::decode_log_reply(call(Request::fetch_helper_logs("2020-01-01T00:00:00Z")).bytes);
    ASSERT_TRUE(reply.has_value());
    EXPECT_THAT(reply->logs.value_or(""), HasSubstr("\"message\":\"helperVersion: " TOLVEX_VERSION "\""));
    EXPECT_EQ(reply->error, std::nullopt);
    auto bare = helper_protocol::decode_log_reply(call(Request::fetch_helper_logs("2020-01-01")).bytes);
    EXPECT_EQ(bare, (helper_protocol::LogReply{"", std::nullopt, 0}));

    // A log that exists but cannot be read is an error, not an empty log.
    std::filesystem::remove(at("/var/log/tolvex/helper.jsonl"));
    std::filesystem::create_directories(at("/var/log/tolvex/helper.jsonl"));
    auto broken = helper_protocol::decode_log_reply(call(Request::fetch_helper_logs("2020-01-01T00:00:00Z")).bytes);
    EXPECT_EQ(broken, (helper_protocol::LogReply{std::nullopt, "failed to read helper logs: Is a directory (os error 21)", 0}));
}

TEST_F(HelperTest, RefusesAMalformedRequestWithAReply) {
    start();
    for (const std::string& bad : std::vector<std::string>{"not json", R"({"method":"reboot"})", R"({"method":"removeResolver"})",
                                  R"({"method":"removeResolver","tld":"te\u0000st"})",
                                  R"({"method":"openListeningSocket","family":2,"port":70000})"}) {
        UniqueFd sock = test::connected_seqpacket(socket_);
        ASSERT_TRUE(sock);
        ASSERT_TRUE(helper_protocol::send_packet(sock.get(), bad, -1, 2000ms));
        auto packet = helper_protocol::receive_packet(sock.get(), 5000ms);
        ASSERT_TRUE(packet.has_value()) << bad;
        auto reply = helper_protocol::decode_status_reply(packet->bytes);
        ASSERT_TRUE(reply.has_value());
        EXPECT_FALSE(reply->ok) << bad;
        EXPECT_THAT(reply->error.value_or(""), HasSubstr("Refusing to serve request: ")) << bad;
        EXPECT_EQ(reply->errno_value, 0);
    }
}

// A helper started while another serves its socket refuses to start (the
// other would go on running, as root, where no one reaches it); a socket
// nothing listens on any more is replaced.
TEST_F(HelperTest, RefusesToStartWhileAnotherServesItsSocket) {
    start();
    const auto second = [&] {
        const std::string command = fmt::format("exec {} --socket {} --root {} 2>{}", kTolvexHelperPath,
                                                socket_.string(), root_.string(), (tmp_ / "second.err").string());
        const pid_t pid = spawn({"timeout", "20", "sh", "-c", command});
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    EXPECT_EQ(second(), 1) << "a second helper started beside the first";
    EXPECT_THAT(read_text(tmp_ / "second.err"), HasSubstr("another helper already serves " + socket_.string()));
    EXPECT_EQ(helper_protocol::decode_ping_reply(call(Request::ping()).bytes).value_or(false), true)
        << "the first still serves its socket";

    // Ended without taking its socket away: the next helper replaces it.
    ::kill(helper_->pid(), SIGKILL);
    helper_.reset();
    ASSERT_TRUE(std::filesystem::exists(socket_));
    start();
    EXPECT_EQ(helper_protocol::decode_ping_reply(call(Request::ping()).bytes).value_or(false), true);
}

TEST_F(HelperTest, ASilentClientDoesNotHoldUpTheNext) {
    start();
    // Connected, sending nothing: each connection is served on its own.
    std::vector<UniqueFd> silent;
    for (int i = 0; i < 3; ++i) {
        UniqueFd sock = test::connected_seqpacket(socket_);
        ASSERT_TRUE(sock);
        silent.push_back(std::move(sock));
    }
    const auto begin = std::chrono::steady_clock::now();
    // Well within the silent ones' request time limit, which a helper that
    // served one connection at a time would wait out first.
    auto reply = helper_protocol::call(socket_, Request::ping(), 4000ms);
    ASSERT_TRUE(reply.has_value()) << reply.error().display();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 4000ms);
    // And the silent ones are dropped after the request time limit.
    auto dropped = helper_protocol::receive_packet(silent[0].get(), 8000ms);
    ASSERT_FALSE(dropped.has_value());
    EXPECT_EQ(dropped.error().kind(), IoError::Kind::UnexpectedEof);
}

// One member floods the socket with connections, from several processes,
// each connecting and closing as fast as it can; the backlog the kernel keeps
// for the socket is full most of the time. The other member's calls, made
// meanwhile with the daemon's own client, are each answered in time. The
// user database is a large one (as a directory service's export is), so that
// a lookup for each connection before its surplus was dropped would hold the
// accepting up.
TEST_F(HelperTest, AFloodOfConnectionsLeavesAnotherMembersCallsAnsweredInTime) {
    std::string passwd = read_text(at("/etc/passwd"));
    std::string users;
    std::string groups;
    for (int i = 0; i < 20000; ++i) {
        users += fmt::format("filler{}:x:{}:{}:filler:/nonexistent:/usr/sbin/nologin\n", i, 100000 + i, 100000 + i);
        groups += fmt::format("filler{}:x:{}:\n", i, 100000 + i);
    }
    write_text(at("/etc/passwd"), users + passwd);
    write_text(at("/etc/group"), groups + read_text(at("/etc/group")));
    start();

    // Ended however the test ends.
    struct Flooders {
        std::vector<pid_t> pids;
        ~Flooders() {
            for (const pid_t pid : pids) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        }
    } flooders;
    constexpr int kFlooders = 4;
    constexpr auto kPingDeadline = 5000ms;
    for (int i = 0; i < kFlooders; ++i) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (!become(kSiblingUid, kSiblingUid, {kTolvexGid})) {
                ::_exit(3);
            }
            const sockaddr_un addr = test::seqpacket_address(socket_);
            for (;;) {
                const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
                (void)::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
                ::close(fd);
            }
        }
        ASSERT_GT(pid, 0);
        flooders.pids.push_back(pid);
    }
    std::this_thread::sleep_for(300ms); // the flood under way

    // The other member's pings: how many failed, and the slowest, in ms.
    const std::string measured = output_as(
        kUserUid, kUserGid, {kTolvexGid},
        [&](int out) {
            int failed = 0;
            std::int64_t slowest = 0;
            std::string first_error;
            for (int i = 0; i < 40; ++i) {
                const auto begin = std::chrono::steady_clock::now();
                auto reply = helper_protocol::call(socket_, Request::ping(), kPingDeadline);
                const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - begin);
                slowest = std::max<std::int64_t>(slowest, took.count());
                if (!reply || !helper_protocol::decode_ping_reply(reply->bytes).value_or(false)) {
                    ++failed;
                    if (first_error.empty()) {
                        first_error = reply ? reply->bytes : reply.error().display();
                    }
                }
            }
            (void)write_all(out, fmt::format("{} {} {}", failed, slowest, first_error));
            return 0;
        },
        "the other member's pings");
    int failed = -1;
    long slowest = -1;
    ASSERT_EQ(std::sscanf(measured.c_str(), "%d %ld", &failed, &slowest), 2) << measured;
    EXPECT_EQ(failed, 0) << measured;
    // Within the deadline the member gave each call, however busy the
    // machine: the member waits only for the flood's connections ahead of
    // its own to be dropped, and for one lookup (a helper whose backlog the
    // flood fills keeps a caller without a deadline waiting for many
    // seconds).
    EXPECT_LT(slowest, std::chrono::milliseconds(kPingDeadline).count()) << measured;
}

// ---------------------------------------------------------------------------
// Listening sockets, in a network namespace of the helper's own, so that 80
// and 443 are free and nothing of the host is bound.

TEST_F(HelperTest, HandsOverListeningSocketsForPrivilegedPorts) {
    if (!can_make_network_namespace()) {
        GTEST_SKIP() << "cannot create a network namespace here (needs root, unshare and ip)";
    }
    start(/*own_network=*/true);

    auto first = call(Request::open_listening_socket(2, 80));
    ASSERT_EQ(helper_protocol::decode_status_reply(first.bytes), StatusReply::success());
    ASSERT_TRUE(first.fd.valid());
    int listening = 0;
    socklen_t len = sizeof(listening);
    ASSERT_EQ(::getsockopt(first.fd.get(), SOL_SOCKET, SO_ACCEPTCONN, &listening, &len), 0);
    EXPECT_EQ(listening, 1);
    // One socket for both families: the IPv6 wildcard, IPv4 clients let in.
    sockaddr_in6 bound{};
    len = sizeof(bound);
    ASSERT_EQ(::getsockname(first.fd.get(), reinterpret_cast<sockaddr*>(&bound), &len), 0);
    EXPECT_EQ(bound.sin6_family, AF_INET6);
    EXPECT_EQ(ntohs(bound.sin6_port), 80);
    EXPECT_TRUE(IN6_IS_ADDR_UNSPECIFIED(&bound.sin6_addr));
    int v6only = 1;
    len = sizeof(v6only);
    ASSERT_EQ(::getsockopt(first.fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &len), 0);
    EXPECT_EQ(v6only, 0);
    in_network_of(helper_->pid(), [&] {
        EXPECT_TRUE(connects(AF_INET, 80));
        EXPECT_TRUE(connects(AF_INET6, 80));
    });
    UniqueFd accepted(::accept4(first.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    EXPECT_TRUE(accepted.valid()) << "the received descriptor accepts connections";

    // Taken (we hold the first socket): errno and text of the bind step.
    auto second = call(Request::open_listening_socket(2, 80));
    EXPECT_FALSE(second.fd.valid());
    EXPECT_EQ(helper_protocol::decode_status_reply(second.bytes),
              StatusReply::failure("bind(port=80): Address already in use (errno 98)", EADDRINUSE));

    auto v6 = call(Request::open_listening_socket(30, 443));
    ASSERT_TRUE(v6.fd.valid()) << v6.bytes;
    in_network_of(helper_->pid(), [&] {
        EXPECT_TRUE(connects(AF_INET6, 443));
        EXPECT_TRUE(connects(AF_INET, 443)) << "asked for IPv6, the port's socket takes IPv4 clients too";
    });

    auto ephemeral = call(Request::open_listening_socket(2, 0));
    ASSERT_TRUE(ephemeral.fd.valid());
    len = sizeof(bound);
    ASSERT_EQ(::getsockname(ephemeral.fd.get(), reinterpret_cast<sockaddr*>(&bound), &len), 0);
    EXPECT_NE(ntohs(bound.sin6_port), 0);

    // Families are the protocol's numbers: the host's AF_INET6 (10) is not one.
    for (int family : {1, 10}) {
        auto refused = call(Request::open_listening_socket(family, 8080));
        EXPECT_FALSE(refused.fd.valid());
        EXPECT_EQ(helper_protocol::decode_status_reply(refused.bytes),
                  StatusReply::failure("unsupported address family: " + std::to_string(family)));
    }
    bool logged = false;
    for (const auto& line : log_lines()) {
        logged = logged || line.find("openListeningSocket: family=2, port=80") != std::string::npos;
    }
    EXPECT_TRUE(logged);
}

// ---------------------------------------------------------------------------
// Resolver drop-ins

TEST_F(HelperTest, WritesAndRemovesTheResolverDropIn) {
    // A stand-in for systemctl in the tree records the restarts.
    const auto record = tmp_ / "systemctl.calls";
    write_text(at("/usr/bin/systemctl"), "#!/bin/sh\necho \"$@\" >> " + record.string() + "\n");
    ::chmod(at("/usr/bin/systemctl").c_str(), 0755);
    start();
    const auto file = at("/etc/systemd/resolved.conf.d/tolvex-test.conf");
    ASSERT_FALSE(std::filesystem::exists(file.parent_path()));

    EXPECT_EQ(status(Request::install_resolver("test", "127.0.0.1", 5354)), StatusReply::success());
    EXPECT_EQ(read_text(file), "# Tolvex \u2014 auto-generated resolver for .test domains\n# owner uid 0\n"
                               "[Resolve]\nDNS=127.0.0.1:5354\nDomains=~test\n");
    EXPECT_EQ(read_text(record), "try-restart systemd-resolved.service\n");
    // A second install replaces the file whole.
    EXPECT_EQ(status(Request::install_resolver("test", "127.0.0.1", 5355)), StatusReply::success());
    EXPECT_EQ(read_text(file), "# Tolvex \u2014 auto-generated resolver for .test domains\n# owner uid 0\n"
                               "[Resolve]\nDNS=127.0.0.1:5355\nDomains=~test\n");
    // Right after the first, its restart comes at the interval's end.
    for (int i = 0; i < 600 && read_text(record) == "try-restart systemd-resolved.service\n"; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The same content again is no change: the resolver is not restarted.
    EXPECT_EQ(status(Request::install_resolver("test", "127.0.0.1", 5355)), StatusReply::success());
    EXPECT_EQ(read_text(record), "try-restart systemd-resolved.service\ntry-restart systemd-resolved.service\n");
    const std::string kept = read_text(file);

    // A label longer than any DNS label is refused as the request is read.
    EXPECT_EQ(status(Request::install_resolver(std::string(64, 'a'), "127.0.0.1", 5354)),
              StatusReply::failure("Refusing to serve request: `tld` is longer than 63 bytes (64 bytes)"));
    for (const std::string& label : std::vector<std::string>{"Test", "-test", "test-", "a.b", "", "../x"}) {
        EXPECT_EQ(status(Request::install_resolver(label, "127.0.0.1", 5354)),
                  StatusReply::failure("Refusing to write resolver file: " + label +
                                       " is not a valid single DNS label"));
        EXPECT_EQ(status(Request::remove_resolver(label)),
                  StatusReply::failure("Refusing to remove resolver file: " + label +
                                       " is not a valid single DNS label"));
    }
    for (const std::string& label : std::vector<std::string>{"a", "0", std::string(63, 'a')}) {
        EXPECT_TRUE(status(Request::install_resolver(label, "::1", 53)).ok) << label;
    }
    EXPECT_EQ(read_text(at("/etc/systemd/resolved.conf.d/tolvex-a.conf")),
              "# Tolvex \u2014 auto-generated resolver for .a domains\n# owner uid 0\n[Resolve]\nDNS=[::1]:53\n"
              "Domains=~a\n");

    // Nothing but a numeric address and a real port reaches the file.
    for (const std::string& address : std::vector<std::string>{"127.0.0.1\nDNS=8.8.8.8", "localhost", "127.0.0.1:53", ""}) {
        EXPECT_EQ(status(Request::install_resolver("test", address, 5354)),
                  StatusReply::failure("Refusing to write resolver file: " + helper::escape_controls(address) +
                                       " is not a numeric IP address"));
    }
    for (std::int64_t port : {0, -1, 65536}) {
        EXPECT_EQ(status(Request::install_resolver("test", "127.0.0.1", port)),
                  StatusReply::failure("Refusing to write resolver file: port " + std::to_string(port) +
                                       " is out of range"));
    }
    EXPECT_EQ(read_text(file), kept);

    EXPECT_EQ(status(Request::remove_resolver("test")), StatusReply::success());
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(status(Request::remove_resolver("test")), StatusReply::success()) << "an absent file is success";
}

// One caller changing its drop-in as fast as it can: the resolver restarts
// at once, at most once more per interval the changes took, and once after
// the last change, so the last drop-in is the one it reads.
TEST_F(HelperTest, ManyDropInChangesRestartTheResolverAtMostOncePerInterval) {
    const auto record = tmp_ / "systemctl.calls";
    write_text(at("/usr/bin/systemctl"), "#!/bin/sh\necho \"$@\" >> " + record.string() + "\n");
    ::chmod(at("/usr/bin/systemctl").c_str(), 0755);
    start();
    const auto restarts = [&] {
        const std::string text = std::filesystem::exists(record) ? read_text(record) : std::string();
        return static_cast<long>(std::count(text.begin(), text.end(), '\n'));
    };
    const auto began = std::chrono::steady_clock::now();
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(status(Request::install_resolver("test", "127.0.0.1", 5354 + i % 2)).ok) << i;
    }
    // A loaded machine may take longer than one interval for them.
    const long bound = 1 + static_cast<long>((std::chrono::steady_clock::now() - began) /
                                             helper::ResolverRestarts::kInterval);
    const long during = restarts();
    EXPECT_GE(during, 1);
    EXPECT_LE(during, bound);
    for (int i = 0; i < 600 && restarts() <= during; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_GT(restarts(), during) << "the changes after the first restart are followed by one";
    EXPECT_LE(restarts(), bound + 1);
    EXPECT_THAT(read_text(at("/etc/systemd/resolved.conf.d/tolvex-test.conf")), HasSubstr("DNS=127.0.0.1:5355\n"));
}

TEST_F(HelperTest, ReportsAResolverWriteFailureWithItsErrno) {
    // A file where the drop-in directory belongs.
    write_text(at("/etc/systemd/resolved.conf.d"), "");
    start();
    const auto reply = status(Request::install_resolver("test", "127.0.0.1", 5354));
    EXPECT_FALSE(reply.ok);
    EXPECT_THAT(reply.error.value_or(""), HasSubstr("Failed to write resolver file: "));
    EXPECT_NE(reply.errno_value, 0);
    EXPECT_THAT(reply.error.value_or(""), HasSubstr("(os error " + std::to_string(reply.errno_value) + ")"));
}

// ---------------------------------------------------------------------------
// Ownership repair, called by an unprivileged user

TEST_F(HelperTest, OwnershipRepairStaysInTheCallersHome) {
    start();
    // The user's data directory (its daemon's lock in it) and, in it, a tree
    // root wrote.
    const auto data_dir = user_home_ / ".tolvex";
    std::filesystem::create_directories(data_dir);
    write_text(data_dir / "daemon.lock", "");
    ::chown(data_dir.c_str(), kUserUid, kUserGid);
    ::chown((data_dir / "daemon.lock").c_str(), kUserUid, kUserGid);
    const auto data = data_dir / "caddy";
    std::filesystem::create_directories(data / "data/certificates");
    write_text(data / "data/certificates/file", "x");
    write_text(root_ / "etc/target", "system");
    std::filesystem::create_symlink(root_ / "etc/target", data / "root-ca.crt");
    // A link in the home to a system directory.
    std::filesystem::create_symlink(root_ / "etc", user_home_ / "l");
    write_text(root_ / "etc/shadow", "secret");
    write_text(sibling_home_ / "mine", "sibling's");

    const auto owner = [](const std::filesystem::path& p) {
        struct stat st {};
        ::lstat(p.c_str(), &st);
        return st.st_uid;
    };
    // As the daemon asks: from the process holding the data directory's lock.
    const auto as_daemon = [&](const std::filesystem::path& path) {
        const auto bytes = call_as(kUserUid, kUserGid, Request::chown_tolvex_data_dir(path.string(), kUserUid),
                                   {kTolvexGid}, data_dir / "daemon.lock");
        return helper_protocol::decode_status_reply(bytes).value_or(StatusReply::failure(bytes));
    };
    const auto not_data_dir = [](const std::filesystem::path& path) {
        return StatusReply::failure("chownTolvexDataDir: " + path.string() +
                                    " is not the caddy directory of a Tolvex data directory of the connecting user "
                                    "that the connecting process runs on (holding the flock of its daemon.lock)");
    };
    // A process of the user's that is not the daemon running on it.
    EXPECT_EQ(status_as_user(Request::chown_tolvex_data_dir(data.string(), kUserUid)), not_data_dir(data));
    EXPECT_EQ(owner(data), 0u);

    EXPECT_EQ(as_daemon(data), StatusReply::success());
    EXPECT_EQ(owner(data), kUserUid);
    EXPECT_EQ(owner(data / "data/certificates/file"), kUserUid);
    EXPECT_EQ(owner(data / "root-ca.crt"), kUserUid) << "the link is re-owned itself";
    EXPECT_EQ(owner(root_ / "etc/target"), 0u) << "its target is not";
    EXPECT_EQ(as_daemon(data), StatusReply::success()) << "nothing is left to give back";

    EXPECT_EQ(as_daemon(data_dir / "missing/x"), StatusReply::success());
    // Only the caddy directory is the repair's; the home itself is no data
    // directory, and what else lies there is not the repair's.
    write_text(data_dir / "state", "root's");
    write_text(user_home_ / "left-by-root", "root's");
    for (const auto& path : {data_dir, data_dir / "state", data / "data", user_home_, user_home_ / "left-by-root"}) {
        EXPECT_EQ(as_daemon(path), not_data_dir(path)) << path;
    }
    EXPECT_EQ(owner(data_dir / "state"), 0u);
    EXPECT_EQ(owner(user_home_ / "left-by-root"), 0u);

    const auto outside =
        StatusReply::failure("chownTolvexDataDir: path must live under the connecting user's home");
    for (const auto& path : {sibling_home_ / "mine", user_home_ / "../sibling/mine", user_home_ / "l/shadow",
                             user_home_ / "l", root_ / "etc"}) {
        EXPECT_EQ(status_as_user(Request::chown_tolvex_data_dir(path.string(), kUserUid)), outside) << path;
    }
    EXPECT_EQ(owner(root_ / "etc/shadow"), 0u);
    EXPECT_EQ(owner(root_ / "etc"), 0u);
    EXPECT_EQ(owner(sibling_home_ / "mine"), 0u);

    // An ordinary caller gives a tree only to itself.
    for (std::int64_t to : {std::int64_t{kSiblingUid}, std::int64_t{0}, std::int64_t{-1}, std::int64_t{4294967295LL}}) {
        EXPECT_EQ(status_as_user(Request::chown_tolvex_data_dir(data.string(), to)),
                  StatusReply::failure("chownTolvexDataDir: toUid " + std::to_string(to) +
                                       " is not the caller's own uid 65534"));
    }
    EXPECT_EQ(owner(data / "data/certificates/file"), kUserUid);
}

TEST_F(HelperTest, ACallerWithoutAHomeIsRefused) {
    start();
    // uid 65532 has an empty home in the tree's passwd file.
    const auto bytes = call_as(65532, 65532, Request::chown_tolvex_data_dir("/tmp", 65532));
    EXPECT_EQ(helper_protocol::decode_status_reply(bytes),
              StatusReply::failure("chownTolvexDataDir: could not resolve the connecting user's home"));
}

} // namespace
} // namespace tolvex::test
