#include "core/console_history/store.hpp"

#include "core/runtime/test_util.hpp"
#include "core/sqlite/sqlite.hpp"
#include "support/io_threads.hpp"
#include "support/tmp_dir.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>
#include <chrono>
#include <thread>

namespace tolvex::console_history {
namespace {

namespace fs = std::filesystem;
using json::Value;

const Uuid kProject = Uuid::from_literal("7c2e1a4d-9f30-4b5c-8d6e-2f3a4b5c6d7e");

std::vector<ConsoleEvent> deliveries(int count, const std::string& queue = "jobs",
                                     ConsoleOutcome outcome = ConsoleOutcome::Ok, std::size_t pad = 0) {
    std::vector<ConsoleEvent> out;
    for (int i = 0; i < count; ++i) {
        Value p = Value::object();
        p["n"] = i;
        if (pad > 0) p["pad"] = std::string(pad, 'y');
        auto e = ConsoleEvent::make(ConsoleEventKind::QueueDelivery, queue, p);
        e.outcome = outcome;
        e.seq = 77; // replaced by the store
        out.push_back(std::move(e));
    }
    return out;
}

bool has_thread(const std::string& name) {
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string n;
        std::getline(comm, n);
        if (n == name) return true;
    }
    return false;
}

// The thread announces its end just before it exits, and even a joined
// thread may stay in the task list for a moment: wait for the kernel to drop
// it, with a deadline that a loaded machine does not miss.
bool thread_gone_soon(const std::string& name) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (has_thread(name)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class ConsoleHistoryStore : public ::testing::Test {
protected:
    // On the fixture's threads; on this thread alone once a test has
    // stopped them.
    template <class T>
    T run(rt::Awaitable<T> aw) {
        return runners_ ? runners_->run(std::move(aw)) : rt::testing::run_to_end(io_, std::move(aw));
    }

    ConsoleHistoryHandle spawn(std::uint64_t event_cap = kDaemonEventCap, std::uint64_t byte_cap = kDaemonByteCap) {
        auto h = ConsoleHistoryHandle::spawn(tmp_.path(), event_cap, byte_cap);
        EXPECT_TRUE(h.has_value());
        return std::move(*h);
    }

    std::vector<std::int64_t> seqs(const ConsoleHistoryHandle& store, ConsoleQuery q = {}) {
        auto r = run(store.query(kProject, std::move(q)));
        EXPECT_TRUE(r.has_value()) << r.error().display();
        std::vector<std::int64_t> out;
        for (const auto& e : r.value_or(std::vector<ConsoleEvent>{})) out.push_back(e.seq);
        return out;
    }

    fs::path db_file() const { return tmp_ / kProject.to_string() / "console.db"; }

    test::TmpDir tmp_;
    boost::asio::io_context io_;
    // The store's answers resume on several threads, as in the daemon.
    std::optional<test::IoThreads> runners_{std::in_place, io_};
};

TEST_F(ConsoleHistoryStore, InsertBroadcastsStoredEventsAndReadsThemBack) {
    auto store = spawn();
    auto rx = store.subscribe();
    auto batch = deliveries(2);
    batch[1].outcome = ConsoleOutcome::Failed;
    batch[1].subject = "";
    ASSERT_TRUE(run(store.insert(kProject, batch)).has_value());
    for (std::int64_t seq = 1; seq <= 2; ++seq) {
        auto got = rx.try_recv();
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->seq, seq);
    }
    auto r = run(store.query(kProject, ConsoleQuery{}));
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->size(), 2u);
    const auto& newest = r->front();
    EXPECT_EQ(newest.seq, 2);
    EXPECT_EQ(newest.id, batch[1].id);
    EXPECT_EQ(newest.project_id, kProject);
    EXPECT_EQ(newest.outcome, ConsoleOutcome::Failed);
    EXPECT_EQ(newest.subject, "");
    EXPECT_EQ(newest.timestamp, batch[1].timestamp);
    EXPECT_EQ(newest.payload, batch[1].payload);
}

