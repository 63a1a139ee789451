// The DNS unit's controller against a real registry, the real dnsmasq (or a
// stand-in script where dnsmasq must fail in a given way) and a helper
// bridge that writes its drop-ins into a temporary directory.

#include "core/dns/controller.hpp"

#include "core/helper_protocol/wire.hpp"
#include "core/platform/accounts.hpp"
#include "core/units/registry/joins.hpp"
#include "core/units/remediation.hpp"
#include "dns_test_util.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/fake_helper_bridge.hpp"
#include "support/io_threads.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

namespace tolvex::dns::controller {
namespace {

using namespace std::chrono_literals;
using helper_bridge::HelperBridgeError;
using testing::free_port_run;
using units::FailureKind;
using units::Remediation;

// A socket bound on 0.0.0.0 at `port` (UDP or TCP), held while it lives.
class Held {
public:
    Held(int type, std::uint16_t port) : fd_(::socket(AF_INET, type | SOCK_CLOEXEC, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        bound_ = ::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
        if (type == SOCK_STREAM) {
            bound_ = bound_ && ::listen(fd_.get(), 1) == 0;
        }
    }
    bool bound() const { return bound_; }

private:
    UniqueFd fd_;
    bool bound_ = false;
};

Remediation retry() {
    units::InternalAction a(units::InternalAction::RetryUnit{kDnsUnitId});
    return Remediation::Action{"Retry", a, false};
}

struct DnsControllerTest : ::testing::Test {
    ::tolvex::test::TmpDir dir;
    std::filesystem::path drop_ins = dir / "resolved.conf.d";
    boost::asio::io_context io;
    rt::BlockingPool pool{2};
    std::optional<units::RegistryHandle> registry;
    units::RegistryJoins joins;
    std::shared_ptr<::tolvex::test::FakeHelperBridge> bridge = std::make_shared<::tolvex::test::FakeHelperBridge>(drop_ins);
    std::shared_ptr<SharedDnsManager> manager;
    std::shared_ptr<DnsController> controller;
    std::optional<::tolvex::test::IoThreads> runners;

    void SetUp() override {
        std::filesystem::create_directories(drop_ins);
        auto [h, j] = units::RegistryHandle::spawn_with_seed(io.get_executor(), units::RegistrySeed{}, rt::real_clock());
        registry.emplace(std::move(h));
        joins = std::move(j);
        runners.emplace(io);
    }
    void TearDown() override {
        if (manager) {
            auto guard_free = [](std::shared_ptr<SharedDnsManager> m) -> rt::Awaitable<int> {
                auto guard = co_await m->mutex.lock();
                (void)co_await m->manager->stop();
                co_return 0;
            };
            (void)runners->run(guard_free(manager));
        }
        (void)runners->run(registry->shutdown());
        runners.reset();
        pool.join();
    }

