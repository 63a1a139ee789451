/*
 * Pins down the texts, codes and JSON forms that clients of the application see. The error tests
 * go through the constructors of AppError and compare the display text, the JSON-RPC code and the
 * wrapped cause. The wire tests write values to compact JSON where key order counts, and read
 * parsed JSON back to see which keys may be missing, which are skipped and which inputs are
 * refused. The filter tests also check how a log entry is matched. Most cases sit in tables, with
 * SCOPED_TRACE or a name telling which row failed.
 */
#include "core/app/errors.hpp"

#include "core/app/wire.hpp"
#include "core/base/json.hpp"
#include "core/units/failure.hpp"

#include <gtest/gtest.h>

namespace tolvex::app {
namespace {

// The first number gives the leading 16 hex digits and the second the rest, so it prints as
// 01234567-89ab-cdef-fedc-ba9876543210. Many expected strings below contain that form.
const Uuid kId = Uuid::from_u64_pair(0x0123456789abcdefULL, 0xfedcba9876543210ULL);

TEST(AppError, DisplayCodeAndCause) {
    // Errno 2 is ENOENT, shown as "No such file or directory (os error 2)". The wrapping errors
    // put their own prefix before this text and also keep the inner error as their cause.
    const AnyError inner = IoError::from_errno(2);
    struct Case {
        AppError error;
        std::string display;
        std::int32_t code;
        bool has_cause;
    };
    // A project not found and an unsupported framework share -32050; not running and not shared
    // share -32052. Already running has -32051 to itself, and the other errors in the table fall
    // back to -32000.
    const Case cases[] = {
        {AppError::project_not_found(kId), "project not found: 01234567-89ab-cdef-fedc-ba9876543210", -32050, false},
        {AppError::unsupported_framework("qwik"), "unsupported framework: qwik", -32050, false},
        {AppError::project_already_running(kId), "project already running: 01234567-89ab-cdef-fedc-ba9876543210",
         -32051, false},
        {AppError::project_not_running(kId), "project not running: 01234567-89ab-cdef-fedc-ba9876543210", -32052,
         false},
        {AppError::project_not_shared(kId), "project not shared: 01234567-89ab-cdef-fedc-ba9876543210", -32052,
         false},
        {AppError::timeout("dev server start", 30), "dev server start did not complete within 30s", -32000, false},
        {AppError::other("x"), "x", -32000, false},
        {AppError::data_dir("failed"), "data directory error: failed", -32000, false},
        {AppError::tunnel(inner), "tunnel error: No such file or directory (os error 2)", -32000, true},
        {AppError::log(inner), "log pipeline error: No such file or directory (os error 2)", -32000, true},
        {AppError::dependencies(inner), "dependency error: No such file or directory (os error 2)", -32000, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.display);
        EXPECT_EQ(c.error.display(), c.display);
        EXPECT_EQ(c.error.rpc_error_code(), c.code);
        // An assertion and not an expectation: when a cause is due but missing, the test stops
        // here before the pointer is followed below.
        ASSERT_EQ(c.error.cause() != nullptr, c.has_cause);
        if (c.has_cause) {
            EXPECT_EQ(c.error.cause()->display(), inner.display());
        }
    }
}

// The display text comes from user_message, not from the "boom" of the failure's kind. The error
// carries the whole record, and asking it for a code is itself an error: a bare code would lose
// the structured data that clients need.
TEST(AppError, UnitFailureKeepsTheRecordAndHasNoCode) {
    units::UnitFailure failure(units::FailureKind::other("boom"));
    failure.user_message = "It broke.";
    const auto error = AppError::unit_failure(failure);
    EXPECT_EQ(error.display(), "It broke.");
    ASSERT_NE(error.failure(), nullptr);
    EXPECT_EQ(*error.failure(), failure);
    EXPECT_EQ(error.cause(), nullptr);
    const auto code = error.rpc_error_code();
    // Must end the test when a code does come back, because the next check reads the error side of
    // the result.
    ASSERT_FALSE(code);
    EXPECT_EQ(code.error(),
              "AppError::UnitFailure must be intercepted by unit_failure_response before reaching rpc_error_code; "
              "route through it instead so the JSON-RPC `data` payload survives");
}

// Fills in only part of the record. The remaining fields keep their defaults, which is where the
// false, null and empty values in the expected JSON come from.
RunningProjectInfo unshared() {
    RunningProjectInfo info;
    info.project_id = kId;
    info.project_name = "shop";
    info.subdomain = "shop";
    info.port = 8787;
    info.node_version = "v20.11.1";
    info.framework_id = "vite";
    info.framework_name = "Vite";
    info.state = process::ProcessState::Running;
    return info;
}

TEST(AppWire, RunningProjectInfoWritesEveryKeyInOrder) {
    // OrderedValue keeps the order in which the keys are written, so the comparison covers order
    // as well as content. Unset optionals appear as null and are not left out.
    const auto text = json::to_compact(json::write<json::OrderedValue>(unshared()));
    EXPECT_EQ(text, "{\"project_id\":\"01234567-89ab-cdef-fedc-ba9876543210\",\"project_name\":\"shop\","
                    "\"subdomain\":\"shop\",\"port\":8787,\"upstream_https\":false,\"node_version\":\"v20.11.1\","
                    "\"framework_id\":\"vite\",\"framework_name\":\"Vite\",\"tool_version\":\"\","
                    "\"state\":\"Running\",\"network_host\":false,\"lan_ip\":null,\"share_url\":null,"
                    "\"share_status\":null,\"capture_active\":false,\"sidecar_active\":false}");
    // The way back goes through the sorted form, so reading must not depend on the order used for
    // writing.
    auto back = json::read<RunningProjectInfo>(json::to_sorted(json::write<json::OrderedValue>(unshared())));
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(*back, unshared());
}

TEST(AppWire, RunningProjectInfoReadingRules) {
    struct Case {
        const char* text;
        const char* error; // nullptr: reads; else a part of the error's text
    };
    // The first two rows differ mainly in network_host, which shows that this flag is required
    // while port, upstream_https, lan_ip and capture_active are not. The last row lacks further
    // keys too, yet the malformed id is what gets reported.
    const Case cases[] = {
        // The defaulted keys may all be missing; an extra key is skipped.
        {R"({"project_id":"01234567-89ab-cdef-fedc-ba9876543210","project_name":"a","subdomain":"a",
            "node_version":"v1.2.3","framework_id":"f","framework_name":"F","tool_version":"","state":"Stopped",
            "network_host":true,"extra":1})",
         nullptr},
        {R"({"project_id":"01234567-89ab-cdef-fedc-ba9876543210","project_name":"a","subdomain":"a",
            "node_version":"v1.2.3","framework_id":"f","framework_name":"F","tool_version":"","state":"Stopped"})",
         "missing field `network_host`"},
        {R"({"project_id":"01234567-89ab-cdef-fedc-ba9876543210","subdomain":"a","node_version":"v1.2.3",
            "framework_id":"f","framework_name":"F","tool_version":"","network_host":true})",
         "missing field `project_name`"},
        {R"({"project_id":"nope","project_name":"a"})", "a formatted UUID string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto value = json::parse(c.text);
        // Every row is valid JSON, so a refusal further down comes from reading the record and not
        // from the parser.
        ASSERT_TRUE(value);
        auto info = json::read<RunningProjectInfo>(*value);
        if (c.error == nullptr) {
            ASSERT_TRUE(info) << info.error().display();
            // These keys are absent from the row that reads, so the checks see the defaults;
            // network_host is the one given there, as true.
            EXPECT_FALSE(info->port);
            EXPECT_FALSE(info->upstream_https);
            EXPECT_FALSE(info->lan_ip);
            EXPECT_FALSE(info->capture_active);
            EXPECT_TRUE(info->network_host);
        } else {
            ASSERT_FALSE(info);
            // The text of the error (a missing field names it exactly).
            EXPECT_NE(info.error().display().find(c.error), std::string::npos) << info.error().display();
        }
    }
}

