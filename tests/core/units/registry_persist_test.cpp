/*
 * Exercises the durable side of the registry: the failure ledger, one JSON entry to a line, and
 * the registry.json snapshot. PersistRequest values go through a bounded queue to a writer task,
 * which handles them in batches, does its file work on a blocking pool and publishes
 * PersistenceHealth on a watch channel. WriterFixture runs that path under the test's control,
 * while other tests call the ledger and loading functions directly. Failures are provoked with
 * real file system obstacles, and captured stderr shows what gets reported.
 */
#include "core/units/registry/persist.hpp"

#include "core/persistence/atomic.hpp"
#include "core/persistence/persistence.hpp"
#include "core/runtime/channel.hpp"
#include "core/runtime/oneshot.hpp"
#include "core/runtime/watch.hpp"

#include "support/fake_clock.hpp"
#include "support/files.hpp"
#include "support/stderr_capture.hpp"
#include "support/tmp_dir.hpp"
#include "support/values.hpp"

#include <boost/asio/io_context.hpp>
#include <csignal>
#include <sys/resource.h>
#include <unistd.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

namespace tolvex::units {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Distinct first digits make the units easy to tell apart in ledger text; a is the unit mostly
// written or removed, b and c the bystanders.
const UnitId kPersistedA = *UnitId::parse("aaaaaaaa-0000-4000-8000-000000000001");
const UnitId kPersistedB = *UnitId::parse("bbbbbbbb-0000-4000-8000-000000000002");
const UnitId kC = *UnitId::parse("cccccccc-0000-4000-8000-000000000003");

// The default time lets tests that do not care about order build equal entries from unit and
// reason alone.
LedgerEntry entry(const UnitId& unit, std::string reason, UtcTime when = test::utc_of("2025-03-01T10:00:00Z")) {
    UnitFailure failure(FailureKind::ConfigInvalid{std::move(reason)});
    // Fixed, so that equal arguments give equal entries.
    failure.id = Uuid();
    failure.occurred_at = when;
    return LedgerEntry{unit, std::move(failure)};
}

// The exact bytes an entry takes in the ledger, newline included; the size calculations below
// depend on it.
std::string line(const LedgerEntry& e) { return to_ledger_line(e) + "\n"; }

// Turns a read error into a test failure and an empty list, so callers can compare entries
// directly.
std::vector<LedgerEntry> ledger_entries(const fs::path& path) {
    auto entries = read_ledger(path);
    EXPECT_TRUE(entries);
    return entries ? *entries : std::vector<LedgerEntry>{};
}

// A single map entry is enough to make snapshots with different names unequal.
RegistrySnapshot snapshot_named(std::string name) {
    RegistrySnapshot s;
    s.derived_names_by_entrypoint[kPersistedA] = std::move(name);
    return s;
}

// A writer on a single-threaded io_context with a one-thread blocking pool.
// Requests are queued before the io_context runs, so the writer takes them
// as one batch.
struct WriterFixture {
    // First member, so the directory is removed last, after the writer and the pool that use files
    // in it.
    tolvex::test::TmpDir dir;
    tolvex::test::FakeClock clock{test::utc_of("2025-03-01T09:00:00Z")};
    boost::asio::io_context io;
    // With one thread, blocking jobs run one after another.
    rt::BlockingPool pool{1};
    fs::path snapshot_file = snapshot_path(dir.path() / "units");
    fs::path ledger_file = ledger_path(dir.path() / "units");
    PersistSender tx;
    // Holds what the writer last published; published() reads it.
    rt::WatchReceiver<PersistenceHealth> health;
    rt::JoinHandle<void> writer;

    // Spawning does not run anything yet: the writer first moves when a test polls io, which
    // leaves room to queue a whole batch.
    WriterFixture() {
        auto [queue_tx, queue_rx] = rt::channel<PersistRequest>(kPersistQueueCapacity);
        auto [health_tx, health_rx] = rt::watch(PersistenceHealth{});
        tx = std::move(queue_tx);
        health = std::move(health_rx);
        writer = spawn_persistence_writer(io.get_executor(), pool, clock, snapshot_file, ledger_file,
                                          std::move(queue_rx), std::move(health_tx));
    }
    // Waits for a blocking job still in progress before the members it may use are destroyed.
    ~WriterFixture() { pool.join(); }

    // try_send does not wait, so a full queue fails the test here rather than blocking it.
    void queue(PersistRequest request) { ASSERT_TRUE(tx.try_send(std::move(request))); }
    void queue_append(LedgerEntry e) { queue(PersistRequest(PersistRequest::Append(std::move(e)))); }
    void queue_snapshot(RegistrySnapshot s) { queue(PersistRequest(PersistRequest::Snapshot(std::move(s)))); }
    // Returns the receiving end, so the caller chooses when to wait for the count.
    rt::OneshotReceiver<RewriteReply> queue_rewrite(const UnitId& unit) {
        auto [reply, answer] = rt::oneshot<RewriteReply>();
        queue(PersistRequest(PersistRequest::RewriteWithoutUnit(unit, std::move(reply))));
        // A structured binding is not moved from implicitly on return, hence the explicit move.
        return std::move(answer);
    }

