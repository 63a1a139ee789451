// The requests about the privileged helper and the DNS self-test, on a
// machine without the helper.

#include "core/base/json.hpp"
#include "core/daemon/orchestration.hpp"
#include "core/units/registry/handle.hpp"
#include "served_app.hpp"
#include "support/stderr_capture.hpp"

#include <gtest/gtest.h>

namespace tolvex::daemon {
namespace {

using testing::ServedApp;

TEST(HelperDnsHandlers, PushedStatusDiagnosticsAndTheSelfTest) {
    test::StderrCapture err;
    ServedApp s;
    ASSERT_TRUE(s.ready());

    auto wrong = s.request("push_helper_status", json::Value{{"status", "enabled"}});
    ASSERT_FALSE(wrong);
    // The pushed status is committed at once: waiting for approval.
    auto pushed = s.request("push_helper_status", json::Value{{"status", "RequiresApproval"}});
    ASSERT_TRUE(pushed) << pushed.error().display();
    auto units = s.wait(s.tolvex().registry().snapshot());
    ASSERT_TRUE(units);
    const auto* pending = units->at(kHelperBootstrapUnitId).lifecycle.get_if<units::Lifecycle::Pending>();
    ASSERT_NE(pending, nullptr);
    EXPECT_EQ(pending->pending.reason, units::PendingReason::AwaitingHelperApproval);

    auto diagnostics = s.request("helper_diagnostics");
    ASSERT_TRUE(diagnostics) << diagnostics.error().display();
    EXPECT_EQ((*diagnostics)["reachable"], false);
    EXPECT_EQ((*diagnostics)["registration_status"], "RequiresApproval");
    EXPECT_EQ((*diagnostics)["expected_version"], TOLVEX_VERSION);
    EXPECT_TRUE((*diagnostics)["ping_rtt_ms"].is_null());

    auto resolved = s.request("dns_test_resolve", json::Value{{"hostname", " localhost "}});
    ASSERT_TRUE(resolved) << resolved.error().display();
    EXPECT_EQ((*resolved)["hostname"], "localhost");
    EXPECT_EQ((*resolved)["server"], "127.0.0.1:5354");
    EXPECT_EQ((*resolved)["resolved"], json::Value::array({"127.0.0.1"}));
    EXPECT_TRUE((*resolved)["error"].is_null());
}

} // namespace
} // namespace tolvex::daemon
