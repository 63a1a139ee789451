/*
 * Boots the application object over prepared data directories and checks the units it registers,
 * the files it leaves and the lines it logs. Tests on the BootedApp fixture mostly adjust the boot
 * options, boot on the test's thread, inspect units or parts, and stop the object before they read
 * the log, because shutdown drains the writer. The BootRecovery tests run the recovery stage alone
 * and read its reports from standard error. Orphan cleanup and orphan selection are also called
 * directly, the former against real child processes.
 */
#include "core/app/boot.hpp"

#include "app_test_util.hpp"

#include "core/app/parts.hpp"
#include "core/settings/settings.hpp"
#include "core/dns/manager.hpp"
#include "core/helper_bridge/bootstrap.hpp"
#include "core/artifacts/kind.hpp"
#include "core/app/stages.hpp"
#include "core/platform/proc_info.hpp"
#include "core/proxy/controller.hpp"
#include "support/child_probe.hpp"
#include "support/fake_helper_bridge.hpp"
#include "support/files.hpp"
#include "support/stderr_capture.hpp"
#include "support/test_paths.hpp"
#include "support/tmp_dir.hpp"

#include "core/process/process_test_util.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace tolvex::app {
namespace {

namespace fs = std::filesystem;
using test::Reaped;
using test::spawn_session;
using test::wait_end;
using namespace std::chrono_literals;

using test::kDaemonId;
using test::kHelperId;

using Boot = test::BootedApp;

TEST_F(Boot, EmptyDirectoryYieldsTheDaemonAndHelperUnitsAndTheLayout) {
    auto app = boot_ok();
    const auto units = units_of(app);
    // The daemon, the helper, and the tunnel program's Download and Install
    // units, resting idle until the first `share` installs it: on a machine
    // that never shared, nothing is pending on them.
    ASSERT_EQ(units.size(), 4u);
    // Both ids are derived from the artifact kind, so the test can ask for these units directly,
    // with no search by name.
    for (const Uuid& id : {artifacts::install_unit_id(artifacts::App{"cloudflared"}),
                           artifacts::download_unit_id(artifacts::App{"cloudflared"})}) {
        const auto& artifact = units.at(units::UnitId(id));
        EXPECT_TRUE(artifact.lifecycle.is<units::Lifecycle::Idle>()) << artifact.display_name << " "
                                                                      << artifact.lifecycle.variant_name();
        EXPECT_EQ(artifact.display_name, "cloudflared");
    }
    const auto& daemon = units.at(kDaemonId);
    EXPECT_EQ(daemon.kind, units::UnitKind::Daemon);
    EXPECT_EQ(daemon.display_name, "Tolvex daemon");
    const auto& helper = units.at(kHelperId);
    EXPECT_EQ(helper.kind, units::UnitKind::HelperBootstrap);
    EXPECT_EQ(helper.display_name, "System helper");
    const auto* pending = helper.lifecycle.get_if<units::Lifecycle::Pending>();
    // The pointer is null unless the helper is pending, so the test has to end here before the
    // message is read.
    ASSERT_NE(pending, nullptr);
    EXPECT_EQ(pending->pending.user_message, "Not started yet.");

    // The helper's start fails as on a machine without the helper.
    auto started = test::block_on(io_, app.registry().start_unit(kHelperId));
    ASSERT_FALSE(started);
    EXPECT_TRUE(started.error().kind.is<units::FailureKind::HelperNotInstalled>()) << started.error().debug();

    // Stopping comes before the checks below because logged reads the stored file, which is
    // complete once the writer has drained.
    stop(app);
    struct stat st {};
    ASSERT_EQ(::stat(data_.c_str(), &st), 0);
    // The mask 07777 takes in the setuid, setgid and sticky bits too. The result 0700 therefore
    // says that the owner has full access, that group and others have none, and that no special
    // bit is set.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    for (const char* dir : {"units", "logs", "services", "wrangler", "runtimes/node", "apps/cloudflared"}) {
        EXPECT_TRUE(fs::is_directory(data_ / dir)) << dir;
    }
    EXPECT_TRUE(fs::exists(data_ / "units/registry.json"));
    // This is the file from which a later boot learns which process groups were left running, so a
    // run that ended in order must not leave one.
    EXPECT_FALSE(fs::exists(data_ / "running-pgids.json"));
    EXPECT_TRUE(logged(logs::LogLevel::Warn, "[environment] your account names no login shell, so Tolvex is using "
                                             "the environment it was started with"));
}

// The second boot meets the units that the first one saved. Their ids are fixed or derived from
// the artifact kind, so registering them again lands on the same four keys; an id made afresh at
// each boot would show up here as a fifth unit.
TEST_F(Boot, SecondBootOverTheSameDirectoryReRegistersTheDaemonUnit) {
    {
        // The inner scope destroys the first object before the second boot, so two objects do not
        // hold the same data directory at once.
        auto first = boot_ok();
        stop(first);
    }
    auto second = boot_ok();
    const auto units = units_of(second);
    EXPECT_EQ(units.size(), 4u);
    EXPECT_TRUE(units.contains(kDaemonId));
    stop(second);
}

