// Live binding-data feeds over a project's state directory, written here
// the way the Workers dev server writes it, with the real runtime, the real
// file-system watcher and shortened timings.

#include "core/bindings/feeds.hpp"

#include "core/base/json.hpp"
#include "core/console_history/store.hpp"
#include "core/platform/tree_watch.hpp"
#include "core/runtime/watch.hpp"
#include "core/wrangler/config.hpp"
#include "support/eventually.hpp"
#include "support/fake_clock.hpp"
#include "support/files.hpp"
#include "support/io_threads.hpp"
#include "support/test_deps.hpp"
#include "support/tmp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <deque>
#include <thread>

namespace tolvex::bindings {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::eventually;
using Type = WireBindingDataEvent::Type;

// A subscriber as the daemon serves it: the events the manager handed it on
// joining, then the feed's channel.
class Receiver {
public:
    explicit Receiver(FeedSubscription subscription)
        : replay_(subscription.replay.begin(), subscription.replay.end()), events_(std::move(subscription.events)) {}

    std::optional<WireBindingDataEvent> try_recv() {
        if (!replay_.empty()) {
            auto event = std::move(replay_.front());
            replay_.pop_front();
            return event;
        }
        auto got = events_.try_recv();
        if (!got) {
            return std::nullopt;
        }
        return std::move(*got);
    }

private:
    std::deque<WireBindingDataEvent> replay_;
    rt::BroadcastReceiver<WireBindingDataEvent> events_;
};

// The feed's production timings scaled down, so that lingering and idling show in a
// test's time; the debounce window is the real one.
SubscriptionConfig quick_config() {
    SubscriptionConfig config;
    config.debounce = 100ms;
    config.linger = 600ms;
    config.idle_after = 600ms;
    config.poll_interval = 100ms;
    return config;
}

BindingDataQuery rows_query(std::string binding = "DB", std::uint64_t offset = 0) {
    BindingDataQuery q;
    q.kind = BindingDataQuery::Kind::D1Rows;
    q.binding_name = std::move(binding);
    q.table = "items";
    q.offset = offset;
    q.limit = 100;
    return q;
}

// The next event within `timeout`, or none.
std::optional<WireBindingDataEvent> next_event(Receiver& rx, std::chrono::milliseconds timeout = 30s) {
    std::optional<WireBindingDataEvent> got;
    (void)eventually(
        [&] {
            auto event = rx.try_recv();
            if (event) {
                got = std::move(*event);
            }
            return got.has_value();
        },
        timeout);
    return got;
}

// The next event other than live_idle, or none. A feed says live_idle after
// a quiet spell measured on its own clock, so on a loaded machine one may come
// before an event the test has just caused.
std::optional<WireBindingDataEvent> next_event_but_idle(Receiver& rx) {
    for (;;) {
        auto event = next_event(rx);
        if (!event || event->type != Type::LiveIdle) {
            return event;
        }
    }
}

// The events already received.
std::vector<WireBindingDataEvent> received(Receiver& rx) {
    std::vector<WireBindingDataEvent> out;
    while (auto event = rx.try_recv()) {
        out.push_back(std::move(*event));
    }
    return out;
}

// Every event that arrives within `window`.
std::vector<WireBindingDataEvent> events_within(Receiver& rx, std::chrono::milliseconds window) {
    std::vector<WireBindingDataEvent> out;
    const auto end = std::chrono::steady_clock::now() + window;
    while (std::chrono::steady_clock::now() < end) {
        if (auto event = rx.try_recv()) {
            out.push_back(std::move(*event));
        } else {
            std::this_thread::sleep_for(5ms);
        }
    }
    return out;
}

std::string text(const WireBindingDataEvent& event) {
    return json::to_compact(json::write<json::OrderedValue>(event));
}

std::uint64_t total_of(const WireBindingDataEvent& event) {
    return event.data ? (*event.data)["total_count"].get<std::uint64_t>() : UINT64_MAX;
}

class LiveFeeds : public ::testing::Test {
protected:
    void SetUp() override {
        project = dir / "app";
        fs::create_directories(project);
        auto parsed = std::make_shared<wrangler::WranglerConfig>();
        parsed->name = "app";
        parsed->d1_databases.push_back({"DB", "app", "db-id", std::nullopt, std::nullopt, std::nullopt});
        config = parsed;
        db_path = project / ".wrangler" / "state" / "v3" / "d1" / "db-id" / "db.sqlite";
    }

