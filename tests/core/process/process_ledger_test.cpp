#include "core/process/process_ledger.hpp"

#include "core/base/json.hpp"
#include "core/platform/proc_info.hpp"
#include "core/runtime/blocking.hpp"
#include "support/child_probe.hpp"
#include "support/fake_clock.hpp"
#include "support/files.hpp"
#include "support/io_threads.hpp"
#include "support/test_paths.hpp"
#include "support/tmp_dir.hpp"

#include "process_test_util.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <sstream>
#include <thread>

namespace tolvex::process_ledger {
namespace {

using namespace std::chrono_literals;

// Runs a ledger operation to its end (the file is written on the pool, the
// operation resumes on any of several threads).
class LedgerIo {
public:
    void run(rt::Awaitable<void> op) { test::block_on(io, std::move(op)); }

    boost::asio::io_context io;
    rt::BlockingPool pool{1};
    test::IoThreads runners{io};
};

// A pid that no process has (beyond the kernel's limit).
std::uint32_t unused_pid() {
    std::ifstream in("/proc/sys/kernel/pid_max");
    std::uint32_t max = 4194304;
    in >> max;
    return max + 10;
}

TEST(ProcessLedger, FileIsACompactArraySortedByPid) {
    test::TmpDir dir;
    LedgerIo t;
    const auto path = dir / "running-pgids.json";
    auto ledger = ProcessLedger::load(path, t.pool);
    const auto a = unused_pid() + 300;
    const auto b = unused_pid() + 200;
    t.run(ledger->record(a, "/usr/bin/caddy", "proxy"));
    t.run(ledger->record(b, "/usr/bin/dnsmasq", "dns"));
    EXPECT_EQ(test::read_text(path), "[{\"pid\":" + std::to_string(b) +
                                   ",\"program\":\"/usr/bin/dnsmasq\",\"label\":\"dns\",\"start_time_us\":null,"
                                   "\"start_ticks\":null},"
                                   "{\"pid\":" + std::to_string(a) +
                                   ",\"program\":\"/usr/bin/caddy\",\"label\":\"proxy\",\"start_time_us\":null,"
                                   "\"start_ticks\":null}]");

    // The same pid again: one entry with the later values.
    t.run(ledger->record(a, "/usr/bin/other", "again"));
    auto reloaded = ProcessLedger::load(path, t.pool)->entries();
    ASSERT_EQ(reloaded.size(), 2u);
    EXPECT_EQ(reloaded.at(a).program, "/usr/bin/other");
    EXPECT_EQ(reloaded.at(a).label, "again");

    t.run(ledger->forget(b));
    EXPECT_EQ(ProcessLedger::load(path, t.pool)->entries().size(), 1u);
    t.run(ledger->clear());
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_TRUE(ledger->entries().empty());
}

// The daemon's last word to its ledger: what has ended leaves it, a group
// that still runs stays on disk for the next daemon, and with nothing left
// the file goes.
TEST(ProcessLedger, ForgetEndedKeepsOnlyTheGroupsThatStillRun) {
    test::TmpDir dir;
    LedgerIo t;
    const auto path = dir / "running-pgids.json";
    auto ledger = ProcessLedger::load(path, t.pool);
    const auto self = static_cast<std::uint32_t>(::getpid());
    const auto gone = unused_pid();
    t.run(ledger->record(self, "/x", "still running"));
    t.run(ledger->record(gone, "/y", "ended"));
    t.run(ledger->forget_ended());
    const auto on_disk = ProcessLedger::load(path, t.pool)->entries();
    ASSERT_EQ(on_disk.size(), 1u);
    EXPECT_EQ(on_disk.begin()->first, self);
    EXPECT_EQ(ledger->entries(), on_disk);

    t.run(ledger->forget(self));
    t.run(ledger->record(gone, "/y", "ended"));
    t.run(ledger->forget_ended());
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_TRUE(ledger->entries().empty());
}

TEST(ProcessLedger, WritesInAnyOrderLeaveTheNewestStateOnDisk) {
    test::TmpDir dir;
    LedgerIo t;
    const auto path = dir / "l.json";
    auto ledger = ProcessLedger::load(path, t.pool);
    const auto base = unused_pid();
    // Background forgets and awaited records interleaved on a pool of one
    // thread: whatever order the writes run in, the file ends up holding
    // the ledger's last state.
    for (std::uint32_t i = 0; i < 20; ++i) {
        t.run(ledger->record(base + i, "/x", "n"));
        if (i % 2 == 1) {
            ledger->forget_detached(base + i - 1);
        }
    }
    t.run(ledger->forget(base + 19));
    auto on_disk = ProcessLedger::load(path, t.pool)->entries();
    EXPECT_EQ(on_disk, ledger->entries());
    EXPECT_EQ(on_disk.size(), 9u);
}

TEST(ProcessLedger, RecordReadsTheStartTimeOfALiveProcess) {
    test::TmpDir dir;
    LedgerIo t;
    auto ledger = ProcessLedger::load(dir / "l.json", t.pool);
    const auto self = static_cast<std::uint32_t>(::getpid());
    t.run(ledger->record(self, "/x", "self"));
    auto entry = ledger->entries().at(self);
    ASSERT_TRUE(entry.start_time_us);
    ASSERT_TRUE(entry.start_ticks);
    EXPECT_EQ(entry.start_time_us, platform::process_start_time_us(self));
    EXPECT_EQ(entry.start_ticks, platform::process_start_ticks(self));
    EXPECT_TRUE(entry.is_still_the_recorded_process());

    // The wall clock was set between the recording and now (a later daemon
    // computes a different epoch time for the same process): the kernel's
    // ticks still say it is the same process.
    auto stepped = entry;
    stepped.start_time_us = *entry.start_time_us + 3600ULL * 1'000'000;
    EXPECT_TRUE(stepped.is_still_the_recorded_process());
    // A reused pid whose epoch time happens to match: the ticks differ.
    auto reused = entry;
    reused.start_ticks = *entry.start_ticks + 1;
    EXPECT_FALSE(reused.is_still_the_recorded_process());

    // A file written before the ticks were kept: the epoch time decides.
    auto older = entry;
    older.start_ticks.reset();
    EXPECT_TRUE(older.is_still_the_recorded_process());
    older.start_time_us = *entry.start_time_us + 10'000;
    EXPECT_FALSE(older.is_still_the_recorded_process());
    older.start_time_us.reset();
    EXPECT_FALSE(older.is_still_the_recorded_process());
}

TEST(ProcessLedger, StartTimesFromProc) {
    // Field 22 counted after the last ')': a command name with blanks and
    // parentheses cannot shift it.
    const std::string stat =
        "4242 (we ird) (name) S 1 4242 4242 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 98765 1000 200 18446744073709551615";
    EXPECT_EQ(platform::parse_stat_start_ticks(stat), 98765u);
    EXPECT_FALSE(platform::parse_stat_start_ticks("4242 (short) S 1 2"));
    EXPECT_FALSE(platform::parse_stat_start_ticks("no parenthesis"));
    EXPECT_EQ(platform::parse_boot_time("cpu  1 2 3\nbtime 1700000000\nprocesses 5\n"), 1700000000u);
    EXPECT_FALSE(platform::parse_boot_time("cpu 1\n"));

    // A live process has a start time after boot and before now; a pid
    // that no process has has none.
    auto self = platform::process_start_time_us(static_cast<std::uint32_t>(::getpid()));
    ASSERT_TRUE(self);
    const auto now_us = static_cast<std::uint64_t>(UtcTime::now().unix_nanos() / 1000);
    EXPECT_LE(*self, now_us + 1'000'000);
    EXPECT_GT(*self, now_us - 24ULL * 3600 * 1'000'000 * 365);
    EXPECT_FALSE(platform::process_start_time_us(unused_pid()));
    EXPECT_FALSE(platform::process_start_time_us(0));
}

TEST(ProcessLedger, ForgetOfAnUnknownPidLeavesTheFileAlone) {
    test::TmpDir dir;
    const auto path = dir / "l.json";
    LedgerIo t;
    auto ledger = ProcessLedger::load(path, t.pool);
    test::write_text(path, "sentinel");
    t.run(ledger->forget(12345));
    EXPECT_EQ(test::read_text(path), "sentinel");
}

TEST(ProcessLedger, LoadingIsAllOrNothing) {
    test::TmpDir dir;
    const auto path = dir / "l.json";
    LedgerIo t;
    struct Case {
        std::string text;
        std::size_t entries;
    };
    const Case cases[] = {
        {"[{\"pid\":10,\"program\":\"/a\",\"label\":\"a\",\"start_time_us\":5,\"extra\":1},[11,\"/b\",\"b\",null]]", 2},
        {"[{\"pid\":10,\"program\":\"/a\",\"label\":\"a\",\"start_time_us\":5,\"start_ticks\":7},[11,\"/b\",\"b\",null,9]]", 2},
        {"[{\"pid\":10,\"program\":\"/a\",\"label\":\"a\"}]", 1},
        {"[{\"pid\":10,\"program\":\"/a\",\"label\":\"first\"},{\"pid\":10,\"program\":\"/a\",\"label\":\"later\"}]", 1},
        {"[]", 0},
        {"", 0},
        {"{", 0},
        {"[{\"pid\":10,\"program\":\"/a\"}]", 0},
        {"[{\"pid\":10,\"pid\":11,\"program\":\"/a\",\"label\":\"a\"}]", 0},
        {"[{\"pid\":10,\"program\":\"/a\",\"label\":\"a\"},{\"pid\":-1,\"program\":\"/b\",\"label\":\"b\"}]", 0},
        {"{\"pid\":10}", 0},
    };
    for (const auto& c : cases) {
        test::write_text(path, c.text);
        EXPECT_EQ(ProcessLedger::load(path, t.pool)->entries().size(), c.entries) << c.text;
    }
    test::write_text(path, cases[3].text);
    EXPECT_EQ(ProcessLedger::load(path, t.pool)->entries().at(10).label, "later");
    EXPECT_TRUE(ProcessLedger::load(dir / "missing.json", t.pool)->entries().empty());

    auto dup = parse_ledger(cases[8].text);
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().display(), "duplicate field `pid`");
    auto missing = parse_ledger(cases[7].text);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "missing field `label`");
}

