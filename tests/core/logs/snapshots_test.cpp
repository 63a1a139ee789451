/*
 * Checks how log snapshots are named, read, written and capped, using real files under temporary
 * directories and a fake clock where time matters. Requests travel as commands: the hook computes
 * a path, puts a command on a bounded queue and returns a reference at once, and the writer loop
 * later takes the command and touches the disk. The file name is the shared record, since time,
 * failure kind and id are encoded in it and parsed back by listing and capping. Writer tests queue
 * commands first and then run a step, because nothing reaches the disk until a step runs.
 */
#include "core/logs/snapshots.hpp"

#include "core/logs/aggregator.hpp"
#include "core/logs/reader.hpp"
#include "core/logs/segments.hpp"
#include "core/units/failure.hpp"
#include "logs_test_util.hpp"
#include "support/fake_clock.hpp"
#include "support/stderr_capture.hpp"
#include "support/tmp_dir.hpp"
#include "support/values.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace tolvex::logs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::fixed_entry;
using testing::read_lines;
using testing::write_file;

const Uuid kSnapshotUnit = Uuid::from_literal("5a5a5a5a-0000-4000-8000-000000000001");
const Uuid kDependent = Uuid::from_literal("5a5a5a5a-0000-4000-8000-000000000002");
const Uuid kSnap = Uuid::from_literal("01900000-aaaa-7bbb-8ccc-000000000123");

// Builds the content of a log file, one JSON line per message, each ended by a newline. All
// entries belong to kSnapshotUnit, whichever file they are written to.
std::string lines_of(const std::vector<std::string>& messages) {
    std::string out;
    for (const auto& m : messages) out += fixed_entry(kSnapshotUnit, m).to_json_line() + "\n";
    return out;
}

// Reduces entries to their texts in the order given, so a comparison checks selection and order
// but no other field.
std::vector<std::string> messages(const std::vector<LogEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.message);
    return out;
}

// ---------------------------------------------------------------------------
// Names

TEST(LogsSnapshots, SegmentNames) {
    const UtcTime t = test::utc_of("2024-05-01T10:15:00.007Z");
    EXPECT_EQ(segment_filename(t), "segment.20240501T101500.007Z.jsonl");
    // The round trip is exact because t has whole milliseconds; anything finer is lost in the
    // name.
    EXPECT_EQ(parse_segment_filename(segment_filename(t)), t);
    // Truncated to the millisecond.
    EXPECT_EQ(segment_filename(test::utc_of("2024-05-01T10:15:00.0079Z")), "segment.20240501T101500.007Z.jsonl");
    // In turn: the live file, an empty timestamp, a timestamp that is no date, a wrong suffix,
    // month 13, and a dot with no fraction digits after it.
    for (const char* bad : {"current.jsonl", "segment..jsonl", "segment.x.jsonl",
                            "segment.20240501T101500.007Z.json", "segment.20241301T101500.000Z.jsonl",
                            "segment.20240501T101500.Z.jsonl"}) {
        EXPECT_FALSE(parse_segment_filename(bad)) << bad;
    }
    // The fraction may be left out entirely when parsing, which then means zero milliseconds.
    EXPECT_EQ(parse_segment_filename("segment.20240501T101500Z.jsonl"), test::utc_of("2024-05-01T10:15:00Z"));
}

