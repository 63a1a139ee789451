#include "core/process/process.hpp"

#include "core/logs/redact.hpp"
#include "core/base/json.hpp"
#include "core/process/process_ledger.hpp"
#include "core/runtime/blocking.hpp"
#include "support/child_probe.hpp"
#include "support/fake_clock.hpp"
#include "support/files.hpp"
#include "support/io_threads.hpp"
#include "support/test_paths.hpp"
#include "support/tmp_dir.hpp"

#include "process_test_util.hpp"

#include <fmt/format.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <sys/wait.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <thread>

namespace tolvex::process {
namespace {

using namespace std::chrono_literals;
using test::LogSink;
using test::run_until;
using ::testing::HasSubstr;

ProcessConfig child_config(std::vector<std::string> actions, EnvMap env = {{"FOO", "bar"}}) {
    ProcessConfig config(ResolvedProgram(test::kTestChildPath), std::move(env));
    config.args = std::move(actions);
    config.stop_grace = 2s;
    return config;
}

class ProcessRun : public ::testing::Test {
protected:
    ManagedProcess make(ProcessConfig config, std::string label = "web") {
        return ManagedProcess(std::move(config), unit_, std::move(label), logs_.sender(),
                              logs::LogOrigin::Process)
            .with_drains(drains_);
    }

    // As the owner of the processes does when it stops: no ended run's pump
    // is left reading once the test's context is no longer run.
    void TearDown() override {
        test::block_on(io_, drains_->finish(5s));
        EXPECT_EQ(drains_->pending(), 0U);
    }

    std::uint32_t start(ManagedProcess& p) {
        auto r = test::block_on(io_, p.start());
        if (!r) {
            throw std::runtime_error(r.error().display());
        }
        return *r;
    }

    Result<void, ProcessError> stop(ManagedProcess& p) { return test::block_on(io_, p.stop()); }

    // Runs the context until the run's exit is recorded and its output settled.
    bool settle(ManagedProcess& p) {
        auto settled = p.subscribe_settled();
        return run_until(io_, [&] { return settled.borrow(); });
    }

    // Settles the run, then waits until `captured` holds: the settled flag
    // waits only briefly for the output, which a loaded machine may still be
    // reading then.
    bool settle_until(ManagedProcess& p, const std::function<bool()>& captured) {
        return settle(p) && run_until(io_, captured);
    }

    // The log entries of the child's own output received so far.
    std::vector<logs::LogEntry> output_entries() {
        std::vector<logs::LogEntry> out;
        for (const auto& e : logs_.drain()) {
            if (e.origin == logs::LogOrigin::Process) {
                out.push_back(e);
            }
        }
        return out;
    }

    bool until_state(ManagedProcess& p, ProcessState s) {
        return run_until(io_, [&] { return p.state() == s; });
    }

    // The stdout lines of the run, from its log entries.
    std::vector<std::string> stdout_lines() {
        std::vector<std::string> out;
        for (const auto& e : logs_.drain()) {
            if (e.stream == logs::LogStream::Stdout && e.origin == logs::LogOrigin::Process) {
                out.push_back(e.message);
            }
        }
        return out;
    }