    // Runs the io_context until `done` holds (blocking-pool jobs included).
    void run_until(const std::function<bool()>& done) {
        // Real time and not the fake clock: this guards against a hang, and the fake clock stands
        // still unless a test moves it.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!done()) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the writer never got there";
            // An io_context that ran out of work stays stopped, and poll_one would then do nothing
            // until restarted.
            io.restart();
            if (io.poll_one() == 0) {
                // Nothing was ready, probably because the pool thread is busy; give it the
                // processor.
                std::this_thread::yield();
            }
        }
    }

    // Queues a Flush behind whatever is queued and waits for its
    // acknowledgement.
    void flush() {
        auto [ack, acked] = rt::oneshot<Result<void, std::string>>();
        queue(PersistRequest(PersistRequest::Flush(std::move(ack))));
        bool got = false;
        run_until([&] {
            // `got` is kept because try_recv takes the value out, so a second look would not find
            // it again.
            got = got || acked.try_recv().has_value();
            return got;
        });
    }

    template <class T>
    T answer_of(rt::OneshotReceiver<T>& rx) {
        std::optional<T> value;
        run_until([&] {
            // Stops asking once the value has been taken, for the same reason.
            if (!value) {
                if (auto r = rx.try_recv()) {
                    value.emplace(std::move(*r));
                }
            }
            return value.has_value();
        });
        return std::move(*value);
    }

    // The health published since the last look, if any.
    std::optional<PersistenceHealth> published() {
        // No new value and a failed query both count as nothing published.
        auto changed = health.has_changed();
        if (!changed || !*changed) {
            return std::nullopt;
        }
        // Marks the value as seen, so the next call reports it only if something newer was
        // published.
        return health.borrow_and_update();
    }
};

// Each snapshot holds the full state, so of several waiting in a batch only the newest matters.
TEST(RegistryPersist, SnapshotsOfOneBatchAreWrittenOnceWithTheNewestAndFlushWaitsForThem) {
    WriterFixture w;
    tolvex::test::StderrCapture capture;
    // The counter numbers the temporary files of atomic writes, so its growth counts the writes.
    const auto temps_before = persistence::peek_temp_counter();
    w.queue_snapshot(snapshot_named("first"));
    w.queue_snapshot(snapshot_named("second"));
    w.queue_snapshot(snapshot_named("third"));
    w.flush();
    // One atomic write, holding the third snapshot.
    EXPECT_EQ(persistence::peek_temp_counter(), temps_before + 1);
    EXPECT_EQ(read_registry_snapshot(w.snapshot_file), snapshot_named("third"));
    // A successful batch outside a failure streak publishes nothing.
    EXPECT_EQ(w.published(), std::nullopt);

    // A flush alone is acknowledged without any write.
    w.flush();
    // Unchanged since the first flush, so the second one wrote nothing.
    EXPECT_EQ(persistence::peek_temp_counter(), temps_before + 1);
    EXPECT_TRUE(capture.lines().empty());
}