TEST(LogsSnapshots, SnapshotNamesAndPaths) {
    const UtcTime t = test::utc_of("2024-05-01T10:15:00.900Z");
    // The .900 seconds are cut off, not rounded up, so the name says 101500Z. The path is relative
    // to the logs root and starts with the unit id.
    const std::string rel = snapshot_relative_path(kSnapshotUnit, t, "Crashed", kSnap);
    EXPECT_EQ(rel, kSnapshotUnit.to_string() + "/snapshots/20240501T101500Z--Crashed--" + kSnap.to_string() +
                       ".jsonl");
    EXPECT_EQ(root_cause_relative_path(kSnapshotUnit, t, "Crashed", kSnap),
              kSnapshotUnit.to_string() + "/root_cause/20240501T101500Z--Crashed--" + kSnap.to_string() +
                  ".jsonl");
    EXPECT_EQ(snapshot_path("/logs", kSnapshotUnit, t, "Crashed", kSnap), fs::path("/logs") / rel);
    const std::string name = fs::path(rel).filename().string();
    // Parsing gives back the whole second, not t itself, so a time that went through a file name
    // only equals one already cut to seconds.
    EXPECT_EQ(parse_snapshot_filename(name),
              (SnapshotName{"Crashed", test::utc_of("2024-05-01T10:15:00Z"), kSnap}));
    // The kind is taken as plain text, so a name with a kind this code does not know still parses.
    EXPECT_EQ(parse_snapshot_filename("20240501T101500Z--SomeFutureKind--" + kSnap.to_string() + ".jsonl")
                  ->failure_kind,
              "SomeFutureKind");
    // In turn: no kind, one "--" field too many, no suffix, a date in another format, and an id
    // that is not a UUID. The explicit std::string on the last element gives the braced list one
    // common element type.
    for (const std::string& bad :
         {"20240501T101500Z--" + kSnap.to_string() + ".jsonl",
          "20240501T101500Z--a--b--" + kSnap.to_string() + ".jsonl",
          "20240501T101500Z--Crashed--" + kSnap.to_string(),
          "2024-05-01--Crashed--" + kSnap.to_string() + ".jsonl",
          std::string("20240501T101500Z--Crashed--not-a-uuid.jsonl")}) {
        EXPECT_FALSE(parse_snapshot_filename(bad)) << bad;
    }
    // What decides is the second path component, which has to be exactly root_cause: as first
    // component, or as the start of a longer name, it does not count.
    EXPECT_TRUE(is_root_cause_copy("u/root_cause/x.jsonl"));
    EXPECT_TRUE(is_root_cause_copy("u/root_cause"));
    EXPECT_FALSE(is_root_cause_copy("u/snapshots/x.jsonl"));
    EXPECT_FALSE(is_root_cause_copy("root_cause/x.jsonl"));
    EXPECT_FALSE(is_root_cause_copy("u/root_causes/x.jsonl"));
    // The order is part of the contract: the unit's own snapshots come first, copies second.
    EXPECT_EQ(snapshot_search_dirs("/l/u")[0], fs::path("/l/u/snapshots"));
    EXPECT_EQ(snapshot_search_dirs("/l/u")[1], fs::path("/l/u/root_cause"));

    EXPECT_TRUE(is_snapshot_relative_path(rel));
    // A relative path must be unit id, known directory, snapshot name and nothing else. The cases
    // break this with an absolute path, a climb out of the root, a ".." in the middle, another
    // directory, a unit that is not a UUID, an extra component and a hidden name.
    for (const std::string& bad : {"/" + rel, "../" + rel, kSnapshotUnit.to_string() + "/../x/" + name,
                                  kSnapshotUnit.to_string() + "/other/" + name, "u/snapshots/" + name,
                                  kSnapshotUnit.to_string() + "/snapshots/" + name + "/x",
                                  kSnapshotUnit.to_string() + "/snapshots/.hidden"}) {
        EXPECT_FALSE(is_snapshot_relative_path(bad)) << bad;
    }
}

// ---------------------------------------------------------------------------
// Reading

