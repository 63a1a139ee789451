// The project unit controller through the real unit registry, with real dev
// servers run by the real process supervision on the fixture Node.js: a
// start goes Idle -> Starting -> Active(Ready) and the server answers on its
// port; a SIGKILL is recorded as a crash and the registry starts the project
// again; dev servers that exit or never become ready fail the start with the
// failure that says why.

#include "core/frameworks/dev/cloudflare.hpp"
#include "core/frameworks/dev/registry.hpp"
#include "core/projects/runtime/controller.hpp"
#include "core/projects/runtime/readiness_monitor.hpp"
#include "core/toolchain/resolve.hpp"
#include "core/runtime/blocking.hpp"
#include "core/runtime/broadcast.hpp"
#include "core/units/registry/joins.hpp"
#include "core/units/event.hpp"
#include "core/units/registry/handle.hpp"
#include "support/eventually.hpp"
#include "support/free_port.hpp"
#include "support/io_threads.hpp"
#include "support/loopback_get.hpp"
#include "support/nobodys_listener.hpp"
#include "support/test_deps.hpp"
#include "support/tmp_dir.hpp"

#include "runtime_host.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>

namespace tolvex::projects {
namespace {

using namespace std::chrono_literals;
using test::RuntimeTestHost;
using test::TestProjectSpec;
using units::FailureKind;
using units::Lifecycle;
using units::Phase;
using units::UnitId;

// Drives a project controller through a live unit registry with Node.js child processes and checks
// what the registry records about them. The fixture runs an io context on background threads.
// SetUp spawns the registry on it and registers the controller, and each registry or host call is
// a coroutine that the test thread waits for through `runners->run`. A test describes a dev server
// in a spec, adds it to the host and the registry, starts it, then compares the unit record with
// the host's own view: pid, launch count, log lines. State changes that happen on their own are
// polled with `eventually`.
std::filesystem::path write_script(const std::filesystem::path& dir, const std::string& name, const std::string& body) {
    const auto path = dir / name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file, so the script is complete before Node.js opens it.
    std::ofstream(path) << body;
    return path;
}

// The line with "listening on" is printed from the listen callback, so the text that the ready
// pattern looks for appears after the port accepts connections. The port comes from PORT in the
// environment, so the server fails to come up where the spec's port is not passed on.
const char* const kHttpServer =
    "const http = require('http');\n"
    "const port = Number(process.env.PORT);\n"
    "http.createServer((q, s) => s.end('hello')).listen(port, '127.0.0.1', () => console.log('listening on ' + port));\n";

// Member order matters here: members are destroyed in reverse, and the monitors hold plain
// pointers to `clock` and `pool`, so both are declared before the host and the registry handle.
// `runners` comes after `io` because its threads run that context.
struct ProjectRuntimeThroughRegistry : ::testing::Test {
    const rt::RealClock clock;
    boost::asio::io_context io;
    rt::BlockingPool pool{1};
    ::tolvex::test::TmpDir dir;
    // Nothing here reads the receiver. Keeping it in the pair keeps the channel's receiving end
    // alive for as long as the host holds the sender.
    std::pair<process::LogSender, rt::Receiver<logs::LogEntry>> log_channel = rt::channel<logs::LogEntry>(8192);
    std::shared_ptr<RuntimeTestHost> host = std::make_shared<RuntimeTestHost>(log_channel.first);
    // Empty until SetUp, because a handle only comes out of spawning the registry.
    std::optional<units::RegistryHandle> reg;
    units::RegistryJoins joins;
    std::optional<::tolvex::test::IoThreads> runners;
    Uuid project = Uuid::new_v4();
    // The unit id wraps the project's uuid. Tests that loop over cases must replace both together,
    // or the host and the registry would be asked about different projects.
    UnitId unit{project};

