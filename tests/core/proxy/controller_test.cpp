/*
 * Exercises the reverse proxy's controller and the helpers around it: starting on ports 80 and
 * 443, naming whoever holds a port, exporting the root certificate, and turning errors into unit
 * failures. The fixture tests run inside a private network namespace, where a start binds real
 * sockets and hands them to an actor that only records what it got. Their shared state is one
 * io_context, a temporary directory, a fake helper bridge and a log sink, and coroutines advance
 * only while a test runs that io_context. The plain tests need none of this and check pure
 * mappings from inputs to failures, records and texts.
 */
#include "core/proxy/controller.hpp"

#include "core/platform/accounts.hpp"
#include "core/process/process_test_util.hpp"
#include "core/proxy/actor.hpp"
#include "core/proxy/files.hpp"
#include "core/proxy/port_holder.hpp"
#include "core/units/selector.hpp"
#include "core/units/remediation.hpp"
#include "support/fake_caddy_admin.hpp"
#include "support/fake_helper_bridge.hpp"
#include "support/foreign_caddy.hpp"
#include "support/private_network.hpp"
#include "support/tmp_dir.hpp"
#include "support/unprivileged.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <boost/asio/io_context.hpp>

#include <fstream>

#include <netinet/in.h>
#include <sys/xattr.h>
#include <sys/socket.h>

namespace tolvex::proxy {
namespace {

using namespace std::chrono_literals;
using helper_bridge::HelperBridgeError;
using test::block_on;
using units::FailureKind;
namespace fs = std::filesystem;

// Gives null both when the failure offers no or several remediations and when its single one is
// not an Action, so a null result alone does not mean an empty list. The pointer leads into
// `failure` and is valid only as long as that object lives.
const units::Remediation::Action* only_action(const units::UnitFailure& failure) {
    if (failure.remediations.size() != 1) {
        return nullptr;
    }
    return std::get_if<units::Remediation::Action>(&failure.remediations[0].variant());
}

// An actor that records the sockets of each start and reports the admin
// socket it was given.
class RecordingActor final : public ProxyActor {
public:
    // With no `start_error` a start succeeds. With one, each start fails with that same error,
    // which lets a test choose the failure without running any Caddy.
    explicit RecordingActor(fs::path admin_socket, std::optional<ProxyError> start_error = std::nullopt)
        : admin_socket_(std::move(admin_socket)), start_error_(std::move(start_error)) {}

    // Takes the mappings by value and keeps only their target numbers, so whatever the vector owns
    // is released when the coroutine ends. The port checks after a start rely on this: the actor
    // must not keep a socket open.
    rt::Awaitable<Result<void, ProxyError>> start(std::vector<FdMapping> fds) override {
        std::vector<int> slots;
        for (const FdMapping& m : fds) {
            slots.push_back(m.second);
        }
        // Recorded before the error is looked at, so a start that fails on purpose still counts.
        // An empty `starts` therefore means that the controller did not reach the actor at all.
        starts.push_back(std::move(slots));
        if (start_error_) {
            co_return Err(*start_error_);
        }
        co_return Result<void, ProxyError>{};
    }
    rt::Awaitable<Result<void, ProxyError>> stop() override { co_return Result<void, ProxyError>{}; }
    // Only the admin socket is filled in and the other fields keep their defaults. The
    // root-certificate export needs this path to find the fake admin API.
    rt::Awaitable<Result<ProxySnapshot, ProxyError>> snapshot() override {
        ProxySnapshot s;
        s.admin_socket = admin_socket_;
        co_return s;
    }
    rt::Awaitable<Result<void, ProxyError>> set_tld(std::string) override { co_return Result<void, ProxyError>{}; }
    rt::Awaitable<Result<void, ProxyError>> set_https(bool) override { co_return Result<void, ProxyError>{}; }
    rt::Awaitable<Result<void, ProxyError>> set_routes(std::vector<ProxyRoute>) override {
        co_return Result<void, ProxyError>{};
    }
    rt::Awaitable<Result<void, ProxyError>> set_upstream(std::string, std::uint16_t, bool) override {
        co_return Result<void, ProxyError>{};
    }

    // One entry for each call of start(), holding the descriptor numbers the sockets are to have
    // in the child, in the order they were handed over.
    std::vector<std::vector<int>> starts;

private:
    fs::path admin_socket_;
    std::optional<ProxyError> start_error_;
};

// True when 127.0.0.1:`port` can be bound (nobody holds it).
bool port_free(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binding is enough of a test, with no listen(): without SO_REUSEADDR the bind fails when
    // another socket listens on this port, be it on loopback or on the wildcard address.
    const bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// A listener on 127.0.0.1:`port`, closed with the object.
struct HeldPort {
    explicit HeldPort(std::uint16_t port) : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // EXPECT and not ASSERT, because gtest's fatal assertions contain a `return` with a value
        // and cannot be used in a constructor.
        EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
        // The socket has to listen and not just be bound: parse_tcp_listeners() keeps only rows in
        // the listen state, so a merely bound socket would not count as a listener there.
        EXPECT_EQ(::listen(fd.get(), 4), 0);
    }
    UniqueFd fd;
};

// The certificate as it must stand in the written file, with real line breaks. The fake admin API
// sends the same text as JSON, where each break is the two characters `\n`, so a match also shows
// that the escapes were decoded.
constexpr std::string_view kPem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";

class ProxyControllerTest : public ::testing::Test {
protected:
    // The pool is made inside the test's network namespace, so that the
    // holder probes it runs see the same ports.
    void SetUp() override {
        // A fatal failure here ends SetUp() and keeps gtest from running the test body, so no test
        // goes on to bind ports 80 and 443 on the host's own network.
        ASSERT_TRUE(net_.ok()) << "needs a private network namespace (root)";
        pool_ = std::make_unique<rt::BlockingPool>(1);
    }

