/*
 * Checks the event store, which keeps each project's captured events in a SQLite file of its own
 * and serves requests from a named thread. Tests await requests through the fixture, which resumes
 * answers on several threads unless a test has stopped them. An insert numbers its events, writes
 * them, trims the file to the row and byte caps and broadcasts every event to subscribers. Several
 * tests open a second connection to the same file, either to look at what was really written or to
 * plant rows the store would not write itself. The shutdown tests depend on the thread's name and
 * on the write-ahead log disappearing once the last connection is closed.
 */
#include "core/capture/store.hpp"

#include "core/runtime/test_util.hpp"
#include "core/sqlite/sqlite.hpp"
#include "core/sqlite/store.hpp"
#include "support/io_threads.hpp"
#include "support/tmp_dir.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <vector>
#include <chrono>
#include <thread>

namespace tolvex::capture {
namespace {

namespace fs = std::filesystem;
using json::Value;

// Two projects, so that tests can show that rows and numbering are kept apart.
const Uuid kStoreProject = Uuid::from_literal("5a0c9e2b-7d41-4f3e-9b6a-1c2d3e4f5a6b");
const Uuid kOther = Uuid::from_literal("6b1d0f3c-8e52-4a4f-8c7b-2d3e4f5a6b7c");

// The names of this process's threads, as the kernel reports them.
std::vector<std::string> thread_names() {
    std::vector<std::string> names;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        names.push_back(name);
    }
    return names;
}

bool has_thread(const std::string& name) {
    const auto names = thread_names();
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Builds an event with a fresh random id, which lets a test look it up again with get(). The fixed
// timestamp has milliseconds and a "Z", so a test can check how both are stored.
BrowserNetworkEvent make_event(EventOrigin origin, EventKind kind, Value payload,
                               std::optional<std::string> tab = std::nullopt) {
    BrowserNetworkEvent e;
    e.seq = 999; // replaced by the store
    e.id = Uuid::new_v4();
    e.project_id = kStoreProject;
    e.tab_id = std::move(tab);
    e.origin = origin;
    e.kind = kind;
    e.timestamp = *UtcTime::parse_rfc3339("2024-06-01T08:00:00.125Z");
    e.payload = std::move(payload);
    return e;
}

// The payload's "n" runs from "from" to from + count - 1, so numbered(4, 2) gives 4 and 5.
// Starting at 1 in an empty store makes "n" equal to the sequence number the store assigns. A pad
// above 0 adds that many characters, to make rows of a known least size.
std::vector<BrowserNetworkEvent> numbered(int from, int count, std::size_t pad = 0) {
    std::vector<BrowserNetworkEvent> out;
    for (int i = from; i < from + count; ++i) {
        Value p = Value::object();
        p["n"] = i;
        if (pad > 0) {
            p["pad"] = std::string(pad, 'x');
        }
        out.push_back(make_event(EventOrigin::BrowserNetwork, EventKind::Request, p));
    }
    return out;
}

// Runs any statement that yields one integer, over a connection of its own, so it reports what is
// in the file and not what the store believes. A failure is recorded and gives -1, which no caller
// expects.
std::int64_t pragma(const fs::path& db_file, const std::string& sql) {
    auto db = sqlite::Database::open(db_file, sqlite::Database::default_flags());
    EXPECT_TRUE(db.has_value());
    auto v = db->query_int(sql);
    EXPECT_TRUE(v.has_value()) << v.error().display();
    return v.value_or(-1);
}

// The thread announces its end just before it exits, and even a joined
// thread may stay in the task list for a moment: wait for the kernel to drop
// it, with a deadline that a loaded machine does not miss.
bool thread_gone_soon(const std::string& name) {
    // The steady clock keeps the deadline right even if the system time is changed while waiting.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (has_thread(name)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class CaptureStore : public ::testing::Test {
protected:
    // On the fixture's threads; on this thread alone once a test has
    // stopped them.
    template <class T>
    T run(rt::Awaitable<T> aw) {
        // With the runners present, the io_context is already being run by their threads. Without
        // them, nothing moves until this call runs it, which one test below relies on.
        return runners_ ? runners_->run(std::move(aw)) : rt::testing::run_to_end(io_, std::move(aw));
    }

    EventStoreHandle spawn(std::uint64_t row_cap = kDaemonRowCap, std::uint64_t byte_cap = kDaemonByteCap) {
        auto h = EventStoreHandle::spawn(tmp_.path(), row_cap, byte_cap);
        EXPECT_TRUE(h.has_value());
        return std::move(*h);
    }

    std::vector<BrowserNetworkEvent> all(const EventStoreHandle& store, Uuid project = kStoreProject) {
        EventQuery q;
        // Far above the row counts in these tests, so the limit does not hide rows that trimming
        // should have removed.
        q.limit = 1000000;
        auto r = run(store.query(project, q));
        EXPECT_TRUE(r.has_value()) << r.error().display();
        return r.value_or(std::vector<BrowserNetworkEvent>{});
    }

    // The store keeps one directory per project under its root, with the database inside it.
    fs::path db_file(Uuid project = kStoreProject) const { return tmp_ / project.to_string() / "events.db"; }

    // Members are destroyed in reverse order of declaration: runners_ goes before the io_context
    // it was built on, and the directory with the database files goes last.
    test::TmpDir tmp_;
    boost::asio::io_context io_;
    // The store's answers resume on several threads, as in the daemon.
    std::optional<test::IoThreads> runners_{std::in_place, io_};
};

TEST_F(CaptureStore, InsertAssignsSeqsBroadcastsInOrderAndQueriesNewestFirst) {
    auto store = spawn();
    // Subscribed before the first insert, so that the receiver sees the events from sequence 1 on.
    auto rx = store.subscribe();
    auto batch = numbered(1, 3);
    batch[1].tab_id = "tab-1";
    ASSERT_TRUE(run(store.insert(kStoreProject, batch)).has_value());
    ASSERT_TRUE(run(store.insert(kStoreProject, numbered(4, 2))).has_value());

    // make_event sets seq to 999, so finding 1 to 5 here shows that the store assigned the
    // numbers. The payload check shows that the order within and across batches is kept.
    for (std::int64_t seq = 1; seq <= 5; ++seq) {
        auto got = rx.try_recv();
        ASSERT_TRUE(got.has_value()) << "broadcast " << seq;
        EXPECT_EQ(got->seq, seq);
        EXPECT_EQ(got->payload.at("n"), seq);
    }
    // The error must be "empty": no sixth event is waiting.
    EXPECT_TRUE(rx.try_recv().error().is_empty());

    const auto events = all(store);
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events.front().seq, 5);
    EXPECT_EQ(events.back().seq, 1);
    // Newest first, the numbers are 5, 4, 3, 2, 1, so index 3 is sequence 2, which is batch[1].
    const auto& second = events[3];
    EXPECT_EQ(second.tab_id, "tab-1");
    EXPECT_EQ(second.id, batch[1].id);
    EXPECT_EQ(second.project_id, kStoreProject);
    EXPECT_EQ(second.timestamp, batch[1].timestamp);
    EXPECT_EQ(second.payload, batch[1].payload);

    // The outer result says whether the request worked, the inner optional whether the row exists.
    // An unknown id is therefore a success without a value, not an error.
    auto got = run(store.get(kStoreProject, batch[2].id));
    ASSERT_TRUE(got.has_value());
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ((*got)->seq, 3);
    auto missing = run(store.get(kStoreProject, Uuid::new_v4()));
    ASSERT_TRUE(missing.has_value());
    EXPECT_FALSE(missing->has_value());

    // Projects do not share rows or sequences.
    ASSERT_TRUE(run(store.insert(kOther, numbered(1, 1))).has_value());
    EXPECT_EQ(all(store, kOther).at(0).seq, 1);
}

TEST_F(CaptureStore, TimestampsAreStoredWithNumericOffset) {
    auto store = spawn();
    ASSERT_TRUE(run(store.insert(kStoreProject, numbered(1, 1))).has_value());
    // Read through a separate connection, because a query through the store would turn the columns
    // back into values and hide their stored text.
    auto db = sqlite::Database::open(db_file(), sqlite::Database::default_flags());
    ASSERT_TRUE(db.has_value());
    auto stmt = db->prepare("SELECT timestamp, origin, kind, payload FROM events");
    ASSERT_TRUE(stmt.has_value());
    ASSERT_TRUE(*stmt->step());
    EXPECT_EQ(*stmt->column_text(0), "2024-06-01T08:00:00.125+00:00");
    EXPECT_EQ(*stmt->column_text(1), "browser_network");
    EXPECT_EQ(*stmt->column_text(2), "request");
    EXPECT_EQ(*stmt->column_text(3), R"({"n":1})");
}

TEST_F(CaptureStore, NewDatabaseUsesIncrementalAutoVacuumAndWal) {
    auto store = spawn();
    // A query alone creates the database; no insert is needed first.
    auto r = run(store.query(kStoreProject, EventQuery{}));
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->empty());
    ASSERT_TRUE(fs::exists(db_file()));
    // SQLite reports incremental auto-vacuum as 2. Both this mode and WAL are recorded in the
    // file, so another connection can see them.
    EXPECT_EQ(pragma(db_file(), "PRAGMA auto_vacuum;"), 2);
    auto db = sqlite::Database::open(db_file(), sqlite::Database::default_flags());
    auto stmt = db->prepare("PRAGMA journal_mode;");
    ASSERT_TRUE(*stmt->step());
    EXPECT_EQ(*stmt->column_text(0), "wal");
}