TEST(ProcessLedger, PidGuards) {
    EXPECT_FALSE(platform::is_usable_pid(0));
    EXPECT_FALSE(platform::is_usable_pid(1));
    EXPECT_TRUE(platform::is_usable_pid(2));
    EXPECT_TRUE(platform::is_usable_pid(INT32_MAX == ::getpid() ? 3 : static_cast<std::uint64_t>(INT32_MAX)));
    EXPECT_FALSE(platform::is_usable_pid(static_cast<std::uint64_t>(INT32_MAX) + 1));
    EXPECT_FALSE(platform::is_usable_pid(0xFFFFFFFFu));
    EXPECT_FALSE(platform::is_usable_pid(static_cast<std::uint64_t>(::getpid())));
    EXPECT_FALSE(platform::is_usable_pid(static_cast<std::uint64_t>(::getpgrp())));

    EXPECT_TRUE(command_line_matches("/usr/bin/node server.js", "/usr/bin/node"));
    EXPECT_TRUE(command_line_matches("/usr/bin/node", "/usr/bin/node"));
    EXPECT_FALSE(command_line_matches("/usr/bin/nodemon x", "/usr/bin/node"));
    EXPECT_FALSE(command_line_matches("/usr/bin/node", ""));
    EXPECT_FALSE(command_line_matches("", ""));
}

