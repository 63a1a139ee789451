/*
 * Lets subscribers of one key share a feed and keeps for each feed what a late joiner is owed.
 * subscribe() looks the key up under the map's lock and either joins the entry's replay state or
 * enters a new entry and starts its feed. The feed publishes through that same replay state, and
 * its cleanup takes the entry out again. Where both locks are held, the map's is taken first.
 */
#include "core/bindings/subscriptions.hpp"

#include <map>
#include <utility>

namespace tolvex::bindings {

namespace detail {

// Holds its own copy of the sender, so the channel stays open until this entry and the feed's
// sender are both gone.
struct FeedEntry {
    rt::BroadcastSender<WireBindingDataEvent> sender;
    std::shared_ptr<ReplayState> replay;
};

// Shared by the manager and each cleanup, so a feed may outlive the manager.
struct FeedMap {
    std::mutex mutex;
    std::map<SubscriptionKey, FeedEntry> feeds;
};

} // namespace detail

std::vector<WireBindingDataEvent> ReplayState::clone_events() const {
    const std::lock_guard lock(mutex_);
    std::vector<WireBindingDataEvent> events;
    if (last_snapshot_) {
        events.push_back(*last_snapshot_);
    }
    if (last_status_) {
        events.push_back(*last_status_);
    }
    return events;
}

void ReplayState::record(const WireBindingDataEvent& event) {
    const std::lock_guard lock(mutex_);
    record_locked(event);
}

bool ReplayState::publish(const WireBindingDataEvent& event, const rt::BroadcastSender<WireBindingDataEvent>& sender) {
    const std::lock_guard lock(mutex_);
    // Snapshot A sent twice: the second gives false. A, then NotRecording, then A: the last is
    // sent, as a status is set, and it clears that status.
    if (event.type == WireBindingDataEvent::Type::Snapshot && last_snapshot_ && !last_status_ &&
        *last_snapshot_ == event) {
        return false;
    }
    record_locked(event);
    // Sending never waits; under the lock, a joiner's receiver and replay
    // both come before this event or both after it.
    (void)sender.send(event);
    return true;
}

std::pair<std::vector<WireBindingDataEvent>, rt::BroadcastReceiver<WireBindingDataEvent>> ReplayState::join(
    const rt::BroadcastSender<WireBindingDataEvent>& sender) const {
    const std::lock_guard lock(mutex_);
    std::vector<WireBindingDataEvent> events;
    if (last_snapshot_) {
        events.push_back(*last_snapshot_);
    }
    if (last_status_) {
        events.push_back(*last_status_);
    }
    return {std::move(events), sender.subscribe()};
}

// Call with mutex_ held. The mutex is not recursive, so publish() uses this and not record().
void ReplayState::record_locked(const WireBindingDataEvent& event) {
    using Type = WireBindingDataEvent::Type;
    switch (event.type) {
    case Type::Snapshot:
        last_snapshot_ = event;
        last_status_.reset();
        break;
    case Type::WorkerStopped:
    case Type::NotRecording:
        last_status_ = event;
        break;
    default:
        // Other events reach current receivers only; later joiners do not get them.
        break;
    }
}

ManagerCleanup::ManagerCleanup(SubscriptionKey key, std::shared_ptr<detail::FeedMap> feeds)
    : key_(std::move(key)), feeds_(std::move(feeds)) {}

ManagerCleanup::~ManagerCleanup() {
    if (!feeds_) {
        return; // moved from
    }
    // The entry is destroyed outside the lock: it holds the feed's other sender.
    std::optional<detail::FeedEntry> entry;
    {
        const std::lock_guard lock(feeds_->mutex);
        if (auto found = feeds_->feeds.find(key_); found != feeds_->feeds.end()) {
            entry.emplace(std::move(found->second));
            feeds_->feeds.erase(found);
        }
    }
}

bool Feed::send_and_cache(const WireBindingDataEvent& event) const {
    return replay->publish(event, sender);
}

// The feed is destroyed on return, which removes its key: the next subscribe() of that key starts
// a new feed.
void start_absent_feed(Feed feed) {
    feed.send_and_cache(WireBindingDataEvent::of(WireBindingDataEvent::Type::WorkerStopped));
}

BindingDataSubscriptionManager::BindingDataSubscriptionManager(SubscriptionConfig config, FeedStarter start)
    : config_(config), start_(std::move(start)), feeds_(std::make_shared<detail::FeedMap>()) {}

std::shared_ptr<BindingDataSubscriptionManager> BindingDataSubscriptionManager::with_config(
    SubscriptionConfig config) {
    return std::make_shared<BindingDataSubscriptionManager>(config);
}

FeedSubscription BindingDataSubscriptionManager::subscribe(SubscriptionKey key, SubscriptionDeps deps) {
    std::unique_lock lock(feeds_->mutex);
    if (auto found = feeds_->feeds.find(key); found != feeds_->feeds.end()) {
        // The replay goes to the joiner alone: the others have had it.
        auto [replay, receiver] = found->second.replay->join(found->second.sender);
        return FeedSubscription{std::move(replay), std::move(receiver)};
    }
    auto [sender, receiver] = rt::broadcast<WireBindingDataEvent>(config_.channel_capacity);
    auto replay = std::make_shared<ReplayState>();
    // Entered before the unlock, so a concurrent subscribe() of the same key joins this feed
    // instead of starting a second.
    feeds_->feeds.emplace(key, detail::FeedEntry{sender, replay});
    // start_ may destroy the feed before it returns, as start_absent_feed does, and the cleanup
    // then takes this same lock.
    lock.unlock();
    // Braces evaluate from left to right: the key is copied into the cleanup before it is moved
    // into the feed.
    Feed feed{ManagerCleanup(key, feeds_), std::move(key), std::move(replay), std::move(deps), config_,
              std::move(sender)};
    start_(std::move(feed));
    return FeedSubscription{{}, std::move(receiver)};
}

// True for the moment of the call only; the feed may end right after.
bool BindingDataSubscriptionManager::has_feed(const SubscriptionKey& key) const {
    const std::lock_guard lock(feeds_->mutex);
    return feeds_->feeds.contains(key);
}

} // namespace tolvex::bindings