    // Each call builds a new controller over the same bridge, log sink and io_context, so calls
    // and log lines add up across the controllers of one test. The test keeps its own shared
    // pointer to the actor when it wants to look at the recorded starts.
    ProxyController controller(std::shared_ptr<ProxyActor> actor, bool https, fs::path root_ca = {}) {
        // An empty path stands for the usual place below the test's directory. The export test
        // passes its own path to make the write fail.
        if (root_ca.empty()) {
            root_ca = dir_ / "caddy/root-ca.crt";
        }
        // Clock and pool go in as plain pointers, so the context does not own them. The pool
        // belongs to the fixture and exists only after SetUp().
        units::InfraMonitorContext runtime{io_.get_executor(), &rt::real_clock(), pool_.get(), {}};
        return ProxyController(ProxyHandle(std::move(actor)), bridge_, https, std::move(root_ca), logs_.sender(),
                               runtime, fs::path("/usr/bin/caddy"));
    }

    // Failed and skipped reconciles share this prefix, so the count covers both outcomes. It also
    // never goes down within a test, which lets a test wait for the second line with `> 1`.
    std::size_t reconcile_lines() {
        std::size_t n = 0;
        for (const std::string& m : logs_.messages()) {
            n += m.starts_with("[proxy] System certificate store CA reconcile") ? 1 : 0;
        }
        return n;
    }

