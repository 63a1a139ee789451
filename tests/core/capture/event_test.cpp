/*
 * Pins the JSON form and the database names of captured events, and the reading of events handed
 * in for ingestion. One hand-built event is written in both the sorted and the ordered form, so
 * value formats and key order are checked separately. Unfamiliar origin and kind names become
 * Unknown while values of the wrong JSON type still fail, and the cases hold both halves of that
 * rule. Ingested events are read one by one from parsed values and as a batch straight from text,
 * where a repeated member is an error.
 */
#include "core/capture/event.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvex::capture {
namespace {

using json::Value;

// The two ids differ, so a writer that swapped id and project_id would fail the comparisons below.
const Uuid kEventProject = Uuid::from_literal("0b7f3c1e-2a4d-4e5f-8a6b-7c8d9e0f1a2b");
const Uuid kEvent = Uuid::from_literal("1c2d3e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f");

// Returns the keys in iteration order, so one comparison covers missing keys, extra keys and their
// order.
std::vector<std::string> keys_of(const Value& v) {
    std::vector<std::string> keys;
    for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
    return keys;
}

// Leaves tab_id unset, which gives the wire test its null; the ordered test fills it in.
BrowserNetworkEvent sample_event() {
    BrowserNetworkEvent e;
    e.seq = 42;
    e.id = kEvent;
    e.project_id = kEventProject;
    e.origin = EventOrigin::BrowserNetwork;
    e.kind = EventKind::ResourceTiming;
    // The fraction is given as ".5" but written with three digits, "30.500Z", so the wire test
    // checks the writer's own format and not an echo of this text.
    e.timestamp = *UtcTime::parse_rfc3339("2024-05-01T10:20:30.5Z");
    e.payload = Value::parse(R"({"url":"/app.js","duration":12.5})");
    return e;
}

TEST(CaptureEvent, WireFormHasAllEightKeysSortedAndNullTab) {
    const Value v = to_json<Value>(sample_event());
    EXPECT_EQ(keys_of(v), (std::vector<std::string>{"id", "kind", "origin", "payload", "project_id", "seq",
                                                     "tab_id", "timestamp"}));
    EXPECT_TRUE(v.at("tab_id").is_null());
    EXPECT_EQ(v.at("origin"), "browser_network");
    EXPECT_EQ(v.at("kind"), "resource_timing");
    EXPECT_EQ(v.at("seq"), 42);
    EXPECT_EQ(v.at("id"), kEvent.to_string());
    EXPECT_EQ(v.at("project_id"), kEventProject.to_string());
    EXPECT_EQ(v.at("timestamp"), "2024-05-01T10:20:30.500Z");
    EXPECT_EQ(v.at("payload"), sample_event().payload);
}

TEST(CaptureEvent, OrderedFormKeepsDeclarationOrder) {
    auto e = sample_event();
    e.tab_id = "tab-7";
    const auto v = to_json<json::OrderedValue>(e);
    std::vector<std::string> keys;
    // Repeats the loop of keys_of because that helper takes only the sorted value type.
    for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"seq", "id", "project_id", "tab_id", "origin", "kind", "timestamp",
                                              "payload"}));
    EXPECT_EQ(v.at("tab_id"), "tab-7");
}