TEST_F(ConsoleHistoryStore, QueryPagesAndFilters) {
    auto store = spawn();
    ASSERT_TRUE(run(store.insert(kProject, deliveries(1200))).has_value());
    ASSERT_TRUE(run(store.insert(kProject, deliveries(3, "mail", ConsoleOutcome::Failed))).has_value());

    EXPECT_EQ(seqs(store).size(), 200u) << "limit 0 means 200";
    ConsoleQuery big;
    big.limit = 5000;
    EXPECT_EQ(seqs(store, big).size(), 1000u);
    ConsoleQuery page;
    page.limit = 2;
    page.offset = 10;
    EXPECT_EQ(seqs(store, page), (std::vector<std::int64_t>{1193, 1192}));

    ConsoleQuery mail;
    mail.subject = "mail";
    EXPECT_EQ(seqs(store, mail), (std::vector<std::int64_t>{1203, 1202, 1201}));
    ConsoleQuery failed;
    failed.outcome = ConsoleOutcome::Failed;
    failed.kinds = std::vector<ConsoleEventKind>{ConsoleEventKind::QueueDelivery, ConsoleEventKind::Unknown};
    EXPECT_EQ(*run(store.count(kProject, failed)), 3u);
    ConsoleQuery unknown_only;
    unknown_only.kinds = std::vector<ConsoleEventKind>{ConsoleEventKind::Unknown};
    EXPECT_EQ(*run(store.count(kProject, unknown_only)), 0u);
    ConsoleQuery empty_kinds;
    empty_kinds.kinds = std::vector<ConsoleEventKind>{};
    empty_kinds.limit = 1;
    empty_kinds.offset = 5000;
    EXPECT_EQ(*run(store.count(kProject, empty_kinds)), 1203u) << "limit and offset play no part in count";
}

TEST_F(ConsoleHistoryStore, FiltersAreBoundParameters) {
    ConsoleQuery q;
    q.kinds = std::vector<ConsoleEventKind>{ConsoleEventKind::QueueDelivery, ConsoleEventKind::Unknown};
    q.subject = "x' OR 1=1 --";
    q.outcome = ConsoleOutcome::Ok;
    const auto f = push_filters(q);
    EXPECT_EQ(f.clause, " WHERE kind IN (?,?) AND subject = ? AND outcome = ?");
    EXPECT_EQ(f.params, (std::vector<std::string>{"queue_delivery", "unknown", "x' OR 1=1 --", "ok"}));
    EXPECT_EQ(push_filters(ConsoleQuery{}).clause, "");
}

TEST_F(ConsoleHistoryStore, EventCapKeepsTheNewest) {
    auto store = spawn(5);
    ASSERT_TRUE(run(store.insert(kProject, deliveries(4))).has_value());
    ASSERT_TRUE(run(store.insert(kProject, deliveries(3))).has_value());
    EXPECT_EQ(seqs(store), (std::vector<std::int64_t>{7, 6, 5, 4, 3}));
}

TEST_F(ConsoleHistoryStore, ByteCapKeepsTheNewestAndFitsTheCap) {
    constexpr std::uint64_t kCap = 96 * 1024;
    auto store = spawn(100, kCap); // trims 10 rows a pass
    for (int round = 0; round < 20; ++round) {
        ASSERT_TRUE(run(store.insert(kProject, deliveries(10, "jobs", ConsoleOutcome::Ok, 3000))).has_value());
        const auto kept = seqs(store);
        ASSERT_FALSE(kept.empty());
        EXPECT_EQ(kept.front(), (round + 1) * 10);
    }
    const auto kept = seqs(store);
    EXPECT_GE(kept.size(), 10u);
    EXPECT_LE(kept.size(), 32u);
    EXPECT_EQ(*run(store.count(kProject, ConsoleQuery{})), kept.size());
    const auto wal = fs::exists(db_file().string() + "-wal") ? fs::file_size(db_file().string() + "-wal") : 0;
    EXPECT_LE(fs::file_size(db_file()) + wal, kCap);
}

