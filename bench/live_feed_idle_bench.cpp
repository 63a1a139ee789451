// What live binding-data feeds cost while the Worker is idle: twenty
// subscribers of a D1 table whose database is write-ahead logged and held
// open by a writer, as the running Workers dev server holds it, with the
// daemon's own timings, runtime, blocking pool and file-system watcher.
//
// First every feed sends its first snapshot and then live_idle:
//   feeds_idle               feeds that did, within 60 s (all twenty should)
//   setup_s                  how long that took
// Then the process is left alone for TOLVEX_BENCH_IDLE_SECONDS (60 by
// default):
//   idle_snapshots_per_min   snapshots received in that window, all feeds;
//                            each is one read of the database (a failed read
//                            sends nothing, and none fail here: see below)
//   idle_other_per_min       other events received (or lost to lag) then
//   idle_cpu_pct             user+system CPU of the process over the window,
//                            in percent of one core
// Then, to show that the bench sees activity, the writer inserts one row:
//   write_snapshots          snapshots until every feed was idle again
//   write_feeds_read         feeds that read it (all twenty should)
//   write_rows_seen          the smallest total_count of the last snapshots
//   write_settle_s           from the write until every feed was idle again
//                            (live_idle comes after five quiet seconds)

#include "core/bindings/feeds.hpp"
#include "core/bindings/local.hpp"
#include "core/runtime/runtime_thread.hpp"
#include "core/sqlite/sqlite.hpp"
#include "core/wrangler/config.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

namespace {

using namespace tolvex;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Type = bindings::WireBindingDataEvent::Type;
using Clock = std::chrono::steady_clock;

constexpr int kSubscribers = 20;
constexpr int kRows = 200;
constexpr std::string_view kDatabaseId = "6d1c2e3f-4a5b-4c6d-8e7f-0a1b2c3d4e5f";

double seconds_of(const char* name, double fallback) {
    const char* text = std::getenv(name);
    return text != nullptr && std::atof(text) > 0 ? std::atof(text) : fallback;
}

void run(sqlite::Database& db, const std::string& sql) {
    if (!db.exec(sql)) std::abort();
}

double cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto of = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return of(usage.ru_utime) + of(usage.ru_stime);
}

// What one subscriber has received.
struct Subscriber {
    rt::BroadcastReceiver<bindings::WireBindingDataEvent> rx;
    std::uint64_t snapshots = 0;
    std::uint64_t other = 0;
    std::uint64_t last_total = 0;
    bool idle = false; // live_idle came after its last snapshot

    // The events a subscriber is owed from before it joined count as
    // received.
    static Subscriber of(bindings::FeedSubscription subscription) {
        Subscriber s{std::move(subscription.events)};
        for (const auto& event : subscription.replay) s.take(event);
        return s;
    }

    void drain() {
        for (;;) {
            auto event = rx.try_recv();
            if (!event) {
                if (!event.error().is_lagged()) return;
                other += event.error().skipped;
                continue;
            }
            take(*event);
        }
    }

    void take(const bindings::WireBindingDataEvent& event) {
        if (event.type == Type::Snapshot) {
            ++snapshots;
            idle = false;
            last_total = (*event.data)["total_count"].get<std::uint64_t>();
        } else if (event.type == Type::LiveIdle && snapshots > 0) {
            idle = true;
        } else {
            ++other;
        }
    }
};

// Polls until every subscriber has more than `after[i]` snapshots and said
// live_idle after its last one; false at `limit`.
bool wait_all_idle(std::vector<Subscriber>& subscribers, const std::vector<std::uint64_t>& after,
                   std::chrono::seconds limit) {
    const auto end = Clock::now() + limit;
    for (;;) {
        bool all = true;
        for (std::size_t i = 0; i < subscribers.size(); ++i) {
            subscribers[i].drain();
            all = all && subscribers[i].idle && subscribers[i].snapshots > after[i];
        }
        if (all) return true;
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(20ms);
    }
}

std::vector<std::uint64_t> snapshot_counts(const std::vector<Subscriber>& subscribers) {
    std::vector<std::uint64_t> counts;
    for (const auto& s : subscribers) counts.push_back(s.snapshots);
    return counts;
}

std::uint64_t sum(const std::vector<std::uint64_t>& values) {
    std::uint64_t total = 0;
    for (const auto v : values) total += v;
    return total;
}

std::uint64_t other_events(const std::vector<Subscriber>& subscribers) {
    std::uint64_t total = 0;
    for (const auto& s : subscribers) total += s.other;
    return total;
}