TEST(CaptureEvent, EnumsReadLenientlyButRefuseOtherTypes) {
    struct Case {
        const char* json;
        std::optional<EventOrigin> origin; // none: the read fails
    };
    // A name may come as a string or as a map from the name to null. The fallback to Unknown
    // covers names only: {"something_new": null} reads as Unknown, but {"browser_console": 1}
    // fails although its name is known.
    const std::vector<Case> cases = {
        {R"("caddy_access")", EventOrigin::CaddyAccess},
        {R"("browser_inspect")", EventOrigin::BrowserInspect},
        {R"("Browser_Console")", EventOrigin::Unknown}, // case-sensitive
        {R"("from_the_future")", EventOrigin::Unknown},
        {R"("unknown")", EventOrigin::Unknown},
        {R"({"browser_console": null})", EventOrigin::BrowserConsole},
        {R"({"something_new": null})", EventOrigin::Unknown},
        {"5", std::nullopt},
        {"null", std::nullopt},
        {R"({"browser_console": 1})", std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = json::read<EventOrigin>(Value::parse(c.json));
        if (c.origin) {
            // The streamed r.error() is evaluated only when the assertion fails, so a successful
            // read is never asked for its error.
            ASSERT_TRUE(r.has_value()) << c.json << ": " << r.error().display();
            EXPECT_EQ(*r, *c.origin) << c.json;
        } else {
            EXPECT_FALSE(r.has_value()) << c.json;
        }
    }
    // Kinds follow the same rules as origins: a name in the wrong letter case is Unknown, and a
    // boolean is an error.
    EXPECT_EQ(*json::read<EventKind>(Value("connection_close")), EventKind::ConnectionClose);
    EXPECT_EQ(*json::read<EventKind>(Value("FRAME")), EventKind::Unknown);
    EXPECT_EQ(json::read<EventKind>(Value(true)).error().display(),
              "invalid type: boolean `true`, expected string or map");
}

TEST(CaptureEvent, DbNamesRoundTripAndUnknownNamesFallBack) {
    // These lists are kept by hand, so a new enumerator is covered by the round trip only once it
    // is added here.
    for (auto o : {EventOrigin::CaddyAccess, EventOrigin::BrowserConsole, EventOrigin::BrowserNetwork,
                   EventOrigin::BrowserInspect, EventOrigin::Unknown}) {
        EXPECT_EQ(origin_from_db_str(as_str(o)), o);
    }
    for (auto k : {EventKind::Request, EventKind::Response, EventKind::ConsoleMessage, EventKind::Error,
                   EventKind::ConnectionOpen, EventKind::ConnectionClose, EventKind::Frame,
                   EventKind::ResourceTiming, EventKind::Unknown}) {
        EXPECT_EQ(kind_from_db_str(as_str(k)), k);
    }
    // The lookup returns an enumerator and not a result, so a partial name or an empty string
    // gives Unknown and never an error.
    EXPECT_EQ(origin_from_db_str("caddy"), EventOrigin::Unknown);
    EXPECT_EQ(kind_from_db_str(""), EventKind::Unknown);
}

TEST(CaptureEvent, IngestEventReading) {
    // Only origin and kind are required. A missing payload becomes a JSON null, while a missing id
    // or ts leaves an empty optional.
    auto minimal = json::read<IngestEvent>(Value::parse(R"({"kind":"error","origin":"browser_console"})"));
    ASSERT_TRUE(minimal.has_value()) << minimal.error().display();
    EXPECT_FALSE(minimal->id.has_value());
    EXPECT_FALSE(minimal->ts.has_value());
    EXPECT_TRUE(minimal->payload.is_null());
    EXPECT_EQ(minimal->origin, EventOrigin::BrowserConsole);
    EXPECT_EQ(minimal->kind, EventKind::Error);

    // The id is plain text here and need not be a UUID. The offset has to be applied to the time:
    // 12:20:30+02:00 equals 10:20:30Z. Neither the unfamiliar origin nor the extra member makes
    // the read fail.
    auto full = json::read<IngestEvent>(Value::parse(
        R"({"id":"abc","origin":"nowhere","kind":"frame","ts":"2024-05-01T12:20:30+02:00",
            "payload":{"preview":"hi"},"extra":[1,2,3]})"));
    ASSERT_TRUE(full.has_value()) << full.error().display();
    EXPECT_EQ(full->id, "abc");
    EXPECT_EQ(full->origin, EventOrigin::Unknown);
    EXPECT_EQ(full->ts, *UtcTime::parse_rfc3339("2024-05-01T10:20:30Z"));
    EXPECT_EQ(full->payload, Value::parse(R"({"preview":"hi"})"));

    auto nulls = json::read<IngestEvent>(
        Value::parse(R"({"id":null,"ts":null,"origin":"caddy_access","kind":"request"})"));
    ASSERT_TRUE(nulls.has_value());
    EXPECT_FALSE(nulls->id.has_value());
    EXPECT_FALSE(nulls->ts.has_value());

    // The missing origin is named even when the kind is missing too.
    EXPECT_EQ(json::read<IngestEvent>(Value::parse(R"({"payload":1})")).error().display(),
              "missing field `origin`");
    EXPECT_EQ(json::read<IngestEvent>(Value::parse(R"({"origin":"browser_console"})")).error().display(),
              "missing field `kind`");
    // "a" and "b" are acceptable as unknown names, so the failure can come only from the numeric
    // id, and in the next check only from the ts that is no timestamp.
    EXPECT_FALSE(json::read<IngestEvent>(Value::parse(R"({"origin":"a","kind":"b","id":7})")).has_value());
    EXPECT_FALSE(
        json::read<IngestEvent>(Value::parse(R"({"origin":"a","kind":"b","ts":"yesterday"})")).has_value());
}

TEST(CaptureEvent, IngestBatchFromTextRefusesRepeatedFields) {
    auto ok = parse_ingest_batch(
        R"({"events":[{"origin":"browser_console","kind":"console_message","payload":{"message":"x"}},
                      {"origin":"caddy_access","kind":"response"}]})");
    ASSERT_TRUE(ok.has_value()) << ok.error().display();
    ASSERT_EQ(ok->events.size(), 2u);
    EXPECT_EQ(ok->events[1].kind, EventKind::Response);

    // Both values of the repeated kind are valid, yet neither is picked: one bad event refuses the
    // whole batch.
    auto dup = parse_ingest_batch(R"({"events":[{"origin":"browser_console","kind":"error","kind":"frame"}]})");
    ASSERT_FALSE(dup.has_value());
    EXPECT_EQ(dup.error().display(), "duplicate field `kind`");

    // Cut-off text must fail, but its message is left open; an empty object is well-formed and
    // fails for the missing list.
    EXPECT_FALSE(parse_ingest_batch("{\"events\":").has_value());
    EXPECT_EQ(parse_ingest_batch("{}").error().display(), "missing field `events`");
}

} // namespace
} // namespace tolvex::capture