    boost::asio::io_context io_;
    // Declared after the context: joined before it goes.
    rt::BlockingPool pool_{1};
    LogSink logs_;
    units::UnitId unit_{Uuid::new_v4()};
    std::shared_ptr<RunDrains> drains_ = std::make_shared<RunDrains>();
    // The runs' tasks spread over these threads as well as the test's own
    // (which drives the context while it waits); joined first.
    test::IoThreads runners_{io_};
};

// ---------------------------------------------------------------- values

TEST(Process, ConfigDefaultsAndToolConfig) {
    ProcessConfig c(ResolvedProgram("/usr/bin/node"), {{"A", "1"}});
    EXPECT_TRUE(c.args.empty());
    EXPECT_EQ(c.cwd, ".");
    EXPECT_TRUE(c.inherited_fds.empty());
    EXPECT_FALSE(c.health_url);
    EXPECT_FALSE(c.ready_pattern);
    EXPECT_EQ(c.port, 8787);
    EXPECT_EQ(c.health_interval, rt::Duration(1s));
    EXPECT_EQ(c.ready_timeout, rt::Duration(30s));
    EXPECT_EQ(c.stop_grace, rt::Duration(5s));

    struct Tool {
        std::pair<std::filesystem::path, std::vector<std::string>> argv(std::vector<std::string> args) const {
            std::vector<std::string> all = {"exec", "--"};
            all.insert(all.end(), args.begin(), args.end());
            return {"/opt/pm", all};
        }
    };
    auto t = ProcessConfig::for_tool(Tool{}, {"install", "x"}, {{"B", "2"}});
    EXPECT_EQ(t.program.to_path_buf(), "/opt/pm");
    EXPECT_EQ(t.args, (std::vector<std::string>{"exec", "--", "install", "x"}));
    EXPECT_EQ(t.env, (EnvMap{{"B", "2"}}));
}

TEST(Process, ClassifyExitTable) {
    using S = ProcessState;
    auto code = [](int c) { return CapturedExit{std::nullopt, c, 1s}; };
    auto sig = [](const char* s) { return CapturedExit{std::string(s), std::nullopt, 1s}; };
    const CapturedExit none{};
    struct Case {
        CapturedExit exit;
        S before;
        S expected;
    };
    const Case cases[] = {
        {code(1), S::Running, S::Errored},   {code(1), S::Stopping, S::Stopped},
        {code(0), S::Running, S::Stopped},   {code(0), S::Starting, S::Stopped},
        {sig("SIGKILL"), S::Running, S::Errored}, {sig("SIGTERM"), S::Running, S::Stopped},
        {sig("SIGINT"), S::Starting, S::Stopped}, {sig("sigterm"), S::Running, S::Errored},
        {sig("SIGKILL"), S::Stopping, S::Stopped}, {none, S::Running, S::Errored},
        {none, S::Stopped, S::Stopped},      {none, S::Stopping, S::Stopped},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(classify_exit(c.exit, c.before), c.expected)
            << process_state_name(c.before) << " " << c.exit.code.value_or(-999) << " "
            << c.exit.signal.value_or("-");
    }
}

TEST(Process, SignalNamesFollowLinuxNumbering) {
    EXPECT_EQ(signal_name_for(15), "SIGTERM");
    EXPECT_EQ(signal_name_for(9), "SIGKILL");
    EXPECT_EQ(signal_name_for(10), "SIGUSR1");
    EXPECT_EQ(signal_name_for(12), "SIGUSR2");
    EXPECT_EQ(signal_name_for(7), "SIGBUS");
    EXPECT_EQ(signal_name_for(29), "SIGIO");
    EXPECT_EQ(signal_name_for(31), "SIGSYS");
    EXPECT_EQ(signal_name_for(0), "SIG0");
    EXPECT_EQ(signal_name_for(32), "SIG32");
    EXPECT_EQ(signal_name_for(-1), "SIG-1");
    // The table agrees with the system's own numbering.
    EXPECT_EQ(signal_name_for(SIGSEGV), "SIGSEGV");
    EXPECT_EQ(signal_name_for(SIGCHLD), "SIGCHLD");
    EXPECT_EQ(signal_name_for(SIGSTOP), "SIGSTOP");
}

TEST(Process, StateJsonHasNoFallback) {
    EXPECT_EQ(json::to_compact(to_json<json::Value>(ProcessState::Errored)), "\"Errored\"");
    for (auto s : {ProcessState::Stopped, ProcessState::Starting, ProcessState::Running, ProcessState::Stopping,
                   ProcessState::Errored}) {
        auto back = json::read<ProcessState>(to_json<json::Value>(s));
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, s);
    }
    auto lower = json::read<ProcessState>(json::Value("errored"));
    ASSERT_FALSE(lower);
    EXPECT_EQ(lower.error().display(),
              "unknown variant `errored`, expected one of `Stopped`, `Starting`, `Running`, `Stopping`, `Errored`");
    EXPECT_FALSE(json::read<ProcessState>(json::Value("Unknown")));
}

TEST(Process, ErrorTexts) {
    EXPECT_EQ(ProcessError::no_ports_available(4000, 4100).display(), "no ports available in range 4000..4100");
    EXPECT_EQ(ProcessError::non_zero_exit(3).display(), "process exited with non-zero status: 3");
    EXPECT_EQ(ProcessError::killed_by_signal().display(), "process exited by signal");
    EXPECT_EQ(ProcessError::port_in_use(80).display(), "port 80 is already in use");
    EXPECT_EQ(ProcessError::health_check_failed(4).display(), "health check failed after 4 attempts");
    EXPECT_EQ(ProcessError::not_running().display(), "process not running");
    EXPECT_EQ(ProcessError::already_running().display(), "process already running");
    EXPECT_EQ(ProcessError::already_running().cause(), nullptr);
    EXPECT_EQ(ProcessError::no_ports_available(1, 2).debug(), "NoPortsAvailable { start: 1, end: 2 }");

    auto spawn = ProcessError::spawn_error("/no/such", IoError::from_errno(ENOENT));
    EXPECT_EQ(spawn.display(), "failed to spawn /no/such: No such file or directory (os error 2)");
    ASSERT_NE(spawn.cause(), nullptr);
    EXPECT_EQ(spawn.cause()->display(), "No such file or directory (os error 2)");
    EXPECT_EQ(spawn.debug(), "SpawnError { program: \"/no/such\", source: No such file or directory (os error 2) }");
}

// ---------------------------------------------------------------- start

TEST_F(ProcessRun, ChildGetsItsOwnGroupExactEnvironmentAndNothingElse) {
    // What a daemon carries that a child must not inherit: an ignored
    // SIGPIPE, a blocked signal, a descriptor without close-on-exec.
    struct sigaction old_pipe {};
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ign, &old_pipe);
    sigset_t block, old_mask;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);
    int leaked = ::open("/dev/null", O_RDONLY); // deliberately without O_CLOEXEC
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK), 0);
    const int handed = pipe_fds[1];

    auto config = child_config({"pid", "pgid", "env", "fds", "sigmask", "sigign", "sigdisp:PIPE", "stdin", "cwd"},
                               {{"FOO", "bar"}, {"LC_X", "1"}});
    config.inherited_fds.emplace_back(UniqueFd(handed), 5);
    test::TmpDir dir;
    config.cwd = dir.path();
    auto p = make(std::move(config));
    const auto pid = start(p);

    ::close(leaked);
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    ::sigaction(SIGPIPE, &old_pipe, nullptr);

    EXPECT_EQ(p.pid(), pid);
    EXPECT_EQ(p.task_count(), 5u);
    EXPECT_TRUE(p.started_at().has_value());
    const auto joined = [&] {
        std::string all;
        for (const auto& l : stdout_lines()) {
            all += l + "\n";
        }
        return all;
    };
    // "cwd" is the child's last report.
    ASSERT_TRUE(settle_until(p, [&] { return test::Reports(joined()).get("cwd").has_value(); }));
    const std::string out = joined();
    test::Reports reports(out);
    EXPECT_EQ(reports.get("pid"), std::to_string(pid));
    EXPECT_EQ(reports.get("pgid"), std::to_string(pid));
    EXPECT_EQ(reports.with_prefix("env:"),
              (std::vector<std::pair<std::string, std::string>>{{"FOO", "bar"}, {"LC_X", "1"}}));
    EXPECT_EQ(reports.get("fds"), "0,1,2,5");
    EXPECT_EQ(reports.get("sigmask"), "");
    EXPECT_EQ(reports.get("sigign"), "");
    EXPECT_EQ(reports.get("sigdisp:SIGPIPE"), "default");
    EXPECT_EQ(reports.get("stdin"), "/dev/null");
    EXPECT_EQ(reports.get("cwd"), dir.path().string());
    // The daemon's copy of the handed descriptor is closed: with the child
    // gone, its read end sees the end of the stream.
    char byte = 0;
    EXPECT_EQ(::read(pipe_fds[0], &byte, 1), 0);
    ::close(pipe_fds[0]);
    EXPECT_EQ(p.state(), ProcessState::Stopped);
}

TEST_F(ProcessRun, StartLogsThePidAndBareNamesUseTheChildsPath) {
    auto dir = std::filesystem::path(test::kTestChildPath).parent_path();
    ProcessConfig config(ResolvedProgram("test_child"), {{"PATH", "/nonexistent:" + dir.string()}});
    config.args = {"out:hi"};
    auto p = make(std::move(config));
    const auto pid = start(p);
    ASSERT_TRUE(settle(p));
    auto started = logs_.find(fmt::format("Process started (pid={})", pid));
    ASSERT_TRUE(started);
    EXPECT_EQ(started->level, logs::LogLevel::Info);
    EXPECT_EQ(started->stream, logs::LogStream::Stderr);
    EXPECT_EQ(started->origin, logs::LogOrigin::Tolvex);
    EXPECT_EQ(started->project_name, "web");
    EXPECT_EQ(started->project_id, unit_.uuid());
    EXPECT_EQ(stdout_lines(), (std::vector<std::string>{"hi"}));
}

TEST_F(ProcessRun, ExitTable) {
    struct Case {
        std::string action;
        ProcessState state;
        std::optional<int> code;
        std::optional<std::string> signal;
    };
    const Case cases[] = {
        {"exit:0", ProcessState::Stopped, 0, std::nullopt},
        {"exit:3", ProcessState::Errored, 3, std::nullopt},
        {"raise:TERM", ProcessState::Stopped, std::nullopt, "SIGTERM"},
        {"raise:INT", ProcessState::Stopped, std::nullopt, "SIGINT"},
        {"raise:KILL", ProcessState::Errored, std::nullopt, "SIGKILL"},
        {"raise:SEGV", ProcessState::Errored, std::nullopt, "SIGSEGV"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        LogSink sink;
        ManagedProcess p(child_config({c.action}), unit_, "web", sink.sender(), logs::LogOrigin::Process);
        ASSERT_TRUE(test::block_on(io_, p.start()));
        ASSERT_TRUE(settle(p));
        EXPECT_EQ(p.state(), c.state);
        auto exit = p.exit_info();
        ASSERT_TRUE(exit);
        EXPECT_EQ(exit->code, c.code);
        EXPECT_EQ(exit->signal, c.signal);
        EXPECT_GT(exit->uptime, rt::Duration::zero());
        // The warning follows the settle; let it arrive.
        if (c.state == ProcessState::Errored) {
            ASSERT_TRUE(run_until(io_, [&] { return sink.has("Process exited unexpectedly"); }));
            EXPECT_EQ(sink.find("Process exited unexpectedly")->level, logs::LogLevel::Warn);
        } else {
            test::run_for(io_, 50ms);
            EXPECT_FALSE(sink.has("Process exited unexpectedly"));
        }
    }
}

TEST_F(ProcessRun, StartRefusesARunningProcessAndRestartsAFinishedOne) {
    auto p = make(child_config({"out:once", "hang"}));
    const auto first = start(p);
    auto again = test::block_on(io_, p.start());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), ProcessError::Kind::AlreadyRunning);
    EXPECT_EQ(p.pid(), first);
    EXPECT_EQ(p.task_count(), 5u);
    EXPECT_EQ(p.state(), ProcessState::Starting);

    // A run that ended on its own can be followed by a new one, whose
    // per-run values start afresh.
    ASSERT_TRUE(run_until(io_, [&] { return p.output_tail() == "once"; }));
    ::kill(static_cast<pid_t>(first), SIGKILL);
    ASSERT_TRUE(settle(p));
    EXPECT_EQ(p.state(), ProcessState::Errored);
    EXPECT_EQ(p.output_tail(), "once");
    const auto second = start(p);
    EXPECT_NE(second, first);
    EXPECT_EQ(p.state(), ProcessState::Starting);
    EXPECT_FALSE(p.exit_info());
    EXPECT_FALSE(p.subscribe_settled().borrow());
    // The ended run's tasks are gone: only the new run's remain.
    EXPECT_EQ(p.task_count(), 5u);
    ASSERT_TRUE(stop(p));
    EXPECT_EQ(p.task_count(), 0u);
}