TEST_F(CaptureStore, OldDatabaseWithoutAutoVacuumIsConvertedOnceAndKeepsItsRows) {
    fs::create_directories(db_file().parent_path());
    {
        // What an earlier version wrote: WAL chosen before auto-vacuum, which
        // leaves the mode at 0.
        auto db = sqlite::Database::open(db_file(), sqlite::Database::default_flags());
        ASSERT_TRUE(db->exec("PRAGMA journal_mode = WAL; PRAGMA auto_vacuum = INCREMENTAL;"
                             "CREATE TABLE events (seq INTEGER PRIMARY KEY, id TEXT NOT NULL, tab_id TEXT,"
                             " origin TEXT NOT NULL, kind TEXT NOT NULL, timestamp TEXT NOT NULL,"
                             " payload TEXT NOT NULL);"
                             "INSERT INTO events (id, origin, kind, timestamp, payload) VALUES"
                             " ('5a0c9e2b-7d41-4f3e-9b6a-1c2d3e4f5a6b','caddy_access','response',"
                             " '2024-01-01T00:00:00+00:00','{\"status\":200}');")
                        .has_value());
    }
    // Makes sure the setup really produced the old state. If the mode were 2 already, the check at
    // the end would prove nothing.
    ASSERT_EQ(pragma(db_file(), "PRAGMA auto_vacuum;"), 0);
    auto store = spawn();
    const auto events = all(store);
    // The row written before the conversion must survive it with its payload and origin intact.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload.at("status"), 200);
    EXPECT_EQ(events[0].origin, EventOrigin::CaddyAccess);
    EXPECT_EQ(pragma(db_file(), "PRAGMA auto_vacuum;"), 2);
}