TEST(RegistryPersist, HealthFailsPerBatchAndRecoversAfterASuccessfulWrite) {
    WriterFixture w;
    tolvex::test::StderrCapture capture;
    // A directory where the ledger should be: appends fail, snapshots work.
    fs::create_directories(w.ledger_file);
    w.queue_append(entry(kPersistedA, "one"));
    w.queue_append(entry(kPersistedA, "two"));
    w.queue_snapshot(snapshot_named("x"));
    w.flush();
    // Built from the errno rather than spelled out, as the system supplies the wording.
    const std::string eisdir = "I/O error: " + IoError::from_errno(EISDIR).display();
    // Two appends failed but the streak counts 1, as it counts batches. The snapshot in the same
    // batch succeeded and does not clear the failure.
    EXPECT_EQ(w.published(), (PersistenceHealth{PersistenceHealth::Failing{
                                 "failure-ledger append: " + eisdir, test::utc_of("2025-03-01T09:00:00Z"), 1}}));
    // Reporting goes by request, unlike the health: one line for each of the two lost entries.
    EXPECT_EQ(capture.lines(), (std::vector<std::string>(
                                   2, "[tolvex-units] failed to append failure to ledger: " + eisdir)));
    EXPECT_EQ(read_registry_snapshot(w.snapshot_file), snapshot_named("x"));

    // A second failing batch: the streak keeps its start; a failed snapshot
    // write is the batch's last error.
    capture.clear();
    // Five minutes on, so a `since` that wrongly moved with the second batch would show.
    w.clock.set_utc_now(test::utc_of("2025-03-01T09:05:00Z"));
    fs::remove(w.snapshot_file);
    // Puts a directory where the snapshot file belongs, so the finished temporary file cannot take
    // its place.
    fs::create_directories(w.snapshot_file / "in-the-way");
    w.queue_append(entry(kPersistedA, "three"));
    w.queue_snapshot(snapshot_named("y"));
    w.flush();
    const auto failing = w.published();
    ASSERT_TRUE(failing);
    const auto* f = std::get_if<PersistenceHealth::Failing>(&failing->value);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->since, test::utc_of("2025-03-01T09:00:00Z"));
    EXPECT_EQ(f->consecutive_failures, 2u);
    // Just the prefix is compared, which is enough to tell the snapshot's error from the ledger's.
    EXPECT_EQ(f->last_error.rfind("registry-snapshot write: I/O error: ", 0), 0u) << f->last_error;
    ASSERT_EQ(capture.lines().size(), 2u);
    // The second line belongs to the snapshot: appends of a batch are handled before its snapshot.
    EXPECT_EQ(capture.lines()[1].rfind("[tolvex-units] failed to write registry snapshot: I/O error: ", 0), 0u);

    // A batch without writes changes nothing; the next successful write
    // ends the streak.
    w.flush();
    EXPECT_EQ(w.published(), std::nullopt);
    fs::remove_all(w.ledger_file);
    w.queue_append(entry(kPersistedA, "four"));
    w.flush();
    // A default PersistenceHealth is the healthy state, published once to end the streak.
    EXPECT_EQ(w.published(), PersistenceHealth{});
    // "one", "two" and "three" are absent: an append that failed is not tried again later.
    EXPECT_EQ(ledger_entries(w.ledger_file), std::vector<LedgerEntry>{entry(kPersistedA, "four")});

    // A new streak starts from one again.
    w.clock.set_utc_now(test::utc_of("2025-03-01T10:00:00Z"));
    w.queue_snapshot(snapshot_named("z"));
    w.flush();
    // The directory is still in the way, so the error text is the earlier one, while `since` and
    // the count start afresh.
    EXPECT_EQ(w.published(),
              (PersistenceHealth{PersistenceHealth::Failing{f->last_error, test::utc_of("2025-03-01T10:00:00Z"), 1}}));
}

TEST(RegistryPersist, WriterRewritesWithoutAUnitAndLaterAppendsGoToTheNewFile) {
    WriterFixture w;
    w.queue_append(entry(kPersistedA, "a1"));
    w.queue_append(entry(kPersistedB, "b1"));
    w.queue_append(entry(kPersistedA, "a2"));
    // The rewrite comes after the appends of its own batch.
    auto removed = w.queue_rewrite(kPersistedA);
    // A rewrite for a unit without entries, queued in the same batch.
    auto none = w.queue_rewrite(kC);
    // Both a1 and a2 are counted, so the appends had reached the file before it was rewritten.
    EXPECT_EQ(w.answer_of(removed), RewriteReply(2u));
    EXPECT_EQ(w.answer_of(none), RewriteReply(0u));

    w.queue_append(entry(kPersistedA, "a3"));
    w.flush();
    // a3 is present: the writer did not go on appending to the file that the rewrite replaced.
    EXPECT_EQ(ledger_entries(w.ledger_file), (std::vector<LedgerEntry>{entry(kPersistedB, "b1"), entry(kPersistedA, "a3")}));

    // A caller that stopped waiting does not hold the writer up.
    offer_ledger_rewrite(w.tx, kPersistedB);
    w.flush();
    EXPECT_EQ(ledger_entries(w.ledger_file), std::vector<LedgerEntry>{entry(kPersistedA, "a3")});
}

// The file is replaced only if there is something to remove. An untouched file keeps even its
// malformed line, while a rewrite drops it.
TEST(RegistryPersist, RewriteWithoutUnitLeavesAFileWithoutItsEntriesUntouched) {
    tolvex::test::TmpDir dir;
    tolvex::test::StderrCapture capture;
    const fs::path path = dir / "failures.jsonl";
    const std::string text = line(entry(kPersistedA, "a1")) + "not json\n" + line(entry(kPersistedB, "b1")) + line(entry(kPersistedA, "a2"));
    test::write_text(path, text);

    EXPECT_EQ(rewrite_ledger_without_unit(path, kC), RewriteReply(0u));
    EXPECT_EQ(test::read_text(path), text);
    EXPECT_EQ(rewrite_ledger_without_unit(path, kPersistedA), RewriteReply(2u));
    // The malformed line goes with the rewrite.
    EXPECT_EQ(test::read_text(path), line(entry(kPersistedB, "b1")));
    // A missing ledger has nothing to remove: the answer is 0 and no file is created.
    EXPECT_EQ(rewrite_ledger_without_unit(dir / "missing.jsonl", kPersistedA), RewriteReply(0u));
    EXPECT_FALSE(fs::exists(dir / "missing.jsonl"));
}