TEST_F(ProcessRun, ASecondStartBeginsCleanAfterARunThatEndedOnItsOwn) {
    test::TmpDir dir;
    test::FakeClock clock;
    auto ledger = process_ledger::ProcessLedger::load(dir / "running-pgids.json", pool_);
    const auto gc_file = dir / "gc.pid";
    // The leader fails at once; its grandchild keeps the group and the output
    // pipes, so the run does not settle until its clock says so.
    auto p = make(child_config({"fork", "write-pid:" + gc_file.string(), "hang", "end", "exit:3"}))
                 .with_ledger(ledger)
                 .with_clock(clock);
    const auto first = start(p);
    ASSERT_TRUE(until_state(p, ProcessState::Errored));
    ASSERT_TRUE(run_until(io_, [&] { return std::filesystem::exists(gc_file); }));
    pid_t gc = 0;
    std::ifstream(gc_file) >> gc;
    ASSERT_GT(gc, 0);

    p.config().args = {"hang"};
    logs_.drain();
    const auto before = logs_.drain().size();
    const auto second = start(p);
    // Everything the first run still had pending comes due now.
    clock.advance(io_, 2s);
    test::run_for(io_, 50ms);

    EXPECT_EQ(p.state(), ProcessState::Starting);
    EXPECT_FALSE(p.subscribe_settled().borrow());
    EXPECT_FALSE(p.exit_info());
    EXPECT_EQ(p.pid(), second);
    const auto& entries = logs_.drain();
    for (std::size_t i = before; i < entries.size(); ++i) {
        EXPECT_NE(entries[i].message, "Process exited unexpectedly");
    }
    EXPECT_TRUE(test::wait_until_dead(gc));
    auto recorded = ledger->entries();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_TRUE(recorded.contains(second));
    EXPECT_FALSE(recorded.contains(first));
    EXPECT_EQ(process_ledger::ProcessLedger::load(dir / "running-pgids.json", pool_)->entries(), recorded);
    ASSERT_TRUE(stop(p));
}

TEST_F(ProcessRun, GettersAreSafeFromOtherThreadsWhileRunsStartAndStop) {
    // The run's tasks spread over the fixture's threads, the getters read
    // from one more.
    auto p = make(child_config({"out:hello", "hang"}));
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done.load()) {
            (void)p.pid();
            (void)p.started_at();
            (void)p.task_count();
            (void)p.state();
            (void)p.output_tail();
            (void)p.exit_info();
        }
    });
    for (int i = 0; i < 5; ++i) {
        auto r = test::block_on(io_, p.start());
        EXPECT_TRUE(r);
        EXPECT_TRUE(stop(p));
    }
    done = true;
    reader.join();
}

TEST_F(ProcessRun, AnAbortedHelperRunLeavesNoZombie) {
    test::TmpDir dir;
    const auto pid_file = dir / "helper.pid";
    ChildCommand command;
    command.program = test::kTestChildPath;
    command.args = {"write-pid:" + pid_file.string(), "hang"};
    auto task = rt::spawn(io_.get_executor(), [](ChildCommand c) -> rt::Awaitable<void> {
        (void)co_await run_to_completion(std::move(c));
    }(std::move(command)));
    ASSERT_TRUE(run_until(io_, [&] { return std::filesystem::exists(pid_file); }));
    pid_t pid = 0;
    std::ifstream(pid_file) >> pid;
    ASSERT_GT(pid, 0);
    task.abort();
    ASSERT_TRUE(run_until(io_, [&] { return task.is_finished(); }));
    // Killed and reaped: no longer a child of ours at all.
    EXPECT_TRUE(run_until(io_, [&] {
        siginfo_t info{};
        return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD;
    }));
}

TEST_F(ProcessRun, SpawnFailuresAreSpawnErrorsAndLeaveTheProcessErrored) {
    ProcessConfig missing(ResolvedProgram("/no/such/program"), {});
    auto p = make(std::move(missing));
    auto r = test::block_on(io_, p.start());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ProcessError::Kind::SpawnError);
    ASSERT_NE(r.error().source(), nullptr);
    EXPECT_EQ(r.error().source()->raw_os_error(), ENOENT);
    EXPECT_EQ(r.error().display(), "failed to spawn /no/such/program: No such file or directory (os error 2)");
    EXPECT_EQ(p.state(), ProcessState::Errored);
    EXPECT_FALSE(p.pid());
    EXPECT_EQ(p.task_count(), 0u);
    // Nothing to wait for: the stop is immediate.
    EXPECT_TRUE(stop(p));
    EXPECT_EQ(p.state(), ProcessState::Stopped);

    // A bare name found nowhere on the child's PATH.
    ProcessConfig bare(ResolvedProgram("tolvex-no-such-tool"), {{"PATH", "/nonexistent"}});
    auto q = make(std::move(bare));
    auto rq = test::block_on(io_, q.start());
    ASSERT_FALSE(rq);
    EXPECT_EQ(rq.error().source()->raw_os_error(), ENOENT);
}

TEST_F(ProcessRun, DuplicateInheritedSlotsAreRefusedAndTheDescriptorsClosed) {
    int a = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    int b = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    auto config = child_config({"fds"});
    config.inherited_fds.emplace_back(UniqueFd(a), 3);
    config.inherited_fds.emplace_back(UniqueFd(b), 3);
    auto p = make(std::move(config));
    auto r = test::block_on(io_, p.start());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(),
              fmt::format("failed to spawn {}: duplicate child FD slot in inherited_fds: Two or more mappings for "
                          "the same child FD",
                          test::kTestChildPath));
    EXPECT_EQ(::fcntl(a, F_GETFD), -1);
    EXPECT_EQ(::fcntl(b, F_GETFD), -1);
    EXPECT_TRUE(p.config().inherited_fds.empty());
    EXPECT_EQ(p.state(), ProcessState::Errored);
}