void BM_IdleLiveFeeds(benchmark::State& state) {
    char tmpl[] = "/tmp/tolvex-feed-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    const fs::path project = fs::path(tmpl) / "app";
    fs::create_directories(project);
    std::ofstream(project / "wrangler.toml") << "name = \"app\"\nmain = \"src/index.js\"\n"
                                                "compatibility_date = \"2025-01-01\"\n\n[[d1_databases]]\n"
                                                "binding = \"DB\"\ndatabase_name = \"app-db\"\n"
                                                "database_id = \"" << kDatabaseId << "\"\n";
    const auto config = std::make_shared<const wrangler::WranglerConfig>(
        wrangler::parse_wrangler_config(project / "wrangler.toml").value());

    // Where the dev server keeps the database: a Durable Object of its D1
    // class, named by the database id.
    const fs::path objects = project / ".wrangler/state/v3/d1/miniflare-D1DatabaseObject";
    fs::create_directories(objects);
    const fs::path file =
        objects / (bindings::durable_object_id_hex("miniflare-D1DatabaseObject", kDatabaseId) + ".sqlite");
    auto writer = sqlite::Database::open(file, sqlite::Database::default_flags()).value();
    run(writer, "PRAGMA journal_mode=WAL");
    run(writer, "CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT, note TEXT)");
    run(writer, "BEGIN");
    for (int i = 0; i < kRows; ++i) {
        run(writer, "INSERT INTO items (name, note) VALUES ('item', 'a note of a few words')");
    }
    run(writer, "COMMIT");

    // The daemon's runtime: tasks on two threads (the cores the bench is
    // meant to be pinned to), reads on a blocking pool of four.
    boost::asio::io_context io;
    rt::BlockingPool pool{4};
    auto manager = std::make_shared<bindings::BindingDataSubscriptionManager>(
        bindings::SubscriptionConfig{}, bindings::live_feed_starter(io.get_executor(), pool, rt::real_clock()));
    auto work = boost::asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
        threads.emplace_back([&io] {
            rt::RuntimeThread runtime_thread;
            io.run();
        });
    }

    bindings::SubscriptionDeps deps;
    deps.project_path = [&](std::string_view) { return std::optional(project); };
    deps.wrangler_config = [&](std::string_view) { return config; };
    deps.is_running = [](std::string_view) { return true; };
    deps.is_recording = [](std::string_view) { return true; };

    const double window = seconds_of("TOLVEX_BENCH_IDLE_SECONDS", 60);
    std::vector<Subscriber> subscribers;
    for (auto _ : state) {
        // Twenty feeds, not twenty subscribers of one: a feed is keyed by
        // project and query, so each of these pages of the table (offsets 0,
        // 10, ... 190, up to 100 rows each) is a feed with reads of its own.
        const auto subscribed = Clock::now();
        for (int i = 0; i < kSubscribers; ++i) {
            bindings::BindingDataQuery q;
            q.kind = bindings::BindingDataQuery::Kind::D1Rows;
            q.binding_name = "DB";
            q.table = "items";
            q.offset = std::uint64_t(i) * 10;
            q.limit = 100;
            subscribers.push_back(Subscriber::of(manager->subscribe({"p1", std::move(q)}, deps)));
        }
        // Measured even when some never go idle, so that the cost shows.
        (void)wait_all_idle(subscribers, std::vector<std::uint64_t>(kSubscribers, 0), 60s);
        state.counters["feeds_idle"] = double(std::count_if(subscribers.begin(), subscribers.end(),
                                                            [](const Subscriber& s) { return s.idle; }));
        state.counters["setup_s"] = std::chrono::duration<double>(Clock::now() - subscribed).count();

        // The idle window: nothing here runs but the feeds (the subscribers
        // are read after it, so that polling them costs nothing in it).
        const auto snapshots0 = sum(snapshot_counts(subscribers));
        const auto other0 = other_events(subscribers);
        const auto wall0 = Clock::now();
        const double cpu0 = cpu_seconds();
        std::this_thread::sleep_for(std::chrono::duration<double>(window));
        const double cpu1 = cpu_seconds();
        const double wall = std::chrono::duration<double>(Clock::now() - wall0).count();
        for (auto& s : subscribers) s.drain();
        state.counters["idle_window_s"] = wall;
        state.counters["idle_snapshots_per_min"] = double(sum(snapshot_counts(subscribers)) - snapshots0) * 60 / wall;
        state.counters["idle_other_per_min"] = double(other_events(subscribers) - other0) * 60 / wall;
        state.counters["idle_cpu_pct"] = (cpu1 - cpu0) * 100 / wall;

        // The control: one write of the dev server, read by every feed.
        const auto before = snapshot_counts(subscribers);
        const auto written = Clock::now();
        run(writer, "INSERT INTO items (name, note) VALUES ('late', 'written while watched')");
        (void)wait_all_idle(subscribers, before, 60s);
        const auto after = snapshot_counts(subscribers);
        std::uint64_t feeds_read = 0;
        std::uint64_t rows_seen = UINT64_MAX;
        for (std::size_t i = 0; i < subscribers.size(); ++i) {
            feeds_read += after[i] > before[i] ? 1 : 0;
            rows_seen = std::min(rows_seen, subscribers[i].last_total);
        }
        state.counters["write_snapshots"] = double(sum(after) - sum(before));
        state.counters["write_feeds_read"] = double(feeds_read);
        state.counters["write_rows_seen"] = double(rows_seen);
        state.counters["write_settle_s"] = std::chrono::duration<double>(Clock::now() - written).count();
    }

    subscribers.clear();
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
    std::error_code ec;
    fs::remove_all(tmpl, ec);
}

BENCHMARK(BM_IdleLiveFeeds)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace
