/*
 * Exercises the log writer from the inside out: first the per-unit file state, then the command
 * loop around it, then the handle that runs the loop as a task, and last the eviction of old
 * segments. Lines are buffered per unit and reach `current.jsonl` at a flush; rotation renames
 * that file to a timestamped segment. Time comes from a fake clock that moves only when a test
 * moves it, so rotation and ticks are exact. Loop tests mostly queue commands first and then run
 * one step, which takes them all in order.
 */
#include "core/logs/writer.hpp"

#include "core/logs/eviction.hpp"
#include "core/logs/reader.hpp"
#include "core/logs/segments.hpp"
#include "logs_test_util.hpp"
#include "support/fake_clock.hpp"
#include "support/io_threads.hpp"
#include "support/stderr_capture.hpp"
#include "support/tmp_dir.hpp"
#include "support/values.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

namespace tolvex::logs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::fixed_entry;
using testing::read_file;
using testing::read_lines;
using testing::settle;
using testing::start;

const Uuid kWriterUnit = Uuid::from_literal("0a0b0c0d-0000-4000-8000-00000000000a");
const Uuid kUnit2 = Uuid::from_literal("0a0b0c0d-0000-4000-8000-00000000000b");

// The extra byte is the line feed that ends each entry in the file.
std::size_t line_len(const LogEntry& e) { return e.to_json_line().size() + 1; }

// Extending an empty file with `ftruncate` gives the exact size without writing the data. The
// assertions return from this helper only, so a caller carries on after a failure.
void make_sized_file(const fs::path& p, std::uint64_t size) {
    fs::create_directories(p.parent_path());
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
}

// Newest first, so index 0 is the latest rotation. The current file is not part of the list.
std::vector<fs::path> segments_of(const fs::path& logs, const Uuid& unit) {
    return *list_segments_descending(unit_dir(logs, unit));
}

TEST(LogsWriter, FirstEntryCreatesTheUnitFileAndInfraLinesGoToTheNilUnit) {
    test::TmpDir tmp;
    test::FakeClock clock;
    // The second argument is the quota in mebibytes; the eviction test below shows the conversion
    // to bytes.
    WriterState state(tmp.path(), 200, clock);
    ASSERT_TRUE(state.write_no_flush(fixed_entry(kWriterUnit, "hello")));
    // An infra entry has no project id, so its lines are filed under the nil UUID.
    auto infra = LogEntry::infra(LogLevel::Info, LogStream::Stdout, LogOrigin::Tolvex, "boot");
    ASSERT_TRUE(state.write_no_flush(infra));
    // Nothing reaches the file before a flush.
    EXPECT_EQ(fs::file_size(current_path(tmp.path(), kWriterUnit)), 0U);
    ASSERT_TRUE(state.flush_all());
    // Relies on `fixed_entry` giving an identical line for identical arguments, id and time
    // included.
    EXPECT_EQ(read_lines(current_path(tmp.path(), kWriterUnit)),
              std::vector<std::string>{fixed_entry(kWriterUnit, "hello").to_json_line()});
    EXPECT_EQ(read_lines(tmp.path() / "00000000-0000-0000-0000-000000000000" / "current.jsonl"),
              std::vector<std::string>{infra.to_json_line()});
}