    // Declared first, so the namespace exists before the other members are built and is taken down
    // after they are gone. Members are destroyed in reverse order, which ends the pool's thread
    // before the network goes.
    test::PrivateNetwork net_;
    boost::asio::io_context io_;
    test::TmpDir dir_;
    std::unique_ptr<rt::BlockingPool> pool_;
    std::shared_ptr<test::FakeHelperBridge> bridge_ = std::make_shared<test::FakeHelperBridge>();
    test::LogSink logs_;
};

TEST_F(ProxyControllerTest, StartAsksForPort80AloneWithHttpsOffAndBothWithItOn) {
    // Both settings run in one test on purpose: the second start needs port 80 again and would
    // fail if the first had left its socket open.
    for (const bool https : {false, true}) {
        SCOPED_TRACE(https);
        auto actor = std::make_shared<RecordingActor>(dir_ / "caddy/admin.sock");
        const ProxyController c = controller(actor, https);
        auto started = block_on(io_, c.start(kReverseProxyUnitId));
        ASSERT_TRUE(started) << started.error().user_message;
        ASSERT_EQ(actor->starts.size(), 1u);
        // Descriptors 0 to 2 are the standard streams, so the passed sockets begin at 3. With
        // https off only slot 3 is used; with it on, slot 4 follows.
        EXPECT_EQ(actor->starts[0], https ? std::vector<int>({3, 4}) : std::vector<int>({3}));
        auto ports = block_on(io_, c.ports_for(kReverseProxyUnitId));
        EXPECT_EQ(ports, (units::PortMap{{"http", 80}, {"https", 443}})) << "both ports whatever the switch";
    }
    EXPECT_TRUE(port_free(80)) << "the sockets went with the start";
}

TEST_F(ProxyControllerTest, HttpsPortHeldFailsWithItsHolderAndReleasesPort80) {
    // The listener lives in the test process itself, which is why the expected holder below is
    // getpid() and the expected user is root.
    HeldPort held(443);
    auto actor = std::make_shared<RecordingActor>(dir_ / "caddy/admin.sock");
    const ProxyController c = controller(actor, true);
    auto started = block_on(io_, c.start(kReverseProxyUnitId));
    ASSERT_FALSE(started);
    const auto* in_use = started.error().kind.get_if<FailureKind::PortInUse>();
    ASSERT_NE(in_use, nullptr);
    EXPECT_EQ(in_use->role, "https");
    EXPECT_EQ(in_use->port, 443);
    // `by` stays empty and the process found goes into `holder`, so the two fields must not be
    // mistaken for each other when a message is built.
    EXPECT_FALSE(in_use->by.has_value());
    ASSERT_TRUE(in_use->holder.has_value()) << "the holder is probed";
    EXPECT_EQ(in_use->holder->pid, static_cast<std::uint32_t>(::getpid()));
    // The proxy's ports are fixed: the way out is to stop the holder.
    EXPECT_EQ(started.error().user_message,
              fmt::format("https port 443 is in use by {} (PID {}, user root), not by this Tolvex's Caddy.",
                          in_use->holder->command, ::getpid()));
    EXPECT_EQ(only_action(started.error()), nullptr) << "no \"Try a different port\"";
    EXPECT_TRUE(actor->starts.empty()) << "Caddy is not started";
    // Port 80 was free and could be bound before the failure on 443 ended the start. Left open,
    // that socket would make the next attempt fail on the controller's own port.
    EXPECT_TRUE(port_free(80)) << "the port-80 socket is closed";

    // The dry run of a port change finds the same holder; a free port passes.
    auto held_change = block_on(io_, c.dry_run_change(kReverseProxyUnitId, units::ConfigChange::SetPort{"https", 443}));
    ASSERT_EQ(held_change.size(), 1u);
    ASSERT_NE(held_change[0].kind.get_if<FailureKind::PortInUse>(), nullptr);
    EXPECT_EQ(held_change[0].kind.get_if<FailureKind::PortInUse>()->role, "https");
    EXPECT_TRUE(held_change[0].kind.get_if<FailureKind::PortInUse>()->holder.has_value());
    // An empty list of failures is how a dry run says that the change may go ahead. Port 80 passes
    // only because the failed start above gave it back.
    EXPECT_TRUE(block_on(io_, c.dry_run_change(kReverseProxyUnitId, units::ConfigChange::SetPort{"http", 80})).empty());
    EXPECT_TRUE(block_on(io_, c.apply_change(kReverseProxyUnitId, units::ConfigChange::SetPort{"http", 8080})));
}

// The counterpart of only_action() for steps a person carries out, with a label and perhaps a
// shell command. It has the same two reasons for null and the same tie to the lifetime of
// `failure`.
const units::Remediation::Instruction* only_instruction(const units::UnitFailure& failure) {
    if (failure.remediations.size() != 1) {
        return nullptr;
    }
    return std::get_if<units::Remediation::Instruction>(&failure.remediations[0].variant());
}

// Port 80 held by a real Caddy that is not this Tolvex's: the distribution's
// service (as its unit runs it, as the caddy user), another Tolvex data
// directory's proxy. The failure names it and how to free the port, and
// never offers another port: the proxy's ports are fixed.
TEST_F(ProxyControllerTest, AWebPortHeldByAnotherCaddyNamesThatCaddy) {
    if (::access("/usr/bin/caddy", X_OK) != 0) {
        GTEST_SKIP() << "caddy is not installed (scripts/install-deps installs it)";
    }
    // Decides which command is expected: where systemd runs, the service has to be disabled
    // through it, and elsewhere only a kill of the process is left.
    const bool with_systemd = systemd_runs();
    {
        // The holder is local to this block, so that Caddy ends at the closing brace and port 80
        // is free for the next one.
        auto holder = test::ForeignCaddy::system_service();
        ASSERT_EQ(holder.why_not(), "");
        auto actor = std::make_shared<RecordingActor>(dir_ / "data/caddy/admin.sock");
        // The controller is a temporary, which is fine here: block_on() drives the coroutine to
        // its end within the same full expression, before the temporary is destroyed.
        auto started = block_on(io_, controller(actor, true).start(kReverseProxyUnitId));
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error().user_message,
                  fmt::format("http port 80 is in use by the system's Caddy service (/etc/caddy/Caddyfile, PID {}), "
                              "not by this Tolvex's Caddy.",
                              holder.pid()));
        const auto* in_use = started.error().kind.get_if<FailureKind::PortInUse>();
        ASSERT_NE(in_use, nullptr);
        // The whole record is compared: process id, command name, user and source hint. Command
        // and user are both `caddy` here, so a swap of these two would go unnoticed.
        EXPECT_EQ(in_use->holder,
                  std::optional<units::PortHolder>(units::PortHolder{static_cast<std::uint32_t>(holder.pid()), "caddy",
                                                                     "caddy", units::PortHolderSourceHint::Unknown}));
        const auto* step = only_instruction(started.error());
        ASSERT_NE(step, nullptr);
        EXPECT_EQ(step->label, "Stop the system's Caddy service");
        EXPECT_EQ(step->suggested_command,
                  std::optional<std::string>(with_systemd ? std::string("sudo systemctl disable --now caddy")
                                                          : fmt::format("sudo kill {}", holder.pid())));
        EXPECT_TRUE(actor->starts.empty());

        // A member of the install's group who is not root sees no other
        // user's descriptors: the listener's owner still names the Caddy.
        const std::string seen = test::run_unprivileged_thread([&] {
            // The second argument is the data directory that counts as this Tolvex's own. The word
            // `nothing` replaces a missing result, so that a failed lookup shows up as a readable
            // mismatch and not as an access to an empty optional.
            const auto found = find_tcp_port_holder(80, dir_ / "data");
            return found ? describe_port_holder(*found) : std::string("nothing");
        });
        EXPECT_EQ(seen, fmt::format("the system's Caddy service (/etc/caddy/Caddyfile, PID {})", holder.pid()));
    }
    {
        auto holder = test::ForeignCaddy::other_tolvex(dir_ / "other");
        ASSERT_EQ(holder.why_not(), "");
        auto actor = std::make_shared<RecordingActor>(dir_ / "data/caddy/admin.sock");
        // With https off the start asks for port 80 alone, so the failure can only be about that
        // port.
        auto started = block_on(io_, controller(actor, false).start(kReverseProxyUnitId));
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error().user_message,
                  fmt::format("http port 80 is in use by the Caddy of another Tolvex (data directory {}, user root, "
                              "PID {}), not by this Tolvex's Caddy.",
                              (dir_ / "other").string(), holder.pid()));
        const auto* step = only_instruction(started.error());
        ASSERT_NE(step, nullptr);
        EXPECT_EQ(step->label, "Stop the other Tolvex's proxy");
        // The directory goes through shell quoting because the command is meant to be pasted, and
        // a temporary path may hold characters that a shell would interpret.
        EXPECT_EQ(step->suggested_command, std::optional<std::string>("tolvex --data-dir " +
                                                                      units::quote_for_shell((dir_ / "other").string()) +
                                                                      " down"));

