/*
 * Exercises the cached login-shell environment with real processes: a scripted shell reads a
 * temporary startup file, and a store keeps the captured variables in a JSON record. The script
 * logs its runs, so tests tell a reused record from a new capture by counting lines instead of
 * measuring time. Stores loaded within one test share a data directory, which is how a daemon
 * restart is played out. The later tests need no shell: they build a resolved environment by hand
 * and check the variables meant for child processes and the diagnostics drawn from it.
 */
#include "core/environment/store.hpp"

#include "core/certs/certs.hpp"
#include "core/environment/compose.hpp"
#include "core/environment/diagnostics.hpp"
#include "core/environment/recapture.hpp"
#include "core/base/json.hpp"
#include "core/process/process_test_util.hpp"
#include "core/runtime/blocking.hpp"
#include "core/runtime/runtime_thread.hpp"
#include "env_test_util.hpp"
#include "support/fake_clock.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace tolvex::environment {
namespace {

namespace fs = std::filesystem;
using test::ShellHome;
using namespace std::chrono_literals;

// A login shell that counts its runs (and notes overlapping ones) before it
// runs the command with /bin/sh, which reads ~/.profile.
class Store : public ::testing::Test {
protected:
    // The script uses a directory as a lock: mkdir fails when it already exists, so a second shell
    // started during the first one's 0.2 second sleep logs "overlap". The lock is dropped before
    // exec, so it guards the sleep and not the command itself. exec hands on the arguments
    // unchanged, and the capture sees the output and exit status of /bin/sh.
    Store() {
        const std::string busy = (sh_.dir() / "busy").string();
        shell_ = sh_.script("counting-sh", "echo run >> " + runs().string() + "\nmkdir " + busy +
                                               " 2>/dev/null || echo overlap >> " + runs().string() +
                                               "\nsleep 0.2\nrmdir " + busy + "\nexec /bin/sh \"$@\"\n");
        // Puts a directory in front of PATH that the daemon's own PATH lacks, so a captured PATH
        // can be recognised by its first entry.
        sh_.write(".profile", "export PATH=/first:$PATH\n");
        data_ = sh_.dir() / "data";
        fs::create_directories(data_);
    }

    fs::path runs() const { return sh_.dir() / "runs"; }
    // Counts lines equal to the whole word. Before the first run the log does not exist, the
    // stream fails to open and the result is 0.
    int count(const std::string& word = "run") const {
        std::ifstream in(runs());
        int n = 0;
        for (std::string line; std::getline(in, line);) {
            n += line == word ? 1 : 0;
        }
        return n;
    }

    // A second call yields a separate store over the same data directory, so it starts from
    // whatever record an earlier one saved. Without a clock argument the store gets a null
    // pointer; only the backoff test passes a fake clock.
    std::shared_ptr<EnvironmentStore> load(const rt::Clock* clock = nullptr) {
        return EnvironmentStore::load(data_, sh_.source(shell_), pool_, clock);
    }

    // Runs the task on io_ from the test's own thread and waits up to 60 seconds, well beyond the
    // 20 second capture timeout that source() sets by default.
    template <class T>
    T on_io(rt::Awaitable<T> task) {
        return test::block_on(io_, std::move(task), 60s);
    }

