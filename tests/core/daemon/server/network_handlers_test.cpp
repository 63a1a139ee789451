#include "core/app/app.hpp"
#include "core/base/json.hpp"
#include "core/capture/event.hpp"
#include "core/capture/store.hpp"
#include "served_app.hpp"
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

const Uuid kProject = Uuid::from_u64_pair(0x4000, 1);

std::string network_answer_text(const Result<json::Value, ClientError>& answer) {
    if (answer) {
        return json::to_compact(*answer);
    }
    const auto* rpc = answer.error().get_if<ClientError::Rpc>();
    return rpc != nullptr ? "[" + std::to_string(rpc->code) + "] " + rpc->message : answer.error().display();
}

// The seqs of a page, in the order answered.
std::vector<std::int64_t> seqs_of(const json::Value& page) {
    std::vector<std::int64_t> out;
    for (const auto& e : page) {
        out.push_back(e["seq"].get<std::int64_t>());
    }
    return out;
}

json::Value query(std::string_view filters) {
    auto params = json::parse(filters).value();
    params["project_id"] = kProject.to_string();
    return params;
}

TEST(NetworkHandlers, PagesFiltersAndClearsTheCapturedHistory) {
    test::StderrCapture err;
    ServedApp s;
    ASSERT_TRUE(s.ready());
    // 1300 events: every tenth one a console message of tab "t1" carrying 50%.
    std::vector<BrowserNetworkEvent> rows;
    for (int i = 0; i < 1300; ++i) {
        BrowserNetworkEvent e;
        e.id = Uuid::from_u64_pair(0x5000, static_cast<std::uint64_t>(i));
        e.project_id = kProject;
        const bool console = i % 10 == 0;
        e.origin = console ? EventOrigin::BrowserConsole : EventOrigin::BrowserNetwork;
        e.kind = console ? EventKind::ConsoleMessage : EventKind::Request;
        e.tab_id = console ? std::optional<std::string>("t1") : std::nullopt;
        e.timestamp = UtcTime::from_unix_nanos(1'700'000'000'000'000'000 + i);
        e.payload = console ? json::Value::object({{"message", "50% done"}}) : json::Value::object({{"url", "/a_b"}});
        rows.push_back(std::move(e));
    }
    ASSERT_TRUE(s.wait(s.tolvex().event_store().insert(kProject, rows)));

    auto page = [&](std::string_view filters) {
        auto answer = s.request("query_network_events", query(filters));
        EXPECT_TRUE(answer) << network_answer_text(answer);
        return answer ? *answer : json::Value::array();
    };
    EXPECT_EQ(page("{}").size(), 200u);
    EXPECT_EQ(page(R"({"limit":0})").size(), 1u);
    EXPECT_EQ(page(R"({"limit":5000})").size(), 1000u);
    const auto first = seqs_of(page(R"({"limit":3})"));
    EXPECT_EQ(first, (std::vector<std::int64_t>{1300, 1299, 1298}));
    EXPECT_EQ(seqs_of(page(R"({"limit":3,"before_seq":1298})")), (std::vector<std::int64_t>{1297, 1296, 1295}));
    EXPECT_EQ(page(R"({"origins":["browser_console"],"limit":1000})").size(), 130u);
    EXPECT_EQ(page(R"({"origins":[],"kinds":[],"search":""})").size(), 200u);
    EXPECT_EQ(page(R"({"tab_id":"t1","limit":1000})").size(), 130u);
    EXPECT_EQ(page(R"({"tab_id":"","limit":1000})").size(), 0u);
    // "%" and "_" are matched as themselves.
    EXPECT_EQ(page(R"({"search":"50%","limit":1000})").size(), 130u);
    EXPECT_EQ(page(R"({"search":"a_b","limit":1000})").size(), 1000u);
    EXPECT_EQ(page(R"({"search":"a%b","limit":1000})").size(), 0u);
    EXPECT_EQ(page(R"({"search":"5_%","limit":1000})").size(), 0u);

    // A filter of the wrong form is refused by name, never dropped silently.
    const auto bad_limit = network_answer_text(s.request("query_network_events", query(R"({"limit":-1})")));
    EXPECT_TRUE(bad_limit.starts_with("[-32602] query_network_events: limit is malformed: ")) << bad_limit;
    const auto bad_origins =
        network_answer_text(s.request("query_network_events", query(R"({"origins":"browser_console"})")));
    EXPECT_TRUE(bad_origins.starts_with("[-32602] query_network_events: origins is malformed: ")) << bad_origins;
    EXPECT_EQ(network_answer_text(s.request("query_network_events", json::Value::object())),
              "[-32602] missing param: project_id");

    auto one = s.request("get_network_event", json::Value::object({{"project_id", kProject.to_string()},
                                                                   {"id", rows[10].id.to_string()}}));
    ASSERT_TRUE(one) << network_answer_text(one);
    EXPECT_EQ((*one)["payload"]["message"], "50% done");
    EXPECT_EQ((*one)["tab_id"], "t1");
    EXPECT_EQ(network_answer_text(s.request("get_network_event",
                                            json::Value::object({{"project_id", kProject.to_string()},
                                                                 {"id", Uuid::from_u64_pair(9, 9).to_string()}}))),
              "null");

    const auto clear = json::Value::object({{"project_id", kProject.to_string()}});
    EXPECT_EQ(network_answer_text(s.request("clear_network_events", clear)), "1300");
    EXPECT_EQ(network_answer_text(s.request("clear_network_events", clear)), "0");
    EXPECT_EQ(page("{}").size(), 0u);
}

} // namespace
} // namespace tolvex::daemon