TEST_F(ProcessRun, InheritedDescriptorsGoToTheFirstRunOnly) {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    auto config = child_config({"fds"});
    config.inherited_fds.emplace_back(UniqueFd(fd), 3);
    auto p = make(std::move(config));
    start(p);
    ASSERT_TRUE(settle_until(p, [&] { return stdout_lines().size() == 1; }));
    start(p);
    ASSERT_TRUE(settle_until(p, [&] { return stdout_lines().size() == 2; }));
    std::vector<std::string> fds;
    for (const auto& line : stdout_lines()) {
        fds.push_back(line);
    }
    EXPECT_EQ(fds, (std::vector<std::string>{"fds=0,1,2,3", "fds=0,1,2"}));
}

// ---------------------------------------------------------------- stop

TEST_F(ProcessRun, StopOfAChildThatExitsOnTerm) {
    auto p = make(child_config({"out:up", "hang"}));
    const auto pid = start(p);
    auto states = p.subscribe_state();
    std::vector<ProcessState> seen;
    auto recorder = rt::spawn(io_.get_executor(), [](rt::WatchReceiver<ProcessState> rx,
                                                     std::vector<ProcessState>* out) -> rt::Awaitable<void> {
        while (out->empty() || out->back() != ProcessState::Stopped) {
            auto changed = co_await rx.changed();
            if (!changed) {
                break;
            }
            out->push_back(rx.borrow());
        }
    }(states, &seen));
    ASSERT_TRUE(stop(p));
    // The recorder's end orders its writes before the reads below.
    ASSERT_TRUE(test::block_on(io_, recorder.join()));
    EXPECT_EQ(p.state(), ProcessState::Stopped);
    EXPECT_FALSE(p.pid());
    EXPECT_EQ(p.task_count(), 0u);
    // The exit watcher and the stop both publish Stopped. A watch keeps only
    // its latest value, so a recorder that wakes late sees Stopped without
    // the Stopping before it; it never sees anything else.
    seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
    EXPECT_TRUE(seen == (std::vector<ProcessState>{ProcessState::Stopping, ProcessState::Stopped}) ||
                seen == (std::vector<ProcessState>{ProcessState::Stopped}))
        << seen.size();
    auto exit = p.exit_info();
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->signal, "SIGTERM");
    EXPECT_TRUE(test::wait_until_dead(static_cast<pid_t>(pid)));
}

TEST_F(ProcessRun, StopEscalatesToKillForATermIgnoringChildAndItsGrandchild) {
    test::TmpDir dir;
    const auto gc_file = dir / "gc.pid";
    auto config = child_config({"ignore-term", "fork", "ignore-term", "write-pid:" + gc_file.string(), "hang", "end",
                                "out:up", "hang"});
    config.stop_grace = 300ms;
    auto p = make(std::move(config));
    const auto pid = start(p);
    ASSERT_TRUE(run_until(io_, [&] { return std::filesystem::exists(gc_file); }));
    pid_t gc = 0;
    std::ifstream(gc_file) >> gc;
    ASSERT_GT(gc, 0);

    ASSERT_TRUE(stop(p));
    EXPECT_EQ(p.state(), ProcessState::Stopped);
    EXPECT_TRUE(test::wait_until_dead(static_cast<pid_t>(pid)));
    EXPECT_TRUE(test::wait_until_dead(gc));
    auto exit = p.exit_info();
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->signal, "SIGKILL");
}

TEST_F(ProcessRun, FinalKillReachesAGrandchildThatOutlivesItsParent) {
    test::TmpDir dir;
    const auto gc_file = dir / "gc.pid";
    // The parent dies on SIGTERM at once; its grandchild ignores SIGTERM.
    auto config = child_config({"fork", "ignore-term", "write-pid:" + gc_file.string(), "hang", "end", "hang"});
    auto p = make(std::move(config));
    start(p);
    ASSERT_TRUE(run_until(io_, [&] { return std::filesystem::exists(gc_file); }));
    pid_t gc = 0;
    std::ifstream(gc_file) >> gc;
    ASSERT_TRUE(stop(p));
    EXPECT_TRUE(test::wait_until_dead(gc));
}

TEST_F(ProcessRun, StopWhenNotRunning) {
    auto p = make(child_config({"exit:0"}));
    auto never = stop(p);
    ASSERT_FALSE(never);
    EXPECT_EQ(never.error().kind(), ProcessError::Kind::NotRunning);
    EXPECT_EQ(never.error().display(), "process not running");

    start(p);
    ASSERT_TRUE(settle(p));
    // A clean exit is already Stopped.
    EXPECT_FALSE(stop(p));

    auto q = make(child_config({"hang"}));
    start(q);
    ASSERT_TRUE(stop(q));
    EXPECT_FALSE(stop(q));
}

TEST_F(ProcessRun, StopOfAnErroredRunKillsItsLeftoversWithoutWaiting) {
    test::TmpDir dir;
    const auto gc_file = dir / "gc.pid";
    auto config = child_config({"fork", "write-pid:" + gc_file.string(), "hang", "end", "sleep:100", "exit:4"});
    config.stop_grace = 30s; // must not be waited for
    auto p = make(std::move(config));
    start(p);
    ASSERT_TRUE(settle(p));
    ASSERT_EQ(p.state(), ProcessState::Errored);
    pid_t gc = 0;
    std::ifstream(gc_file) >> gc;
    ASSERT_TRUE(test::process_alive(gc));

    const auto before = std::chrono::steady_clock::now();
    ASSERT_TRUE(stop(p));
    EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
    EXPECT_EQ(p.state(), ProcessState::Stopped);
    EXPECT_TRUE(test::wait_until_dead(gc));
}

TEST_F(ProcessRun, LedgerRecordsTheRunAndForgetsItOnStopAndDrop) {
    test::TmpDir dir;
    auto ledger = process_ledger::ProcessLedger::load(dir / "running-pgids.json", pool_);
    auto p = make(child_config({"hang"})).with_ledger(ledger);
    const auto pid = start(p);
    auto entries = ledger->entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries.at(pid).label, "web");
    EXPECT_EQ(entries.at(pid).program, test::kTestChildPath);
    EXPECT_TRUE(entries.at(pid).is_still_the_recorded_process());
    ASSERT_TRUE(stop(p));
    EXPECT_TRUE(ledger->entries().empty());
    EXPECT_EQ(process_ledger::ProcessLedger::load(dir / "running-pgids.json", pool_)->entries().size(), 0u);

    // Dropped while running: the group is killed and forgotten.
    test::TmpDir gc_dir;
    const auto gc_file = gc_dir / "gc.pid";
    std::uint32_t dropped_pid = 0;
    {
        auto q = make(child_config({"fork", "ignore-term", "write-pid:" + gc_file.string(), "hang", "end", "hang"}))
                     .with_ledger(ledger);
        dropped_pid = start(q);
        ASSERT_TRUE(run_until(io_, [&] { return std::filesystem::exists(gc_file); }));
        EXPECT_EQ(ledger->entries().size(), 1u);
    }
    EXPECT_TRUE(ledger->entries().empty());
    pid_t gc = 0;
    std::ifstream(gc_file) >> gc;
    EXPECT_TRUE(test::wait_until_dead(static_cast<pid_t>(dropped_pid)));
    EXPECT_TRUE(test::wait_until_dead(gc));
}