    boost::asio::io_context io_;
    rt::BlockingPool pool_{1};
    ShellHome sh_;
    fs::path shell_;
    fs::path data_;
};

TEST_F(Store, CapturesOnceAndReusesTheRecordWhileProfilesAreUnchanged) {
    {
        // The inner scope destroys this store, so the one loaded after it can know the capture
        // only from the saved record.
        auto store = load();
        const auto first = store->resolved();
        // Before a capture the snapshot already carries the daemon's variables; only the captured
        // half is empty. That state counts as stale, which is what makes ensure_fresh() run the
        // shell below.
        EXPECT_EQ(first->outcome, CaptureOutcome::never_attempted());
        EXPECT_TRUE(first->captured.empty());
        EXPECT_EQ(first->daemon.at("TOLVEX_DAEMON_ONLY"), "1");
        EXPECT_TRUE(store->is_stale());
        const auto snap = on_io(store->ensure_fresh());
        EXPECT_EQ(snap->outcome, CaptureOutcome::captured(0));
        EXPECT_EQ(snap->path().dirs().front(), fs::path("/first"));
        EXPECT_EQ(count(), 1);
        // A held snapshot never changes.
        EXPECT_EQ(first->outcome, CaptureOutcome::never_attempted());
    }
    // A restarted daemon.
    auto store = load();
    EXPECT_FALSE(store->is_stale());
    const auto snap = on_io(store->ensure_fresh());
    EXPECT_EQ(snap->outcome, CaptureOutcome::captured(0));
    EXPECT_EQ(snap->daemon.at("TOLVEX_DAEMON_ONLY"), "1");
    // Still one run: the second store found its record fresh and did not start the shell.
    EXPECT_EQ(count(), 1);
}

// The record holds the whole login environment, tokens included: only its
// owner may read it, also when an older file was readable by others.
TEST_F(Store, TheSavedRecordIsForItsOwnerAlone) {
    const fs::path saved = data_ / "environment.json";
    // Gives 0 when stat fails, so a missing record also fails the comparison with 0600.
    auto mode_of = [&] {
        struct stat st {};
        return ::stat(saved.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
    };
    // The usual mask, under which a new file is readable by everyone.
    const mode_t mask = ::umask(022);
    auto store = load();
    (void)on_io(store->refresh());
    EXPECT_EQ(mode_of(), 0600u);
    // Widens the existing file on purpose: the next refresh has to narrow it again, not carry over
    // the mode it finds.
    ASSERT_EQ(::chmod(saved.c_str(), 0644), 0);
    (void)on_io(store->refresh());
    EXPECT_EQ(mode_of(), 0600u);
    ::umask(mask);
}

// Staleness is judged by comparing the startup files with the state recorded at the last capture.
// Each refresh below records a new state, so the edit, the removal and the creation are tested
// separately.
TEST_F(Store, ChangedDeletedOrCreatedStartupFileMakesItStale) {
    auto store = load();
    (void)on_io(store->refresh());
    const fs::path profile = sh_.home() / ".profile";
    ASSERT_FALSE(store->is_stale());

    // One nanosecond later.
    struct stat st {};
    ASSERT_EQ(::stat(profile.c_str(), &st), 0);
    // Keeps the access time and moves only the modification time; content and size stay the same.
    // The modulo keeps tv_nsec within 0 to 999,999,999, the range utimensat takes: 999,999,999
    // would wrap to 0, which still differs from the recorded time.
    timespec times[2] = {st.st_atim, st.st_mtim};
    times[1].tv_nsec = (times[1].tv_nsec + 1) % 1'000'000'000;
    ASSERT_EQ(::utimensat(AT_FDCWD, profile.c_str(), times, 0), 0);
    EXPECT_TRUE(store->is_stale());

    (void)on_io(store->refresh());
    EXPECT_FALSE(store->is_stale());
    fs::remove(profile);
    EXPECT_TRUE(store->is_stale());

    // Recorded absent, then created.
    (void)on_io(store->refresh());
    // An absent file is recorded as absent instead of being left out. Without that entry its later
    // creation would have nothing to be compared with.
    EXPECT_FALSE(store->resolved()->profiles.at(0).state.present);
    EXPECT_FALSE(store->is_stale());
    sh_.write(".profile", "\n");
    EXPECT_TRUE(store->is_stale());
}

// The two methods differ under concurrency. Two ensure_fresh() calls share one capture, because
// the later one finds the record fresh; two refresh() calls capture once each, but one after the
// other.
TEST_F(Store, ConcurrentCallsNeverCaptureAtOnce) {
    auto store = load();
    std::vector<rt::JoinHandle<EnvironmentSnapshot>> tasks;
    for (int i = 0; i < 2; ++i) {
        tasks.push_back(rt::spawn(io_.get_executor(), store->ensure_fresh()));
    }
    ASSERT_TRUE(test::run_until(io_, [&] { return tasks[0].is_finished() && tasks[1].is_finished(); }, 60s));
    EXPECT_EQ(count(), 1);

    tasks.clear();
    for (int i = 0; i < 2; ++i) {
        tasks.push_back(rt::spawn(io_.get_executor(), store->refresh()));
    }
    ASSERT_TRUE(test::run_until(io_, [&] { return tasks[0].is_finished() && tasks[1].is_finished(); }, 60s));
    // One run from the ensure_fresh() pair plus two from the refresh() pair.
    EXPECT_EQ(count(), 3);
    // The sleep in the script makes an overlap easy to hit: a second shell would find the lock
    // directory there for 0.2 seconds.
    EXPECT_EQ(count("overlap"), 0);
}

// Walks a fake clock across the limit. An attempt exactly 10 seconds old is not yet due, and one
// nanosecond more makes it due, so the comparison is strict. A store that has made no attempt is
// due at once.
TEST_F(Store, RecaptureIsBackedOffForTenSeconds) {
    test::FakeClock clock;
    auto store = load(&clock);
    EXPECT_TRUE(store->attempt_is_due(10s));
    (void)on_io(store->refresh());
    // False here means held back: the shell did not run, as the unchanged count shows. The later
    // false comes after a real run, so the return value alone does not tell the two apart.
    EXPECT_FALSE(on_io(store->recapture_once()));
    EXPECT_EQ(count(), 1);
    clock.set_utc_now(clock.utc_now() + 10s);
    EXPECT_FALSE(store->attempt_is_due(10s));
    clock.set_utc_now(clock.utc_now() + 1ns);
    EXPECT_TRUE(store->attempt_is_due(10s));
    // Due again, but the PATH comes out the same.
    EXPECT_FALSE(on_io(store->recapture_once()));
    EXPECT_EQ(count(), 2);
    // An attempt in the future (clock set back) is not due.
    clock.set_utc_now(clock.utc_now() - 1h);
    EXPECT_FALSE(store->attempt_is_due(10s));
}

// Three cases of one helper: it calls the start function, and only if the predicate accepts the
// error and a recapture yields a different PATH does it call the function again. Otherwise the
// first error is returned.
TEST_F(Store, StartIsRetriedOnceOnlyWhenTheRecaptureChangesPath) {
    using Outcome = Result<int, std::string>;
    auto store = load();
    int calls = 0;
    auto is_tool_missing = [](const std::string& e) { return e == "tool not found"; };

    // PATH unchanged: the first error, no second attempt.
    (void)on_io(store->refresh());
    auto fresh = load();
    // A coroutine lambda reaches its captures through the closure object, so the closure has to
    // live until the coroutine ends. Keeping it in a named local ensures that across on_io().
    auto failing = [&]() -> rt::Awaitable<Outcome> {
        ++calls;
        co_return Err(std::string("tool not found"));
    };
    auto r = on_io(once_more_after_recapture(fresh, failing, is_tool_missing));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "tool not found");
    EXPECT_EQ(calls, 1);

    // The user adds the tool's directory to the profile meanwhile.
    calls = 0;
    // A newly loaded store may recapture at once, though the record it read is only moments old. A
    // store that has itself just refreshed would be held back by the backoff.
    auto edited = load();
    auto fixed_by_profile = [&]() -> rt::Awaitable<Outcome> {
        // The first call edits the profile and then fails. The recapture therefore finds /tool/bin
        // where /first was, PATH differs, and the second call returns 7.
        if (++calls == 1) {
            sh_.write(".profile", "export PATH=/tool/bin:$PATH\n");
            co_return Err(std::string("tool not found"));
        }
        co_return 7;
    };
    r = on_io(once_more_after_recapture(edited, fixed_by_profile, is_tool_missing));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 7);
    EXPECT_EQ(calls, 2);