    void make(std::uint16_t port, std::string tld = "test",
              std::filesystem::path binary = testing::kDnsmasq) {
        DnsConfig config;
        config.port = port;
        make_with(std::move(config), std::move(tld), std::move(binary));
    }
    void make_with(DnsConfig config, std::string tld = "test", std::filesystem::path binary = testing::kDnsmasq) {
        manager = testing::make_manager(dir.path(), std::move(config), binary);
        units::InfraMonitorContext monitor{io.get_executor(), &rt::real_clock(), &pool,
                                           process::LsofOptions{(dir / "no-lsof").string(), 2s}};
        controller = std::make_shared<DnsController>(manager, bridge, *registry, std::move(tld), monitor, drop_ins);
        ASSERT_TRUE(runners->run(registry->register_controller(units::UnitKind::InfraDns, controller)));
        ASSERT_TRUE(runners->run(registry->register_or_update_unit(DnsController::unit_for(dir / "units"))));
    }
    units::ControllerResult start() { return runners->run(controller->start(kDnsUnitId)); }
    std::uint16_t port() {
        auto read = [](std::shared_ptr<SharedDnsManager> m) -> rt::Awaitable<std::uint16_t> {
            auto guard = co_await m->mutex.lock();
            co_return m->manager->config().port;
        };
        return runners->run(read(manager));
    }
    bool has_child() {
        auto read = [](std::shared_ptr<SharedDnsManager> m) -> rt::Awaitable<bool> {
            auto guard = co_await m->mutex.lock();
            co_return m->manager->child() != nullptr;
        };
        return runners->run(read(manager));
    }
    units::Lifecycle lifecycle() { return runners->run(registry->snapshot())->at(kDnsUnitId).lifecycle; }
};

TEST_F(DnsControllerTest, InvalidTldsFailBeforeAnythingIsTouched) {
    const std::pair<std::string, std::string> cases[] = {
        {"Test", "must contain only lowercase letters, digits, and hyphens"},
        {"", "must not be empty"},
        {"dev.local", "must contain only lowercase letters, digits, and hyphens"},
        {"-test", "must not start or end with a hyphen"},
        {std::string(64, 'a'), "must be at most 63 characters (got 64)"},
        {std::string(69, 'a') + ".", "must contain only lowercase letters, digits, and hyphens"},
    };
    make(5354);
    for (const auto& [tld, text] : cases) {
        controller->set_tld(tld);
        auto r = start();
        ASSERT_FALSE(r) << tld;
        EXPECT_EQ(r.error().kind, FailureKind(FailureKind::ConfigInvalid{
                                      "TLD \"" + tld + "\" is not a valid DNS label (" + text +
                                      "); set a valid TLD in Settings \u2014 lowercase letters, digits, and hyphens "
                                      "only, no dots"}));
        EXPECT_TRUE(r.error().remediations.empty());
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "dnsmasq"));
    EXPECT_TRUE(bridge->calls().empty());
}

TEST_F(DnsControllerTest, PortSearchSkipsHeldPortsAndGivesUpAfterTen) {
    const std::uint16_t base = free_port_run(11);
    ASSERT_NE(base, 0);
    // Held for UDP only, then for TCP only: skipped either way.
    {
        Held udp(SOCK_DGRAM, base);
        Held tcp(SOCK_STREAM, static_cast<std::uint16_t>(base + 1));
        ASSERT_TRUE(udp.bound() && tcp.bound());
        make(base);
        ASSERT_TRUE(start());
        EXPECT_EQ(port(), base + 2);
    }
    // A later start of the same daemon probes from the picked port.
    ASSERT_TRUE(runners->run(controller->stop(kDnsUnitId)));
    ASSERT_TRUE(start());
    EXPECT_EQ(port(), base + 2);
    ASSERT_TRUE(runners->run(controller->stop(kDnsUnitId)));

    // Ten held ports: PortInUse for the first with one Retry.
    std::vector<std::unique_ptr<Held>> held;
    for (int i = 0; i < 10; ++i) {
        held.push_back(std::make_unique<Held>(SOCK_DGRAM, static_cast<std::uint16_t>(base + 2 + i)));
    }
    auto r = start();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind,
              FailureKind(FailureKind::PortInUse{"DNS", static_cast<std::uint16_t>(base + 2), std::nullopt, std::nullopt}));
    EXPECT_EQ(r.error().user_message, "No free DNS port available near " + std::to_string(base + 2) +
                                          ". Stop whatever is holding these ports and retry.");
    EXPECT_EQ(r.error().remediations, std::vector<Remediation>{retry()});

    // At the top of the range there is no candidate at all.
    make(65535);
    r = start();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, FailureKind(FailureKind::PortInUse{"DNS", 65535, std::nullopt, std::nullopt}));
}

