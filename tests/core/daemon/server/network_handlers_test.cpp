/*
 * Drives the network-history and source-frame methods as requests to a ServedApp, so each check
 * covers parameter parsing, the handler and the answer together. The first test puts 1300 events
 * straight into the event store, then pages, filters, fetches and at last clears them; its counts
 * all rest on that one insert. The second puts a plain HTTP server in the place of a project's dev
 * server and reads its hit counts to tell a kept source map from one fetched again. Rows, sidecar
 * and requests meet under one project id, which query() adds to the parameters.
 */
#include "core/app/app.hpp"
#include "core/base/json.hpp"
#include "core/capture/event.hpp"
#include "core/capture/store.hpp"
#include "scripted_sidecar.hpp"
#include "served_app.hpp"
#include "support/plain_http_server.hpp"
#include "support/stderr_capture.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvex::daemon {
namespace {

using capture::BrowserNetworkEvent;
using capture::EventKind;
using capture::EventOrigin;
using testing::ServedApp;
using testing::rpc_answer_text;

const Uuid kProject = Uuid::from_u64_pair(0x4000, 1);

// The seqs of a page, in the order answered.
std::vector<std::int64_t> seqs_of(const json::Value& page) {
    std::vector<std::int64_t> out;
    for (const auto& e : page) {
        out.push_back(e["seq"].get<std::int64_t>());
    }
    return out;
}

// The text must be a JSON object, since value() is taken from the parse without a check. Checks
// for a missing project_id build their parameters without this helper.
json::Value query(std::string_view filters) {
    auto params = json::parse(filters).value();
    params["project_id"] = kProject.to_string();
    return params;
}

TEST(NetworkHandlers, PagesFiltersAndClearsTheCapturedHistory) {
    // Declared before the app so that it is destroyed after it and covers the app's shutdown too.
    test::StderrCapture err;
    ServedApp s;
    ASSERT_TRUE(s.ready());
    // 1300 events: every tenth one a console message of tab "t1" carrying 50%.
    std::vector<BrowserNetworkEvent> rows;
    // The count exceeds both the default page (200) and the largest one (1000). The console rows
    // are i = 0, 10, ..., 1290, which makes 130 of them and leaves 1170 network rows, still more
    // than one page can hold.
    for (int i = 0; i < 1300; ++i) {
        BrowserNetworkEvent e;
        e.id = Uuid::from_u64_pair(0x5000, static_cast<std::uint64_t>(i));
        e.project_id = kProject;
        const bool console = i % 10 == 0;
        e.origin = console ? EventOrigin::BrowserConsole : EventOrigin::BrowserNetwork;
        e.kind = console ? EventKind::ConsoleMessage : EventKind::Request;
        e.tab_id = console ? std::optional<std::string>("t1") : std::nullopt;
        // Time rises by one nanosecond per row, so order by time and order of insertion agree.
        e.timestamp = UtcTime::from_unix_nanos(1'700'000'000'000'000'000 + i);
        // Both payloads hold a character that SQL LIKE treats as a wildcard; the search checks
        // below depend on it.
        e.payload = console ? json::Value::object({{"message", "50% done"}}) : json::Value::object({{"url", "/a_b"}});
        rows.push_back(std::move(e));
    }
    ASSERT_TRUE(s.wait(s.tolvex().event_store().insert(kProject, rows)));

    // A refused request is recorded as a failure and read as an empty page, so a check that
    // expects 0 rows cannot pass because of an error.
    auto page = [&](std::string_view filters) {
        auto answer = s.request("query_network_events", query(filters));
        EXPECT_TRUE(answer) << rpc_answer_text(answer);
        return answer ? *answer : json::Value::array();
    };
    EXPECT_EQ(page("{}").size(), 200u);
    // A limit outside the range is brought to its nearest end, not refused: 0 becomes 1 and 5000
    // becomes 1000.
    EXPECT_EQ(page(R"({"limit":0})").size(), 1u);
    EXPECT_EQ(page(R"({"limit":5000})").size(), 1000u);
    const auto first = seqs_of(page(R"({"limit":3})"));
    // Seqs count up from 1 in insertion order and pages run newest first, so the last of the 1300
    // rows leads.
    EXPECT_EQ(first, (std::vector<std::int64_t>{1300, 1299, 1298}));
    // before_seq is exclusive: passing the last seq of one page (1298) starts the next at 1297,
    // with no row repeated or skipped.
    EXPECT_EQ(seqs_of(page(R"({"limit":3,"before_seq":1298})")), (std::vector<std::int64_t>{1297, 1296, 1295}));
    EXPECT_EQ(page(R"({"origins":["browser_console"],"limit":1000})").size(), 130u);
    EXPECT_EQ(page(R"({"origins":[],"kinds":[],"search":""})").size(), 200u);
    EXPECT_EQ(page(R"({"tab_id":"t1","limit":1000})").size(), 130u);
    EXPECT_EQ(page(R"({"tab_id":"","limit":1000})").size(), 0u);
    // "%" and "_" are matched as themselves.
    EXPECT_EQ(page(R"({"search":"50%","limit":1000})").size(), 130u);
    // All 1170 network rows match; the page limit cuts them to 1000.
    EXPECT_EQ(page(R"({"search":"a_b","limit":1000})").size(), 1000u);
    // As a LIKE pattern "a%b" would match "/a_b", and "5_%" would match "50% done"; 0 rows shows
    // that both are escaped.
    EXPECT_EQ(page(R"({"search":"a%b","limit":1000})").size(), 0u);
    EXPECT_EQ(page(R"({"search":"5_%","limit":1000})").size(), 0u);

    // A filter of the wrong form is refused by name, never dropped silently.
    const auto bad_limit = rpc_answer_text(s.request("query_network_events", query(R"({"limit":-1})")));
    // Just the start is compared, because the rest is the detail of the parse error.
    EXPECT_TRUE(bad_limit.starts_with("[-32602] query_network_events: limit is malformed: ")) << bad_limit;
    const auto bad_origins =
        rpc_answer_text(s.request("query_network_events", query(R"({"origins":"browser_console"})")));
    EXPECT_TRUE(bad_origins.starts_with("[-32602] query_network_events: origins is malformed: ")) << bad_origins;
    EXPECT_EQ(rpc_answer_text(s.request("query_network_events", json::Value::object())),
              "[-32602] missing param: project_id");

    // Row 10 is a console row (10 % 10 == 0), so it has both a message and a tab id to check.
    auto one = s.request("get_network_event", json::Value::object({{"project_id", kProject.to_string()},
                                                                   {"id", rows[10].id.to_string()}}));
    ASSERT_TRUE(one) << rpc_answer_text(one);
    EXPECT_EQ((*one)["payload"]["message"], "50% done");
    EXPECT_EQ((*one)["tab_id"], "t1");
    // An id that is not stored is answered with null, not with an error.
    EXPECT_EQ(rpc_answer_text(s.request("get_network_event",
                                            json::Value::object({{"project_id", kProject.to_string()},
                                                                 {"id", Uuid::from_u64_pair(9, 9).to_string()}}))),
              "null");

    const auto clear = json::Value::object({{"project_id", kProject.to_string()}});
    // The answer is the number of rows removed, so clearing an empty history succeeds with 0.
    EXPECT_EQ(rpc_answer_text(s.request("clear_network_events", clear)), "1300");
    EXPECT_EQ(rpc_answer_text(s.request("clear_network_events", clear)), "0");
    EXPECT_EQ(page("{}").size(), 0u);
}

// Generated line 1: column 0 maps to src/app.ts 1:1, column 9 to
// src/app.ts 3:5 named "main", column 20 to no source.
constexpr const char* kFrameMap =
    R"({"version":3,"sources":["src/app.ts"],"names":["main"],"mappings":"AAAA,SAEIA,W"})";

TEST(NetworkHandlers, ResolvesSourceFramesThroughTheRunningDevServer) {
    test::StderrCapture err;
    test::PlainHttpServer dev;
    dev.route("/src/index.js.map", {200, kFrameMap});
    ServedApp s;
    ASSERT_TRUE(s.ready());
    auto frame = [&](std::string_view params) {
        return rpc_answer_text(s.request("resolve_source_frame", query(params)));
    };

    EXPECT_EQ(frame(R"({"line":1})"), "[-32602] missing param: file");
    // A file of the wrong type is reported in the same words as an absent one.
    EXPECT_EQ(frame(R"({"file":7})"), "[-32602] missing param: file");
    EXPECT_EQ(rpc_answer_text(s.request("resolve_source_frame", json::parse(R"({"file":"/a.js"})").value())),
              "[-32602] missing param: project_id");
    // Not running: null, and the dev server is never asked.
    EXPECT_EQ(frame(R"({"file":"/src/index.js","line":1,"column":10})"), "null");
    EXPECT_EQ(dev.total_requests(), 0);

    s.with_app([&](app::Tolvex& tolvex) { testing::run_with_sidecar(tolvex, kProject, dev.port(), std::nullopt); });
    // Whatever host a full URL names, the map comes from the project's own
    // port, its query string dropped.
    const std::string main_frame = R"({"column":5,"line":3,"name":"main","source":"src/app.ts"})";
    // Requested columns count from 1 and the map's from 0: column 10 is generated column 9, where
    // the "main" segment begins, and column 12 lies inside that segment.
    EXPECT_EQ(frame(R"({"file":"http://example.test:1234/src/index.js?v=3","line":1,"column":10})"), main_frame);
    EXPECT_EQ(frame(R"({"file":"/src/index.js","line":1,"column":12})"), main_frame);
    EXPECT_EQ(dev.hits("/src/index.js.map"), 1) << "a found map is kept";
    // Positions that are not non-negative integers read as 0, which is 1.
    const std::string first_frame = R"({"column":1,"line":1,"name":null,"source":"src/app.ts"})";
    for (const char* position : {R"("line":0,"column":0)", R"("line":-3,"column":-1)", R"("line":1.5,"column":"9")",
                                 R"("line":null)", ""}) {
        EXPECT_EQ(frame(std::string(R"({"file":"/src/index.js")") + (*position ? "," : "") + position + "}"),
                  first_frame)
            << position;
    }
    EXPECT_EQ(dev.hits("/src/index.js.map"), 1);

    // No map: null, and the next request asks again.
    EXPECT_EQ(frame(R"({"file":"/missing.js"})"), "null");
    EXPECT_EQ(frame(R"({"file":"/missing.js"})"), "null");
    // Two requests, two hits: a failed fetch is not remembered, so a map that appears later is
    // found.
    EXPECT_EQ(dev.hits("/missing.js.map"), 2);
    // The body is a valid map, so the status alone makes this fetch fail. Once the route answers
    // 200, the same request resolves.
    dev.route("/later.js.map", {500, kFrameMap});
    EXPECT_EQ(frame(R"({"file":"/later.js"})"), "null");
    dev.route("/later.js.map", {200, kFrameMap});
    EXPECT_EQ(frame(R"({"file":"/later.js"})"), first_frame);
    dev.route("/broken.js.map", {200, "{not a map"});
    EXPECT_EQ(frame(R"({"file":"/broken.js.map"})"), "null");
    EXPECT_EQ(dev.hits("/broken.js.map"), 1) << "a .map path is asked for unchanged";

    // A map over 32 MiB is refused, however valid.
    std::string huge = kFrameMap;
    // Blanks after the opening brace keep the JSON valid and bring it to 32 MiB plus the map's own
    // length, so size is the one reason left to refuse it.
    huge.insert(1, 32u * 1024u * 1024u, ' ');
    dev.route("/huge.js.map", {200, std::move(huge)});
    EXPECT_EQ(frame(R"({"file":"/huge.js","line":1,"column":10})"), "null");

    // A position the kept map does not map is asked of the dev server again:
    // the script may have been rebuilt.
    EXPECT_EQ(frame(R"({"file":"/src/index.js","line":1,"column":21})"), "null");
    EXPECT_EQ(dev.hits("/src/index.js.map"), 2);
    dev.route("/src/index.js.map", {200, R"({"version":3,"sources":["src/rebuilt.ts"],"mappings":"AAAA"})"});
    // The refetched map takes the place of the kept one, and the position that had no source now
    // resolves.
    EXPECT_EQ(frame(R"({"file":"/src/index.js","line":1,"column":21})"),
              R"({"column":1,"line":1,"name":null,"source":"src/rebuilt.ts"})");
    EXPECT_EQ(dev.hits("/src/index.js.map"), 3);

    s.with_app([](app::Tolvex& tolvex) { tolvex.parts().running.clear(); });
}

} // namespace
} // namespace tolvex::daemon