// The ledger's file holds the group before the child runs its program: a
// daemon killed while that write is under way leaves no program running
// that the next daemon cannot find. The ledger's pool is kept busy here, so
// its write waits until the test lets it go.
TEST_F(ProcessRun, TheProgramRunsOnlyOnceItsGroupIsOnDisk) {
    test::TmpDir dir;
    rt::BlockingPool slow{1};
    // Let go however the test ends, before the pool is joined.
    struct LetGo {
        std::promise<void> promise;
        bool done = false;
        void now() {
            if (!std::exchange(done, true)) {
                promise.set_value();
            }
        }
        ~LetGo() { now(); }
    } let_go;
    boost::asio::post(slow, [held = let_go.promise.get_future().share()] { held.wait(); });
    auto ledger = process_ledger::ProcessLedger::load(dir / "running-pgids.json", slow);
    const auto ran = dir / "ran.pid";
    auto p = make(child_config({"write-pid:" + ran.string(), "hang"})).with_ledger(ledger);
    auto started = rt::spawn(io_.get_executor(), p.start());
    test::run_for(io_, 1500ms);
    EXPECT_FALSE(std::filesystem::exists(ran)) << "the program ran before its group was recorded";
    EXPECT_FALSE(std::filesystem::exists(dir / "running-pgids.json"));

    let_go.now();
    ASSERT_TRUE(run_until(io_, [&] { return started.is_finished() && std::filesystem::exists(ran); }));
    pid_t pid = 0;
    ASSERT_TRUE(run_until(io_, [&] {
        std::ifstream(ran) >> pid;
        return pid > 0;
    }));
    const auto on_disk = process_ledger::parse_ledger(test::read_text(dir / "running-pgids.json"));
    ASSERT_TRUE(on_disk);
    ASSERT_EQ(on_disk->size(), 1u);
    EXPECT_TRUE(on_disk->contains(static_cast<std::uint32_t>(pid)));
    EXPECT_TRUE(on_disk->at(static_cast<std::uint32_t>(pid)).is_still_the_recorded_process());
    ASSERT_TRUE(stop(p));
    slow.join();
}

TEST_F(ProcessRun, DroppingANeverStartedProcessDoesNothing) {
    test::TmpDir dir;
    auto ledger = process_ledger::ProcessLedger::load(dir / "running-pgids.json", pool_);
    { auto p = make(child_config({"hang"})).with_ledger(ledger); }
    EXPECT_FALSE(std::filesystem::exists(dir / "running-pgids.json"));
    EXPECT_TRUE(logs_.drain().empty());
}

// ---------------------------------------------------------------- capture

TEST_F(ProcessRun, ReadyLineIsTheMatchAndTheUpstreamIsDetected) {
    auto config = child_config({"out:Hello there, listening on http://localhost:8787/app", "hang"});
    config.ready_pattern = "Hello there";
    auto p = make(std::move(config));
    auto ready_line = p.subscribe_ready_line();
    auto upstream = p.subscribe_upstream();
    start(p);
    ASSERT_TRUE(until_state(p, ProcessState::Running));
    EXPECT_EQ(ready_line.borrow(), "Hello there");
    EXPECT_EQ(upstream.borrow(), (DetectedUpstream{8787, false}));
    EXPECT_TRUE(logs_.has("Dev server ready (via log pattern)"));
    EXPECT_TRUE(p.subscribe_readiness().borrow().is_ready());
    ASSERT_TRUE(stop(p));
}

TEST_F(ProcessRun, UpstreamDetectionTable) {
    auto upstream_of = [](std::string_view line) -> std::optional<DetectedUpstream> {
        auto [tx, rx] = rt::watch<std::optional<DetectedUpstream>>(std::nullopt);
        auto re = compile_pattern(kUpstreamPattern);
        try_detect_upstream(line, re.get(), tx);
        return rx.borrow();
    };
    EXPECT_EQ(upstream_of("Local: https://127.0.0.1:5173/"), (DetectedUpstream{5173, true}));
    EXPECT_EQ(upstream_of("on http://0.0.0.0:3000"), (DetectedUpstream{3000, false}));
    EXPECT_EQ(upstream_of("on http://[::1]:4321 and http://localhost:1"), (DetectedUpstream{4321, false}));
    EXPECT_EQ(upstream_of("on http://[::]:80"), (DetectedUpstream{80, false}));
    EXPECT_FALSE(upstream_of("on http://example.com:8787"));
    EXPECT_FALSE(upstream_of("on http://localhost:70000"));
    EXPECT_FALSE(upstream_of("on http://localhost/"));
    EXPECT_FALSE(upstream_of("on ftp://localhost:21"));
}

TEST_F(ProcessRun, FirstUpstreamWinsAndPatternsSeeRawLinesButLogsAreCleaned) {
    auto config = child_config({"out:\\e[32mready\\e[0m at https://127.0.0.1:5173/",
                                "out:now at http://localhost:9999", "err:token=ghp_abcdefghijklmnopqrstuvwxyz0123456789AB",
                                "hang"});
    config.ready_pattern = "ghp_[A-Za-z0-9]+";
    auto p = make(std::move(config));
    auto upstream = p.subscribe_upstream();
    auto ready_line = p.subscribe_ready_line();
    start(p);
    // The two streams are read by two pumps: wait until both took in their
    // lines and both standard-output lines were logged.
    ASSERT_TRUE(run_until(io_, [&] {
        const std::string tail = p.output_tail();
        return std::count(tail.begin(), tail.end(), '\n') == 2 && stdout_lines().size() == 2;
    }));
    EXPECT_EQ(upstream.borrow(), (DetectedUpstream{5173, true}));
    EXPECT_EQ(ready_line.borrow(), "ghp_abcdefghijklmnopqrstuvwxyz0123456789AB");
    EXPECT_EQ(stdout_lines(), (std::vector<std::string>{"ready at https://127.0.0.1:5173/", "now at http://localhost:9999"}));
    EXPECT_EQ(p.stderr_tail(), "token=***REDACTED***");
    EXPECT_EQ(p.output_tail().find("ghp_abcdef"), std::string::npos);
    for (const auto& e : logs_.drain()) {
        EXPECT_EQ(e.message.find("ghp_abcdef"), std::string::npos) << e.message;
        EXPECT_EQ(e.message.find('\x1b'), std::string::npos) << e.message;
    }
    ASSERT_TRUE(stop(p));
}

TEST_F(ProcessRun, OutputEntriesCarryTheRunsIdentity) {
    auto config = child_config({"out:a", "err:b"});
    auto p = make(std::move(config), "api");
    p.set_framework(logs::Framework::Vite);
    start(p);
    ASSERT_TRUE(settle_until(p, [&] { return output_entries().size() >= 2; }));
    const auto output = output_entries();
    ASSERT_EQ(output.size(), 2u);
    for (const auto& e : output) {
        EXPECT_EQ(e.level, logs::LogLevel::Info);
        EXPECT_EQ(e.project_id, unit_.uuid());
        EXPECT_EQ(e.project_name, "api");
        EXPECT_EQ(e.framework, logs::Framework::Vite);
        EXPECT_FALSE(e.context);
        EXPECT_FALSE(e.repeat_count);
    }
    EXPECT_EQ(output[0].stream == logs::LogStream::Stdout ? output[0].message : output[1].message, "a");
}