        // The same Caddy seen from its own data directory is a leftover.
        const auto own = find_tcp_port_holder(80, dir_ / "other");
        ASSERT_TRUE(own);
        // Nothing about the process changed, only the directory passed in: `OtherTolvex` and
        // `OwnCaddy` differ by whose data directory is asking.
        EXPECT_EQ(own->kind, PortHolderProcess::Kind::OwnCaddy);
    }
    // Once it ended, the port is this Tolvex's again.
    auto actor = std::make_shared<RecordingActor>(dir_ / "data/caddy/admin.sock");
    // Runs with https on, so it succeeds only if both 80 and 443 are free after the two foreign
    // Caddys are gone.
    EXPECT_TRUE(block_on(io_, controller(actor, true).start(kReverseProxyUnitId)));
}

// The control group and command line tell the Caddys apart.
TEST(ProxyPortHolder, ClassifiesByCommandLineAndControlGroup) {
    using K = PortHolderProcess::Kind;
    const fs::path own = "/home/a/.tolvex";
    // Each row isolates one clue. The first is a system Caddy by its Caddyfile path alone, with a
    // bare control group; the second by its `caddy.service` group, although its config lies
    // elsewhere. Rows three and four both run a `bootstrap.json`: below `/home/b/.tolvex` it is
    // another Tolvex's, below `/home/a/.tolvex`, the directory in `own`, it is this one's. A Caddy
    // with neither clue is `OtherCaddy`.
    const struct {
        std::vector<std::string> argv;
        std::string cgroup;
        K kind;
        // Set only when the control group lies in `system.slice`. The first row is a system Caddy
        // without a service name, so kind and service must be checked apart.
        std::optional<std::string> service;
    } cases[] = {
        {{"/usr/bin/caddy", "run", "--environ", "--config", "/etc/caddy/Caddyfile"}, "0::/\n", K::SystemCaddy, {}},
        {{"/usr/bin/caddy", "run", "--config", "/srv/site.json"}, "0::/system.slice/caddy.service\n", K::SystemCaddy,
         "caddy.service"},
        {{"/opt/tolvex/resources/bin/caddy", "run", "--config", "/home/b/.tolvex/caddy/bootstrap.json"}, "",
         K::OtherTolvex, {}},
        {{"caddy", "run", "--config", "/home/a/.tolvex/caddy/bootstrap.json"}, "", K::OwnCaddy, {}},
        {{"/usr/bin/caddy", "file-server", "--listen", ":80"}, "0::/user.slice/user-1000.slice/session-2.scope\n",
         K::OtherCaddy, {}},
        {{"/usr/sbin/nginx", "-g", "daemon on;"}, "0::/system.slice/nginx.service\n", K::Program, "nginx.service"},
        // A user's own unit is not a system service.
        {{"/usr/bin/python3", "-m", "http.server", "80"},
         "0::/user.slice/user-1000.slice/user@1000.service/app.slice/web.service\n", K::Program, {}},
    };
    for (const auto& c : cases) {
        const auto got = classify_port_holder(c.argv, c.cgroup, own);
        EXPECT_EQ(got.kind, c.kind) << c.argv.front() << " " << c.cgroup;
        EXPECT_EQ(got.service, c.service) << c.cgroup;
    }

    // Laid out like /proc/net/tcp, with ports in hex: 0050 is 80 and 07E3 is 2019. State 0A is a
    // listener and 01 an established connection. Row 1 also has local port 80 but is in state 01,
    // so it must be dropped, and the malformed last row must not spoil the others.
    const std::string table =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 00000000:0050 00000000:0000 0A 00000000:00000000 00:00000000 00000000   999        0 4242 1 0\n"
        "   1: 0100007F:0050 0100007F:9C40 01 00000000:00000000 00:00000000 00000000     0        0 77 1 0\n"
        "   2: 0100007F:07E3 00000000:0000 0A 00000000:00000000 00:00000000 00000000   999        0 4343 1 0\n"
        "   3: garbage\n";
    // Row 0 gives uid 999 and inode 4242. The uid is what still names an owner when the process's
    // descriptors cannot be read.
    EXPECT_EQ(parse_tcp_listeners(table, 80), (std::vector<TcpListener>{{999, 4242}}));
    EXPECT_EQ(parse_tcp_listeners(table, 2019), (std::vector<TcpListener>{{999, 4343}}));
    // Port 443 would be 01BB in the table, and no row has it.
    EXPECT_TRUE(parse_tcp_listeners(table, 443).empty());
}