// With dnsmasq the DNS resolver is a unit, idle; once dnsmasq is gone the
// unit kept from before goes too.
TEST_F(Boot, TheDnsUnitExistsExactlyWhileDnsmasqIsInstalled) {
    {
        auto o = options();
        o.infra_binaries = InfraBinaries{std::filesystem::path("/usr/sbin/dnsmasq"), std::nullopt};
        // With the system install, which the DNS resolver and the proxy need.
        o.helper_environment = helper_bridge::HelperEnvironment{[] { return false; }, [] { return true; }};
        auto app = boot_now(std::move(o));
        ASSERT_TRUE(app) << app.error().display();
        const auto units = units_of(*app);
        // units.at throws for an absent id, so presence is asserted before the lookups.
        ASSERT_TRUE(units.contains(dns::kDnsUnitId));
        EXPECT_EQ(units.at(dns::kDnsUnitId).display_name, "DNS resolver");
        EXPECT_TRUE(units.at(dns::kDnsUnitId).lifecycle.is<units::Lifecycle::Idle>());
        EXPECT_NE(app->parts().dns, nullptr);
        EXPECT_NE(app->parts().dns_controller, nullptr);
        stop(*app);
    }
    // The plain options bring no dnsmasq path, so this boot finds the resolver's unit in the saved
    // registry with no program to stand for, and has to drop it.
    auto second = boot_ok();
    EXPECT_FALSE(units_of(second).contains(dns::kDnsUnitId));
    EXPECT_EQ(second.parts().dns, nullptr);
    stop(second);
}

// With Caddy the reverse proxy is a unit (idle, nominal) driven by its
// controller over the proxy actor; without it the unit kept from before goes.
TEST_F(Boot, TheProxyUnitExistsExactlyWhileCaddyIsInstalled) {
    {
        auto o = options();
        // The path names nothing on disk. Registering the unit and starting its actor work from
        // the configured path and do not run the program, which is why the test gets by without
        // Caddy.
        o.infra_binaries = InfraBinaries{std::nullopt, std::filesystem::path("/nonexistent/caddy")};
        // With the system install, which the DNS resolver and the proxy need.
        o.helper_environment = helper_bridge::HelperEnvironment{[] { return false; }, [] { return true; }};
        auto app = boot_now(std::move(o));
        ASSERT_TRUE(app) << app.error().display();
        const auto units = units_of(*app);
        ASSERT_TRUE(units.contains(proxy::kReverseProxyUnitId));
        const units::Unit& unit = units.at(proxy::kReverseProxyUnitId);
        EXPECT_EQ(unit.display_name, "Reverse proxy");
        EXPECT_EQ(unit.kind, units::UnitKind::InfraProxy);
        EXPECT_TRUE(unit.lifecycle.is<units::Lifecycle::Idle>());
        EXPECT_EQ(unit.health, units::Health::nominal());
        // The optional is dereferenced for the snapshot further down, so an empty one has to end
        // the test here.
        ASSERT_TRUE(app->parts().proxy.has_value());
        ASSERT_NE(app->parts().proxy_controller, nullptr);
        // The actor answers: nothing runs yet.
        auto snapshot = test::block_on(io_, app->parts().proxy->snapshot());
        ASSERT_TRUE(snapshot) << snapshot.error().display();
        EXPECT_EQ(snapshot->process_state, process::ProcessState::Stopped);
        // The admin socket lies inside the data directory, so the paths of two daemons with
        // different data directories do not collide.
        EXPECT_EQ(snapshot->admin_socket, data_ / "caddy/admin.sock");
        // A stop of a proxy that never ran is clean.
        auto stopped = test::block_on(io_, app->registry().stop_unit(proxy::kReverseProxyUnitId));
        EXPECT_TRUE(stopped) << (stopped ? std::string() : stopped.error().debug());
        stop(*app);
    }
    auto second = boot_ok();
    EXPECT_FALSE(units_of(second).contains(proxy::kReverseProxyUnitId));
    EXPECT_FALSE(second.parts().proxy.has_value());
    stop(second);
}

TEST_F(Boot, CapturedEnvironmentIsLoggedAndKept) {
    const fs::path home = data_.parent_path() / "home";
    fs::create_directories(home);
    {
        std::ofstream profile(home / ".profile");
        // These are the 3 entries the log line counts: /a, /b and /usr/bin. The daemon's own PATH,
        // set below to /usr/bin, gives the 1.
        profile << "export PATH=/a:/b:/usr/bin\n";
    }
    auto o = options();
    // Both providers are replaced so that the outcome does not hang on the account that runs the
    // tests: /bin/sh stands in for the login shell, and HOME leads it to the .profile written
    // above. The options must already hold an environment, as it is dereferenced here.
    o.environment->login_shell_provider = [] { return std::optional<fs::path>("/bin/sh"); };
    o.environment->daemon_environment_provider = [home] {
        return environment::VarMap{{"HOME", home.string()}, {"PATH", "/usr/bin"}};
    };
    auto app = boot_now(std::move(o));
    ASSERT_TRUE(app) << app.error().display();
    stop(*app);
    EXPECT_TRUE(logged(logs::LogLevel::Info,
                       "[environment] read 3 PATH entries from your login shell (1 in the daemon's own)"));
    EXPECT_TRUE(fs::exists(data_ / "environment.json"));
}