    void SetUp() override {
        // The registry starts with an empty seed, so the units in a snapshot are those a test
        // registered itself. No thread runs `io` yet; the first `run` has to wait until `runners`
        // is filled below.
        auto [h, j] = units::RegistryHandle::spawn_with_seed(io.get_executor(), units::RegistrySeed{}, clock);
        reg.emplace(std::move(h));
        joins = std::move(j);
        runners.emplace(io);
        ProjectControllerOptions options;
        options.logs_dir = dir.path();
        // The context stores the addresses of `clock` and `pool`, not copies, so neither may go
        // away while a monitor can still run.
        options.monitors = death_monitor::MonitorContext{io.get_executor(), &clock, failure_mapping::PortProbe{&pool, {}}};
        auto controller = std::make_shared<const ProjectController>(host, *reg, std::move(options));
        // The registry reaches a project through the controller registered for its kind, so this
        // has to be done before a test starts a unit.
        ASSERT_TRUE(runners->run(reg->register_controller(units::UnitKind::Project, controller)).has_value());
    }
    void TearDown() override {
        // Teardown order matters. Stopping the dev servers and shutting down the registry are
        // coroutines that need the io threads, so the threads end after both. The pool is joined
        // last, when no coroutine is left running that could hand it work.
        runners->run(host->stop_all());
        runners->run(reg->shutdown());
        runners.reset();
        pool.join();
    }

    // Makes one project known to both sides: the host learns how to launch it, the registry gets
    // its unit record. Name and path are copied into `p` before the spec is moved to the host. The
    // host comes first, so the registry holds no unit that the host could not launch.
    void register_project(TestProjectSpec spec) {
        Project p;
        p.id = project;
        p.name = spec.name;
        p.path = spec.dir;
        host->add_project(project, std::move(spec));
        auto record = ProjectController::unit_for(p, dir / "projects", {});
        ASSERT_TRUE(runners->run(reg->register_unit(std::move(record))).has_value());
    }

    // Builds a spec that runs the given script with the fixture Node.js in the temporary
    // directory. The script is written as server.js on each call, so a second call replaces the
    // first one's script; tests with several cases finish one before building the next.
    TestProjectSpec node_project(const std::string& script_body, std::string ready = "listening on") {
        TestProjectSpec spec;
        spec.name = "my app";
        spec.dir = dir.path();
        spec.program = ::tolvex::test::fixture_node();
        spec.args = {write_script(dir.path(), "server.js", script_body).string()};
        spec.ready_pattern = std::move(ready);
        // The port is free when asked for but not reserved. Tests that connect to it copy it out
        // of the spec before the spec is moved away.
        spec.port = ::tolvex::test::free_port();
        return spec;
    }

    // Returns a copy of the record as it is now, and throws if the unit is not registered. A
    // pointer from `get_if` points into that copy, so code that reads through the pointer must
    // first keep the record in a variable.
    units::Unit unit_record() { return runners->run(reg->snapshot()).value().at(unit); }