// Another member's Tolvex on the ports is that member's: the way out is to
// wait for its `down` or to do without the ports, never a command on its
// data directory. This user's own other data directory it may stop.
TEST(ProxyPortHolder, AnotherMembersTolvexIsWaitedForNeverStopped) {
    PortHolderProcess holder;
    holder.kind = PortHolderProcess::Kind::OtherTolvex;
    holder.pid = 41;
    holder.command = "caddy";
    holder.user = "someone-else";
    // This path stays the same in both halves of the test, so the change of advice below can only
    // come from the user name.
    holder.data_dir = "/home/someone-else/.tolvex";
    const auto theirs = proxy_port_taken("http", 80, holder, true);
    ASSERT_EQ(theirs.remediations.size(), 1u);
    const auto* wait = std::get_if<units::Remediation::Instruction>(&theirs.remediations[0].variant());
    ASSERT_NE(wait, nullptr);
    // One text for `up`'s what to try (the label) and doctor's advice (the
    // explanation), the same as for the names.
    EXPECT_EQ(wait->label, "Run `tolvex up` again once someone-else has run `tolvex down`. Until then, start your "
                           "projects with `tolvex start <project>`: each answers on its own port "
                           "(http://localhost:<port>).");
    EXPECT_EQ(wait->suggested_command, std::nullopt);
    // Label and explanation have to be equal, since two different commands each print one of them.
    EXPECT_EQ(wait->explanation, wait->label);
    EXPECT_EQ(theirs.remediations[0], units::wait_for_member("someone-else"));

    // The name of the effective user replaces the other member's. The holder now counts as this
    // user's own, and the advice turns from waiting into a command.
    holder.user = platform::account_name(static_cast<std::uint32_t>(::geteuid()));
    const auto mine = proxy_port_taken("http", 80, holder, true);
    ASSERT_EQ(mine.remediations.size(), 1u);
    const auto* stop = std::get_if<units::Remediation::Instruction>(&mine.remediations[0].variant());
    ASSERT_NE(stop, nullptr);
    EXPECT_EQ(stop->suggested_command, std::optional<std::string>("tolvex --data-dir /home/someone-else/.tolvex down"));
}

TEST_F(ProxyControllerTest, ProxyErrorsOfTheStartBecomeFailures) {
    {
        // A project's loopback port held by someone: the holder is named.
        HeldPort held(4400);
        // The actor reports the conflict without binding anything. The real listener above is
        // there so that the probe made after the error has a process to find.
        auto actor = std::make_shared<RecordingActor>(dir_ / "caddy/admin.sock", ProxyError::loopback_bind_conflict(4400));
        auto started = block_on(io_, controller(actor, false).start(kReverseProxyUnitId));
        ASSERT_FALSE(started);
        const auto* in_use = started.error().kind.get_if<FailureKind::PortInUse>();
        ASSERT_NE(in_use, nullptr);
        // The role is `localhost` and not `http` or `https`, which keeps a project's port apart
        // from the proxy's two fixed ones.
        EXPECT_EQ(in_use->role, "localhost");
        EXPECT_EQ(in_use->port, 4400);
        EXPECT_TRUE(in_use->holder.has_value());
        EXPECT_TRUE(started.error().remediations.empty());
    }
    {
        // Root may bind the low ports: a failed start names no permission
        // to grant.
        auto actor = std::make_shared<RecordingActor>(
            dir_ / "caddy/admin.sock", ProxyError::http_error(HttpClientError::connect("refused")));
        auto started = block_on(io_, controller(actor, false).start(kReverseProxyUnitId));
        ASSERT_FALSE(started);
        // A failed connection to the admin API is reported as an invalid configuration, not as a
        // port problem, although ports 80 and 443 were involved in the start.
        ASSERT_NE(started.error().kind.get_if<FailureKind::ConfigInvalid>(), nullptr);
        EXPECT_TRUE(started.error().remediations.empty());
    }
}

