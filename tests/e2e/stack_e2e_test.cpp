// `tolvex stack` through the built program: listing, creating, renaming and
// deleting against a real daemon; member edits, starting, ejecting and the
// delete question against a scripted stand-in, since the real daemon does not
// drive units yet.

#include "cli/roster_fixture.hpp"
#include "core/base/json.hpp"
#include "core/stacks/info.hpp"
#include "scripted_daemon.hpp"

namespace tolvex::e2e::stack_cmd {

using cli::testing::bare;
using cli::testing::nid;
using cli::testing::project;
using cli::testing::service;
using units::UnitKind;

// Output to a file carries no styles.
std::string bolded(const std::string& s) { return s; }
// Returns the text as it is, so wrapped words are compared as plain text. The terminal test at the
// end spells out its escape codes instead.
std::string dimmed(const std::string& s) { return s; }

// The steps share one data directory and build on each other: the stack made as "web" is renamed
// to "site", blocks a second "site", and is gone at the end, when the list is empty again.
TEST_F(DaemonE2e, StacksAreCreatedRenamedAndDeletedThroughTheRealDaemon) {
    auto empty = tolvex(on_data({"stack", "list"}));
    ASSERT_EQ(empty.status, 0) << empty.err;
    EXPECT_EQ(empty.out, dimmed("No stacks. Create one with `tolvex stack create`.") + "\n");

    auto created = tolvex(on_data({"stack", "create", "web"}));
    ASSERT_EQ(created.status, 0) << created.err;
    EXPECT_EQ(created.out, kGreenOk + " Created stack " + bolded("web") + " (0 members)\n   " +
                               dimmed("tolvex stack status web") + "\n");

    // The daemon refuses a member it cannot hold; the command says so per member.
    auto added = tolvex(on_data({"stack", "add", "web", "Tolvex daemon"}));
    // A refused member is part of the command's report: the exit status is 1, but the text goes to
    // standard output and standard error stays empty.
    EXPECT_EQ(added.status, 1);
    EXPECT_NE(added.out.find("cannot be a stack member"), std::string::npos) << added.out;
    EXPECT_EQ(added.err, "");

    // Columns are padded by displayed width, not by bytes: "● stopped" shows 9 characters but
    // takes 11 bytes in UTF-8, and the header pads "STATUS" with 5 spaces to match 9 plus a gap of
    // 2. The 0 members also show that the refused add left nothing behind.
    auto table = tolvex(on_data({"stack", "list"}));
    EXPECT_EQ(table.out, " NAME  STATUS     ORIGIN  MEMBERS\n web   " + dimmed("● stopped") + "  manual  0\n");
    auto tree = tolvex(on_data({"stack", "status", "web"}));
    EXPECT_EQ(tree.out, "◈ " + bolded("web") + "   " + dimmed("● stopped") + " (0/0)   " + dimmed("origin: manual") + "\n");
    auto info = tolvex(on_data({"--json", "stack", "status", "web"}));
    ASSERT_EQ(info.status, 0) << info.err;
    // ordered_json keeps the keys in the order they were printed, so begin() is the first key in
    // the output. Plain nlohmann::json sorts its keys and could not show that "id" comes first.
    const auto parsed = nlohmann::ordered_json::parse(info.out);
    EXPECT_EQ(parsed["name"], "web");
    EXPECT_EQ(parsed.begin().key(), "id");
    EXPECT_EQ(info.out.back(), '\n');

    auto renamed = tolvex(on_data({"stack", "rename", "web", "site"}));
    EXPECT_EQ(renamed.out, kGreenOk + " Renamed " + bolded("web") + " → " + bolded("site") + "\n");
    // Creating a stack under the new name must fail, which shows that the daemon took the rename
    // and that two stacks cannot share a name.
    auto taken = tolvex(on_data({"stack", "create", "site"}));
    EXPECT_EQ(taken.status, 1);
    EXPECT_EQ(taken.err, "Error: \"site\" is already the name of another stack\n");

    // Deleting never completes a partial name.
    auto partial = tolvex(on_data({"stack", "delete", "sit"}));
    EXPECT_EQ(partial.status, 1);
    // rfind with position 0 tests for a prefix: the error must begin with this text, whatever
    // follows it. "sit" is the start of the existing name "site", so a completed name would have
    // deleted that stack.
    EXPECT_EQ(partial.err.rfind("Error: No stack ", 0), 0U) << partial.err;
    auto deleted = tolvex(on_data({"stack", "delete", "site"}));
    ASSERT_EQ(deleted.status, 0) << deleted.err;
    EXPECT_EQ(deleted.out, kGreenOk + " Deleted stack " + bolded("site") + " (its members are preserved)\n");
    // With --json an empty list is an empty array, not the hint printed at the start of this test.
    auto none = tolvex(on_data({"--json", "stack", "list"}));
    EXPECT_EQ(none.out, "[]\n");

    EXPECT_EQ(tolvex(on_data({"daemon", "stop"})).status, 0);
}

// ---------------------------------------------------------------------------
// Against a scripted daemon: stack "web" (10) holds api (1); db (2) is not a
// member.

class StackFake : public ScriptedDaemonE2e {
protected:
    // The replies scripted here describe one stack and have to agree on ids and names: the unit
    // listing, the stack summary and the stack's details. They are fixed, so an add, a remove or a
    // stop in a test does not change what later commands are told.
    void SetUp() override {
        ScriptedDaemonE2e::SetUp();
        auto web = bare(10, UnitKind::Stack, "web");
        // Membership is an edge from the stack to its member, so the stack's unit lists api among
        // the units it depends on.
        web.unit.depends_on = {{units::UnitId(nid(1)), units::EdgeKind::Membership}};
        const std::vector<daemon::ListedUnit> listing{project(1, "api"), service(2, "db"), web};
        answer("list_units", json::write<json::Value>(listing));
        // The two equal counts are what the tree shows as (1/1); the same aggregate is reused for
        // the details below, so the summary and the details cannot differ.
        stacks::StackSummary summary{nid(10), "web", stacks::StackOrigin::Manual, {1, 1, false, false}};
        answer("list_stacks", json::write<json::Value>(std::vector{summary}));
        stacks::StackInfo info;
        info.id = units::UnitId(nid(10));
        info.name = "web";
        info.aggregate = summary.aggregate;
        stacks::StackMember api;
        api.id = units::UnitId(nid(1));
        api.kind = UnitKind::Project;
        api.name = "api";
        // An active unit in phase Ready is printed as "● running" in the tree.
        api.lifecycle = units::Lifecycle::active(units::Phase::Ready, UtcTime{}, 0);
        info.members = {api};
        // The closure holds the stack's own id as well as its member's.
        info.closure = {info.id, api.id};
        answer("get_stack_info", json::write<json::Value>(info));
    }
};

TEST_F(StackFake, CreateResolvesEveryMemberFirst) {
    answer("create_stack", json::Value::object({{"id", nid(11).to_string()}}));
    auto one = tolvex(on_data({"stack", "create", "shop", "--member", "db"}));
    ASSERT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(one.out, kGreenOk + " Created stack " + bolded("shop") + " (1 member)\n   " +
                           dimmed("tolvex stack status shop") + "\n");
    // The name typed on the command line has been turned into the unit's id, here 2, before the
    // request is sent. at(0) throws if no request arrived, which fails the test.
    EXPECT_EQ(params_of("create_stack").at(0),
              json::Value::object({{"members", json::Value::array({nid(2).to_string()})}, {"name", "shop"}}));

    auto bad = tolvex(on_data({"stack", "create", "shop", "--member", "db", "--member", "nosuch"}));
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err, "Error: No member matches \"nosuch\". Run `tolvex status` to see registered members.\n");
    // Still one request, the one from the first command: "db" does resolve, but the unknown second
    // name stops the command before anything is created.
    EXPECT_EQ(params_of("create_stack").size(), 1U);