TEST_F(Boot, CaddyDirectoryOfAnotherUserIsHandedToTheHelper) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "giving a directory to another user needs root";
    }
    fs::create_directories(data_ / "caddy");
    // Boot compares the directory's owner with the process's own uid, so a differing uid is what
    // makes it ask the helper.
    ASSERT_EQ(::chown((data_ / "caddy").c_str(), 65534, 65534), 0);
    const std::string asking = "[Tolvex] caddy data dir chown: " + (data_ / "caddy").string() +
                               " is uid=65534 (expected " + std::to_string(::getuid()) + "); asking helper to chown";

    // A machine without the helper.
    {
        auto absent = std::make_shared<test::FakeHelperBridge>();
        // The refusal must not end the boot: it still succeeds, and the failure turns into a
        // warning. Since nothing was changed, the directory keeps its foreign owner and the second
        // boot below has reason to ask again.
        absent->refuse(helper_bridge::HelperBridgeError::unavailable("xpc error: No such file or directory (os error 2)"));
        auto o = options();
        o.helper_bridge = absent;
        auto app = boot_now(std::move(o));
        ASSERT_TRUE(app);
        stop(*app);
        EXPECT_TRUE(logged(logs::LogLevel::Info, asking));
        EXPECT_TRUE(logged(logs::LogLevel::Warn,
                           "[Tolvex] caddy chown migration failed: helper unavailable: xpc error: No such file or "
                           "directory (os error 2). Proxy will fail on next start with a `ChownTolvexData` "
                           "remediation."));
    }
    // A helper that does it.
    auto bridge = std::make_shared<test::FakeHelperBridge>();
    auto o = options();
    o.helper_bridge = bridge;
    auto app = boot_now(std::move(o));
    ASSERT_TRUE(app);
    stop(*app);
    // The count is asserted before the first element is read. It also shows that one boot asks
    // once.
    ASSERT_EQ(bridge->chowns().size(), 1u);
    EXPECT_EQ(bridge->chowns()[0], std::make_pair(data_ / "caddy", ::getuid()));
    EXPECT_TRUE(logged(logs::LogLevel::Info,
                       "[Tolvex] caddy data dir chown succeeded; existing trusted root CA preserved"));
}

// A directory made by the test's process has that process's uid as its owner, so boot sees nothing
// to hand over. Unlike the test before, this one needs no root.
TEST_F(Boot, OwnCaddyDirectoryAsksNothing) {
    fs::create_directories(data_ / "caddy");
    auto bridge = std::make_shared<test::FakeHelperBridge>();
    auto o = options();
    o.helper_bridge = bridge;
    auto app = boot_now(std::move(o));
    ASSERT_TRUE(app);
    stop(*app);
    EXPECT_TRUE(bridge->chowns().empty());
}

TEST_F(Boot, ClosedRegistryFailsWithTheStepsMessage) {
    auto o = options();
    // The hook runs once the registry actor is up and ends it, so the next step that talks to the
    // registry is the first to fail. That step is setting the log sink, and its name leads the
    // error message.
    o.after_registry_spawn = [](units::RegistryHandle registry) -> rt::Awaitable<void> {
        co_await registry.shutdown();
    };
    auto app = boot_now(std::move(o));
    ASSERT_FALSE(app);
    EXPECT_EQ(app.error().display(), "registry log sink: registry actor unavailable (channel closed)");
}

// A project whose unit the registry refuses ends the boot with a message
// that names the project.
TEST_F(Boot, RefusedProjectUnitNamesTheProject) {
    projects::ProjectRegistry registry;
    projects::Project project;
    project.id = Uuid::new_v4();
    project.name = "shop";
    project.path = data_.parent_path() / "shop";
    project.framework_id = "vite";
    registry.projects.push_back(project);
    // Boot would make the directory itself, but projects.json has to be there beforehand, and
    // saving it needs the directory.
    fs::create_directories(data_);
    ASSERT_TRUE(registry.save(data_ / "projects.json"));

    auto o = options_with_idle_project_units();
    // A fresh random id that no unit bears. The edge added below points at it, and the registry
    // refuses a unit whose dependency it does not know.
    const units::UnitId missing{Uuid::new_v4()};
    // Just the unit factory is replaced; the idle controller set by the options helper stays in
    // place.
    o.project_units->unit_for = [this, missing](const projects::Project& p) {
        units::Unit unit = idle_project_unit(p);
        unit.depends_on.push_back(units::DependencyEdge{missing, units::EdgeKind::ServiceDependency});
        return unit;
    };
    auto app = boot_now(std::move(o));
    ASSERT_FALSE(app);
    // Only the start of the message is compared. The reason after the colon is the registry's own
    // and may be worded differently without breaking this test.
    EXPECT_TRUE(app.error().display().starts_with("register project unit shop (" + project.id.to_string() + "): "))
        << app.error().display();
}

// Builds one JSON object of the ledger by joining strings. The label is not escaped, so it must
// hold no quotes or backslashes. The start time is in microseconds, the unit in which
// process_start_time_us reports it.
std::string ledger_entry(pid_t pid, const std::string& label, std::uint64_t start_us) {
    return "{\"pid\":" + std::to_string(pid) + ",\"program\":\"" + std::string(test::kTestChildPath) +
           "\",\"label\":\"" + label + "\",\"start_time_us\":" + std::to_string(start_us) + "}";
}

