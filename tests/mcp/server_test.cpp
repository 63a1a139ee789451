/*
 * Checks the MCP server at three depths: functions that render results and errors, a Session fed
 * single lines in memory, and serve() running on real pipes and sockets. For the tools, the
 * McpTools fixture puts a FakeDaemon behind the server; a test scripts replies with fake_.on, runs
 * a handler through call, then checks both the outcome and the params the fake recorded. The
 * fixture's projects_ and units_ are read when a request arrives, so a test fills them before the
 * call that needs them. The serve tests run client and session at the same time, since descriptors
 * have limited buffers, and close or shut down write ends before waiting for a reader to finish.
 */
#include "mcp/server.hpp"
#include "mcp/stdio.hpp"

#include "cli/roster_fixture.hpp"
#include "core/base/fd.hpp"
#include "core/daemon/protocol.hpp"
#include "core/projects/registry.hpp"
#include "support/fake_daemon.hpp"
#include "support/io_threads.hpp"
#include "support/tmp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>

#include <unistd.h>

#include <algorithm>
#include <map>
#include <stdexcept>
#include <set>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

namespace tolvex::mcp {
namespace {

using namespace std::chrono_literals;
using cli::testing::nid;
using test::FakeDaemon;
using test::FakeReply;
using test::FakeRequest;

json::Value parse(std::string_view text) { return json::parse(text).value(); }

// The id comes from a small number through nid, so a test can name the same project again with
// nid(n) when it checks what was sent.
projects::Project project(std::uint64_t n, std::string name, std::string path) {
    projects::Project p;
    p.id = nid(n);
    p.path = std::move(path);
    p.framework_id = "vite";
    // The name is copied here and moved on the next line. In the other order the subdomain would
    // be taken from a moved-from string.
    p.subdomain = name;
    p.name = std::move(name);
    return p;
}

// Each item goes through write_project, so the fake daemon answers in the form that writer gives.
// Starting from an array keeps an empty list an array instead of null.
json::Value project_list(const std::vector<projects::Project>& items) {
    json::Value out = json::Value::array();
    for (const auto& p : items) {
        out.push_back(projects::write_project<json::Value>(p).value());
    }
    return out;
}

// --- rendering and error texts ----------------------------------------------

TEST(McpRender, JsonResultIsPrettySortedAndNullIsNull) {
    // The input names b before a and the expected text has a first, so the order comes from
    // sorting and not from the input.
    EXPECT_EQ(json_result(parse(R"({"b":[true],"a":1})"))->text, "{\n  \"a\": 1,\n  \"b\": [\n    true\n  ]\n}");
    // A null result becomes the word null, not an empty text. The tool tests below rely on this
    // when the fake daemon has nothing to return.
    EXPECT_EQ(json_result(nullptr)->text, "null");
    EXPECT_EQ(to_wire(ToolResult{"x"}), parse(R"({"content":[{"type":"text","text":"x"}],"isError":false})"));
}

// Each row pairs an error from the daemon client with the code and text an assistant gets to see.
// Whatever the daemon's own code was, the rows end in one of two: -32602 when the arguments are to
// blame, -32603 otherwise.
TEST(McpRender, ClientErrorsBecomeTheirTexts) {
    using E = daemon::ClientError;
    units::UnitFailure failure(units::FailureKind::other("boom"));
    // The rows that carry this failure have "raw" as their RPC message and expect this text
    // instead, so the user message wins over the raw one.
    failure.user_message = "The dev server crashed.";
    units::WireFailureEnvelope envelope{failure, "/d/daemon.log"};
    // Copied before the remediations are added below, so `envelope` stays without any and shows
    // that the numbered list appears only when there is something to list.
    units::WireFailureEnvelope with_fixes = envelope;
    // A value set that can never work is the assistant's to fix, whatever
    // code the daemon's failure carries; a port another program holds is not.
    const auto envelope_of = [](units::FailureKind kind, std::string text) {
        units::UnitFailure refused(std::move(kind));
        refused.user_message = std::move(text);
        return units::WireFailureEnvelope{refused, "/d/daemon.log"};
    };
    // Sent below with code -32005 and expected back as -32602: the kind of failure decides, not
    // the number it came with.
    const auto bad_subdomain =
        envelope_of(units::FailureKind(units::FailureKind::ConfigInvalid{"invalid subdomain"}), "bad subdomain");
    const auto taken_subdomain =
        envelope_of(units::FailureKind(units::FailureKind::SubdomainTaken{"api", Uuid{}}), "subdomain taken");
    // The counterpart of the two above: it arrives as -32001 and is expected as -32603, because
    // other arguments are not what is wrong.
    const auto port_held = envelope_of(units::FailureKind::port_in_use_with_holder("localhost", 3000, {}), "held");
    // Only the first text of each instruction is filled, so the expected message ends in a blank
    // line, a heading and the lines "1. A" and "2. B", counted from 1.
    with_fixes.failure.remediations = {units::Remediation::Instruction{"A", "", std::nullopt, std::nullopt},
                                       units::Remediation::Instruction{"B", "", std::nullopt, std::nullopt}};
    struct Case {
        E error;
        std::int32_t code;
        std::string message;
    };
    // The RPC rows without a failure record show the fallbacks: -32050 turns into -32602 with a
    // hint at the discovery tools, while -32001 keeps its bare message under -32603. Fetch
    // failures get advice by cause, so an unresolved host, a 404 and a 503 each end in a different
    // sentence.
    const std::vector<Case> cases = {
        {E(E::ConnectionFailed{}), -32603, "Couldn't reach the Tolvex daemon. Is Tolvex installed? Try `tolvex up`."},
        {E(E::Disconnected{}), -32603,
         "Lost the connection to the Tolvex daemon (it may have restarted). Retry; if it persists, run `tolvex up`."},
        {E(E::ProtocolSkew{39, 38}), -32603,
         "Tolvex's MCP client (protocol v39) and the running daemon (protocol v38) are out of sync. Update Tolvex, "
         "then restart the daemon: tolvex daemon stop, then tolvex up."},
        {E(E::UnexpectedResponse{7}), -32603,
         "The Tolvex daemon sent a response this client couldn't parse \xE2\x80\x94 the client and daemon may be out "
         "of sync. Update Tolvex, then retry."},
        {E(E::Rpc{-32000, "raw", std::nullopt, with_fixes}), -32603,
         "The dev server crashed.\n\nTry one of these:\n  1. A\n  2. B"},
        {E(E::Rpc{-32602, "raw", std::nullopt, envelope}), -32602, "The dev server crashed."},
        {E(E::Rpc{-32050, "project not found: x", std::nullopt, std::nullopt}), -32602,
         "project not found: x. Use the matching discovery tool to find valid values (e.g. project_list, "
         "services_list, service_catalog, node_list, frameworks_list)."},
        {E(E::Rpc{-32001, "busy", std::nullopt, std::nullopt}), -32603, "busy"},
        {E(E::Rpc{-32005, "raw", std::nullopt, bad_subdomain}), -32602, "bad subdomain"},
        {E(E::Rpc{-32019, "raw", std::nullopt, taken_subdomain}), -32602, "subdomain taken"},
        {E(E::Rpc{-32001, "raw", std::nullopt, port_held}), -32603, "held"},
        // A fetch that failed, answered without a failure record (a share's
        // tunnel program, a Node.js runtime, a service's catalog): what to
        // do comes after the daemon's words, by the cause.
        {E(E::Rpc{-32008,
                  "cloudflared setup failed: could not resolve cloudflared from the release manifest: HTTP request "
                  "failed: request to https://downloads.tolvex.dev/releases/manifest.json failed: Could not resolve "
                  "host: downloads.tolvex.dev",
                  std::nullopt, std::nullopt}),
         -32603,
         "cloudflared setup failed: could not resolve cloudflared from the release manifest: HTTP request failed: "
         "request to https://downloads.tolvex.dev/releases/manifest.json failed: Could not resolve host: "
         "downloads.tolvex.dev. This machine could not reach the host: check its network connection, then make the "
         "same call again."},
        {E(E::Rpc{-32000, "download failed: request to https://nodejs.org/dist/index.json failed: Could not resolve "
                          "host: nodejs.org",
                  std::nullopt, std::nullopt}),
         -32603,
         "download failed: request to https://nodejs.org/dist/index.json failed: Could not resolve host: nodejs.org. "
         "This machine could not reach the host: check its network connection, then make the same call again."},
        {E(E::Rpc{-32000, "download failed: HTTP status 404 from https://nodejs.org/dist/v99.0.0/x.tar.xz",
                  std::nullopt, std::nullopt}),
         -32603,
         "download failed: HTTP status 404 from https://nodejs.org/dist/v99.0.0/x.tar.xz. The host has no such file: "
         "check the name or version asked for."},
        {E(E::Rpc{-32000, "catalog fetch failed: HTTP status 503 from https://downloads.tolvex.dev/services.json.",
                  std::nullopt, std::nullopt}),
         -32603,
         "catalog fetch failed: HTTP status 503 from https://downloads.tolvex.dev/services.json. The host failed to "
         "answer: make the same call again later."},
        // A fetch that arrived but is wrong is not the network's fault.
        {E(E::Rpc{-32009, "cloudflared setup failed: checksum mismatch for cloudflared", std::nullopt, std::nullopt}),
         -32603, "cloudflared setup failed: checksum mismatch for cloudflared"},
        {E(E::Rpc{-32099, "cloudflared setup failed: the release manifest has no cloudflared entry", std::nullopt,
                  std::nullopt}),
         -32603, "cloudflared setup failed: the release manifest has no cloudflared entry"},
    };
    for (const auto& c : cases) {
        const auto mapped = map_client_error(c.error);
        EXPECT_EQ(mapped.code, c.code) << c.message;
        EXPECT_EQ(mapped.message, c.message);
        // This mapping attaches no data for any row. Extra data, such as the candidates of an
        // ambiguous selector, comes from the selector's own error.
        EXPECT_FALSE(mapped.data.has_value());
    }
}

// --- catalogue and handshake ------------------------------------------------

TEST(McpCatalogue, ThirtySevenToolsSortedWithSchemas) {
    const auto listed = TolvexMcp::registered_tools();
    ASSERT_EQ(listed.size(), 37U);
    EXPECT_EQ(listed.front().first, "down");
    EXPECT_EQ(listed.back().first, "up");
    // Sorting alone would let two equal names stand side by side. The set of names filled below is
    // what rules out duplicates, since it has to reach 37 as well.
    EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end()));
    // No daemon is needed here: tools, schemas and lookups are answered by the server object
    // itself.
    const TolvexMcp server("/nonexistent");
    std::set<std::string> names;
    int empty = 0;
    for (const auto& tool : server.tools()) {
        names.insert(tool.name);
        EXPECT_FALSE(tool.description.empty()) << tool.name;
        EXPECT_EQ(tool.input_schema.at("type"), "object") << tool.name;
        if (tool.input_schema.at("properties").empty()) {
            ++empty;
            // A tool without parameters has exactly these two members, so it carries no empty
            // `required` list. Ten tools are expected to have this form.
            EXPECT_EQ(tool.input_schema, parse(R"({"type":"object","properties":{}})"));
        }
    }
    EXPECT_EQ(names.size(), 37U);
    EXPECT_EQ(empty, 10);
    // An unknown name gives a null pointer, not an error, so a caller has to check before using
    // the tool.
    EXPECT_EQ(server.get_tool("nope"), nullptr);
    ASSERT_NE(server.get_tool("start_project"), nullptr);
    EXPECT_EQ(server.get_tool("start_project")->input_schema.at("required"), parse(R"(["id"])"));
}