TEST_F(ProcessRun, TailsKeepTheLastFiftyLinesInTheOrderTakenIn) {
    std::vector<std::string> actions;
    for (int i = 0; i < 60; ++i) {
        actions.push_back("out:line " + std::to_string(i));
    }
    auto p = make(child_config(actions));
    start(p);
    ASSERT_TRUE(settle_until(p, [&] { return stdout_lines().size() == 60; }));
    std::string expected;
    for (int i = 10; i < 60; ++i) {
        expected += (i > 10 ? "\n" : "") + std::string("line ") + std::to_string(i);
    }
    EXPECT_EQ(p.output_tail(), expected);
    EXPECT_EQ(p.stderr_tail(), "");

    std::vector<std::string> alternating;
    std::string want_err;
    for (int i = 0; i < 30; ++i) {
        const bool err = i % 2 == 1;
        alternating.push_back((err ? "err:" : "out:") + std::to_string(i));
        alternating.push_back("sleep:5");
        if (err) {
            want_err += (want_err.empty() ? "" : "\n") + std::to_string(i);
        }
    }
    auto q = make(child_config(alternating));
    const auto before = output_entries().size();
    start(q);
    ASSERT_TRUE(settle_until(q, [&] { return output_entries().size() == before + 30; }));
    EXPECT_EQ(q.stderr_tail(), want_err);
    // The two pipes are read by two pumps, so lines written close together
    // on different streams may be taken in either order; each stream keeps
    // its own order and no line is lost.
    std::vector<int> taken;
    std::stringstream all(q.output_tail());
    for (std::string line; std::getline(all, line);) {
        taken.push_back(std::stoi(line));
    }
    ASSERT_EQ(taken.size(), 30u) << q.output_tail();
    int last_even = -1;
    int last_odd = -1;
    for (int n : taken) {
        int& last = n % 2 == 0 ? last_even : last_odd;
        EXPECT_GT(n, last) << q.output_tail();
        last = n;
    }
}

TEST_F(ProcessRun, InvalidUtf8AndOverlongLinesDoNotStopCapture) {
    auto p = make(child_config({"err:bad \\xff\\xfe byte", "err:after", "errrep:x:2097153", "err:end",
                                "out:crlf\\r", "outraw:no newline"}));
    start(p);
    ASSERT_TRUE(settle_until(p, [&] { return output_entries().size() == 8; }));
    std::vector<std::string> err_lines;
    for (const auto& e : logs_.drain()) {
        if (e.origin == logs::LogOrigin::Process && e.stream == logs::LogStream::Stderr) {
            err_lines.push_back(e.message);
        }
    }
    ASSERT_EQ(err_lines.size(), 6u);
    EXPECT_EQ(err_lines[0], "bad \xEF\xBF\xBD\xEF\xBF\xBD byte");
    EXPECT_EQ(err_lines[1], "after");
    EXPECT_EQ(err_lines[2], std::string(kMaxLineBytes, 'x'));
    EXPECT_EQ(err_lines[3], std::string(kMaxLineBytes, 'x'));
    EXPECT_EQ(err_lines[4], "x");
    EXPECT_EQ(err_lines[5], "end");
    EXPECT_EQ(stdout_lines(), (std::vector<std::string>{"crlf", "no newline"}));
}

TEST_F(ProcessRun, TailsAreBoundedByBytesAndKeepTheirLineCount) {
    // 55 lines of 5,000 bytes and one of 200 KiB on standard error.
    std::vector<std::string> actions;
    for (int i = 0; i < 55; ++i) {
        actions.push_back("errrep:y:5000");
    }
    actions.push_back("errrep:z:204800");
    actions.push_back("err:short \xc3\xa9");
    auto p = make(child_config(actions));
    start(p);
    ASSERT_TRUE(settle_until(p, [&] { return output_entries().size() == 57; }));
    std::vector<std::string> kept;
    std::stringstream tail(p.stderr_tail());
    for (std::string line; std::getline(tail, line);) {
        kept.push_back(line);
    }
    ASSERT_EQ(kept.size(), kTailLines);
    EXPECT_LE(p.stderr_tail().size(), kTailBytes);
    EXPECT_LE(p.output_tail().size(), kTailBytes);
    EXPECT_EQ(kept.back(), "short \xc3\xa9");
    const std::string& cut = kept[kept.size() - 2];
    EXPECT_LE(cut.size(), kTailLineBytes);
    EXPECT_THAT(cut, ::testing::StartsWith("zzzz"));
    EXPECT_THAT(cut, ::testing::EndsWith(std::string(kTailCutMarker)));
    // The log entries keep the lines whole.
    std::size_t longest = 0;
    for (const auto& e : logs_.drain()) {
        longest = std::max(longest, e.message.size());
    }
    EXPECT_EQ(longest, 204800u);

    // A cut never splits a character.
    std::string accents(kTailLineBytes - kTailCutMarker.size() - 1, 'a');
    for (int i = 0; i < 100; ++i) {
        accents += "\xc3\xa9";
    }
    EXPECT_EQ(cut_for_tail(accents), std::string(kTailLineBytes - kTailCutMarker.size() - 1, 'a') +
                                         std::string(kTailCutMarker));
    EXPECT_EQ(cut_for_tail("fits"), "fits");
}

TEST(ProcessCapture, LineSplitterRules) {
    LineSplitter s(8);
    std::vector<std::string> out;
    s.feed("a\r\n\nb", out);
    s.feed("c\n", out);
    EXPECT_EQ(out, (std::vector<std::string>{"a", "", "bc"}));
    out.clear();
    s.feed("0123456789ab\n", out);
    EXPECT_EQ(out, (std::vector<std::string>{"01234567", "89ab"}));
    out.clear();
    // A cut never splits a UTF-8 character when one is near.
    s.feed("1234567\xC3\xA9z\n", out);
    EXPECT_EQ(out, (std::vector<std::string>{"1234567", "\xC3\xA9z"}));
    s.feed("tail", out);
    EXPECT_EQ(s.finish(), (std::vector<std::string>{"tail"}));
    EXPECT_TRUE(s.finish().empty());
}

// The pieces the pump stores of a line: held whole by the splitter,
// redacted whole, then cut to `max_line`.
std::vector<std::string> stored_pieces(const std::string& bytes, std::size_t max_line = kMaxLineBytes) {
    LineSplitter s;
    std::vector<std::string> held;
    s.feed(bytes, held);
    for (std::string& last : s.finish()) held.push_back(std::move(last));
    logs::KeyBlockMasker blocks;
    std::vector<std::string> out;
    for (std::string& line : held) {
        for (std::string& piece : redacted_pieces(std::move(line), blocks, max_line)) out.push_back(std::move(piece));
    }
    return out;
}

// A secret on the cut of an overlong line: the line is redacted whole
// before it is cut, so no piece keeps a part of the secret, whether the
// line ends or the stream does; the other bytes all arrive.
TEST(ProcessCapture, AnOverlongLineIsCutWhereNoSecretIsSplit) {
    const std::string password = std::string("Tr0ub4dor") + "Passw0rdLong123";
    for (const bool line_ends : {true, false}) {
        for (std::size_t pad = 20; pad < 70; ++pad) {
            const std::string line = std::string(pad, 'y') + " DB_PASSWORD=" + password + " rest of the line " +
                                     std::string(100, 'z');
            std::string joined;
            for (const auto& piece : stored_pieces(line + (line_ends ? "\n" : ""), 64)) {
                EXPECT_LE(piece.size(), 64U);
                joined += piece;
                for (std::size_t i = 0; i + 8 <= password.size(); ++i) {
                    EXPECT_EQ(piece.find(password.substr(i, 8)), std::string::npos) << pad << ": " << piece;
                }
            }
            EXPECT_EQ(joined, logs::redact_owned(line)) << pad;
        }
    }
}