    SubscriptionDeps deps() {
        SubscriptionDeps d;
        d.project_path = [this](std::string_view id) -> std::optional<fs::path> {
            return id == "p1" ? std::optional(project) : std::nullopt;
        };
        d.wrangler_config = [this](std::string_view id) -> std::shared_ptr<const wrangler::WranglerConfig> {
            return id == "p1" ? config : nullptr;
        };
        d.is_running = [this](std::string_view) { return running.load(); };
        d.is_recording = [this](std::string_view) { return running.load(); };
        return d;
    }

    Receiver subscribe(BindingDataQuery query = rows_query(), std::string project_id = "p1") {
        return Receiver(manager->subscribe(SubscriptionKey{std::move(project_id), std::move(query)}, deps()));
    }

    // Adds rows to the table, making the database on first use.
    void write_rows(int count) {
        fs::create_directories(db_path.parent_path());
        auto db = sqlite::Database::open(db_path, sqlite::Database::default_flags()).value();
        // Without waiting for the disk, as the dev server's many small writes
        // do not; waiting out a read of the feed, as a writer does.
        ASSERT_TRUE(db.exec("PRAGMA busy_timeout=10000"));
        ASSERT_TRUE(db.exec("PRAGMA synchronous=OFF"));
        // The table comes with its first row, as a migration that seeds it
        // does: a feed never reads a table made but not yet filled.
        ASSERT_TRUE(db.exec("BEGIN"));
        ASSERT_TRUE(db.exec("CREATE TABLE IF NOT EXISTS items (id INTEGER PRIMARY KEY, name TEXT)"));
        for (int i = 0; i < count; ++i) {
            ASSERT_TRUE(db.exec("INSERT INTO items (name) VALUES ('x')"));
            if (i == 0) {
                ASSERT_TRUE(db.exec("COMMIT"));
            }
        }
        if (count == 0) {
            ASSERT_TRUE(db.exec("COMMIT"));
        }
    }

    // The dev server's own database, as the pinned Wrangler wrote it
    // (scripts/fetch-test-deps, bindings-state), copied into the project
    // with a configuration that names it, and a connection that holds it
    // open as the running dev server does.
    sqlite::Database open_dev_server_database() {
        const fs::path state = project / ".wrangler" / "state" / "v3";
        fs::create_directories(state);
        fs::copy(test::test_dep("bindings-state") / ".wrangler" / "state" / "v3" / "d1", state / "d1",
                 fs::copy_options::recursive);
        auto parsed = std::make_shared<wrangler::WranglerConfig>();
        parsed->name = "probe";
        parsed->d1_databases.push_back(
            {"DB", "probe-db", "11111111-2222-3333-4444-555555555555", std::nullopt, std::nullopt, std::nullopt});
        config = parsed;
        const fs::path file = state / "d1" / "miniflare-D1DatabaseObject" /
                              "f023adf8de81e80d62670e09f086149af129cccda34c51f26517069258c53e8c.sqlite";
        auto server = sqlite::Database::open(file, sqlite::Database::default_flags()).value();
        // The server's first statement comes while feeds read, and a
        // reader holds some lock for a moment (a reader's close, the shared
        // index rebuilt when the file has no other user): a writer waits it
        // out, as every SQLite writer next to readers must.
        EXPECT_TRUE(server.exec("PRAGMA busy_timeout=10000"));
        return server;
    }