TEST_F(CaptureStore, RowCapKeepsTheNewestRowsAndBroadcastsEveryInsert) {
    auto store = spawn(10);
    auto rx = store.subscribe();
    // 8 + 7 = 15 rows against a cap of 10 leave sequences 6 to 15. The broadcast count is still
    // 15, because events are announced whether or not their rows are trimmed later.
    ASSERT_TRUE(run(store.insert(kStoreProject, numbered(1, 8))).has_value());
    ASSERT_TRUE(run(store.insert(kStoreProject, numbered(9, 7))).has_value());
    const auto events = all(store);
    ASSERT_EQ(events.size(), 10u);
    EXPECT_EQ(events.front().seq, 15);
    EXPECT_EQ(events.back().seq, 6);
    int broadcast = 0;
    while (rx.try_recv().has_value()) ++broadcast;
    EXPECT_EQ(broadcast, 15);
}

// The row count is carried from insert to insert; rows removed by other
// statements in between (a clear) are counted again, so the cap stays exact.
TEST_F(CaptureStore, RowCapStaysExactAcrossClears) {
    auto store = spawn(10);
    ASSERT_TRUE(run(store.insert(kStoreProject, numbered(1, 8))).has_value());
    ASSERT_TRUE(run(store.clear(kStoreProject)).has_value());
    ASSERT_TRUE(run(store.insert(kStoreProject, numbered(9, 6))).has_value());
    // A count of 8 carried over the clear would make 8 + 6 = 14, and four of these six rows would
    // be deleted.
    EXPECT_EQ(all(store).size(), 6u);
    ASSERT_TRUE(run(store.insert(kStoreProject, numbered(15, 6))).has_value());
    const auto events = all(store);
    ASSERT_EQ(events.size(), 10u);
    // A clear starts the numbering again at 1.
    EXPECT_EQ(events.front().seq, 12);
    // After the clear the inserts take 1 to 6 and 7 to 12, and the cap of 10 leaves 3 to 12.
    EXPECT_EQ(events.back().seq, 3);
}