TEST(LogsWriter, RotatesAtExactlyFiveMebibytesBeforeTheNextWrite) {
    // The size is checked before a write and not after it. In the first round the first write
    // fills the file to exactly the limit and nothing moves; the second write rotates first and
    // lands in a new file. In the second round the file is one byte short, so the second write
    // still goes in and leaves the file above the limit.
    for (const std::uint64_t before_last : {kRotateBytes, kRotateBytes - 1}) {
        test::TmpDir tmp;
        test::FakeClock clock;
        WriterState state(tmp.path(), 200, clock);
        const auto e = fixed_entry(kWriterUnit, "x");
        // An existing file is taken over: its size counts.
        make_sized_file(current_path(tmp.path(), kWriterUnit), before_last - line_len(e));
        ASSERT_TRUE(state.write_no_flush(e));
        // The line is still buffered at this point, so `bytes()` counts what was accepted and not
        // what is on disk.
        EXPECT_EQ(state.segment(kWriterUnit)->bytes(), before_last);
        EXPECT_TRUE(segments_of(tmp.path(), kWriterUnit).empty());
        ASSERT_TRUE(state.write_no_flush(e));
        ASSERT_TRUE(state.flush_all());
        const auto segments = segments_of(tmp.path(), kWriterUnit);
        if (before_last == kRotateBytes) {
            ASSERT_EQ(segments.size(), 1U);
            // The full size shows that the rotation flushed the buffered line into the old file
            // before moving it.
            EXPECT_EQ(fs::file_size(segments[0]), kRotateBytes);
            EXPECT_EQ(fs::file_size(current_path(tmp.path(), kWriterUnit)), line_len(e));
            EXPECT_EQ(segments[0].filename(), segment_filename(clock.utc_now()));
        } else {
            EXPECT_TRUE(segments.empty());
            EXPECT_EQ(fs::file_size(current_path(tmp.path(), kWriterUnit)), before_last + line_len(e));
        }
    }
}

TEST(LogsWriter, FirstWriteAfterLocalMidnightRotatesNonEmptyFilesOnly) {
    test::TmpDir tmp;
    test::FakeClock clock;
    // 23:59 local on 1 January at UTC+02:00.
    clock.set_utc_offset(2h);
    clock.set_utc_now(test::utc_of("2024-01-01T21:59:00Z"));
    WriterState state(tmp.path(), 200, clock);
    ASSERT_TRUE(state.write_no_flush(fixed_entry(kWriterUnit, "before midnight")));
    // A second unit's file is opened but stays empty.
    ASSERT_TRUE(state.open_segment(kUnit2));

    // This is 00:00:30.250 on 2 January local time, but still 1 January in UTC. The day change is
    // judged by local time while the segment name uses UTC, hence 20240101 in the name below.
    clock.set_utc_now(test::utc_of("2024-01-01T22:00:30.250Z"));
    ASSERT_TRUE(state.write_no_flush(fixed_entry(kWriterUnit, "after midnight")));
    // The day has changed for this unit too, but its file holds nothing, and rotating it would
    // leave an empty segment behind.
    ASSERT_TRUE(state.write_no_flush(fixed_entry(kUnit2, "first line")));
    ASSERT_TRUE(state.flush_all());

    const auto segments = segments_of(tmp.path(), kWriterUnit);
    ASSERT_EQ(segments.size(), 1U);
    EXPECT_EQ(segments[0].filename(), "segment.20240101T220030.250Z.jsonl");
    EXPECT_EQ(read_lines(segments[0]).size(), 1U);
    EXPECT_EQ(read_lines(current_path(tmp.path(), kWriterUnit)).size(), 1U);
    EXPECT_TRUE(segments_of(tmp.path(), kUnit2).empty());
    EXPECT_EQ(read_lines(current_path(tmp.path(), kUnit2)).size(), 1U);

    // Later writes on the new day do not rotate again.
    ASSERT_TRUE(state.write_no_flush(fixed_entry(kWriterUnit, "again")));
    EXPECT_EQ(segments_of(tmp.path(), kWriterUnit).size(), 1U);
}

// The state remembers the last time it gave out and returns the later of the request and that time
// plus one millisecond. Asking for t twice gives t and t+1ms; asking for t-5s, as after a clock
// stepping back, gives t+2ms; t+1s is already later and is returned unchanged. Each call uses up a
// time, so the order of these checks matters.
TEST(LogsWriter, SegmentTimesIncreaseStrictly) {
    test::TmpDir tmp;
    test::FakeClock clock;
    WriterState state(tmp.path(), 200, clock);
    const UtcTime t = test::utc_of("2024-05-01T10:15:00.007Z");
    EXPECT_EQ(state.next_segment_ts(t), t);
    EXPECT_EQ(state.next_segment_ts(t), t + 1ms);
    EXPECT_EQ(state.next_segment_ts(t - 5s), t + 2ms);
    EXPECT_EQ(state.next_segment_ts(t + 1s), t + 1s);
}