// The revision is negotiated in three ways: none asked for gives the default, a known one such as
// 2025-03-26 is echoed, and an unknown one such as 1999-01-01 gets the default instead of a
// refusal.
TEST(McpCatalogue, InitializeAnswersRevisionAndInstructions) {
    const auto info = TolvexMcp::get_info(std::nullopt);
    EXPECT_EQ(info.at("protocolVersion"), "2025-11-25");
    EXPECT_EQ(info.at("capabilities"), parse(R"({"tools":{}})"));
    // Only the length is pinned, so an edit that makes the instructions longer or shorter has to
    // change this number as well.
    EXPECT_EQ(info.at("instructions").get<std::string>().size(), 396U);
    EXPECT_EQ(info.at("serverInfo").at("name"), "tolvex");
    EXPECT_EQ(TolvexMcp::get_info("2025-03-26").at("protocolVersion"), "2025-03-26");
    EXPECT_EQ(TolvexMcp::get_info("1999-01-01").at("protocolVersion"), "2025-11-25");
}

// --- the session's framing ----------------------------------------------------

TEST(McpSession, EveryLineIsAnsweredAndTheSessionServesOn) {
    const TolvexMcp server("/nonexistent");
    {
        // Before the handshake: a ping is answered, other requests are
        // refused, and the handshake can still follow.
        Session s(server);
        // Text that is not JSON gets a parse error even before the handshake, and the same session
        // goes on to take the lines below.
        EXPECT_EQ(parse(*s.accept("garbage").reply).at("error").at("code"), -32700);
        EXPECT_EQ(parse(*s.accept(R"({"jsonrpc":"2.0","id":7,"method":"ping"})").reply).at("result"),
                  json::Value::object());
        const auto early = parse(*s.accept(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})").reply);
        // The refusal carries the request's own id, so the client can match it to its call. The
        // refused request does not count as a handshake either, as the check of initialized()
        // shows.
        EXPECT_EQ(early.at("id"), 1);
        EXPECT_EQ(early.at("error").at("code"), -32600);
        EXPECT_FALSE(s.initialized());
        // The handshake is accepted without any params, which leaves the revision at its default.
        EXPECT_TRUE(parse(*s.accept(R"({"jsonrpc":"2.0","id":2,"method":"initialize"})").reply).contains("result"));
        EXPECT_TRUE(s.initialized());
    }
    // A second session on the same server starts from nothing and needs its own handshake, because
    // that state is held by the session.
    Session s(server);
    auto init = s.accept(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})");
    EXPECT_EQ(parse(*init.reply).at("result").at("protocolVersion"), "2025-06-18");
    // A notification has no id to answer to, so the step holds no reply at all. This is why reply
    // is optional, and why the loop below checks it before use.
    EXPECT_FALSE(s.accept(R"({"jsonrpc":"2.0","method":"notifications/initialized"})").reply.has_value());

    struct Case {
        std::string line;
        json::Value id;
        std::int32_t code;
        // Compared only as a prefix, so the parser's own words after "Parse error: " may change
        // without breaking the test.
        std::string message_start;
    };
    // The first two lines yield no usable id and are answered with null. The others get their id
    // back in its own type, the number 2 or the string "s".
    const std::vector<Case> cases = {
        {"{not json", nullptr, -32700, "Parse error: "},
        {"[1,2]", nullptr, -32600, "Invalid request"},
        {R"({"jsonrpc":"2.0","id":2,"method":"resources/list"})", 2, -32601, "Method not found: resources/list"},
        {R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"nope"}})", 3, -32602, "Unknown tool: nope"},
        {R"({"jsonrpc":"2.0","id":"s","method":"tools/call","params":{"name":"up","arguments":5}})", "s", -32602,
         "invalid params"},
    };
    for (const auto& c : cases) {
        auto step = s.accept(c.line);
        ASSERT_TRUE(step.reply.has_value()) << c.line;
        const auto answer = parse(*step.reply);
        EXPECT_EQ(answer.at("id"), c.id) << c.line;
        EXPECT_EQ(answer.at("error").at("code"), c.code) << c.line;
        // rfind with position 0 can match only at the very start, which makes this a starts-with
        // check.
        EXPECT_EQ(answer.at("error").at("message").get<std::string>().rfind(c.message_start, 0), 0U) << *step.reply;
    }
    // Five refused lines came before this ping. That it is still answered shows that no error
    // ended the session.
    EXPECT_EQ(parse(*s.accept(R"({"jsonrpc":"2.0","id":9,"method":"ping"})").reply).at("result"),
              json::Value::object());
    const auto listed = parse(*s.accept(R"({"jsonrpc":"2.0","id":10,"method":"tools/list"})").reply);
    EXPECT_EQ(listed.at("result").at("tools").size(), 37U);
    EXPECT_EQ(listed.at("result").at("tools").at(0).at("name"), "down");
}

