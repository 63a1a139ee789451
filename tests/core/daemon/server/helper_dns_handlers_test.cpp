// The requests about the privileged helper, the DNS resolver and the
// login-shell environment, on a machine without the helper.

#include "core/app/parts.hpp"
#include "core/base/json.hpp"
#include "core/daemon/orchestration.hpp"
#include "core/dns/manager.hpp"
#include "core/environment/store.hpp"
#include "core/runtime/watch.hpp"
#include "core/units/registry/handle.hpp"
#include "served_app.hpp"
#include "support/free_port.hpp"
#include "support/stderr_capture.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>

namespace tolvex::daemon {
namespace {

using testing::rpc_answer_text;
using testing::ServedApp;

// One daemon goes through a sequence: refused pushes leave the status alone, an accepted one
// changes both the status and the helper's unit, and the diagnostics then report that same status.
// Moving a step changes what the later ones find.
TEST(HelperDnsHandlers, PushedStatusDiagnosticsAndTheDnsParameterChecks) {
    test::StderrCapture err;
    ServedApp s;
    ASSERT_TRUE(s.ready());
    // Subscribed before the first push, and the current value is marked as seen, so has_changed()
    // speaks of later pushes and not of the starting value.
    auto watcher = s.tolvex().parts().helper_status->subscribe();
    (void)watcher.borrow_and_update();

    // Refused before anything changes; the text is quoted as received.
    EXPECT_EQ(rpc_answer_text(s.request("push_helper_status", json::Value{{"status", "enabled"}})),
              R"([-32602] unknown helper status "enabled")");
    EXPECT_EQ(rpc_answer_text(s.request("push_helper_status", json::Value{{"status", 42}})),
              "[-32602] missing or non-string `status` param");
    EXPECT_EQ(rpc_answer_text(s.request("push_helper_status")), "[-32602] missing or non-string `status` param");
    // The fallback is the opposite of what is expected, here and in the two checks further down,
    // so a has_changed() that yields no value fails the test instead of passing it.
    EXPECT_EQ(watcher.has_changed().value_or(true), false);
    EXPECT_EQ(s.tolvex().parts().helper_status->borrow(), helper_bridge::HelperStatus::NotRegistered);

    // The pushed status is committed at once: waiting for approval.
    auto pushed = s.request("push_helper_status", json::Value{{"status", "RequiresApproval"}});
    ASSERT_TRUE(pushed) << pushed.error().display();
    EXPECT_EQ(watcher.has_changed().value_or(false), true);
    (void)watcher.borrow_and_update();
    auto units = s.wait(s.tolvex().registry().snapshot());
    ASSERT_TRUE(units);
    // get_if gives null for any lifecycle other than Pending, so the pointer is asserted before
    // the reason is read through it.
    const auto* pending = units->at(kHelperBootstrapUnitId).lifecycle.get_if<units::Lifecycle::Pending>();
    ASSERT_NE(pending, nullptr);
    EXPECT_EQ(pending->pending.reason, units::PendingReason::AwaitingHelperApproval);
    // The same status again wakes nobody.
    ASSERT_TRUE(s.request("push_helper_status", json::Value{{"status", "RequiresApproval"}}));
    EXPECT_EQ(watcher.has_changed().value_or(true), false);

    auto diagnostics = s.request("helper_diagnostics");
    ASSERT_TRUE(diagnostics) << diagnostics.error().display();
    // No helper answers here, so the round trip and the installed version stay null, while the
    // registration status is the one pushed above and the expected version is this build's own.
    EXPECT_EQ((*diagnostics)["reachable"], false);
    EXPECT_EQ((*diagnostics)["registration_status"], "RequiresApproval");
    EXPECT_EQ((*diagnostics)["expected_version"], TOLVEX_VERSION);
    EXPECT_TRUE((*diagnostics)["ping_rtt_ms"].is_null());
    EXPECT_TRUE((*diagnostics)["installed_version"].is_null());

    // The parameter is checked before the manager is looked for.
    for (const auto& params : {json::Value{{"hostname", "   "}}, json::Value{{"hostname", 42}}, json::Value::object()}) {
        // Blanks, a number and an absent member get the same refusal: the name is trimmed before
        // it is tested for being empty.
        EXPECT_EQ(rpc_answer_text(s.request("dns_test_resolve", params)),
                  "[-32602] missing or empty `hostname` param")
            << json::to_compact(params);
    }
    EXPECT_EQ(rpc_answer_text(s.request("dns_test_resolve", json::Value{{"hostname", "a.test"}})),
              "[-32000] DNS manager not available");
    EXPECT_EQ(rpc_answer_text(s.request("dns_diagnostics")), "[-32000] DNS manager not available");
}

TEST(HelperDnsHandlers, RealDnsmasqAnswersTheSelfTestAndStopsForUninstall) {
    if (!std::filesystem::exists("/usr/sbin/dnsmasq")) {
        GTEST_SKIP() << "dnsmasq is not installed";
    }
    test::StderrCapture err;
    const std::uint16_t port = test::free_port();
    // Made outside the setup callback so that the test keeps its own handle: the callback fills in
    // the manager, and the test starts it and reads its child's pid.
    std::shared_ptr<dns::SharedDnsManager> shared = std::make_shared<dns::SharedDnsManager>();
    ServedApp s([&](app::Tolvex& app) {
        dns::DnsConfig config;
        config.port = port;
        shared->manager = std::make_unique<dns::DnsManager>(config, app.data_dir().dnsmasq_dir(), "/usr/sbin/dnsmasq",
                                                            app.parts().environment, *app.parts().log_tx);
        app.parts().dns = shared;
    });
    ASSERT_TRUE(s.ready());
    auto started = s.wait(shared->manager->start());
    ASSERT_TRUE(started) << started.error().display();
    // Zero stands for no child. The assertion below also guards the last check of the test: kill()
    // with pid 0 addresses the caller's own process group, which exists, and so says nothing about
    // dnsmasq.
    const auto pid = shared->manager->child()->pid().value_or(0);
    ASSERT_NE(pid, 0U);

    auto diagnostics = s.request("dns_diagnostics");
    ASSERT_TRUE(diagnostics) << rpc_answer_text(diagnostics);
    EXPECT_EQ((*diagnostics)["port"], port);
    EXPECT_EQ((*diagnostics)["listen_addr"], "127.0.0.1");
    EXPECT_EQ((*diagnostics)["binary_path"], "/usr/sbin/dnsmasq");

    // dnsmasq answers a moment after it was spawned.
    Result<json::Value, ClientError> resolved = json::Value();
    // A lookup that fails can still be a successful request with its error member set, so both are
    // tested on each try. The last answer stays in resolved for the checks that follow.
    EXPECT_TRUE(testing::eventually([&] {
        resolved = s.request("dns_test_resolve", json::Value{{"hostname", "  myapp.test  "}});
        return resolved && (*resolved)["error"].is_null();
    })) << rpc_answer_text(resolved);
    ASSERT_TRUE(resolved) << rpc_answer_text(resolved);
    // The name was sent with two blanks on either side and comes back trimmed. No project of that
    // name was set up, yet it resolves to the loopback address.
    EXPECT_EQ((*resolved)["hostname"], "myapp.test");
    EXPECT_EQ((*resolved)["server"], "127.0.0.1:" + std::to_string(port));
    EXPECT_EQ((*resolved)["resolved"], json::Value::array({"127.0.0.1"}));
    EXPECT_TRUE((*resolved)["error"].is_null());

    auto summary = s.request("uninstall_all");
    ASSERT_TRUE(summary) << rpc_answer_text(summary);
    EXPECT_EQ((*summary)["dns_stop"], json::Value::object({{"state", "done"}}));
    // Signal 0 sends nothing and just looks the process up. A child that had exited but was not
    // yet reaped would still be found and give 0, so -1 asks for the reaping too.
    EXPECT_EQ(::kill(static_cast<pid_t>(pid), 0), -1);
}

TEST(HelperDnsHandlers, EnvironmentDiagnosticsAndARefreshThatFails) {
    test::StderrCapture err;
    ServedApp s([](app::Tolvex& app) {
        environment::EnvironmentSource source;
        // /bin/false exits at once with a failure and prints nothing, so the capture fails quickly
        // and the five-second limit below is not what ends it.
        source.login_shell_provider = [] { return std::optional<std::filesystem::path>("/bin/false"); };
        // A fixed environment in place of the test process's own, so the result does not depend on
        // who runs the suite.
        source.daemon_environment_provider = [] { return environment::VarMap{{"PATH", "/usr/bin:/bin"}}; };
        source.capture_timeout = std::chrono::milliseconds(5000);
        app.parts().environment = environment::EnvironmentStore::load({}, std::move(source), *app.parts().pool);
    });
    ASSERT_TRUE(s.ready());

    auto before = s.request("environment_diagnostics");
    ASSERT_TRUE(before) << rpc_answer_text(before);
    // Reading starts no capture.
    EXPECT_TRUE((*before)["captured_at"].is_null());
    EXPECT_TRUE((*before)["took_ms"].is_null());
    // Asked a second time because a capture set off by the first read could show up only in a
    // later one.
    auto again = s.request("environment_diagnostics");
    ASSERT_TRUE(again);
    EXPECT_TRUE((*again)["took_ms"].is_null());

    auto refreshed = s.request("environment_refresh");
    ASSERT_TRUE(refreshed) << rpc_answer_text(refreshed);
    // A capture that fails is not an error of the request: the answer is a result marked degraded,
    // with a reason and the shell that was tried.
    EXPECT_EQ((*refreshed)["degraded"], true);
    EXPECT_TRUE((*refreshed)["degraded_reason"].is_string());
    EXPECT_EQ((*refreshed)["shell"], "/bin/false");
}

} // namespace
} // namespace tolvex::daemon