// Traces the two hops of a purge: the writer answers the forwarder, which turns a count, an error
// or a dropped reply into the registry result the caller waits for.
TEST(RegistryPersist, PurgeAnswersFollowTheWritersReply) {
    boost::asio::io_context io;
    const std::string eisdir = "I/O error: " + IoError::from_errno(EISDIR).display();
    struct Case {
        std::optional<RewriteReply> writer_answer; // nullopt: the writer dropped the reply
        RegistryResult<> want;
    };
    // Counts 0 and 3 give the same plain success: how many entries went is not passed on. A
    // dropped reply becomes Unavailable.
    const Case cases[] = {
        {RewriteReply(0u), RegistryResult<>{}},
        {RewriteReply(3u), RegistryResult<>{}},
        {RewriteReply(Err(PersistenceError::io(IoError::from_errno(EISDIR)))),
         Err(RegistryError::persistence(eisdir))},
        {std::nullopt, Err(RegistryError::unavailable())},
    };
    for (const auto& c : cases) {
        // The forwarder stands between two channels: it waits on `answer` and replies through
        // `reply`.
        auto [writer_reply, answer] = rt::oneshot<RewriteReply>();
        auto [reply, caller] = rt::oneshot<RegistryResult<>>();
        auto forwarder = rt::spawn(io.get_executor(), forward_rewrite_reply(std::move(answer), std::move(reply)));
        if (c.writer_answer) {
            writer_reply.send(*c.writer_answer);
        } else {
            // Assigning an empty sender destroys the old one unsent, just as a writer that ended
            // early would.
            writer_reply = rt::OneshotSender<RewriteReply>();
        }
        // run() below leaves the context stopped at the end of each case.
        io.restart();
        io.run();
        auto got = caller.try_recv();
        ASSERT_TRUE(got);
        ASSERT_EQ(got->has_value(), c.want.has_value());
        if (!c.want) {
            EXPECT_EQ(got->error(), c.want.error());
        }
    }

    // A ledger that cannot be read to its end is not rewritten: the error
    // comes back and nothing after the failed read is lost.
    tolvex::test::TmpDir dir;
    tolvex::test::StderrCapture capture;
    // A directory in place of the ledger makes the read fail with EISDIR.
    fs::create_directories(dir / "failures.jsonl");
    auto r = rewrite_ledger_without_unit(dir / "failures.jsonl", kPersistedA);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), eisdir);
    EXPECT_EQ(capture.lines(),
              std::vector<std::string>{"[tolvex-units] failures.jsonl read error at line 1 (" +
                                       IoError::from_errno(EISDIR).display() + "); keeping 0 prior entries"});
}

TEST(RegistryPersist, ReadingSkipsBadLinesAndIndexesTheNewestFailure) {
    tolvex::test::TmpDir dir;
    const fs::path path = dir / "failures.jsonl";
    const LedgerEntry a1 = entry(kPersistedA, "a1", test::utc_of("2025-03-01T10:00:00Z"));
    const LedgerEntry b1 = entry(kPersistedB, "b1");
    // The file order differs from the time order here: a2 comes later in the file but happened an
    // hour before a1.
    const LedgerEntry a2 = entry(kPersistedA, "a2", test::utc_of("2025-03-01T09:00:00Z"));
    const LedgerEntry a3 = entry(kPersistedA, "a3", test::utc_of("2025-03-01T10:00:00Z"));
    const std::string truncated = to_ledger_line(entry(kPersistedA, "cut")).substr(0, 80);
    // By line number: 1 a1, 2 empty, 3 blanks, 4 b1 with a carriage return, 5 a2, 6 a3, 7 cut off
    // without a newline.
    test::write_text(path, line(a1) + "\n" + "   \n" + to_ledger_line(b1) + "\r\n" + line(a2) + line(a3) + truncated);

    tolvex::test::StderrCapture capture;
    EXPECT_EQ(ledger_entries(path), (std::vector<LedgerEntry>{a1, b1, a2, a3}));
    ASSERT_EQ(capture.lines().size(), 2u);
    EXPECT_EQ(capture.lines()[0].rfind("[tolvex-units] skipping malformed failures.jsonl line 3: ", 0), 0u);
    EXPECT_EQ(capture.lines()[1].rfind("[tolvex-units] skipping malformed failures.jsonl line 7: ", 0), 0u);

    // An earlier failure never replaces a later one; of equal times the
    // later line wins.
    const auto index = build_latest_index(ledger_entries(path));
    // For unit a: a1 is taken, the older a2 does not replace it, and a3 does, having the same time
    // and a later line.
    EXPECT_EQ(index, (std::map<UnitId, UnitFailure>{{kPersistedA, a3.failure}, {kPersistedB, b1.failure}}));

    // The filtered read decodes only lines naming the unit.
    capture.clear();
    // Neither malformed line names b, so neither is decoded or reported.
    EXPECT_EQ(read_ledger_filtered(path, kPersistedB), std::vector<LedgerEntry>{b1});
    EXPECT_TRUE(capture.lines().empty());
    EXPECT_EQ(read_ledger_filtered(path, kPersistedA), (std::vector<LedgerEntry>{a1, a2, a3}));
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_EQ(capture.lines()[0].rfind("[tolvex-units] skipping malformed failures.jsonl line 7: ", 0), 0u);

    // A missing ledger is empty and silent.
    capture.clear();
    EXPECT_EQ(read_ledger(dir / "missing.jsonl"), std::vector<LedgerEntry>{});
    EXPECT_TRUE(capture.lines().empty());
}