// --- tools against a daemon stand-in ------------------------------------------

class McpTools : public ::testing::Test {
protected:
    // The fake listens on tolvex.sock inside the temporary directory while the server is given
    // only the directory, so the socket's file name has to be the one the server looks for.
    McpTools() : fake_(dir_ / "tolvex.sock"), server_(dir_.path()) {
        // The handler captures `this` and reads projects_ for each request, so a value assigned in
        // a test body after this constructor is the one sent.
        fake_.on("list_projects", [this](const FakeRequest& r) { return FakeReply::result(r, projects_); });
        fake_.on("list_units", [this](const FakeRequest& r) { return FakeReply::result(r, units_); });
    }

    // Calls the tool and returns its outcome.
    ToolOutcome call(const std::string& tool, std::string_view arguments = "{}") {
        const Tool* t = server_.get_tool(tool);
        EXPECT_NE(t, nullptr) << tool;
        // The handler is run directly, without a Session. Errors therefore come back as a
        // ToolOutcome with code, message and data, and not as JSON-RPC lines.
        return runners_.run(t->handler(server_, parse(arguments)));
    }
    // Leaves out server_info, the version check that comes ahead of a tool's own requests, so a
    // test can compare just the requests the tool itself makes, in order.
    std::vector<std::string> methods_after_probe() const {
        std::vector<std::string> out;
        for (auto& m : fake_.methods()) {
            if (m != "server_info") {
                out.push_back(m);
            }
        }
        return out;
    }
    // Later requests overwrite earlier ones, so a test may call the same tool twice and look at
    // the second. If the method was never asked, the result stays default-constructed and matches
    // none of the expected objects.
    json::Value last_params(const std::string& method) const {
        json::Value out;
        for (const auto& r : fake_.requests()) {
            if (r.method == method) {
                out = r.params;
            }
        }
        return out;
    }