    auto json = tolvex(on_data({"--json", "stack", "create", "shop"}));
    EXPECT_EQ(json.out, "{\n  \"id\": \"" + nid(11).to_string() + "\"\n}\n");
}

TEST_F(StackFake, AddReportsEveryMemberAndRmOnlyNamesMembers) {
    // One bad name does not hold back the others: db is added and nosuch is reported after it,
    // both on standard output, and the exit status is 1 because something failed.
    auto added = tolvex(on_data({"stack", "add", "web", "db", "nosuch"}));
    EXPECT_EQ(added.status, 1);
    EXPECT_EQ(added.out, kGreenOk + " Added " + bolded("db") + " to " + bolded("web") + "\nfailed " +
                             bolded("nosuch") + " " + dimmed("--") +
                             " No member matches \"nosuch\". Run `tolvex status` to see registered "
                             "members.\n");
    EXPECT_EQ(added.err, "");
    EXPECT_EQ(params_of("stack_add_member").at(0),
              json::Value::object({{"member", nid(2).to_string()}, {"stack_id", nid(10).to_string()}}));

    auto json = tolvex(on_data({"--json", "stack", "add", "web", "db"}));
    EXPECT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(json.out, "{\n  \"added\": [\n    \"db\"\n  ],\n  \"failed\": [],\n  \"stack\": \"web\"\n}\n");

    // A member already there is said to be one, and nothing is sent.
    const auto sent = params_of("stack_add_member").size();
    // The count is compared with the one taken just before, not with zero, because the earlier
    // adds have already sent requests.
    auto again = tolvex(on_data({"stack", "add", "web", "api"}));
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, kGreenOk + " " + bolded("api") + " is already a member of " + bolded("web") + "\n");
    EXPECT_EQ(params_of("stack_add_member").size(), sent);

    // A registered unit that is not a member is named as such.
    auto outsider = tolvex(on_data({"stack", "rm", "web", "db"}));
    // db is in the unit listing, so its name resolves, and only the check against the stack's
    // members refuses it. An unknown name gets a different message, and neither case sends a
    // request.
    EXPECT_EQ(outsider.status, 1);
    EXPECT_EQ(outsider.err, "Error: db is not a member of web\n");
    EXPECT_TRUE(params_of("stack_remove_member").empty());
    auto unknown = tolvex(on_data({"stack", "rm", "web", "nosuch"}));
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.err, "Error: No member matches \"nosuch\". Run `tolvex status` to see registered members.\n");
    EXPECT_TRUE(params_of("stack_remove_member").empty());
    auto removed = tolvex(on_data({"stack", "rm", "web", "api"}));
    EXPECT_EQ(removed.out, kGreenOk + " Removed " + bolded("api") + " from " + bolded("web") + "\n");
    EXPECT_EQ(params_of("stack_remove_member").at(0),
              json::Value::object({{"member", nid(1).to_string()}, {"stack_id", nid(10).to_string()}}));
}