    test::TmpDir dir;
    fs::path project;
    fs::path db_path;
    std::shared_ptr<const wrangler::WranglerConfig> config;
    std::atomic<bool> running{true};
    // For a test that times a feed on a clock of its own (it outlives the
    // feeds, which refer to it until the io_context is gone).
    test::FakeClock fake_clock;
    boost::asio::io_context io;
    rt::BlockingPool pool{2};
    std::shared_ptr<BindingDataSubscriptionManager> manager = std::make_shared<BindingDataSubscriptionManager>(
        quick_config(), live_feed_starter(io.get_executor(), pool, rt::real_clock()));
    test::IoThreads runners{io};
};

TEST_F(LiveFeeds, AFeedFollowsTheStateFromBeforeItExistsThroughStopsAndStarts) {
    auto rx = subscribe();
    // Never written: an empty snapshot of the kind, not a failure.
    auto first = next_event(rx);
    ASSERT_TRUE(first);
    EXPECT_EQ(text(*first), R"({"type":"snapshot","data":{"kind":"d1_rows","columns":[],"rows":[],"total_count":0}})");

    // The dev server makes its directories when it starts; the feed finds
    // them at its next tick and reads at once. A slow write may let the
    // feed say live_idle first, or find the directories before the table.
    write_rows(1);
    std::optional<WireBindingDataEvent> made;
    for (int seen = 0;; ++seen) {
        ASSERT_LT(seen, 5) << "no snapshot of the first write";
        made = next_event(rx, 10s);
        ASSERT_TRUE(made);
        if (made->type != Type::LiveIdle && text(*made) != text(*first)) {
            break;
        }
    }
    EXPECT_EQ(text(*made), R"({"type":"snapshot","data":{"kind":"d1_rows","columns":[{"name":"id","data_type":)"
                           R"("INTEGER"},{"name":"name","data_type":"TEXT"}],"rows":[{"columns":[["id",1],)"
                           R"(["name","x"]]}],"total_count":1}})");

    // Whatever the first write still brings has arrived once the feed,
    // quiet, says live_idle.
    for (int seen = 0;; ++seen) {
        ASSERT_LT(seen, 20) << "no live_idle: the feed keeps reading";
        auto event = next_event(rx, 10s);
        ASSERT_TRUE(event) << "no live_idle after the first write";
        if (event->type == Type::LiveIdle) {
            break;
        }
        EXPECT_EQ(total_of(*event), 1U) << text(*event);
    }

    // Ten writes close together: read together, not once each. A loaded
    // machine may spread them over two windows (or deliver a change of the
    // first window late), so two reads are allowed; the last sees them all.
    // The reads end with the feed's one live_idle, which is not repeated.
    write_rows(10);
    std::vector<WireBindingDataEvent> burst;
    for (int seen = 0;; ++seen) {
        ASSERT_LT(seen, 20) << "no live_idle: the feed keeps reading";
        auto event = next_event(rx, 10s);
        ASSERT_TRUE(event) << "no live_idle after the writes";
        if (event->type == Type::LiveIdle) {
            break;
        }
        burst.push_back(std::move(*event));
    }
    ASSERT_FALSE(burst.empty());
    EXPECT_LE(burst.size(), 2U) << text(burst.back());
    for (const auto& event : burst) {
        EXPECT_EQ(event.type, Type::Snapshot) << text(event);
    }
    EXPECT_EQ(total_of(burst.back()), 11U);
    EXPECT_TRUE(events_within(rx, 1000ms).empty());

    // Stopped: said at a tick; writes meanwhile are not read; running again
    // gives a fresh snapshot.
    running = false;
    auto stopped = next_event(rx, 10s);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->type, Type::WorkerStopped);
    write_rows(1);
    EXPECT_TRUE(events_within(rx, 400ms).empty());
    running = true;
    auto again = next_event(rx, 10s);
    ASSERT_TRUE(again);
    EXPECT_EQ(total_of(*again), 12U);
}

