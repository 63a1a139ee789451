// The helper client: its transport functions and the bridge over them,
// against an in-process helper that answers as a test tells it (where an
// exact reply matters) and against the real `tolvex-helper`.

#include "core/helper_bridge/native.hpp"
#include "core/helper_bridge/bootstrap.hpp"

#include "core/helper_protocol/wire.hpp"
#include "helper/helper_fixture.hpp"
#include "core/runtime/blocking.hpp"
#include "support/eventually.hpp"
#include "support/io_threads.hpp"
#include "support/unprivileged.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tolvex::helper_bridge::native {
namespace {

using namespace std::chrono_literals;
namespace hp = helper_protocol;

// A helper on a SOCK_SEQPACKET socket of the test's: each request packet is
// answered with `answer(request)` (none: no reply, the connection is held).
class ScriptedHelper {
public:
    using Answer = std::function<std::optional<std::string>(const std::string&)>;

    ScriptedHelper(std::filesystem::path path, Answer answer) : path_(std::move(path)), answer_(std::move(answer)) {
        listen_ = UniqueFd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
        EXPECT_EQ(::bind(listen_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(listen_.get(), 16), 0);
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedHelper() {
        stop_ = true;
        ::shutdown(listen_.get(), SHUT_RDWR);
        thread_.join();
    }

private:
    void serve() {
        std::vector<UniqueFd> held;
        while (!stop_) {
            UniqueFd conn(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!conn) {
                return;
            }
            auto packet = hp::receive_packet(conn.get(), 2000ms);
            if (!packet) {
                continue;
            }
            if (auto reply = answer_(packet->bytes)) {
                (void)hp::send_packet(conn.get(), *reply, -1, 2000ms);
            } else {
                held.push_back(std::move(conn));
            }
        }
    }

    std::filesystem::path path_;
    Answer answer_;
    UniqueFd listen_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct HelperClient : ::testing::Test {
    ::tolvex::test::TmpDir dir;
    std::filesystem::path socket = dir / "h.sock";
    boost::asio::io_context io;
    rt::BlockingPool pool{2};
    std::optional<::tolvex::test::IoThreads> runners;
    TransportSettings saved = transport_settings();

    void SetUp() override {
        configure_transport(TransportSettings{socket, 10'000ms, 5'000ms});
        runners.emplace(io);
    }
    void TearDown() override {
        runners.reset();
        pool.join();
        configure_transport(saved);
    }
    MachServiceHelperBridge bridge() { return MachServiceHelperBridge(pool); }
    static std::string take(char* text) { return consume_err_string(text); }
};

TEST_F(HelperClient, HelperFailuresBecomeTheirCodesAndErrors) {
    ScriptedHelper helper(socket, [](const std::string& request) -> std::optional<std::string> {
        auto r = hp::decode_request(request);
        switch (r->method) {
        case hp::Method::RemoveResolver: return std::string(R"({"ok":false,"error":null,"errno":13})");
        case hp::Method::InstallResolver: return std::string(R"({"ok":false,"error":"busy","errno":98})");
        case hp::Method::RemoveInstalledCLI: return std::string(R"({"ok":false,"error":"nope","errno":1})");
        case hp::Method::ReconcileInstalledCLI: return std::string(R"({"ok":false,"error":"odd","errno":0})");
        case hp::Method::FetchHelperLogs:
            return std::string(r->since_iso == "empty" ? R"({"logs":"","error":null,"errno":0})"
                                                       : R"({"logs":null,"error":null,"errno":0})");
        default: return std::string(R"({"ok":true,"error":null,"errno":0})");
        }
    });
    char* err = nullptr;
    EXPECT_EQ(tolvex_helper_remove_resolver("test", &err), 4);
    EXPECT_EQ(take(err), "helper returned failure without detail");
    // No out-parameter: nothing stored, same code.
    EXPECT_EQ(tolvex_helper_remove_resolver("test", nullptr), 4);
    char* logs = nullptr;
    EXPECT_EQ(tolvex_helper_fetch_logs("empty", &logs, &err), 0);
    EXPECT_EQ(take(logs), "");
    EXPECT_EQ(tolvex_helper_fetch_logs("none", &logs, &err), 5);
    EXPECT_EQ(take(err), "helper returned no logs without detail");

    auto b = bridge();
    auto removed = runners->run(b.remove_resolver("test"));
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().display(), "privileged write to \"/etc/systemd/resolved.conf.d/tolvex-test.conf\" "
                                         "denied: helper returned failure without detail");
    auto installed = runners->run(b.install_resolver("test", "127.0.0.1", 5354));
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), HelperBridgeError::port_in_use(0, "busy"));
    EXPECT_EQ(runners->run(b.remove_installed_cli()).error().display(),
              "privileged write to \"/usr/local/bin/tolvex\" denied: nope");
    EXPECT_EQ(runners->run(b.reconcile_installed_cli()).error().display(), "helper request failed: odd");
    EXPECT_TRUE(runners->run(b.chown_tolvex_data_dir("/tmp/x", 0)));