    // Another error is not retried.
    calls = 0;
    auto other = [&]() -> rt::Awaitable<Outcome> {
        ++calls;
        co_return Err(std::string("port in use"));
    };
    r = on_io(once_more_after_recapture(load(), other, is_tool_missing));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "port in use");
    EXPECT_EQ(calls, 1);
}

// Saving is secondary to publishing: when the record cannot be written, refresh() still returns
// the capture and resolved() hands out the same result.
TEST_F(Store, FailedSaveStillPublishesAndMemoryOnlyStoreWritesNothing) {
    fs::create_directories(data_ / "environment.json"); // a directory: the write cannot replace it
    auto store = load();
    const auto snap = on_io(store->refresh());
    EXPECT_EQ(snap->outcome, CaptureOutcome::captured(0));
    EXPECT_EQ(store->resolved(), snap);
    EXPECT_TRUE(fs::is_directory(data_ / "environment.json"));

    // A store without a file still captures and publishes in memory, and its path() stays empty.
    auto memory = EnvironmentStore::load("", sh_.source(shell_), pool_);
    (void)on_io(memory->refresh());
    EXPECT_EQ(memory->resolved()->outcome, CaptureOutcome::captured(0));
    EXPECT_TRUE(memory->path().empty());
}

// The record is written (two syncs) by the blocking pool, not by the thread
// that runs the capture.
TEST_F(Store, SavesOnTheBlockingPool) {
    auto store = load();
    // Makes the test's thread count as a runtime thread, so a blocking step taken on it by the
    // refresh would raise the counter.
    rt::RuntimeThread runtime_thread; // this thread runs the tasks below
    // The counter may already be above zero, so the test compares it with this reading and not
    // with 0.
    const auto before = rt::blocking_steps_on_runtime_threads().count;
    (void)on_io(store->refresh());
    const auto steps = rt::blocking_steps_on_runtime_threads();
    EXPECT_EQ(steps.count, before) << "blocking work on a runtime thread: " << steps.last;
    // Shows that a save did happen; otherwise an unchanged count would prove nothing.
    EXPECT_TRUE(fs::is_regular_file(data_ / "environment.json"));
}