TEST(LogsSnapshots, LoadUnitLogsTakesNewestEntriesAcrossFiles) {
    test::TmpDir tmp;
    const fs::path dir = unit_dir(tmp.path(), kSnapshotUnit);
    write_file(dir / "segment.20240101T000000.000Z.jsonl", lines_of({"a1", "a2", "a3", "a4", "a5"}));
    write_file(dir / "segment.20240102T000000.000Z.jsonl", lines_of({"b1", "b2", "b3", "b4", "b5"}));
    write_file(dir / "current.jsonl", lines_of({"c1", "c2", "c3"}));

    // The files hold 5 + 5 + 3 = 13 entries, so a limit of 10 drops a1 to a3 and cuts into the
    // oldest segment. The limit counts from the newest end, yet the result is ordered oldest
    // first.
    auto ten = load_unit_logs(tmp.path(), kSnapshotUnit, 10);
    ASSERT_TRUE(ten);
    EXPECT_EQ(messages(*ten), (std::vector<std::string>{"a4", "a5", "b1", "b2", "b3", "b4", "b5",
                                                         "c1", "c2", "c3"}));
    auto two = load_unit_logs(tmp.path(), kSnapshotUnit, 2);
    EXPECT_EQ(messages(*two), (std::vector<std::string>{"c2", "c3"}));
    // A unit with no log directory gives an empty list, not an error.
    EXPECT_TRUE(load_unit_logs(tmp.path(), kDependent, 5)->empty());
}

TEST(LogsSnapshots, ReadSnapshotFileSkipsBadLinesAndAcceptsCrLf) {
    test::TmpDir tmp;
    const std::string good1 = fixed_entry(kSnapshotUnit, "one").to_json_line();
    const std::string good2 = fixed_entry(kSnapshotUnit, "two").to_json_line();
    // An empty line and broken JSON come first, so reading has to go on past them; the "\r" before
    // each newline must not spoil the valid lines.
    write_file(tmp / "s.jsonl", "\n{not json\n" + good1 + "\r\n" + good2 + "\r\n");
    auto entries = read_snapshot_jsonl(tmp / "s.jsonl");
    ASSERT_TRUE(entries);
    EXPECT_EQ(messages(*entries), (std::vector<std::string>{"one", "two"}));
    // A missing file is a failure here, unlike a missing logs directory in list_all_snapshots,
    // which lists as empty.
    EXPECT_FALSE(read_snapshot_jsonl(tmp / "missing.jsonl"));
}

TEST(LogsSnapshots, ListAllSnapshotsNewestFirstAsReferences) {
    test::TmpDir tmp;
    const fs::path logs = tmp / "logs";
    EXPECT_TRUE(list_all_snapshots(logs)->empty());
    const auto older = kSnap;
    const auto newer = Uuid::from_literal("01900000-aaaa-7bbb-8ccc-000000000456");
    // The contents are not log entries, which shows that listing works from paths and names alone.
    write_file(logs / snapshot_relative_path(kSnapshotUnit, test::utc_of("2024-05-01T10:00:00Z"), "Crashed", older), "x\n");
    write_file(logs / root_cause_relative_path(kDependent, test::utc_of("2024-05-01T11:00:00Z"), "PortInUse", newer),
               "y\n");
    // Ignored: a non-unit directory, a hidden file, another suffix.
    write_file(logs / "tmp" / "snapshots" /
                   fs::path(snapshot_relative_path(kSnapshotUnit, test::utc_of("2024-05-01T12:00:00Z"), "Crashed", older))
                       .filename(),
               "z\n");
    write_file(unit_dir(logs, kSnapshotUnit) / "snapshots" / ".20240501T120000Z--Crashed--tmp.jsonl", "");
    write_file(unit_dir(logs, kSnapshotUnit) / "snapshots" / "notes.txt", "");

    auto listed = list_all_snapshots(logs);
    ASSERT_TRUE(listed);
    // The decoys carry a 12:00 time where they have one, so if accepted they would head the list.
    // Order goes by time across units and directories: the 11:00 copy precedes the 10:00 snapshot.
    ASSERT_EQ(listed->size(), 2U);
    EXPECT_EQ((*listed)[0].unit_id, kDependent);
    EXPECT_EQ((*listed)[0].failure_kind, "PortInUse");
    const auto copy_ref = to_snapshot_ref((*listed)[0]);
    EXPECT_TRUE(is_root_cause_copy(copy_ref.relative_path));
    // The reference must rebuild the same relative path the file was written under, including
    // root_cause rather than snapshots.
    EXPECT_EQ(copy_ref.relative_path,
              root_cause_relative_path(kDependent, test::utc_of("2024-05-01T11:00:00Z"), "PortInUse", newer));
    const auto own_ref = to_snapshot_ref((*listed)[1]);
    EXPECT_EQ(own_ref.unit_id, units::UnitId(kSnapshotUnit));
    EXPECT_EQ(own_ref.relative_path,
              snapshot_relative_path(kSnapshotUnit, test::utc_of("2024-05-01T10:00:00Z"), "Crashed", older));
}

