#include "core/daemon/reconnect.hpp"

#include "daemon_test_util.hpp"
#include "support/fake_daemon.hpp"
#include "support/tmp_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

namespace tolvex::daemon {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using testing::run;

// Records every call in order, as text.
class RecordingObserver final : public StreamLifecycleObserver {
public:
    void on_connected() override { calls.push_back("connected"); }
    void on_disconnected(std::string_view reason) override { calls.push_back("disconnected: " + std::string(reason)); }
    void on_reconnecting(std::uint32_t attempt) override { calls.push_back("reconnecting " + std::to_string(attempt)); }
    std::vector<std::string> calls;
};

ClientError lost() {
    return ClientError(ClientError::Disconnected{});
}

std::optional<nanoseconds> retry_delay(const ReconnectDecision& d) {
    if (const auto* r = std::get_if<ReconnectDecision::Retry>(&d.value)) {
        return r->delay;
    }
    return std::nullopt;
}

TEST(DaemonReconnect, FollowModeBackoffTable) {
    const auto policy = ReconnectPolicy::backoff(10, 500ms, 10s);
    RecordingObserver observer;
    std::uint32_t attempts = 0;
    const std::vector<nanoseconds> expected = {500ms, 1s, 2s, 4s, 8s, 10s, 10s, 10s, 10s, 10s};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        auto d = decide_next(policy, attempts, &observer, lost());
        EXPECT_EQ(retry_delay(d), expected[i]) << "attempt " << i + 1;
        EXPECT_EQ(attempts, i + 1);
        EXPECT_EQ(observer.calls.back(), "reconnecting " + std::to_string(i + 1));
    }
    const auto calls_before = observer.calls.size();
    auto last = decide_next(policy, attempts, &observer, lost());
    const auto* give_up = std::get_if<ReconnectDecision::GiveUp>(&last.value);
    ASSERT_NE(give_up, nullptr);
    EXPECT_EQ(give_up->error.attempts(), 10u);
    EXPECT_EQ(give_up->error.display(), "daemon unreachable after 10 reconnect attempt(s): connection lost");
    EXPECT_EQ(attempts, 11u);
    EXPECT_EQ(observer.calls.size(), calls_before) << "no observer call when giving up";
}