    // True when the record says Ready and the host has a process whose pid differs from `pid`.
    // With nullopt, any running process will do. After a kill, passing the old pid matters: the
    // record may still say Ready for a moment, and only a new pid, say 4123 after 4100, proves
    // that a second process is up.
    bool ready_with_pid_other_than(std::optional<std::uint32_t> pid) {
        const units::Unit record = unit_record();
        const auto* active = record.lifecycle.get_if<Lifecycle::Active>();
        const auto now = host->pid_of(project);
        return active != nullptr && active->phase == Phase::Ready && now && now != pid;
    }
};

TEST_F(ProjectRuntimeThroughRegistry, NodeServerBecomesReadyAnswersAndRestartsAfterSigkill) {
    TestProjectSpec spec = node_project(kHttpServer);
    const std::uint16_t port = spec.port;
    register_project(std::move(spec));
    EXPECT_TRUE(unit_record().lifecycle.get_if<Lifecycle::Idle>() != nullptr);
    // Subscribed before the start, so the change to Starting cannot pass unseen.
    auto events = reg->subscribe();

    auto started = runners->run(reg->start_unit(unit));
    ASSERT_TRUE(started.has_value()) << started.error().user_message;
    std::vector<Phase> phases;
    // `try_recv` does not wait; the loop drains what has been queued by the time the start
    // returned. Changes to states other than Active are skipped, so `phases` holds just the
    // sequence of active phases.
    while (auto event = events.try_recv()) {
        if (const auto* change = std::get_if<units::UnitEvent::LifecycleChanged>(&event->value)) {
            if (const auto* active = change->next.template get_if<Lifecycle::Active>()) {
                phases.push_back(active->phase);
            }
        }
    }
    ASSERT_FALSE(phases.empty());
    EXPECT_EQ(phases.front(), Phase::Starting);
    EXPECT_TRUE(::tolvex::test::eventually([&] { return ready_with_pid_other_than(std::nullopt); }));
    EXPECT_EQ(::tolvex::test::loopback_status_line(port), "HTTP/1.1 200 OK");

    // The old pid is kept for two uses: as the target of the signal and as the value the restarted
    // process must differ from.
    const auto first_pid = host->pid_of(project);
    ASSERT_TRUE(first_pid.has_value());
    // SIGKILL cannot be caught, so the server gets no chance to exit with a status of its own and
    // its end must be seen as death by a signal.
    ASSERT_EQ(::kill(static_cast<pid_t>(*first_pid), SIGKILL), 0);

    // The registry records the crash and starts the project again at once.
    ASSERT_TRUE(::tolvex::test::eventually([&] { return ready_with_pid_other_than(first_pid); }));
    const auto record = unit_record();
    // The unit is Ready again at this point, yet the crash is still on the record: a successful
    // restart does not clear `last_failure`.
    ASSERT_TRUE(record.last_failure.has_value());
    const auto* crashed = record.last_failure->kind.get_if<FailureKind::Crashed>();
    ASSERT_NE(crashed, nullptr) << record.last_failure->user_message;
    // A process killed by a signal has no exit status, so the code reads -1 and the signal's name
    // tells what happened.
    EXPECT_EQ(crashed->exit_code, -1);
    EXPECT_EQ(crashed->signal, std::optional<std::string>("SIGKILL"));
    ASSERT_EQ(record.last_failure->remediations.size(), 1U);
    EXPECT_EQ(record.last_failure->remediations[0],
              units::Remediation(units::Remediation::Action{
                  "Retry", units::InternalAction(units::InternalAction::RetryUnit{unit}), false}));
    // The port is the one from the first run, so the restarted server took it over again after the
    // crash released it.
    EXPECT_EQ(::tolvex::test::loopback_status_line(port), "HTTP/1.1 200 OK");
    // One launch for the start and one for the restart. A third would mean that the project had
    // been started once more than the single crash explains.
    EXPECT_EQ(host->launches(), 2U);
    const auto lines = host->operational_lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "Process crashed — cleaned up route sub.test and released port " + std::to_string(port)),
              lines.end());

    // A stop takes the dev server down and is not a failure.
    auto stopped = runners->run(reg->stop_unit(unit));
    // The stop is waited for, so the two checks after it need no polling: the process is gone and
    // the port gives an empty status line.
    ASSERT_TRUE(stopped.has_value());
    EXPECT_EQ(host->pid_of(project), std::nullopt);
    EXPECT_EQ(::tolvex::test::loopback_status_line(port), "");
}