TEST(LogsWriter, RotationsInOneMillisecondGetDistinctNames) {
    test::TmpDir tmp;
    test::FakeClock clock;
    clock.set_utc_now(test::utc_of("2024-05-01T10:15:00.007Z"));
    WriterState state(tmp.path(), 200, clock);
    // The last time is shared by the units and not kept for each one: the rotations get .007, .008
    // and .009 in turn, which leaves the first unit with .007 and .009.
    for (const Uuid& unit : {kWriterUnit, kUnit2, kWriterUnit}) {
        ASSERT_TRUE(state.write_no_flush(fixed_entry(unit, "x")));
        ASSERT_TRUE(state.rotate(unit));
    }
    EXPECT_EQ(segments_of(tmp.path(), kUnit2).at(0).filename(),
              "segment.20240501T101500.008Z.jsonl");
    const auto first = segments_of(tmp.path(), kWriterUnit);
    ASSERT_EQ(first.size(), 2U);
    EXPECT_EQ(first[0].filename(), "segment.20240501T101500.009Z.jsonl");
    EXPECT_EQ(first[1].filename(), "segment.20240501T101500.007Z.jsonl");
}

TEST(LogsWriter, RotationNeverOverwritesAnExistingSegment) {
    test::TmpDir tmp;
    test::FakeClock clock;
    clock.set_utc_now(test::utc_of("2024-05-01T10:15:00Z"));
    // A segment of an earlier run under the name the clock gives now (the
    // clock stepped back, or a restart within the same millisecond).
    const fs::path taken = unit_dir(tmp.path(), kWriterUnit) / "segment.20240501T101500.000Z.jsonl";
    testing::write_file(taken, "old\n");
    // A new state knows nothing of names given out by an earlier run, so the clash shows only on
    // disk.
    WriterState state(tmp.path(), 200, clock);
    ASSERT_TRUE(state.write_no_flush(fixed_entry(kWriterUnit, "new")));
    // A plain POSIX rename would silently replace the old segment. The rotation has to step on to
    // the next free millisecond, .001.
    ASSERT_TRUE(state.rotate(kWriterUnit));
    EXPECT_EQ(read_file(taken), "old\n");
    const fs::path moved = unit_dir(tmp.path(), kWriterUnit) / "segment.20240501T101500.001Z.jsonl";
    EXPECT_EQ(read_lines(moved).size(), 1U);
    // The next name follows the one used.
    EXPECT_EQ(state.next_segment_ts(clock.utc_now()), test::utc_of("2024-05-01T10:15:00.002Z"));
}

TEST(LogsWriter, CurrentFileDeletedFromOutsideCountsAsRotated) {
    test::TmpDir tmp;
    test::FakeClock clock;
    WriterState state(tmp.path(), 200, clock);
    ASSERT_TRUE(state.write_no_flush(fixed_entry(kWriterUnit, "x")));
    // Flushed first, so that no buffered line is left to write when the file disappears.
    ASSERT_TRUE(state.flush_all());
    fs::remove(current_path(tmp.path(), kWriterUnit));
    // With nothing to rename, the rotation still succeeds and leaves no segment. Treating the
    // missing file as an error would keep the unit from moving on.
    EXPECT_TRUE(state.rotate(kWriterUnit));
    EXPECT_TRUE(segments_of(tmp.path(), kWriterUnit).empty());
    // On POSIX a deleted file stays writable through an open descriptor. If the state kept the old
    // one, this line would go to a file that no longer has a name.
    ASSERT_TRUE(state.write_no_flush(fixed_entry(kWriterUnit, "y")));
    ASSERT_TRUE(state.flush_all());
    EXPECT_EQ(read_lines(current_path(tmp.path(), kWriterUnit)).size(), 1U);
}