TEST(LogsSnapshots, FifoCapCountsOnlySnapshotNames) {
    test::TmpDir tmp;
    const fs::path dir = tmp / "snapshots";
    const UtcTime base = test::utc_of("2024-05-01T00:00:00Z");
    // Times run from base to base plus 50 minutes, one file each, which is one more than the cap
    // of 50; only the file at base has to go.
    for (int i = 0; i < 51; ++i) {
        write_file(dir / fs::path(snapshot_relative_path(kSnapshotUnit, base + std::chrono::minutes(i),
                                                         "Crashed", Uuid::new_v7()))
                             .filename(),
                   "x\n");
    }
    // These two must neither be deleted nor use up places. If they counted, 53 files would be cut
    // to 50 and either they or two more snapshots would be lost.
    write_file(dir / "README.jsonl", "foreign");
    write_file(dir / ".20230101T000000Z--Crashed--tmp.jsonl", "temp");
    ASSERT_TRUE(enforce_fifo_cap(dir, kSnapshotFileCap));
    std::size_t snapshots = 0;
    bool oldest_left = false;
    for (const auto& e : fs::directory_iterator(dir)) {
        const auto name = e.path().filename().string();
        if (auto parsed = parse_snapshot_filename(name); parsed && name[0] != '.') {
            ++snapshots;
            oldest_left |= parsed->captured_at == base;
        }
    }
    EXPECT_EQ(snapshots, 50U);
    EXPECT_FALSE(oldest_left);
    EXPECT_TRUE(fs::exists(dir / "README.jsonl"));
    EXPECT_TRUE(fs::exists(dir / ".20230101T000000Z--Crashed--tmp.jsonl"));
    // A directory that does not exist is already within the cap, so this succeeds.
    EXPECT_TRUE(enforce_fifo_cap(tmp / "missing", 1));
}

// ---------------------------------------------------------------------------
// The writer's commands

struct WriterFixture {
    // Members are built in declaration order and destroyed in reverse. The loop comes last because
    // it is built from the directory, the channel, the clock and the pool, and so it also goes
    // first.
    test::TmpDir tmp;
    test::FakeClock clock;
    rt::BlockingPool pool{2};
    boost::asio::io_context io;
    std::pair<rt::Sender<WriterCommand>, rt::Receiver<WriterCommand>> channel =
        rt::channel<WriterCommand>(kWriterQueueCapacity);
    // Refers into the pair, from which only the receiver is moved out; the sender stays usable for
    // the whole test.
    rt::Sender<WriterCommand>& tx = channel.first;
    WriterLoop loop{tmp.path(), std::move(channel.second), clock, 200, pool};

    // The destructor body runs before any member is destroyed, so the pool is joined while the
    // loop, clock and directory still exist.
    ~WriterFixture() { pool.join(); }

    // A failed ASSERT leaves only this function; the calling test is marked failed but carries on.
    void send(WriterCommand c) { ASSERT_TRUE(tx.try_send(std::move(c))); }
    // Runs one writer step to its end on io. A single step can take several queued commands, as
    // when a write and the snapshot after it are handled together.
    bool step() { return testing::run_to_end(io, loop.step()); }
    fs::path logs() const { return tmp.path(); }
};