TEST_F(ConsoleHistoryStore, OldDatabaseGainsTheOutcomeColumn) {
    fs::create_directories(db_file().parent_path());
    {
        auto db = sqlite::Database::open(db_file(), sqlite::Database::default_flags());
        ASSERT_TRUE(db->exec("CREATE TABLE events (seq INTEGER PRIMARY KEY, id TEXT NOT NULL, kind TEXT NOT NULL,"
                             " subject TEXT NOT NULL, timestamp TEXT NOT NULL, payload TEXT NOT NULL);"
                             "INSERT INTO events (id, kind, subject, timestamp, payload) VALUES"
                             " ('7c2e1a4d-9f30-4b5c-8d6e-2f3a4b5c6d7e', 'queue_delivery', 'jobs',"
                             " '2023-01-01T00:00:00+00:00', '{\"a\":1}');")
                        .has_value());
    }
    auto store = spawn();
    auto r = run(store.query(kProject, ConsoleQuery{}));
    ASSERT_TRUE(r.has_value()) << r.error().display();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ(r->at(0).outcome, ConsoleOutcome::Ok);
    EXPECT_EQ(r->at(0).subject, "jobs");
    ASSERT_TRUE(run(store.insert(kProject, deliveries(1, "jobs", ConsoleOutcome::Failed))).has_value());
    ConsoleQuery failed;
    failed.outcome = ConsoleOutcome::Failed;
    EXPECT_EQ(seqs(store, failed), (std::vector<std::int64_t>{2}));
    auto check = sqlite::Database::open(db_file(), sqlite::Database::default_flags());
    EXPECT_EQ(*check->query_int("PRAGMA auto_vacuum;"), 2);
}

TEST_F(ConsoleHistoryStore, UndecodableRowsAreSkippedOrFallBack) {
    auto store = spawn();
    ASSERT_TRUE(run(store.insert(kProject, deliveries(1))).has_value());
    {
        auto db = sqlite::Database::open(db_file(), sqlite::Database::default_flags());
        ASSERT_TRUE(db->exec("INSERT INTO events (id, kind, outcome, subject, timestamp, payload) VALUES"
                             " ('nope', 'queue_delivery', 'retried', 's', 'last tuesday', 'not json');"
                             "INSERT INTO events (id, kind, outcome, subject, timestamp, payload) VALUES"
                             " ('x', 'queue_delivery', 'ok', X'2A', 't', '{}');"
                             "INSERT INTO events (id, kind, outcome, subject, timestamp, payload) VALUES"
                             " (X'07', 'other', 'ok', 'blob-id', '2024-01-01T00:00:00Z', '[]');")
                        .has_value());
    }
    const auto before = UtcTime::now();
    auto r = run(store.query(kProject, ConsoleQuery{}));
    ASSERT_TRUE(r.has_value()) << r.error().display();
    ASSERT_EQ(r->size(), 3u) << "the row whose subject is not text is skipped";
    EXPECT_EQ(r->at(0).subject, "blob-id");
    EXPECT_TRUE(r->at(0).id.is_nil());
    EXPECT_EQ(r->at(0).kind, ConsoleEventKind::Unknown);
    const auto& fallback = r->at(1);
    EXPECT_EQ(fallback.seq, 2);
    EXPECT_TRUE(fallback.id.is_nil());
    EXPECT_EQ(fallback.outcome, ConsoleOutcome::Unknown);
    EXPECT_GE(fallback.timestamp, before);
    EXPECT_TRUE(fallback.payload.is_null());
    EXPECT_EQ(r->at(2).seq, 1);
}

TEST_F(ConsoleHistoryStore, ClearBySubjectOrAllRestartsTheSequence) {
    auto store = spawn();
    ASSERT_TRUE(run(store.insert(kProject, deliveries(2, "a"))).has_value());
    ASSERT_TRUE(run(store.insert(kProject, deliveries(3, "b"))).has_value());
    EXPECT_EQ(*run(store.clear(kProject, std::string("a"))), 2u);
    EXPECT_EQ(seqs(store), (std::vector<std::int64_t>{5, 4, 3}));
    EXPECT_EQ(*run(store.clear(kProject, std::nullopt)), 3u);
    ASSERT_TRUE(run(store.insert(kProject, deliveries(1))).has_value());
    EXPECT_EQ(seqs(store), (std::vector<std::int64_t>{1}));
}