TEST(DaemonReconnect, EdgesOfTheDecision) {
    RecordingObserver observer;
    {
        std::uint32_t attempts = 3;
        auto d = decide_next(ReconnectPolicy::never(), attempts, &observer, lost());
        EXPECT_TRUE(std::holds_alternative<ReconnectDecision::Stop>(d.value));
        EXPECT_EQ(attempts, 3u);
        EXPECT_TRUE(observer.calls.empty());
    }
    {
        std::uint32_t attempts = 0;
        auto d = decide_next(ReconnectPolicy::backoff(0, 500ms, 10s), attempts, &observer,
                             ClientError(ClientError::ConnectionFailed{}));
        const auto* give_up = std::get_if<ReconnectDecision::GiveUp>(&d.value);
        ASSERT_NE(give_up, nullptr);
        EXPECT_EQ(give_up->error.display(),
                  "daemon unreachable after 0 reconnect attempt(s): daemon not running and could not be started");
        EXPECT_EQ(attempts, 1u);
        EXPECT_TRUE(observer.calls.empty());
    }
    {
        // n = 41: the factor stops at 4,294,967,295.
        std::uint32_t attempts = 40;
        EXPECT_EQ(retry_delay(decide_next(ReconnectPolicy::backoff(100, 500ms, 10s), attempts, nullptr, lost())), 10s);
        attempts = 40;
        EXPECT_EQ(retry_delay(decide_next(ReconnectPolicy::backoff(100, 1ns, nanoseconds::max()), attempts, nullptr, lost())),
                  nanoseconds(4'294'967'295LL));
    }
    {
        // A product beyond any duration waits the longest delay.
        std::uint32_t attempts = 63;
        EXPECT_EQ(retry_delay(decide_next(ReconnectPolicy::backoff(100, 1000h, 3s), attempts, nullptr, lost())), 3s);
        attempts = 1;
        EXPECT_EQ(retry_delay(decide_next(ReconnectPolicy::backoff(100, nanoseconds::max(), 3s), attempts, nullptr, lost())),
                  3s);
    }
}

TEST(DaemonReconnect, ReconnectsResetsTheCounterAndGivesUp) {
    test::TmpDir tmp;
    test::FakeDaemon daemon(tmp / "tolvex.sock");
    std::atomic<int> subscriptions{0};
    daemon.on("subscribe_unit_events", [&subscriptions](const test::FakeRequest& r) {
        const int n = subscriptions++;
        if (n >= 2) {
            // The daemon is going down: it hangs up on every subscriber.
            return test::FakeReply::hang_up();
        }
        auto reply = test::FakeReply::result(r, json::Value());
        json::Value params = json::Value::object();
        params["n"] = n;
        reply.lines.push_back(test::notification_line("units.event", params));
        reply.close = true;
        return reply;
    });
    auto observer = std::make_shared<RecordingObserver>();
    std::vector<std::string> consumed;
    auto result = run(run_reconnecting_stream(
        ConnectStrategy::running_only(tmp / "tolvex.sock"), StreamKind::unit_events(),
        ReconnectPolicy::backoff(2, 1ms, 5ms), observer,
        [&consumed](RpcNotification n) { consumed.push_back(n.method + json::to_compact(n.params)); }));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "daemon unreachable after 2 reconnect attempt(s): connection lost");
    EXPECT_EQ(consumed, (std::vector<std::string>{R"(units.event{"n":0})", R"(units.event{"n":1})"}));
    EXPECT_EQ(observer->calls, (std::vector<std::string>{
                                   "connected",
                                   "disconnected: connection lost",
                                   "reconnecting 1",
                                   "connected",
                                   "disconnected: connection lost",
                                   "reconnecting 1",
                                   "disconnected: connection lost",
                                   "reconnecting 2",
                                   "disconnected: connection lost",
                               }));
}

TEST(DaemonReconnect, NeverPolicyEndsQuietly) {
    test::TmpDir tmp;
    auto observer = std::make_shared<RecordingObserver>();
    auto result = run(run_reconnecting_stream(ConnectStrategy::running_only(tmp / "tolvex.sock"),
                                              StreamKind::logs(std::nullopt), ReconnectPolicy::never(), observer,
                                              nullptr));
    EXPECT_TRUE(result);
    EXPECT_EQ(observer->calls,
              std::vector<std::string>{"disconnected: daemon not running and could not be started"});
}

TEST(DaemonReconnect, SubscribesWithTheStreamsParams) {
    test::TmpDir tmp;
    test::FakeDaemon daemon(tmp / "tolvex.sock");
    daemon.on("subscribe_logs", [](const test::FakeRequest&) { return test::FakeReply::hang_up(); });
    daemon.on("subscribe_network_events", [](const test::FakeRequest&) { return test::FakeReply::hang_up(); });
    daemon.on("subscribe_binding_data", [](const test::FakeRequest&) { return test::FakeReply::hang_up(); });
    const auto id = Uuid::from_literal("11111111-2222-4333-8444-555555555555");
    json::Value query = json::Value::object();
    query["binding"] = "DB";
    for (auto kind : {StreamKind::logs(units::UnitId(id)), StreamKind::network_events(id), StreamKind::binding_data(query)}) {
        EXPECT_TRUE(run(run_reconnecting_stream(ConnectStrategy::running_only(tmp / "tolvex.sock"), kind,
                                                ReconnectPolicy::never(), nullptr, nullptr)));
    }
    auto requests = daemon.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(json::to_compact(requests[0].params), R"({"unit_id":"11111111-2222-4333-8444-555555555555"})");
    EXPECT_EQ(json::to_compact(requests[1].params), R"({"project_id":"11111111-2222-4333-8444-555555555555"})");
    EXPECT_EQ(json::to_compact(requests[2].params), R"({"binding":"DB"})");
}

} // namespace
} // namespace tolvex::daemon
