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

using testing::ServedApp;
using units::UnitId;

units::Unit graph_unit(units::UnitKind kind, std::string name, std::vector<units::DependencyEdge> deps = {}) {
    units::Unit u;
    u.id = UnitId(Uuid::new_v4());
    u.kind = kind;
    u.display_name = std::move(name);
    u.depends_on = std::move(deps);
    u.lifecycle = units::Lifecycle::idle();
    u.health = units::Health::nominal();
    return u;
}

std::string graph_answer_text(const Result<json::Value, ClientError>& answer) {
    if (answer) {
        return json::to_compact(*answer);
    }
    const auto* rpc = answer.error().get_if<ClientError::Rpc>();
    return rpc != nullptr ? "[" + std::to_string(rpc->code) + "] " + rpc->message : answer.error().display();
}

json::Value unit_params(const UnitId& id) { return json::Value::object({{"unit_id", id.to_string()}}); }

TEST(UnitGraphHandlers, AffectedUnitsAndFailureChainComeFromTheRegistry) {
    test::StderrCapture err;
    ServedApp s;
    ASSERT_TRUE(s.ready());
    const auto db = graph_unit(units::UnitKind::Service, "db");
    // Two dependents suffer from the database being down; a third does not.
    auto web = graph_unit(units::UnitKind::Project, "web", {{db.id, units::EdgeKind::ServiceDependency}});
    auto api = graph_unit(units::UnitKind::Project, "api", {{db.id, units::EdgeKind::ServiceDependency}});
    const auto docs = graph_unit(units::UnitKind::Project, "docs", {{db.id, units::EdgeKind::ServiceDependency}});
    web.health = api.health = units::Health::degraded({units::DegradationSignal::LinkedServiceDown{db.id}});
    for (const auto& u : {db, web, api, docs}) {
        ASSERT_TRUE(s.wait(s.tolvex().registry().register_unit(u)));
    }

    // Sorted by name; keys sorted as every answer of this family.
    EXPECT_EQ(graph_answer_text(s.request("affected_units", unit_params(db.id))),
              R"([{"display_name":"api","id":")" + api.id.to_string() +
                  R"(","kind":"Project"},{"display_name":"web","id":")" + web.id.to_string() +
                  R"(","kind":"Project"}])");
    EXPECT_EQ(graph_answer_text(s.request("affected_units", unit_params(docs.id))), "[]");
    EXPECT_EQ(graph_answer_text(s.request("failure_chain", unit_params(docs.id))),
              R"({"ancestors":[],"chain_end":"resolved","root":null})");

    const UnitId unknown(Uuid::new_v4());
    const std::vector<std::pair<json::Value, std::string>> refusals = {
        {unit_params(unknown), "[-32000] unit not found: " + unknown.debug()},
        {json::Value::object(), "[-32602] missing param: unit_id"},
        {json::Value::object({{"unit_id", 42}}), "[-32602] missing param: unit_id"},
        {json::Value::object({{"unit_id", "abc"}}), "[-32602] invalid unit_id: abc"},
    };
    for (const char* method : {"affected_units", "failure_chain"}) {
        for (const auto& [params, text] : refusals) {
            EXPECT_EQ(graph_answer_text(s.request(method, params)), text) << method << " " << json::to_compact(params);
        }
    }
}

} // namespace
} // namespace tolvex::daemon