// Retention after an insert into a full store reads about as many pages as
// it deletes, not the whole table: the store stays cheap to write at any
// size. Pages are counted through the connection's cache statistics.
TEST(CaptureRetention, AnInsertIntoAFullStoreTouchesOnlyWhatItDeletes) {
    test::TmpDir dir;
    auto db = sqlite_store::open_store_database(dir / "events.db");
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE(db->exec("CREATE TABLE events (seq INTEGER PRIMARY KEY, payload TEXT NOT NULL);").has_value());
    // Must equal the 20000 written in the SQL below, so that the table starts exactly full and
    // each further insert goes one row over.
    constexpr int kRows = 20000;
    // printf pads each payload to 100 characters, which gives the rows an even size and spreads
    // the table over hundreds of pages at SQLite's default page size.
    ASSERT_TRUE(db->exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
                         "INSERT INTO events (payload) SELECT printf('%0100d', i) FROM n;")
                    .has_value());
    // The byte cap of 1 GiB is far above these roughly 2 MB of rows, so the row cap alone causes
    // deletions.
    const sqlite_store::RetentionCaps caps{kRows, 1024ull * 1024 * 1024};
    sqlite_store::RetentionState state;
    // Run once before measuring, so that what the first pass reads with a fresh state does not
    // count against the loop below.
    ASSERT_TRUE(sqlite_store::keep_within_caps(*db, caps, state, 0).has_value());

    // Hits and misses are added because the number of pages asked for matters, whether or not they
    // were cached. The last argument, 0, leaves the counters running, so callers compare two
    // readings.
    const auto touched = [&] {
        int hit = 0, miss = 0, highest = 0;
        sqlite3_db_status(db->raw(), SQLITE_DBSTATUS_CACHE_HIT, &hit, &highest, 0);
        sqlite3_db_status(db->raw(), SQLITE_DBSTATUS_CACHE_MISS, &miss, &highest, 0);
        return hit + miss;
    };
    for (int insert = 0; insert < 50; ++insert) {
        // Taken before the insert, so that retention can tell the change made by this insert from
        // rows changed by other statements. The page reading is taken after it, which leaves the
        // insert's own pages out of the figure.
        const auto before_changes = db->total_changes();
        ASSERT_TRUE(db->exec("INSERT INTO events (payload) VALUES (printf('%0100d', 0));").has_value());
        const int before = touched();
        ASSERT_TRUE(sqlite_store::keep_within_caps(*db, caps, state, before_changes).has_value());
        // A full scan would touch hundreds of pages on every pass and go over this limit at once.
        EXPECT_LT(touched() - before, 40) << "insert " << insert;
    }
    EXPECT_EQ(*db->query_int("SELECT COUNT(*) FROM events;"), kRows);
    // Each of the 50 inserts pushes out the oldest row, so 1 to 50 are gone and the count is still
    // kRows.
    EXPECT_EQ(*db->query_int("SELECT MIN(seq) FROM events;"), 51);
}

TEST_F(CaptureStore, RowCapZeroDeletesNothing) {
    // A cap of 0 means no row limit, not a limit of no rows.
    auto store = spawn(0);
    ASSERT_TRUE(run(store.insert(kStoreProject, numbered(1, 5))).has_value());
    EXPECT_EQ(all(store).size(), 5u);
}

TEST_F(CaptureStore, ByteCapKeepsTheNewestRowsAndStaysWithinTheCap) {
    // The row cap is far away, so only the byte cap trims (20 rows a pass).
    constexpr std::uint64_t kCap = 128 * 1024;
    auto store = spawn(200, kCap);
    int next = 1;
    // 30 rounds of 20 rows with at least 2 KiB each write about 1.2 MB, some nine times the cap,
    // so trimming has to happen again and again.
    for (int round = 0; round < 30; ++round) {
        ASSERT_TRUE(run(store.insert(kStoreProject, numbered(next, 20, 2048))).has_value());
        next += 20;
        const auto events = all(store);
        // A store over its cap loses its oldest rows, never the new ones.
        ASSERT_FALSE(events.empty()) << "round " << round;
        EXPECT_EQ(events.front().seq, next - 1);
        // Neighbours must differ by exactly 1: trimming may shorten the old end but must not leave
        // gaps in the middle.
        for (std::size_t i = 1; i < events.size(); ++i) {
            ASSERT_EQ(events[i].seq, events[i - 1].seq - 1) << "rows stay contiguous";
        }
    }
    const auto events = all(store);
    // 2 KiB rows: a 128 KiB cap holds a few dozen of them, more than one
    // trimming pass removes.
    EXPECT_GE(events.size(), 20u);
    // The padding alone is 2048 bytes a row, and 64 * 2048 is exactly the cap of 131072, so more
    // rows than that cannot fit.
    EXPECT_LE(events.size(), 64u);
    // Space went back to the file system and the write-ahead log was emptied.
    std::error_code ec;
    // The log may be gone after a checkpoint, which counts as 0 bytes. It is added to the main
    // file because the cap is checked against both together.
    const auto wal = fs::exists(db_file().string() + "-wal") ? fs::file_size(db_file().string() + "-wal") : 0;
    EXPECT_LE(fs::file_size(db_file(), ec) + wal, kCap);
}