// Time and id are both part of the file name, so callers that want several snapshots of a unit
// pass their own instead of the defaults.
WriterCommand snapshot_cmd(const Uuid& unit, std::size_t max, Uuid id = kSnap,
                           UtcTime at = test::utc_of("2024-05-01T10:15:00Z")) {
    return {WriterCommand::Snapshot{"Crashed", unit, max, id, at}};
}

TEST(LogsSnapshots, SnapshotIncludesBufferedEntriesAndOnlyValidLines) {
    WriterFixture f;
    // Only one of the three stored lines is a valid entry; the other two must be left out without
    // a message on stderr.
    write_file(current_path(f.logs(), kSnapshotUnit),
               "\nplain text\n" + fixed_entry(kSnapshotUnit, "stored").to_json_line() + "\n");
    f.send({WriterCommand::Write{fixed_entry(kSnapshotUnit, "buffered")}});
    f.send(snapshot_cmd(kSnapshotUnit, 10));
    test::StderrCapture capture;
    ASSERT_TRUE(f.step());
    EXPECT_TRUE(capture.lines().empty());
    const fs::path file = snapshot_path(f.logs(), kSnapshotUnit, test::utc_of("2024-05-01T10:15:00Z"), "Crashed", kSnap);
    auto entries = read_snapshot_jsonl(file);
    ASSERT_TRUE(entries);
    // The second entry was never flushed by the test, so the snapshot has to cover the writer's
    // buffer as well as the file, with the file's entries first.
    EXPECT_EQ(messages(*entries), (std::vector<std::string>{"stored", "buffered"}));
    // One compact line per entry, oldest first.
    EXPECT_EQ(read_lines(file)[1], fixed_entry(kSnapshotUnit, "buffered").to_json_line());
}

TEST(LogsSnapshots, NothingLoggedMeansNoSnapshotAndNoMessage) {
    WriterFixture f;
    test::StderrCapture capture;
    f.send(snapshot_cmd(kSnapshotUnit, 10));
    f.send(snapshot_cmd(kSnapshotUnit, 0));
    // Reclaiming a unit that has no directory has to be just as quiet as a snapshot with nothing
    // to store.
    f.send({WriterCommand::ReclaimUnit{kDependent}});
    ASSERT_TRUE(f.step());
    ASSERT_TRUE(f.step());
    ASSERT_TRUE(f.step());
    EXPECT_FALSE(fs::exists(unit_dir(f.logs(), kSnapshotUnit)));
    EXPECT_TRUE(capture.lines().empty());
}

TEST(LogsSnapshots, FiftyFirstSnapshotEvictsTheOldest) {
    WriterFixture f;
    // One entry is enough for all the snapshots below, but without any there would be nothing to
    // capture and no file.
    f.send({WriterCommand::Write{fixed_entry(kSnapshotUnit, "x")}});
    ASSERT_TRUE(f.step());
    const UtcTime base = test::utc_of("2024-05-01T00:00:00Z");
    for (int i = 0; i < 51; ++i) {
        // Each snapshot gets its own second, since names carry no finer time and the oldest must
        // be unambiguous. The cap is applied by the writer itself here, not by a direct call.
        f.send(snapshot_cmd(kSnapshotUnit, 5, Uuid::new_v7(), base + std::chrono::seconds(i)));
        ASSERT_TRUE(f.step());
    }
    std::size_t count = 0;
    bool oldest = false;
    for (const auto& e : fs::directory_iterator(unit_dir(f.logs(), kSnapshotUnit) / "snapshots")) {
        ++count;
        oldest |= parse_snapshot_filename(e.path().filename().string())->captured_at == base;
    }
    EXPECT_EQ(count, 50U);
    EXPECT_FALSE(oldest);
}

