// The unit verbs, dry runs, change validation and failure acknowledgement,
// through the daemon's socket and a real registry whose controller the test
// scripts.

#include "core/base/json.hpp"
#include "core/daemon/server/dry_run.hpp"
#include "core/runtime/cancel.hpp"
#include "core/units/registry/error.hpp"
#include "core/units/registry/handle.hpp"
#include "served_app.hpp"
#include "support/stderr_capture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace tolvex::daemon {
namespace {

using testing::eventually;
using testing::idle_unit;
using testing::rpc_answer_text;
using testing::ServedApp;
using units::UnitId;

// Starts succeed unless `fail_starts` is set. A change dry run of
// SetSubdomain{name} waits until the test opens the gate of that name (or
// the registry abandons it); any other change finds nothing at once.
class ScriptedUnitController final : public units::UnitController {
public:
    rt::Awaitable<units::ControllerResult> start(UnitId) const override {
        ++starts;
        if (fail_starts) {
            co_return Err(units::other_failure("scripted start failure"));
        }
        co_return units::ControllerResult{};
    }
    rt::Awaitable<units::ControllerResult> stop(UnitId) const override { co_return units::ControllerResult{}; }
    rt::Awaitable<std::vector<units::UnitFailure>> dry_run_change(UnitId, units::ConfigChange change) const override {
        if (const auto* named = change.get_if<units::ConfigChange::SetSubdomain>()) {
            ++held;
            co_await gate(named->subdomain.value_or("")).cancelled();
        }
        co_return std::vector<units::UnitFailure>{};
    }
    rt::Awaitable<units::ControllerResult> apply_change(UnitId, units::ConfigChange) const override {
        co_return units::ControllerResult{};
    }

    rt::CancellationToken gate(const std::string& name) const {
        const std::lock_guard lock(mutex_);
        return gates_[name];
    }

    mutable std::atomic<int> starts{0};
    mutable std::atomic<int> held{0};
    std::atomic<bool> fail_starts{false};

private:
    mutable std::mutex mutex_;
    mutable std::map<std::string, rt::CancellationToken> gates_;
};

constexpr auto kScriptedKind = units::UnitKind::Download;

json::Value unit_arg(const UnitId& id) { return json::Value::object({{"unit_id", id.to_string()}}); }

json::Value held_change(const UnitId& id, const std::string& request, const std::string& gate) {
    return json::Value::object({{"unit_id", id.to_string()},
                                {"request_id", request},
                                {"change", {{"SetSubdomain", {{"subdomain", gate}}}}}});
}

std::uint64_t pending_dry_runs(ServedApp& s) {
    auto metrics = s.request("debug_metrics");
    EXPECT_TRUE(metrics) << rpc_answer_text(metrics);
    return metrics ? (*metrics)["pending_dry_run_count"].get<std::uint64_t>() : 999;
}

struct UnitOpsFixture {
    test::StderrCapture err;
    ServedApp s;
    std::shared_ptr<ScriptedUnitController> controller = std::make_shared<ScriptedUnitController>();
    units::Unit unit = idle_unit(kScriptedKind, "scripted");

    UnitOpsFixture() {
        EXPECT_TRUE(s.ready());
        EXPECT_TRUE(s.wait(s.tolvex().registry().register_controller(kScriptedKind, controller)));
        EXPECT_TRUE(s.wait(s.tolvex().registry().register_unit(unit)));
    }