TEST_F(ProjectRuntimeThroughRegistry, DevServersThatDoNotComeUpFailTheStartWithTheirReason) {
    struct Case {
        const char* what;
        std::string script;
        std::chrono::seconds ready_timeout;
    };
    // Each script fails in a different way. The first two exit by themselves and get 90 seconds,
    // so the exit decides the outcome and not the timeout. The third stays alive without printing
    // or listening, and its one second keeps the wait short.
    const Case cases[] = {
        {"exit 0 before ready", "console.log('built');\n", 90s},
        {"port taken", "console.error('Error: listen EADDRINUSE: address already in use :::5173'); process.exit(1);\n", 90s},
        {"never ready", "setInterval(() => {}, 1000);\n", 1s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh id for each case gives it a unit of its own, so a failure left by the case
        // before cannot be mistaken for this one's.
        project = Uuid::new_v4();
        unit = UnitId(project);
        TestProjectSpec spec = node_project(c.script);
        spec.ready_timeout = c.ready_timeout;
        register_project(std::move(spec));
        auto started = runners->run(reg->start_unit(unit));
        ASSERT_FALSE(started.has_value());
        const units::UnitFailure& failure = started.error();
        const std::string what = c.what;
        if (what == "exit 0 before ready") {
            const auto* exited = failure.kind.get_if<FailureKind::ExitedBeforeReady>();
            ASSERT_NE(exited, nullptr) << failure.user_message;
            // Status 0 is still a failure before readiness: a command that builds and ends leaves
            // no server behind. The tail of its output is kept so that the user can see what ran.
            EXPECT_EQ(exited->exit_code, std::optional<std::int32_t>(0));
            EXPECT_NE(exited->output_tail.find("built"), std::string::npos);
            ASSERT_EQ(failure.remediations.size(), 2U);
            const auto* fix = failure.remediations[0].get_if<units::Remediation::Instruction>();
            ASSERT_NE(fix, nullptr);
            EXPECT_EQ(fix->label, "Fix the dev script in package.json");
        } else if (what == "port taken") {
            const auto* taken = failure.kind.get_if<FailureKind::PortInUse>();
            ASSERT_NE(taken, nullptr) << failure.user_message;
            EXPECT_EQ(taken->role, "dev-server");
            // 5173 is read from the message the script printed. It is not the spec's port, and the
            // script never tries to bind anything, so the output alone turns this exit into
            // PortInUse.
            EXPECT_EQ(taken->port, 5173);
        } else {
            const auto* timed_out = failure.kind.get_if<FailureKind::ReadinessTimeout>();
            ASSERT_NE(timed_out, nullptr) << failure.user_message;
            EXPECT_EQ(timed_out->check, "the dev server health check");
            // The script opens no socket, so there was no response to record and the timeout
            // reports none.
            EXPECT_EQ(timed_out->last_response, std::nullopt);
            EXPECT_EQ(failure.remediations.size(), 1U);
        }
        // Whatever failed, nothing of the run is left behind.
        EXPECT_EQ(host->pid_of(project), std::nullopt);
        // The failed start settles in Failed, unlike the crash of a server that had been ready,
        // which the registry follows with a restart.
        EXPECT_TRUE(unit_record().lifecycle.get_if<Lifecycle::Failed>() != nullptr);
    }
}

// A server that is ready, then exits with status 0 on its own when asked
// (GET /exit): an exit after readiness is a stop of the run, not a failure.
TEST_F(ProjectRuntimeThroughRegistry, ExitAfterReadinessIsReportedAsAStop) {
    // The reply is ended first and the exit put off with `setImmediate`, so the process ends after
    // the request handler has returned. Any other path gets the same reply and leaves the server
    // running.
    TestProjectSpec spec = node_project(
        "const http = require('http');\n"
        "const port = Number(process.env.PORT);\n"
        "const server = http.createServer((q, s) => { s.end('bye'); if (q.url === '/exit') setImmediate(() => process.exit(0)); });\n"
        "server.listen(port, '127.0.0.1', () => console.log('listening on ' + port));\n");
    const std::uint16_t port = spec.port;
    register_project(std::move(spec));
    ASSERT_TRUE(runners->run(reg->start_unit(unit)).has_value());

    // The request is written by hand because the path matters: only /exit ends the server. The
    // reply is not read; the test watches the unit record instead.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string request = "GET /exit HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    ::close(fd);

    // The unit was Active when the start returned, so Idle can only appear once the exit has been
    // noticed. That happens outside any call made here, hence the polling.
    ASSERT_TRUE(::tolvex::test::eventually([&] { return unit_record().lifecycle.get_if<Lifecycle::Idle>() != nullptr; }));
    EXPECT_FALSE(unit_record().last_failure.has_value());
    EXPECT_EQ(host->pid_of(project), std::nullopt);
    // Still one launch: a clean exit after readiness brings no restart, where the SIGKILL in the
    // first test did.
    EXPECT_EQ(host->launches(), 1U);
    const auto lines = host->operational_lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "Dev server exited externally — cleaned up route sub.test and released port " +
                            std::to_string(port)),
              lines.end());
}