TEST(LogsWriter, EvictionStartsEveryTenThousandSuccessfulWrites) {
    test::TmpDir tmp;
    test::FakeClock clock;
    int started = 0;
    std::uint64_t quota = 0;
    // The callback stands in for the real eviction and is called from within the write that
    // completes the count, as the checks right after that write show.
    WriterState state(tmp.path(), 3, clock, [&](fs::path dir, std::uint64_t q) {
        EXPECT_EQ(dir, tmp.path());
        quota = q;
        ++started;
    });
    // A unit whose directory cannot be made: its writes fail and do not count.
    testing::write_file(unit_dir(tmp.path(), kUnit2), "a file where a directory belongs");
    // If these five failures counted, the loop below would pass the threshold and `started` would
    // no longer be 0 after it.
    for (int i = 0; i < 5; ++i) {
        EXPECT_FALSE(state.write_no_flush(fixed_entry(kUnit2, "fails")));
    }
    // Stops one write short of the threshold, so that the next single write is the one that
    // triggers.
    for (std::uint64_t i = 1; i < kWritesPerEviction; ++i) {
        ASSERT_TRUE(state.write_no_flush(fixed_entry(kWriterUnit, "x")));
    }
    EXPECT_EQ(started, 0);
    ASSERT_TRUE(state.write_no_flush(fixed_entry(kWriterUnit, "x")));
    EXPECT_EQ(started, 1);
    EXPECT_EQ(quota, 3U * 1024 * 1024);
    // The count starts again from zero, so the next eviction needs a full round of writes.
    EXPECT_EQ(state.writes_since_eviction(), 0U);
}

TEST(LogsWriter, FailedWriteReportsAndLaterEntriesAreWritten) {
    test::TmpDir tmp;
    test::FakeClock clock;
    rt::BlockingPool pool(1);
    boost::asio::io_context io;
    auto [tx, rx] = rt::channel<WriterCommand>(kWriterQueueCapacity);
    WriterLoop loop(tmp.path(), std::move(rx), clock, 200, pool);
    testing::write_file(unit_dir(tmp.path(), kUnit2), "blocks the directory");
    // The capture has to be in place before the loop runs, as the loop reports a failed write on
    // stderr.
    test::StderrCapture capture;
    ASSERT_TRUE(tx.try_send({WriterCommand::Write{fixed_entry(kUnit2, "lost")}}));
    ASSERT_TRUE(tx.try_send({WriterCommand::Write{fixed_entry(kWriterUnit, "kept")}}));
    // Both commands are already queued, so one step handles them together. It returns true while
    // the loop should go on, even after a failed write.
    ASSERT_TRUE(testing::run_to_end(io, loop.step()));
    ASSERT_EQ(capture.lines().size(), 1U);
    EXPECT_EQ(capture.lines()[0], "[tolvex-logs] write failed: log I/O error: Not a directory (os error 20)");
    // The step leaves the good line in the buffer. Calling the state directly is fine here because
    // the step has finished and nothing else is using it.
    ASSERT_TRUE(loop.state().flush_all());
    EXPECT_EQ(read_lines(current_path(tmp.path(), kWriterUnit)).size(), 1U);
    pool.join();
}

TEST(LogsWriter, FlushAfterWritesAnswersOnceAllLinesAreInTheFile) {
    test::TmpDir tmp;
    test::FakeClock clock;
    rt::BlockingPool pool(1);
    boost::asio::io_context io;
    auto [tx, rx] = rt::channel<WriterCommand>(kWriterQueueCapacity);
    WriterLoop loop(tmp.path(), std::move(rx), clock, 200, pool);
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(tx.try_send({WriterCommand::Write{fixed_entry(kWriterUnit, std::to_string(i))}}));
    }
    auto [reply_tx, reply_rx] = rt::oneshot<Result<void, LogError>>();
    // Without a unit the flush covers all open files; with one, as in the next command, just that
    // unit.
    ASSERT_TRUE(tx.try_send({WriterCommand::Flush{std::move(reply_tx), std::nullopt}}));
    // A flush for a unit without an open file answers success.
    auto [other_tx, other_rx] = rt::oneshot<Result<void, LogError>>();
    ASSERT_TRUE(tx.try_send({WriterCommand::Flush{std::move(other_tx), kUnit2}}));
    ASSERT_TRUE(testing::run_to_end(io, loop.step()));
    // The answer must already be there when the step returns, so it is polled and not awaited. The
    // outer value says whether an answer came, the inner one whether the flush worked.
    auto answer = reply_rx.try_recv();
    ASSERT_TRUE(answer);
    EXPECT_TRUE(*answer);
    EXPECT_EQ(read_lines(current_path(tmp.path(), kWriterUnit)).size(), 100U);
    auto other = other_rx.try_recv();
    ASSERT_TRUE(other);
    EXPECT_TRUE(*other);
    // The full flush came after the last write, so nothing is buffered and the loop has no reason
    // to arm a tick.
    EXPECT_FALSE(loop.dirty());
    pool.join();
}