// A recorded group is ended when its pid is alive with the recorded start time. The orphan's entry
// carries the time just measured, so it matches. The stranger's is 5'000'000 microseconds, or five
// seconds, too early, so its pid counts as reused and the process is left running.
TEST_F(Boot, ReapsGroupsAnEarlierDaemonLeftAndSparesReusedPids) {
    Reaped orphan(spawn_session({test::kTestChildPath, "write-pid:" + (tmp_ / "a.pid").string(), "hang"}));
    Reaped stranger(spawn_session({test::kTestChildPath, "write-pid:" + (tmp_ / "b.pid").string(), "hang"}));
    // The pid files show that both children are running the test program, so boot finds processes
    // that are fully started and not ones between fork and exec.
    ASSERT_TRUE(test::wait_for_file(tmp_ / "a.pid"));
    ASSERT_TRUE(test::wait_for_file(tmp_ / "b.pid"));
    const auto orphan_start = platform::process_start_time_us(static_cast<std::uint32_t>(orphan.pid));
    const auto stranger_start = platform::process_start_time_us(static_cast<std::uint32_t>(stranger.pid));
    ASSERT_TRUE(orphan_start && stranger_start);
    fs::create_directories(data_);
    // The stranger's recorded start time is another process's: its pid was reused.
    std::ofstream(data_ / "running-pgids.json")
        << "[" << ledger_entry(orphan.pid, "dev server", *orphan_start) << ","
        << ledger_entry(stranger.pid, "old", *stranger_start - 5'000'000) << "]";

    auto app = boot_ok();
    // The child does not ignore SIGTERM, so the first signal ends it and no stronger one is
    // needed.
    EXPECT_EQ(wait_end(orphan.pid), SIGTERM);
    int status = 0;
    // With WNOHANG, waitpid returns 0 for a child that has not ended; had the stranger been
    // killed, its pid would come back instead.
    EXPECT_EQ(::waitpid(stranger.pid, &status, WNOHANG), 0);
    EXPECT_FALSE(fs::exists(data_ / "running-pgids.json"));
    // Neither the reaped entry nor the spared one is carried over: the new daemon's ledger starts
    // empty.
    EXPECT_TRUE(app.process_ledger()->entries().empty());
    stop(app);
    EXPECT_TRUE(logged(logs::LogLevel::Warn,
                       "[daemon] Reaped 1 orphaned process group(s) from a previous session: dev server (pid " +
                           std::to_string(orphan.pid) + ")"));
}

TEST_F(Boot, CorruptLedgerIsRemovedWithoutReaping) {
    fs::create_directories(data_);
    ASSERT_TRUE(settings::AppSettings{}.save(data_ / "config.json"));
    // Text that does not parse names no group to end, so boot drops the file and goes on. If the
    // damage ended the boot, boot_ok would record a failure and throw.
    std::ofstream(data_ / "running-pgids.json") << "{not json";
    auto app = boot_ok();
    EXPECT_FALSE(fs::exists(data_ / "running-pgids.json"));
    stop(app);
}

TEST_F(Boot, OrphanedCaddyOfThisDataDirectoryIsEnded) {
    // The "Caddy program" is a copy of the test child inside the data
    // directory's caddy directory, so its command line names that directory.
    const fs::path caddy = data_ / "caddy/caddy";
    const fs::path elsewhere = tmp_ / "other/caddy";
    for (const auto& p : {caddy, elsewhere}) {
        fs::create_directories(p.parent_path());
        fs::copy_file(test::kTestChildPath, p);
    }
    // Ignoring SIGTERM forces the cleanup to go on to SIGKILL, which both the wait status and the
    // log message below have to show.
    Reaped stubborn(spawn_session({caddy.string(), "ignore-term", "write-pid:" + (tmp_ / "a.pid").string(), "hang"}));
    Reaped other(spawn_session({elsewhere.string(), "write-pid:" + (tmp_ / "b.pid").string(), "hang"}));
    // Without this wait a SIGTERM could arrive before the child ignores it, and the child would
    // end by that signal instead of SIGKILL.
    ASSERT_TRUE(test::wait_for_file(tmp_ / "a.pid"));
    ASSERT_TRUE(test::wait_for_file(tmp_ / "b.pid"));

    test::LogSink log;
    test::block_on(io_, cleanup_orphan_caddy(caddy, data_ / "caddy", log.sender(), clock_, 10ms));
    EXPECT_EQ(wait_end(stubborn.pid), SIGKILL);
    int status = 0;
    EXPECT_EQ(::waitpid(other.pid, &status, WNOHANG), 0);
    const auto& entries = log.drain();
    ASSERT_EQ(entries.size(), 1u);
    const std::string pid = std::to_string(stubborn.pid);
    EXPECT_EQ(entries[0].message, "Cleaned up 1 orphan Caddy process(es) from a previous session: [" + pid +
                                      "] \u2014 SIGKILL escalation for [" + pid + "]");
    EXPECT_EQ(entries[0].level, logs::LogLevel::Warn);
    // The entry bears Caddy's own id and not the nil one, so it belongs to that unit's log and
    // would not turn up in infra_log.
    EXPECT_EQ(entries[0].project_id, Uuid::from_u64_pair(0, 2));
    EXPECT_EQ(entries[0].project_name, "caddy");
}

// Linux lists each thread of the process as a directory under /proc/self/task, with its name in
// comm. The kernel keeps at most 15 characters of a thread name; both names here have 14, so they
// can be compared whole. A thread that ends during the scan gives an empty name, which matches
// neither.
bool store_threads_left() {
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream in(task.path() / "comm");
        std::string name;
        std::getline(in, name);
        if (name == "tolvex-capture" || name == "tolvex-console") {
            return true;
        }
    }
    return false;
}