// Linked services that do not resolve are each named on the project's log
// before the toolchain is settled, and the start goes on.
TEST_F(ProjectRuntimeThroughRegistry, StartWarnsAboutLinkedServicesThatDoNotResolve) {
    // One installed postgres and three links give one match and two misses. "postgres@16" finds
    // 16.2. "postgres@1" finds nothing, because 1 is compared with the whole component 16 and not
    // with its first digit. No redis is installed at all.
    TestProjectSpec spec = node_project(kHttpServer);
    services::InstalledService postgres;
    postgres.id = UnitId(Uuid::new_v4());
    postgres.name = "postgres";
    postgres.version = "16.2";
    spec.installed_services.services = {postgres};
    spec.services = {services::ServiceSpec::parse("postgres@16").value(),
                     services::ServiceSpec::parse("postgres@1").value(), services::ServiceSpec::parse("redis").value()};
    register_project(std::move(spec));

    ProjectControllerOptions options;
    options.logs_dir = dir.path();
    options.monitors = death_monitor::MonitorContext{io.get_executor(), &clock, failure_mapping::PortProbe{&pool, {}}};
    // This controller is called directly, so the recorded steps are those of `spawn_dev_server` by
    // itself. The server it launches is taken down by `stop_all` in TearDown.
    const ProjectController controller(host, *reg, std::move(options));
    ASSERT_TRUE(runners->run(controller.spawn_dev_server(unit)).has_value());
    // The whole list is compared, which fixes the order as well: both warnings come before
    // "prepare", in the order of the links, and the link that resolved adds no line.
    EXPECT_EQ(host->steps(),
              (std::vector<std::string>{
                  "Warn: Warning: failed to resolve service dependency postgres@1: no installed version of 'postgres' "
                  "matches '1'",
                  "Warn: Warning: failed to resolve service dependency redis: no versions of service 'redis' are "
                  "installed",
                  "prepare", "launch"}));
}

// The operations that start nothing: the unit record, a stop of a project
// that is not running, configuration changes and their dry run.
TEST_F(ProjectRuntimeThroughRegistry, UnitRecordStopAndChangesOfAProjectThatIsNotRunning) {
    Project p;
    p.id = project;
    p.name = "shop";
    // The record is built without the host or the registry, so this project stays unknown to both
    // for the rest of the test.
    const auto record = ProjectController::unit_for(p, dir / "projects", {UnitId(Uuid::new_v4())});
    // The project's id appears twice in the path, first as the project and then as the unit,
    // because a project's unit shares its uuid.
    EXPECT_EQ(record.data_dir, dir / "projects" / project.to_string() / "units" / project.to_string());
    EXPECT_EQ(record.kind, units::UnitKind::Project);
    EXPECT_EQ(record.display_name, "shop");
    ASSERT_EQ(record.depends_on.size(), 1U);
    EXPECT_EQ(record.depends_on[0].kind, units::EdgeKind::ServiceDependency);
    EXPECT_TRUE(record.lifecycle.get_if<Lifecycle::Idle>() != nullptr);

    ProjectControllerOptions options;
    options.logs_dir = dir.path();
    // More than any disk has: the dry run always finds too little room.
    options.disk_quota_mb = 4'000'000'000U;
    options.monitors = death_monitor::MonitorContext{io.get_executor(), &clock, failure_mapping::PortProbe{&pool, {}}};
    const ProjectController controller(host, *reg, std::move(options));

    // There is no process to stop, and that counts as success, so a caller need not check first
    // whether the project runs.
    EXPECT_TRUE(runners->run(controller.stop(unit)).has_value());
    // The same change is applied here and tried in the dry run below. Applying it succeeds even
    // with the impossible disk quota; the shortage is reported by the dry run.
    EXPECT_TRUE(runners->run(controller.apply_change(unit, units::ConfigChange(units::ConfigChange::SetPort{"http", 80})))
                    .has_value());
    const auto failures =
        runners->run(controller.dry_run_change(unit, units::ConfigChange(units::ConfigChange::SetPort{"http", 80})));
    ASSERT_EQ(failures.size(), 1U);
    EXPECT_TRUE(failures[0].kind.get_if<FailureKind::InsufficientDiskSpace>() != nullptr);
    // `rfind` with position 0 tests for a prefix. The amount of free space that follows depends on
    // the machine, so only the text before it is compared.
    EXPECT_EQ(failures[0].user_message.rfind("Log retention needs 4000000000 MB free; only ", 0), 0U)
        << failures[0].user_message;
}

