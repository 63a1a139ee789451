// The helper's log lines as daemon log entries, and the cursor of the
// fetches.

#include "core/helper_bridge/log_ingest.hpp"

#include "core/helper_bridge/bootstrap.hpp"
#include "core/units/registry_test_util.hpp"
#include "support/fake_helper_bridge.hpp"

#include <gtest/gtest.h>

namespace tolvex::helper_bridge {
namespace {

TEST(HelperLogIngest, LinesBecomeEntriesOfTheHelperUnit) {
    const auto entries = parse_helper_log_batch(
        "{\"ts\":\"2026-01-02T03:04:05.678Z\",\"level\":\"info\",\"message\":\"ping\"}\n"
        "not json\r\n"
        "   \n"
        "{\"ts\":\"2026-01-02T03:04:06Z\",\"level\":\"fault\",\"message\":\"token=abcdefabcdefabcdefabcdef\"}\n"
        "{\"ts\":\"2026-01-02T03:04:07Z\",\"level\":3,\"message\":\"x\"}\n"
        "{\"ts\":\"2026-01-02T03:04:07Z\",\"level\":\"info\"}\n"
        "{\"ts\":\"yesterday\",\"level\":\"info\",\"message\":\"x\"}",
        kHelperBootstrapUnitId);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].timestamp, UtcTime::parse_rfc3339("2026-01-02T03:04:05.678Z").value());
    EXPECT_EQ(entries[0].project_id, kHelperBootstrapUnitId.uuid());
    EXPECT_EQ(entries[0].project_name, "System Helper");
    EXPECT_EQ(entries[0].origin, logs::LogOrigin::Helper);
    EXPECT_EQ(entries[0].stream, logs::LogStream::Stdout);
    EXPECT_EQ(entries[0].message, "ping");
    EXPECT_EQ(entries[1].level, logs::LogLevel::Fatal);

    const std::pair<const char*, logs::LogLevel> levels[] = {
        {"debug", logs::LogLevel::Debug}, {"info", logs::LogLevel::Info},   {"notice", logs::LogLevel::Info},
        {"error", logs::LogLevel::Error}, {"fault", logs::LogLevel::Fatal}, {"Error", logs::LogLevel::Info},
    };
    for (const auto& [name, level] : levels) {
        const auto one = parse_helper_log_batch(
            std::string("{\"ts\":\"2026-01-02T03:04:05Z\",\"level\":\"") + name + "\",\"message\":\"m\"}",
            kHelperBootstrapUnitId);
        ASSERT_EQ(one.size(), 1u) << name;
        EXPECT_EQ(one[0].level, level) << name;
    }
}

TEST(HelperLogIngest, TheCursorFollowsTheNewestEntryAndStaysOnFailure) {
    boost::asio::io_context io;
    auto bridge = std::make_shared<test::FakeHelperBridge>();
    auto [tx, rx] = rt::channel<logs::LogEntry>(16);
    const UtcTime start = UtcTime::parse_rfc3339("2026-01-02T00:00:00Z").value();

    // Only this daemon's uid's lines are taken; the cursor passes the others.
    bridge->set_logs("{\"ts\":\"2026-01-02T03:04:05.678Z\",\"level\":\"info\",\"message\":\"a\",\"uid\":1500}\n"
                     "{\"ts\":\"2026-01-02T01:00:00Z\",\"level\":\"info\",\"message\":\"b\",\"uid\":1500}\n"
                     "{\"ts\":\"2026-01-02T02:00:00Z\",\"level\":\"info\",\"message\":\"c\",\"uid\":1501}\n"
                     "{\"ts\":\"2026-01-02T02:00:01Z\",\"level\":\"info\",\"message\":\"d\"}\n"
                     "{\"ts\":\"2026-01-02T02:00:02Z\",\"level\":\"info\",\"message\":\"e\",\"uid\":1501,\"uid\":1500}\n");
    const UtcTime next = *test::drive(io, ingest_once(*bridge, tx, kHelperBootstrapUnitId, start, 1500));
    EXPECT_EQ(next.to_rfc3339_numeric_offset(), "2026-01-02T03:04:05.678+00:00");
    EXPECT_EQ(bridge->calls().back(), "fetch_helper_logs(2026-01-02T00:00:00+00:00)");

    bridge->set_logs("");
    EXPECT_EQ(*test::drive(io, ingest_once(*bridge, tx, kHelperBootstrapUnitId, next, 1500)), next);
    bridge->refuse(HelperBridgeError::unavailable("gone"));
    EXPECT_EQ(*test::drive(io, ingest_once(*bridge, tx, kHelperBootstrapUnitId, next, 1500)), next);
    std::vector<std::string> received;
    while (auto entry = rx.try_recv()) {
        received.push_back(entry->message);
    }
    EXPECT_EQ(received, (std::vector<std::string>{"a", "b"}));
}

} // namespace
} // namespace tolvex::helper_bridge