// A secret longer than any window around the cut (a key in base64, a long
// token, a service account's private key on one line) on the 1 MiB cut:
// nothing of it reaches a piece, and every other byte does.
TEST(ProcessCapture, AnOverlongLineKeepsALongSecretInOnePiece) {
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    struct Case {
        const char* name;
        std::string head;
        std::size_t length;
        std::size_t alphabet_size;
        std::size_t into_value;
        std::string tail;
    };
    const std::string account = R"({"type":"service_account","project_id":"app","private_key":"-----BEGIN PRIVATE KEY-----\n)";
    for (const Case& c : {Case{"SIGNING_KEY", "SIGNING_KEY=", 9000, 62, 5000, " done"},
                          Case{"GOOGLE_CREDENTIALS_B64", "GOOGLE_CREDENTIALS_B64=", 6000, 64, 3000, " done"},
                          Case{"KUBE_CREDENTIALS_B64", "KUBE_CREDENTIALS_B64=", 12000, 64, 5000, " done"},
                          Case{"service account", account, 7000, 64, 5000,
                               R"(\n-----END PRIVATE KEY-----\n","client_email":"ci@app.iam.example"})"}}) {
        std::uint32_t state = 12345;
        std::string secret;
        for (std::size_t i = 0; i < c.length; ++i) {
            state = state * 1103515245U + 12345U;
            secret += alphabet[(state >> 16) % c.alphabet_size];
        }
        std::string filler(kMaxLineBytes - c.into_value - c.head.size(), 'w');
        for (std::size_t i = 9; i < filler.size(); i += 10) filler[i] = ' ';
        const std::string line = filler + c.head + secret + c.tail;
        const auto pieces = stored_pieces(line + "\n");
        ASSERT_GE(pieces.size(), 1U) << c.name;
        std::string joined;
        for (const auto& piece : pieces) {
            EXPECT_LE(piece.size(), kMaxLineBytes);
            joined += piece;
            for (std::size_t i = 0; i + 8 <= secret.size(); i += 61) {
                EXPECT_EQ(piece.find(secret.substr(i, 8)), std::string::npos) << c.name << " at " << i;
            }
        }
        EXPECT_EQ(joined, logs::redact_owned(line)) << c.name;
        EXPECT_TRUE(joined.starts_with(filler)) << c.name;
        EXPECT_NE(joined.find(logs::kRedactedMarker), std::string::npos) << c.name;
    }
}

// The redacted line is cut at the bound, never inside a character or a
// marker; a line held beyond the splitter's bound is cut after a blank
// near it.
TEST(ProcessCapture, ARedactedLineIsCutAtTheBoundOutsideACharacterAndAMarker) {
    const std::string marker(logs::kRedactedMarker);
    EXPECT_EQ(cut_redacted_line("abcdefghij", 4), (std::vector<std::string>{"abcd", "efgh", "ij"}));
    EXPECT_EQ(cut_redacted_line("abc\xC3\xA9z", 4), (std::vector<std::string>{"abc", "\xC3\xA9z"}));
    EXPECT_EQ(cut_redacted_line("ab" + marker + "cd", 8), (std::vector<std::string>{"ab", marker.substr(0, 8),
                                                                                     marker.substr(8) + "cd"}));
    EXPECT_EQ(cut_redacted_line("fits", 4), (std::vector<std::string>{"fits"}));
    LineSplitter s(16);
    std::vector<std::string> out;
    s.feed("one two three four five\n", out);
    EXPECT_EQ(out, (std::vector<std::string>{"one two three ", "four five"}));
}

TEST(ProcessCapture, JoinCapturedStreams) {
    EXPECT_EQ(join_captured_streams("a", "b"), "a\nb");
    EXPECT_EQ(join_captured_streams("a\n", "b"), "a\nb");
    EXPECT_EQ(join_captured_streams("", "b"), "b");
    EXPECT_EQ(join_captured_streams("a", ""), "a");
    EXPECT_EQ(join_captured_streams("", ""), "");
}

TEST(ProcessCapture, AwaitCaptureSettled) {
    boost::asio::io_context io;
    auto [tx, rx] = rt::watch(true);
    EXPECT_TRUE(test::block_on(io, await_capture_settled(rx)));
    auto [tx2, rx2] = rt::watch(false);
    EXPECT_FALSE(test::block_on(io, await_capture_settled(rx2)));
    auto [tx3, rx3] = rt::watch(false);
    {
        auto gone = std::move(tx3);
    }
    EXPECT_TRUE(test::block_on(io, await_capture_settled(rx3)));
}

// A child that prints a burst and exits at once, while the log pipeline is
// slow (a channel of four the test does not read yet): what it wrote waits
// in the pipes. However its run ends, every line of it is stored, and none
// reaches the tails of a later run.
TEST_F(ProcessRun, WhatAnEndedRunWroteIsStoredWhateverEndsIt) {
    enum class End { Dropped, Stopped, Restarted };
    constexpr int kLines = 300;
    std::vector<std::string> actions;
    for (int i = 0; i < kLines; ++i) {
        actions.push_back(fmt::format("{}:line {}", i % 2 == 0 ? "out" : "err", i));
    }
    actions.push_back("exit:3");
    for (const End end : {End::Dropped, End::Stopped, End::Restarted}) {
        SCOPED_TRACE(static_cast<int>(end));
        LogSink slow(4);
        std::optional<ManagedProcess> p(
            ManagedProcess(child_config(actions), unit_, "web", slow.sender(), logs::LogOrigin::Process)
                .with_drains(drains_));
        start(*p);
        ASSERT_TRUE(settle(*p));
        ASSERT_EQ(p->state(), ProcessState::Errored);
        switch (end) {
        case End::Dropped:
            p.reset();
            break;
        case End::Stopped:
            ASSERT_TRUE(stop(*p));
            break;
        case End::Restarted:
            p->config().args = {"hang"};
            start(*p);
            break;
        }
        std::set<std::string> stored;
        const bool all = run_until(io_, [&] {
            for (const auto& e : slow.drain()) {
                if (e.origin == logs::LogOrigin::Process) {
                    stored.insert(e.message);
                }
            }
            return stored.size() == kLines;
        });
        EXPECT_TRUE(all) << stored.size() << " of " << kLines << " lines stored";
        if (end == End::Restarted) {
            EXPECT_EQ(p->output_tail(), "");
            ASSERT_TRUE(stop(*p));
        }
    }
}

