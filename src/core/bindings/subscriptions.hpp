#pragma once

// Live binding-data feeds: one feed per distinct project and query, shared
// by every subscriber of that pair: one read of the data per change, sent to
// all of them. A feed is a task that sends snapshots of the queried data and
// short status events on a broadcast channel; the manager keeps the map from
// key to feed.
//
// Joining: a subscriber of a key that has a feed gets a new receiver and,
// for itself alone, the feed's cached events (its last snapshot, then the
// last status sent after it), taken in one step with the receiver so that it
// gets each event once. The subscribers already there get nothing again.
// Starting: a key without a feed gets a new channel and an empty replay
// state; the feed task starts after the map is unlocked, with the receiver
// already made, so the first subscriber misses none of its events. When the
// task ends, for whatever reason, its cleanup removes the key from the map;
// once no sender is left, subscribers read what is still buffered and then
// the closed channel.
//
// A feed never sends a snapshot equal to the last one it sent unless a
// status (worker_stopped, not_recording) came between them: a subscriber
// never gets the same data twice in a row.
//
// Threads: the map and each replay state have their own (non-async) lock;
// subscribe() never waits.

#include "core/bindings/wire.hpp"
#include "core/base/uuid.hpp"
#include "core/console_history/store.hpp"
#include "core/runtime/broadcast.hpp"
#include "core/runtime/watch.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvex::wrangler {
struct WranglerConfig;
} // namespace tolvex::wrangler

namespace tolvex::bindings {

struct SubscriptionConfig {
    // Capacity of each feed's broadcast channel.
    std::size_t channel_capacity = 1024;
    // Coalescing window after a change is noticed.
    std::chrono::milliseconds debounce{100};
    // How long a feed survives without any subscriber.
    std::chrono::milliseconds linger{5000};
    // Quiet time after which live_idle is sent.
    std::chrono::milliseconds idle_after{5000};
    // Period of the feed task's tick.
    std::chrono::milliseconds poll_interval{1000};
};

struct SubscriptionKey {
    // Exactly as the subscriber sent it.
    std::string project_id;
    BindingDataQuery query;

    friend bool operator==(const SubscriptionKey&, const SubscriptionKey&) = default;
    friend std::strong_ordering operator<=>(const SubscriptionKey&, const SubscriptionKey&) = default;
};

// What a feed replays to a subscriber that joins later: its last snapshot
// and the last worker_stopped or not_recording sent after that snapshot.
class ReplayState {
public:
    // The last snapshot first, then the status; absent ones are left out.
    std::vector<WireBindingDataEvent> clone_events() const;
    // A snapshot replaces the last snapshot and clears the status;
    // worker_stopped and not_recording replace the status; others are not kept.
    void record(const WireBindingDataEvent& event);
    // Records `event` and sends it on `sender`, in one step against join().
    // A snapshot equal to the last snapshot, with no status recorded after
    // it, is neither recorded nor sent: false.
    bool publish(const WireBindingDataEvent& event, const rt::BroadcastSender<WireBindingDataEvent>& sender);
    // A new receiver of `sender` and the cached events, in one step against
    // publish(): the receiver gets exactly the events published after them.
    std::pair<std::vector<WireBindingDataEvent>, rt::BroadcastReceiver<WireBindingDataEvent>> join(
        const rt::BroadcastSender<WireBindingDataEvent>& sender) const;

private:
    void record_locked(const WireBindingDataEvent& event);

    mutable std::mutex mutex_;
    std::optional<WireBindingDataEvent> last_snapshot_;
    std::optional<WireBindingDataEvent> last_status_;
};

// What one feed may read, built for one subscription by the application
// object. The callbacks take the project id text of the key and hold only
// shared read-only state and cloned handles, never the application object.
struct SubscriptionDeps {
    // The project's directory, for the project the deps were built for and
    // only when its Wrangler configuration was read; none otherwise.
    std::function<std::optional<std::filesystem::path>(std::string_view)> project_path;
    // That project's configuration, read when the deps were built.
    std::function<std::shared_ptr<const wrangler::WranglerConfig>(std::string_view)> wrangler_config;
    // The project runs.
    std::function<bool(std::string_view)> is_running;
    // The project runs with its Worker sidecar, so its queue deliveries are recorded.
    std::function<bool(std::string_view)> is_recording;
    std::optional<console_history::ConsoleHistoryHandle> console_history;
    // Fires when the Worker dev registry's queue consumers change.
    std::optional<rt::WatchReceiver<std::uint64_t>> registry_changes;
    // The projects consuming a queue, by queue name; empty when unknown.
    std::function<std::vector<Uuid>(std::string_view)> queue_consumers;
};

namespace detail {
struct FeedMap;
} // namespace detail

// Removes its feed's key from the manager's map when destroyed. Move-only.
class ManagerCleanup {
public:
    ManagerCleanup(SubscriptionKey key, std::shared_ptr<detail::FeedMap> feeds);
    ManagerCleanup(ManagerCleanup&&) noexcept = default;
    // Overwriting would leave the overwritten feed in the map.
    ManagerCleanup& operator=(ManagerCleanup&&) = delete;
    ManagerCleanup(const ManagerCleanup&) = delete;
    ManagerCleanup& operator=(const ManagerCleanup&) = delete;
    ~ManagerCleanup();

private:
    SubscriptionKey key_;
    std::shared_ptr<detail::FeedMap> feeds_;
};

// What a feed task owns. Destroying it drops the feed's sender first, then
// removes the feed from the manager.
struct Feed {
    ManagerCleanup cleanup;
    SubscriptionKey key;
    std::shared_ptr<ReplayState> replay;
    SubscriptionDeps deps;
    SubscriptionConfig config;
    rt::BroadcastSender<WireBindingDataEvent> sender;

    // Records the event in the replay state, then sends it (no receiver is
    // no error: the event stays cached). False for a snapshot that repeats
    // the last one sent (see ReplayState::publish): nothing was sent.
    bool send_and_cache(const WireBindingDataEvent& event) const;
};

// Starts the task of a new feed; it owns the feed until it ends.
using FeedStarter = std::function<void(Feed)>;

// The feed of a build that cannot inspect binding data: it tells its
// subscribers that the project's data cannot be read (worker_stopped) and
// ends.
void start_absent_feed(Feed feed);

// What a subscriber gets: the events it is owed from before it joined (for
// a joiner, the feed's cached events), then the feed's channel.
struct FeedSubscription {
    std::vector<WireBindingDataEvent> replay;
    rt::BroadcastReceiver<WireBindingDataEvent> events;
};

class BindingDataSubscriptionManager {
public:
    explicit BindingDataSubscriptionManager(SubscriptionConfig config, FeedStarter start = start_absent_feed);
    static std::shared_ptr<BindingDataSubscriptionManager> with_config(SubscriptionConfig config);

    // The key's feed, joined or started (see above). `deps` go to a new
    // feed; a joining subscriber's are dropped.
    FeedSubscription subscribe(SubscriptionKey key, SubscriptionDeps deps);

    // Whether a feed for `key` exists now.
    bool has_feed(const SubscriptionKey& key) const;
    const SubscriptionConfig& config() const { return config_; }

private:
    SubscriptionConfig config_;
    FeedStarter start_;
    std::shared_ptr<detail::FeedMap> feeds_;
};

} // namespace tolvex::bindings