TEST(LogsSnapshots, RootCauseCopiesAreCappedAndRefuseForeignPaths) {
    WriterFixture f;
    test::StderrCapture capture;
    const UtcTime base = test::utc_of("2024-05-01T00:00:00Z");
    std::vector<std::string> dests;
    for (int i = 0; i < 11; ++i) {
        const Uuid id = Uuid::new_v7();
        const UtcTime at = base + std::chrono::seconds(i);
        const std::string src = snapshot_relative_path(kSnapshotUnit, at, "Crashed", id);
        // The source is written directly, with the loop index as its message, so a copy's content
        // can be traced to its source.
        write_file(f.logs() / src, fixed_entry(kSnapshotUnit, std::to_string(i)).to_json_line() + "\n");
        dests.push_back(root_cause_relative_path(kDependent, at, "Crashed", id));
        f.send({WriterCommand::CopyRootCause{src, dests.back()}});
        ASSERT_TRUE(f.step());
    }
    // Eleven copies for one dependent leave ten: dests[0] is evicted and dests[1] to dests[10]
    // stay. This limit is lower than the 50 for a unit's own snapshots.
    EXPECT_FALSE(fs::exists(f.logs() / dests[0]));
    for (std::size_t i = 1; i < dests.size(); ++i) {
        EXPECT_TRUE(fs::exists(f.logs() / dests[i])) << i;
    }
    EXPECT_EQ(testing::read_file(f.logs() / dests[10]),
              fixed_entry(kSnapshotUnit, "10").to_json_line() + "\n");
    EXPECT_TRUE(capture.lines().empty());

    // A source that is gone: silently nothing.
    const std::string gone = snapshot_relative_path(kSnapshotUnit, base, "Crashed", Uuid::new_v7());
    const std::string gone_dest = root_cause_relative_path(kDependent, base, "Lost", kSnap);
    f.send({WriterCommand::CopyRootCause{gone, gone_dest}});
    ASSERT_TRUE(f.step());
    EXPECT_FALSE(fs::exists(f.logs() / gone_dest));
    EXPECT_TRUE(capture.lines().empty());

    // Paths from stored records never leave the logs tree.
    f.send({WriterCommand::CopyRootCause{"../outside.jsonl", dests[5]}});
    // The destination is a valid path, so the source alone causes the refusal. The step still
    // returns true: a refused command is reported on stderr and does not stop the writer.
    ASSERT_TRUE(f.step());
    ASSERT_EQ(capture.lines().size(), 1U);
    EXPECT_EQ(capture.lines()[0],
              "[tolvex-logs] snapshot copy refused (../outside.jsonl): not a snapshot path inside "
              "the logs directory");
}

TEST(LogsSnapshots, ReclaimDropsBufferedLinesAndTheDirectory) {
    WriterFixture f;
    f.send({WriterCommand::Write{fixed_entry(kSnapshotUnit, "old")}});
    f.send(snapshot_cmd(kSnapshotUnit, 5));
    f.send({WriterCommand::Write{fixed_entry(kSnapshotUnit, "buffered")}});
    // Queue order matters: by now there is a snapshot on disk and a line that may still be in
    // memory. Both must go, or a later flush would bring the directory back with old lines.
    f.send({WriterCommand::ReclaimUnit{kSnapshotUnit}});
    ASSERT_TRUE(f.step());
    EXPECT_FALSE(fs::exists(unit_dir(f.logs(), kSnapshotUnit)));
    f.send({WriterCommand::Write{fixed_entry(kSnapshotUnit, "new")}});
    ASSERT_TRUE(f.step());
    // A step may leave a written line in the buffer, so it is flushed before the file is read. The
    // unit can log again after the reclaim, and only "new" may appear.
    ASSERT_TRUE(f.loop.state().flush_all());
    EXPECT_EQ(read_lines(current_path(f.logs(), kSnapshotUnit)),
              std::vector<std::string>{fixed_entry(kSnapshotUnit, "new").to_json_line()});
}

// ---------------------------------------------------------------------------
// The hook