TEST(LogsWriter, FlushFailureGoesToItsSenderAndStopsASnapshot) {
    test::TmpDir tmp;
    test::FakeClock clock;
    rt::BlockingPool pool(1);
    boost::asio::io_context io;
    auto [tx, rx] = rt::channel<WriterCommand>(kWriterQueueCapacity);
    WriterLoop loop(tmp.path(), std::move(rx), clock, 200, pool);
    // A current file whose writes always fail (ENOSPC).
    fs::create_directories(unit_dir(tmp.path(), kWriterUnit));
    // `/dev/full` opens normally on Linux but fails each write with ENOSPC. The entry itself is
    // accepted into the buffer, and the error appears at the flush.
    fs::create_symlink("/dev/full", current_path(tmp.path(), kWriterUnit));
    test::StderrCapture capture;
    ASSERT_TRUE(tx.try_send({WriterCommand::Write{fixed_entry(kWriterUnit, "stuck")}}));
    auto [reply_tx, reply_rx] = rt::oneshot<Result<void, LogError>>();
    // The failure is handed to the sender of this command and is not printed, which is why stderr
    // holds just the line from the snapshot below.
    ASSERT_TRUE(tx.try_send({WriterCommand::Flush{std::move(reply_tx), std::nullopt}}));
    // A snapshot has to flush its unit first so that it includes the latest lines. When that fails
    // it is given up before its directory is made, and since a snapshot has no reply channel here,
    // the failure goes to stderr. The second error also shows that the earlier failed flush was
    // not taken as done.
    ASSERT_TRUE(tx.try_send({WriterCommand::Snapshot{"Crashed", kWriterUnit, 10, Uuid::new_v7(),
                                                     clock.utc_now()}}));
    ASSERT_TRUE(testing::run_to_end(io, loop.step()));
    auto answer = reply_rx.try_recv();
    ASSERT_TRUE(answer);
    ASSERT_FALSE(*answer);
    EXPECT_EQ(answer->error().display(), "log I/O error: No space left on device (os error 28)");
    ASSERT_EQ(capture.lines().size(), 1U);
    EXPECT_EQ(capture.lines()[0],
              "[tolvex-logs] snapshot flush failed for 0a0b0c0d-0000-4000-8000-00000000000a: log "
              "I/O error: No space left on device (os error 28)");
    EXPECT_FALSE(fs::exists(unit_dir(tmp.path(), kWriterUnit) / "snapshots"));
    pool.join();
}

TEST(LogsWriter, ShutdownWritesWhatCameBeforeItAndNothingAfter) {
    test::TmpDir tmp;
    test::FakeClock clock;
    rt::BlockingPool pool(1);
    boost::asio::io_context io;
    auto [tx, rx] = rt::channel<WriterCommand>(kWriterQueueCapacity);
    ASSERT_TRUE(tx.try_send({WriterCommand::Write{fixed_entry(kWriterUnit, "a")}}));
    ASSERT_TRUE(tx.try_send({WriterCommand::Write{fixed_entry(kWriterUnit, "b")}}));
    ASSERT_TRUE(tx.try_send({WriterCommand::Shutdown{}}));
    // The queue still accepts this entry; it is dropped because the loop stops at the shutdown
    // before it.
    ASSERT_TRUE(tx.try_send({WriterCommand::Write{fixed_entry(kWriterUnit, "c")}}));
    // No flush is queued, so the two lines reach the file through the final flush that the loop
    // makes on its way out.
    testing::run_to_end(io, writer_loop(tmp.path(), std::move(rx), clock, 200, pool));
    const auto lines = read_lines(current_path(tmp.path(), kWriterUnit));
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_EQ(LogEntry::from_json_line(lines[1])->message, "b");
    pool.join();
}