    // The order of these members matters. They are built from top to bottom, so the directory
    // exists before the fake opens its socket in it, and destroyed from bottom to top, so the
    // runners go before the io_context they work on and the directory goes last.
    test::TmpDir dir_;
    FakeDaemon fake_;
    json::Value projects_ = json::Value::array();
    json::Value units_ = json::Value::array();
    TolvexMcp server_;
    boost::asio::io_context io_;
    test::IoThreads runners_{io_, 2};
};

TEST_F(McpTools, ProjectSelectorsResolveAsTheCommandLineDoes) {
    // Two names differ only in case, to provoke an ambiguity, and the third is long enough to be
    // tried by a prefix.
    projects_ = project_list({project(1, "web", "/p/web"), project(2, "Web", "/q/web"),
                              project(3, "api-gateway", "/p/api")});
    // Echoes the params, so the call succeeds for any id and the test can look at which id was
    // sent.
    fake_.on("get_project", [](const FakeRequest& r) { return FakeReply::result(r, r.params); });

    // An upper-case UUID takes the fast path: lower-cased, no project list
    // asked (the units are, for the project's state).
    const auto upper = nid(9).to_string();
    // `shout` is what the tool is given. `upper` keeps the form to_string produces, and that is
    // the one expected in the daemon's params.
    std::string shout = upper;
    std::transform(shout.begin(), shout.end(), shout.begin(), ::toupper);
    ASSERT_TRUE(call("project_info", R"({"id":")" + shout + R"("})"));
    EXPECT_EQ(methods_after_probe(), (std::vector<std::string>{"get_project", "list_units"}));
    EXPECT_EQ(last_params("get_project"), parse(R"({"id":")" + upper + R"("})"));

    // An exact match in case does not win: project 1 is called web, yet Web counts as much, so the
    // call is refused and not settled by a guess.
    auto ambiguous = call("project_info", R"({"id":"web"})");
    ASSERT_FALSE(ambiguous);
    EXPECT_EQ(ambiguous.error().code, -32602);
    EXPECT_EQ(ambiguous.error().message, "\"web\" matches 2 projects; pass one of their ids.");
    ASSERT_TRUE(ambiguous.error().data);
    // The candidates carry the ids the message asks for, so the assistant can repeat the call
    // without listing the projects first.
    const auto& rows = ambiguous.error().data->at("candidates");
    ASSERT_EQ(rows.size(), 2U);
    EXPECT_EQ(rows[0], parse(R"({"id":")" + nid(1).to_string() + R"(","name":"web","detail":"/p/web · web"})"));
    EXPECT_EQ(rows[1].at("name"), "Web");

    // Removing a project does not accept a prefix. "api-g" only earns a suggestion here, while
    // project_info below takes the same text and resolves it to project 3.
    auto removed = call("project_remove", R"({"id":"api-g"})");
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().message, "no project matches \"api-g\"; did you mean api-gateway?");
    // A member the tool does not have is refused by name, before the daemon
    // is asked anything.
    auto guessed = call("project_info", R"({"id":"api-g","unknown":1})");
    ASSERT_FALSE(guessed);
    EXPECT_EQ(guessed.error().code, -32602);
    EXPECT_EQ(guessed.error().message, "unknown field `unknown`, expected `id`");
    auto info = call("project_info", R"({"id":"api-g"})");
    ASSERT_TRUE(info) << info.error().message;
    EXPECT_EQ(last_params("get_project"), parse(R"({"id":")" + nid(3).to_string() + R"("})"));

    // An empty selector has its own error. Taken as a prefix it would match every project. A
    // missing `id` is a different case, caught when the arguments are read.
    auto empty = call("project_info", R"({"id":""})");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message, "invalid project selector: selector cannot be empty");
    auto missing = call("project_info", R"({})");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, -32602);
    EXPECT_EQ(missing.error().message, "missing field `id`");
}