// --------------------------------------------------------------------------
// Child environments

ResolvedEnvironment resolved_with(VarMap daemon, VarMap captured = {}) {
    // With no captured variables the outcome keeps its default, which the diagnostics test below
    // sees as "no environment read yet".
    ResolvedEnvironment env;
    env.daemon = std::move(daemon);
    if (!captured.empty()) {
        env.captured = std::move(captured);
        env.outcome = CaptureOutcome::captured(0);
    }
    return env;
}

// A child gets the daemon's variables with only PATH taken from the login shell. HOME stays /dh
// although the shell says /ch, ONLY_SHELL is not added, and TOLVEX_EXEC_DEPTH is dropped.
TEST(ChildEnvTest, DaemonVariablesWithTheLoginPath) {
    const auto env = resolved_with({{"PATH", "/d"}, {"HOME", "/dh"}, {"TOLVEX_EXEC_DEPTH", "3"}, {"X", "1"}},
                                   {{"PATH", "~/bin:/c"}, {"HOME", "/ch"}, {"ONLY_SHELL", "1"}});
    const auto child = ChildEnv::from_resolved(env);
    EXPECT_EQ(child.vars(), (VarMap{{"HOME", "/dh"}, {"PATH", "~/bin:/c"}, {"X", "1"}}));
    EXPECT_EQ(child.home(), "/dh");

    const auto never = ChildEnv::from_resolved(resolved_with({{"PATH", "/d"}}));
    EXPECT_EQ(never.vars().at("PATH"), "/d");
    // PATH is present even when neither side has one; it is then empty.
    EXPECT_EQ(ChildEnv::from_resolved(resolved_with({})).vars(), (VarMap{{"PATH", ""}}));

    auto changed = ChildEnv::from_resolved(env);
    changed.set("X", "2").set("Y", std::string("3"));
    // without() is called on an rvalue and its result assigned back. Names that are not set, such
    // as ABSENT, are ignored.
    changed = std::move(changed).without({"X", "ABSENT"});
    EXPECT_EQ(changed.vars(), (VarMap{{"HOME", "/dh"}, {"PATH", "~/bin:/c"}, {"Y", "3"}}));
}