TEST_F(Boot, ShutdownKeepsEveryLineQueuedBeforeIt) {
    auto tolvex = boot_ok();
    // More than the writer's queue holds: the pump is still handing lines
    // over when the queue empties.
    constexpr int kLines = 1200;
    // Lines are handed over without waiting for the writer, so a backlog is still on its way when
    // the shutdown begins.
    for (int i = 0; i < kLines; ++i) {
        try_log_infra_via(tolvex.log_sender(), logs::LogLevel::Info, "queued " + std::to_string(i));
    }
    // Capturing starts before the shutdown, so that a complaint made during the teardown is
    // caught; the test expects none.
    test::StderrCapture err;
    stop(tolvex);
    std::vector<std::string> queued;
    for (const auto& e : infra_log()) {
        if (e.message.rfind("queued ", 0) == 0) {
            queued.push_back(e.message);
        }
    }
    // The count is asserted first because back() must not be called on an empty vector. With 1200
    // lines the last one reads "queued 1199", so neither the tail nor a line in between was lost.
    ASSERT_EQ(queued.size(), static_cast<std::size_t>(kLines));
    EXPECT_EQ(queued.back(), "queued " + std::to_string(kLines - 1));
    EXPECT_TRUE(err.lines().empty());
}

// A registry that had already ended when the teardown signals it is said
// on standard error; the teardown goes on to its end.
TEST_F(Boot, AnUnansweredRegistryShutdownIsReported) {
    auto tolvex = boot_ok();
    // This ends the registry and waits for its answer, so the signal sent by the teardown is
    // certain to find a closed channel.
    ASSERT_TRUE(test::block_on(io_, tolvex.registry().shutdown()));
    test::StderrCapture err;
    stop(tolvex);
    const auto lines = err.lines();
    // The line is searched for among the captured ones, so other output on standard error does not
    // fail the test.
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "[Tolvex] registry shutdown signal failed: registry actor unavailable (channel closed)"),
              lines.end())
        << ::testing::PrintToString(lines);
}

TEST_F(Boot, ReleaseLeavesNoStoreThread) {
    // The object is released once after a shutdown and once without any, as when an owner lets go
    // of it early; in both cases its destruction alone has to end the threads.
    for (const bool orderly : {true, false}) {
        SCOPED_TRACE(orderly ? "after shutdown" : "released directly");
        {
            auto app = boot_ok();
            // The threads name themselves once they run.
            for (int i = 0; i < 4000 && !store_threads_left(); ++i) {
                // Gives the threads up to 4000 times 5 ms, or 20 seconds, to appear under their
                // names.
                std::this_thread::sleep_for(5ms);
            }
            // Proves that the scan can see the threads; otherwise the check after the release
            // would also pass if their names had changed.
            EXPECT_TRUE(store_threads_left());
            if (orderly) {
                stop(app);
            }
        }
        // Releasing the last store handles joins their threads.
        EXPECT_FALSE(store_threads_left());
    }
}

TEST(BootRecovery, PreparesTheDirectoryAndReportsWhatItCannotSweep) {
    test::TmpDir tmp;
    const fs::path data = tmp / "d";
    fs::create_directories(data / "units");
    // A temporary file of an interrupted write. The sweep has to remove it and leave registry.json
    // beside it alone.
    std::ofstream(data / "units/.x.tmp") << "x";
    std::ofstream(data / "units/registry.json") << "{}";
    std::ofstream(data / "config.json") << R"({"port_range_start":65500})";
    // Listing a regular file as a directory fails with ENOTDIR, error 20 on Linux. The stage
    // reports that and still succeeds, because a failed sweep leaves nothing worse than stray
    // files.
    std::ofstream(data / "services") << "not a directory";

    test::StderrCapture err;
    boost::asio::io_context io;
    rt::RealClock clock;
    rt::BlockingPool pool(1);
    // The pool and the clock are passed by address, so they are declared earlier and outlive the
    // recovered state.
    auto recovered = Recovered::init(BootRuntime{io.get_executor(), &pool, &clock}, data, std::nullopt, {});
    ASSERT_TRUE(recovered) << recovered.error().display();
    EXPECT_FALSE(fs::exists(data / "units/.x.tmp"));
    EXPECT_TRUE(fs::exists(data / "units/registry.json"));
    EXPECT_EQ(recovered->base.port_pool.start(), 65500);
    // Starting from the configured 65500, the range is cut off at 65535, the highest port number
    // there is.
    EXPECT_EQ(recovered->base.port_pool.end(), 65535);
    const auto lines = err.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "[persistence] orphan-tmp sweep of " + (data / "services").string() +
                            " failed: Not a directory (os error 20)"),
              lines.end());

    // A regular file where the runtimes directory belongs.
    const fs::path broken = tmp / "e";
    fs::create_directories(broken);
    ASSERT_TRUE(settings::AppSettings{}.save(broken / "config.json"));
    std::ofstream(broken / "runtimes") << "x";
    auto failed = Recovered::init(BootRuntime{io.get_executor(), &pool, &clock}, broken, std::nullopt, {});
    // A runtimes directory that cannot be used ends the stage, unlike the failed sweep above,
    // which was merely reported.
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().display().starts_with("node error: ")) << failed.error().display();
}