// A dry run of a localhost port finds another user's listener there even
// where lsof, run as this user, lists none of that user's sockets (here an
// lsof that answers nothing), and finds a free port free.
TEST_F(ProjectRuntimeThroughRegistry, DryRunOfALocalhostPortSeesAnotherUsersListener) {
    ProjectControllerOptions options;
    options.logs_dir = dir.path();
    options.monitors = death_monitor::MonitorContext{io.get_executor(), &clock,
                                                     failure_mapping::PortProbe{&pool, {.program = "/bin/true"}}};
    const ProjectController controller(host, *reg, std::move(options));
    // Tries the port in both localhost modes and collects the PortInUse failures, leaving out
    // other kinds. A held port therefore gives two entries, one for each mode, and a free port
    // gives none.
    const auto port_failures = [&](std::uint16_t port) {
        std::vector<FailureKind::PortInUse> out;
        for (const auto mode : {units::AddressMode::Localhost, units::AddressMode::LocalhostTls}) {
            const auto failures = runners->run(
                controller.dry_run_change(unit, units::ConfigChange(units::ConfigChange::SetAddressMode{mode, port})));
            for (const auto& failure : failures) {
                if (const auto* in_use = failure.kind.get_if<FailureKind::PortInUse>()) {
                    out.push_back(*in_use);
                }
            }
        }
        return out;
    };

    // Kept in a named variable because the port is held only while this object lives; a temporary
    // would be gone before the probes run.
    const ::tolvex::test::NobodysListener server;
    ASSERT_NE(server.port(), 0);
    const auto held = port_failures(server.port());
    ASSERT_EQ(held.size(), 2U);
    for (const auto& in_use : held) {
        EXPECT_EQ(in_use.role, "localhost");
        EXPECT_EQ(in_use.port, server.port());
    }
    // The same probe must stay quiet on a free port, otherwise reporting each port as taken would
    // pass the checks above.
    EXPECT_TRUE(port_failures(::tolvex::test::free_port()).empty());
}

// The daemon's own start pipeline opens the run itself and leaves the
// outcome to the readiness monitor: a ready server is reported started for
// that run; one that never becomes ready is stopped and reported failed.
TEST_F(ProjectRuntimeThroughRegistry, ReadinessMonitorReportsTheOutcomeOfItsRun) {
    // The ready case gets 90 seconds so that a slow start of Node.js is not taken for a timeout.
    // The other must run into its limit, so it gets one second.
    const std::pair<const char*, std::chrono::seconds> cases[] = {{"ready", 90s}, {"never ready", 1s}};
    for (const auto& [what, timeout] : cases) {
        SCOPED_TRACE(what);
        project = Uuid::new_v4();
        unit = UnitId(project);
        const bool ready = std::string(what) == "ready";
        TestProjectSpec spec = node_project(ready ? kHttpServer : "setInterval(() => {}, 1000);\n");
        spec.ready_timeout = timeout;
        register_project(std::move(spec));
        // The host launches directly instead of through `start_unit`, so the registry knows
        // nothing of this process until the next two calls open a run and report it as starting.
        ASSERT_TRUE(runners->run(host->launch(project)).has_value());
        const std::uint64_t run = runners->run(reg->begin_run(unit)).value();
        ASSERT_TRUE(runners->run(reg->report_starting_for_run(unit, run)).has_value());
        // The monitor needs the process's readiness and state from the host, and these exist only
        // once the launch has succeeded.
        auto watches = runners->run(host->running_project(project));
        ASSERT_TRUE(watches.has_value());
        // Two run numbers go in: `watches->run` is the host's for the process, `run` is the
        // registry's from `begin_run`. They are counted separately and must not be swapped.
        readiness_monitor::spawn(io.get_executor(), host, *reg, unit, watches->run, run, watches->process.readiness,
                                 watches->process.state);
        if (ready) {
            EXPECT_TRUE(::tolvex::test::eventually([&] {
                const units::Unit record = unit_record();
                const auto* active = record.lifecycle.get_if<Lifecycle::Active>();
                return active != nullptr && active->phase == Phase::Ready;
            }));
        } else {
            ASSERT_TRUE(::tolvex::test::eventually(
                [&] { return unit_record().lifecycle.get_if<Lifecycle::Failed>() != nullptr; }));
            const units::Unit record = unit_record();
            const auto* failed = record.lifecycle.get_if<Lifecycle::Failed>();
            EXPECT_TRUE(failed->failure.kind.get_if<FailureKind::ReadinessTimeout>() != nullptr)
                << failed->failure.user_message;
            // Checked once, without polling: the process has to be gone by the time the failure
            // can be seen in the registry.
            EXPECT_EQ(host->pid_of(project), std::nullopt);
        }
    }
}

