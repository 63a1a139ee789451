// Every method of the daemon's table reaches its handler: a request with
// parameters of the wrong types and one with none are both answered by the
// handler (with a result or the handler's own error), never with "method
// not found".

#include "core/app/parts.hpp"
#include "core/base/json.hpp"
#include "core/daemon/daemon.hpp"
#include "core/daemon/server/handlers.hpp"
#include "served_app.hpp"
#include "support/fake_helper_bridge.hpp"
#include "support/scoped_env.hpp"
#include "support/stderr_capture.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace tolvex::daemon {
namespace {

using testing::ServedApp;

TEST(HandlerTableWalk, EveryRowReachesItsHandler) {
    test::StderrCapture err;
    // Shim requests edit the profile of $HOME: a directory of the test's.
    test::TmpDir home;
    test::ScopedEnv home_env("HOME", home.path().string());
    auto bridge = std::make_shared<test::FakeHelperBridge>();
    ServedApp s([&](app::Tolvex& app) { app.parts().helper_bridge = bridge; });
    ASSERT_TRUE(s.ready());

    const json::Value wrong_types = json::Value::object({
        {"unit_id", 42}, {"request_id", 42}, {"change", 42},  {"id", 42},      {"name", 42},
        {"path", 42},    {"hostname", 42},   {"status", 42},  {"filters", 42}, {"query", 42},
        {"snapshot_id", 42}, {"version", 42}, {"project_id", 42}, {"stack_id", 42}, {"settings", 42},
    });
    for (const std::string_view method : handler_table_method_names()) {
        EXPECT_NE(find_handler(method), nullptr) << method;
        // Ends the daemon; its row is checked above.
        if (method == "shutdown") {
            continue;
        }
        // Only the members the method declares: any other is refused
        // before the handler runs.
        const MethodParams* members = find_handler_params(method);
        ASSERT_NE(members, nullptr) << method;
        json::Value declared = json::Value::object();
        for (const auto& member : members->members()) {
            if (auto given = wrong_types.find(std::string(member.name)); given != wrong_types.end()) {
                declared[std::string(member.name)] = *given;
            }
        }
        for (const auto& params : {declared, json::Value::object()}) {
            const json::Value answer = s.call(std::string(method), json::to_compact(params));
            EXPECT_EQ(answer["id"], 7) << method;
            EXPECT_TRUE(answer.contains("result") || answer.contains("error")) << method;
            if (answer.contains("error")) {
                EXPECT_NE(answer["error"]["code"], kCodeMethodNotFound) << method << " " << json::to_compact(answer);
            }
        }
    }
}

} // namespace
} // namespace tolvex::daemon
