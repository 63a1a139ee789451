/*
 * Checks the daemon's root certificate export over its socket, with a fake Caddy admin socket and
 * a fake helper bridge placed into the application before the server starts. A request makes the
 * daemon fetch the certificate from the admin socket, write it under the data directory and,
 * unless told not to, ask the helper to update the system store. The tests then compare the
 * answer, the written file and the calls the fake bridge recorded. Fakes are declared before the
 * served application so that they outlive it.
 */
#include "core/daemon/server/root_ca_handler.hpp"

#include "core/app/parts.hpp"
#include "core/base/json.hpp"
#include "core/daemon/orchestration.hpp"
#include "core/proxy/files.hpp"
#include "served_app.hpp"
#include "support/fake_caddy_admin.hpp"
#include "support/fake_helper_bridge.hpp"
#include "support/idle_proxy.hpp"
#include "support/stderr_capture.hpp"

#include <gtest/gtest.h>

namespace tolvex::daemon {
namespace {

using testing::ServedApp;

// The helper calls about the system store (the server's log ingest asks
// for the helper's log meanwhile).
std::vector<std::string> store_calls(const test::FakeHelperBridge& bridge) {
    std::vector<std::string> out;
    for (const std::string& call : bridge.calls()) {
        // A recorded call is the method name followed by its arguments in parentheses, so the
        // match is on the prefix.
        if (call.starts_with("reconcile_system_ca_certificate")) {
            out.push_back(call);
        }
    }
    return out;
}

// An answer without an error comes back as its whole text, so a failed comparison shows what
// arrived instead.
std::string error_message(const json::Value& answer) {
    return answer.contains("error") ? answer["error"]["message"].get<std::string>() : answer.dump();
}

// Without a proxy the answer is what `up` says of the proxy, with its
// record: here, a machine without the system install.
TEST(RootCaExport, WithoutCaddyTheAnswerIsWhatUpSaysOfTheProxy) {
    test::StderrCapture err;
    ServedApp s;
    ASSERT_TRUE(s.ready());
    const auto answer = s.call("export_root_ca_certificate");
    const auto expected = not_installed_failure(kProxyUnitId);
    EXPECT_EQ(answer["error"]["code"], expected.kind.rpc_code());
    EXPECT_EQ(error_message(answer), expected.user_message);
    EXPECT_TRUE(answer["error"]["data"].contains("failure")) << answer.dump();
}

TEST(RootCaExport, WritesTheRootAndAsksTheHelperOnlyWhenToldTo) {
    test::StderrCapture err;
    test::TmpDir dir;
    // Real line breaks here, but `\n` escapes in the raw JSON below; once the daemon has parsed
    // the JSON the two are the same text.
    const std::string pem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
    test::FakeAdmin caddy(dir / "admin.sock",
                          {test::admin_answer(200, "OK", R"({"root_certificate":"-----BEGIN CERTIFICATE-----\nMIIB\n)"
                                                         R"(-----END CERTIFICATE-----\n"})")});
    auto bridge = std::make_shared<test::FakeHelperBridge>();
    // The helper refuses from the start, so both exports below run against a helper that cannot do
    // the work.
    bridge->refuse_method("reconcile_system_ca_certificate",
                          helper_bridge::HelperBridgeError::unavailable("not installed"));
    ServedApp s([&](app::Tolvex& app) {
        // The idle proxy is there to supply the admin socket path, which has to be the one `caddy`
        // listens on.
        app.parts().proxy.emplace(std::make_shared<test::IdleProxy>(dir / "admin.sock"));
        app.parts().helper_bridge = bridge;
    });
    ASSERT_TRUE(s.ready());
    const std::filesystem::path target = proxy::root_ca_cert_path(s.tolvex().data_dir().root());

    auto without = s.call("export_root_ca_certificate", R"({"reconcile":false})");
    // Success is a `result` that is present and null, so the key is checked before its value.
    EXPECT_TRUE(without.contains("result") && without["result"].is_null()) << without.dump();
    EXPECT_EQ(proxy::read_root_ca_file(target), std::optional<std::string>(pem));
    EXPECT_TRUE(store_calls(*bridge).empty());

    // A refusing helper leaves the exported file and the answer as they are.
    std::filesystem::remove(target);
    // No parameters are sent, which shows that `reconcile` defaults to true. The file was removed
    // just before, so finding it again proves this call wrote it.
    auto with = s.call("export_root_ca_certificate");
    EXPECT_TRUE(with.contains("result") && with["result"].is_null()) << with.dump();
    EXPECT_EQ(proxy::read_root_ca_file(target), std::optional<std::string>(pem));
    // Exactly one call, carrying the path of the exported file. Comparing the whole list would
    // also catch a repeated call.
    EXPECT_EQ(store_calls(*bridge), std::vector<std::string>{"reconcile_system_ca_certificate(" + target.string() + ")"});
}

TEST(RootCaExport, ACaddyThatNeverAnswersFailsWithTheLastFetchError) {
    test::StderrCapture err;
    test::TmpDir dir;
    // Nothing listens at this path, so connecting fails although a proxy is present, unlike in the
    // first test, where there is none.
    ServedApp s([&](app::Tolvex& app) { app.parts().proxy.emplace(std::make_shared<test::IdleProxy>(dir / "gone.sock")); });
    ASSERT_TRUE(s.ready());
    const auto answer = s.call("export_root_ca_certificate");
    EXPECT_EQ(answer["error"]["code"], -32000);
    // Only the beginning is compared, because the rest is the reason for the failed connect.
    EXPECT_TRUE(error_message(answer).starts_with("HTTP error: admin-api connect failed: ")) << error_message(answer);
}

} // namespace
} // namespace tolvex::daemon
