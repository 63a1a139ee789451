// The unit verbs and the daemon's metrics through the built program and a
// real daemon: a stack is stopped, driven back to running and restarted by
// the registry, and the metrics name every counter. Dry runs predict what
// the real operation refuses.

#include "core/artifacts/kind.hpp"
#include "core/base/json.hpp"
#include "core/dns/manager.hpp"
#include "project_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tolvex::e2e {
namespace {

TEST_F(DaemonE2e, UnitVerbsAndMetricsAgainstTheRealDaemon) {
    auto created = tolvex(on_data({"stack", "create", "shop"}));
    ASSERT_EQ(created.status, 0) << created.err;

    auto stopped = tolvex(on_data({"stop", "shop"}));
    ASSERT_EQ(stopped.status, 0) << stopped.err;
    EXPECT_EQ(stopped.out, kGreenOk + " Stopped shop\n");
    auto idle = tolvex(on_data({"--json", "status", "shop"}));
    ASSERT_EQ(idle.status, 0) << idle.err;
    EXPECT_EQ(nlohmann::ordered_json::parse(idle.out)["state"], "stopped");

    // Driven to running: a stack is what its members do, and one without
    // members runs nothing however often it is started.
    for (int round = 0; round < 2; ++round) {
        auto started = tolvex(on_data({"start", "shop"}));
        ASSERT_EQ(started.status, 0) << started.err;
        EXPECT_EQ(started.out, kGreenOk + " shop started\n");
    }

    auto restarted = tolvex(on_data({"--json", "restart", "shop"}));
    ASSERT_EQ(restarted.status, 0) << restarted.err;
    EXPECT_EQ(nlohmann::ordered_json::parse(restarted.out)["status"], "restarted");
    auto after = tolvex(on_data({"--json", "status", "shop"}));
    EXPECT_EQ(nlohmann::ordered_json::parse(after.out)["state"], "stopped");

    auto metrics = tolvex(on_data({"debug", "metrics"}));
    ASSERT_EQ(metrics.status, 0) << metrics.err;
    const auto counters = nlohmann::ordered_json::parse(metrics.out);
    std::vector<std::string> keys;
    for (const auto& [key, value] : counters.items()) {
        keys.push_back(key);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"cascade_events_emitted_total", "dropped_inherited_copies_total",
                                              "dropped_snapshot_captures_total",
                                              "dropped_synthetic_log_entries_total", "pending_dry_run_count",
                                              "subscribe_logs_lagged_total", "subscribe_unit_events_lagged_total"}));
    EXPECT_EQ(counters["pending_dry_run_count"], 0);

    EXPECT_EQ(tolvex(on_data({"daemon", "stop"})).status, 0);
}

class DryRunE2e : public ProjectsDaemonE2e {
protected:
    void SetUp() override {
        DaemonE2e::SetUp();
        projects::ProjectRegistry registry;
        write_node_server(root_ / "ledger", "ledger", "hello");
        ledger_ = register_project(registry, root_ / "ledger", "ledger", "generic-node").id;
        fs::create_directories(data_);
        ASSERT_TRUE(registry.save(data_ / "projects.json"));
    }

    // A unit request's answer (its result or its error) on its own connection.
    nlohmann::json ask(const std::string& method, nlohmann::json params) {
        return rpc(socket(), call(method, std::move(params)));
    }

    // The failure kinds of a findings answer, in order.
    static std::vector<std::string> kinds_of(const nlohmann::json& answer) {
        std::vector<std::string> out;
        for (const auto& finding : answer.value("result", nlohmann::json::array())) {
            out.push_back(finding["kind"].is_object() ? finding["kind"].begin().key() : finding["kind"].dump());
        }
        return out;
    }

    Uuid ledger_;
};

TEST_F(DryRunE2e, ADryRunReportsWhatTheRealOperationWouldRefuse) {
    auto vars = env();
    vars["TOLVEX_HELPER_SOCKET"] = (root_ / "no-helper.sock").string();
    vars["https_proxy"] = kNoProxyThere;
    vars["HTTPS_PROXY"] = kNoProxyThere;
    DaemonChild daemon(on_data({"daemon", "run"}), vars, root_ / "daemon.err");
    ASSERT_TRUE(answering()) << daemon.err();

    const std::string download = artifacts::download_unit_id(artifacts::App{"cloudflared"}).to_string();
    const std::string install = artifacts::install_unit_id(artifacts::App{"cloudflared"}).to_string();
    struct Case {
        const char* what;
        std::string unit;
        nlohmann::json change;
    };
    const std::vector<Case> cases = {
        {"a port the proxy holds", ledger_.to_string(), {{"SetPort", {{"port", 80}, {"role", "http"}}}}},
        {"a subdomain that is no DNS name", ledger_.to_string(), {{"SetSubdomain", {{"subdomain", "Bad Name!"}}}}},
        {"a dependency that closes a cycle", download, {{"AddDependency", {{"on", install}}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto validated = ask("validate_change", {{"unit_id", c.unit}, {"change", c.change}});
        ASSERT_TRUE(validated.contains("result")) << validated.dump();
        ASSERT_FALSE(validated["result"].empty()) << validated.dump();
        const auto dry = ask("dry_run_change", {{"unit_id", c.unit},
                                                {"request_id", Uuid::new_v4().to_string()},
                                                {"change", c.change}});
        ASSERT_TRUE(dry.contains("result")) << dry.dump();
        // Everything the validation finds, in its order; the controller's
        // own predictions may follow.
        const auto expected = kinds_of(validated);
        auto found = kinds_of(dry);
        ASSERT_GE(found.size(), expected.size()) << dry.dump();
        found.resize(expected.size());
        EXPECT_EQ(found, expected) << dry.dump();
    }

    // No helper: the DNS start would fail on it, and its dry run says so;
    // once the start has failed on the helper unit, the dry run names that
    // failed dependency first, as the start's refusal does.
    const std::string dns = dns::kDnsUnitId.to_string();
    const auto before = kinds_of(ask("dry_run_start", {{"unit_id", dns}}));
    EXPECT_NE(std::find(before.begin(), before.end(), "\"HelperUnavailable\""), before.end());
    const auto started = ask("start_unit", {{"unit_id", dns}});
    ASSERT_TRUE(started.contains("error")) << started.dump();
    const auto predicted = ask("dry_run_start", {{"unit_id", dns}});
    const auto after = kinds_of(predicted);
    ASSERT_FALSE(after.empty()) << predicted.dump();
    EXPECT_EQ(predicted["result"][0]["kind"], started["error"]["data"]["failure"]["kind"]) << predicted.dump();
}

} // namespace
} // namespace tolvex::e2e