TEST(RegistryPersist, StartupKeepsALedgerOfTenMebibytesAndTrimsOneByteMore) {
    std::vector<LedgerEntry> entries;
    std::string lines;
    // Even entries belong to a and odd ones to b, one second apart, so the newest are entries 1198
    // and 1199.
    for (int i = 0; i < 1200; ++i) {
        entries.push_back(entry(i % 2 == 0 ? kPersistedA : kPersistedB, "failure " + std::to_string(i),
                                test::utc_of("2025-03-01T10:00:00Z") + std::chrono::seconds(i)));
        lines += line(entries.back());
    }
    const std::string first_line = line(entries.front());
    // The cap itself is still allowed; one byte more triggers the trim.
    for (const std::uint64_t size : {kLedgerCapBytes, kLedgerCapBytes + 1}) {
        tolvex::test::TmpDir dir;
        tolvex::test::StderrCapture capture;
        const fs::path ledger = ledger_path(dir.path());
        // A malformed filler line after the first entry brings the file to
        // the size under test.
        const std::size_t filler = size - lines.size() - 1;
        const std::string text = first_line + std::string(filler, 'x') + "\n" + lines.substr(first_line.size());
        ASSERT_EQ(text.size(), size);
        test::write_text(ledger, text);

        const StoredRegistry stored = load_stored_registry(dir.path());
        // There is no registry.json in the directory, which loads as an empty snapshot.
        EXPECT_EQ(stored.snapshot, RegistrySnapshot{});
        // The index is the same with or without the trim, because the newest entries survive it.
        EXPECT_EQ(stored.latest_failures,
                  (std::map<UnitId, UnitFailure>{{kPersistedA, entries[1198].failure}, {kPersistedB, entries[1199].failure}}));
        if (size == kLedgerCapBytes) {
            EXPECT_EQ(test::read_text(ledger), text);
            ASSERT_EQ(capture.lines().size(), 1u);
            EXPECT_EQ(capture.lines()[0].rfind("[tolvex-units] skipping malformed failures.jsonl line 2: ", 0), 0u);
        } else {
            std::string newest;
            // 1200 entries less the first 200: the trim keeps the newest 1000, and the filler goes
            // with the older lines.
            for (std::size_t i = 200; i < entries.size(); ++i) {
                newest += line(entries[i]);
            }
            EXPECT_EQ(test::read_text(ledger), newest);
        }
    }
}

// While it lives, writes past `limit` bytes of a file fail with EFBIG (the
// signal that would otherwise end the process is ignored meanwhile): a file
// system that fills up, for one process.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t limit) {
        ::getrlimit(RLIMIT_FSIZE, &old_);
        // Comes before the limit is lowered, because the signal's default action would end the
        // process at the first write over it.
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        // Lowers the soft limit and leaves the hard one alone, so the destructor may raise it
        // again without privileges.
        const rlimit lowered{limit, old_.rlim_max};
        EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &lowered), 0);
    }
    // The limit goes back first, so the signal is still ignored while the lowered limit is in
    // force.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, old_handler_);
    }
    // A copy would restore the limit and the handler a second time, at the wrong moment.
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit old_{};
    void (*old_handler_)(int) = nullptr;
};

TEST(RegistryPersist, AppendCutShortByAFullDiskLeavesNoFragmentBehind) {
    tolvex::test::TmpDir dir;
    // The `units` directory does not exist yet; the first append has to create it.
    const fs::path path = dir / "units" / "failures.jsonl";
    FailureLedger ledger(path);
    const LedgerEntry first = entry(kPersistedA, "first");
    const LedgerEntry cut = entry(kPersistedB, "cut short");
    const LedgerEntry next = entry(kC, "next");
    ASSERT_TRUE(ledger.append(first));
    {
        // Room for half of the second line only.
        FileSizeLimit limit(line(first).size() + line(cut).size() / 2);
        auto r = ledger.append(cut);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), PersistenceError::Kind::Io);
    }
    EXPECT_EQ(test::read_text(path), line(first));
    // The same handle goes on working. Had the half line stayed, this entry would be glued to it
    // and both would be unreadable.
    ASSERT_TRUE(ledger.append(next));
    EXPECT_EQ(test::read_text(path), line(first) + line(next));
    EXPECT_EQ(ledger_entries(path), (std::vector<LedgerEntry>{first, next}));
}

