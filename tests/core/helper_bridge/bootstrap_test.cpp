// The "System helper" unit: how its lifecycle is derived, the 20 s debounce
// of not-ready observations, the readiness verdict with the machine's
// advice, and the supervisor's pace.

#include "core/helper_bridge/bootstrap.hpp"
#include "core/platform/instructions.hpp"

#include "core/daemon/server/helper_tasks.hpp"
#include "core/runtime/blocking.hpp"
#include "core/units/registry/handle.hpp"
#include "core/units/registry/joins.hpp"
#include "core/units/remediation.hpp"
#include "core/units/registry_test_util.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_helper_bridge.hpp"

#include <gtest/gtest.h>

namespace tolvex::helper_bridge {
namespace {

using namespace std::chrono_literals;
using units::FailureKind;
using units::InternalAction;
using units::Lifecycle;
using units::PendingReason;
using units::Remediation;
using units::UnitFailure;

Remediation act(InternalAction a) { return Remediation::Action{Remediation::default_label_for(a), a, false}; }
const Remediation kReinstall = act(InternalAction(InternalAction::ReinstallHelper{}));
const Remediation kInstall = act(InternalAction(InternalAction::InstallHelper{}));

const BridgeResult<void> kPingOk{};
const BridgeResult<void> kPingFail{Err(HelperBridgeError::unavailable("no reply"))};
const BridgeResult<std::string> kVersionFail{Err(HelperBridgeError::unavailable("no reply"))};

TEST(HelperLifecycle, DerivedFromPingVersionAndStatus) {
    const std::string v = TOLVEX_VERSION;
    auto derive = [&](HelperStatus s, const BridgeResult<void>& ping, BridgeResult<std::string> version) {
        return HelperBootstrapController::derive_lifecycle(s, ping, version, v);
    };
    EXPECT_TRUE(derive(HelperStatus::NotRegistered, kPingOk, v).is<Lifecycle::Active>());
    const Lifecycle newline = derive(HelperStatus::Enabled, kPingOk, v + "\n");
    EXPECT_EQ(newline.get_if<Lifecycle::Failed>()->failure.kind,
              FailureKind(FailureKind::HelperVersionMismatch{v, v + "\n"}));
    EXPECT_EQ(newline.get_if<Lifecycle::Failed>()->failure.remediations, std::vector<Remediation>{kReinstall});
    const Lifecycle no_version = derive(HelperStatus::Enabled, kPingOk, kVersionFail);
    EXPECT_EQ(no_version.get_if<Lifecycle::Failed>()->failure.remediations,
              (std::vector<Remediation>{kReinstall, kickstart_remediation()}));

    const Lifecycle silent = derive(HelperStatus::NotRegistered, kPingFail, v);
    const auto pending = silent.get_if<Lifecycle::Pending>();
    ASSERT_NE(pending, nullptr);
    EXPECT_EQ(pending->pending.reason, PendingReason::NotInstalled);
    EXPECT_EQ(pending->pending.remediations, std::vector<Remediation>{kInstall});
    const Lifecycle waiting = derive(HelperStatus::RequiresApproval, kPingFail, v);
    const auto approval = waiting.get_if<Lifecycle::Pending>();
    ASSERT_NE(approval, nullptr);
    EXPECT_EQ(approval->pending.user_message, platform::instructions().pending_awaiting_approval);
    const Lifecycle missing = derive(HelperStatus::NotFound, kPingFail, v);
    const auto not_found = missing.get_if<Lifecycle::Failed>();
    ASSERT_EQ(not_found->failure.remediations.size(), 1u);
    EXPECT_EQ(not_found->failure.remediations[0].label(), platform::instructions().helper_missing_label);

    EXPECT_EQ(kickstart_remediation().get_if<Remediation::Instruction>()->suggested_command,
              "sudo systemctl restart tolvex-helper.service");
}

TEST(HelperLifecycle, NotReadyCommitsAfterTwentySecondsAndReadyResetsTheClock) {
    test::FakeClock clock;
    auto [tx, rx] = rt::watch(HelperStatus::Enabled);
    HelperBootstrapController c(std::make_shared<test::FakeHelperBridge>(), rx, TOLVEX_VERSION, &clock);
    const Lifecycle down = HelperBootstrapController::derive_lifecycle(HelperStatus::Enabled, kPingFail, kVersionFail,
                                                                       TOLVEX_VERSION);
    const Lifecycle up = Lifecycle::active(units::Phase::Ready, UtcTime::now(), 0);
    const rt::MonoTime t0 = clock.monotonic_now();
    auto holds = [](const CommitDecision& d) { return std::holds_alternative<CommitDecision::Hold>(d.value); };
    for (int s = 0; s <= 18; s += 2) {
        EXPECT_TRUE(holds(c.debounced_commit(down, t0 + std::chrono::seconds(s)))) << s;
    }
    auto at20 = c.debounced_commit(down, t0 + 20s);
    ASSERT_TRUE(std::holds_alternative<UnitFailure>(at20.value));
    EXPECT_EQ(std::get<UnitFailure>(at20.value).remediations,
              (std::vector<Remediation>{kReinstall, kickstart_remediation()}));
    EXPECT_FALSE(holds(c.debounced_commit(down, t0 + 22s)));

    EXPECT_TRUE(std::holds_alternative<CommitDecision::Ready>(c.debounced_commit(up, t0 + 24s).value));
    EXPECT_TRUE(holds(c.debounced_commit(down, t0 + 26s)));
    EXPECT_TRUE(holds(c.debounced_commit(down, t0 + 45s)));
    EXPECT_FALSE(holds(c.debounced_commit(down, t0 + 46s)));
}

TEST(HelperReadiness, TheMachineShapesTheAdvice) {
    auto env = [](bool process, bool app, bool systemd = true) {
        return HelperEnvironment{[process] { return process; }, [app] { return app; }, [systemd] { return systemd; }};
    };
    bool probed = false;
    const HelperEnvironment counting{[&] { return probed = true; }, [&] { return probed = true; },
                                     [&] { return probed = true; }};
    EXPECT_FALSE(helper_readiness_with_environment(Lifecycle::active(units::Phase::Ready, UtcTime::now(), 0), counting));
    EXPECT_FALSE(probed);

    const Lifecycle not_installed = HelperBootstrapController::derive_lifecycle(HelperStatus::NotRegistered, kPingFail,
                                                                                kVersionFail, TOLVEX_VERSION);
    auto running = helper_readiness_with_environment(not_installed, env(true, true));
    EXPECT_EQ(running->kind, FailureKind(FailureKind::HelperUnavailable{}));
    EXPECT_EQ(running->remediations, (std::vector<Remediation>{kReinstall, kickstart_remediation()}));
    // A running helper without systemd is restarted by hand.
    auto running_by_hand = helper_readiness_with_environment(Lifecycle::failed(helper_unavailable_failure()),
                                                             env(true, true, false));
    EXPECT_EQ(running_by_hand->remediations, (std::vector<Remediation>{kReinstall, kickstart_remediation(false)}));
    const auto* restart = running_by_hand->remediations.back().get_if<Remediation::Instruction>();
    ASSERT_NE(restart, nullptr);
    EXPECT_EQ(restart->suggested_command,
              "sudo pkill -x tolvex-helper; sudo setsid -f /opt/tolvex/resources/bin/tolvex-helper");

    auto unavailable = Lifecycle::failed(helper_unavailable_failure());
    EXPECT_EQ(helper_readiness_with_environment(unavailable, env(true, true))->remediations.size(), 2u);

    auto mismatch = Lifecycle::failed(
        UnitFailure(FailureKind(FailureKind::HelperVersionMismatch{"1", "2"})).with_remediations({kReinstall}));
    EXPECT_EQ(helper_readiness_with_environment(mismatch, env(true, true))->remediations,
              (std::vector<Remediation>{kReinstall, kickstart_remediation()}));
    EXPECT_EQ(helper_readiness(Lifecycle::idle())->kind, FailureKind(FailureKind::HelperNotInstalled{}));
}

// The three machines a stopped helper meets: no system install; installed
// with systemd; installed without it. Each gets one remedy, a command for this
// platform, and nothing of the desktop application's.
TEST(HelperReadiness, AStoppedHelperGetsTheCommandThatStartsItOnThisMachine) {
    const Lifecycle not_installed = HelperBootstrapController::derive_lifecycle(HelperStatus::NotRegistered, kPingFail,
                                                                                kVersionFail, TOLVEX_VERSION);
    const Lifecycle unavailable = Lifecycle::failed(helper_unavailable_failure());
    struct Case {
        const char* name;
        const Lifecycle* lifecycle;
        bool installed;
        bool systemd;
        const char* headline;
        const char* label;
        const char* command;
    };
    const Case cases[] = {
        {"no install", &not_installed, false, true,
         "Tolvex's system helper isn't installed: it comes with the system install.",
         "Install Tolvex's system parts", "sudo ./scripts/install-system"},
        {"no install, no systemd", &not_installed, false, false,
         "Tolvex's system helper isn't installed: it comes with the system install.",
         "Install Tolvex's system parts", "sudo ./scripts/install-system"},
        {"no install, a helper that had answered", &unavailable, false, true, nullptr,
         "Install Tolvex's system parts", "sudo ./scripts/install-system"},
        {"installed, stopped, systemd", &not_installed, true, true,
         "Tolvex's system helper is installed but not running.", "Start the system helper",
         "sudo systemctl enable --now tolvex-helper.socket"},
        {"installed, stopped, no systemd", &not_installed, true, false,
         "Tolvex's system helper is installed but not running.", "Start the system helper",
         "sudo setsid -f /opt/tolvex/resources/bin/tolvex-helper"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HelperEnvironment environment{[] { return false; }, [&c] { return c.installed; },
                                            [&c] { return c.systemd; }};
        auto failure = helper_readiness_with_environment(*c.lifecycle, environment);
        ASSERT_TRUE(failure);
        if (c.headline != nullptr) {
            EXPECT_EQ(failure->user_message, c.headline);
        }
        ASSERT_EQ(failure->remediations.size(), 1u);
        EXPECT_EQ(failure->remediations[0].label(), c.label);
        const auto* instruction = failure->remediations[0].get_if<Remediation::Instruction>();
        ASSERT_NE(instruction, nullptr);
        EXPECT_EQ(instruction->suggested_command, c.command);
        EXPECT_EQ(start_helper_command(environment), c.systemd ? kStartHelperCommand : kStartHelperByHandCommand);
        // What the command line prints of it names neither the application
        // nor its settings.
        for (const auto& r : failure->remediations) {
            const std::string shown = failure->user_message + "\n" + r.render_cli();
            for (const char* word : {"Tolvex app", "System Settings", "Login Items", "Settings \xE2\x86\x92"}) {
                EXPECT_EQ(shown.find(word), std::string::npos) << word << " in: " << shown;
            }
        }
    }
}

TEST(HelperReadiness, PsLinesOfARootHelper) {
    EXPECT_TRUE(ps_lists_root_helper("    0 /usr/local/libexec/tolvex-helper\n"));
    EXPECT_TRUE(ps_lists_root_helper("501 x\n  0    /opt/tolvex/tolvex-helper   \r\n"));
    EXPECT_FALSE(ps_lists_root_helper("501 /usr/local/libexec/tolvex-helper\n"));
    EXPECT_FALSE(ps_lists_root_helper("0 /usr/local/libexec/tolvex-helper --socket /x\n"));
    EXPECT_FALSE(ps_lists_root_helper("0 /x/my-tolvex-helper\n"));
    EXPECT_FALSE(ps_lists_root_helper(""));
}

TEST(HelperStatusJson, ExactNamesOnly) {
    EXPECT_EQ(json::read<HelperStatus>(json::Value("RequiresApproval")).value(), HelperStatus::RequiresApproval);
    EXPECT_EQ(json::read<HelperStatus>(json::Value::parse(R"({"Enabled":null})")).value(), HelperStatus::Enabled);
    EXPECT_FALSE(json::read<HelperStatus>(json::Value("enabled")));
    EXPECT_FALSE(json::read<HelperStatus>(json::Value("Unknown")));
}

// With the helper never answering, a unit that stays pending gets exactly
// twelve quick cycles, then the slow pace; shutdown ends the loop at once.
TEST(HelperSupervisor, TwelveQuickCyclesThenTheSlowPace) {
    boost::asio::io_context io;
    test::FakeClock clock;
    auto [h, joins] = units::RegistryHandle::spawn_with_seed(io.get_executor(), units::RegistrySeed{}, clock);
    units::RegistryHandle registry = h;
    auto bridge = std::make_shared<test::FakeHelperBridge>();
    bridge->refuse(HelperBridgeError::unavailable("gone"));
    auto [tx, rx] = rt::watch(HelperStatus::NotRegistered);
    auto controller = std::make_shared<const HelperBootstrapController>(bridge, rx, TOLVEX_VERSION, &clock);
    auto unit = HelperBootstrapController::unit_for("/tmp/units");
    (void)test::drive(io, registry.register_unit(unit));
    auto [stx, srx] = rt::broadcast<daemon::ShutdownMessage>(1);
    auto task = rt::spawn(io.get_executor(), daemon::run_helper_readiness_supervisor(controller, registry, std::move(srx), clock));
    auto pings = [&] {
        int n = 0;
        for (const auto& c : bridge->calls()) {
            n += c == "ping()";
        }
        return n;
    };
    for (int i = 0; i < 12; ++i) {
        test::settle(io);
        clock.advance(io, 2s);
    }
    test::settle(io);
    EXPECT_EQ(pings(), 12);
    clock.advance(io, 2s);
    test::settle(io);
    EXPECT_EQ(pings(), 12);
    clock.advance(io, 28s);
    test::settle(io);
    EXPECT_EQ(pings(), 13);
    (void)stx.send(daemon::ShutdownMessage{});
    test::settle(io);
    EXPECT_TRUE(task.is_finished());
    clock.advance(io, 30s);
    test::settle(io);
    EXPECT_EQ(pings(), 13);
    ASSERT_TRUE(test::drive(io, registry.shutdown()));
}

} // namespace
} // namespace tolvex::helper_bridge
