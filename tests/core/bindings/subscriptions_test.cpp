/*
 * Exercises how events for one subscription key are cached, replayed and fanned out. A subscribe
 * call for a new key hands a Feed to the starter, which the tests keep in KeptFeeds and push
 * events through; a later call with an equal key joins that feed and gets the cached events as its
 * replay. What each subscriber received is read back with drain, which consumes it. Dropping the
 * Feed ends the subscription for its key, so the lifetime of the kept feeds drives the tests.
 */
#include "core/bindings/subscriptions.hpp"

#include "core/base/json.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tolvex::bindings {
namespace {

using Type = WireBindingDataEvent::Type;
using Receiver = rt::BroadcastReceiver<WireBindingDataEvent>;

// Equal arguments give equal keys, so repeated calls can name the same feed. Only the project and
// offset vary; the other query fields stay fixed.
SubscriptionKey key_of(std::string project, std::uint64_t offset = 0) {
    BindingDataQuery q;
    q.kind = BindingDataQuery::Kind::KvKeys;
    q.binding_name = "KV";
    q.offset = offset;
    q.limit = 10;
    return SubscriptionKey{std::move(project), q};
}

// Events built from the same number compare equal and from different numbers do not, which the
// repeat checks rely on.
WireBindingDataEvent snapshot(int n) {
    auto data = json::Value::object();
    data["kind"] = "kv_keys";
    data["total_count"] = n;
    return WireBindingDataEvent::snapshot(std::move(data));
}

// Everything the receiver holds now, and whether the channel has closed.
std::vector<WireBindingDataEvent> drain(Receiver& rx, bool* closed = nullptr) {
    std::vector<WireBindingDataEvent> out;
    for (;;) {
        // Does not wait: the loop ends at the first error, which means either nothing buffered or
        // channel closed. Events still buffered come out before the closed state shows, and a
        // second drain returns only what arrived since the first.
        auto got = rx.try_recv();
        if (!got) {
            if (closed != nullptr) {
                *closed = got.error().is_closed();
            }
            return out;
        }
        out.push_back(*got);
    }
}

// Feeds that stay up until the test drops them.
struct KeptFeeds {
    std::vector<Feed> feeds;
    // The starter captures this, so the KeptFeeds must outlive the manager that calls it; the
    // tests declare it first. A new feed is appended, which can move the earlier ones and
    // invalidate references to them.
    FeedStarter starter() {
        return [this](Feed feed) { feeds.push_back(std::move(feed)); };
    }
};

TEST(ReplayState, KeepsTheLastSnapshotAndTheStatusSentAfterIt) {
    ReplayState replay;
    EXPECT_TRUE(replay.clone_events().empty());
    replay.record(WireBindingDataEvent::of(Type::WorkerStopped));
    replay.record(snapshot(1));
    EXPECT_EQ(replay.clone_events(), std::vector{snapshot(1)});
    // NotRecording gives way to the later WorkerStopped, and LiveIdle and Resync leave no trace,
    // so one status follows the snapshot. The next snapshot then clears that status too.
    replay.record(WireBindingDataEvent::of(Type::NotRecording));
    replay.record(WireBindingDataEvent::of(Type::LiveIdle));
    replay.record(WireBindingDataEvent::of(Type::Resync));
    replay.record(WireBindingDataEvent::of(Type::WorkerStopped));
    EXPECT_EQ(replay.clone_events(), (std::vector{snapshot(1), WireBindingDataEvent::of(Type::WorkerStopped)}));
    replay.record(snapshot(2));
    EXPECT_EQ(replay.clone_events(), std::vector{snapshot(2)});
}

TEST(BindingDataSubscriptionManager, ASecondSubscriberJoinsAndOnlyItGetsTheReplay) {
    KeptFeeds kept;
    BindingDataSubscriptionManager manager(SubscriptionConfig{}, kept.starter());
    auto first = manager.subscribe(key_of("p"), {});
    ASSERT_EQ(kept.feeds.size(), 1u);
    EXPECT_TRUE(first.replay.empty());
    kept.feeds[0].send_and_cache(snapshot(1));
    kept.feeds[0].send_and_cache(WireBindingDataEvent::of(Type::WorkerStopped));
    kept.feeds[0].send_and_cache(WireBindingDataEvent::of(Type::LiveIdle));
    const std::vector<WireBindingDataEvent> live = {snapshot(1), WireBindingDataEvent::of(Type::WorkerStopped),
                                                    WireBindingDataEvent::of(Type::LiveIdle)};
    EXPECT_EQ(drain(first.events), live);

    auto second = manager.subscribe(key_of("p"), {});
    EXPECT_EQ(kept.feeds.size(), 1u) << "joined, not started again";
    // LiveIdle reached the first subscriber live but is absent here: the replay is the cached
    // state, not a log of what was sent.
    const std::vector<WireBindingDataEvent> replay = {snapshot(1), WireBindingDataEvent::of(Type::WorkerStopped)};
    EXPECT_EQ(second.replay, replay);
    EXPECT_TRUE(drain(second.events).empty()) << "the replay is not sent on the channel as well";
    EXPECT_TRUE(drain(first.events).empty()) << "the first subscriber has had all of it";

    // Later events reach both, once each.
    kept.feeds[0].send_and_cache(snapshot(2));
    EXPECT_EQ(drain(first.events), std::vector{snapshot(2)});
    EXPECT_EQ(drain(second.events), std::vector{snapshot(2)});

    // Another offset, or the project id written otherwise, is another feed.
    auto paged = manager.subscribe(key_of("p", 10), {});
    auto upper = manager.subscribe(key_of("P"), {});
    EXPECT_EQ(kept.feeds.size(), 3u);
    EXPECT_TRUE(paged.replay.empty());
    EXPECT_TRUE(upper.replay.empty());
    EXPECT_TRUE(drain(paged.events).empty());
    EXPECT_TRUE(drain(upper.events).empty());
}

// Data equal to the last snapshot is not sent again, unless a status came
// between them (the worker stopped and runs again with the same data).
TEST(BindingDataSubscriptionManager, ASnapshotThatRepeatsTheLastOneIsNotSent) {
    KeptFeeds kept;
    BindingDataSubscriptionManager manager(SubscriptionConfig{}, kept.starter());
    auto rx = manager.subscribe(key_of("p"), {});
    const Feed& feed = kept.feeds.at(0);
    EXPECT_TRUE(feed.send_and_cache(snapshot(1)));
    EXPECT_FALSE(feed.send_and_cache(snapshot(1)));
    // LiveIdle leaves the remembered snapshot in force, while WorkerStopped below resets it, so
    // snapshot(2) passes a second time. Of the eight sends, five reach the channel.
    feed.send_and_cache(WireBindingDataEvent::of(Type::LiveIdle));
    EXPECT_FALSE(feed.send_and_cache(snapshot(1))) << "live_idle says nothing changed";
    EXPECT_TRUE(feed.send_and_cache(snapshot(2)));
    feed.send_and_cache(WireBindingDataEvent::of(Type::WorkerStopped));
    EXPECT_TRUE(feed.send_and_cache(snapshot(2)));
    EXPECT_FALSE(feed.send_and_cache(snapshot(2)));
    EXPECT_EQ(drain(rx.events),
              (std::vector{snapshot(1), WireBindingDataEvent::of(Type::LiveIdle), snapshot(2),
                           WireBindingDataEvent::of(Type::WorkerStopped), snapshot(2)}));
}

TEST(BindingDataSubscriptionManager, AnEndedFeedLeavesTheMapAndClosesItsSubscribers) {
    KeptFeeds kept;
    BindingDataSubscriptionManager manager(SubscriptionConfig{}, kept.starter());
    auto rx = manager.subscribe(key_of("p"), {});
    ASSERT_TRUE(manager.has_feed(key_of("p")));
    kept.feeds[0].send_and_cache(snapshot(1));
    // Destroys the only Feed, which must remove the key and close the channel without any call on
    // the manager.
    kept.feeds.clear();
    EXPECT_FALSE(manager.has_feed(key_of("p")));
    bool closed = false;
    EXPECT_EQ(drain(rx.events, &closed), std::vector{snapshot(1)}) << "what was buffered is still read";
    EXPECT_TRUE(closed);

    // The next subscription starts a fresh feed with nothing to replay.
    auto again = manager.subscribe(key_of("p"), {});
    ASSERT_EQ(kept.feeds.size(), 1u);
    EXPECT_TRUE(again.replay.empty());
    EXPECT_TRUE(drain(again.events).empty());
}

TEST(BindingDataSubscriptionManager, WithoutBindingInspectionAFeedSaysWorkerStoppedAndEnds) {
    auto manager = BindingDataSubscriptionManager::with_config(SubscriptionConfig{});
    auto rx = manager->subscribe(key_of("p"), {});
    bool closed = false;
    // drain does not wait, so the event and the close must both be in place by the time subscribe
    // returns.
    EXPECT_EQ(drain(rx.events, &closed), std::vector{WireBindingDataEvent::of(Type::WorkerStopped)});
    EXPECT_TRUE(closed);
    EXPECT_FALSE(manager->has_feed(key_of("p")));
}

} // namespace
} // namespace tolvex::bindings