// Checks how each tool's arguments are turned into a daemon request. Project tools take a name and
// send the resolved id, while stack ids and service names go through as given.
TEST_F(McpTools, ParamsSentForEachShapeOfTool) {
    projects_ = project_list({project(1, "web", "/p/web")});
    const auto id = nid(1).to_string();
    struct Case {
        std::string tool;
        std::string arguments;
        std::string method;
        std::string params;
    };
    // Defaults are sent explicitly: start_project without `host` sends false, and report_problem
    // fills in false and two nulls. Settings travel under `changes`, and a value that is not an
    // object, such as "x", is passed on untouched for the daemon to judge.
    const std::vector<Case> cases = {
        {"start_project", R"({"id":"web"})", "start_project", R"({"host":false,"id":")" + id + R"("})"},
        {"restart_project", R"({"id":"web","host":true})", "restart_project", R"({"host":true,"id":")" + id + R"("})"},
        {"project_settings_update", R"({"id":"web","settings":"x"})", "update_project_settings",
         R"({"changes":"x","id":")" + id + R"("})"},
        // The description's own example: a short name is sent as its member.
        {"project_settings_update", R"({"id":"web","settings":{"subdomain":"api","auto_start":true}})",
         "update_project_settings", R"({"changes":{"auto_start":true,"custom_subdomain":"api"},"id":")" + id + R"("})"},
        {"stack_start", R"({"stack_id":"s-1"})", "drive_unit_to_running", R"({"unit_id":"s-1"})"},
        {"stack_info", R"({"stack_id":"s-1"})", "get_stack_info", R"({"stack_id":"s-1"})"},
        {"service_config_update", R"({"name":"pg","config":{"auto_start":true}})", "update_service_config",
         R"({"name":"pg","config":{"auto_start":true}})"},
        {"report_problem", R"({"message":"m"})", "submit_bug_report",
         R"({"message":"m","include_diagnostics":false,"unit":null,"contact_email":null})"},
        {"settings_show", R"({})", "get_settings", "{}"},
        {"project_scan", R"({"dir":"/p"})", "scan_directory", R"({"dir":"/p"})"},
    };
    for (const auto& c : cases) {
        auto outcome = call(c.tool, c.arguments);
        ASSERT_TRUE(outcome) << c.tool << ": " << outcome.error().message;
        // No reply is scripted for these methods, so the result is null and its text is the word
        // null. What the row really tests is the params on the next line.
        EXPECT_EQ(outcome->text, "null") << c.tool;
        // Both sides are parsed values, so the order of members in the table does not matter.
        EXPECT_EQ(last_params(c.method), parse(c.params)) << c.tool;
    }
}

TEST_F(McpTools, StreamingCallsDropProgressAndRejectStrayIds) {
    fake_.on("install_node", [](const FakeRequest& r) {
        FakeReply reply;
        // Ten notifications come before the result on the same connection. The tool has to read
        // past them all and return the last line alone.
        for (int i = 0; i < 10; ++i) {
            reply.lines.push_back(test::notification_line("install_node.progress", parse(R"({"pct":1})")));
        }
        // The result line is taken from an ordinary reply to this request, so it bears the id the
        // client waits for.
        reply.lines.push_back(FakeReply::result(r, parse(R"({"version":"22.11.0"})")).lines.at(0));
        return reply;
    });
    auto installed = call("node_install", R"({"version":"lts"})");
    ASSERT_TRUE(installed) << installed.error().message;
    EXPECT_EQ(installed->text, "{\n  \"version\": \"22.11.0\"\n}");

    fake_.on("install_service", [](const FakeRequest& r) {
        FakeReply reply;
        // The id answers no request the client made. It must be reported as a broken response;
        // taking it as the result would hand the assistant another call's data.
        reply.lines.push_back(R"({"jsonrpc":"2.0","id":999,"result":1})");
        (void)r;
        return reply;
    });
    auto stray = call("service_install", R"({"name":"pg"})");
    ASSERT_FALSE(stray);
    // The expected text is made by the same mapping instead of being copied here. The "x" is not
    // part of it, since the mapped message does not quote the inner error.
    EXPECT_EQ(stray.error().message, map_client_error(daemon::ClientError(daemon::ClientError::Json{
                                                          AnyError::message("x")}))
                                         .message);
}

// A daemon speaking another protocol version is left running. The tool says how to bring the two
// into step and sends nothing further.
TEST_F(McpTools, SkewedDaemonIsReportedNeverStopped) {
    fake_.on("server_info", [](const FakeRequest& r) { return FakeReply::result(r, test::server_info_result(38)); });
    auto skewed = call("project_list");
    ASSERT_FALSE(skewed);
    EXPECT_EQ(skewed.error().code, -32603);
    EXPECT_EQ(skewed.error().message.rfind(
                  "Tolvex's MCP client (protocol v39) and the running daemon (protocol v38) are out of sync.", 0),
              0U);
    // A daemon that does not know server_info at all counts as version 0, so it takes the same
    // path as one that answers with an old number.
    fake_.on("server_info", [](const FakeRequest& r) { return FakeReply::error(r, -32601, "no such method"); });
    auto ancient = call("project_list");
    ASSERT_FALSE(ancient);
    EXPECT_NE(ancient.error().message.find("(protocol v0)"), std::string::npos);
    const auto methods = fake_.methods();
    // Counted over both calls. No list_projects means the version check comes before the tool's
    // own request, and no shutdown means that the mismatch did not stop the daemon.
    EXPECT_EQ(std::count(methods.begin(), methods.end(), "shutdown"), 0);
    EXPECT_EQ(std::count(methods.begin(), methods.end(), "list_projects"), 0);
}