TEST(RegistryPersist, FailedStartupTrimIsReportedAndStartupGoesOn) {
    tolvex::test::TmpDir dir;
    tolvex::test::StderrCapture capture;
    const fs::path ledger = ledger_path(dir.path());
    // Sits at the very end of the file, so indexing it shows that the whole file was read.
    const LedgerEntry newest = entry(kPersistedA, "newest");
    // One byte over the cap: the trim must rewrite the file ...
    const std::string tail = line(newest);
    // Filler, its newline and the entry add up to the cap plus one.
    const std::string filler(kLedgerCapBytes + 1 - tail.size() - 1, 'x');
    test::write_text(ledger, filler + "\n" + tail);
    // ... and its temporary file cannot be created.
    fs::create_directory(dir.path() / (".failures.jsonl." + std::to_string(::getpid()) + "-" +
                                       std::to_string(persistence::peek_temp_counter()) + ".tmp"));

    // Must be the next atomic write in this process: the blocked name was built from
    // peek_temp_counter, and another write in between would use that number up.
    const StoredRegistry stored = load_stored_registry(dir.path());
    // (Beside the lines about the filler, which is no entry.)
    EXPECT_THAT(capture.lines(),
                ::testing::Contains(::testing::StartsWith("[tolvex-units] startup truncation failed: I/O error: ")));
    // The ledger is left as it was and still indexed.
    EXPECT_EQ(fs::file_size(ledger), kLedgerCapBytes + 1);
    // The index is built in spite of the failed trim, so a failed clean-up costs no information
    // about failures.
    EXPECT_EQ(stored.latest_failures, (std::map<UnitId, UnitFailure>{{kPersistedA, newest.failure}}));
}

TEST(RegistryPersist, LoadingDropsEdgesToUnitsThatAreNotStored) {
    tolvex::test::TmpDir dir;
    tolvex::test::StderrCapture capture;
    Unit a = Unit{};
    a.id = kPersistedA;
    a.kind = UnitKind::Project;
    a.display_name = "web";
    a.lifecycle = Lifecycle::idle();
    a.health = Health::nominal();
    // Copied before the edges are added, so c has none of its own.
    Unit c = a;
    c.id = kC;
    c.kind = UnitKind::Service;
    c.display_name = "db";
    // Unit b is left out of the snapshot and c is in it, so one edge dangles and the other must
    // survive.
    a.depends_on = {{kPersistedB, EdgeKind::ServiceDependency}, {kC, EdgeKind::ServiceDependency}};
    RegistrySnapshot snapshot;
    snapshot.units.insert_or_assign(kPersistedA, a);
    snapshot.units.insert_or_assign(kC, c);
    // Saving does not check the edges; they are dropped on loading.
    ASSERT_TRUE(persistence::save_document(snapshot_path(dir.path()), snapshot));

    const StoredRegistry stored = load_stored_registry(dir.path());
    // Unit a stays: losing an edge does not cost the unit.
    ASSERT_EQ(stored.snapshot.units.size(), 2u);
    EXPECT_EQ(stored.snapshot.units.at(kPersistedA).depends_on,
              (std::vector<DependencyEdge>{{kC, EdgeKind::ServiceDependency}}));
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{"[tolvex-units] dropping dependency of " + kPersistedA.debug() +
                                                         " on unregistered " + kPersistedB.debug() + " from registry.json"}));
}

TEST(RegistryPersist, AppendWarnsOnceAtEightyPercentOfTheCapPerHandle) {
    tolvex::test::TmpDir dir;
    tolvex::test::StderrCapture capture;
    const fs::path path = dir / "units" / "failures.jsonl";
    // Entries with equal arguments have equal length, which makes the file size after n appends n
    // times this.
    const std::string one = line(entry(kPersistedA, "a"));
    // Cap such that the 80 % mark falls inside the second line.
    const std::uint64_t cap = (one.size() * 2 - 1) * 10 / 8 + 1;
    // With a line of 200 bytes the cap is 399 * 10 / 8 + 1 = 499 and the mark lies at 399.2: one
    // line (200) stays below it, two (400) pass it.
    FailureLedger ledger(path, cap);
    ASSERT_TRUE(ledger.append(entry(kPersistedA, "a")));
    EXPECT_TRUE(capture.lines().empty());
    ASSERT_TRUE(ledger.append(entry(kPersistedA, "a")));
    ASSERT_TRUE(ledger.append(entry(kPersistedA, "a")));
    // The third append is above the mark as well, yet there is no second warning.
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_EQ(capture.lines()[0].rfind("[tolvex-units] WARNING: failures.jsonl is 0.0 MB (", 0), 0u);
    EXPECT_NE(capture.lines()[0].find("% of 0 MB cap). Truncation runs only on daemon restart; consider scheduling one."),
              std::string::npos);
    // A new handle warns again.
    ledger.close();
    // Appending after close opens the file again, and the warning starts over.
    ASSERT_TRUE(ledger.append(entry(kPersistedA, "a")));
    EXPECT_EQ(capture.lines().size(), 2u);
    // Nothing was refused or cut, although three lines already exceed the cap: appending only
    // warns.
    EXPECT_EQ(test::read_text(path), one + one + one + one);
}

