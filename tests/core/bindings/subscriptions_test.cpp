#include "core/bindings/subscriptions.hpp"

#include "core/base/json.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tolvex::bindings {
namespace {

using Type = WireBindingDataEvent::Type;
using Receiver = rt::BroadcastReceiver<WireBindingDataEvent>;

SubscriptionKey key_of(std::string project, std::uint64_t offset = 0) {
    BindingDataQuery q;
    q.kind = BindingDataQuery::Kind::KvKeys;
    q.binding_name = "KV";
    q.offset = offset;
    q.limit = 10;
    return SubscriptionKey{std::move(project), q};
}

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
    replay.record(WireBindingDataEvent::of(Type::NotRecording));
    replay.record(WireBindingDataEvent::of(Type::LiveIdle));
    replay.record(WireBindingDataEvent::of(Type::Resync));
    replay.record(WireBindingDataEvent::of(Type::WorkerStopped));
    EXPECT_EQ(replay.clone_events(), (std::vector{snapshot(1), WireBindingDataEvent::of(Type::WorkerStopped)}));
    replay.record(snapshot(2));
    EXPECT_EQ(replay.clone_events(), std::vector{snapshot(2)});
}

TEST(BindingDataSubscriptionManager, ASecondSubscriberJoinsAndEverySubscriberGetsTheReplay) {
    KeptFeeds kept;
    BindingDataSubscriptionManager manager(SubscriptionConfig{}, kept.starter());
    auto first = manager.subscribe(key_of("p"), {});
    ASSERT_EQ(kept.feeds.size(), 1u);
    kept.feeds[0].send_and_cache(snapshot(1));
    kept.feeds[0].send_and_cache(WireBindingDataEvent::of(Type::WorkerStopped));
    kept.feeds[0].send_and_cache(WireBindingDataEvent::of(Type::LiveIdle));
    const std::vector<WireBindingDataEvent> live = {snapshot(1), WireBindingDataEvent::of(Type::WorkerStopped),
                                                    WireBindingDataEvent::of(Type::LiveIdle)};
    EXPECT_EQ(drain(first), live);

    auto second = manager.subscribe(key_of("p"), {});
    EXPECT_EQ(kept.feeds.size(), 1u) << "joined, not started again";
    const std::vector<WireBindingDataEvent> replay = {snapshot(1), WireBindingDataEvent::of(Type::WorkerStopped)};
    EXPECT_EQ(drain(second), replay);
    EXPECT_EQ(drain(first), replay);

    // Another offset, or the project id written otherwise, is another feed.
    auto paged = manager.subscribe(key_of("p", 10), {});
    auto upper = manager.subscribe(key_of("P"), {});
    EXPECT_EQ(kept.feeds.size(), 3u);
    EXPECT_TRUE(drain(paged).empty());
    EXPECT_TRUE(drain(upper).empty());
}

TEST(BindingDataSubscriptionManager, AnEndedFeedLeavesTheMapAndClosesItsSubscribers) {
    KeptFeeds kept;
    BindingDataSubscriptionManager manager(SubscriptionConfig{}, kept.starter());
    auto rx = manager.subscribe(key_of("p"), {});
    ASSERT_TRUE(manager.has_feed(key_of("p")));
    kept.feeds[0].send_and_cache(snapshot(1));
    kept.feeds.clear();
    EXPECT_FALSE(manager.has_feed(key_of("p")));
    bool closed = false;
    EXPECT_EQ(drain(rx, &closed), std::vector{snapshot(1)}) << "what was buffered is still read";
    EXPECT_TRUE(closed);

    // The next subscription starts a fresh feed with nothing to replay.
    auto again = manager.subscribe(key_of("p"), {});
    ASSERT_EQ(kept.feeds.size(), 1u);
    EXPECT_TRUE(drain(again).empty());
}

TEST(BindingDataSubscriptionManager, WithoutBindingInspectionAFeedSaysWorkerStoppedAndEnds) {
    auto manager = BindingDataSubscriptionManager::with_config(SubscriptionConfig{});
    auto rx = manager->subscribe(key_of("p"), {});
    bool closed = false;
    EXPECT_EQ(drain(rx, &closed), std::vector{WireBindingDataEvent::of(Type::WorkerStopped)});
    EXPECT_TRUE(closed);
    EXPECT_FALSE(manager->has_feed(key_of("p")));
}

} // namespace
} // namespace tolvex::bindings