TEST(ProcessLedger, KillAllNowSparesReusedPidsAndOurselves) {
    test::TmpDir dir;
    test::TestChild recorded({"hang"});
    test::TestChild reused({"hang"});
    const auto rec = static_cast<std::uint32_t>(recorded.pid());
    const auto reu = static_cast<std::uint32_t>(reused.pid());
    const auto self = static_cast<std::uint32_t>(::getpid());
    std::map<std::uint32_t, LedgerEntry> entries;
    entries[rec] = {rec, "x", "recorded", platform::process_start_time_us(rec), platform::process_start_ticks(rec)};
    entries[reu] = {reu, "x", "reused", platform::process_start_time_us(reu), *platform::process_start_ticks(reu) + 1};
    entries[self] = {self, "x", "self", platform::process_start_time_us(self), platform::process_start_ticks(self)};
    const auto group = static_cast<std::uint32_t>(::getpgrp());
    entries[group] = {group, "x", "group", platform::process_start_time_us(group), platform::process_start_ticks(group)};
    entries[0] = {0, "x", "zero", 0, 0};
    entries[1] = {1, "x", "init", platform::process_start_time_us(1), platform::process_start_ticks(1)};
    LedgerIo t;
    ProcessLedger ledger(dir / "l.json", t.pool, entries);
    ledger.kill_all_now();

    auto exit = recorded.wait_exit();
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->signal, SIGKILL);
    EXPECT_FALSE(reused.wait_exit(200ms));
    EXPECT_EQ(ledger.entries().size(), entries.size());
}