// The dev server's own database: write-ahead logged, as the pinned Wrangler
// wrote it (scripts/fetch-test-deps, bindings-state), and held open by a
// writer as the running dev server holds it. The feed's own reads touch the
// log's side files; they are no change, so an idle Worker's feed goes quiet.
TEST_F(LiveFeeds, AWriteAheadLoggedDatabaseIsReadOnceAndAgainOnlyWhenWritten) {
    auto server = open_dev_server_database();
    {
        // Finished before the write below: a statement still open would hold
        // that write's commit back until it ends.
        auto mode = server.prepare("PRAGMA journal_mode").value();
        ASSERT_TRUE(mode.step().value());
        ASSERT_EQ(mode.column_bytes(0), "wal");
    }

    BindingDataQuery q = rows_query();
    q.table = "users";
    auto rx = subscribe(q);
    auto first = next_event(rx);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->type, Type::Snapshot) << text(*first);
    const std::uint64_t rows = total_of(*first);

    // Idle: the feed's reads of the database (which touch its -wal and -shm
    // files) trigger no read of their own: the next event is live_idle, and
    // then nothing comes (a feed that re-read itself would send a snapshot
    // every tick).
    auto idle = next_event(rx, 10s);
    ASSERT_TRUE(idle) << "no live_idle on an idle database";
    EXPECT_EQ(idle->type, Type::LiveIdle) << text(*idle);
    const auto after_idle = events_within(rx, 1500ms);
    EXPECT_TRUE(after_idle.empty()) << text(after_idle.front());

    // A write of the dev server is read (once, or twice on a loaded machine
    // whose watcher splits the write's file events over two windows), then
    // the feed is idle again.
    ASSERT_TRUE(server.exec("INSERT INTO users (name) VALUES ('late')"));
    std::vector<WireBindingDataEvent> written;
    for (int seen = 0;; ++seen) {
        ASSERT_LT(seen, 20) << "no live_idle: the feed keeps reading";
        auto event = next_event(rx, 10s);
        ASSERT_TRUE(event) << "no live_idle after the write";
        if (event->type == Type::LiveIdle) {
            break;
        }
        written.push_back(std::move(*event));
    }
    ASSERT_FALSE(written.empty());
    EXPECT_LE(written.size(), 2U) << text(written.back());
    EXPECT_EQ(total_of(written.back()), rows + 1);
}

TEST_F(LiveFeeds, ABindingTheConfigurationDoesNotListIsWorkerStoppedWithoutASnapshot) {
    write_rows(1);
    auto rx = subscribe(rows_query("NOPE"));
    auto stopped = next_event(rx);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->type, Type::WorkerStopped);
    // Nothing else but, after its quiet spell, the feed's live_idle.
    for (const auto& event : events_within(rx, 500ms)) {
        EXPECT_EQ(event.type, Type::LiveIdle) << text(event);
    }
    write_rows(1);
    for (const auto& event : events_within(rx, 500ms)) {
        EXPECT_NE(event.type, Type::Snapshot);
    }
    // An unknown project ends its feed at once.
    auto unknown = subscribe(rows_query(), "p2");
    EXPECT_EQ(next_event(unknown)->type, Type::WorkerStopped);
    EXPECT_TRUE(eventually([&] { return !manager->has_feed({"p2", rows_query()}); }, 30s));
}

TEST_F(LiveFeeds, FiftySubscribersShareOneWatchAndEachSeesEverySnapshotInOrder) {
    write_rows(1);
    auto watcher = platform::TreeWatcher::shared().value();
    const auto before = watcher->watch_count();
    std::vector<Receiver> receivers;
    for (int i = 0; i < 50; ++i) {
        receivers.push_back(subscribe());
    }
    ASSERT_TRUE(eventually([&] { return watcher->watch_count() == before + 1; }, 30s)) << watcher->watch_count();
    // A third query (another offset) is another feed.
    auto other = subscribe(rows_query("DB", 10));
    ASSERT_TRUE(eventually([&] { return watcher->watch_count() == before + 2; }, 30s));
    // One more subscriber tells when the feed has read a write: each write
    // is made once the one before has been read (and sent to everyone).
    auto probe = subscribe();
    const auto read_total = [&](std::uint64_t total) {
        bool seen = false;
        return eventually([&] {
            while (auto event = probe.try_recv()) {
                seen = seen || (event->type == Type::Snapshot && total_of(*event) == total);
            }
            return seen;
        });
    };
    ASSERT_TRUE(read_total(1));
    for (int n = 2; n <= 6; ++n) {
        write_rows(1);
        ASSERT_TRUE(read_total(static_cast<std::uint64_t>(n))) << "write " << n << " never read";
    }
    EXPECT_EQ(watcher->watch_count(), before + 2);
    // Every receiver got every snapshot the feed sent, in the order sent,
    // each once; a loaded machine may fold two writes into one read, but
    // never differently for two receivers.
    std::optional<std::vector<std::uint64_t>> first;
    for (auto& rx : receivers) {
        std::vector<std::uint64_t> totals;
        for (const auto& event : received(rx)) {
            ASSERT_EQ(event.type, Type::Snapshot);
            EXPECT_TRUE(totals.empty() || totals.back() != total_of(event)) << "a snapshot sent twice in a row";
            totals.push_back(total_of(event));
        }
        EXPECT_TRUE(std::is_sorted(totals.begin(), totals.end()));
        ASSERT_FALSE(totals.empty());
        EXPECT_EQ(totals.front(), 1U);
        EXPECT_EQ(totals.back(), 6U);
        if (!first) {
            first = totals;
            EXPECT_GE(totals.size(), 4U); // writes made after the last read are read apart
        }
        EXPECT_EQ(totals, *first);
    }
}