TEST_F(CaptureStore, QueryFiltersCombine) {
    auto store = spawn();
    // Inserted into an empty store, these get sequences 1 to 4 in this order; the expected lists
    // below refer to those numbers.
    std::vector<BrowserNetworkEvent> batch = {
        make_event(EventOrigin::CaddyAccess, EventKind::Request, Value::parse(R"({"url":"/a"})")),
        make_event(EventOrigin::BrowserConsole, EventKind::ConsoleMessage, Value::parse(R"({"message":"hi"})"),
                   "t1"),
        make_event(EventOrigin::BrowserConsole, EventKind::Error, Value::parse(R"({"message":"boom"})"), "t2"),
        make_event(EventOrigin::BrowserNetwork, EventKind::Response, Value::parse(R"({"status":500})"), ""),
    };
    ASSERT_TRUE(run(store.insert(kStoreProject, batch)).has_value());
    auto seqs = [&](EventQuery q) {
        // A limit of 0 would return a single row, as the last check in this test shows, so it is
        // raised here.
        if (q.limit == 0) q.limit = 100;
        auto r = run(store.query(kStoreProject, std::move(q)));
        EXPECT_TRUE(r.has_value());
        std::vector<std::int64_t> out;
        for (const auto& e : *r) out.push_back(e.seq);
        return out;
    };
    using V = std::vector<std::int64_t>;
    EXPECT_EQ(seqs(EventQuery{}), (V{4, 3, 2, 1}));
    EventQuery q;
    q.origins = std::vector<EventOrigin>{EventOrigin::BrowserConsole};
    EXPECT_EQ(seqs(q), (V{3, 2}));
    // Values in one list are alternatives, while separate filters must all hold. Sequence 1 is a
    // request but comes from another origin, so only the console error, sequence 3, is left.
    q.kinds = std::vector<EventKind>{EventKind::Error, EventKind::Request};
    EXPECT_EQ(seqs(q), (V{3}));
    EventQuery empty_lists;
    // An empty list filters nothing, the same as a list that was not set.
    empty_lists.origins = std::vector<EventOrigin>{};
    empty_lists.kinds = std::vector<EventKind>{};
    EXPECT_EQ(seqs(empty_lists), (V{4, 3, 2, 1}));
    EventQuery tab;
    tab.tab_id = "";
    // Sequence 4 was stored with an empty tab id and sequence 1 with none at all; only the first
    // of these matches.
    EXPECT_EQ(seqs(tab), (V{4})) << "an empty tab id still filters";
    EventQuery before;
    before.before_seq = 3;
    // The bound itself is left out, so a caller can pass the last sequence it has seen to get the
    // next older page.
    EXPECT_EQ(seqs(before), (V{2, 1}));
    EventQuery one;
    one.limit = 0;
    auto r = run(store.query(kStoreProject, one));
    EXPECT_EQ(r->size(), 1u) << "limit 0 counts as 1";
}