// Destroying the sender closes the channel but does not discard what is queued: the entry is still
// handled, then the loop sees the end and flushes. No shutdown command is needed.
TEST(LogsWriter, EndsWithAFinalFlushWhenEverySenderIsGone) {
    test::TmpDir tmp;
    test::FakeClock clock;
    rt::BlockingPool pool(1);
    boost::asio::io_context io;
    auto [tx, rx] = rt::channel<WriterCommand>(kWriterQueueCapacity);
    ASSERT_TRUE(tx.try_send({WriterCommand::Write{fixed_entry(kWriterUnit, "a")}}));
    { auto gone = std::move(tx); }
    testing::run_to_end(io, writer_loop(tmp.path(), std::move(rx), clock, 200, pool));
    EXPECT_EQ(read_lines(current_path(tmp.path(), kWriterUnit)).size(), 1U);
    pool.join();
}

TEST(LogsWriter, TickFlushesBufferedLinesIncludingOnesWrittenAfterAFlushInADrain) {
    test::TmpDir tmp;
    test::FakeClock clock;
    rt::BlockingPool pool(1);
    boost::asio::io_context io;
    auto [tx, rx] = rt::channel<WriterCommand>(kWriterQueueCapacity);
    WriterLoop loop(tmp.path(), std::move(rx), clock, 200, pool);
    // The first tick is due at once; let an idle step pass it first.
    ASSERT_TRUE(tx.try_send({WriterCommand::Write{fixed_entry(kWriterUnit, "a")}}));
    auto [reply_tx, reply_rx] = rt::oneshot<Result<void, LogError>>();
    ASSERT_TRUE(tx.try_send({WriterCommand::Flush{std::move(reply_tx), std::nullopt}}));
    ASSERT_TRUE(tx.try_send({WriterCommand::Write{fixed_entry(kWriterUnit, "b")}}));
    // One step takes the write, the flush and the second write. The flush covers "a" alone, since
    // "b" comes after it in the queue, so a flush must not be taken as covering the whole drain.
    ASSERT_TRUE(testing::run_to_end(io, loop.step()));
    EXPECT_EQ(read_lines(current_path(tmp.path(), kWriterUnit)).size(), 1U);
    // "b" is still buffered, and the loop knows it.
    EXPECT_TRUE(loop.dirty());
    EXPECT_TRUE(testing::run_to_end(io, loop.step())); // the overdue first tick
    EXPECT_EQ(read_lines(current_path(tmp.path(), kWriterUnit)).size(), 2U);
    EXPECT_FALSE(loop.dirty());

    // A later write waits for the next 100 ms tick.
    ASSERT_TRUE(tx.try_send({WriterCommand::Write{fixed_entry(kWriterUnit, "c")}}));
    ASSERT_TRUE(testing::run_to_end(io, loop.step()));
    // The step is started but cannot finish, as there is no command left and the tick is not yet
    // due. The clock has stood still since the last tick, so exactly 100 ms remain.
    auto waiting = start(io, loop.step());
    settle(io);
    EXPECT_FALSE(waiting.done());
    // 99 ms is one short of the period, and the next advance of 1 ms reaches it. A tick that is
    // early or late by a millisecond fails one of the two checks.
    clock.advance(io, 99ms);
    EXPECT_FALSE(waiting.done());
    EXPECT_EQ(read_lines(current_path(tmp.path(), kWriterUnit)).size(), 2U);
    clock.advance(io, 1ms);
    ASSERT_TRUE(waiting.done());
    EXPECT_TRUE(waiting.get());
    EXPECT_EQ(read_lines(current_path(tmp.path(), kWriterUnit)).size(), 3U);

    // Without anything unflushed the loop waits for commands only.
    auto idle = start(io, loop.step());
    clock.advance(io, 1s);
    EXPECT_FALSE(idle.done());
    // With nothing to flush no timer is armed, so an idle writer is not woken every 100 ms. The
    // second that passed above would otherwise have finished the step.
    EXPECT_EQ(clock.pending_timers(), 0U);
    ASSERT_TRUE(tx.try_send({WriterCommand::Shutdown{}}));
    settle(io);
    ASSERT_TRUE(idle.done());
    // False tells the caller that the loop has ended and must not be stepped again.
    EXPECT_FALSE(idle.get());
    pool.join();
}

