// The unit verbs and the daemon's metrics through the built program and a
// real daemon: a stack is stopped, driven back to running and restarted by
// the registry, and the metrics name every counter.

#include "core/base/json.hpp"
#include "e2e_fixture.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvex::e2e {
namespace {

TEST_F(DaemonE2e, UnitVerbsAndMetricsAgainstTheRealDaemon) {
    auto created = tolvex(on_data({"stack", "create", "shop"}));
    ASSERT_EQ(created.status, 0) << created.err;

    auto stopped = tolvex(on_data({"stop", "shop"}));
    ASSERT_EQ(stopped.status, 0) << stopped.err;
    EXPECT_EQ(stopped.out, kGreenOk + " Stopped \x1b[1mshop\x1b[0m\n");
    auto idle = tolvex(on_data({"--json", "status", "shop"}));
    ASSERT_EQ(idle.status, 0) << idle.err;
    EXPECT_EQ(nlohmann::ordered_json::parse(idle.out)["state"], "stopped");

    // Driven to running: started once, already running the second time.
    auto started = tolvex(on_data({"start", "shop"}));
    ASSERT_EQ(started.status, 0) << started.err;
    EXPECT_EQ(started.out, kGreenOk + " \x1b[1mshop\x1b[0m started\n");
    auto again = tolvex(on_data({"start", "shop"}));
    EXPECT_EQ(again.out, kGreenOk + " \x1b[1mshop\x1b[0m is already running\n");

    auto restarted = tolvex(on_data({"--json", "restart", "shop"}));
    ASSERT_EQ(restarted.status, 0) << restarted.err;
    EXPECT_EQ(nlohmann::ordered_json::parse(restarted.out)["status"], "restarted");
    auto running = tolvex(on_data({"--json", "status", "shop"}));
    EXPECT_EQ(nlohmann::ordered_json::parse(running.out)["state"], "running");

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

} // namespace
} // namespace tolvex::e2e
