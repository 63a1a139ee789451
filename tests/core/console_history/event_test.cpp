#include "core/console_history/event.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvex::console_history {
namespace {

using json::Value;

TEST(ConsoleHistoryEvent, WireFormHasSortedKeysAndEnumTexts) {
    auto e = ConsoleEvent::make(ConsoleEventKind::QueueDelivery, "jobs", Value::parse(R"({"threw":true})"));
    e.outcome = ConsoleOutcome::Failed;
    e.timestamp = *UtcTime::parse_rfc3339("2024-02-03T04:05:06Z");
    const Value v = to_json<Value>(e);
    std::vector<std::string> keys;
    for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "kind", "outcome", "payload", "project_id", "seq", "subject",
                                              "timestamp"}));
    EXPECT_EQ(v.at("kind"), "queue_delivery");
    EXPECT_EQ(v.at("outcome"), "failed");
    EXPECT_EQ(v.at("subject"), "jobs");
    EXPECT_EQ(v.at("seq"), 0);
    EXPECT_EQ(v.at("project_id"), "00000000-0000-0000-0000-000000000000");
    EXPECT_EQ(v.at("timestamp"), "2024-02-03T04:05:06Z");
    EXPECT_EQ(v.at("payload"), Value::parse(R"({"threw":true})"));
}

TEST(ConsoleHistoryEvent, MakeGivesAFreshTimeOrderedEvent) {
    const auto before = UtcTime::now();
    auto a = ConsoleEvent::make(ConsoleEventKind::QueueDelivery, "", Value());
    auto b = ConsoleEvent::make(ConsoleEventKind::Unknown, "q", Value(1));
    EXPECT_EQ(a.id.version(), 7);
    EXPECT_LT(a.id, b.id);
    EXPECT_EQ(a.seq, 0);
    EXPECT_TRUE(a.project_id.is_nil());
    EXPECT_EQ(a.outcome, ConsoleOutcome::Ok);
    EXPECT_GE(a.timestamp, before);
}

TEST(ConsoleHistoryEvent, NamesReadLeniently) {
    EXPECT_EQ(kind_from_db_str("queue_delivery"), ConsoleEventKind::QueueDelivery);
    EXPECT_EQ(kind_from_db_str("Queue_Delivery"), ConsoleEventKind::Unknown);
    EXPECT_EQ(outcome_from_db_str("failed"), ConsoleOutcome::Failed);
    EXPECT_EQ(outcome_from_db_str("retried"), ConsoleOutcome::Unknown);
    EXPECT_EQ(*json::read<ConsoleOutcome>(Value("ok")), ConsoleOutcome::Ok);
    EXPECT_EQ(*json::read<ConsoleOutcome>(Value("later")), ConsoleOutcome::Unknown);
    EXPECT_EQ(*json::read<ConsoleEventKind>(Value::parse(R"({"queue_delivery":null})")),
              ConsoleEventKind::QueueDelivery);
    EXPECT_FALSE(json::read<ConsoleEventKind>(Value(3)).has_value());
}

} // namespace
} // namespace tolvex::console_history