TEST_F(CaptureStore, SearchMatchesWildcardCharactersLiterallyAndIgnoresAsciiCase) {
    auto store = spawn();
    std::vector<BrowserNetworkEvent> batch;
    // The texts come in pairs that differ where a wildcard would match: if "%" or "_" were not
    // escaped, "0%" would also find "1000 done" and "e_c" would also find "snakeXcase".
    for (const char* text : {"100% done", "1000 done", "snake_case", "snakeXcase", "C:\\path", "C:path",
                             "Hello World"}) {
        Value p = Value::object();
        p["message"] = text;
        batch.push_back(make_event(EventOrigin::BrowserConsole, EventKind::ConsoleMessage, p));
    }
    ASSERT_TRUE(run(store.insert(kStoreProject, batch)).has_value());
    auto messages = [&](std::string search) {
        EventQuery q;
        q.search = std::move(search);
        q.limit = 100;
        std::vector<std::string> out;
        // The result needs a name here. Looping directly over run(...).value() would leave the
        // loop holding a reference into a temporary that may already be destroyed.
        const auto found = run(store.query(kStoreProject, q));
        for (const auto& e : found.value()) {
            out.push_back(e.payload.at("message").get<std::string>());
        }
        return out;
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(messages("0%"), (V{"100% done"}));
    EXPECT_EQ(messages("e_c"), (V{"snake_case"}));
    // The stored JSON text escapes the backslash, so it is searched twice.
    EXPECT_EQ(messages("C:\\\\"), (V{"C:\\path"}));
    EXPECT_EQ(messages("HELLO world"), (V{"Hello World"}));
    EXPECT_EQ(messages("").size(), batch.size()) << "an empty search filters nothing";
    // Search sees the stored JSON text, keys included.
    EXPECT_EQ(messages("\"message\"").size(), batch.size());
}

TEST_F(CaptureStore, BuiltQueryBindsEveryInput) {
    EventQuery q;
    // Two origins and one kind show that a list gets one placeholder per entry.
    q.origins = std::vector<EventOrigin>{EventOrigin::CaddyAccess, EventOrigin::Unknown};
    q.kinds = std::vector<EventKind>{EventKind::Frame};
    // The quote and the SQL text must turn up among the parameters only, leaving a plain "?" in
    // the statement.
    q.tab_id = "t'; DROP TABLE events; --";
    q.search = "50%_\\";
    q.before_seq = 10;
    q.limit = 7;
    const auto built = build_query(q);
    EXPECT_EQ(built.sql,
              "SELECT seq, id, tab_id, origin, kind, timestamp, payload FROM events WHERE 1=1"
              " AND origin IN (?, ?) AND kind IN (?) AND tab_id = ? AND payload LIKE ? ESCAPE '\\'"
              " AND seq < ? ORDER BY seq DESC LIMIT ?");
    using P = std::variant<std::string, std::int64_t>;
    // The parameters must follow the order of the placeholders: origins, kinds, tab, search,
    // sequence bound, limit. A filter added to the SQL needs its value at the same place in this
    // list.
    EXPECT_EQ(built.params, (std::vector<P>{std::string("caddy_access"), std::string("unknown"),
                                            std::string("frame"), std::string("t'; DROP TABLE events; --"),
                                            std::string("%50\\%\\_\\\\%"), std::int64_t{10}, std::int64_t{7}}));
    // Backslash, percent and underscore each get a backslash in front, and the whole is put
    // between two bare percent signs so that it matches anywhere in the text.
    EXPECT_EQ(like_pattern("a\\%_b"), "%a\\\\\\%\\_b%");
}

TEST_F(CaptureStore, ClearRestartsTheSequence) {
    auto store = spawn();
    ASSERT_TRUE(run(store.insert(kStoreProject, numbered(1, 4))).has_value());
    auto cleared = run(store.clear(kStoreProject));
    ASSERT_TRUE(cleared.has_value());
    // The result is the number of rows removed.
    EXPECT_EQ(*cleared, 4u);
    EXPECT_TRUE(all(store).empty());
    ASSERT_TRUE(run(store.insert(kStoreProject, numbered(5, 1))).has_value());
    EXPECT_EQ(all(store).at(0).seq, 1);
}

TEST_F(CaptureStore, EmptyBatchSucceedsAndBroadcastsNothing) {
    auto store = spawn();
    auto rx = store.subscribe();
    // An empty batch is a success, so callers need no check of their own before inserting.
    ASSERT_TRUE(run(store.insert(kStoreProject, {})).has_value());
    EXPECT_TRUE(rx.try_recv().error().is_empty());
}

TEST_F(CaptureStore, ReclaimReleasesTheDatabaseAndTheNextCommandRecreatesIt) {
    auto store = spawn();
    ASSERT_TRUE(run(store.insert(kStoreProject, numbered(1, 3))).has_value());
    ASSERT_TRUE(run(store.reclaim(kStoreProject)).has_value());
    // Closed: the write-ahead log was folded in and removed with the last
    // connection, and the directory can go.
    EXPECT_FALSE(fs::exists(db_file().string() + "-wal"));
    // Removing the directory under the live handle makes the next query start from nothing; it has
    // to create both the directory and the file again.
    fs::remove_all(db_file().parent_path());
    EXPECT_TRUE(all(store).empty());
    EXPECT_TRUE(fs::exists(db_file()));
    ASSERT_TRUE(run(store.insert(kStoreProject, numbered(1, 1))).has_value());
    EXPECT_EQ(all(store).at(0).seq, 1);
}

TEST_F(CaptureStore, UncreatableDirectoryIsAnIoErrorAndTheNextCommandTriesAgain) {
    auto store = spawn();
    const fs::path blocker = tmp_ / kStoreProject.to_string();
    // A plain file takes the place of the project's directory, so the directory cannot be created.
    // The stream is a temporary and is closed at the end of this statement.
    std::ofstream(blocker) << "not a directory";
    auto r = run(store.insert(kStoreProject, numbered(1, 1)));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), CaptureError::Kind::Io);
    EXPECT_TRUE(r.error().display().starts_with("capture store I/O error: ")) << r.error().display();
    EXPECT_TRUE(r.error().display().ends_with(")")) << "names the os error: " << r.error().display();
    fs::remove(blocker);
    // The same handle works once the obstacle is gone: the failed attempt was not remembered.
    ASSERT_TRUE(run(store.insert(kStoreProject, numbered(1, 1))).has_value());
    EXPECT_EQ(all(store).size(), 1u);
}