// A process group whose leader has ended while a process it forked runs
// on, as a dev server does when its package manager dies: the group's
// entry, made while the leader ran, and the pid of the process left.
struct LeaderlessGroup {
    LeaderlessGroup(const std::filesystem::path& dir, std::string label) {
        const auto left_file = dir / (label + ".pid");
        const pid_t leader = test::spawn_session(
            {test::kTestChildPath, "trap:USR1", "fork", "write-pid:" + left_file.string(), "hang", "end", "await-trap"});
        const auto pid = static_cast<std::uint32_t>(leader);
        entry = {pid, "/x", std::move(label), platform::process_start_time_us(pid), platform::process_start_ticks(pid)};
        EXPECT_TRUE(test::wait_for_file(left_file));
        std::ifstream(left_file) >> left;
        ::kill(leader, SIGUSR1);
        EXPECT_TRUE(test::wait_end(leader)); // reaped: its pid names no process now
    }
    ~LeaderlessGroup() {
        if (left > 0) {
            ::kill(left, SIGKILL);
        }
    }
    LedgerEntry entry;
    pid_t left = 0;
};

TEST(ProcessLedger, KillAllNowEndsAGroupWhoseLeaderHasEnded) {
    test::TmpDir dir;
    LeaderlessGroup group(dir.path(), "web");
    ASSERT_GT(group.left, 0);
    LedgerIo t;
    ProcessLedger ledger(dir / "l.json", t.pool, {{group.entry.pid, group.entry}});
    ledger.kill_all_now();
    EXPECT_TRUE(test::wait_until_dead(group.left));
}

class ProcessLedgerReap : public ::testing::Test {
protected:
    // Runs reap_orphans, moving the fake clock while it sleeps.
    void reap(const std::filesystem::path& path) {
        auto task = rt::spawn(io_.get_executor(), ProcessLedger::reap_orphans(path, logs_.sender(), clock_));
        for (int i = 0; i < 2000 && !task.is_finished(); ++i) {
            test::run_for(io_, 5ms);
            if (clock_.pending_timers() > 0) {
                clock_.advance(io_, 100ms);
            }
        }
        ASSERT_TRUE(task.is_finished());
    }

    std::vector<std::string> reaped_lines() {
        std::vector<std::string> out;
        for (const auto& e : logs_.drain()) {
            out.push_back(e.message);
        }
        return out;
    }

    boost::asio::io_context io_;
    test::LogSink logs_;
    test::FakeClock clock_;
    test::TmpDir dir_;
    std::filesystem::path path_ = dir_ / "running-pgids.json";
};

std::string entry_json(std::uint32_t pid, std::string_view program, std::string_view label,
                       std::optional<std::uint64_t> start, std::optional<std::uint64_t> ticks = std::nullopt) {
    return "{\"pid\":" + std::to_string(pid) + ",\"program\":\"" + std::string(program) + "\",\"label\":\"" +
           std::string(label) + "\",\"start_time_us\":" + (start ? std::to_string(*start) : "null") +
           (ticks ? ",\"start_ticks\":" + std::to_string(*ticks) : std::string()) + "}";
}