TEST(RegistryPersist, WriterDrainsAndEndsWhenTheLastSenderGoes) {
    WriterFixture w;
    tolvex::test::StderrCapture capture;
    w.queue_append(entry(kPersistedA, "first"));
    w.flush();
    // A second sender keeps the queue open when the fixture gives up its own.
    PersistSender keep = w.tx;
    // Assigning an empty sender releases the old one.
    w.tx = PersistSender();
    w.io.restart();
    // Runs what is ready and returns, which gives the writer the chance to end if it wrongly took
    // this for the last sender.
    w.io.poll();
    // One sender is left: the writer waits for it.
    EXPECT_FALSE(w.writer.is_finished());
    EXPECT_FALSE(w.health.is_closed());
    // What is still queued when the last sender goes is written first.
    ASSERT_TRUE(keep.try_send(PersistRequest(PersistRequest::Append(entry(kPersistedA, "last words")))));
    // The queue now closes with one request still in it.
    keep = PersistSender();
    w.run_until([&] { return w.writer.is_finished(); });
    EXPECT_EQ(ledger_entries(w.ledger_file), (std::vector<LedgerEntry>{entry(kPersistedA, "first"), entry(kPersistedA, "last words")}));
    // The writer owned the health sender, so its end closes the watch channel too.
    EXPECT_TRUE(w.health.is_closed());

    // With the writer gone a recorded failure is lost, said once, and the
    // recording goes on.
    auto [queue_tx, queue_rx] = rt::channel<PersistRequest>(1);
    // Closing the receiver makes sends fail, as they do when the writer has gone.
    queue_rx.close();
    auto [log_tx, log_rx] = rt::channel<logs::LogEntry>(4);
    // The two calls differ in the log sender: without one the loss goes to stderr, with one to the
    // log channel.
    auto lossless = rt::spawn(w.io.get_executor(), append_failure_lossless(entry(kPersistedA, "lost"), queue_tx, std::nullopt));
    auto logged = rt::spawn(w.io.get_executor(), append_failure_lossless(entry(kPersistedA, "lost"), queue_tx, log_tx));
    w.run_until([&] { return lossless.is_finished() && logged.is_finished(); });
    const std::string gone =
        "[registry/persistence] persistence task gone; failure entry not durable. Daemon is shutting down.";
    // One line, from the first call; the second one's text is in the log channel.
    EXPECT_EQ(capture.lines(), std::vector<std::string>{gone});
    auto sent = log_rx.try_recv();
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->message, gone);
    EXPECT_EQ(sent->level, logs::LogLevel::Warn);
    EXPECT_EQ(sent->origin, logs::LogOrigin::Tolvex);
}

TEST(RegistryPersist, OfferedSnapshotsNeverWait) {
    tolvex::test::StderrCapture capture;
    // Room for one request: the first snapshot fills the queue and later offers find it full.
    auto [tx, rx] = rt::channel<PersistRequest>(1);
    auto [log_tx, log_rx] = rt::channel<logs::LogEntry>(4);
    const std::string full =
        "[registry/persistence] WARNING: persistence queue full; dropped registry snapshot. The disk is unable to "
        "keep up with snapshot emission.";
    EXPECT_TRUE(offer_snapshot(tx, snapshot_named("a"), std::nullopt));
    EXPECT_FALSE(offer_snapshot(tx, snapshot_named("b"), std::nullopt));
    EXPECT_EQ(capture.lines(), std::vector<std::string>{full});
    // With a log sender the warning goes there, so the stderr count stays at one up to the end.
    EXPECT_FALSE(offer_snapshot(tx, snapshot_named("c"), log_tx));
    auto warned = log_rx.try_recv();
    ASSERT_TRUE(warned);
    EXPECT_EQ(warned->message, full);
    EXPECT_EQ(warned->stream, logs::LogStream::Stderr);
    // A deletion's rewrite is dropped silently on a full queue.
    offer_ledger_rewrite(tx, kPersistedA);
    // Still the single request queued at the start; the rewrite did not push it out.
    EXPECT_EQ(rx.size(), 1u);

    rx.close();
    // A closed queue also gives false, but without a warning: the disk is not what is slow.
    EXPECT_FALSE(offer_snapshot(tx, snapshot_named("d"), std::nullopt));
    EXPECT_EQ(capture.lines().size(), 1u);
}