    units::Lifecycle lifecycle() {
        auto units = s.wait(s.tolvex().registry().snapshot());
        EXPECT_TRUE(units);
        return units ? units->at(unit.id).lifecycle : units::Lifecycle::unknown();
    }
};

TEST(UnitHandlers, ParameterErrorsCarryTheRequestIdAndTheirTexts) {
    UnitOpsFixture f;
    const std::string valid = Uuid::new_v4().to_string();
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"start_unit", "{}", "missing param: unit_id"},
        {"start_unit", R"({"unit_id":42})", "missing param: unit_id"},
        {"start_unit", R"({"unit_id":"abc"})", "invalid unit_id: abc"},
        {"drive_unit_to_running", R"({"unit_id":"abc"})", "invalid unit_id: abc"},
        {"dismiss_failure", "{}", "missing param: unit_id"},
        // unit_id is read before request_id.
        {"dry_run_change", "{}", "missing param: unit_id"},
        {"dry_run_change", R"({"unit_id":")" + valid + R"("})", "missing param: request_id"},
        {"dry_run_change", R"({"unit_id":")" + valid + R"(","request_id":"x"})",
         "invalid request_id (must be a UUID): x"},
        {"dry_run_change", R"({"unit_id":")" + valid + R"(","request_id":")" + valid + R"("})",
         "missing 'change' parameter"},
        {"validate_change", R"({"unit_id":")" + valid + R"("})", "missing 'change' parameter"},
        {"cancel_dry_run", "{}", "missing param: request_id"},
        {"cancel_dry_run", R"({"request_id":"x"})", "invalid request_id (must be a UUID): x"},
    };
    for (const auto& [method, params, message] : cases) {
        const json::Value answer = f.s.call(method, params);
        EXPECT_EQ(answer["id"], 7) << method << " " << params;
        EXPECT_EQ(answer["error"]["code"], -32602) << method << " " << params;
        EXPECT_EQ(answer["error"]["message"], message) << method << " " << params;
        EXPECT_FALSE(answer["error"].contains("data")) << method;
    }
    // A null change is a change that does not read.
    for (const char* method : {"dry_run_change", "validate_change"}) {
        auto params = json::Value::object({{"unit_id", valid}, {"change", nullptr}});
        if (std::string_view(method) == "dry_run_change") {
            params["request_id"] = valid;
        }
        const std::string text = rpc_answer_text(f.s.request(method, params));
        EXPECT_EQ(text.rfind("[-32602] invalid change: ", 0), 0U) << text;
    }
}

TEST(UnitHandlers, VerbsAnswerTheRegistrysOutcome) {
    UnitOpsFixture f;
    const auto& id = f.unit.id;

    // An unknown unit: the failure with its envelope and the daemon's log.
    const UnitId unknown(Uuid::new_v4());
    auto missing = f.s.request("start_unit", unit_arg(unknown));
    ASSERT_FALSE(missing);
    const auto* rpc = missing.error().get_if<ClientError::Rpc>();
    ASSERT_NE(rpc, nullptr);
    EXPECT_EQ(rpc->code, -32099);
    ASSERT_TRUE(rpc->data);
    EXPECT_TRUE((*rpc->data)["failure"].is_object());
    EXPECT_EQ((*rpc->data)["daemon_log_path"], (f.s.data_dir() / "daemon.log").string());

    // The verbs that do not fit the state point to the one that does.
    const std::string restart = rpc_answer_text(f.s.request("restart_unit", unit_arg(id)));
    EXPECT_NE(restart.find("restart_unit called on " + f.unit.display_name + " in state Idle; only Active units can be "
                           "restarted (use start_unit for Pending/Idle, retry_unit for Failed/Abandoned)"),
              std::string::npos)
        << restart;

    EXPECT_EQ(rpc_answer_text(f.s.request("start_unit", unit_arg(id))), "null");
    EXPECT_EQ(f.controller->starts, 1);
    const std::string retry = rpc_answer_text(f.s.request("retry_unit", unit_arg(id)));
    EXPECT_NE(retry.find("only Failed/Abandoned units can be retried"), std::string::npos) << retry;
    EXPECT_EQ(rpc_answer_text(f.s.request("drive_unit_to_running", unit_arg(id))), R"("AlreadyRunning")");
    EXPECT_EQ(f.controller->starts, 1);

    // Acknowledging a running unit's failure leaves it running.
    EXPECT_EQ(rpc_answer_text(f.s.request("acknowledge_failure", unit_arg(id))), "null");
    EXPECT_NE(f.lifecycle().get_if<units::Lifecycle::Active>(), nullptr);
    EXPECT_EQ(rpc_answer_text(f.s.request("restart_unit", unit_arg(id))), "null");
    EXPECT_EQ(rpc_answer_text(f.s.request("stop_unit", unit_arg(id))), "null");

    // A failed start: dismissing keeps the lifecycle Failed; driving retries.
    f.controller->fail_starts = true;
    const std::string failed = rpc_answer_text(f.s.request("start_unit", unit_arg(id)));
    EXPECT_NE(failed.find("scripted start failure"), std::string::npos) << failed;
    ASSERT_NE(f.lifecycle().get_if<units::Lifecycle::Failed>(), nullptr);
    EXPECT_EQ(rpc_answer_text(f.s.request("dismiss_failure", unit_arg(id))), "null");
    EXPECT_NE(f.lifecycle().get_if<units::Lifecycle::Failed>(), nullptr);
    f.controller->fail_starts = false;
    EXPECT_EQ(rpc_answer_text(f.s.request("drive_unit_to_running", unit_arg(id))), R"("Retried")");
    EXPECT_NE(f.lifecycle().get_if<units::Lifecycle::Active>(), nullptr);

    // Acknowledging a failed unit's failure makes it Idle.
    f.controller->fail_starts = true;
    (void)f.s.request("restart_unit", unit_arg(id));
    ASSERT_NE(f.lifecycle().get_if<units::Lifecycle::Failed>(), nullptr);
    EXPECT_EQ(rpc_answer_text(f.s.request("acknowledge_failure", unit_arg(id))), "null");
    EXPECT_NE(f.lifecycle().get_if<units::Lifecycle::Idle>(), nullptr);

    EXPECT_EQ(rpc_answer_text(f.s.request("dry_run_start", unit_arg(id))), "[]");
    EXPECT_EQ(rpc_answer_text(f.s.request("dry_run_start", unit_arg(unknown))),
              "[-32000] unit not found: " + unknown.to_string());
    auto port_change = unit_arg(id);
    port_change["change"] = {{"SetPort", {{"port", 4000}, {"role", "http"}}}};
    EXPECT_EQ(rpc_answer_text(f.s.request("validate_change", port_change)), "[]");
    port_change["request_id"] = Uuid::new_v4().to_string();
    EXPECT_EQ(rpc_answer_text(f.s.request("dry_run_change", port_change)), "[]");
}

