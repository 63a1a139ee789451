#include "core/queues/drain.hpp"

#include "core/runtime/test_util.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <set>

namespace tolvex::queues {
namespace {

using console_history::ConsoleEventKind;
using console_history::ConsoleOutcome;
using json::Value;

TEST(QueueDrain, ParsesAnswers) {
    auto full = parse_drained(Value::parse(R"({"ok":true,"seq":3,"boot":"b1","dropped":2,"events":[
        {"seq":3,"queue":"jobs","messages":[{"id":"m1","timestamp":1,"body":"x","attempts":1}],"threw":true},
        {"seq":2,"threw":"maybe"},
        {"queue":"mail","threw":false},
        7]})"));
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(full->seq, 3);
    EXPECT_EQ(full->boot, "b1");
    EXPECT_EQ(full->dropped, 2u);
    ASSERT_EQ(full->events.size(), 4u);
    const auto& first = full->events[0];
    EXPECT_EQ(first.kind, ConsoleEventKind::QueueDelivery);
    EXPECT_EQ(first.outcome, ConsoleOutcome::Failed);
    EXPECT_EQ(first.subject, "jobs");
    EXPECT_EQ(first.payload.at("messages").at(0).at("id"), "m1") << "the whole element is the payload";
    EXPECT_EQ(first.seq, 0);
    EXPECT_TRUE(first.project_id.is_nil());
    EXPECT_EQ(first.id.version(), 7);
    EXPECT_EQ(full->events[1].outcome, ConsoleOutcome::Unknown);
    EXPECT_EQ(full->events[1].subject, "");
    EXPECT_EQ(full->events[2].outcome, ConsoleOutcome::Ok);
    EXPECT_EQ(full->events[3].payload, 7);

    auto bare = parse_drained(Value::parse(R"({"seq":3,"events":[]})"));
    ASSERT_TRUE(bare.has_value());
    EXPECT_FALSE(bare->boot.has_value());
    EXPECT_EQ(bare->dropped, 0u);

    auto negative = parse_drained(Value::parse(R"({"seq":-4,"dropped":-1,"boot":5,"events":{}})"));
    ASSERT_TRUE(negative.has_value());
    EXPECT_EQ(negative->seq, -4);
    EXPECT_EQ(negative->dropped, 0u);
    EXPECT_FALSE(negative->boot.has_value());
    EXPECT_TRUE(negative->events.empty());

    for (const char* bad : {R"({"seq":2.5})", R"({"seq":"3"})", R"({"ok":false,"error":"nope"})",
                            R"({"seq":18446744073709551615})", R"([1])", R"(null)"}) {
        EXPECT_FALSE(parse_drained(Value::parse(bad)).has_value()) << bad;
    }
}

TEST(QueueDrain, RequestBodyCarriesSinceAndBoot) {
    DrainTarget t;
    t.since = 12;
    EXPECT_EQ(drain_request_body(t), Value::parse(R"({"since":12})"));
    t.boot = "b7";
    EXPECT_EQ(drain_request_body(t), Value::parse(R"({"since":12,"boot":"b7"})"));
}

// A fake sidecar client: each port answers after its own delay; port 999
// never answers within its (simulated) time limit, port 998 answers with
// something that is not a drain answer.
struct FakeSidecars {
    int in_flight = 0;
    int max_in_flight = 0;
    std::vector<std::uint16_t> seen_ports;
    std::vector<Value> bodies;
};

rt::Awaitable<std::optional<Value>> fake_answer(std::shared_ptr<FakeSidecars> state, std::uint16_t port,
                                                std::string token, std::string path, Value body) {
    EXPECT_EQ(path, "queue-events");
    EXPECT_EQ(token, "tok-" + std::to_string(port));
    ++state->in_flight;
    state->max_in_flight = std::max(state->max_in_flight, state->in_flight);
    state->seen_ports.push_back(port);
    state->bodies.push_back(body);
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    timer.expires_after(std::chrono::milliseconds(port == 999 ? 50 : (port % 3) * 2));
    co_await timer.async_wait(boost::asio::use_awaitable);
    --state->in_flight;
    if (port == 999) {
        co_return std::nullopt; // the client's time limit ran out
    }
    if (port == 998) {
        co_return Value::parse(R"({"ok":false,"error":"bad token"})");
    }
    Value answer = Value::object();
    answer["ok"] = true;
    answer["seq"] = static_cast<std::int64_t>(port);
    answer["events"] = Value::array();
    co_return answer;
}

SidecarPost fake_post(std::shared_ptr<FakeSidecars> state) {
    return [state](std::uint16_t port, std::string token, std::string path, Value body) {
        return fake_answer(state, port, std::move(token), std::move(path), std::move(body));
    };
}

TEST(QueueDrain, DrainsAtMostEightAtATimeAndLeavesOutFailures) {
    boost::asio::io_context io;
    auto state = std::make_shared<FakeSidecars>();
    std::vector<DrainTarget> targets;
    for (std::uint16_t port = 100; port < 118; ++port) {
        targets.push_back(DrainTarget{Uuid::from_u64_pair(0, port), port, "tok-" + std::to_string(port), 5,
                                      std::nullopt});
    }
    targets.push_back(DrainTarget{Uuid::from_u64_pair(0, 999), 999, "tok-999", 0, std::string("b")});
    targets.push_back(DrainTarget{Uuid::from_u64_pair(0, 998), 998, "tok-998", 0, std::nullopt});

    auto results = rt::testing::run_to_end(io, drain_targets(fake_post(state), targets));

    EXPECT_EQ(state->seen_ports.size(), 20u) << "every target was asked";
    EXPECT_LE(state->max_in_flight, 8);
    EXPECT_EQ(state->max_in_flight, 8) << "and the drains did overlap";
    ASSERT_EQ(results.size(), 18u);
    std::set<Uuid> projects;
    for (const auto& [project, drained] : results) {
        projects.insert(project);
        EXPECT_EQ(Uuid::from_u64_pair(0, static_cast<std::uint64_t>(drained.seq)), project);
    }
    EXPECT_EQ(projects.size(), 18u);
    EXPECT_FALSE(projects.contains(Uuid::from_u64_pair(0, 999)));
    EXPECT_FALSE(projects.contains(Uuid::from_u64_pair(0, 998)));
    const auto with_boot = std::find(state->seen_ports.begin(), state->seen_ports.end(), 999);
    ASSERT_NE(with_boot, state->seen_ports.end());
    EXPECT_EQ(state->bodies[static_cast<std::size_t>(with_boot - state->seen_ports.begin())],
              Value::parse(R"({"since":0,"boot":"b"})"));
}

TEST(QueueDrain, NoTargetsNoRequests) {
    boost::asio::io_context io;
    auto state = std::make_shared<FakeSidecars>();
    EXPECT_TRUE(rt::testing::run_to_end(io, drain_targets(fake_post(state), {})).empty());
    EXPECT_TRUE(state->seen_ports.empty());
}

} // namespace
} // namespace tolvex::queues