TEST(RegistryPersist, SnapshotDocumentStoresEveryMapAndReadsItsForms) {
    tolvex::test::TmpDir dir;
    const fs::path path = dir / "registry.json";
    Unit unit;
    unit.id = kPersistedA;
    unit.kind = UnitKind::Project;
    unit.display_name = "api";
    unit.lifecycle = Lifecycle::idle();
    unit.health = Health::nominal();
    unit.data_dir = "/data/api";
    // The five maps are filled, so one left out on saving or loading makes the comparison below
    // fail.
    RegistrySnapshot snapshot;
    snapshot.units.insert_or_assign(kPersistedA, unit);
    snapshot.restart_state[kPersistedA] = AttemptStateOnDisk{3};
    snapshot.stack_origins[kPersistedB] = stacks::StackOrigin::CloudflareDerived;
    snapshot.stack_origins[kC] = stacks::StackOrigin::Manual;
    snapshot.derived_stack_anchors[kPersistedB] = DerivedAnchor{kPersistedA, "api"};
    snapshot.derived_names_by_entrypoint[kPersistedA] = "my api";
    ASSERT_TRUE(persistence::save_document(path, snapshot));
    EXPECT_EQ(read_registry_snapshot(path), snapshot);
    const std::string text = test::read_text(path);
    // Zero works as a start because an opening brace precedes the first key.
    std::size_t previous = 0;
    for (const char* key : {"\"units\"", "\"restart_state\"", "\"stack_origins\"", "\"derived_stack_anchors\"",
                            "\"derived_names_by_entrypoint\""}) {
        const std::size_t pos = text.find(key);
        ASSERT_NE(pos, std::string::npos) << key;
        // Key order is part of the format: the array form takes the maps by position.
        EXPECT_GT(pos, previous) << key;
        previous = pos;
    }
    EXPECT_NE(text.find("\"counter\": 3"), std::string::npos);
    EXPECT_NE(text.find("\"CloudflareDerived\""), std::string::npos);
    // Searched with both quotes, so the longer key derived_names_by_entrypoint does not match.
    EXPECT_LT(text.find("\"entrypoint\""), text.find("\"base\""));

    const std::string a = kPersistedA.to_string();
    const std::string b = kPersistedB.to_string();
    struct Case {
        std::string data;
        // Empty: decodes.
        std::string error;
    };
    // Five maps make five positions: fewer are accepted and a sixth is refused. 4294967296 is one
    // more than a u32 holds. `derived_stack` is a second name for `derived_stack_anchors`, so
    // giving both counts as a duplicate.
    const Case cases[] = {
        {"{}", ""},
        {R"({"other": 1, "stack_origins": {")" + b + R"(": "SomethingNewer"}})", ""},
        {"[{}, {}, {}, {}, {}]", ""},
        {"[{}]", ""},
        {"[{}, {}, {}, {}, {}, {}]", "invalid length 6, expected fewer elements in array"},
        {R"({"derived_stack": {")" + b + R"(": {"entrypoint": ")" + a + R"(", "base": "api"}}})", ""},
        {R"({"derived_stack": {}, "derived_stack_anchors": {}})", "duplicate field `derived_stack_anchors`"},
        {R"({"derived_stack_anchors": {")" + b + R"(": {"entrypoint": ")" + a + R"("}}})", "missing field `base`"},
        {R"({"restart_state": {")" + a + R"(": {"counter": 4294967296}}})",
         "invalid value: integer `4294967296`, expected u32"},
        {R"({"restart_state": {"nope": {"counter": 1}}})", R"(invalid value: string "nope", expected a formatted UUID string)"},
        {R"({"derived_names_by_entrypoint": {")" + a + R"(": 5}})", "invalid type: integer `5`, expected a string"},
        {R"({"units": {"nope": {}}, "stack_origins": {}})", R"(invalid value: string "nope", expected a formatted UUID string)"},
        {R"({"units": []})", "invalid type: sequence, expected a map"},
    };
    tolvex::test::StderrCapture capture;
    for (const auto& c : cases) {
        // Goes to the decoder directly, without the version handling of a document file.
        auto read = json::read<RegistrySnapshot>(*json::parse(c.data));
        if (c.error.empty()) {
            // The streamed part is evaluated only if the check fails, so error() is not called on
            // a successful read.
            EXPECT_TRUE(read) << c.data << ": " << read.error().display();
        } else {
            ASSERT_FALSE(read) << c.data;
            EXPECT_EQ(read.error().display(), c.error) << c.data;
        }
    }
    // A map key that is not a unit id fails the document; nothing is dropped
    // one by one.
    EXPECT_TRUE(capture.lines().empty());
    auto newer = json::read<RegistrySnapshot>(
        *json::parse(R"({"stack_origins": {")" + b + R"(": "SomethingNewer"}, "derived_stack": {")" + b +
                     R"(": {"entrypoint": ")" + a + R"(", "base": "api"}}})"));
    ASSERT_TRUE(newer);
    // An unrecognised origin keeps its entry as Unknown, so one new value does not make the
    // document unreadable.
    EXPECT_EQ(newer->stack_origins.at(kPersistedB), stacks::StackOrigin::Unknown);
    // Written under the short key `derived_stack`, the entry arrives in derived_stack_anchors.
    EXPECT_EQ(newer->derived_stack_anchors.at(kPersistedB), (DerivedAnchor{kPersistedA, "api"}));
}

} // namespace
} // namespace tolvex::units