// A form without data is a bare string, and a form with data is an object whose single key names
// it. "User" as a bare string is therefore refused, as are a wrong inner key, an unknown name and
// a number. An expected nullopt means that reading must fail.
TEST(AppWire, IconSourceForms) {
    struct Case {
        const char* text;
        std::optional<IconSource> expected;
    };
    const Case cases[] = {
        {R"("Fallback")", IconSource{IconSource::Fallback{}}},
        {R"({"User":{"source_display":"x"}})", IconSource{IconSource::User{"x"}}},
        {R"({"SourceTree":{"path":"public/icon.png"}})", IconSource{IconSource::SourceTree{"public/icon.png"}}},
        {R"("User")", std::nullopt},
        {R"({"User":{"source":"x"}})", std::nullopt},
        {R"({"Other":{}})", std::nullopt},
        {R"(7)", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto value = json::parse(c.text);
        ASSERT_TRUE(value);
        auto icon = json::read<IconSource>(*value);
        ASSERT_EQ(icon.has_value(), c.expected.has_value());
        if (c.expected) {
            EXPECT_EQ(*icon, *c.expected);
            // Writing the icon again must give the very value it was read from, so both directions
            // use one form.
            EXPECT_EQ(json::write<json::Value>(*icon), *value);
        }
    }
}

TEST(AppWire, QueryUnitLogsFiltersWireForms) {
    // An empty filter still writes all its keys, as null.
    EXPECT_EQ(json::to_compact(json::write<json::OrderedValue>(QueryUnitLogsFilters{})),
              R"({"level_min":null,"since":null,"until":null,"context_kind":null,"max_entries":null})");

    // Covers three ways of saying little: a key set to null, keys left out, and an unknown key
    // that is skipped.
    auto value = json::parse(R"({"level_min":"Warn","since":"2024-05-01T12:00:00+02:00","until":null,"x":1})");
    ASSERT_TRUE(value);
    auto filters = json::read<QueryUnitLogsFilters>(*value);
    ASSERT_TRUE(filters) << filters.error().display();
    EXPECT_EQ(filters->level_min, logs::LogLevel::Warn);
    ASSERT_TRUE(filters->since);
    // The offset is folded into UTC: 12:00 at +02:00 becomes 10:00Z.
    EXPECT_EQ(filters->since->to_rfc3339(), "2024-05-01T10:00:00Z");
    EXPECT_FALSE(filters->until);

    // A value of the wrong type makes the read fail; it is not treated as if the key were absent.
    auto wrong = json::parse(R"({"max_entries":"ten"})");
    ASSERT_TRUE(wrong);
    EXPECT_FALSE(json::read<QueryUnitLogsFilters>(*wrong));
}

// The time window includes its start and excludes its end: with an entry at 10:00:00, since =
// 10:00:00 matches and until = 10:00:00 does not. The minimum level includes itself, so Info
// passes a minimum of Info but not one of Warn. The context kind is compared with its case, and an
// entry without a context never matches a filter that names one.
TEST(AppWire, QueryUnitLogsFiltersMatches) {
    const auto t = *UtcTime::parse_rfc3339("2024-05-01T10:00:00Z");
    logs::LogEntry progress = logs::LogEntry::infra(logs::LogLevel::Info, logs::LogStream::Stdout,
                                                    logs::LogOrigin::Tolvex, "x");
    progress.timestamp = t;
    progress.context = logs::LogContext{logs::LogContext::Progress{}};
    // A copy that differs only in lacking the context, so a different outcome for the same context
    // filter can have no other reason.
    logs::LogEntry plain = progress;
    plain.context.reset();

    // Starts from an empty filter and lets the callback set one field, so each row tests a single
    // condition.
    auto filters = [](auto set) {
        QueryUnitLogsFilters f;
        set(f);
        return f;
    };
    struct Case {
        const char* name;
        QueryUnitLogsFilters filters;
        // Points at the two entries above, which outlive the table.
        const logs::LogEntry* entry;
        bool matches;
    };
    const Case cases[] = {
        {"no filter", {}, &plain, true},
        {"until equal rejects", filters([&](auto& f) { f.until = t; }), &plain, false},
        {"since equal accepts", filters([&](auto& f) { f.since = t; }), &plain, true},
        {"level below minimum", filters([](auto& f) { f.level_min = logs::LogLevel::Warn; }), &plain, false},
        {"level at minimum", filters([](auto& f) { f.level_min = logs::LogLevel::Info; }), &plain, true},
        {"context kind exact", filters([](auto& f) { f.context_kind = "Progress"; }), &progress, true},
        {"context kind lower case", filters([](auto& f) { f.context_kind = "progress"; }), &progress, false},
        {"context kind without context", filters([](auto& f) { f.context_kind = "Progress"; }), &plain, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.filters.matches(*c.entry), c.matches) << c.name;
    }
}

TEST(AppWire, UninstallSummaryAllSkipped) {
    UninstallSummary summary;
    // Goes through pointers so that one loop sets the steps in place; a loop over copies would
    // leave the summary unchanged.
    for (auto* step : {&summary.proxy_stop, &summary.dns_stop, &summary.resolver_remove, &summary.ca_remove,
                       &summary.installed_cli_remove}) {
        step->value = UninstallStepOutcome::Skipped{"not installed"};
    }
    // The outcome is written flat, with its name in lower case under "state" and its reason beside
    // it. The step's value member does not show up as a level of its own.
    const auto one = R"({"state":"skipped","reason":"not installed"})";
    EXPECT_EQ(json::to_compact(json::write<json::OrderedValue>(summary)),
              std::string("{\"proxy_stop\":") + one + ",\"dns_stop\":" + one + ",\"resolver_remove\":" + one +
                  ",\"ca_remove\":" + one + ",\"installed_cli_remove\":" + one + "}");
}

} // namespace
} // namespace tolvex::app
