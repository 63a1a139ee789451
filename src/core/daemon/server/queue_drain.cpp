/*
 * Polls sidecars for queue deliveries on a schedule and moves the answers into the console
 * history. run_queue_drain owns the loop, the history handle and one cursor per project;
 * drain_tick lists the consumers under the application lock, asks them without it, then stores
 * what they sent. A cursor moves on only after its deliveries were stored, so the insert has to
 * come before the cursor update.
 */
#include "core/daemon/server/queue_drain.hpp"

#include "core/app/app.hpp"
#include "core/app/queues.hpp"
#include "core/base/json.hpp"
#include "core/console_history/store.hpp"
#include "core/runtime/broadcast.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/mutex.hpp"
#include "core/runtime/select.hpp"
#include "core/sidecar/client.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <utility>

namespace tolvex::daemon {

namespace {

// Where the previous answer of one sidecar left off.
struct DrainCursor {
    // A project drained for the first time is asked with seq 0 and no boot.
    std::int64_t seq = 0;
    std::optional<std::string> boot;
};

// The returned lambda is a coroutine that reads client from its closure, so the closure must
// outlive each request; run_queue_drain holds it in its own frame for the whole run.
queues::SidecarPost default_sidecar_post() {
    auto client = std::make_shared<const sidecar::client::SidecarClient>(
        std::chrono::duration_cast<std::chrono::milliseconds>(kQueueDrainRequestLimit), kQueueDrainMaxAnswer);
    return [client](std::uint16_t port, std::string token, std::string path,
                    json::Value body) -> rt::Awaitable<std::optional<json::Value>> {
        auto answer = co_await client->post(port, std::move(token), std::move(path), std::move(body));
        // The error text ends here: the caller learns only that there was no answer.
        if (!answer) {
            co_return std::nullopt;
        }
        co_return std::move(*answer);
    };
}

// Without a mutex the guard stays empty and use runs unlocked. The lock is released when this
// coroutine ends, so use has to copy out what it needs.
template <class F>
rt::Awaitable<void> drain_with_app(const SharedApp& app, F use) {
    rt::MutexGuard guard;
    if (app.mutex) {
        guard = co_await app.mutex->lock();
    }
    use(*app.object);
}

// One tick: list the consumers, drain them, store what came back.
rt::Awaitable<void> drain_tick(const SharedApp& app, const console_history::ConsoleHistoryHandle& history,
                               const queues::SidecarPost& post, std::map<Uuid, DrainCursor>& cursors,
                               std::chrono::milliseconds interval) {
    std::vector<app::SidecarQueueConsumer> consumers;
    co_await drain_with_app(app, [&](const app::Tolvex& tolvex) { consumers = app::sidecar_queue_consumers(tolvex); });

    std::erase_if(cursors, [&](const auto& entry) {
        return std::none_of(consumers.begin(), consumers.end(),
                            [&](const app::SidecarQueueConsumer& c) { return c.project_id == entry.first; });
    });
    std::vector<queues::DrainTarget> targets;
    for (auto& consumer : consumers) {
        // Creates a fresh cursor for a project not seen before. The target gets copies of its
        // values, so the map can be updated while the answers are handled.
        const DrainCursor& cursor = cursors[consumer.project_id];
        targets.push_back(queues::DrainTarget{consumer.project_id, consumer.port, std::move(consumer.token),
                                              cursor.seq, cursor.boot});
    }
    if (targets.empty()) {
        co_return;
    }
    auto drained = co_await queues::drain_targets(post, std::move(targets));
    for (auto& [project_id, record] : drained) {
        if (!record.events.empty()) {
            for (auto& event : record.events) {
                console_history::redact_payload(event.payload);
                // Not stored, but announced with the event: live delivery
                // feeds follow the projects they show.
                event.project_id = project_id;
            }
            // Deliveries the history could not take are asked for again
            // next tick: the cursor stays, and so does the gap, which the
            // next answer reports again.
            if (!co_await history.insert(project_id, std::move(record.events))) {
                continue;
            }
        }
        if (record.dropped > 0) {
            co_await drain_with_app(app, [&](const app::Tolvex& tolvex) {
                app::log_queue_drain_gap(tolvex, record.dropped, interval);
            });
        }
        // With a cursor at seq 40 and an answer reaching 43, the next tick asks from 43; had the
        // insert failed, it would ask from 40 again.
        cursors[project_id] = DrainCursor{record.seq, std::move(record.boot)};
    }
}

} // namespace

rt::Awaitable<void> run_queue_drain(SharedApp app, ShutdownReceiver shutdown, QueueDrainOptions options) {
    std::optional<console_history::ConsoleHistoryHandle> history;
    co_await drain_with_app(app, [&](const app::Tolvex& tolvex) { history.emplace(tolvex.console_history()); });
    auto post = options.post ? std::move(options.post) : default_sidecar_post();
    std::map<Uuid, DrainCursor> cursors;
    const rt::Clock& clock = rt::real_clock();
    // With a 750 ms interval, a tick due at 1000 ms that ends at 1200 is followed by one at 1750;
    // if it ends at 2000, the next is due at 2000.
    auto next_tick = clock.monotonic_now();
    for (;;) {
        // Index 1 is the shutdown. It is looked for only here, so a tick under way runs to its end
        // first.
        auto woke = co_await rt::select(clock.sleep_until(next_tick), shutdown.recv());
        if (woke.index() == 1) {
            co_return;
        }
        co_await drain_tick(app, *history, post, cursors, options.interval);
        // A late tick moves the schedule instead of firing the missed ones.
        next_tick = std::max(next_tick + options.interval, clock.monotonic_now());
    }
}

} // namespace tolvex::daemon