TEST(UnitHandlers, DebugMetricsNamesAllSevenCounters) {
    UnitOpsFixture f;
    auto metrics = f.s.request("debug_metrics", json::Value::object());
    ASSERT_TRUE(metrics) << rpc_answer_text(metrics);
    std::vector<std::string> keys;
    for (const auto& [key, value] : metrics->items()) {
        keys.push_back(key);
        EXPECT_TRUE(value.is_number_unsigned()) << key;
    }
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "cascade_events_emitted_total", "dropped_inherited_copies_total",
                        "dropped_snapshot_captures_total", "dropped_synthetic_log_entries_total",
                        "pending_dry_run_count", "subscribe_logs_lagged_total",
                        "subscribe_unit_events_lagged_total"}));
    EXPECT_EQ((*metrics)["pending_dry_run_count"], 0);
}

TEST(UnitHandlers, ADryRunIsCancelledFromAnotherConnection) {
    UnitOpsFixture f;
    const std::string request = Uuid::new_v4().to_string();
    auto waiting = std::async(std::launch::async, [&] { return f.s.request("dry_run_change", held_change(f.unit.id, request, "a")); });
    ASSERT_TRUE(eventually([&] { return f.controller->held == 1; }));
    EXPECT_EQ(pending_dry_runs(f.s), 1U);

    // Another letter case is another key: nothing is cancelled.
    std::string upper = request;
    for (auto& c : upper) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    EXPECT_EQ(rpc_answer_text(f.s.request("cancel_dry_run", json::Value::object({{"request_id", upper}}))), "null");
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    EXPECT_EQ(pending_dry_runs(f.s), 1U);

    EXPECT_EQ(rpc_answer_text(f.s.request("cancel_dry_run", json::Value::object({{"request_id", request}}))), "null");
    EXPECT_EQ(rpc_answer_text(waiting.get()), "[-32800] Request was cancelled");
    EXPECT_EQ(pending_dry_runs(f.s), 0U);
    // Nothing in flight: still null.
    EXPECT_EQ(rpc_answer_text(f.s.request("cancel_dry_run", json::Value::object({{"request_id", request}}))), "null");
}