// Who may bind ports 80 and 443 with a Caddy that binds them itself.
TEST_F(ProxyControllerTest, LowPortsNeedRootTheCapabilityOrAnOpenSystem) {
    const fs::path plain = dir_ / "plain-caddy";
    const fs::path granted = dir_ / "granted-caddy";
    const fs::path not_effective = dir_ / "not-effective-caddy";
    for (const fs::path& p : {plain, granted, not_effective}) {
        // The content does not matter, as the programs are not run. The files must exist so that
        // they can carry the capability attribute.
        std::ofstream(p) << "#!/bin/sh\n";
    }
    // File capabilities as `setcap cap_net_bind_service=+ep` writes them
    // (revision 2), and once without the effective flag.
    auto set_caps = [](const fs::path& p, std::uint32_t flags) {
        // The layout of a revision 2 capability attribute: a word with revision and flags, then
        // permitted and inheritable sets for the low 32 capabilities, then the same pair for the
        // high ones. Bit 10 is CAP_NET_BIND_SERVICE and lies in the permitted set. Flag bit 0
        // makes the permitted set effective at exec.
        const std::uint32_t caps[5] = {0x02000000u | flags, 1u << 10, 0, 0, 0};
        return ::setxattr(p.c_str(), "security.capability", caps, sizeof caps, 0) == 0;
    };
    // Setting the attribute can fail for lack of support in the file system, which says nothing
    // about the function under test, so the test is skipped and not failed.
    if (!set_caps(granted, 1) || !set_caps(not_effective, 0)) {
        GTEST_SKIP() << "no file capabilities on this file system";
    }
    struct Case {
        fs::path program;
        uid_t euid;
        // The first port that a process without privileges may bind, as in the sysctl
        // `net.ipv4.ip_unprivileged_port_start`.
        int unprivileged_start;
        bool may;
    };
    // For uid 1000 and the plain file, a start of 1024 shuts out 80 and 443, while a start of 80
    // opens both, since 80 and 443 are not below it. A capability that is permitted but not
    // effective does not count, and a missing file grants nothing.
    const Case cases[] = {
        {plain, 0, 1024, true},         {plain, 1000, 1024, false},     {plain, 1000, 80, true},
        {granted, 1000, 1024, true},    {not_effective, 1000, 1024, false},
        {dir_ / "missing", 1000, 1024, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program.filename().string() + " uid " + std::to_string(c.euid));
        EXPECT_EQ(may_bind_low_ports(c.program, c.euid, c.unprivileged_start), c.may);
    }
}

TEST_F(ProxyControllerTest, StopAndRoutesAfterTheActorEnded) {
    // Declared outside the block so that the handle to the actor outlives the io_context its loop
    // was spawned on.
    std::shared_ptr<ProxyActorTask> task;
    {
        // The actor's task goes with its context, as it would with a task
        // that ended: its queue has no reader any more.
        boost::asio::io_context gone;
        // The Caddy path does not exist, and it need not: `gone` is never run, so the manager gets
        // no chance to start anything.
        ProxyManager manager(dir_ / "caddy", "/nonexistent/caddy", "test", false, logs_.sender(), std::nullopt,
                             nullptr);
        task = spawn_proxy_actor(gone.get_executor(), std::move(manager));
    }
    const ProxyController c = controller(task, false);
    // Must come back with an error and not wait for a reply. With no reader on the queue, a plain
    // wait would block this test for good.
    auto stopped = block_on(io_, c.stop(kReverseProxyUnitId));
    ASSERT_FALSE(stopped);
    ASSERT_NE(stopped.error().kind.get_if<FailureKind::Other>(), nullptr);
    EXPECT_EQ(stopped.error().kind.get_if<FailureKind::Other>()->reason, "proxy actor task ended");
    auto routed = block_on(io_, ProxyHandle(task).set_routes({}));
    ASSERT_FALSE(routed);
    // display() puts a prefix before the reason, while the unit failure above carries the bare
    // reason. Both come from the same unavailable error.
    EXPECT_EQ(routed.error().display(), "proxy actor unavailable: proxy actor task ended");

    // The root-certificate export of such a start ends without a word.
    c.spawn_system_ca_reconcile();
    // The expected outcome is silence, so there is no condition to wait for. The loop runs for a
    // fixed time to give the spawned work a chance to log or to call the helper.
    test::run_for(io_, 300ms);
    EXPECT_EQ(reconcile_lines(), 0u);
    EXPECT_TRUE(bridge_->calls().empty());
}