TEST_F(StackFake, StartStopRestartPrintTheOutcomeAndTheTree) {
    // The tree comes from the fixed details reply, so it reads "running" even after a stop. What
    // the loop checks is the outcome line and that a tree follows it.
    const std::string tree = "◈ " + bolded("web") + "   ● running (1/1)   " +
                             dimmed("origin: manual") + "\n└─ " + bolded("api") +
                             "  ● running\n";
    // Each row holds the verb, the daemon method it must call, the scripted reply and the words
    // printed. Both start rows use the same method, so their wording can only come from the reply:
    // "AlreadyRunning" or "Retried".
    const std::vector<std::tuple<std::string, std::string, json::Value, std::string>> cases{
        {"start", "drive_unit_to_running", "AlreadyRunning", "is already running"},
        {"start", "drive_unit_to_running", "Retried", "recovered"},
        {"stop", "stop_unit", nullptr, "stopped"},
        {"restart", "restart_unit", nullptr, "restarted"},
    };
    for (const auto& [verb, method, result, label] : cases) {
        answer(method, result);
        auto ran = tolvex(on_data({"stack", verb, "web"}));
        EXPECT_EQ(ran.status, 0) << ran.err;
        EXPECT_EQ(ran.out, kGreenOk + " " + bolded("web") + " " + label + "\n" + tree) << verb;
        // back() picks the newest request, since the second start row adds to the list the first
        // one began.
        EXPECT_EQ(params_of(method).back(), json::Value::object({{"unit_id", nid(10).to_string()}}));
    }
    // Starting a stack goes through drive_unit_to_running; start_unit must never be called.
    EXPECT_TRUE(params_of("start_unit").empty());
    // With --json the stack itself is printed, not the outcome line, so its name can be read from
    // the top level.
    auto json = tolvex(on_data({"--json", "stack", "stop", "web"}));
    EXPECT_EQ(nlohmann::json::parse(json.out)["name"], "web");
}

