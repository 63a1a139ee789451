/*
 * Exercises the log path from start-up recovery to the pump that feeds the log writer. The
 * bring-up tests build a logs directory on disk, run the recovery steps against a fake clock and
 * check which files remain. The pump tests queue entries before the io_context runs, so the pump
 * starts with a backlog, then drive it with run_until while the test plays the writer by draining
 * the command channel. Dropping the last entry sender is what lets the pump finish. The closing
 * test checks the non-blocking path for infra lines, where a full queue costs the new line.
 */
#include "core/app/logging.hpp"

#include "core/runtime/oneshot.hpp"

#include "core/logs/segments.hpp"
#include "core/logs/snapshots.hpp"
#include "core/logs/writer.hpp"
#include "support/fake_clock.hpp"
#include "support/files.hpp"
#include "support/stderr_capture.hpp"
#include "support/tmp_dir.hpp"

#include <algorithm>

#include "core/process/process_test_util.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace tolvex::app {
namespace {

namespace fs = std::filesystem;

TEST(LoggingBringUp, RecoversTheLogsDirectoryOfAnEarlierDaemon) {
    test::TmpDir tmp;
    const fs::path logs = tmp / "logs";
    test::write_text(logs / "u1/current.jsonl", "{\"a\":1}\n");
    test::write_text(logs / "u2/current.jsonl", "");
    // Just the first two names count as orphans: a leading dot and a ".tmp" ending are both
    // required, and the bare ".tmp" meets both. "a.tmp" lacks the dot and ".a.tmp.x" has another
    // ending, so both must survive.
    for (const char* name : {".a.tmp", ".tmp", "a.tmp", ".a.tmp.x"}) {
        test::write_text(logs / "u1/snapshots" / name, "x");
        // Each unit gets just one of the two swept directories, so the cleanup also has to cope
        // with the other being absent.
        test::write_text(logs / "u2/root_cause" / name, "x");
    }
    // A plain file among the unit directories, and a unit without a current file, must not make
    // either step fail.
    test::write_text(logs / "plain", "x");
    test::write_text(logs / "u3/keep.txt", "x");

    // This instant becomes the segment's name: 10:15:00.007 on 2024-05-01 gives
    // segment.20240501T101500.007Z.jsonl.
    test::FakeClock clock(*UtcTime::parse_rfc3339("2024-05-01T10:15:00.007Z"));
    ASSERT_TRUE(logs::rotate_stale_currents(logs, clock));
    ASSERT_TRUE(logs::cleanup_orphan_snapshot_tmpfiles(logs));

    EXPECT_FALSE(fs::exists(logs / "u1/current.jsonl"));
    EXPECT_EQ(test::read_text(logs / "u1/segment.20240501T101500.007Z.jsonl"), "{\"a\":1}\n");
    // An empty current file is removed, not turned into a segment.
    EXPECT_FALSE(fs::exists(logs / "u2/current.jsonl"));
    EXPECT_TRUE(logs::list_segments_descending(logs / "u2")->empty());
    for (const char* dir : {"u1/snapshots", "u2/root_cause"}) {
        SCOPED_TRACE(dir);
        EXPECT_FALSE(fs::exists(logs / dir / ".a.tmp"));
        EXPECT_FALSE(fs::exists(logs / dir / ".tmp"));
        EXPECT_TRUE(fs::exists(logs / dir / "a.tmp"));
        EXPECT_TRUE(fs::exists(logs / dir / ".a.tmp.x"));
    }
    EXPECT_EQ(test::read_text(logs / "plain"), "x");

    // A missing logs directory is no error for either step.
    EXPECT_TRUE(logs::rotate_stale_currents(tmp / "none", clock));
    EXPECT_TRUE(logs::cleanup_orphan_snapshot_tmpfiles(tmp / "none"));
}

TEST(LoggingBringUp, RotationNeverOverwritesASegment) {
    test::TmpDir tmp;
    const fs::path logs = tmp / "logs";
    test::write_text(logs / "u1/current.jsonl", "new\n");
    // The name the clock would give is already taken, so rotation has to move on to the next free
    // millisecond, .007 to .008, and leave the old content alone.
    test::write_text(logs / "u1/segment.20240501T101500.007Z.jsonl", "old\n");
    test::FakeClock clock(*UtcTime::parse_rfc3339("2024-05-01T10:15:00.007Z"));
    ASSERT_TRUE(logs::rotate_stale_currents(logs, clock));
    EXPECT_EQ(test::read_text(logs / "u1/segment.20240501T101500.007Z.jsonl"), "old\n");
    EXPECT_EQ(test::read_text(logs / "u1/segment.20240501T101500.008Z.jsonl"), "new\n");
}

logs::LogEntry line(std::string message) {
    return logs::LogEntry::infra(logs::LogLevel::Info, logs::LogStream::Stdout, logs::LogOrigin::Process,
                                 std::move(message));
}

TEST(LogPump, PersistsInOrderAndBroadcasts) {
    boost::asio::io_context io;
    auto [tx, rx] = rt::channel<logs::LogEntry>(16);
    auto [writer_tx, writer_rx] = rt::channel<logs::WriterCommand>(16);
    auto fanout = std::make_shared<logs::LogAggregator>();
    auto live = fanout->subscribe();
    auto pump = rt::spawn(io.get_executor(), run_log_pump(std::move(rx), fanout, writer_tx));
    // The test gives up its own sender, so that it does not keep the writer channel open beside
    // the pump.
    writer_tx = {};
    ASSERT_TRUE(tx.try_send(line("one")));
    ASSERT_TRUE(tx.try_send(line("two")));
    // With the last sender gone the input ends once the two queued entries are read; otherwise the
    // pump would go on waiting and never finish.
    tx = {};
    ASSERT_TRUE(test::run_until(io, [&] { return pump.is_finished(); }));

    std::vector<std::string> written;
    while (auto command = writer_rx.try_recv()) {
        // std::get throws on a command of another kind, so this also checks that the pump sends
        // nothing but writes here.
        written.push_back(std::get<logs::WriterCommand::Write>(command->value).entry.message);
    }
    EXPECT_EQ(written, (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(live.try_recv()->message, "one");
    EXPECT_EQ(live.try_recv()->message, "two");
}

TEST(LogPump, WarnsOnceWhenTheWriterIsGoneAndKeepsBroadcasting) {
    test::StderrCapture err;
    boost::asio::io_context io;
    auto [tx, rx] = rt::channel<logs::LogEntry>(16);
    auto [writer_tx, writer_rx] = rt::channel<logs::WriterCommand>(16);
    // Closed before the pump first runs, so already the first entry finds no writer.
    writer_rx.close();
    auto fanout = std::make_shared<logs::LogAggregator>();
    auto live = fanout->subscribe();
    auto pump = rt::spawn(io.get_executor(), run_log_pump(std::move(rx), fanout, std::move(writer_tx)));
    ASSERT_TRUE(tx.try_send(line("one")));
    ASSERT_TRUE(tx.try_send(line("two")));
    tx = {};
    ASSERT_TRUE(test::run_until(io, [&] { return pump.is_finished(); }));

    // Both entries fail to reach the writer, yet the whole captured output must be this one line.
    EXPECT_EQ(err.lines(), (std::vector<std::string>{
                               "[Tolvex] Warning: log writer task is gone; entries will be broadcast only and not "
                               "persisted to disk until daemon restart"}));
    EXPECT_EQ(live.try_recv()->message, "one");
    EXPECT_EQ(live.try_recv()->message, "two");
}

TEST(LogPump, AFlushIsAnsweredOnceEverythingQueuedBeforeItReachedTheWriter) {
    boost::asio::io_context io;
    auto [tx, rx] = rt::channel<logs::LogEntry>(64);
    // A small writer queue: the pump waits for room while it still holds entries.
    auto [writer_tx, writer_rx] = rt::channel<logs::WriterCommand>(2);
    auto [flush_tx, flush_rx] = rt::channel<LogFlushRequest>(1);
    auto fanout = std::make_shared<logs::LogAggregator>();
    auto pump = rt::spawn(io.get_executor(), run_log_pump(std::move(rx), fanout, writer_tx, std::move(flush_rx)));
    writer_tx = {};
    // All 40 entries fit the queue of 64 without the pump running, but the writer channel holds 2,
    // so the pump has to wait for room many times.
    for (int i = 0; i < 40; ++i) {
        ASSERT_TRUE(tx.try_send(line("line " + std::to_string(i))));
    }
    auto [done_tx, done_rx] = rt::oneshot<bool>();
    // A flush request is the sending half of a oneshot, through which the pump answers. It is sent
    // while all 40 entries are still queued, so a premature answer would show up as missing
    // entries.
    ASSERT_TRUE(flush_tx.try_send(std::move(done_tx)));

    std::vector<std::string> written;
    auto take = [&] {
        while (auto command = writer_rx.try_recv()) {
            written.push_back(std::get<logs::WriterCommand::Write>(command->value).entry.message);
        }
    };
    bool answered = false;
    ASSERT_TRUE(test::run_until(io, [&] {
        // The answer is looked for before draining. Once it is there nothing more is taken, so the
        // final drain sees just what had reached the writer by then.
        answered = done_rx.try_recv().has_value();
        if (!answered) {
            take(); // make room, a little at a time
        }
        return answered;
    }));
    // Every entry was with the writer when the answer came.
    take();
    ASSERT_EQ(written.size(), 40u);
    EXPECT_EQ(written.back(), "line 39");

    // Without flush requests the pump still serves, and ends with its input.
    flush_tx = {};
    ASSERT_TRUE(tx.try_send(line("after")));
    tx = {};
    ASSERT_TRUE(test::run_until(io, [&] {
        take();
        return pump.is_finished();
    }));
    take();
    EXPECT_EQ(written.back(), "after");
}

// A log hook command (here the removal of a unit's logs) reaches the writer
// only after every entry queued before it, however busy the pump is; one
// sent while nothing is queued, and one still queued when the input ended,
// arrive too.
TEST(LogPump, AHookCommandFollowsTheEntriesQueuedBeforeIt) {
    boost::asio::io_context io;
    auto [tx, rx] = rt::channel<logs::LogEntry>(64);
    auto [writer_tx, writer_rx] = rt::channel<logs::WriterCommand>(2);
    auto [hook_tx, hook_rx] = rt::channel<logs::WriterCommand>(4);
    auto fanout = std::make_shared<logs::LogAggregator>();
    auto pump = rt::spawn(io.get_executor(),
                          run_log_pump(std::move(rx), fanout, writer_tx, std::nullopt, std::move(hook_rx)));
    writer_tx = {};
    const Uuid unit = Uuid::new_v4();
    for (int i = 0; i < 30; ++i) {
        ASSERT_TRUE(tx.try_send(line("line " + std::to_string(i))));
    }
    // Hook commands travel on their own channel, so the order relative to entries comes from the
    // pump and not from a shared queue.
    ASSERT_TRUE(hook_tx.try_send(logs::WriterCommand{logs::WriterCommand::ReclaimUnit{unit}}));
    ASSERT_TRUE(tx.try_send(line("late")));

    std::vector<std::string> seen;
    auto take = [&] {
        while (auto command = writer_rx.try_recv()) {
            if (auto* write = std::get_if<logs::WriterCommand::Write>(&command->value)) {
                seen.push_back(write->entry.message);
            } else {
                seen.push_back("reclaim " + std::get<logs::WriterCommand::ReclaimUnit>(command->value).unit.to_string());
            }
        }
    };
    ASSERT_TRUE(test::run_until(io, [&] {
        take();
        // 30 lines, the reclaim command and "late" make 32.
        return seen.size() >= 32;
    }));
    ASSERT_EQ(seen.size(), 32u);
    // An entry queued after the command may go before it or after it.
    const auto reclaim = std::find(seen.begin(), seen.end(), "reclaim " + unit.to_string());
    // Needed before the distance check: for a missing command, end minus begin would be 32 and
    // pass as at least 30.
    ASSERT_NE(reclaim, seen.end());
    EXPECT_GE(reclaim - seen.begin(), 30);
    EXPECT_EQ(seen[29], "line 29");

    // A command sent when nothing is queued is passed on at once.
    ASSERT_TRUE(hook_tx.try_send(logs::WriterCommand{logs::WriterCommand::ReclaimUnit{unit}}));
    ASSERT_TRUE(test::run_until(io, [&] {
        take();
        return seen.size() == 33;
    }));
    tx = {};
    // The io_context has not run since the entry sender was dropped, so the pump meets the end of
    // input with this command still waiting.
    ASSERT_TRUE(hook_tx.try_send(logs::WriterCommand{logs::WriterCommand::ReclaimUnit{unit}}));
    hook_tx = {};
    ASSERT_TRUE(test::run_until(io, [&] {
        take();
        return pump.is_finished();
    }));
    take();
    // The 32 from the first round, plus the command sent while idle and the one sent at the end.
    EXPECT_EQ(seen.size(), 34u);
}

TEST(LogPump, InfraLinesAreDroppedWhenTheQueueIsFull) {
    // Room for a single entry: the second line finds the queue full and is lost without blocking
    // or displacing the first.
    test::LogSink sink(1);
    try_log_infra_via(sink.sender(), logs::LogLevel::Warn, "first");
    try_log_infra_via(sink.sender(), logs::LogLevel::Warn, "second");
    const auto& entries = sink.drain();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].message, "first");
    EXPECT_FALSE(entries[0].project_id);
    EXPECT_EQ(entries[0].stream, logs::LogStream::Stderr);
    EXPECT_EQ(entries[0].origin, logs::LogOrigin::Tolvex);
}

} // namespace
} // namespace tolvex::app