TEST_F(ProxyControllerTest, RootCertificateExportWritesTheRootThenAsksTheHelper) {
    const fs::path admin = dir_ / "admin.sock";
    test::FakeAdmin caddy(admin, {test::admin_answer(200, "OK", R"({"root_certificate":")" +
                                                                    std::string("-----BEGIN CERTIFICATE-----\\nMIIB\\n"
                                                                                "-----END CERTIFICATE-----\\n") +
                                                                    R"("})")});
    auto actor = std::make_shared<RecordingActor>(admin);
    // Compares only the start of each recorded call, because the text may go on after the method
    // name.
    auto reconciled = [&] {
        for (const std::string& call : bridge_->calls()) {
            if (call.starts_with("reconcile_system_ca_certificate")) {
                return true;
            }
        }
        return false;
    };

    // A directory where the certificate goes: one warning, no helper call.
    const fs::path blocked = dir_ / "blocked/root-ca.crt";
    // A directory at the file's own path makes the write fail even for root, whom missing
    // permissions would not stop.
    fs::create_directories(blocked);
    // The temporary controller is gone at the end of this statement, before the io_context runs
    // again, so the spawned work must hold what it needs itself.
    controller(actor, true, blocked).spawn_system_ca_reconcile();
    ASSERT_TRUE(test::run_until(io_, [&] { return reconcile_lines() > 0; }, 5s));
    // Runs on a little after the first line, so that a second warning or a late helper call would
    // still be caught by the checks below.
    test::run_for(io_, 100ms);
    const auto messages = logs_.messages();
    ASSERT_EQ(reconcile_lines(), 1u);
    EXPECT_TRUE(messages.back().starts_with("[proxy] System certificate store CA reconcile at start failed: IO error: "))
        << messages.back();
    EXPECT_FALSE(reconciled());

    // Written, then handed to the helper; a refusal is only logged.
    bridge_->refuse_method("reconcile_system_ca_certificate", HelperBridgeError::unavailable("not installed"));
    const fs::path cert = dir_ / "caddy/root-ca.crt";
    controller(actor, true, cert).spawn_system_ca_reconcile();
    // The line of the first attempt is still in the sink, so the second one is reached when the
    // count exceeds 1.
    ASSERT_TRUE(test::run_until(io_, [&] { return reconcile_lines() > 1; }, 5s));
    EXPECT_EQ(logs_.messages().back(), "[proxy] System certificate store CA reconcile skipped: helper unavailable: not installed");
    // The certificate stays on disk although the helper refused: the write comes first and is not
    // undone by the refusal.
    EXPECT_EQ(read_root_ca_file(cert), std::optional<std::string>(std::string(kPem)));
    EXPECT_TRUE(reconciled());
}

TEST(ProxyHelperFailures, EveryHelperErrorBecomesOneFailure) {
    // Role and port are passed in because most helper errors do not carry them, and the failure's
    // texts need them.
    const auto unavailable = ProxyController::helper_err_to_failure(HelperBridgeError::unavailable("x"), "http", 80);
    EXPECT_NE(unavailable.kind.get_if<FailureKind::HelperUnavailable>(), nullptr);
    ASSERT_NE(only_action(unavailable), nullptr);
    EXPECT_EQ(only_action(unavailable)->label, "Reinstall helper");

    const auto denied =
        ProxyController::helper_err_to_failure(HelperBridgeError::authorization_denied("no way"), "http", 80);
    EXPECT_NE(denied.kind.get_if<FailureKind::AuthorizationDenied>(), nullptr);
    EXPECT_EQ(denied.user_message, "Couldn't bind port 80: no way");
    ASSERT_NE(only_action(denied), nullptr);
    EXPECT_EQ(only_action(denied)->label, "Start the system helper");

    const auto in_use = ProxyController::helper_err_to_failure(HelperBridgeError::port_in_use(443, "busy"), "https", 443);
    ASSERT_NE(in_use.kind.get_if<FailureKind::PortInUse>(), nullptr);
    // The helper's error names no process, so the holder stays empty and the message says so. The
    // command to look it up takes its place as the remediation, with the port filled in.
    EXPECT_FALSE(in_use.kind.get_if<FailureKind::PortInUse>()->holder.has_value());
    EXPECT_EQ(in_use.user_message, "https port 443 is already in use. Couldn't identify the holder process.");
    ASSERT_EQ(in_use.remediations.size(), 1u);
    const auto* find = std::get_if<units::Remediation::Instruction>(&in_use.remediations[0].variant());
    ASSERT_NE(find, nullptr) << "the proxy's port cannot be changed: no \"Try a different port\"";
    EXPECT_EQ(find->suggested_command, std::optional<std::string>("sudo ss -ltnp 'sport = :443'"));
    // The id is pinned as text because the unit's data directory is named after it, as the unit
    // record test below shows. Another id would point to another directory.
    EXPECT_EQ(kReverseProxyUnitId.to_string(), "00000000-0000-0000-0000-000000000002");

    const auto write = ProxyController::helper_err_to_failure(
        HelperBridgeError::privileged_write_denied("/etc/x", "nope"), "http", 80);
    ASSERT_NE(write.kind.get_if<FailureKind::PrivilegedWriteDenied>(), nullptr);
    EXPECT_EQ(write.kind.get_if<FailureKind::PrivilegedWriteDenied>()->path, "/etc/x");
    EXPECT_EQ(write.user_message, "Helper refused to bind http port 80: nope");
    EXPECT_TRUE(write.remediations.empty());

    const auto failed = ProxyController::helper_err_to_failure(HelperBridgeError::request_failed("boom"), "http", 80);
    ASSERT_NE(failed.kind.get_if<FailureKind::Other>(), nullptr);
    // The reason is put together from the helper method, role and port, followed by the helper's
    // own message, so the log shows which request failed.
    EXPECT_EQ(failed.kind.get_if<FailureKind::Other>()->reason, "helper.open_listening_socket(http, 80): boom");
}