// A descendant that left the run's group keeps its pipes open past the
// run's end and prints a ready line then: its lines are stored, but the
// next run's restart does not wait for it, and its tail, ready line,
// readiness and upstream stay the next run's own.
TEST_F(ProcessRun, AnEndedRunsDescendantNeitherHoldsUpNorReachesTheNextRun) {
    test::TmpDir dir;
    const auto go = dir / "go";
    const auto pid_file = dir / "descendant.pid";
    const std::string script = fmt::format(
        "setsid sh -c 'echo $$ > {pid}; while [ ! -e {go} ]; do sleep 0.05; done; "
        "echo \"ready now on http://localhost:4999\"; echo late line; exec sleep 600' & "
        "while [ ! -s {pid} ]; do sleep 0.05; done; echo first run; exec sleep 600",
        fmt::arg("pid", pid_file.string()), fmt::arg("go", go.string()));
    ProcessConfig config(ResolvedProgram("/bin/sh"), EnvMap{});
    config.args = {"-c", script};
    config.ready_pattern = "ready now";
    config.stop_grace = 2s;
    auto p = make(std::move(config));
    start(p);
    ASSERT_TRUE(run_until(io_, [&] { return logs_.has("first run"); }));
    pid_t descendant = 0;
    std::ifstream(pid_file) >> descendant;
    ASSERT_GT(descendant, 0);
    ASSERT_TRUE(stop(p));

    p.config().args = {"-c", "echo second run; exec sleep 600"};
    start(p);
    ASSERT_TRUE(run_until(io_, [&] { return logs_.has("second run"); }));
    std::ofstream(go).put('\n');
    const bool stored = run_until(io_, [&] { return logs_.has("late line"); });
    ::kill(descendant, SIGKILL);
    EXPECT_TRUE(stored);
    EXPECT_EQ(p.output_tail(), "second run");
    EXPECT_EQ(p.subscribe_ready_line().borrow(), std::nullopt);
    EXPECT_EQ(p.subscribe_upstream().borrow(), std::nullopt);
    EXPECT_TRUE(p.subscribe_readiness().borrow().is_waiting());
    EXPECT_EQ(p.state(), ProcessState::Starting);
    ASSERT_TRUE(stop(p));
}

// A descendant that left the run's group holds its pipes for good: the
// ended run's pumps read on until the bound has passed since the run ended,
// then they are aborted and end, whether the next handover or the owner's
// finish comes first.
TEST_F(ProcessRun, AnEndedRunsPumpsEndAtTheBoundThoughADescendantHoldsItsPipes) {
    enum class Noticed { ByTheNextHandover, ByTheOwnersFinish };
    for (const Noticed by : {Noticed::ByTheNextHandover, Noticed::ByTheOwnersFinish}) {
        SCOPED_TRACE(static_cast<int>(by));
        test::TmpDir dir;
        const auto pid_file = dir / "descendant.pid";
        const auto go = dir / "go";
        test::FakeClock clock;
        auto drains = std::make_shared<RunDrains>(clock);
        ProcessConfig config(ResolvedProgram("/bin/sh"), EnvMap{});
        config.args = {"-c", fmt::format("setsid sh -c 'echo $$ > {pid}; while [ ! -e {go} ]; do sleep 0.05; done; "
                                         "echo late line; exec sleep 600' & "
                                         "while [ ! -s {pid} ]; do sleep 0.05; done; echo run {n}; exec sleep 600",
                                         fmt::arg("pid", pid_file.string()), fmt::arg("go", go.string()),
                                         fmt::arg("n", static_cast<int>(by)))};
        config.stop_grace = 2s;
        ManagedProcess p =
            ManagedProcess(std::move(config), unit_, "web", logs_.sender(), logs::LogOrigin::Process).with_drains(drains);
        start(p);
        ASSERT_TRUE(run_until(io_, [&] { return logs_.has(fmt::format("run {}", static_cast<int>(by))); }));
        pid_t descendant = 0;
        std::ifstream(pid_file) >> descendant;
        ASSERT_GT(descendant, 0);
        ASSERT_TRUE(stop(p));
        EXPECT_EQ(drains->pending(), 2U);

        if (by == Noticed::ByTheNextHandover) {
            p.config().args = {"-c", "exec sleep 600"};
            // Within the bound, a handover leaves them reading.
            clock.advance(io_, RunDrains::kBound - 1s);
            start(p);
            ASSERT_TRUE(stop(p));
            std::ofstream(go).put('\n');
            EXPECT_TRUE(run_until(io_, [&] { return logs_.has("late line"); }));
            clock.advance(io_, 2s);
            start(p);
            ASSERT_TRUE(stop(p));
            EXPECT_TRUE(run_until(io_, [&] { return drains->pending() == 0; }));
        } else {
            test::block_on(io_, drains->finish(0s));
            EXPECT_EQ(drains->pending(), 0U);
        }
        ::kill(descendant, SIGKILL);
        test::block_on(io_, drains->finish(0s));
    }
}

// Two units' ended runs, each with a descendant that left its group and
// holds its pipes: when one unit is deleted, its pumps end at once and what
// its descendant prints later is stored nowhere, while the other unit's go
// on reading and storing.
TEST_F(ProcessRun, DeletingAUnitEndsOnlyItsEndedRunsPumps) {
    test::TmpDir dir;
    const auto go = dir / "go";
    struct Lingering {
        std::string name;
        units::UnitId unit;
        std::optional<ManagedProcess> process;
        pid_t descendant = 0;
    };
    std::vector<Lingering> runs;
    runs.push_back({"deleted", unit_, std::nullopt});
    runs.push_back({"kept", units::UnitId(Uuid::new_v4()), std::nullopt});
    for (auto& run : runs) {
        const auto pid_file = dir / (run.name + ".pid");
        ProcessConfig config(ResolvedProgram("/bin/sh"), EnvMap{});
        config.args = {"-c", fmt::format("setsid sh -c 'echo $$ > {pid}; while [ ! -e {go} ]; do sleep 0.05; done; "
                                         "echo late {name}; exec sleep 600' & "
                                         "while [ ! -s {pid} ]; do sleep 0.05; done; echo first {name}; exec sleep 600",
                                         fmt::arg("pid", pid_file.string()), fmt::arg("go", go.string()),
                                         fmt::arg("name", run.name))};
        config.stop_grace = 2s;
        run.process.emplace(ManagedProcess(std::move(config), run.unit, run.name, logs_.sender(),
                                           logs::LogOrigin::Process)
                                .with_drains(drains_));
        start(*run.process);
        ASSERT_TRUE(run_until(io_, [&] { return logs_.has("first " + run.name); }));
        std::ifstream(pid_file) >> run.descendant;
        ASSERT_GT(run.descendant, 0);
        ASSERT_TRUE(stop(*run.process));
    }
    EXPECT_EQ(drains_->pending(), 4U);

    test::block_on(io_, drains_->end_unit(unit_));
    EXPECT_EQ(drains_->pending(), 2U);
    std::ofstream(go).put('\n');
    EXPECT_TRUE(run_until(io_, [&] { return logs_.has("late kept"); }));
    // The deleted unit's pipes have no reader left: nothing of it can come.
    EXPECT_FALSE(logs_.has("late deleted"));
    for (const auto& run : runs) {
        ::kill(run.descendant, SIGKILL);
    }
}

TEST_F(ProcessRun, ClosedLogChannelEndsCaptureButKeepsTheTails) {
    auto p = make(child_config({"out:kept", "sleep:100", "out:more", "hang"}));
    start(p);
    // Received, so its send has ended: the close below meets the next line.
    ASSERT_TRUE(run_until(io_, [&] { return logs_.has("kept"); }));
    logs_.close();
    // The pump ended at its next line: that line reached the tail, the
    // channel refused it, and nothing more was read.
    ASSERT_TRUE(run_until(io_, [&] { return p.output_tail() == "kept\nmore"; }));
    test::run_for(io_, 100ms);
    EXPECT_EQ(p.output_tail(), "kept\nmore");
    ASSERT_TRUE(stop(p));
}

} // namespace
} // namespace tolvex::process