TEST_F(ProcessLedgerReap, ReapsARealOrphanGroupAndSparesAReusedPid) {
    const auto gc_file = dir_ / "gc.pid";
    // A leader that ends on SIGTERM and a grandchild that ignores it.
    test::TestChild orphan({"fork", "ignore-term", "write-pid:" + gc_file.string(), "hang", "end", "hang"});
    test::TestChild stranger({"hang"});
    ASSERT_TRUE(test::wait_for_file(gc_file));
    pid_t gc = 0;
    std::ifstream(gc_file) >> gc;
    ASSERT_GT(gc, 0);
    const auto op = static_cast<std::uint32_t>(orphan.pid());
    const auto sp = static_cast<std::uint32_t>(stranger.pid());
    test::write_text(path_, "[" + entry_json(op, "/x", "web", platform::process_start_time_us(op)) + "," +
                          entry_json(sp, "/x", "db", *platform::process_start_time_us(sp) + 20'000) + "]");
    reap(path_);

    auto exit = orphan.wait_exit();
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->signal, SIGTERM);
    EXPECT_TRUE(test::wait_until_dead(gc));
    EXPECT_FALSE(stranger.wait_exit(100ms));
    EXPECT_EQ(reaped_lines(), (std::vector<std::string>{"[daemon] Reaped 1 orphaned process group(s) from a previous "
                                                        "session: web (pid " +
                                                        std::to_string(op) + ")"}));
    auto entry = logs_.drain().front();
    EXPECT_EQ(entry.level, logs::LogLevel::Warn);
    EXPECT_FALSE(entry.project_id);
    EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST_F(ProcessLedgerReap, AWallClockStepNeitherSparesAnOrphanNorHitsAReusedPid) {
    test::TestChild orphan({"hang"});
    test::TestChild stranger({"hang"});
    const auto op = static_cast<std::uint32_t>(orphan.pid());
    const auto sp = static_cast<std::uint32_t>(stranger.pid());
    // The file of a daemon that ran before the clock was set back an hour:
    // its epoch times are an hour off, its ticks are the kernel's. The
    // stranger's entry names a pid since reused by a process that, by the
    // stepped clock, started at the recorded epoch time.
    const std::uint64_t hour_us = 3600ULL * 1'000'000;
    test::write_text(path_, "[" +
                          entry_json(op, "/x", "web", *platform::process_start_time_us(op) + hour_us,
                                     platform::process_start_ticks(op)) +
                          "," +
                          entry_json(sp, "/x", "db", platform::process_start_time_us(sp),
                                     *platform::process_start_ticks(sp) + 5) +
                          "]");
    reap(path_);
    auto exit = orphan.wait_exit();
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->signal, SIGTERM);
    EXPECT_FALSE(stranger.wait_exit(100ms));
    EXPECT_EQ(reaped_lines().size(), 1u);
}

TEST_F(ProcessLedgerReap, WithoutAStartTimeTheCommandLineDecides) {
    test::TestChild match({"hang"});
    test::TestChild other({"hang"});
    test::TestChild unnamed({"hang"});
    const auto m = static_cast<std::uint32_t>(match.pid());
    const auto o = static_cast<std::uint32_t>(other.pid());
    const auto u = static_cast<std::uint32_t>(unnamed.pid());
    test::write_text(path_, "[" + entry_json(m, test::kTestChildPath, "a", std::nullopt) + "," +
                          entry_json(o, "/usr/bin/something-else", "b", std::nullopt) + "," +
                          entry_json(u, "", "c", std::nullopt) + "]");
    reap(path_);
    EXPECT_TRUE(match.wait_exit());
    EXPECT_FALSE(other.wait_exit(100ms));
    EXPECT_FALSE(unnamed.wait_exit(100ms));
    EXPECT_EQ(reaped_lines().size(), 1u);
}

// A daemon that died leaves the dev server its package manager ran: the
// package manager has ended too, and the next daemon ends what is left of
// the group, whether its entry has a start time or is from a file written
// before start times were kept.
TEST_F(ProcessLedgerReap, AGroupWhoseLeaderHasEndedIsReapedAll) {
    LeaderlessGroup timed(dir_.path(), "web");
    LeaderlessGroup untimed(dir_.path(), "api");
    ASSERT_GT(timed.left, 0);
    ASSERT_GT(untimed.left, 0);
    test::write_text(path_, "[" +
                          entry_json(timed.entry.pid, "/x", "web", timed.entry.start_time_us,
                                     timed.entry.start_ticks) +
                          "," + entry_json(untimed.entry.pid, test::kTestChildPath, "api", std::nullopt) + "]");
    reap(path_);
    EXPECT_TRUE(test::wait_until_dead(timed.left));
    EXPECT_TRUE(test::wait_until_dead(untimed.left));
    ASSERT_EQ(reaped_lines().size(), 1u);
}

TEST_F(ProcessLedgerReap, NothingToReapMeansNoSignalAndNoLine) {
    const auto self = static_cast<std::uint32_t>(::getpid());
    const auto group = static_cast<std::uint32_t>(::getpgrp());
    for (std::string text : {std::string(""), std::string("[]"), std::string("not json"),
                             "[" + entry_json(self, "/x", "self", platform::process_start_time_us(self)) + "," +
                                 entry_json(group, "/x", "group", platform::process_start_time_us(group)) + "," +
                                 entry_json(1, "/sbin/init", "init", platform::process_start_time_us(1)) + "]"}) {
        test::write_text(path_, text);
        reap(path_);
        EXPECT_TRUE(reaped_lines().empty()) << text;
        EXPECT_FALSE(std::filesystem::exists(path_));
    }
}

} // namespace
} // namespace tolvex::process_ledger