TEST(LogsWriter, HandleDrainStopsTheTask) {
    test::TmpDir tmp;
    test::FakeClock clock;
    rt::BlockingPool pool(1);
    boost::asio::io_context io;
    {
        auto handle = start_log_writer(io.get_executor(), tmp.path(), clock, 200, pool);
        ASSERT_TRUE(handle.sender().try_send({WriterCommand::Write{fixed_entry(kWriterUnit, "a")}}));
        // The write is still queued when the drain starts, so the drain has to let the task work
        // off the queue and make its final flush before it completes.
        testing::run_to_end(io, handle.drain());
    }
    EXPECT_EQ(read_lines(current_path(tmp.path(), kWriterUnit)).size(), 1U);
    pool.join();
}

TEST(LogsWriter, DroppedHandleOffersShutdown) {
    test::TmpDir tmp;
    test::FakeClock clock;
    rt::BlockingPool pool(1);
    boost::asio::io_context io;
    rt::Sender<WriterCommand> kept;
    {
        auto handle = start_log_writer(io.get_executor(), tmp.path(), clock, 200, pool);
        // A second sender that outlives the handle keeps the channel open, so the task cannot end
        // just because its senders are gone.
        kept = handle.sender();
        ASSERT_TRUE(kept.try_send({WriterCommand::Write{fixed_entry(kWriterUnit, "a")}}));
    }
    // Another sender is still alive: only the offered Shutdown ends the task.
    settle(io);
    EXPECT_EQ(read_lines(current_path(tmp.path(), kWriterUnit)).size(), 1U);
    // The task has ended, so the queue refuses further commands; the sender learns of it through
    // the failed send.
    EXPECT_FALSE(kept.try_send({WriterCommand::Write{fixed_entry(kWriterUnit, "b")}}));
    pool.join();
}

TEST(LogsWriter, ProducersOnSeveralThreadsLoseNothingAndKeepTheirOrder) {
    // The writer, its blocking-pool work and the producers all resume on
    // any of several threads, as in the daemon.
    test::TmpDir tmp;
    test::FakeClock clock;
    rt::BlockingPool pool(2);
    boost::asio::io_context io;
    test::IoThreads runners(io);
    constexpr int kProducers = 4;
    constexpr int kLines = 500;
    const std::vector<Uuid> units = {kWriterUnit, kUnit2, Uuid::from_literal("0a0b0c0d-0000-4000-8000-00000000000c"),
                                     Uuid::from_literal("0a0b0c0d-0000-4000-8000-00000000000d")};
    auto handle = start_log_writer(io.get_executor(), tmp.path(), clock, 200, pool);
    std::vector<rt::JoinHandle<bool>> producers;
    for (int p = 0; p < kProducers; ++p) {
        // The lambda captures nothing and gets its sender and unit as parameters, because
        // parameters are copied into the coroutine frame. Captures would live in the lambda
        // object, a temporary that is gone before the coroutine has finished.
        producers.push_back(rt::spawn(io.get_executor(), [](rt::Sender<WriterCommand> tx, Uuid unit) -> rt::Awaitable<bool> {
            for (int i = 0; i < kLines; ++i) {
                WriterCommand command{WriterCommand::Write{fixed_entry(unit, std::to_string(i))}};
                // `send` is awaited, so a producer can wait for room in the bounded queue;
                // `try_send` would have to be repeated when the queue is full.
                if (!co_await tx.send(std::move(command))) {
                    co_return false;
                }
            }
            co_return true;
        }(handle.sender(), units[static_cast<std::size_t>(p)])));
    }
    // All producers must be done before the drain. An entry queued behind the shutdown would be
    // dropped, as the shutdown test shows, and the line counts would come out short.
    for (auto& producer : producers) {
        auto sent = runners.run(producer.join());
        ASSERT_TRUE(sent && *sent);
    }
    runners.run(handle.drain());
    // The threads are stopped before the files are read, so nothing runs alongside the checks.
    runners.stop();
    for (const auto& unit : units) {
        // Each unit has exactly one producer, so its file must hold the numbers 0 to 499 in
        // sending order. Lines of different units may be handled in any order between them.
        const auto lines = read_lines(current_path(tmp.path(), unit));
        ASSERT_EQ(lines.size(), static_cast<std::size_t>(kLines)) << unit.to_string();
        for (int i = 0; i < kLines; ++i) {
            EXPECT_EQ(lines[static_cast<std::size_t>(i)], fixed_entry(unit, std::to_string(i)).to_json_line());
        }
    }
    pool.join();
}