    // A NUL byte never reaches the helper.
    auto nul = runners->run(b.install_resolver(std::string("te\0st", 5), "127.0.0.1", 5354));
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().display(),
              "helper request failed: string contains NUL: nul byte found in provided data at position: 2");
    EXPECT_EQ(err_from_code(9, "odd", std::nullopt, std::nullopt).display(),
              "helper request failed: unknown helper bridge result code 9: odd");
}

// A helper that turns a member away for want of room says so on the
// connection, whatever was asked: every call reads it as the helper being
// busy, and the "System helper" unit says that, with nothing to reinstall
// or restart.
TEST_F(HelperClient, ABusyHelperIsSaidToBeBusyNotMissing) {
    const std::string said = "the system helper is busy with other accounts' connections (it serves 60 at once, and "
                             "all are taken); nothing needs reinstalling or restarting: try again in a few seconds";
    ScriptedHelper helper(socket, [&](const std::string&) -> std::optional<std::string> {
        return hp::encode_busy_reply(said);
    });
    auto b = bridge();
    const auto ping = runners->run(b.ping());
    ASSERT_FALSE(ping);
    EXPECT_EQ(ping.error().display(), "helper unavailable: helper busy: " + said);
    const auto installed = runners->run(b.install_resolver("test", "127.0.0.1", 5354));
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), HelperBridgeError::unavailable("helper busy: " + said));

    const HelperEnvironment running{[] { return true; }, [] { return true; }, [] { return true; }};
    for (const HelperStatus status : {HelperStatus::NotRegistered, HelperStatus::Enabled}) {
        const auto lifecycle =
            HelperBootstrapController::derive_lifecycle(status, ping, std::string(TOLVEX_VERSION), TOLVEX_VERSION);
        const auto failure = helper_readiness_with_environment(lifecycle, running);
        ASSERT_TRUE(failure.has_value());
        EXPECT_EQ(failure->user_message,
                  "The system helper is busy with other accounts' connections (it serves 60 at once, and all are "
                  "taken); nothing needs reinstalling or restarting: try again in a few seconds.");
        ASSERT_EQ(failure->remediations.size(), 1u);
        EXPECT_EQ(failure->remediations[0].label(), "Try again in a few seconds");
        EXPECT_FALSE(failure->remediations[0].is<units::Remediation::Action>()) << "no reinstall";
    }
}

TEST_F(HelperClient, NoSocketASilentHelperAndALateReply) {
    auto b = bridge();
    auto absent = runners->run(b.remove_resolver("test"));
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error().display(), "helper unavailable: xpc error: No such file or directory (os error 2)");
    EXPECT_EQ(runners->run(b.ping()).error().display(), "helper unavailable: helper ping returned false or timed out");

    configure_transport(TransportSettings{socket, 300ms, 200ms});
    ScriptedHelper silent(socket, [](const std::string&) { return std::nullopt; });
    const auto t0 = std::chrono::steady_clock::now();
    auto quiet = runners->run(b.version());
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
    ASSERT_FALSE(quiet);
    EXPECT_EQ(quiet.error().display(), "helper unavailable: no reply");
    EXPECT_EQ(runners->run(b.ping()).error().display(), "helper unavailable: helper ping returned false or timed out");
}

// A silent peer is waited for the whole time, never a moment less: the
// timeout is measured on the same clock as here, from before the call.
TEST(HelperPackets, ASilentPeerIsWaitedForTheWholeTimeout) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
    UniqueFd mine(pair[0]);
    UniqueFd silent(pair[1]);
    for (const auto timeout : {1ms, 7ms, 20ms, 50ms, 120ms}) {
        const auto t0 = std::chrono::steady_clock::now();
        auto packet = hp::receive_packet(mine.get(), timeout);
        const auto waited = std::chrono::steady_clock::now() - t0;
        ASSERT_FALSE(packet);
        EXPECT_EQ(packet.error().kind(), IoError::Kind::TimedOut);
        EXPECT_GE(waited, timeout) << std::chrono::duration<double, std::milli>(waited).count() << " ms of "
                                   << timeout.count();
    }
}