// A stale drop-in is asked for only when the helper would remove it for this
// user: one it wrote for this user (root may also take those written before
// drop-ins recorded their owner); never another user's, nor a file that is
// not the helper's.
TEST(StaleResolverFiles, OnlyThisSystemsDropInsForOtherTldsCount) {
    ::tolvex::test::TmpDir dir;
    const std::string marker = "# Tolvex \u2014 auto-generated resolver for";
    auto write = [&](const std::string& name, const std::string& text) { std::ofstream(dir / name) << text; };
    write("tolvex-old.conf", marker + " .old domains\n# owner uid 1500\n[Resolve]\n");
    write("tolvex-crlf.conf", marker + " .crlf domains\r\n# owner uid 1500\r\n[Resolve]\n");
    write("tolvex-test.conf", marker + " .test domains\n# owner uid 1500\n");
    write("other.conf", marker + " .other domains\n# owner uid 1500\n");
    write("tolvex-second.conf", "# something else\n" + marker + "\n# owner uid 1500\n");
    write("tolvex-empty.conf", "");
    std::filesystem::create_directories(dir / "tolvex-sub.conf");
    // A link is no drop-in the helper wrote, whatever it points at.
    std::filesystem::create_symlink(dir / "tolvex-old.conf", dir / "tolvex-link.conf");
    // The helper records whose drop-in it is: another user's is not stale
    // for this one, whatever its TLD.
    write("tolvex-theirs.conf", marker + " .theirs domains\n# owner uid 1501\n[Resolve]\n");
    // Written before drop-ins recorded their owner: only root's to remove.
    write("tolvex-legacy.conf", marker + " .legacy domains\n[Resolve]\n");
    write("tolvex-bare.conf", marker);
    struct Case {
        std::uint32_t uid;
        std::vector<std::string> stale;
    };
    const Case cases[] = {
        {1500, {"crlf", "old"}},
        {1501, {"theirs"}},
        {0, {"bare", "legacy"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uid);
        auto stale = stale_tolvex_resolver_tlds(dir.path(), "test", c.uid);
        std::sort(stale.begin(), stale.end());
        EXPECT_EQ(stale, c.stale);
    }
    EXPECT_TRUE(stale_tolvex_resolver_tlds(dir / "missing", "test", 1500).empty());
}

// The drop-in of the current TLD that another member's Tolvex wrote: a
// start fails naming that member, with what this one can do meanwhile, and
// never a command on the other's data directory.
TEST(ForeignResolverFiles, AnotherMembersDropInNamesThatMember) {
    ::tolvex::test::TmpDir dir;
    const std::string marker = "# Tolvex \u2014 auto-generated resolver for";
    auto write = [&](const std::string& tld, const std::string& text) {
        std::ofstream(dir / ("tolvex-" + tld + ".conf")) << text;
    };
    write("test", marker + " .test domains\n# owner uid 0\n[Resolve]\n");
    write("legacy", marker + " .legacy domains\n[Resolve]\n");
    write("other", "[Resolve]\n# owner uid 0\n");
    const struct {
        std::string tld;
        std::uint32_t own_uid;
        std::optional<std::uint32_t> owner;
    } cases[] = {
        {"test", 1501, 0u},           {"test", 0, std::nullopt},      {"legacy", 1501, std::nullopt},
        {"other", 1501, std::nullopt}, {"missing", 1501, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(foreign_drop_in_owner(dir.path(), c.tld, c.own_uid), c.owner) << c.tld << " for " << c.own_uid;
    }

    const auto failure = front_taken_failure("test", 0);
    EXPECT_EQ(failure.user_message, "The .test names are served by root's Tolvex: one member of this machine at a "
                                    "time has them, with ports 80 and 443.");
    ASSERT_EQ(failure.remediations.size(), 1u);
    const auto* step = std::get_if<Remediation::Instruction>(&failure.remediations[0].variant());
    ASSERT_NE(step, nullptr);
    // `up` prints the label: it says how, in the words doctor gives.
    EXPECT_EQ(step->label, "Run `tolvex up` again once root has run `tolvex down`. Until then, start your "
                           "projects with `tolvex start <project>`: each answers on its own port "
                           "(http://localhost:<port>).");
    EXPECT_EQ(step->explanation, step->label);
    EXPECT_EQ(failure.remediations[0], units::wait_for_member("root"));
    EXPECT_EQ(step->suggested_command, std::nullopt);
    // What `up` prints of it says how to go on without the front.
    EXPECT_THAT(failure.remediations[0].render_cli(), ::testing::HasSubstr("`tolvex start <project>`"));
    EXPECT_THAT(failure.remediations[0].render_cli(), ::testing::HasSubstr("once root has run `tolvex down`"));
    // A uid without a name in the password database is named by its digits.
    EXPECT_EQ(front_taken_failure("test", 3999999999u).remediations.size(), 1u);
    EXPECT_THAT(front_taken_failure("test", 3999999999u).user_message, ::testing::HasSubstr("by 3999999999's Tolvex"));
}

TEST_F(DnsControllerTest, AStartInstallsTheDropInRemovesStaleOnesAndAKillNineFailsTheRun) {
    const std::uint16_t base = free_port_run(10);
    ASSERT_NE(base, 0);
    const std::string owner = "# owner uid " + std::to_string(::geteuid()) + "\n";
    std::ofstream(drop_ins / "tolvex-old.conf") << "# Tolvex \u2014 auto-generated resolver for .old domains\n" << owner;
    std::ofstream(drop_ins / "tolvex-gone.conf") << "# Tolvex \u2014 auto-generated resolver for .gone domains\n" << owner;
    std::ofstream(drop_ins / "other.conf") << "[Resolve]\n";
    // A refused stale removal neither stops the others nor the start.
    bridge->refuse_method("remove_resolver", HelperBridgeError::privileged_write_denied("/x", "no"));
    make(base);
    ASSERT_TRUE(runners->run(registry->start_unit(kDnsUnitId)));
    EXPECT_TRUE(lifecycle().is<units::Lifecycle::Active>());
    const auto calls = bridge->calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls.back(), "install_resolver(test, 127.0.0.1, " + std::to_string(base) + ")");
    EXPECT_TRUE(std::filesystem::exists(drop_ins / "tolvex-test.conf"));
    EXPECT_TRUE(std::filesystem::exists(drop_ins / "other.conf"));
    EXPECT_EQ(testing::dig(base, "demo.test"), "127.0.0.1\n");

    auto pid = [](std::shared_ptr<SharedDnsManager> m) -> rt::Awaitable<std::uint32_t> {
        auto guard = co_await m->mutex.lock();
        co_return *m->manager->child()->pid();
    };
    ASSERT_EQ(::kill(static_cast<pid_t>(runners->run(pid(manager))), SIGKILL), 0);
    ASSERT_TRUE(::tolvex::test::eventually([&] { return lifecycle().is<units::Lifecycle::Failed>(); }, 30s));
    const auto failed = lifecycle().get_if<units::Lifecycle::Failed>()->failure;
    const auto* crashed = failed.kind.get_if<FailureKind::Crashed>();
    ASSERT_NE(crashed, nullptr) << failed.debug();
    EXPECT_EQ(crashed->signal, "SIGKILL");
    EXPECT_EQ(failed.remediations, std::vector<Remediation>{retry()});
}

// A TLD change reaches dnsmasq and the drop-ins at the restart: the old
// TLD's drop-in is stale then and goes.
TEST_F(DnsControllerTest, ARestartAfterATldChangeServesTheNewTld) {
    const std::uint16_t base = free_port_run(10);
    ASSERT_NE(base, 0);
    make(base);
    ASSERT_TRUE(start());
    EXPECT_TRUE(std::filesystem::exists(drop_ins / "tolvex-test.conf"));
    controller->set_tld("dev");
    EXPECT_EQ(controller->current_tld(), "dev");
    ASSERT_TRUE(runners->run(controller->stop(kDnsUnitId)));
    ASSERT_TRUE(start());
    EXPECT_FALSE(std::filesystem::exists(drop_ins / "tolvex-test.conf"));
    EXPECT_TRUE(std::filesystem::exists(drop_ins / "tolvex-dev.conf"));
    EXPECT_EQ(testing::dig(port(), "app.dev"), "127.0.0.1\n");
    EXPECT_EQ(testing::dig(port(), "app.test"), "");
}

TEST_F(DnsControllerTest, DnsmasqThatCannotBindFailsAsPortInUseAndLeavesNoChild) {
    const std::uint16_t base = free_port_run(10);
    ASSERT_NE(base, 0);
    const auto fake = dir / "fake-dnsmasq";
    testing::write_script(fake, "case \"$1\" in --test) exit 0;; esac\n"
                                "echo \"dnsmasq: failed to create listening socket for port " +
                                    std::to_string(base) + ": Address already in use\" >&2\nexit 2\n");
    make(base, "test", fake);
    auto r = start();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, FailureKind(FailureKind::PortInUse{"DNS", base, std::nullopt, std::nullopt}))
        << r.error().debug();
    EXPECT_EQ(r.error().remediations, std::vector<Remediation>{retry()});
    EXPECT_FALSE(has_child());
    EXPECT_TRUE(bridge->calls().empty());
}