// ---------------------------------------------------------------------------
// Eviction

void make_segment(const fs::path& logs, const Uuid& unit, std::string_view name, std::size_t size,
                  int age_minutes) {
    const fs::path p = unit_dir(logs, unit) / name;
    make_sized_file(p, size);
    // Backdates the modification time by the real file clock, not the fake one; a larger age means
    // an older file. It has to follow the creation, which sets the time to now.
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::minutes(age_minutes));
}

TEST(LogsEviction, RemovesOldestSegmentsUntilWithinQuotaAndNeverCurrentFiles) {
    test::TmpDir tmp;
    make_segment(tmp.path(), kWriterUnit, "segment.20240101T000000.000Z.jsonl", 100, 50);
    make_segment(tmp.path(), kUnit2, "segment.20240101T000000.000Z.jsonl", 100, 40);
    make_segment(tmp.path(), kWriterUnit, "segment.20240102T000000.000Z.jsonl", 100, 30);
    make_segment(tmp.path(), kUnit2, "segment.20240103T000000.000Z.jsonl", 100, 20);
    // Not segments: never counted, never removed.
    make_segment(tmp.path(), kWriterUnit, "current.jsonl", 10'000, 90);
    make_segment(tmp.path(), kWriterUnit, "segment.notatime.jsonl", 10'000, 90);
    testing::write_file(tmp.path() / "segment.20240101T000000.000Z.jsonl", "top level");

    // The four real segments hold 400 bytes. Removing the oldest leaves 300, still above 250;
    // removing the next leaves 200, so it stops with 200 bytes freed. The two victims belong to
    // different units, so age is compared across units. If the 10,000-byte files counted, the
    // total would stay above the quota and all segments would go.
    auto freed = evict_to_quota(tmp.path(), 250);
    ASSERT_TRUE(freed);
    EXPECT_EQ(*freed, 200U);
    EXPECT_FALSE(fs::exists(unit_dir(tmp.path(), kWriterUnit) / "segment.20240101T000000.000Z.jsonl"));
    EXPECT_FALSE(fs::exists(unit_dir(tmp.path(), kUnit2) / "segment.20240101T000000.000Z.jsonl"));
    EXPECT_TRUE(fs::exists(unit_dir(tmp.path(), kWriterUnit) / "segment.20240102T000000.000Z.jsonl"));
    EXPECT_TRUE(fs::exists(unit_dir(tmp.path(), kUnit2) / "segment.20240103T000000.000Z.jsonl"));
    EXPECT_TRUE(fs::exists(current_path(tmp.path(), kWriterUnit)));
    EXPECT_TRUE(fs::exists(unit_dir(tmp.path(), kWriterUnit) / "segment.notatime.jsonl"));

    // Within the quota nothing more goes; a quota of zero takes every segment.
    EXPECT_EQ(*evict_to_quota(tmp.path(), 250), 0U);
    // Takes the two segments that were left, 200 bytes, and still leaves the current file alone.
    EXPECT_EQ(*evict_to_quota(tmp.path(), 0), 200U);
    EXPECT_TRUE(fs::exists(current_path(tmp.path(), kWriterUnit)));
}

TEST(LogsEviction, MissingLogsDirectoryFreesNothing) {
    test::TmpDir tmp;
    // A logs directory that does not exist counts as empty and not as an error, even with a quota
    // of zero.
    auto freed = evict_to_quota(tmp.path() / "logs", 0);
    ASSERT_TRUE(freed);
    EXPECT_EQ(*freed, 0U);
    // A logs "directory" that is a file cannot be listed.
    testing::write_file(tmp.path() / "file", "x");
    EXPECT_FALSE(collect_segments(tmp.path() / "file"));
}

} // namespace
} // namespace tolvex::logs