// The login PATH names the runtime's bin twice in disguise, through ~ and through a symlink, so
// comparing entries as plain text would miss both.
TEST(ChildEnvTest, NodeDirectoriesFirstAndEachOnce) {
    test::TmpDir tmp;
    const fs::path node = tmp / "node";
    fs::create_directories(node / "bin");
    fs::create_directories(tmp / "tool");
    fs::create_directory_symlink(node / "bin", tmp / "binlink");
    const std::string home = tmp.path().string();
    const auto env = resolved_with(
        {{"PATH", "/x"}, {"HOME", home}, {"NODE_EXTRA_CA_CERTS", "/daemon.pem"}},
        {{"PATH", "/a:~/node/bin:" + (tmp / "binlink").string() + ":/b:" + (tmp / "tool").string()},
         {"HOME", home}});

    // The runtime's bin and the tool directory go first. Of the login PATH, ~/node/bin (with HOME
    // as tmp) and binlink both lead to node/bin and tool is already there, which leaves /a and /b
    // in their old order.
    auto child = ChildEnv::for_node(env, node, tmp / "tool", fs::path("/ca.pem"));
    EXPECT_EQ(child.vars().at("PATH"), (node / "bin").string() + ":" + (tmp / "tool").string() + ":/a:/b");
    EXPECT_EQ(child.vars().at("NODE_EXTRA_CA_CERTS"), "/ca.pem");

    // No bundle: the daemon's own passes through. A tool directory that is
    // the runtime's bin occurs once.
    child = ChildEnv::for_node(env, node, node / "bin", std::nullopt);
    EXPECT_EQ(child.vars().at("PATH"), (node / "bin").string() + ":/a:/b:" + (tmp / "tool").string());
    EXPECT_EQ(child.vars().at("NODE_EXTRA_CA_CERTS"), "/daemon.pem");

    // With no PATH to append, the runtime's bin stands alone, with no trailing colon and no
    // certificate variable.
    EXPECT_EQ(ChildEnv::for_node(resolved_with({}), node, std::nullopt, std::nullopt).vars(),
              (VarMap{{"PATH", (node / "bin").string()}}));

    // The active bundle is shared state outside this test, so it is reset at the end to keep later
    // tests unaffected.
    certs::set_active_bundle(fs::path("/active.pem"));
    EXPECT_EQ(ChildEnv::for_node_with_active_ca(env, node, std::nullopt).vars().at("NODE_EXTRA_CA_CERTS"),
              "/active.pem");
    certs::set_active_bundle(std::nullopt);
}

// --------------------------------------------------------------------------
// Diagnostics