TEST_F(StackFake, EjectResyncAndTheirJson) {
    // An id that is a number, not a string, is shown as "?" and the eject is still reported as
    // done. The second reply has a proper id, which is printed in full.
    answer("eject_stack", json::Value::object({{"id", 5}}));
    auto odd = tolvex(on_data({"stack", "eject", "web"}));
    EXPECT_EQ(odd.out, kGreenOk + " Ejected " + bolded("web") + " → a new editable manual stack (" + dimmed("?") + ")\n");
    answer("eject_stack", json::Value::object({{"id", nid(12).to_string()}}));
    auto ejected = tolvex(on_data({"stack", "eject", "web"}));
    EXPECT_EQ(ejected.out, kGreenOk + " Ejected " + bolded("web") + " → a new editable manual stack (" +
                               dimmed(nid(12).to_string()) + ")\n");

    auto resynced = tolvex(on_data({"stack", "resync", "web"}));
    EXPECT_EQ(resynced.out, kGreenOk + " Re-synced " + bolded("web") + "\n   " + dimmed("tolvex stack status web") + "\n");
    auto json = tolvex(on_data({"--json", "stack", "resync", "web"}));
    EXPECT_EQ(json.out, "{\n  \"ok\": true\n}\n");
}

TEST_F(StackFake, DeleteAsksOnlyOnATerminal) {
    // A bare Enter counts as no, just like "n", as the capital N in the prompt says. Both must
    // print that the stack was kept.
    for (const std::string typed : {"\n", "n\n"}) {
        const auto screen = on_terminal("stack delete web", typed);
        EXPECT_NE(screen.find("Delete stack web? Its 1 member are preserved. [y/N] "), std::string::npos) << screen;
        EXPECT_NE(screen.find("\x1b[2m•\x1b[0m Kept \x1b[1mweb\x1b[0m."), std::string::npos) << screen;
    }
    EXPECT_TRUE(params_of("delete_stack").empty());

    // With --json no question is printed and the typed "n" has no effect: the stack is deleted.
    const auto json = on_terminal("--json stack delete web", "n\n");
    EXPECT_EQ(json.find("Delete stack"), std::string::npos) << json;
    EXPECT_NE(json.find("\"ok\": true"), std::string::npos) << json;
    const auto yes = on_terminal("stack delete web", "y\n");
    EXPECT_NE(yes.find(" Deleted stack "), std::string::npos) << yes;
    // Two requests in all: one from the --json run and one from the "y" answer. The two refusals
    // before them sent none.
    EXPECT_EQ(params_of("delete_stack").size(), 2U);
    EXPECT_EQ(params_of("delete_stack").at(0), json::Value::object({{"stack_id", nid(10).to_string()}}));
}

} // namespace tolvex::e2e::stack_cmd
