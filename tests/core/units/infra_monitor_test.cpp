// The death monitor of an infrastructure process against a real registry:
// which report a state change produces, how a death is classified, and that
// a monitor of a replaced run cannot touch the current one.

#include "core/units/monitors/infra_monitor.hpp"
#include "core/process/process.hpp"
#include "core/units/registry/handle.hpp"
#include "support/fake_clock.hpp"
#include "support/test_paths.hpp"
#include "support/tmp_dir.hpp"

#include "registry_test_util.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace tolvex::units {
namespace {

using namespace std::chrono_literals;
using process::ProcessState;
using test::drive;
using test::make_unit;

// A stand-in for lsof that names the holder of every port it is asked about.
std::filesystem::path write_fake_lsof(const ::tolvex::test::TmpDir& dir) {
    // The script answers only when its first argument is -iUDP:5353 and prints nothing otherwise,
    // so a test that wants a holder must ask for that port over UDP.
    const auto p = dir / "lsof";
    // The temporary stream closes at the end of this statement. The script is therefore complete,
    // and no longer open for writing, before it is made executable and run.
    std::ofstream(p) << "#!/bin/sh\n"
                        "case \"$1\" in\n"
                        "  -iUDP:5353) printf 'COMMAND PID USER\\nmdnsd 4321 ana\\n' ;;\n"
                        "esac\n";
    ::chmod(p.c_str(), 0755);
    return p;
}

// Failures are compared with a list holding just this action, so an additional remediation or
// another unit's id fails the test.
Remediation retry_of(const UnitId& id) {
    return Remediation::Action{"Retry", InternalAction(InternalAction::RetryUnit{id}), false};
}

// Gives each test a registry with one registered DNS unit, an io context that the test drives by
// hand, and a fake clock. Uptimes come from the fake clock, while waits for the pool thread and
// child processes use real time.
struct InfraDeathMonitor : ::testing::Test {
    boost::asio::io_context io;
    ::tolvex::test::FakeClock clock;
    rt::BlockingPool pool{1};
    ::tolvex::test::TmpDir dir;
    // Empty until SetUp, because the handle comes out of spawn_with_seed.
    std::optional<RegistryHandle> reg;
    RegistryJoins joins;
    Unit dns = make_unit(UnitKind::InfraDns, "dns");

    void SetUp() override {
        auto [h, j] = RegistryHandle::spawn_with_seed(io.get_executor(), RegistrySeed{}, clock);
        reg.emplace(std::move(h));
        joins = std::move(j);
        // The unit must be known to the registry before running_run can begin a run for it.
        ASSERT_TRUE(drive(io, reg->register_unit(dns))->has_value());
    }
    void TearDown() override {
        // The registry is shut down while io and the clock still exist, and the pool's thread is
        // joined before the members are destroyed.
        test::drive_void(io, reg->shutdown());
        pool.join();
    }

    InfraMonitorContext context() {
        // The lsof path names a file that is not created, so a probe cannot pick up a real lsof
        // and report whatever holds the port on the host. The clock and pool are passed as
        // pointers to fixture members, so a context must not outlive the fixture.
        return InfraMonitorContext{io.get_executor(), &clock, &pool, process::LsofOptions{(dir / "no-such-lsof").string(), 2s}};
    }

    // A run that the registry sees as started.
    std::uint64_t running_run() {
        // Each call begins a new run and returns its number. The monitor gets that number, so its
        // reports can be told apart from those of a later run.
        const std::uint64_t run = drive(io, reg->begin_run(dns.id))->value();
        EXPECT_TRUE(drive(io, reg->report_started_inner(dns.id, run))->has_value());
        return run;
    }

    Lifecycle lifecycle() { return drive(io, reg->snapshot())->value().at(dns.id).lifecycle; }

    // Runs the context, with real pauses for the probe's pool thread, until
    // the unit leaves Active or the time is up.
    void run_until_reported() {
        // The limit is real time, since moving the fake clock would not make a thread finish
        // sooner. Running out of time raises no failure here; the caller's check of the lifecycle
        // does that.
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (lifecycle().is<Lifecycle::Active>() && std::chrono::steady_clock::now() < deadline) {
            test::settle(io);
            std::this_thread::sleep_for(10ms);
        }
    }

    // Drives the classification of one death to its end.
    UnitFailure classify(std::optional<InfraExitReport> report, std::optional<InfraPortHint> hint,
                         process::LsofOptions lsof) {
        // The coroutine writes its result here by reference, so this function has to wait for it
        // before returning.
        std::optional<UnitFailure> out;
        // The lambda is kept in a named variable because its captures live in the lambda object,
        // not in the coroutine frame. A temporary would be gone when the coroutine resumes.
        auto body = [&]() -> rt::Awaitable<void> {
            // The uptime is fixed at 3s, which the expected crash values of the callers have to
            // match.
            out = co_await classify_infra_failure(dns.id, report, 3s, hint, pool, lsof);
        };
        auto handle = rt::spawn(io.get_executor(), body());
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!handle.is_finished() && std::chrono::steady_clock::now() < deadline) {
            test::settle(io);
            std::this_thread::sleep_for(5ms);
        }
        EXPECT_TRUE(out.has_value());
        return out.value_or(UnitFailure{});
    }
};