// Twenty subscribers, one after another, of two queries of one table of the
// dev server's database (write-ahead logged and held open by a writer, as
// the running Worker holds it), as panels of one page or several clients
// open. Each query is read once per change for all its subscribers; a
// joiner gets the last snapshot for itself only; one feed's reads of the
// database are no change to the other; so each subscriber gets the data it
// did not have, once: the first snapshot, then the write's.
TEST_F(LiveFeeds, TwentySubscribersOfOneTableGetNoSnapshotTwiceInARow) {
    auto server = open_dev_server_database();

    auto watcher = platform::TreeWatcher::shared().value();
    const auto before = watcher->watch_count();
    const auto query_of = [](int i) {
        BindingDataQuery q = rows_query();
        q.table = "users";
        q.limit = i % 2 == 0 ? 100 : 50;
        return q;
    };
    // Each subscribes once the one before has its first snapshot.
    std::vector<Receiver> receivers;
    std::vector<std::vector<WireBindingDataEvent>> got(20);
    std::optional<std::uint64_t> rows;
    for (int i = 0; i < 20; ++i) {
        receivers.push_back(subscribe(query_of(i)));
        auto first = next_event_but_idle(receivers.back());
        ASSERT_TRUE(first) << "subscriber " << i;
        ASSERT_EQ(first->type, Type::Snapshot) << text(*first);
        rows = total_of(*first);
        got[static_cast<std::size_t>(i)].push_back(std::move(*first));
    }
    ASSERT_TRUE(server.exec("INSERT INTO users (name) VALUES ('late')"));
    // Everything a subscriber gets until its feed, quiet after the write's
    // snapshot, says live_idle.
    for (std::size_t i = 0; i < receivers.size(); ++i) {
        bool written = false;
        for (int seen = 0;; ++seen) {
            ASSERT_LT(seen, 200) << "subscriber " << i << " never settles";
            auto event = next_event(receivers[i], 10s);
            ASSERT_TRUE(event) << "subscriber " << i << " got no live_idle after the write";
            if (event->type == Type::LiveIdle) {
                if (written) {
                    break;
                }
                continue;
            }
            written = written || total_of(*event) == *rows + 1;
            got[i].push_back(std::move(*event));
        }
    }
    // Each feed watches from just after its first snapshot; by now every
    // one has read the write.
    EXPECT_EQ(watcher->watch_count(), before + 2) << "one watch per query, whatever the subscribers";

    std::size_t sent = 0;
    std::size_t repeats = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
        for (std::size_t k = 0; k < got[i].size(); ++k) {
            EXPECT_EQ(got[i][k].type, Type::Snapshot) << text(got[i][k]);
            ++sent;
            if (k > 0 && got[i][k] == got[i][k - 1]) {
                ++repeats;
                ADD_FAILURE() << "subscriber " << i << " got snapshot " << k << " twice in a row: "
                              << text(got[i][k]);
            }
        }
        EXPECT_EQ(total_of(got[i].back()), *rows + 1) << "subscriber " << i;
    }
    RecordProperty("snapshots_sent", static_cast<int>(sent));
    RecordProperty("identical_repeats", static_cast<int>(repeats));
    std::printf("20 subscribers: %zu snapshots sent, %zu identical repeats\n", sent, repeats);
    EXPECT_EQ(sent, 40U) << repeats << " identical repeats";
}