TEST_F(McpTools, LogsResolvesUnitsThenFiltersAndTrims) {
    auto proxy = cli::testing::bare(5, units::UnitKind::InfraProxy, "Reverse proxy");
    units_ = json::write<json::Value>(std::vector<daemon::ListedUnit>{cli::testing::project(1, "web"), proxy});
    json::Value entries = json::Value::array();
    // Even numbers get an ERROR message, which gives 60 matches, from 0 to 118. The entry added
    // after the loop has no message and must be passed over by the search without failing it.
    for (int i = 0; i < 120; ++i) {
        json::Value e = json::Value::object();
        e["message"] = (i % 2 == 0 ? "ERROR number " : "fine number ") + std::to_string(i);
        entries.push_back(e);
    }
    entries.push_back(parse(R"({"no_message":true})"));
    fake_.on("query_all_logs", [entries](const FakeRequest& r) { return FakeReply::result(r, entries); });
    fake_.on("query_unit_logs", [](const FakeRequest& r) { return FakeReply::result(r, json::Value::array()); });

    ASSERT_TRUE(call("logs", R"({"limit":50})"));
    // Without a search the daemon can do the trimming, so the limit is handed to it as
    // max_entries.
    EXPECT_EQ(last_params("query_all_logs"), parse(R"({"filters":{"max_entries":50}})"));

    auto searched = call("logs", R"({"limit":50,"search":"error"})");
    ASSERT_TRUE(searched);
    // With a search the limit is not sent, because it has to count matches and not entries. If the
    // newest 50 entries were cut first, only 24 of them would match.
    EXPECT_EQ(last_params("query_all_logs"), parse(R"({"filters":{}})"));
    const auto kept = parse(searched->text);
    ASSERT_EQ(kept.size(), 50U);
    // Of the 60 matches the newest 50 are kept: the ten from 0 to 18 fall away, so the first is 20
    // and the last 118. The search "error" finds "ERROR", so case is ignored.
    EXPECT_EQ(kept.front().at("message"), "ERROR number 20");
    EXPECT_EQ(kept.back().at("message"), "ERROR number 118");

    // A limit of zero is valid and gives an empty list, unlike the negative one at the end, which
    // is refused as a bad argument.
    EXPECT_EQ(call("logs", R"({"limit":0})")->text, "[]");

    // The name resolves to the proxy unit, number 5, so its id goes to query_unit_logs instead of
    // the query over all logs.
    ASSERT_TRUE(call("logs", R"({"unit":"infra:caddy"})"));
    EXPECT_EQ(last_params("query_unit_logs"), parse(R"({"filters":{},"id":")" + nid(5).to_string() + R"("})"));

    // There is a unit called web, but it is a project. The part before the colon has to fit as
    // well, or nothing matches.
    auto unknown = call("logs", R"({"unit":"service:web"})");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message.rfind("no unit matches \"service:web\"", 0), 0U);
    auto negative = call("logs", R"({"limit":-1})");
    ASSERT_FALSE(negative);
    EXPECT_EQ(negative.error().code, -32602);
}

// A slow call does not hold up the requests after it, and every call asked
// for is answered before the session ends with the input.
TEST_F(McpTools, SessionAnswersWhileACallIsInFlight) {
    fake_.on("list_services", [](const FakeRequest& r) {
        auto reply = FakeReply::result(r, parse("[1]"));
        reply.delay = 800ms;
        return reply;
    });
    int in[2];
    int out[2];
    ASSERT_EQ(::pipe(in), 0);
    ASSERT_EQ(::pipe(out), 0);
    const std::string lines =
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})" "\n"
        R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"services_list"}})" "\n"
        R"({"jsonrpc":"2.0","id":3,"method":"ping"})" "\n";
    // All three requests are in the pipe before the session starts. They are short enough for its
    // buffer, so this write does not block although nobody is reading yet.
    ASSERT_EQ(::write(in[1], lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
    // The input ends after about 100 ms, while the daemon's answer takes 800 ms. The session
    // therefore sees the end of its input with call 2 still open, and has to wait for it before it
    // returns.
    std::thread closer([fd = in[1]] {
        std::this_thread::sleep_for(100ms);
        ::close(fd);
    });
    auto served = runners_.run(serve(server_, in[0], out[1]));
    closer.join();
    ::close(in[0]);
    ::close(out[1]);
    ASSERT_TRUE(served) << served.error().display();
    // Reading starts only after serve has returned, which works because three short answers fit in
    // the pipe. The write end is closed by now, so the loop meets the end of the file instead of
    // waiting.
    std::string text;
    char chunk[4096];
    for (ssize_t n; (n = ::read(out[0], chunk, sizeof chunk)) > 0;) {
        text.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    std::vector<json::Value> answers;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        answers.push_back(parse(line));
    }
    ASSERT_EQ(answers.size(), 3U) << text;
    EXPECT_EQ(answers[0].at("id"), 1);
    // The ping, asked last, is answered before the slow call. Answers are matched by id, not by
    // the order of the requests.
    EXPECT_EQ(answers[1].at("id"), 3);
    EXPECT_EQ(answers[2].at("id"), 2);
    EXPECT_EQ(answers[2].at("result").at("content").at(0).at("text"), "[\n  1\n]");
}

// --- the session on real descriptors ------------------------------------------

std::vector<json::Value> answer_lines(const std::string& text) {
    std::vector<json::Value> out;
    std::istringstream stream(text);
    // Each answer has to be one complete JSON value on a line of its own, so a value laid out over
    // several lines would not parse here.
    for (std::string line; std::getline(stream, line);) {
        out.push_back(parse(line));
    }
    return out;
}

// Returns at the end of the stream or on an error. It blocks as long as a write end stays open, so
// callers close or shut down the writing side before they wait for it.
std::string read_to_end(int fd) {
    std::string text;
    char chunk[65536];
    for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) {
        text.append(chunk, static_cast<std::size_t>(n));
    }
    return text;
}