// A UDP socket on `address` port `port` without SO_REUSEADDR, so that no
// other socket binds it beside; none when it cannot be bound.
UniqueFd bind_udp_alone(const char* address, std::uint16_t port) {
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &addr.sin_addr);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        fd.reset();
    }
    return fd;
}

// The system install's resolver stays on its one address and port, which the
// drop-in names for every user: held by something else, the start names the
// address and installs no drop-in rather than moving; free, dnsmasq binds
// that address alone and answers the data directory's token there.
TEST_F(DnsControllerTest, TheSystemResolversAddressIsNeverMovedAndItsHolderIsNamed) {
    const std::uint16_t base = free_port_run(10);
    ASSERT_NE(base, 0);
    DnsConfig config = DnsConfig::system_resolver("test");
    ASSERT_EQ(config.listen_addr, "127.0.0.153");
    ASSERT_EQ(config.port, 53);
    // The port is the only thing changed here: binding 53 would touch the
    // machine's own resolver.
    config.port = base;
    auto bind_exclusive = [&](const char* address) { return bind_udp_alone(address, base); };
    make_with(config);
    {
        const UniqueFd holder = bind_exclusive("127.0.0.153");
        ASSERT_TRUE(holder);
        auto r = start();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, FailureKind(FailureKind::PortInUse{"DNS", base, std::nullopt, std::nullopt}))
            << r.error().debug();
        EXPECT_EQ(r.error().user_message,
                  fmt::format("127.0.0.153 port {0}, where Tolvex's resolver answers the .test names of every user of "
                              "this machine, is held by another program (`sudo ss -lunp 'sport = :{0}'` names it). "
                              "Stop it, then run `tolvex up` again.",
                              base));
        EXPECT_EQ(port(), base);
        EXPECT_FALSE(has_child());
        EXPECT_TRUE(bridge->calls().empty());
    }
    ASSERT_TRUE(start());
    EXPECT_EQ(port(), base);
    EXPECT_EQ(bridge->calls().back(), "install_resolver(test, 127.0.0.153, " + std::to_string(base) + ")");
    const std::string at = "dig +short +time=1 +tries=1 @127.0.0.153 -p " + std::to_string(base) + " ";
    EXPECT_EQ(testing::shell(at + "demo.test"), "127.0.0.1\n");
    const auto token = read_resolver_token(dir / "dnsmasq");
    ASSERT_TRUE(token);
    EXPECT_EQ(testing::shell(at + "TXT _tolvex-resolver.test"), "\"" + *token + "\"\n");
    // Not the wildcard: the same port of every other address stays free.
    EXPECT_TRUE(bind_exclusive("127.0.0.1"));
}