TEST_F(CaptureStore, UnreadableContentsFallBackButAWrongColumnTypeFailsTheQuery) {
    auto store = spawn();
    ASSERT_TRUE(run(store.insert(kStoreProject, numbered(1, 1))).has_value());
    {
        auto db = sqlite::Database::open(db_file(), sqlite::Database::default_flags());
        // Every column has the right type but content that cannot be read. Each one falls back by
        // itself: nil id, unknown origin and kind, null payload, and the current time for the
        // timestamp.
        ASSERT_TRUE(db->exec("INSERT INTO events (id, tab_id, origin, kind, timestamp, payload) VALUES"
                             " ('not-a-uuid', NULL, 'from_a_newer_agent', 'teleport', 'soon', '{broken');")
                        .has_value());
    }
    const auto before = UtcTime::now();
    auto events = all(store);
    ASSERT_EQ(events.size(), 2u);
    // The planted row took the next sequence, 2, so it comes first.
    EXPECT_TRUE(events[0].id.is_nil());
    EXPECT_EQ(events[0].origin, EventOrigin::Unknown);
    EXPECT_EQ(events[0].kind, EventKind::Unknown);
    EXPECT_TRUE(events[0].payload.is_null());
    // An unreadable timestamp becomes the time of reading, which cannot be earlier than the time
    // noted just before the query.
    EXPECT_GE(events[0].timestamp, before);
    {
        auto db = sqlite::Database::open(db_file(), sqlite::Database::default_flags());
        // X'05' is a blob, and SQLite does not convert blobs in a TEXT column, so the wrong type
        // is really stored. One such row makes the whole query fail, even though the others could
        // be read.
        ASSERT_TRUE(db->exec("INSERT INTO events (id, origin, kind, timestamp, payload) VALUES"
                             " ('x', X'05', 'frame', 't', '{}');")
                        .has_value());
    }
    EventQuery q;
    q.limit = 10;
    auto failed = run(store.query(kStoreProject, q));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind(), CaptureError::Kind::Sqlite);
    EXPECT_TRUE(failed.error().display().starts_with("capture store sqlite error: "));
}

TEST_F(CaptureStore, ShutdownEndsTheNamedThreadAndLaterRequestsSayThreadGone) {
    auto store = spawn();
    ASSERT_TRUE(run(store.insert(kStoreProject, numbered(1, 2))).has_value());
    // Checked while the thread is alive; otherwise a wrong name would make the wait for its end
    // succeed at once.
    EXPECT_TRUE(has_thread("tolvex-capture"));
    run(store.shutdown());
    EXPECT_TRUE(thread_gone_soon("tolvex-capture"));
    // Its connections were checkpointed and closed.
    EXPECT_FALSE(fs::exists(db_file().string() + "-wal"));
    auto r = run(store.insert(kStoreProject, numbered(3, 1)));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "capture store thread is gone");
    // Requests that read are refused in the same way as those that write.
    EXPECT_EQ(run(store.get(kStoreProject, Uuid::new_v4())).error().kind(), CaptureError::Kind::ThreadGone);
}