TEST(Diagnostics, SummaryFollowsTheRecordAndItsStartupFiles) {
    test::TmpDir tmp;
    std::ofstream(tmp / ".zshrc") << "a";
    std::ofstream(tmp / ".zprofile") << "b";
    std::string path;
    // Builds /p0:/p1 and so on up to /p11, which gives the 12 entries named in the summaries.
    for (int i = 0; i < 12; ++i) {
        path += (i ? ":/p" : "/p") + std::to_string(i);
    }
    // One variable for each way the two sides can relate: equal, different, daemon only and shell
    // only. PATH differs too, so it is listed beside DIFF.
    auto env = resolved_with({{"PATH", "/d"}, {"SAME", "1"}, {"DIFF", "d"}, {"DAEMON", "1"}},
                             {{"PATH", path}, {"SAME", "1"}, {"DIFF", "s"}, {"SHELL_ONLY", "1"}});
    env.shell = fs::path("/usr/bin/zsh");
    // 1,500,000,000 nanoseconds are 1.5 seconds after the epoch, hence 00:00:01.500 below.
    env.captured_at = UtcTime::from_unix_nanos(1'500'000'000);
    // Records the files as they are now. The third is recorded as absent, so creating it later
    // counts as a change.
    env.profiles = {{tmp / ".zshrc", ProfileState::of(tmp / ".zshrc")},
                    {tmp / ".zprofile", ProfileState::of(tmp / ".zprofile")},
                    {tmp / ".zlogin", ProfileState::absent()}};

    auto d = EnvironmentDiagnostics::from(env);
    EXPECT_EQ(d.summary, "read 12 PATH entries from zsh");
    EXPECT_FALSE(d.degraded);
    EXPECT_FALSE(d.stale);
    EXPECT_EQ(d.captured_at, "1970-01-01T00:00:01.500+00:00");
    EXPECT_EQ(d.only_in_shell, (std::vector<std::string>{"SHELL_ONLY"}));
    EXPECT_EQ(d.only_in_daemon, (std::vector<std::string>{"DAEMON"}));
    EXPECT_EQ(d.differing, (std::vector<std::string>{"DIFF", "PATH"}));
    EXPECT_EQ(d.daemon_path, (std::vector<std::string>{"/d"}));
    EXPECT_EQ(d.profiles[2], (ProfileReport{(tmp / ".zlogin").string(), false, false}));

    // from() looks at the files again on each call: env stays untouched here, yet the summary
    // changes. Appending to .zshrc gives one change, and creating .zlogin makes it two, with the
    // plural wording.
    std::ofstream(tmp / ".zshrc", std::ios::app) << "more";
    d = EnvironmentDiagnostics::from(env);
    EXPECT_EQ(d.summary, "read 12 PATH entries from zsh; 1 shell startup file has changed since");
    EXPECT_TRUE(d.stale);
    std::ofstream(tmp / ".zlogin") << "new";
    d = EnvironmentDiagnostics::from(env);
    EXPECT_EQ(d.summary, "read 12 PATH entries from zsh; 2 shell startup files have changed since");
    EXPECT_TRUE(d.profiles[2].changed_since);

    env.shell.reset();
    env.profiles.clear();
    EXPECT_EQ(EnvironmentDiagnostics::from(env).summary, "read 12 PATH entries from your login shell");

    // An environment never captured is degraded and stale but has no reason, since no attempt has
    // failed. The timed-out one below does have a reason, and its summary repeats it.
    const auto never = EnvironmentDiagnostics::from(resolved_with({{"PATH", "/d"}}));
    EXPECT_EQ(never.summary, "no login-shell environment has been read yet");
    EXPECT_TRUE(never.degraded);
    EXPECT_TRUE(never.stale);
    EXPECT_FALSE(never.degraded_reason);

    const auto failed = EnvironmentDiagnostics::from(degraded({{"PATH", "/d"}}, std::nullopt,
                                                              DegradedReason::timed_out(8000)));
    EXPECT_EQ(failed.degraded_reason, failed.summary);
    EXPECT_EQ(failed.only_in_daemon, (std::vector<std::string>{"PATH"}));

    const auto round = json::read<EnvironmentDiagnostics>(json::write<json::Value>(d));
    ASSERT_TRUE(round) << round.error().display();
    EXPECT_EQ(*round, d);
    // A document with only a summary is refused, so the other fields are not all optional.
    EXPECT_FALSE(json::read<EnvironmentDiagnostics>(*json::parse(R"({"summary":"x"})")));

    // Its times read as every record's do, with the date parser's message.
    const auto bad_time = [](const std::string& captured_at) {
        // The argument is spliced in as raw JSON, so 5 arrives as a number, and a string has to
        // bring its own quotes. ResolvedEnvironment accepts an object holding nothing but
        // captured_at, as the last case shows.
        auto read = json::read<ResolvedEnvironment>(*json::parse(R"({"captured_at": )" + captured_at + "}"));
        return read ? std::string("(read)") : read.error().display();
    };
    EXPECT_EQ(bad_time("5"), "invalid type: integer `5`, expected a string");
    EXPECT_EQ(bad_time(R"("2024-02-30T00:00:00Z")"), "day out of range");
    EXPECT_EQ(bad_time(R"("2024-02-01T00:00:00+01:00")"), "(read)");
}

} // namespace
} // namespace tolvex::environment