// Every member's Tolvex serves the one resolver address, and another member's
// dnsmasq is not this user's to see: a start that finds the address held
// names the member whose drop-in sends names there, whatever its domain,
// says what to do meanwhile, and leaves that member's drop-in as it is.
TEST_F(DnsControllerTest, TheSystemResolversAddressHeldByAnotherMembersTolvexNamesThatMember) {
    const std::uint16_t base = free_port_run(10);
    ASSERT_NE(base, 0);
    DnsConfig config = DnsConfig::system_resolver("test");
    config.port = base;
    const std::uint32_t other = 65534;
    const std::string marker = "# Tolvex \u2014 auto-generated resolver for";
    const std::string own_drop_in = marker + " .old domains\n# owner uid " + std::to_string(::geteuid()) + "\n";
    const std::string others_drop_in = marker + " .example domains\n# owner uid " + std::to_string(other) +
                                       "\n[Resolve]\nDNS=127.0.0.153:53\nDomains=~example\n";
    std::ofstream(drop_ins / "tolvex-old.conf") << own_drop_in;
    std::ofstream(drop_ins / "tolvex-example.conf") << others_drop_in;
    make_with(config);
    const UniqueFd holder = bind_udp_alone("127.0.0.153", base);
    ASSERT_TRUE(holder);
    auto r = start();
    ASSERT_FALSE(r);
    const std::string name = platform::account_name(other);
    EXPECT_EQ(r.error().user_message,
              fmt::format("127.0.0.153 port {}, where Tolvex's resolver answers the .test names of every user of this "
                          "machine, is held by {}'s Tolvex, whose resolver answers the .example names there: one "
                          "member of this machine at a time has it.",
                          base, name));
    EXPECT_EQ(r.error().remediations, std::vector<units::Remediation>{units::wait_for_member(name)});
    EXPECT_FALSE(has_child());
    EXPECT_TRUE(bridge->calls().empty());
    EXPECT_EQ(::tolvex::test::read_text(drop_ins / "tolvex-example.conf"), others_drop_in);
}

