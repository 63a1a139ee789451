#include "core/bindings/feeds.hpp"

#include "core/base/json.hpp"
#include "core/platform/tree_watch.hpp"
#include "core/runtime/channel.hpp"
#include "core/runtime/select.hpp"
#include "core/wrangler/config.hpp"

#include <algorithm>
#include <set>
#include <variant>

namespace tolvex::bindings {

namespace fs = std::filesystem;
using Type = WireBindingDataEvent::Type;

namespace {

// Whether the feed may end: no subscriber for `linger`, as seen by the ticks.
class SubscriberCheck {
public:
    explicit SubscriberCheck(const Feed& feed) : feed_(feed) {}

    // True when the feed must end now.
    bool tick(rt::MonoTime now) {
        if (feed_.sender.receiver_count() > 0) {
            deadline_.reset();
            return false;
        }
        if (!deadline_) {
            deadline_ = now + feed_.config.linger;
        }
        return now >= *deadline_;
    }

private:
    const Feed& feed_;
    std::optional<rt::MonoTime> deadline_;
};

// Whether an event in a watched tree may mean that the data changed. The
// dev server's databases keep a write-ahead log, and reading one touches
// its side files even through a read-only connection: SQLite opens the
// `-wal` and `-shm` files for writing (making them when they are missing),
// writes the shared-memory index and, as root, hands both to the
// database's owner. Counted as changes, each read of the feed would cause
// the next. A writer always writes the database or its log, so the
// shared-memory file is ignored, and of the log only writes, removals and
// renames count.
bool may_change_data(const platform::TreeWatcher::Event& event) {
    using Kind = platform::TreeWatcher::Event::Kind;
    if (event.is_directory) {
        return true;
    }
    if (event.name.ends_with("-shm")) {
        return false;
    }
    if (event.name.ends_with("-wal")) {
        return event.kind == Kind::Modified || event.kind == Kind::Deleted || event.kind == Kind::MovedFrom ||
               event.kind == Kind::MovedTo;
    }
    return true;
}

// Reads a snapshot and sends it unless it repeats the last one sent (see
// Feed::send_and_cache). Read: whether the read succeeded; sent: whether
// the data went out.
struct SnapshotOutcome {
    bool read = false;
    bool sent = false;
};

rt::Awaitable<SnapshotOutcome> send_snapshot(const Feed& feed, rt::BlockingPool& pool, const fs::path& project,
                                             const std::shared_ptr<const wrangler::WranglerConfig>& config) {
    auto read = query_snapshot(pool, project, config, feed.key.query);
    auto data = co_await std::move(read);
    if (!data) {
        co_return SnapshotOutcome{};
    }
    const bool sent = feed.send_and_cache(WireBindingDataEvent::snapshot(std::move(*data)));
    co_return SnapshotOutcome{true, sent};
}

rt::Awaitable<void> run_file_watched_task(Feed feed, rt::BlockingPool& pool, const rt::Clock& clock) {
    const std::string& project_id = feed.key.project_id;
    const auto project = feed.deps.project_path ? feed.deps.project_path(project_id) : std::nullopt;
    auto config = feed.deps.wrangler_config ? feed.deps.wrangler_config(project_id) : nullptr;
    if (!project || !config) {
        feed.send_and_cache(WireBindingDataEvent::of(Type::WorkerStopped));
        co_return;
    }
    const auto is_running = [&] { return feed.deps.is_running && feed.deps.is_running(project_id); };

    bool running = is_running();
    if (!(co_await send_snapshot(feed, pool, *project, config)).read) {
        feed.send_and_cache(WireBindingDataEvent::of(Type::WorkerStopped));
    } else if (!running) {
        feed.send_and_cache(WireBindingDataEvent::of(Type::WorkerStopped));
    }

    auto watcher = platform::TreeWatcher::shared();
    if (!watcher) {
        feed.send_and_cache(WireBindingDataEvent::of(Type::WorkerStopped));
        co_return;
    }
    // One message is enough to cause a read: beyond 64 pending, changes are
    // dropped on the watcher's thread, which never waits.
    auto [changes_tx, changes] = rt::channel<std::monostate>(64);
    auto watch = (*watcher)->watch([tx = changes_tx] { (void)tx.try_send(std::monostate{}); }, may_change_data);
    // Directories that do not exist yet are looked for again at every tick:
    // the dev server makes them only when it first starts.
    std::vector<fs::path> unwatched = query_watch_paths(*project, *config, feed.key.query);
    const auto watch_new = [&] {
        bool added = false;
        std::erase_if(unwatched, [&](const fs::path& path) {
            std::error_code ec;
            if (!fs::is_directory(path, ec)) {
                return false;
            }
            added = true;
            (void)watch->add(path); // a path that cannot be watched is left out
            return true;
        });
        return added;
    };
    (void)watch_new();

    auto last_activity = clock.monotonic_now();
    bool idle_sent = false;
    bool last_running = running;
    // A change is read once more at a tick after its read. A database's
    // writer makes a commit visible to readers by updating the shared-memory
    // index after writing its log, and that update (memory-mapped) is no
    // file event: a read that comes between the two (a slow sync of the log,
    // a busy machine) sees the data from before the write, and nothing else
    // would follow. Like every read, the second is sent only when it
    // differs from what was sent last (one feed's reads touch the files
    // another feed of the same database watches, and a change may leave the
    // queried data as it was). The first read came before the watch: it is
    // read again too.
    std::optional<rt::MonoTime> confirm_at = clock.monotonic_now();
    SubscriberCheck subscribers(feed);
    rt::Interval interval(clock, feed.config.poll_interval);
    for (;;) {
        auto next = co_await rt::select(changes.recv(), interval.tick());
        if (next.index() == 0) {
            // The window is measured from the first change and does not slide.
            const auto deadline = clock.monotonic_now() + feed.config.debounce;
            for (;;) {
                auto more = co_await rt::select(changes.recv(), clock.sleep_until(deadline));
                if (more.index() == 1) {
                    break;
                }
            }
            if (is_running()) {
                // Only new data ends the quiet spell: file events that left
                // the data as it was are no activity.
                if ((co_await send_snapshot(feed, pool, *project, config)).sent) {
                    last_activity = clock.monotonic_now();
                    idle_sent = false;
                }
                confirm_at = clock.monotonic_now() + feed.config.debounce;
            }
            continue;
        }
        const auto now = std::get<1>(next);
        if (subscribers.tick(now)) {
            co_return;
        }
        running = is_running();
        const bool appeared = watch_new();
        if (last_running && !running) {
            feed.send_and_cache(WireBindingDataEvent::of(Type::WorkerStopped));
        }
        if (running && (!last_running || appeared)) {
            if ((co_await send_snapshot(feed, pool, *project, config)).sent) {
                last_activity = clock.monotonic_now();
                idle_sent = false;
            }
            confirm_at = clock.monotonic_now() + feed.config.debounce;
        } else if (confirm_at && now >= *confirm_at) {
            confirm_at.reset();
            if (running && (co_await send_snapshot(feed, pool, *project, config)).sent) {
                last_activity = clock.monotonic_now();
                idle_sent = false;
            }
        }
        last_running = running;
        if (running && !idle_sent && clock.monotonic_now() - last_activity >= feed.config.idle_after) {
            (void)feed.sender.send(WireBindingDataEvent::of(Type::LiveIdle));
            idle_sent = true;
        }
    }
}

// ---------------------------------------------------------------------------
// Queue deliveries

// A page of deliveries over the sources, newest first; none when the
// subscribed project's own deliveries could not be read.
rt::Awaitable<bool> emit_store_snapshot(const Feed& feed, const console_history::ConsoleHistoryHandle& history,
                                        const std::vector<Uuid>& sources) {
    const auto& q = feed.key.query;
    console_history::ConsoleQuery query;
    query.kinds = std::vector{console_history::ConsoleEventKind::QueueDelivery};
    query.subject = q.queue;
    query.offset = q.offset;
    query.limit = q.limit;
    auto failed_query = query;
    failed_query.outcome = console_history::ConsoleOutcome::Failed;

    std::vector<console_history::ConsoleEvent> deliveries;
    std::uint64_t total = 0;
    std::uint64_t failed = 0;
    if (sources.size() == 1) {
        auto page = co_await history.query(sources.front(), query);
        if (!page) {
            feed.send_and_cache(WireBindingDataEvent::of(Type::WorkerStopped));
            co_return false;
        }
        deliveries = std::move(*page);
        total = (co_await history.count(sources.front(), query)).value_or(0);
    } else {
        const std::uint64_t page = q.limit == 0 ? 200 : std::min<std::uint64_t>(q.limit, 1000);
        const std::uint64_t window = q.offset > UINT64_MAX - page ? UINT64_MAX : q.offset + page;
        auto newest = query;
        newest.offset = 0;
        newest.limit = window;
        for (std::size_t i = 0; i < sources.size(); ++i) {
            auto events = co_await history.query(sources[i], newest);
            if (!events) {
                if (i == 0) {
                    feed.send_and_cache(WireBindingDataEvent::of(Type::WorkerStopped));
                    co_return false;
                }
                continue;
            }
            std::move(events->begin(), events->end(), std::back_inserter(deliveries));
            total += (co_await history.count(sources[i], query)).value_or(0);
        }
        std::sort(deliveries.begin(), deliveries.end(), [](const auto& a, const auto& b) {
            if (a.timestamp != b.timestamp) {
                return b.timestamp < a.timestamp;
            }
            return b.id < a.id;
        });
        const auto skip = std::min<std::uint64_t>(q.offset, deliveries.size());
        deliveries.erase(deliveries.begin(), deliveries.begin() + static_cast<std::ptrdiff_t>(skip));
        if (deliveries.size() > page) {
            deliveries.resize(page);
        }
    }
    for (const auto& source : sources) {
        failed += (co_await history.count(source, failed_query)).value_or(0);
    }
    json::OrderedValue data = json::OrderedValue::object();
    data["kind"] = kind_name(BindingDataQuery::Kind::QueueDeliveries);
    data["deliveries"] = json::write<json::OrderedValue>(deliveries);
    data["total_count"] = total;
    data["failed_count"] = failed;
    feed.send_and_cache(WireBindingDataEvent::snapshot(std::move(data)));
    co_return true;
}

void send_gate(const Feed& feed, FeedGate gate) {
    if (gate == FeedGate::WorkerStopped) {
        feed.send_and_cache(WireBindingDataEvent::of(Type::WorkerStopped));
    } else if (gate == FeedGate::NotRecording) {
        feed.send_and_cache(WireBindingDataEvent::of(Type::NotRecording));
    }
}

// Completes when the dev registry's queue consumers change: true, or false
// when its watch is gone. Without one it never completes.
rt::Awaitable<bool> registry_changed(std::optional<rt::WatchReceiver<std::uint64_t>>& registry,
                                     const rt::Clock& clock) {
    if (!registry) {
        for (;;) {
            co_await clock.sleep_for(std::chrono::hours(24));
        }
    }
    auto changed = co_await registry->changed();
    co_return changed.has_value();
}

rt::Awaitable<void> run_store_backed_task(Feed feed, const rt::Clock& clock) {
    const std::string& project_id = feed.key.project_id;
    const auto project = Uuid::parse(project_id);
    if (!feed.deps.console_history || !project) {
        feed.send_and_cache(WireBindingDataEvent::of(Type::WorkerStopped));
        co_return;
    }
    const auto& history = *feed.deps.console_history;
    const auto sources = store_sources(*project, feed.key.query, feed.deps);
    const std::set<Uuid> source_set(sources.begin(), sources.end());
    auto inserted = history.subscribe();
    std::optional<rt::WatchReceiver<std::uint64_t>> registry = std::move(feed.deps.registry_changes);
    if (registry) {
        (void)registry->borrow_and_update();
    }
    const auto gate_now = [&] { return feed_gate(project_id, sources, feed.deps); };

    FeedGate gate = gate_now();
    auto first = emit_store_snapshot(feed, history, sources);
    const bool emitted = co_await std::move(first);
    send_gate(feed, gate);
    auto last_emit = clock.monotonic_now();
    bool idle_sent = false;
    FeedGate last_gate = gate == FeedGate::Live && !emitted ? FeedGate::WorkerStopped : gate;
    const auto emitted_now = [&] {
        last_emit = clock.monotonic_now();
        idle_sent = false;
    };

    SubscriberCheck subscribers(feed);
    rt::Interval interval(clock, feed.config.poll_interval);
    for (;;) {
        auto next = co_await rt::select(inserted.recv(), registry_changed(registry, clock), interval.tick());
        if (next.index() == 0) {
            auto event = std::get<0>(std::move(next));
            if (!event) {
                if (event.error().is_closed()) {
                    co_return;
                }
                if (gate_now() == FeedGate::Live && co_await emit_store_snapshot(feed, history, sources)) {
                    emitted_now();
                }
                continue;
            }
            if (!source_set.contains(event->project_id) || gate_now() != FeedGate::Live) {
                continue;
            }
            co_await clock.sleep_for(feed.config.debounce);
            for (;;) {
                auto waiting = inserted.try_recv();
                if (!waiting && (waiting.error().is_empty() || waiting.error().is_closed())) {
                    break;
                }
            }
            if (co_await emit_store_snapshot(feed, history, sources)) {
                emitted_now();
            }
            continue;
        }
        if (next.index() == 1) {
            if (!std::get<1>(next)) {
                registry.reset(); // the registry's watch is gone: nothing more comes
            } else {
                (void)registry->borrow_and_update();
                (void)feed.sender.send(WireBindingDataEvent::of(Type::Resync));
            }
            continue;
        }
        const auto now = std::get<2>(next);
        if (subscribers.tick(now)) {
            co_return;
        }
        gate = gate_now();
        if (gate != last_gate) {
            if (gate == FeedGate::Live) {
                if (co_await emit_store_snapshot(feed, history, sources)) {
                    emitted_now();
                    last_gate = FeedGate::Live;
                }
            } else {
                send_gate(feed, gate);
                last_gate = gate;
            }
        }
        if (gate == FeedGate::Live && !idle_sent && clock.monotonic_now() - last_emit >= feed.config.idle_after) {
            (void)feed.sender.send(WireBindingDataEvent::of(Type::LiveIdle));
            idle_sent = true;
        }
    }
}

} // namespace

std::vector<Uuid> store_sources(const Uuid& project, const BindingDataQuery& query, const SubscriptionDeps& deps) {
    std::vector<Uuid> sources{project};
    if (query.queue && deps.queue_consumers) {
        for (const auto& consumer : deps.queue_consumers(*query.queue)) {
            if (std::find(sources.begin(), sources.end(), consumer) == sources.end()) {
                sources.push_back(consumer);
            }
        }
    }
    return sources;
}

FeedGate feed_gate(std::string_view project_id, const std::vector<Uuid>& sources, const SubscriptionDeps& deps) {
    if (!deps.is_running || !deps.is_running(project_id)) {
        return FeedGate::WorkerStopped;
    }
    for (const auto& source : sources) {
        if (deps.is_recording && deps.is_recording(source.to_string())) {
            return FeedGate::Live;
        }
    }
    return FeedGate::NotRecording;
}

FeedStarter live_feed_starter(rt::Executor ex, rt::BlockingPool& pool, const rt::Clock& clock) {
    return [ex, &pool, &clock](Feed feed) {
        if (feed.key.query.kind == BindingDataQuery::Kind::QueueDeliveries) {
            (void)rt::spawn(ex, run_store_backed_task(std::move(feed), clock));
        } else {
            (void)rt::spawn(ex, run_file_watched_task(std::move(feed), pool, clock));
        }
    };
}

} // namespace tolvex::bindings