TEST_F(InfraDeathMonitor, StopOrStoppingIsReportedAsStopped) {
    // Each pair holds the state the channel has when the monitor starts and the state sent
    // afterwards. Every round begins a new run, because the one before left the unit Idle.
    for (auto [first, then] : {std::pair{ProcessState::Stopped, ProcessState::Stopped},
                               std::pair{ProcessState::Running, ProcessState::Stopping},
                               std::pair{ProcessState::Starting, ProcessState::Stopped}}) {
        const std::uint64_t run = running_run();
        auto [tx, rx] = rt::watch(first);
        auto [settled_tx, settled_rx] = rt::watch(false);
        // Shows that an orderly stop is reported without asking for the exit report.
        bool asked = false;
        auto source = [&]() -> rt::Awaitable<std::optional<InfraExitReport>> {
            asked = true;
            co_return std::nullopt;
        };
        spawn_infra_death_monitor(context(), dns.id, *reg, run, rx, settled_rx, InfraPortHint{"DNS", 5353}, source);
        test::settle(io);
        tx.send(then);
        run_until_reported();
        EXPECT_TRUE(lifecycle().is<Lifecycle::Idle>()) << process::process_state_name(first);
        EXPECT_FALSE(asked);
    }
}

TEST_F(InfraDeathMonitor, KilledProcessIsCrashedWithItsSignalAndOneRetry) {
    const std::uint64_t run = running_run();
    auto [tx, rx] = rt::watch(ProcessState::Running);
    auto [settled_tx, settled_rx] = rt::watch(false);
    // The report has a signal but no exit code, which is why the expected failure below carries -1
    // as its code.
    auto source = []() -> rt::Awaitable<std::optional<InfraExitReport>> {
        co_return InfraExitReport{"address already in use", "listening\nlast line", std::nullopt, "SIGKILL"};
    };
    // No port hint (the reverse proxy): even an address-in-use text is a crash.
    spawn_infra_death_monitor(context(), dns.id, *reg, run, rx, settled_rx, std::nullopt, source);
    // Lets the monitor start before the clock moves, so that the 7s advance becomes the uptime it
    // reports.
    test::settle(io);
    clock.advance(io, 7s);
    // Settled is raised before the state changes, so when the monitor sees Errored there is no
    // output left to wait for.
    settled_tx.send(true);
    tx.send(ProcessState::Errored);
    run_until_reported();

    const Lifecycle after = lifecycle();
    const auto* failed = after.get_if<Lifecycle::Failed>();
    ASSERT_NE(failed, nullptr);
    // The text kept in the failure is the output tail, not the error text that stands first in the
    // report.
    EXPECT_EQ(failed->failure.kind, FailureKind::crashed_with_signal(-1, "SIGKILL", WireDuration::from_chrono(7s),
                                                                     "listening\nlast line"));
    EXPECT_EQ(failed->failure.remediations, std::vector<Remediation>{retry_of(dns.id)});
}

TEST_F(InfraDeathMonitor, RealProcessKilledBySignalIsCrashedWithItsLastOutput) {
    const std::uint64_t run = running_run();
    process::ProcessConfig config(process::ResolvedProgram(::tolvex::test::kTestChildPath), process::EnvMap{});
    config.args = {"out:serving", "hang"};
    auto [log_tx, log_rx] = rt::channel<logs::LogEntry>(4096);
    process::ManagedProcess proc(std::move(config), dns.id, "dns", log_tx, logs::LogOrigin::Process);
    ASSERT_TRUE(drive(io, proc.start())->has_value());
    // The exit is read when the monitor asks, not when the source is made, because at this point
    // the child is still running. The capture by reference requires proc to outlive the monitor's
    // use of it.
    auto source = [&proc]() -> rt::Awaitable<std::optional<InfraExitReport>> {
        auto exit = proc.exit_info();
        if (!exit) {
            co_return std::nullopt;
        }
        InfraExitReport report{proc.stderr_tail(), proc.output_tail(), exit->code, exit->signal};
        co_return report;
    };
    spawn_infra_death_monitor(context(), dns.id, *reg, run, proc.subscribe_state(), proc.subscribe_settled(),
                              std::nullopt, source);
    // The kill has to wait until the child's line has arrived; otherwise the tail could be empty
    // and the expected text would not match.
    const auto serving_deadline = std::chrono::steady_clock::now() + 60s;
    while (proc.output_tail().find("serving") == std::string::npos &&
           std::chrono::steady_clock::now() < serving_deadline) {
        test::settle(io);
        std::this_thread::sleep_for(10ms);
    }
    // The uptime is exactly 2s however long the loop above really took, because only this line
    // moves the fake clock.
    clock.advance(io, 2s);
    // SIGKILL cannot be caught or ignored, so the child is certain to end by this signal and not
    // through an exit code.
    ASSERT_EQ(::kill(static_cast<pid_t>(*proc.pid()), SIGKILL), 0);
    run_until_reported();

    const Lifecycle after = lifecycle();
    const auto* failed = after.get_if<Lifecycle::Failed>();
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->failure.kind,
              FailureKind::crashed_with_signal(-1, "SIGKILL", WireDuration::from_chrono(2s), "serving"))
        << failed->failure.kind.debug();
    EXPECT_EQ(failed->failure.remediations, std::vector<Remediation>{retry_of(dns.id)});
}

TEST_F(InfraDeathMonitor, DeathIsClassifiedFromTheExitReport) {
    const auto fake = write_fake_lsof(dir);
    // UDP has to be named here, since the fake lsof answers only for that protocol and port.
    const InfraPortHint hint{"DNS", 5353, process::PortProtocol::Udp};
    const auto three = WireDuration::from_chrono(3s);
    // The mixed case shows that the address-in-use text is matched without regard to case.
    const InfraExitReport in_use{"bind: Address Already In Use", "starting", 1, std::nullopt};
    struct Case {
        const char* name;
        std::optional<InfraExitReport> report;
        std::optional<InfraPortHint> hint;
        std::string lsof;
        FailureKind want;
    };
    // A port conflict needs both the message in the error output and a port hint; without either
    // the death is a plain crash. A missing lsof costs only the holder's details, not the
    // classification. With no exit report the code is -1 and the output is empty.
    const std::vector<Case> cases{
        {"in use with a holder", in_use, hint, fake.string(),
         FailureKind::port_in_use_with_holder("DNS", 5353, PortHolder{4321, "mdnsd", "ana", PortHolderSourceHint::Unknown})},
        {"in use, lsof missing", in_use, hint, (dir / "none").string(),
         FailureKind::PortInUse{"DNS", 5353, std::nullopt, std::nullopt}},
        {"in use without a hint", in_use, std::nullopt, fake.string(), FailureKind::crashed(1, three, "starting")},
        {"message only in the output", InfraExitReport{"", "address already in use", 2, std::nullopt}, hint,
         fake.string(), FailureKind::crashed(2, three, "address already in use")},
        {"no exit report", std::nullopt, hint, fake.string(), FailureKind::crashed(-1, three, "")},
    };
    for (const auto& c : cases) {
        const UnitFailure f = classify(c.report, c.hint, process::LsofOptions{c.lsof, 2s});
        EXPECT_EQ(f.kind, c.want) << c.name << ": " << f.kind.debug();
        EXPECT_EQ(f.remediations, std::vector<Remediation>{retry_of(dns.id)}) << c.name;
    }
}

TEST_F(InfraDeathMonitor, ClosedStateChannelReportsNothing) {
    const std::uint64_t run = running_run();
    // Settled is already true, so the silence expected below cannot come from a monitor that is
    // still waiting for it.
    auto [settled_tx, settled_rx] = rt::watch(true);
    {
        // The sender lives only in this block. Leaving the block closes the channel while its last
        // state is Running, which must not be taken for a death.
        auto [tx, rx] = rt::watch(ProcessState::Running);
        spawn_infra_death_monitor(context(), dns.id, *reg, run, rx, settled_rx, std::nullopt,
                                  []() -> rt::Awaitable<std::optional<InfraExitReport>> { co_return std::nullopt; });
        test::settle(io);
    }
    test::settle(io);
    EXPECT_TRUE(lifecycle().is<Lifecycle::Active>());
}

TEST_F(InfraDeathMonitor, MonitorOfAReplacedRunLeavesTheCurrentRunAlone) {
    const std::uint64_t old_run = running_run();
    auto [tx, rx] = rt::watch(ProcessState::Running);
    auto [settled_tx, settled_rx] = rt::watch(true);
    spawn_infra_death_monitor(context(), dns.id, *reg, old_run, rx, settled_rx, std::nullopt,
                              []() -> rt::Awaitable<std::optional<InfraExitReport>> { co_return std::nullopt; });
    test::settle(io);
    // A second run begins without the first being ended, so the old monitor is still watching its
    // channel when the run number changes.
    const std::uint64_t new_run = running_run();
    ASSERT_GT(new_run, old_run);

    tx.send(ProcessState::Errored);
    // No change is expected, so there is no condition to wait for. Twenty rounds of 5ms give a
    // stray report at least 100ms of real time to arrive.
    for (int i = 0; i < 20; ++i) {
        test::settle(io);
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(lifecycle().is<Lifecycle::Active>());
}

} // namespace
} // namespace tolvex::units