// Sends `input` as the client and closes it; returns the session's outcome
// and every answer line.
struct Served {
    Result<void, AnyError> outcome;
    // In the order the session wrote them, which need not be the order of the requests.
    std::vector<json::Value> answers;
};
// Three parties work at once: one thread sends, one collects the answers, and the session is
// driven from here. An input larger than the socket's buffer would block for good if it were sent
// from this thread before the session began to read.
Served serve_input(const TolvexMcp& server, std::string input) {
    int in[2];
    int out[2];
    // The input is a socket, so that a session that stops reading fails
    // the client's send instead of raising SIGPIPE.
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    std::thread client([fd = in[1], input = std::move(input)] {
        std::string_view rest = input;
        // send may take only part of the data, so the rest is sent in further rounds. A result of
        // zero or less ends the loop, which is how the client gives up when the session has
        // stopped reading.
        for (ssize_t n; !rest.empty() && (n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL)) > 0;) {
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        ::shutdown(fd, SHUT_WR);
    });
    std::string text;
    // Drains the output while the session runs, so a full pipe cannot hold it up. `text` belongs
    // to this thread until it has been joined.
    std::thread reader([fd = out[0], &text] {
        text = read_to_end(fd);
        ::close(fd);
    });
    boost::asio::io_context io;
    Result<void, AnyError> outcome;
    {
        // The scope ends the runners before the session's descriptors are closed below, so no
        // thread of theirs is left to use a closed number.
        test::IoThreads runners(io, 2);
        outcome = runners.run(serve(server, in[0], out[1]));
    }
    ::close(in[0]);
    ::close(out[1]);
    // Joined only after the session's ends are closed. That close makes a send still blocked on
    // unread input fail, and gives the reader its end of file; joining earlier could wait for
    // ever.
    client.join();
    reader.join();
    ::close(in[1]);
    return {std::move(outcome), answer_lines(text)};
}

// A ping before the handshake, a request the session cannot take yet, and a
// tool that throws are all answered, and the session serves on to the end
// of its input.
TEST(McpServe, AnswersEveryRequestEvenWhenAToolThrows) {
    std::vector<Tool> tools;
    tools.push_back(Tool{"boom", "throws", parse(R"({"type":"object"})"),
                         [](const TolvexMcp&, json::Value) -> rt::Awaitable<ToolOutcome> {
                             throw std::runtime_error("the handler broke");
                             // Not reached, but needed: co_return makes the lambda a coroutine.
                             // Without it the exception would leave the plain call to the handler
                             // and not come out of the awaited result.
                             co_return ToolResult{"unreachable"};
                         }});
    // The tool list passed here takes the place of the registered catalogue, which has no tool
    // that throws.
    const TolvexMcp server("/nonexistent", {}, std::move(tools));
    const auto served = serve_input(server, R"({"jsonrpc":"2.0","id":0,"method":"ping"})" "\n"
                                            R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})" "\n"
                                            R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":{}})" "\n"
                                            R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"boom"}})" "\n"
                                            "\n"
                                            R"({"jsonrpc":"2.0","id":4,"method":"ping"})" "\n");
    ASSERT_TRUE(served.outcome) << served.outcome.error().display();
    // Keyed by id, because the tool call may be answered after the ping that follows it. Five
    // entries for five requests also show that the blank line in the input is skipped without an
    // answer.
    std::map<int, json::Value> by_id;
    for (const auto& answer : served.answers) {
        by_id[answer.at("id").get<int>()] = answer;
    }
    ASSERT_EQ(by_id.size(), 5U);
    EXPECT_EQ(by_id[0].at("result"), json::Value::object());
    EXPECT_EQ(by_id[1].at("error").at("code"), -32600);
    EXPECT_TRUE(by_id[2].contains("result"));
    EXPECT_EQ(by_id[3].at("error").at("code"), -32603);
    // The exception's own text follows "internal error: ", and the ping with id 4 shows that the
    // session outlived it.
    EXPECT_EQ(by_id[3].at("error").at("message"), "internal error: the handler broke");
    EXPECT_EQ(by_id[4].at("result"), json::Value::object());

    // No input at all: nothing to answer, and no failure.
    const auto empty = serve_input(server, "");
    EXPECT_TRUE(empty.outcome);
    EXPECT_TRUE(empty.answers.empty());
}