// Creates missing parent directories first, since opening a stream does not; worker/src does not
// exist before index.js is written. An existing file is replaced.
void write_project_file(const std::filesystem::path& path, std::string_view text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The cached Vite 7 project and a Worker under the cached Wrangler 4, each
// run with its framework's own dev command, become ready through the
// registry and answer on their ports.
TEST_F(ProjectRuntimeThroughRegistry, CachedViteAndWorkerProjectsBecomeReadyAndAnswer) {
    const auto vite_cache = ::tolvex::test::test_dep("projects/vite7");
    const auto wrangler_cache = ::tolvex::test::test_dep("projects/wrangler4");
    const auto vite_dir = dir / "vite7";
    std::filesystem::create_directories(vite_dir);
    // The project's own files are copied and node_modules is linked, which spares copying the
    // dependencies. Anything a tool writes below node_modules goes through the link into the
    // shared cache.
    std::filesystem::copy_file(vite_cache / "package.json", vite_dir / "package.json");
    std::filesystem::copy_file(vite_cache / "index.html", vite_dir / "index.html");
    std::filesystem::create_directory_symlink(vite_cache / "node_modules", vite_dir / "node_modules");
    const auto worker_dir = dir / "worker";
    write_project_file(worker_dir / "wrangler.jsonc",
                       R"({"name": "runtime-check", "main": "src/index.js", "compatibility_date": "2025-06-01"})");
    write_project_file(worker_dir / "src/index.js",
                       "export default { async fetch() { return new Response('worker'); } };\n");
    std::filesystem::create_directories(dir / "data");

    struct Case {
        const char* what;
        std::filesystem::path project_dir;
        std::string framework;
    };
    const Case cases[] = {{"vite", vite_dir, "vite"}, {"worker", worker_dir, "cloudflare-worker"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        project = Uuid::new_v4();
        unit = UnitId(project);
        const std::uint16_t port = ::tolvex::test::free_port();
        TestProjectSpec spec;
        spec.name = c.what;
        spec.dir = c.project_dir;
        spec.port = port;
        // The command is built when this callback is called, not here. The port, directory and
        // framework belong to one pass of the loop and are copied in; `dir` and `wrangler_cache`
        // outlive the loop and are captured by reference.
        spec.config = [&, port, project_dir = c.project_dir, framework = c.framework] {
            environment::ResolvedEnvironment env;
            // A short PATH and a HOME in the temporary directory keep the developer's own tools
            // and settings out of the result.
            env.daemon["PATH"] = "/usr/bin:/bin";
            env.daemon["HOME"] = dir.path().string();
            // The install root is two levels above the binary: /n/bin/node gives /n.
            const exec::InstalledNode node{node::NodeVersion{22, 0, 0},
                                           ::tolvex::test::fixture_node().parent_path().parent_path()};
            const toolchain::ToolContext tools(project_dir, env, node, dir / "data");
            const frameworks::FrameworkRegistry frameworks;
            std::optional<std::filesystem::path> wrangler;
            // Only the Worker gets the cached Wrangler; for Vite the path stays empty and its tool
            // is looked up from the project directory.
            if (framework == "cloudflare-worker") {
                wrangler = wrangler_cache;
            }
            const frameworks::Framework* chosen = frameworks.get(framework);
            EXPECT_NE(chosen, nullptr);
            auto config = chosen->build_dev_command(tools, frameworks::PackageManager::Npm, port, {},
                                                                       nullptr, wrangler, false);
            // EXPECT and not ASSERT, because ASSERT returns without a value and this lambda has to
            // return a config.
            EXPECT_TRUE(config) << config.error().display();
            config->env["HOME"] = dir.path().string();
            if (wrangler) {
                // Wrangler's inspector listens on 9229 by default: two Workers
                // of parallel test programs would fight over it.
                config->args.push_back("--inspector-port");
                config->args.push_back(std::to_string(::tolvex::test::free_port()));
            }
            return std::move(*config);
        };
        register_project(std::move(spec));
        auto started = runners->run(reg->start_unit(unit));
        ASSERT_TRUE(started.has_value()) << started.error().user_message;
        EXPECT_TRUE(::tolvex::test::eventually([&] { return ready_with_pid_other_than(std::nullopt); }));
        EXPECT_EQ(::tolvex::test::loopback_status_line(port), "HTTP/1.1 200 OK");
        // Each project is stopped before the next starts, so the two servers never run side by
        // side.
        auto stopped = runners->run(reg->stop_unit(unit));
        EXPECT_TRUE(stopped.has_value());
    }
}

} // namespace
} // namespace tolvex::projects