// The steps build on each other: at first no program exists at any of the places, then the
// bundle's program appears, then the system-wide one. Each stage changes which rule applies to
// bin/tolvex, so the blocks cannot be reordered.
TEST(BootRecovery, PrunesAndRepairsTheFallbackProgramCopy) {
    test::TmpDir tmp;
    boost::asio::io_context io;
    rt::RealClock clock;
    rt::BlockingPool pool(1);
    // All the places lie in the temporary directory, so a copy installed on the machine has no
    // influence on the result.
    cli_location::Places places{tmp / "sys/bin/tolvex", tmp / "link/tolvex", tmp / "opt/tolvex",
                                tmp / "opt/tolvex/resources/bin/tolvex"};
    // Runs one whole recovery stage and returns the lines with the CLI prefix, so that reports on
    // other matters do not disturb the exact comparisons. The capture is made anew in each call
    // and holds the lines of that run alone.
    auto boot = [&](const fs::path& data, const cli_location::Places& with) {
        test::StderrCapture err;
        BootOverrides overrides;
        overrides.cli_places = with;
        auto recovered = Recovered::init(BootRuntime{io.get_executor(), &pool, &clock}, data, std::nullopt,
                                         std::move(overrides));
        EXPECT_TRUE(recovered) << recovered.error().display();
        std::vector<std::string> cli_lines;
        for (const auto& line : err.lines()) {
            if (line.starts_with("[tolvex-cli]")) {
                cli_lines.push_back(line);
            }
        }
        return cli_lines;
    };
    using Lines = std::vector<std::string>;

    // Each directory is an older install's: its settings, and what it left
    // in bin/.
    const auto older_install = [](const fs::path& data) {
        fs::create_directories(data);
        // ASSERT_TRUE returns from the enclosing function, which must return void, so this lambda
        // has no result. A failure leaves the lambda and not the test.
        ASSERT_TRUE(settings::AppSettings{}.save(data / "config.json"));
    };

    // An older layout's wrapper with nothing to replace it goes.
    older_install(tmp / "a");
    fs::create_directories(tmp / "a/bin");
    std::ofstream(tmp / "a/bin/tolvex") << "#!/bin/sh\nexec old \"$@\"\n";
    EXPECT_EQ(boot(tmp / "a", places), (Lines{"[tolvex-cli] removed the pre-split CLI wrapper (no payload to replace it)"}));
    // symlink_status does not follow links, so even a dangling link left behind would count as
    // existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "a/bin/tolvex")));

    // A link into the bundle becomes a real copy of the bundle's program.
    fs::create_directories(places.app_bundle_cli.parent_path());
    // The literal is split because E is a hexadecimal digit and would otherwise be read as part of
    // the escape.
    std::ofstream(places.app_bundle_cli) << "\x7f" "ELF payload";
    fs::create_directories(tmp / "b/bin");
    fs::create_symlink(places.app_bundle_cli, tmp / "b/bin/tolvex");
    EXPECT_EQ(boot(tmp / "b", places), (Lines{"[tolvex-cli] replaced the pre-split CLI wrapper with a real copy"}));
    // Following the link would find a regular file with the same bytes, so the test looks at the
    // entry itself to tell a real copy from a link.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(tmp / "b/bin/tolvex")));
    EXPECT_EQ(test::read_text(tmp / "b/bin/tolvex"), "\x7f" "ELF payload");

    // Once the system-wide copy exists the per-user copy is superseded.
    fs::create_directories(places.system_cli.parent_path());
    std::ofstream(places.system_cli) << "system";
    EXPECT_EQ(boot(tmp / "b", places), (Lines{"[tolvex-cli] removed the superseded fallback CLI copy"}));
    EXPECT_FALSE(fs::exists(tmp / "b/bin/tolvex"));
    // A further run finds nothing to remove and says nothing, so the notice does not return at
    // every start.
    EXPECT_EQ(boot(tmp / "b", places), Lines{});

    // Failures are reported and the stage goes on: a directory that cannot
    // be removed, and a file where the bin directory belongs.
    older_install(tmp / "c");
    // The system-wide copy exists by now, so the stage tries to remove bin/tolvex. As a directory
    // with something in it, it resists a removal that does not recurse, with ENOTEMPTY, error 39.
    fs::create_directories(tmp / "c/bin/tolvex/x");
    EXPECT_EQ(boot(tmp / "c", places),
              (Lines{"[tolvex-cli] could not remove the fallback CLI copy: Directory not empty (os error 39)"}));
    older_install(tmp / "e");
    std::ofstream(tmp / "e/bin") << "x";
    // With nothing at any of the places there is no superseding copy, so the stage takes the
    // repair path. There bin, being a file, cannot be entered.
    EXPECT_EQ(boot(tmp / "e", cli_location::Places{tmp / "none", tmp / "none", tmp / "none", tmp / "none"}),
              (Lines{"[tolvex-cli] could not repair the pre-split CLI wrapper: Not a directory (os error 20)"}));
}