// A line over the daemon's bound is refused as soon as the bound is passed
// (the rest is never held), answered, and ends the session.
TEST(McpServe, ALineOverTheBoundIsRefusedAndEndsTheSession) {
    const TolvexMcp server("/nonexistent");
    std::string input = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})" "\n";
    input += R"({"jsonrpc":"2.0","id":2,"method":"ping","params":{"pad":")";
    // The padding alone is as long as the bound, so with the JSON around it the line is sure to
    // exceed it, whatever the constant is set to.
    input.append(daemon::kMaxRequestLineBytes, 'x');
    input += "\"}}\n";
    const auto served = serve_input(server, std::move(input));
    // Unlike a malformed request, this makes serve itself return an error, since the session does
    // not read on to the next line.
    ASSERT_FALSE(served.outcome);
    EXPECT_EQ(served.outcome.error().display(), "an input line exceeds 8388608 bytes");
    ASSERT_EQ(served.answers.size(), 2U);
    // The line was never parsed, so its id 2 is unknown to the session and the answer carries
    // null. The first answer is the one to the handshake.
    EXPECT_EQ(served.answers[1].at("id"), nullptr);
    EXPECT_EQ(served.answers[1].at("error").at("code"), -32600);
    EXPECT_EQ(served.answers[1].at("error").at("message"), "request line exceeds the maximum size");
}

// One socket for input and output, as a terminal or a launcher may hand
// them: the descriptor is never made non-blocking, and a client that sends
// its requests and only reads a while later gets every answer.
TEST(McpServe, OneSocketForBothDirectionsLosesNoAnswerWhileTheClientPauses) {
    const TolvexMcp server("/nonexistent");
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    // Small buffers, so that the answers overflow them whatever the
    // machine's defaults; what the kernel really gives is read back.
    std::size_t buffered = 0;
    for (const int fd : sv) {
        for (const int option : {SO_SNDBUF, SO_RCVBUF}) {
            // Linux reports back twice the size that was set, so 16384 usually reads as 32768 and
            // the four values add up to 131072. Taking the reported sizes keeps the overflow check
            // at the end honest.
            int size = 16 * 1024;
            ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, option, &size, sizeof size), 0);
            socklen_t len = sizeof size;
            ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, option, &size, &len), 0);
            buffered += static_cast<std::size_t>(size);
        }
    }
    constexpr int kLists = 60;
    std::string input = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})" "\n";
    // The ids run from 2 to 61. With the handshake's id 1 that makes the 61 distinct ids counted
    // at the end.
    for (int id = 2; id < 2 + kLists; ++id) {
        input += R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/list"})" "\n";
    }
    bool stayed_blocking = true;
    std::string text;
    std::thread client([fd = sv[1], &input, &text, &stayed_blocking, shared = sv[0]] {
        (void)tolvex::write_all(fd, input);
        ::shutdown(fd, SHUT_WR);
        // Far more than the socket holds is waiting to be written; the
        // client reads nothing for a while.
        std::this_thread::sleep_for(2s);
        // Looked at after the pause, while the session still has answers it cannot write. The flag
        // belongs to the open file and not to one descriptor, so setting it would also change the
        // descriptor for whoever else shares it.
        stayed_blocking = (::fcntl(shared, F_GETFL) & O_NONBLOCK) == 0;
        text = read_to_end(fd);
    });
    boost::asio::io_context io;
    Result<void, AnyError> outcome;
    {
        test::IoThreads runners(io, 2);
        outcome = runners.run(serve(server, sv[0], sv[0]));
    }
    ::shutdown(sv[0], SHUT_WR);
    // The session's direction is shut down just before this, which ends the client's read. `text`
    // and `stayed_blocking` are written by that thread and may be read only after the join.
    client.join();
    ::close(sv[0]);
    ::close(sv[1]);
    ASSERT_TRUE(outcome) << outcome.error().display();
    EXPECT_TRUE(stayed_blocking);
    std::set<int> ids;
    for (const auto& answer : answer_lines(text)) {
        ids.insert(answer.at("id").get<int>());
    }
    // A set is enough, as a lost answer leaves its id missing, and the answers may arrive in any
    // order.
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(kLists + 1)) << text.size() << " bytes arrived";
    // Shows that the test met its own condition. With 131072 bytes buffered the answers must
    // exceed 524288, about 8.7 kB for each of the 60 lists; smaller ones could pass without the
    // session ever having to wait.
    EXPECT_GT(text.size(), 4 * buffered) << "the answers should overflow the socket's buffers";
}

// Picks the project with the longest path that contains the given one, comparing whole path
// components.
TEST(McpProjectForPath, DeepestContainingProjectByComponents) {
    // The deepest project stands neither first nor last, so taking the first or the last match
    // would fail. The entry whose path is a number has to be skipped.
    const auto list = parse(R"([{"path":"/p/app","n":1},{"path":"/p/app/inner","n":2},{"path":7},{"path":"/p"}])");
    EXPECT_EQ(project_containing(list, "/p/app/inner/src").at("n"), 2);
    EXPECT_EQ(project_containing(list, "/p/app/x").at("n"), 1);
    // "/p/app-2" begins with the characters of "/p/app" but is a sibling directory, so a plain
    // prefix test would give the wrong answer.
    EXPECT_TRUE(project_containing(parse(R"([{"path":"/p/app"}])"), "/p/app-2").is_null());
    // A value that is not a list gives null, the same as a list without a match, so callers have
    // one case to check.
    EXPECT_TRUE(project_containing(parse("{}"), "/p").is_null());
}

} // namespace
} // namespace tolvex::mcp
