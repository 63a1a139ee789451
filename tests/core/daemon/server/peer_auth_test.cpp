/*
 * Pins how PeerAuthenticator judges a socket peer by its uid and remembers verdicts per process
 * instance. With FakePeers a test changes a peer's uid or start time between calls and watches the
 * verdict text and the size of the cache. The last test needs root and runs real clients under two
 * uids against a LoopServer socket, checking the answers, the cache and the log.
 */
#include "core/platform/instructions.hpp"
#include "core/daemon/server/peer_auth.hpp"

#include "../daemon_test_util.hpp"
#include "server_test_util.hpp"
#include "support/test_paths.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

namespace tolvex::daemon {
namespace {

constexpr std::uint32_t kDaemonUid = 1000;

// Stands in for the kernel: the "socket descriptor" is the peer's pid, and
// each pid has a uid and a start time the test sets.
struct FakePeers {
    // The defaults describe an acceptable peer, so a test sets just what should differ. An empty
    // start stands for a process whose start time cannot be read.
    struct Peer {
        std::uint32_t uid = kDaemonUid;
        std::optional<std::uint64_t> start = 100;
    };
    std::map<int, Peer> peers;
    int credential_reads = 0;
    int start_reads = 0;

    // The closures hold this, so a FakePeers must outlive the authenticator that uses it; the
    // tests declare it first.
    PeerIdentitySource source() {
        PeerIdentitySource s;
        s.credentials = [this](int fd) -> Result<PeerCredentials, IoError> {
            ++credential_reads;
            if (fd < 0) {
                return Err(IoError::from_errno(EBADF));
            }
            // Looking up an unknown pid creates a default peer, so a pid the test never set up is
            // trusted.
            return PeerCredentials{static_cast<std::uint32_t>(fd), peers[fd].uid, 0};
        };
        s.start_ticks = [this](std::uint32_t pid) {
            ++start_reads;
            return peers[static_cast<int>(pid)].start;
        };
        return s;
    }
};

// Turns both outcomes into text, so that one comparison checks the verdict and its reason.
std::string verdict(const Result<void, PeerAuthError>& r) {
    return r ? std::string("trusted") : r.error().display();
}

const std::string kPrefix = "socket peer is not a trusted Tolvex build: ";

TEST(PeerAuth, WithoutARequirementTrustsEveryPeerAndReadsNothing) {
    FakePeers fake;
    PeerAuthenticator auth(std::nullopt, fake.source());
    // Descriptor -1 would fail a credential read, so "trusted" here and a count of 0 show that
    // none was tried.
    EXPECT_EQ(verdict(auth.authenticate_fd(-1)), "trusted");
    EXPECT_EQ(fake.credential_reads, 0);
    EXPECT_EQ(auth.cached_verdicts(), 0u);
}

TEST(PeerAuth, JudgesByUidAndRemembersEachProcessInstance) {
    FakePeers fake;
    PeerAuthenticator auth(kDaemonUid, fake.source());
    fake.peers[10] = {kDaemonUid, 100};
    fake.peers[11] = {0, 100};

    EXPECT_EQ(verdict(auth.authenticate_fd(10)), "trusted");
    // Uid 0 gets no exception: root is refused by a daemon that runs as 1000.
    EXPECT_EQ(verdict(auth.authenticate_fd(11)), kPrefix + "peer uid 0 is not the daemon's uid 1000");
    // The same process again: its stored failure answers.
    EXPECT_EQ(verdict(auth.authenticate_fd(11)), kPrefix + "peer previously failed code-identity verification");
    EXPECT_EQ(auth.cached_verdicts(), 2u);

    // Pid 11 reused by a process of the daemon's user: another start time,
    // another verdict.
    fake.peers[11] = {kDaemonUid, 200};
    EXPECT_EQ(verdict(auth.authenticate_fd(11)), "trusted");
    // Entries are keyed by pid and start time: (10, 100), (11, 100) and (11, 200). The failure
    // stored for the earlier pid 11 stays but no longer applies.
    EXPECT_EQ(auth.cached_verdicts(), 3u);

    // A stored acceptance never outweighs the connection's own credentials
    // (a pid reused between the credential read and the start-time read).
    fake.peers[10] = {0, 100};
    // The start time is still 100, so the stored acceptance for pid 10 matches, yet the uid just
    // read decides.
    EXPECT_EQ(verdict(auth.authenticate_fd(10)), kPrefix + "peer uid 0 is not the daemon's uid 1000");
}

TEST(PeerAuth, FailsClosedWithoutCachingWhatItCannotIdentify) {
    struct Case {
        std::string name;
        int fd;
        FakePeers::Peer peer;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"credentials unreadable", -1, {}, kPrefix + "could not read peer credentials: Bad file descriptor (os error 9)"},
        {"pid 0 (another namespace)", 0, {kDaemonUid, 100},
         kPrefix + "could not read peer credentials: peer has no process id in this namespace"},
        {"start time unreadable (gone)", 12, {kDaemonUid, std::nullopt},
         kPrefix + "could not read peer credentials: start time of process 12 is unreadable"},
    };
    for (const auto& c : cases) {
        // Each case gets a fresh authenticator, so a count of 0 speaks for that case alone.
        FakePeers fake;
        PeerAuthenticator auth(kDaemonUid, fake.source());
        if (c.fd >= 0) {
            fake.peers[c.fd] = c.peer;
        }
        EXPECT_EQ(verdict(auth.authenticate_fd(c.fd)), c.expected) << c.name;
        EXPECT_EQ(auth.cached_verdicts(), 0u) << c.name;
    }
}

TEST(PeerAuth, ClearsTheWholeCacheWhenAVerdictWouldExceedItsBound) {
    FakePeers fake;
    PeerAuthenticator auth(kDaemonUid, fake.source());
    // Starts at 1 because pid 0 is refused. Each pid is a new process with the default start time,
    // so 256 of them fill the cache to its bound.
    for (int pid = 1; pid <= 256; ++pid) {
        ASSERT_TRUE(auth.authenticate_fd(pid));
    }
    EXPECT_EQ(auth.cached_verdicts(), 256u);
    // A known process does not grow it.
    ASSERT_TRUE(auth.authenticate_fd(256));
    EXPECT_EQ(auth.cached_verdicts(), 256u);
    ASSERT_TRUE(auth.authenticate_fd(257));
    // The 257th process empties the cache first and is then stored as its one entry.
    EXPECT_EQ(auth.cached_verdicts(), 1u);
}

// The real kernel check, end to end: a client of another uid (started with
// setpriv) is refused; one of the daemon's own uid is served.
TEST(PeerAuth, RefusesAClientOfAnotherUserOnTheRealSocket) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to start a client as uid 65534 (CI runs as root)";
    }
    // Shared with the server, so the test can read the cache after real connections.
    auto auth = PeerAuthenticator::same_user();
    testing::LoopServer server(auth);
    // Let uid 65534 reach the socket and run a copy of the test program.
    std::filesystem::permissions(server.tmp().path(), std::filesystem::perms(0755));
    // With the socket open to everyone, a refusal must come from the uid check and not from file
    // permissions.
    std::filesystem::permissions(server.socket(), std::filesystem::perms(0666));
    const auto child = server.tmp() / "test_child";
    // The copy lies in a directory just opened to other users, which the original's location may
    // not be.
    std::filesystem::copy_file(test::kTestChildPath, child);
    std::filesystem::permissions(child, std::filesystem::perms(0755));

    const std::string ping = R"({"jsonrpc":"2.0","method":"ping","id":3,"protocol_version":39})";
    auto run_client = [&](const std::string& prefix) {
        // The command goes through a shell: single quotes keep the JSON's double quotes intact,
        // and 2>&1 puts the client's error output into the compared text.
        const std::string command = prefix + child.string() + " 'unix-line:" + server.socket().string() + ":" +
                                    ping + "' 2>&1";
        std::string out;
        FILE* p = ::popen(command.c_str(), "r");
        char buf[4096];
        size_t n = 0;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) {
            out.append(buf, n);
        }
        ::pclose(p);
        return out;
    };
    // The refusal carries the request's id 3, so the client can match it to its ping.
    EXPECT_EQ(run_client("setpriv --reuid=65534 --regid=65534 --clear-groups "),
              R"({"jsonrpc":"2.0","id":3,"error":{"code":-32056,"message":")" + std::string(platform::instructions().untrusted_peer) +
                  "\"}}\n");
    EXPECT_EQ(run_client(""), R"({"jsonrpc":"2.0","id":3,"result":null})" "\n");
    // The two clients are separate processes, and the refused one is remembered as well as the
    // accepted one.
    EXPECT_EQ(auth->cached_verdicts(), 2u);
    // Polled, because the log line may arrive after the client has its answer. The daemon runs as
    // root here, hence uid 0 in the text.
    EXPECT_TRUE(testing::eventually([&] {
        for (const auto& l : server.log_lines()) {
            if (l == "[daemon] Rejected untrusted socket peer: " + kPrefix + "peer uid 65534 is not the daemon's uid 0") {
                return true;
            }
        }
        return false;
    }));
}

} // namespace
} // namespace tolvex::daemon