TEST_F(DnsControllerTest, AMissingHelperFailsTheStartStopsDnsmasqAndDoesNotBlockAStop) {
    const std::uint16_t base = free_port_run(10);
    ASSERT_NE(base, 0);
    bridge->refuse(HelperBridgeError::unavailable("xpc error: No such file or directory (os error 2)"));
    make(base);
    auto r = start();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, FailureKind(FailureKind::HelperUnavailable{}));
    units::InternalAction reinstall(units::InternalAction::ReinstallHelper{});
    const std::vector<Remediation> expected{Remediation::Action{"Reinstall helper", reinstall, false}};
    EXPECT_EQ(r.error().remediations, expected);
    EXPECT_FALSE(has_child());
    EXPECT_EQ(testing::dig(base, "demo.test"), "");

    // A running dnsmasq still stops when the helper is gone.
    auto once = std::make_shared<::tolvex::test::FakeHelperBridge>(drop_ins);
    bridge = once;
    make(base);
    ASSERT_TRUE(start());
    EXPECT_TRUE(has_child());
    once->refuse(HelperBridgeError::unavailable("gone"));
    EXPECT_TRUE(runners->run(controller->stop(kDnsUnitId)));
    EXPECT_FALSE(has_child());
}

// A helper that turned the call away for want of room runs: the start and
// the pre-start check say it is busy and to try again, never to reinstall.
TEST_F(DnsControllerTest, ABusyHelperFailsTheStartAsBusyNotMissing) {
    const std::uint16_t base = free_port_run(10);
    ASSERT_NE(base, 0);
    const std::string said = "the system helper is busy with other accounts' connections (it serves 60 at once, and "
                             "all are taken); nothing needs reinstalling or restarting: try again in a few seconds";
    bridge->refuse(HelperBridgeError::unavailable(std::string(helper_protocol::kBusyPrefix) + said));
    make(base);
    const auto expect_busy = [&](const units::UnitFailure& failure) {
        EXPECT_EQ(failure.kind, FailureKind(FailureKind::HelperUnavailable{})) << failure.debug();
        EXPECT_EQ(failure.user_message, "The system helper is busy with other accounts' connections (it serves 60 "
                                        "at once, and all are taken); nothing needs reinstalling or restarting: try "
                                        "again in a few seconds.");
        ASSERT_EQ(failure.remediations.size(), 1u) << failure.debug();
        EXPECT_EQ(failure.remediations[0].label(), "Try again in a few seconds");
        EXPECT_FALSE(failure.remediations[0].is<Remediation::Action>()) << "no reinstall";
    };
    const auto before = runners->run(controller->dry_run_start(kDnsUnitId));
    ASSERT_EQ(before.size(), 1u);
    expect_busy(before[0]);
    auto r = start();
    ASSERT_FALSE(r);
    expect_busy(r.error());
    EXPECT_FALSE(has_child());
}

TEST(DnsFailureMapping, HelperErrorsOfTheResolverInstall) {
    const std::string path = "/etc/systemd/resolved.conf.d/tolvex-test.conf";
    auto f = DnsController::helper_err_to_resolver_failure(HelperBridgeError::privileged_write_denied("/x", "nope"),
                                                          "test");
    EXPECT_EQ(f.kind, FailureKind(FailureKind::PrivilegedWriteDenied{path}));
    EXPECT_EQ(f.user_message, "Helper refused to write resolver file for .test: nope");
    f = DnsController::helper_err_to_resolver_failure(HelperBridgeError::authorization_denied("no"), "test");
    EXPECT_EQ(f.user_message, "Couldn't write resolver file: no");
    f = DnsController::helper_err_to_resolver_failure(HelperBridgeError::port_in_use(0, "p"), "test");
    EXPECT_EQ(f.kind, FailureKind::other("unexpected PortInUse from install_resolver"));
    f = DnsController::helper_err_to_resolver_failure(HelperBridgeError::request_failed("boom"), "test");
    EXPECT_EQ(f.kind, FailureKind::other("install_resolver(test): boom"));

    EXPECT_EQ(map_dns_error(DnsError::dnsmasq_not_found()).kind, FailureKind(FailureKind::BinaryMissing{"dnsmasq"}));
    auto written = map_dns_error(DnsError::resolver_write_error("denied"));
    EXPECT_EQ(written.kind, FailureKind(FailureKind::PrivilegedWriteDenied{"/etc/resolver/<tld>"}));
    EXPECT_EQ(written.user_message, "denied");
    EXPECT_EQ(map_dns_error(DnsError::io_error(IoError::from_errno(ENOSPC))).kind,
              FailureKind::other("io error: No space left on device (os error 28)"));
}

} // namespace
} // namespace tolvex::dns::controller