TEST_F(ConsoleHistoryStore, ReclaimThenReuse) {
    auto store = spawn();
    ASSERT_TRUE(run(store.insert(kProject, deliveries(2))).has_value());
    ASSERT_TRUE(run(store.reclaim(kProject)).has_value());
    fs::remove_all(db_file().parent_path());
    EXPECT_EQ(*run(store.count(kProject, ConsoleQuery{})), 0u);
    EXPECT_TRUE(fs::exists(db_file())) << "a count creates the database again";
    ASSERT_TRUE(run(store.insert(kProject, deliveries(1))).has_value());
    EXPECT_EQ(seqs(store), (std::vector<std::int64_t>{1}));
}

TEST_F(ConsoleHistoryStore, UncreatableDirectoryIsAnIoError) {
    auto store = spawn();
    std::ofstream(tmp_ / kProject.to_string()) << "file";
    auto r = run(store.insert(kProject, deliveries(1)));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ConsoleHistoryError::Kind::Io);
    EXPECT_TRUE(r.error().display().starts_with("console history I/O error: ")) << r.error().display();
    fs::remove(tmp_ / kProject.to_string());
    EXPECT_TRUE(run(store.insert(kProject, deliveries(1))).has_value());
}

// Someone else reading the new file (another process, a user's sqlite3)
// while the store sets it up and switches it to the write-ahead log: the
// store waits for the reader instead of failing the insert.
TEST_F(ConsoleHistoryStore, AReaderOfTheNewFileDelaysTheFirstInsertInsteadOfFailingIt) {
    fs::create_directories(db_file().parent_path());
    auto reader = sqlite::Database::open(db_file(), sqlite::Database::default_flags());
    ASSERT_TRUE(reader.has_value());
    ASSERT_TRUE(reader->exec("BEGIN; SELECT count(*) FROM sqlite_master;").has_value());
    auto store = spawn();
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        (void)reader->exec("COMMIT");
    });
    auto inserted = run(store.insert(kProject, deliveries(1)));
    release.join();
    ASSERT_TRUE(inserted.has_value()) << inserted.error().display();
    EXPECT_EQ(seqs(store), (std::vector<std::int64_t>{1}));
}

TEST_F(ConsoleHistoryStore, EveryOperationFailsOnceTheThreadIsGone) {
    auto store = spawn();
    ASSERT_TRUE(run(store.insert(kProject, deliveries(1))).has_value());
    EXPECT_TRUE(has_thread("tolvex-console"));
    run(store.shutdown());
    EXPECT_TRUE(thread_gone_soon("tolvex-console"));
    EXPECT_FALSE(fs::exists(db_file().string() + "-wal"));
    auto count = run(store.count(kProject, ConsoleQuery{}));
    ASSERT_FALSE(count.has_value());
    EXPECT_EQ(count.error().display(), "console history thread is gone");
    EXPECT_EQ(run(store.query(kProject, ConsoleQuery{})).error().kind(), ConsoleHistoryError::Kind::ThreadGone);
    EXPECT_EQ(run(store.clear(kProject, std::nullopt)).error().kind(), ConsoleHistoryError::Kind::ThreadGone);
    EXPECT_EQ(run(store.reclaim(kProject)).error().kind(), ConsoleHistoryError::Kind::ThreadGone);
    EXPECT_EQ(run(store.insert(kProject, {})).error().kind(), ConsoleHistoryError::Kind::ThreadGone);
}

TEST(ConsoleHistoryRedact, MasksStringsOnly) {
    const std::string token = std::string("gh") + "p_" + std::string(36, 'B');
    Value v = Value::parse(R"({"messages":[{"body":")" + token + R"(","attempts":1}],")" + token +
                           R"(":true,"queue":"jobs","n":null})");
    redact_payload(v);
    const std::string body = v["messages"][0]["body"];
    EXPECT_EQ(body.find(token), std::string::npos);
    EXPECT_NE(body.find("***REDACTED***"), std::string::npos);
    EXPECT_TRUE(v.contains(token)) << "keys are never changed";
    EXPECT_EQ(v["queue"], "jobs");
    EXPECT_EQ(v["messages"][0]["attempts"], 1);
    EXPECT_TRUE(v["n"].is_null());
}

} // namespace
} // namespace tolvex::console_history