// A commit can become visible after the read its file events caused (a
// writer updates the log's memory-mapped index, which is no file event,
// after writing the log): the feed reads once more a tick later. Here the
// database changes through a link outside the watched directory, which
// gives no event at all, right after the read of an unrelated change. The
// feed runs on the test's clock, so the hidden write lands before that tick
// however slow the machine.
TEST_F(LiveFeeds, DataThatChangesAfterTheReadOfAChangeIsReadAgainAtATick) {
    write_rows(1);
    const fs::path outside = dir / "outside.sqlite";
    fs::create_hard_link(db_path, outside);
    const auto config = quick_config();
    manager = std::make_shared<BindingDataSubscriptionManager>(
        config, live_feed_starter(io.get_executor(), pool, fake_clock));
    // The feed's next event other than live_idle, moving its clock on by a
    // poll interval whenever it waits for a tick or a debounce window.
    const auto run_to_event = [&](Receiver& rx) -> std::optional<WireBindingDataEvent> {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (auto event = rx.try_recv()) {
                if (event->type != Type::LiveIdle) {
                    return std::move(*event);
                }
            } else if (fake_clock.pending_timers() == 1) {
                fake_clock.advance(config.poll_interval);
            } else {
                std::this_thread::sleep_for(5ms);
            }
        }
        return std::nullopt;
    };
    auto rx = subscribe();
    auto first = next_event(rx);
    ASSERT_TRUE(first);
    ASSERT_EQ(total_of(*first), 1U) << text(*first);
    // A write it sees: the feed watches from here on.
    write_rows(1);
    auto seen = run_to_event(rx);
    ASSERT_TRUE(seen);
    ASSERT_EQ(total_of(*seen), 2U) << text(*seen);
    // The tick after that read reads the same data again: nothing new is sent.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(eventually([&] { return fake_clock.pending_timers() == 1; }));
        fake_clock.advance(config.poll_interval);
    }
    ASSERT_TRUE(eventually([&] { return fake_clock.pending_timers() == 1; }));
    for (const auto& event : received(rx)) {
        if (event.type != Type::LiveIdle) {
            ASSERT_EQ(total_of(event), 2U) << text(event);
        }
    }

    // The next change the feed sees is read with whatever the database
    // holds by then (here also a row written through the link). Its read is
    // sent, since the data differs from the last snapshot.
    const auto write_hidden = [&] {
        auto db = sqlite::Database::open(outside, sqlite::Database::default_flags()).value();
        ASSERT_TRUE(db.exec("INSERT INTO items (name) VALUES ('hidden')"));
    };
    write_hidden();
    test::write_text(db_path.parent_path() / "unrelated", "x");
    auto reread = run_to_event(rx);
    ASSERT_TRUE(reread);
    ASSERT_EQ(total_of(*reread), 3U) << text(*reread);
    // A commit that shows right after that read, with no event of its own.
    write_hidden();
    auto confirmed = run_to_event(rx);
    ASSERT_TRUE(confirmed) << "the change was never read";
    EXPECT_EQ(total_of(*confirmed), 4U) << text(*confirmed);
}