TEST(ProxyUnitRecord, FixedIdentity) {
    // The argument is the directory of all units, and the record appends the fixed id to it for
    // its own data directory.
    const units::Unit u = ProxyController::unit_for("/d/units");
    EXPECT_EQ(u.id, kReverseProxyUnitId);
    EXPECT_EQ(u.kind, units::UnitKind::InfraProxy);
    EXPECT_EQ(u.display_name, "Reverse proxy");
    EXPECT_EQ(u.health, units::Health::nominal());
    EXPECT_EQ(u.lifecycle, units::Lifecycle::idle());
    EXPECT_EQ(u.data_dir, fs::path("/d/units/00000000-0000-0000-0000-000000000002"));
}

TEST(ProxyFailureMapping, EveryProxyErrorBecomesOneUnitFailure) {
    const units::UnitFailure missing = map_proxy_error(ProxyError::caddy_not_found());
    ASSERT_NE(missing.kind.get_if<FailureKind::BinaryMissing>(), nullptr);
    // No full path is known when the program was not found, so the bare program name stands in the
    // path field.
    EXPECT_EQ(missing.kind.get_if<FailureKind::BinaryMissing>()->path, "caddy");
    EXPECT_TRUE(missing.remediations.empty());

    // An answer from the admin API that refuses a reload leads to the offer to revert. The
    // connection error in the table below is a `ConfigInvalid` too but offers nothing, so the kind
    // alone does not tell whether a remediation exists.
    const units::UnitFailure refused = map_proxy_error(ProxyError::admin_api_error("reload failed (400 Bad Request): x"));
    ASSERT_NE(refused.kind.get_if<FailureKind::ConfigInvalid>(), nullptr);
    EXPECT_EQ(refused.kind.get_if<FailureKind::ConfigInvalid>()->reason, "reload failed (400 Bad Request): x");
    ASSERT_EQ(refused.remediations.size(), 1u);
    const auto* action = std::get_if<units::Remediation::Action>(&refused.remediations[0].variant());
    ASSERT_NE(action, nullptr);
    EXPECT_EQ(action->label, "Revert to last working config");
    EXPECT_EQ(action->action, units::InternalAction(units::InternalAction::RevertProxyToLastGood{}));
    EXPECT_FALSE(action->destructive);

    const units::UnitFailure conflict = map_proxy_error(ProxyError::loopback_bind_conflict(4400));
    ASSERT_NE(conflict.kind.get_if<FailureKind::PortInUse>(), nullptr);
    EXPECT_EQ(conflict.kind.get_if<FailureKind::PortInUse>()->role, "localhost");
    EXPECT_EQ(conflict.kind.get_if<FailureKind::PortInUse>()->port, 4400);

    const units::UnitFailure crashed = map_proxy_error(ProxyError::process_error(process::ProcessError::not_running()));
    ASSERT_NE(crashed.kind.get_if<FailureKind::Crashed>(), nullptr);
    // The process was not running, so there is no real exit status: -1 fills the field, the signal
    // stays empty, and the error's text goes where the output would be.
    EXPECT_EQ(crashed.kind.get_if<FailureKind::Crashed>()->exit_code, -1);
    EXPECT_EQ(crashed.kind.get_if<FailureKind::Crashed>()->output_tail, "process not running");
    EXPECT_FALSE(crashed.kind.get_if<FailureKind::Crashed>()->signal.has_value());

    struct TextCase {
        ProxyError error;
        // Chooses the expected kind: `ConfigInvalid` when true, `Other` when false. Both have a
        // `reason`, but they are different types, so each needs its own lookup.
        bool config_invalid;
        std::string reason;
    };
    // The reasons show how texts are nested: the connection error gains the prefix `admin API: `
    // before its own text, errno 2 is spelled out with its number, and the unavailable error
    // passes its reason on without a prefix.
    const TextCase cases[] = {
        {ProxyError::http_error(HttpClientError::connect("refused")), true,
         "admin API: admin-api connect failed: refused"},
        {ProxyError::io_error(IoError::from_errno(2)), false, "io error: No such file or directory (os error 2)"},
        {ProxyError::unavailable("proxy actor task ended"), false, "proxy actor task ended"},
    };
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.reason);
        const units::UnitFailure failure = map_proxy_error(c.error);
        if (c.config_invalid) {
            ASSERT_NE(failure.kind.get_if<FailureKind::ConfigInvalid>(), nullptr);
            EXPECT_EQ(failure.kind.get_if<FailureKind::ConfigInvalid>()->reason, c.reason);
        } else {
            ASSERT_NE(failure.kind.get_if<FailureKind::Other>(), nullptr);
            EXPECT_EQ(failure.kind.get_if<FailureKind::Other>()->reason, c.reason);
        }
        EXPECT_TRUE(failure.remediations.empty());
    }
}

} // namespace
} // namespace tolvex::proxy