TEST(LogsSnapshots, HookQueuesRequestsAndReturnsReferences) {
    test::FakeClock clock(test::utc_of("2024-05-01T10:15:00.900Z"));
    // Just two slots, so that the queue can be filled further down.
    auto [tx, rx] = rt::channel<WriterCommand>(2);
    LogSnapshotHook hook(tx, 0, clock);
    // A configured limit of 0 is raised to 1, and the queued command below carries the raised
    // value.
    EXPECT_EQ(hook.max_entries(), 1U);
    const units::UnitId unit(kSnapshotUnit);
    const units::UnitFailure failure(units::FailureKind::other("boom"));
    auto ref = hook.capture(unit, failure);
    ASSERT_TRUE(ref);
    EXPECT_EQ(ref->unit_id, unit);
    // The record's time is the one the listing reads back from the file
    // name, to the second.
    EXPECT_EQ(ref->captured_at, test::utc_of("2024-05-01T10:15:00Z"));
    const std::string file = ref->relative_path.substr(ref->relative_path.rfind('/') + 1);
    ASSERT_TRUE(parse_snapshot_filename(file));
    EXPECT_EQ(parse_snapshot_filename(file)->captured_at, ref->captured_at);
    // The kind's name goes into the record and the path, not the text "boom".
    EXPECT_EQ(ref->failure_kind, "Other");
    EXPECT_EQ(ref->snapshot_id.version(), 7);
    EXPECT_EQ(ref->relative_path,
              snapshot_relative_path(kSnapshotUnit, ref->captured_at, "Other", ref->snapshot_id));
    auto queued = rx.try_recv();
    ASSERT_TRUE(queued);
    // The writer receives the same id and time as the caller, so the file it creates matches the
    // reference already handed out.
    const auto& snap = std::get<WriterCommand::Snapshot>(queued->value);
    EXPECT_EQ(snap.max_entries, 1U);
    EXPECT_EQ(snap.unit, kSnapshotUnit);
    EXPECT_EQ(snap.snapshot_id, ref->snapshot_id);
    EXPECT_EQ(snap.captured_at, ref->captured_at);

    auto copy = hook.copy_inherited(units::UnitId(kDependent), *ref);
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->unit_id, units::UnitId(kDependent));
    // A copy keeps the id of the original snapshot; the unit and the directory are what change.
    EXPECT_EQ(copy->snapshot_id, ref->snapshot_id);
    EXPECT_TRUE(is_root_cause_copy(copy->relative_path));
    auto copied = rx.try_recv();
    ASSERT_TRUE(copied);
    const auto& c = std::get<WriterCommand::CopyRootCause>(copied->value);
    EXPECT_EQ(c.source_path, ref->relative_path);
    EXPECT_EQ(c.dest_path, copy->relative_path);

    // A full queue: nothing is returned and nothing more is queued.
    hook.reclaim_unit(unit);
    // Both earlier commands were received, so the queue was empty again and this second reclaim
    // takes the last slot.
    hook.reclaim_unit(unit);
    EXPECT_FALSE(hook.capture(unit, failure));
    EXPECT_FALSE(hook.copy_inherited(unit, *ref));
    EXPECT_EQ(rx.size(), 2U);
    // A closed queue (writer gone): likewise.
    rx.close();
    EXPECT_FALSE(hook.capture(unit, failure));
}

// ---------------------------------------------------------------------------
// Live fan-out

TEST(LogsSnapshots, AggregatorReachesOnlyCurrentSubscribers) {
    LogAggregator aggregator;
    // The return value is the number of subscribers reached. An entry pushed before anyone
    // subscribes is not replayed, so the first one received below is "seen".
    EXPECT_EQ(aggregator.push(fixed_entry(kSnapshotUnit, "nobody")), 0U);
    auto rx = aggregator.subscribe();
    EXPECT_EQ(aggregator.push(fixed_entry(kSnapshotUnit, "seen")), 1U);
    auto got = rx.try_recv();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->message, "seen");
    EXPECT_FALSE(rx.try_recv());
}

} // namespace
} // namespace tolvex::logs
