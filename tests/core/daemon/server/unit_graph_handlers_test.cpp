#include "core/app/app.hpp"
#include "core/base/json.hpp"
#include "core/units/registry/handle.hpp"
#include "served_app.hpp"
#include "support/stderr_capture.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvex::daemon {
namespace {

using testing::idle_unit;
using testing::ServedApp;
using testing::rpc_answer_text;
using units::UnitId;

json::Value unit_params(const UnitId& id) { return json::Value::object({{"unit_id", id.to_string()}}); }

TEST(UnitGraphHandlers, AffectedUnitsAndFailureChainComeFromTheRegistry) {
    test::StderrCapture err;
    ServedApp s;
    ASSERT_TRUE(s.ready());
    const auto db = idle_unit(units::UnitKind::Service, "db");
    // Two dependents suffer from the database being down; a third does not.
    auto web = idle_unit(units::UnitKind::Project, "web", {{db.id, units::EdgeKind::ServiceDependency}});
    auto api = idle_unit(units::UnitKind::Project, "api", {{db.id, units::EdgeKind::ServiceDependency}});
    const auto docs = idle_unit(units::UnitKind::Project, "docs", {{db.id, units::EdgeKind::ServiceDependency}});
    web.health = api.health = units::Health::degraded({units::DegradationSignal::LinkedServiceDown{db.id}});
    for (const auto& u : {db, web, api, docs}) {
        ASSERT_TRUE(s.wait(s.tolvex().registry().register_unit(u)));
    }

    // Sorted by name; keys sorted as every answer of this family.
    EXPECT_EQ(rpc_answer_text(s.request("affected_units", unit_params(db.id))),
              R"([{"display_name":"api","id":")" + api.id.to_string() +
                  R"(","kind":"Project"},{"display_name":"web","id":")" + web.id.to_string() +
                  R"(","kind":"Project"}])");
    EXPECT_EQ(rpc_answer_text(s.request("affected_units", unit_params(docs.id))), "[]");
    EXPECT_EQ(rpc_answer_text(s.request("failure_chain", unit_params(docs.id))),
              R"({"ancestors":[],"chain_end":"resolved","root":null})");

    const UnitId unknown(Uuid::new_v4());
    const std::vector<std::pair<json::Value, std::string>> refusals = {
        {unit_params(unknown), "[-32000] unit not found: " + unknown.to_string()},
        {json::Value::object(), "[-32602] missing param: unit_id"},
        {json::Value::object({{"unit_id", 42}}), "[-32602] missing param: unit_id"},
        {json::Value::object({{"unit_id", "abc"}}), "[-32602] invalid unit_id: abc"},
    };
    for (const char* method : {"affected_units", "failure_chain"}) {
        for (const auto& [params, text] : refusals) {
            EXPECT_EQ(rpc_answer_text(s.request(method, params)), text) << method << " " << json::to_compact(params);
        }
    }
}

} // namespace
} // namespace tolvex::daemon