TEST(BootRecovery, RefreshesAndRewritesTheProjectRegistry) {
    test::TmpDir tmp;
    boost::asio::io_context io;
    rt::RealClock clock;
    rt::BlockingPool pool(1);
    auto init = [&](const fs::path& data) {
        return Recovered::init(BootRuntime{io.get_executor(), &pool, &clock}, data, std::nullopt, {});
    };

    // A new data directory starts with an empty registry on disk.
    auto fresh = init(tmp / "new");
    ASSERT_TRUE(fresh) << fresh.error().display();
    EXPECT_TRUE(fresh->base.projects.projects.empty());
    EXPECT_TRUE(fs::exists(tmp / "new/projects.json"));
    EXPECT_TRUE(fresh->base.projects_stamp);

    // One project renamed in its package.json, one whose directory is gone:
    // the first is refreshed, the second stays registered as it was.
    const fs::path data = tmp / "d";
    const fs::path web = tmp / "web";
    fs::create_directories(web);
    // The name here differs from the registered "old-name", and that difference is what the
    // refresh has to pick up.
    test::write_text(web / "package.json", R"({"name":"web","devDependencies":{"vite":"7.0.0"}})");
    projects::ProjectRegistry registry;
    for (const auto& [dir, name, id] : {std::tuple{web, "old-name", 1}, std::tuple{tmp / "gone", "gone", 2}}) {
        projects::Project p;
        p.id = Uuid::from_u64_pair(0x3000, id);
        p.path = dir;
        p.name = name;
        p.subdomain = name;
        p.framework_id = "vite";
        registry.projects.push_back(p);
    }
    fs::create_directories(data);
    ASSERT_TRUE(registry.save(data / "projects.json"));
    auto recovered = init(data);
    ASSERT_TRUE(recovered) << recovered.error().display();
    const auto& loaded = recovered->base.projects.projects;
    // The size is asserted before indexing. The order is that of the saved file, so index 0 is the
    // project with the package.json.
    ASSERT_EQ(loaded.size(), 2U);
    EXPECT_EQ(loaded[0].name, "web");
    EXPECT_EQ(loaded[1].name, "gone");
    // Compares the file with the state in memory: the new name has to be written back, or the next
    // start would read the old one again.
    EXPECT_EQ(projects::ProjectRegistry::load(data / "projects.json"), recovered->base.projects);

    // projects.json that cannot be written ends the stage.
    const fs::path blocked = tmp / "b";
    // A directory in the file's place defeats the write even under root, which permission bits
    // would not stop.
    fs::create_directories(blocked / "projects.json");
    ASSERT_TRUE(settings::AppSettings{}.save(blocked / "config.json"));
    auto failed = init(blocked);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().display().starts_with("project error: IO error: ")) << failed.error().display();
}

// Only download and install units can be orphans. The service and the project are missing from the
// set of ids to keep as well, yet they are not selected. The result follows the map's order by id,
// so number 1, the download, comes before number 2, the install.
TEST(BootRegistration, SelectArtifactOrphans) {
    std::map<units::UnitId, units::Unit> units;
    auto add = [&](std::uint64_t n, units::UnitKind kind) {
        units::Unit u;
        u.id = units::UnitId(Uuid::from_u64_pair(1, n));
        u.kind = kind;
        units.emplace(u.id, u);
        return u.id;
    };
    const auto download = add(1, units::UnitKind::Download);
    const auto install = add(2, units::UnitKind::Install);
    add(3, units::UnitKind::Service);
    add(4, units::UnitKind::Project);

    EXPECT_TRUE(select_artifact_orphans(units, {download, install}).empty());
    EXPECT_EQ(select_artifact_orphans(units, {}), (std::vector<units::UnitId>{download, install}));
    EXPECT_EQ(select_artifact_orphans(units, {install}), (std::vector<units::UnitId>{download}));
}

// The machine: whether a helper process runs, whether the system install
// (the application root) is there, whether systemd runs.
helper_bridge::HelperEnvironment machine(bool helper_process, bool system_installed, bool systemd = true) {
    // The answers are captured by value, so the probes remain valid after this function has
    // returned.
    return helper_bridge::HelperEnvironment{[helper_process] { return helper_process; },
                                            [system_installed] { return system_installed; },
                                            [systemd] { return systemd; }};
}

// Looks at the unit's direct edges by target alone: the kind of edge does not matter, and a
// dependency reached through another unit does not count.
bool depends_on(const units::Unit& unit, const units::UnitId& on) {
    for (const auto& edge : unit.depends_on) {
        if (edge.target == on) {
            return true;
        }
    }
    return false;
}