TEST_F(HelperClient, ThePeerMustBeRoot) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to listen as another user";
    }
    // The listener is made by a thread that has become nobody; a listening
    // socket keeps the credentials it was made with.
    ::chmod(dir.path().c_str(), 0777);
    UniqueFd listener;
    (void)::tolvex::test::run_unprivileged_thread([&] {
        UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", (dir / "nobody.sock").c_str());
        if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd.get(), 4) == 0) {
            listener = std::move(fd);
        }
        return std::string();
    });
    ASSERT_TRUE(listener) << "no listener as nobody";
    configure_transport(TransportSettings{dir / "nobody.sock", 1000ms, 1000ms});
    char* err = nullptr;
    EXPECT_EQ(tolvex_helper_remove_resolver("test", &err), 1);
    EXPECT_EQ(take(err), "xpc error: helper socket peer is not root");
}

TEST_F(HelperClient, TheRealHelperAnswersAndHandsOverAListeningSocket) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "the helper runs as root";
    }
    const auto root = dir / "root";
    std::filesystem::create_directories(root);
    ::tolvex::test::HelperProcess helper(socket, root);
    auto b = bridge();
    EXPECT_TRUE(runners->run(b.ping()));
    EXPECT_EQ(runners->run(b.version()).value_or("?"), TOLVEX_VERSION);
    ASSERT_TRUE(runners->run(b.install_resolver("demo", "127.0.0.1", 5399)));
    EXPECT_TRUE(std::filesystem::exists(root / "etc/systemd/resolved.conf.d/tolvex-demo.conf"));
    ASSERT_TRUE(runners->run(b.remove_resolver("demo")));
    EXPECT_FALSE(std::filesystem::exists(root / "etc/systemd/resolved.conf.d/tolvex-demo.conf"));

    // A socket on a free port: still listening after the call.
    auto fd = runners->run(b.open_listening_socket(AddressFamily::IPv4, 0));
    ASSERT_TRUE(fd) << fd.error().display();
    int listening = 0;
    socklen_t len = sizeof listening;
    ASSERT_EQ(::getsockopt(fd->get(), SOL_SOCKET, SO_ACCEPTCONN, &listening, &len), 0);
    EXPECT_EQ(listening, 1);
    sockaddr_in bound{};
    socklen_t blen = sizeof bound;
    ASSERT_EQ(::getsockname(fd->get(), reinterpret_cast<sockaddr*>(&bound), &blen), 0);
    const std::uint16_t port = ntohs(bound.sin_port);

    // The same port again: in use, named by the helper's text.
    auto again = runners->run(b.open_listening_socket(AddressFamily::IPv4, port));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), HelperBridgeError::Kind::PortInUse);
    EXPECT_EQ(again.error().display(), "port " + std::to_string(port) + " already in use: bind(port=" +
                                           std::to_string(port) + "): Address already in use (errno 98)");
}

// A user the helper's socket does not admit is told which group it serves,
// not that the helper is down.
TEST_F(HelperClient, AUserOutsideTheHelpersGroupIsToldWhichGroupItServes) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "the helper runs as root";
    }
    const auto root = dir / "root";
    std::filesystem::create_directories(root / "etc");
    std::ofstream(root / "etc/group") << "tolvex:x:64000:\n";
    ::chmod(dir.path().c_str(), 0755);
    ::tolvex::test::HelperProcess helper(socket, root);
    // The calls come from a thread of this program that has become nobody:
    // a socket's permissions are checked against the thread that connects.
    const std::string got = ::tolvex::test::run_unprivileged_thread([] {
        char* ping_err = nullptr;
        char* call_err = nullptr;
        const int ping = tolvex_helper_ping(&ping_err);
        const int call = tolvex_helper_remove_resolver("test", &call_err);
        return std::to_string(ping) + "|" + consume_err_string(ping_err) + "|" + std::to_string(call) + "|" +
               consume_err_string(call_err);
    });
    const std::string refused = "xpc error: Permission denied (os error 13): " + std::string(hp::kNotMemberHint);
    EXPECT_EQ(got, "2|helper ping returned false or timed out: " + refused + "|1|" + refused);
    EXPECT_NE(got.find("members of the group `tolvex`"), std::string::npos);
}

} // namespace
} // namespace tolvex::helper_bridge::native