TEST(UnitHandlers, DryRunsAreRefusedWhileTwoHundredFiftySixAreInFlight) {
    UnitOpsFixture f;
    std::vector<dry_run::PendingDryRunGuard> held;
    for (std::size_t i = 0; i < dry_run::kMaxPendingDryRuns; ++i) {
        auto guard = dry_run::register_dry_run(Uuid::new_v4().to_string(), rt::CancellationToken());
        ASSERT_TRUE(guard);
        held.push_back(std::move(*guard));
    }
    auto change = held_change(f.unit.id, Uuid::new_v4().to_string(), "quick");
    change["change"] = {{"SetPort", {{"port", 4000}, {"role", "http"}}}};
    EXPECT_EQ(rpc_answer_text(f.s.request("dry_run_change", change)),
              "[-32000] too many in-flight dry-runs (256 outstanding); cancel some first");
    EXPECT_EQ(pending_dry_runs(f.s), 256U);
    held.pop_back();
    EXPECT_EQ(rpc_answer_text(f.s.request("dry_run_change", change)), "[]");
    EXPECT_EQ(pending_dry_runs(f.s), 255U);
    held.clear();
    EXPECT_EQ(pending_dry_runs(f.s), 0U);
}

TEST(UnitHandlers, ARequestIdUsedTwiceStaysCancellableForTheLaterDryRun) {
    UnitOpsFixture f;
    const std::string request = Uuid::new_v4().to_string();
    auto first = std::async(std::launch::async, [&] { return f.s.request("dry_run_change", held_change(f.unit.id, request, "first")); });
    ASSERT_TRUE(eventually([&] { return f.controller->held == 1; }));
    auto second = std::async(std::launch::async, [&] { return f.s.request("dry_run_change", held_change(f.unit.id, request, "second")); });
    ASSERT_TRUE(eventually([&] { return f.controller->held == 2; }));
    EXPECT_EQ(pending_dry_runs(f.s), 1U);

    // The first ends on its own; the entry it leaves is the second's.
    f.controller->gate("first").cancel();
    EXPECT_EQ(rpc_answer_text(first.get()), "[]");
    EXPECT_EQ(pending_dry_runs(f.s), 1U);
    EXPECT_EQ(rpc_answer_text(f.s.request("cancel_dry_run", json::Value::object({{"request_id", request}}))), "null");
    EXPECT_EQ(rpc_answer_text(second.get()), "[-32800] Request was cancelled");
    EXPECT_EQ(pending_dry_runs(f.s), 0U);
}

TEST(UnitHandlers, AStoppedRegistryIsReportedNotRetried) {
    UnitOpsFixture f;
    f.s.wait(f.s.tolvex().registry().shutdown());
    auto restarted = f.s.request("restart_unit", unit_arg(f.unit.id));
    ASSERT_FALSE(restarted);
    const auto* rpc = restarted.error().get_if<ClientError::Rpc>();
    ASSERT_NE(rpc, nullptr);
    EXPECT_EQ(rpc->code, -32099);
    ASSERT_TRUE(rpc->envelope);
    EXPECT_NE(json::to_compact(json::write<json::Value>(rpc->envelope->failure)).find("the daemon is stopping"),
              std::string::npos);
    EXPECT_EQ(rpc_answer_text(f.s.request("failure_chain", unit_arg(f.unit.id))),
              "[-32000] registry actor unavailable (channel closed)");
    EXPECT_EQ(rpc_answer_text(f.s.request("acknowledge_failure", unit_arg(f.unit.id))),
              "[-32000] registry actor unavailable (channel closed)");
    const std::string request = Uuid::new_v4().to_string();
    EXPECT_EQ(rpc_answer_text(f.s.request("dry_run_change", held_change(f.unit.id, request, "gone"))),
              "[-32000] registry actor unavailable (channel closed)");
    EXPECT_EQ(pending_dry_runs(f.s), 0U);
}

} // namespace
} // namespace tolvex::daemon