// The network front comes with the system install: dnsmasq and Caddy on the
// PATH alone give neither unit, and no fixed edge is requested, so projects
// start without a helper. With the install, every edge is requested as
// written: DNS and the proxy on the helper, the proxy on DNS, and each
// project on the proxy and DNS.
TEST_F(Boot, TheNetworkFrontAndItsEdgesExistExactlyWithTheSystemInstall) {
    projects::ProjectRegistry registry;
    projects::Project project;
    project.id = Uuid::new_v4();
    project.name = "shop";
    project.path = data_.parent_path() / "shop";
    project.framework_id = "vite";
    fs::create_directories(project.path);
    registry.projects.push_back(project);
    fs::create_directories(data_);
    ASSERT_TRUE(registry.save(data_ / "projects.json"));
    const units::UnitId shop(project.id);
    const InfraBinaries both{fs::path("/usr/sbin/dnsmasq"), fs::path("/nonexistent/caddy")};

    // Both rounds use the same data directory, without the install first. The second boot thus
    // meets a saved shop unit that has no edges and has to give it two, as when the system install
    // is added to a machine already in use.
    for (const bool installed : {false, true}) {
        SCOPED_TRACE(installed ? "system install" : "no system install");
        auto o = options_with_idle_project_units();
        o.infra_binaries = both;
        o.helper_environment = machine(false, installed);
        // Without a running helper the edges must still be requested: they depend on the install
        // being there, not on the helper answering.
        o.helper_bridge = std::make_shared<test::FakeHelperBridge>();
        auto app = boot_now(std::move(o));
        ASSERT_TRUE(app) << app.error().display();
        const auto units = units_of(*app);
        ASSERT_TRUE(units.contains(shop));
        ASSERT_TRUE(units.contains(kHelperId));
        EXPECT_EQ(units.contains(dns::kDnsUnitId), installed);
        EXPECT_EQ(units.contains(proxy::kReverseProxyUnitId), installed);
        EXPECT_EQ(app->parts().dns != nullptr, installed);
        EXPECT_EQ(app->parts().proxy.has_value(), installed);
        if (!installed) {
            EXPECT_TRUE(units.at(shop).depends_on.empty());
            EXPECT_TRUE(units.at(kHelperId).depends_on.empty());
            // A project's unit-driven start needs nothing else.
            auto driven = test::block_on(io_, app->registry().start_unit(shop));
            EXPECT_TRUE(driven) << driven.error().debug();
        } else {
            EXPECT_TRUE(depends_on(units.at(dns::kDnsUnitId), kHelperId));
            EXPECT_TRUE(depends_on(units.at(proxy::kReverseProxyUnitId), kHelperId));
            EXPECT_TRUE(depends_on(units.at(proxy::kReverseProxyUnitId), dns::kDnsUnitId));
            EXPECT_TRUE(depends_on(units.at(shop), proxy::kReverseProxyUnitId));
            EXPECT_TRUE(depends_on(units.at(shop), dns::kDnsUnitId));
            // Exactly two: the helper is reached through the proxy and DNS, so the project has no
            // edge of its own to it.
            EXPECT_EQ(units.at(shop).depends_on.size(), 2U);
        }
        stop(*app);
    }
}

// With the system install but no helper running, a project's unit-driven
// start stops at the helper, and says what the helper needs: its socket
// unit started. The failure passes down the chain as one cause, said once.
TEST_F(Boot, WithoutARunningHelperAProjectStartNamesTheHelpersOwnRemedy) {
    projects::ProjectRegistry registry;
    projects::Project project;
    project.id = Uuid::new_v4();
    project.name = "shop";
    project.path = data_.parent_path() / "shop";
    project.framework_id = "vite";
    fs::create_directories(project.path);
    registry.projects.push_back(project);
    fs::create_directories(data_);
    ASSERT_TRUE(registry.save(data_ / "projects.json"));
    const units::UnitId shop(project.id);

    auto absent = std::make_shared<test::FakeHelperBridge>();
    // Calls to the bridge are refused, as they would be where no helper listens, so the helper's
    // start fails and everything that depends on it is held back.
    absent->refuse(helper_bridge::HelperBridgeError::unavailable("xpc error: No such file or directory (os error 2)"));
    auto o = options_with_idle_project_units();
    o.infra_binaries = InfraBinaries{fs::path("/usr/sbin/dnsmasq"), fs::path("/nonexistent/caddy")};
    // The third answer, that systemd runs, stays at its default of true; the systemctl command
    // expected below goes with it.
    o.helper_environment = machine(false, true);
    o.helper_bridge = absent;
    auto app = boot_now(std::move(o));
    ASSERT_TRUE(app) << app.error().display();

    auto started = test::block_on(io_, app->registry().start_unit(shop));
    ASSERT_FALSE(started);
    const units::UnitFailure& failure = started.error();
    // The message names the helper, where the chain broke, and not the proxy or DNS that stand
    // between it and the project.
    EXPECT_EQ(failure.user_message, "System helper is down, so shop can't start until it recovers.");
    std::vector<std::string> commands;
    // Remediations of other kinds and instructions without a command are passed over. Comparing
    // the whole list with a single command shows that the remedy is not repeated for each unit on
    // the way.
    for (const auto& remediation : failure.remediations) {
        if (const auto* i = remediation.get_if<units::Remediation::Instruction>(); i && i->suggested_command) {
            commands.push_back(*i->suggested_command);
        }
    }
    EXPECT_EQ(commands, std::vector<std::string>{"sudo systemctl enable --now tolvex-helper.socket"});

    // The helper's own failure says the same, and what its dependents show
    // names the cause once.
    const auto helper = units_of(*app).at(kHelperId);
    ASSERT_TRUE(helper.lifecycle.is<units::Lifecycle::Failed>());
    EXPECT_TRUE(helper.lifecycle.get_if<units::Lifecycle::Failed>()->failure.kind.is<units::FailureKind::HelperNotInstalled>());
    // The dependents may record their failure after the start has already answered, so the test
    // looks up to 200 times, 10 ms apart, about 2 seconds in all. Each units_of call also runs the
    // io_context, which sleeping alone would not do.
    for (int i = 0; i < 200; ++i) {
        const auto units = units_of(*app);
        if (units.at(shop).last_failure && units.at(proxy::kReverseProxyUnitId).last_failure) {
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    for (const auto& [id, unit] : units_of(*app)) {
        if (unit.last_failure) {
            // A doubled prefix would arise if a unit wrapped a message that its own dependency had
            // already wrapped, as could happen from the helper over the proxy to the project.
            EXPECT_EQ(unit.last_failure->user_message.find("Stopped because Stopped because"), std::string::npos)
                << unit.display_name << ": " << unit.last_failure->user_message;
        }
    }
    stop(*app);
}

} // namespace
} // namespace tolvex::app