TEST_F(CaptureStore, ReleasingTheLastHandleEndsTheThread) {
    {
        auto store = spawn();
        // The copy shares the same store. Both handles go at the end of the block, and the thread
        // ends with the last of them.
        auto copy = store;
        ASSERT_TRUE(run(copy.insert(kStoreProject, numbered(1, 1))).has_value());
        EXPECT_TRUE(has_thread("tolvex-capture"));
    }
    EXPECT_TRUE(thread_gone_soon("tolvex-capture"));
    EXPECT_FALSE(fs::exists(db_file().string() + "-wal"));
    // The row inserted through the copy is in the file after the thread has closed it.
    EXPECT_EQ(pragma(db_file(), "SELECT COUNT(*) FROM events;"), 1);
}

TEST_F(CaptureStore, ReleasingTheLastHandleDoesNotWaitForARequestThatWaitsForItsAnswer) {
    // Only this thread runs the executor here, so that a wait for the answer
    // would show as a hang.
    runners_.reset();
    std::optional<EventStoreHandle> store = spawn();
    // Creates the database first, so that the other thread has a file with a table to lock, and
    // leaves two rows for the count at the end.
    ASSERT_TRUE(run(store->insert(kStoreProject, numbered(1, 2))).has_value());
    // Another connection holds the write lock, so the next insert stays in
    // the store thread (inside its busy timeout) until the lock is let go.
    std::promise<void> locked;
    std::promise<void> release;
    // The path is copied into the thread; the two promises are used by reference and outlive it,
    // because it is joined below.
    std::thread holder([&, file = db_file()] {
        auto db = sqlite::Database::open(file, sqlite::Database::default_flags());
        // BEGIN IMMEDIATE takes the write lock at once instead of at the first write. EXPECT does
        // not leave the function, so the signal below is sent even on failure and the test does
        // not hang.
        EXPECT_TRUE(db.has_value() && db->exec("BEGIN IMMEDIATE;").has_value());
        locked.set_value();
        release.get_future().wait();
        // Keeps the lock a little longer after the signal, which gives store.reset() time to start
        // while the insert is still blocked.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_TRUE(db->exec("COMMIT;").has_value());
    });
    locked.get_future().wait();
    auto pending = rt::spawn(io_.get_executor(), store->insert(kStoreProject, numbered(3, 1)));
    // Runs the coroutine up to the point where it has queued its request; without this the insert
    // would not have reached the store before the handle is released.
    rt::testing::settle(io_);
    EXPECT_FALSE(pending.is_finished()) << "queued and waiting for its answer";
    release.set_value();
    // Waits for the thread, which must end although the request can only
    // take its answer once this thread runs the executor again.
    store.reset();
    holder.join();
    // Runs the executor again, so the waiting request can pick up its answer. The outer result
    // belongs to the spawned task, the inner one to the insert.
    auto answer = run(pending.join());
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(answer->has_value()) << "the queued insert was still served: " << answer->error().display();
    // Two rows from the start plus the one that was queued while the lock was held.
    EXPECT_EQ(pragma(db_file(), "SELECT COUNT(*) FROM events;"), 3);
}

TEST_F(CaptureStore, ConcurrentRequestsEachGetTheirOwnAnswer) {
    auto store = spawn();
    // Three rows in one project and five in the other, so answers that were swapped would show in
    // the sizes.
    ASSERT_TRUE(run(store.insert(kStoreProject, numbered(1, 3))).has_value());
    ASSERT_TRUE(run(store.insert(kOther, numbered(1, 5))).has_value());
    // The handle is taken by value, so the coroutine keeps its own copy across its suspensions.
    auto both = [](EventStoreHandle s) -> rt::Awaitable<std::pair<std::size_t, std::size_t>> {
        EventQuery q;
        q.limit = 100;
        // Both queries are spawned before either is joined, so that the two can be under way
        // together.
        auto a = rt::spawn(co_await boost::asio::this_coro::executor, s.query(kStoreProject, q));
        auto b = rt::spawn(co_await boost::asio::this_coro::executor, s.query(kOther, q));
        auto ra = co_await a.join();
        auto rb = co_await b.join();
        co_return std::make_pair(ra->value().size(), rb->value().size());
    };
    auto [a, b] = run(both(store));
    EXPECT_EQ(a, 3u);
    EXPECT_EQ(b, 5u);
}

} // namespace
} // namespace tolvex::capture