// Timed on the test's clock, so that "within the linger" and "past it" are
// where the test puts them, however slow the machine.
TEST_F(LiveFeeds, AFeedOutlivesItsLastSubscriberByTheLingerOnly) {
    manager = std::make_shared<BindingDataSubscriptionManager>(
        quick_config(), live_feed_starter(io.get_executor(), pool, fake_clock));
    // One poll interval on, once the feed waits for its next tick (its only
    // timer): each step is a tick the feed has taken.
    const auto tick = [&] {
        ASSERT_TRUE(eventually([&] { return fake_clock.pending_timers() == 1; })) << "the feed is not waiting";
        fake_clock.advance(quick_config().poll_interval);
    };
    write_rows(1);
    const SubscriptionKey key{"p1", rows_query()};
    {
        auto rx = subscribe();
        ASSERT_TRUE(next_event(rx));
    }
    // Back within the linger: the same feed, only its replay.
    for (int i = 0; i < 3; ++i) {
        tick();
    }
    ASSERT_TRUE(manager->has_feed(key));
    {
        auto rx = subscribe();
        for (int i = 0; i < 3; ++i) {
            tick();
        }
        auto events = received(rx);
        for (auto& event : events_within(rx, 300ms)) {
            events.push_back(std::move(event));
        }
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(total_of(events[0]), 1U);
        // No new first snapshot: at most the feed's live_idle follows.
        for (std::size_t i = 1; i < events.size(); ++i) {
            EXPECT_EQ(events[i].type, Type::LiveIdle) << text(events[i]);
        }
    }
    // The first tick without a subscriber starts the linger; the feed lasts
    // it out and ends at the tick that reaches its end.
    const int linger_ticks = static_cast<int>(quick_config().linger / quick_config().poll_interval);
    for (int i = 0; i < linger_ticks; ++i) {
        tick();
    }
    ASSERT_TRUE(eventually([&] { return fake_clock.pending_timers() == 1; }));
    EXPECT_TRUE(manager->has_feed(key)) << "ended before the linger was out";
    fake_clock.advance(quick_config().poll_interval);
    EXPECT_TRUE(eventually([&] { return !manager->has_feed(key); }));
    auto rx = subscribe();
    EXPECT_EQ(total_of(*next_event(rx)), 1U);
}

TEST_F(LiveFeeds, QueueDeliveriesWithoutAConsoleStoreEndAtOnce) {
    BindingDataQuery q;
    q.kind = BindingDataQuery::Kind::QueueDeliveries;
    const std::string id = "0190a0b1-0000-7000-8000-000000000001";
    auto rx = subscribe(q, id);
    EXPECT_EQ(next_event(rx)->type, Type::WorkerStopped);
    EXPECT_TRUE(eventually([&] { return !manager->has_feed({id, q}); }, 30s));
}

// Queue deliveries over the console history of the subscribed project and
// of the queue's consumer.
class DeliveryFeeds : public LiveFeeds {
protected:
    void SetUp() override {
        LiveFeeds::SetUp();
        history = console_history::ConsoleHistoryHandle::spawn(dir / "console", 5000, 1U << 30).value();
    }
    void TearDown() override { runners.run(history->shutdown()); }

    SubscriptionDeps store_deps() {
        auto d = deps();
        d.console_history = history;
        d.queue_consumers = [this](std::string_view queue) {
            return queue == "jobs" ? std::vector<Uuid>{consumer} : std::vector<Uuid>{};
        };
        d.registry_changes = std::move(registry_rx);
        return d;
    }

    static console_history::ConsoleEvent delivery(std::string id, std::int64_t at_ms, const Uuid& project) {
        auto event = console_history::ConsoleEvent::make(console_history::ConsoleEventKind::QueueDelivery, "jobs",
                                                         json::Value::object());
        event.id = Uuid::parse(id).value();
        event.timestamp = UtcTime::from_unix_millis(at_ms).value();
        event.project_id = project;
        return event;
    }

    void insert(const Uuid& project, std::vector<console_history::ConsoleEvent> events) {
        ASSERT_TRUE(runners.run(history->insert(project, std::move(events))));
    }

    // The ids of a deliveries snapshot, in order.
    static std::vector<std::string> ids_of(const WireBindingDataEvent& event) {
        std::vector<std::string> out;
        for (const auto& delivery : (*event.data)["deliveries"]) {
            out.push_back(delivery["id"].get<std::string>());
        }
        return out;
    }

    const Uuid subscribed = Uuid::parse("0190a0b1-0000-7000-8000-00000000000a").value();
    const Uuid consumer = Uuid::parse("0190a0b1-0000-7000-8000-00000000000b").value();
    std::optional<console_history::ConsoleHistoryHandle> history;
    rt::WatchSender<std::uint64_t> registry_tx;
    std::optional<rt::WatchReceiver<std::uint64_t>> registry_rx;
};

