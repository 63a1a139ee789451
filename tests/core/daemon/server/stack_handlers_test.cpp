/*
 * Runs a served daemon and checks how it answers requests that create, inspect, rename, edit,
 * resync, eject and delete stacks. Requests go through `ServedApp::request`, while fixtures that
 * need finer control are placed straight into the daemon's registry, and answers are compared as
 * text or as JSON fields. Steps within a test build on each other: later expectations depend on
 * the names, members and deletions that earlier requests left behind. The tests cover hand-made
 * stacks, the stored registry file right after each answer, and stacks derived from the wrangler
 * configuration of worker projects.
 */
#include "core/app/parts.hpp"
#include "core/app/stacks.hpp"
#include "core/base/json.hpp"
#include "core/daemon/orchestration.hpp"
#include "core/projects/registry.hpp"
#include "core/units/registry/handle.hpp"
#include "served_app.hpp"
#include "support/stderr_capture.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace tolvex::daemon {
namespace {

using testing::ServedApp;
using testing::rpc_answer_text;
using units::UnitId;

json::Value params_of(std::string_view text) {
    return json::parse(text).value();
}

// Turns a create or eject answer into the id that later requests use. The rendered answer is
// attached to the expectation, so a refusal shows its code and message in the test output.
UnitId created_id(const Result<json::Value, ClientError>& answer) {
    EXPECT_TRUE(answer) << rpc_answer_text(answer);
    return UnitId(Uuid::parse((*answer)["id"].get<std::string>()).value());
}

// Keeps the names in the order the daemon lists them, without sorting, so comparing the result
// also pins that order.
std::vector<std::string> stack_names(ServedApp& s) {
    std::vector<std::string> out;
    const auto listed = s.request("list_stacks");
    EXPECT_TRUE(listed);
    for (const auto& row : listed.value()) {
        out.push_back(row["name"].get<std::string>());
    }
    return out;
}

// Builds the smallest unit the tests need as a stack member. The kind matters: a project may join
// a stack, while a HelperBootstrap is refused.
units::Unit project_unit(const Uuid& id, std::string name) {
    units::Unit u;
    u.id = UnitId(id);
    u.kind = units::UnitKind::Project;
    u.display_name = std::move(name);
    u.lifecycle = units::Lifecycle::idle();
    u.health = units::Health::nominal();
    return u;
}

TEST(StackHandlers, ManualStacksAnswerTheirSuccessAndErrorForms) {
    test::StderrCapture err;
    ServedApp s;
    ASSERT_TRUE(s.ready());
    // A well-formed id that belongs to a unit but not to a stack. It therefore passes id parsing
    // and reaches the later checks: refused as a member for its kind, and reported as not found
    // where a stack id is expected.
    const std::string helper = kHelperBootstrapUnitId.to_string();
    const std::string helper_text = kHelperBootstrapUnitId.to_string();
    const Uuid project_id = Uuid::from_u64_pair(0x3000, 1);
    const std::string project = project_id.to_string();
    // The project has to be registered before the "Shop" stack below names it as a member.
    ASSERT_TRUE(s.wait(s.tolvex().registry().register_unit(project_unit(project_id, "site"))));

    // The padding is dropped on creation: the later attempt to create "WEB" collides with this
    // stack, which also shows that names are compared without regard to case.
    const UnitId web = created_id(s.request("create_stack", params_of(R"({"name":"  web "})")));
    const UnitId shop = created_id(s.request("create_stack", json::Value::object({{"name", "Shop"},
                                                                                  {"members", {project}}})));
    const std::string web_id = web.to_string();

    // `answer` is the full rendered text: "[code] message" for an error, the JSON itself for a
    // success.
    struct Case {
        std::string method;
        json::Value params;
        std::string answer;
    };
    // The cases share one daemon and run in this order. "WEB" is refused while the stack is still
    // called "web"; the rename to "Web" then succeeds, since a stack's own name is no duplicate of
    // itself, and the resync and eject messages quote the new spelling. Adding the project and
    // then removing it leaves that stack without members again.
    const std::vector<Case> cases = {
        {"create_stack", params_of(R"({"name":"x","members":null})"),
         "[-32602] `members` must be an array of unit-id strings"},
        {"create_stack", params_of(R"({"name":"x","members":[5]})"), "[-32602] `members` entries must be unit-id strings"},
        {"create_stack", params_of(R"({"name":"x","members":["abc"]})"), "[-32602] invalid member unit-id: abc"},
        {"create_stack", params_of(R"({"members":[]})"), "[-32602] missing param: name"},
        // A member the registry refuses leaves no stack behind (see the listing below).
        {"create_stack", json::Value::object({{"name", "helpers"}, {"members", {helper}}}),
         "[-32026] a HelperBootstrap cannot be a stack member (only projects, services, or nested stacks)"},
        {"create_stack", params_of(R"({"name":"WEB"})"), "[-32602] \"WEB\" is already the name of another stack"},
        {"get_stack_info", json::Value::object(), "[-32602] missing param: stack_id"},
        {"get_stack_info", json::Value::object({{"stack_id", helper}}), "[-32050] stack not found: " + helper_text},
        {"rename_stack", json::Value::object({{"stack_id", web_id}, {"name", "project:api"}}),
         "[-32602] \"project:api\" starts with \"project:\", which selects a kind — a stack named this could never "
         "be addressed by name. Try \"api\"."},
        {"rename_stack", json::Value::object({{"stack_id", web_id}, {"name", "shop"}}),
         "[-32602] \"shop\" is already the name of another stack"},
        {"rename_stack", json::Value::object({{"stack_id", web_id}, {"name", "Web"}}), R"({"ok":true})"},
        {"rename_stack", json::Value::object({{"stack_id", helper}, {"name", "other"}}),
         "[-32050] stack not found: " + helper_text},
        {"stack_add_member", json::Value::object({{"stack_id", web_id}, {"member", project}}), R"({"ok":true})"},
        {"stack_remove_member", json::Value::object({{"stack_id", web_id}, {"member", project}}), R"({"ok":true})"},
        {"stack_add_member", json::Value::object({{"stack_id", helper}, {"member", web_id}}),
         "[-32050] stack not found: " + helper_text},
        {"resync_stack", json::Value::object({{"stack_id", web_id}}),
         "[-32602] stack Web is not Cloudflare-derived; resync / eject apply only to derived stacks"},
        {"eject_stack", json::Value::object({{"stack_id", web_id}}),
         "[-32602] stack Web is not Cloudflare-derived; resync / eject apply only to derived stacks"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rpc_answer_text(s.request(c.method, c.params)), c.answer) << c.method << " " << json::to_compact(c.params);
    }
    // Only the prefix is compared, so the detail after the colon can change without breaking this
    // check.
    auto invalid = rpc_answer_text(s.request("delete_stack", params_of(R"({"stack_id":"nope"})")));
    EXPECT_TRUE(invalid.starts_with("[-32602] invalid UUID for stack_id: ")) << invalid;

    const auto info = s.request("get_stack_info", json::Value::object({{"stack_id", shop.to_string()}})).value();
    EXPECT_EQ(info["name"], "Shop");
    EXPECT_EQ(info["origin"], "Manual");
    EXPECT_EQ(info["diverged"], false);
    // An assertion rather than an expectation, because the next lines index the first member.
    ASSERT_EQ(info["members"].size(), 1u);
    EXPECT_EQ(info["members"][0]["name"], "site");
    EXPECT_EQ(info["members"][0]["service_ref"], nullptr);
    // The closure starts with the stack's own id and then holds its member, so one project gives
    // two entries.
    EXPECT_EQ(info["closure"], json::Value::array({shop.to_string(), project}));
    // Besides the order, this shows that no refused create above left a stack such as "x" or
    // "helpers" behind. "Shop" comes first although "Web" was created earlier.
    EXPECT_EQ(stack_names(s), (std::vector<std::string>{"Shop", "Web"}));

    EXPECT_EQ(rpc_answer_text(s.request("delete_stack", json::Value::object({{"stack_id", shop.to_string()}}))),
              R"({"ok":true})");
    // Deleting is not idempotent: the same request a second time reports the stack as missing.
    EXPECT_EQ(rpc_answer_text(s.request("delete_stack", json::Value::object({{"stack_id", shop.to_string()}}))),
              "[-32050] stack not found: " + shop.to_string());
    auto units = s.wait(s.tolvex().registry().snapshot());
    ASSERT_TRUE(units);
    // Deleting a stack removes the grouping only; its former member stays registered as a unit.
    EXPECT_TRUE(units->contains(UnitId(project_id)));
    EXPECT_EQ(stack_names(s), (std::vector<std::string>{"Web"}));
}

// The registry writes its snapshot behind its answers; a stack change is
// answered only once it is in units/registry.json, so a daemon killed right
// after answering keeps it.
TEST(StackHandlers, AnsweredStackChangesAreAlreadyOnDisk) {
    test::StderrCapture err;
    ServedApp s;
    ASSERT_TRUE(s.ready());
    // Opens and reads the file anew on each call, with no waiting or retrying, so a change that
    // reaches the disk after its answer can be caught as missing.
    const auto stored = [&] {
        std::ifstream in(s.data_dir() / "units" / "registry.json");
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    // A late write could still land in time by chance, so the create, rename and delete sequence
    // is repeated to give such a race more chances to show.
    for (int round = 0; round < 20; ++round) {
        const std::string name = "kept " + std::to_string(round);
        const UnitId id = created_id(s.request("create_stack", json::Value::object({{"name", name}})));
        EXPECT_NE(stored().find(id.to_string()), std::string::npos) << name;
        EXPECT_EQ(rpc_answer_text(s.request("rename_stack", json::Value::object({{"stack_id", id.to_string()},
                                                                              {"name", name + " renamed"}}))),
                  R"({"ok":true})");
        // The surrounding quotes make this match a complete JSON string, such as "kept 3 renamed",
        // and not just a part of a longer one.
        EXPECT_NE(stored().find("\"" + name + " renamed\""), std::string::npos) << name;
        EXPECT_EQ(rpc_answer_text(s.request("delete_stack", json::Value::object({{"stack_id", id.to_string()}}))),
                  R"({"ok":true})");
        EXPECT_EQ(stored().find(id.to_string()), std::string::npos) << name;
    }
}

// Two Worker projects that bind each other, registered and on disk.
class DerivedStackHandlers : public ::testing::Test {
protected:
    // Writes a minimal worker: a script and a wrangler.toml whose service binding points at the
    // worker named by `binds`. That binding is the wiring a derived stack is built from.
    void write_worker(const std::filesystem::path& dir, const std::string& name, const std::string& binds) {
        std::filesystem::create_directories(dir / "src");
        std::ofstream(dir / "src" / "index.js") << "export default { fetch() { return new Response('ok'); } };\n";
        std::ofstream(dir / "wrangler.toml") << "name = \"" << name
                                             << "\"\nmain = \"src/index.js\"\ncompatibility_date = \"2024-09-01\"\n"
                                                "[[services]]\nbinding = \"PEER\"\nservice = \""
                                             << binds << "\"\n";
    }
    // Registers alpha, which binds beta, and beta, which binds alpha. Each project shares its UUID
    // with a registered unit, which is how a stack member leads back to a project directory. It
    // returns void because gtest's ASSERT macros need that.
    void register_workers(ServedApp& s) {
        projects::ProjectRegistry registry;
        for (const auto& [id, name, binds] : {std::tuple{a, "alpha", "beta"}, std::tuple{b, "beta", "alpha"}}) {
            const auto dir = s.data_dir().parent_path() / "projects" / name;
            write_worker(dir, name, binds);
            projects::Project p;
            p.id = id;
            p.path = dir;
            p.framework_id = "cloudflare-worker";
            p.name = name;
            p.subdomain = name;
            registry.projects.push_back(p);
            ASSERT_TRUE(s.wait(s.tolvex().registry().register_unit(project_unit(id, name))));
        }
        // The saved file and the daemon's in-memory registry are both set from the same value, so
        // they agree on the two projects.
        ASSERT_TRUE(registry.save(s.data_dir() / "projects.json"));
        s.tolvex().projects_mut() = registry;
    }

    const Uuid a = Uuid::from_u64_pair(0x2000, 1);
    const Uuid b = Uuid::from_u64_pair(0x2000, 2);
};

TEST_F(DerivedStackHandlers, DerivedStacksAreResyncedEjectedButNotEditedByHand) {
    test::StderrCapture err;
    ServedApp s;
    ASSERT_TRUE(s.ready());
    register_workers(s);
    const auto& registry = s.tolvex().registry();
    // A derived stack that has drifted: one member, no wiring.
    auto api = s.wait(app::create_stack(s.tolvex(), "api", {UnitId(a)}));
    ASSERT_TRUE(api);
    // Marks the stack as derived directly in the registry, as it was created by hand with alpha
    // alone. This gives a derived stack that lacks beta, although alpha's configuration binds it.
    ASSERT_TRUE(s.wait(registry.record_stack_origin(*api, stacks::StackOrigin::CloudflareDerived)));
    const auto api_params = json::Value::object({{"stack_id", api->to_string()}});

    // The member offered is the very one that is missing, yet the edit is refused because
    // membership follows the configuration. The stack is therefore still diverged in the next
    // query.
    EXPECT_EQ(rpc_answer_text(s.request("stack_add_member",
                                    json::Value::object({{"stack_id", api->to_string()}, {"member", UnitId(b).to_string()}}))),
              "[-32602] stack api's membership is derived from its workers' wrangler config — edit the config, or run `tolvex "
                  "stack eject` to fork a manual copy you can edit");
    auto before = s.request("get_stack_info", api_params).value();
    EXPECT_EQ(before["origin"], "CloudflareDerived");
    EXPECT_EQ(before["diverged"], true);

    // Resync rebuilds the membership from the wrangler files: alpha's binding brings in beta, so
    // one member becomes two, the service binding appears among the edges and the divergence is
    // gone.
    EXPECT_EQ(rpc_answer_text(s.request("resync_stack", api_params)), R"({"ok":true})");
    auto after = s.request("get_stack_info", api_params).value();
    EXPECT_EQ(after["diverged"], false) << json::to_compact(after);
    ASSERT_EQ(after["members"].size(), 2u);
    EXPECT_EQ(json::to_compact(after["edges"]).find("ServiceBinding") != std::string::npos, true)
        << json::to_compact(after["edges"]);

    // Ejecting copies the members into a manual stack and keeps the original.
    ASSERT_TRUE(s.request("create_stack", params_of(R"({"name":"API-MANUAL"})")));
    // The copy of "api" would be called "api-manual", but "API-MANUAL" already holds that name
    // when case is ignored, so the copy gets the suffix "-2".
    const UnitId copy = created_id(s.request("eject_stack", api_params));
    auto copied = s.request("get_stack_info", json::Value::object({{"stack_id", copy.to_string()}})).value();
    EXPECT_EQ(copied["name"], "api-manual-2");
    EXPECT_EQ(copied["origin"], "Manual");
    // The copy has to hold the same units in the same order as the resynced original, not new
    // units of its own.
    EXPECT_EQ(copied["members"][0]["id"], after["members"][0]["id"]);
    EXPECT_EQ(copied["members"][1]["id"], after["members"][1]["id"]);
    // "api" is still listed, so ejecting did not replace it. The order again is not that of
    // creation, as "api" existed before "API-MANUAL".
    EXPECT_EQ(stack_names(s), (std::vector<std::string>{"API-MANUAL", "api", "api-manual-2"}));
}

} // namespace
} // namespace tolvex::daemon