TEST_F(DeliveryFeeds, DeliveriesOfEverySourceNewestFirstThenLiveAndResyncedOnRegistryChanges) {
    auto [tx, rx0] = rt::watch<std::uint64_t>(0);
    registry_tx = std::move(tx);
    registry_rx.emplace(std::move(rx0));
    const std::string a = "0190a0b1-0000-7000-8000-0000000000a1";
    const std::string b = "0190a0b1-0000-7000-8000-0000000000b2";
    const std::string c = "0190a0b1-0000-7000-8000-0000000000c3";
    insert(subscribed, {delivery(a, 1'000'000, subscribed)});
    auto older = delivery(c, 500'000, consumer);
    older.outcome = console_history::ConsoleOutcome::Failed;
    insert(consumer, {delivery(b, 1'000'000, consumer), older});

    BindingDataQuery q;
    q.kind = BindingDataQuery::Kind::QueueDeliveries;
    q.queue = "jobs";
    Receiver rx(manager->subscribe(SubscriptionKey{subscribed.to_string(), q}, store_deps()));
    auto first = next_event(rx);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->type, Type::Snapshot) << text(*first);
    // Equal times: the larger event id first.
    EXPECT_EQ(ids_of(*first), (std::vector<std::string>{b, a, c}));
    EXPECT_EQ((*first->data)["total_count"], 3);
    EXPECT_EQ((*first->data)["failed_count"], 1);
    EXPECT_EQ(text(*first).rfind(R"({"type":"snapshot","data":{"kind":"queue_deliveries","deliveries":)", 0), 0U);

    // A new delivery of a source is read again.
    const std::string d = "0190a0b1-0000-7000-8000-0000000000d4";
    insert(consumer, {delivery(d, 2'000'000, consumer)});
    auto fresh = next_event_but_idle(rx);
    ASSERT_TRUE(fresh);
    ASSERT_EQ(fresh->type, Type::Snapshot) << text(*fresh);
    EXPECT_EQ(ids_of(*fresh).front(), d);

    // The dev registry's consumers changed: resync, and no snapshot.
    (void)received(rx);
    registry_tx.send(1);
    auto told = next_event_but_idle(rx);
    ASSERT_TRUE(told);
    EXPECT_EQ(told->type, Type::Resync) << text(*told);
    for (const auto& event : events_within(rx, 400ms)) {
        EXPECT_NE(event.type, Type::Snapshot);
    }

    // Stopped, then not recording: each said once.
    running = false;
    auto stopped = next_event_but_idle(rx);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->type, Type::WorkerStopped);
}

TEST_F(DeliveryFeeds, OverSeveralSourcesAPageIsTwoHundredByDefaultAndAThousandAtMost) {
    std::vector<console_history::ConsoleEvent> many;
    for (int i = 0; i < 1001; ++i) {
        auto event = console_history::ConsoleEvent::make(console_history::ConsoleEventKind::QueueDelivery, "jobs",
                                                         json::Value::object());
        event.timestamp = UtcTime::from_unix_millis(1'000'000 + i).value();
        many.push_back(std::move(event));
    }
    insert(subscribed, std::move(many));
    insert(consumer, {delivery("0190a0b1-0000-7000-8000-0000000000e5", 5, consumer)});
    for (const auto& [limit, page] : {std::pair<std::uint64_t, std::size_t>{0, 200}, {5000, 1000}, {3, 3}}) {
        BindingDataQuery q;
        q.kind = BindingDataQuery::Kind::QueueDeliveries;
        q.queue = "jobs";
        q.limit = limit;
        Receiver rx(manager->subscribe(SubscriptionKey{subscribed.to_string(), q}, store_deps()));
        auto first = next_event(rx);
        ASSERT_TRUE(first && first->type == Type::Snapshot) << limit;
        EXPECT_EQ((*first->data)["deliveries"].size(), page) << limit;
        EXPECT_EQ((*first->data)["total_count"], 1002) << limit;
    }
}

} // namespace
} // namespace tolvex::bindings
