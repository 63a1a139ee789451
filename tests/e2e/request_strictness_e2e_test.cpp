// What a request carries is read strictly where it enters, through the built
// program as clients send it: every MCP tool refuses a member it does not
// know, a relative path is the client's and never the daemon's, an address
// mode is one of its names (the command line's words included), members the
// daemon keeps are refused, and each refusal names what the user gave. The
// legitimate neighbours, the values the command line itself sends among
// them, sit in the same tables.

#include "core/daemon/server/handlers.hpp"
#include "core/daemon/server/inline_methods.hpp"
#include "core/settings/settings.hpp"
#include "project_fixture.hpp"
#include "support/unprivileged.hpp"

#include <sys/mount.h>
#include <sys/wait.h>

#include <fstream>
#include <map>
#include <sstream>
#include <tuple>

namespace tolvex::e2e {
namespace {

class RequestStrictness : public ProjectsDaemonE2e {
protected:
    void SetUp() override {
        DaemonE2e::SetUp();
        install_fixture_node();
        projects::ProjectRegistry registry;
        a_dir_ = root_ / "a";
        write_node_server(a_dir_, "alpha", "a");
        alpha_ = register_project(registry, a_dir_, "alpha", "generic-node").id;
        // Present, not registered.
        b_dir_ = root_ / "b";
        write_node_server(b_dir_, "beta", "b");
        fs::create_directories(data_);
        ASSERT_TRUE(registry.save(data_ / "projects.json"));
        // The daemon runs in the test's own directory, no client's.
        daemon_ = run_offline_daemon();
        ASSERT_TRUE(answering());
    }
    void TearDown() override {
        ProjectsDaemonE2e::TearDown();
        daemon_.reset();
    }

    // One `tolvex mcp` session run in `cwd`: the handshake, then `calls`
    // (tools/call of {name, arguments}); the answers by their position.
    std::vector<nlohmann::json> mcp(const std::vector<std::pair<std::string, nlohmann::json>>& calls,
                                    const fs::path& cwd, bool list_tools = false) {
        const auto session = root_ / "session.jsonl";
        {
            std::ofstream out(session);
            out << R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-03-26",)"
                   R"("capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
                << "\n";
            if (list_tools) {
                out << R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})" << "\n";
            }
            int id = 2;
            for (const auto& [name, arguments] : calls) {
                out << nlohmann::json{{"jsonrpc", "2.0"},
                                      {"id", id++},
                                      {"method", "tools/call"},
                                      {"params", {{"name", name}, {"arguments", arguments}}}}
                           .dump()
                    << "\n";
            }
        }
        cli::testing::RunOptions options;
        options.env = env();
        options.cwd = cwd;
        options.stdin_path = session;
        const pid_t pid = cli::testing::spawn_tolvex(on_data({"mcp"}), options, root_ / "mcp.out", root_ / "mcp.err");
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0) {
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << slurp(root_ / "mcp.err");
        std::map<int, nlohmann::json> by_id;
        std::istringstream in(slurp(root_ / "mcp.out"));
        for (std::string line; std::getline(in, line);) {
            auto value = nlohmann::json::parse(line, nullptr, false);
            if (value.is_object() && value.contains("id") && value["id"].is_number()) {
                by_id[value["id"].get<int>()] = value;
            }
        }
        std::vector<nlohmann::json> out;
        if (list_tools) {
            out.push_back(by_id[1]);
        }
        for (int id = 2; id < 2 + static_cast<int>(calls.size()); ++id) {
            out.push_back(by_id[id]);
        }
        return out;
    }

    // The text of an answer: its error's message, or its result's text.
    static std::string text_of(const nlohmann::json& answer) {
        if (answer.contains("error")) {
            return answer["error"].value("message", "");
        }
        const auto& content = answer["result"]["content"];
        return content.is_array() && !content.empty() ? content[0].value("text", "") : answer.dump();
    }

    nlohmann::json stored_project(const std::string& path) const {
        const auto doc = nlohmann::json::parse(slurp(data_ / "projects.json"), nullptr, false);
        const auto& list = doc.contains("data") ? doc["data"]["projects"] : doc["projects"];
        for (const auto& p : list) {
            if (p.value("path", "") == path) {
                return p;
            }
        }
        return nullptr;
    }

    fs::path a_dir_;
    fs::path b_dir_;
    Uuid alpha_;
    std::unique_ptr<DaemonChild> daemon_;
};

// Every tool of the server's own listing refuses a member it does not have,
// by name, before anything is asked of the daemon; the same tools without it
// are answered (the read-only ones are called).
TEST_F(RequestStrictness, EveryToolRefusesAMemberItDoesNotHave) {
    const auto listed = mcp({}, root_, true);
    ASSERT_EQ(listed.size(), 1U);
    std::vector<std::pair<std::string, nlohmann::json>> calls;
    for (const auto& tool : listed[0]["result"]["tools"]) {
        calls.emplace_back(tool["name"].get<std::string>(), nlohmann::json{{"zz_not_a_member", 1}});
    }
    ASSERT_GE(calls.size(), 30U);
    const std::vector<std::string> read_only = {"project_list", "infra_status", "services_list", "stack_list",
                                                "node_list", "frameworks_list", "settings_show"};
    for (const auto& name : read_only) {
        calls.emplace_back(name, nlohmann::json::object());
    }
    calls.emplace_back("project_info", nlohmann::json{{"id", "alpha"}});
    const auto answers = mcp(calls, root_);
    ASSERT_EQ(answers.size(), calls.size());
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const auto& [name, arguments] = calls[i];
        const auto& answer = answers[i];
        if (arguments.contains("zz_not_a_member")) {
            EXPECT_EQ(answer["error"]["code"], -32602) << name << " " << answer.dump();
            EXPECT_NE(text_of(answer).find("unknown field `zz_not_a_member`"), std::string::npos)
                << name << " " << answer.dump();
        } else {
            EXPECT_TRUE(answer.contains("result")) << name << " " << answer.dump();
        }
    }
}

// Every method the daemon registers, in either of its tables, refuses a
// member it does not declare, naming the member and the method, before it
// runs (`shutdown` so refused leaves the daemon serving); a member of the
// wrong type is refused where the method would read it as another value.
// The neighbours are the requests the command line and the MCP server send,
// their optional members included.
TEST_F(RequestStrictness, EveryDaemonMethodRefusesAMemberItDoesNotDeclare) {
    std::vector<std::string> methods;
    for (const auto& [name, row] : daemon::handler_table()) {
        methods.emplace_back(name);
    }
    for (const auto& [name, method] : daemon::daemon_inline_methods()) {
        methods.emplace_back(name);
    }
    ASSERT_GT(methods.size(), daemon::handler_table().size());
    for (const auto& method : methods) {
        const auto answer = rpc(socket(), call(method, {{"zz_not_a_member", 1}}));
        if (!answer.contains("error")) {
            ADD_FAILURE() << method << " ran: " << answer.dump();
            continue;
        }
        EXPECT_EQ(answer["error"]["code"], -32602) << method << " " << answer.dump();
        const std::string text = answer["error"].value("message", "");
        EXPECT_TRUE(text.starts_with(method + ": unknown field `zz_not_a_member`, ")) << method << " " << text;
    }
    EXPECT_EQ(rpc(socket(), call("get_project", {{"zz_not_a_member", 1}}))["error"]["message"],
              "get_project: unknown field `zz_not_a_member`, expected `id`");
    ASSERT_TRUE(answering());

    const std::string a = alpha_.to_string();
    struct Row {
        std::string method;
        nlohmann::json params;
        std::string refused_with; // empty: accepted (a result or the method's own answer)
    };
    const std::vector<Row> rows = {
        {"list_projects", nlohmann::json::object(), ""},
        {"list_projects", nullptr, ""},
        {"get_project", {{"id", a}}, ""},
        {"is_project_running", {{"id", a}}, ""},
        {"share_status", {{"id", a}}, ""},
        {"effective_dev_command", {{"id", a}}, ""},
        {"git_branch", {{"id", a}}, ""},
        {"list_snapshots", {{"unit_id", a}}, ""},
        {"list_snapshots", nlohmann::json::object(), ""},
        // The filters as the command line writes them, every member named,
        // and as the MCP server sends them.
        {"query_unit_logs",
         {{"id", a},
          {"filters",
           {{"level_min", "Warn"}, {"since", nullptr}, {"until", nullptr}, {"context_kind", nullptr},
            {"max_entries", 10}}}},
         ""},
        {"query_all_logs", {{"filters", {{"max_entries", 10}}}}, ""},
        {"query_all_logs", {{"filters", nlohmann::json::object()}}, ""},
        // A filter no reader takes would answer every entry as if filtered.
        {"query_unit_logs", {{"id", a}, {"filters", {{"max_entries", 10}, {"search", "x"}}}},
         "query_unit_logs: unknown field `search` in `filters`, expected one of `context_kind`, `level_min`, "
         "`max_entries`, `since`, `until`"},
        {"query_all_logs", {{"filters", {{"max_entires", 10}}}},
         "query_all_logs: unknown field `max_entires` in `filters`, expected one of `context_kind`, `level_min`, "
         "`max_entries`, `since`, `until`"},
        // A queue that is no string would clear every queue's deliveries.
        {"clear_queue_deliveries", {{"project_id", a}, {"queue", "jobs"}}, ""},
        {"clear_queue_deliveries", {{"project_id", a}}, ""},
        {"clear_queue_deliveries", {{"project_id", a}, {"queue", 42}},
         "clear_queue_deliveries: `queue` must be a string"},
        {"get_stack_info", {{"stack_id", a}}, ""},
        {"service_info", {{"name", "postgres"}, {"version", nullptr}}, ""},
        {"update_project_settings", {{"id", a}, {"changes", {{"auto_start", false}}}}, ""},
        {"update_settings", {{"changes", {{"auto_start", false}}}}, ""},
        // Members whose wrong type the method would read as false or true.
        {"start_project", {{"id", a}, {"host", "yes"}}, "start_project: `host` must be a boolean"},
        {"restart_project", {{"id", a}, {"host", 1}}, "restart_project: `host` must be a boolean"},
        {"uninstall_service", {{"name", "postgres"}, {"delete_data", "yes"}},
         "uninstall_service: `delete_data` must be a boolean"},
        {"export_root_ca_certificate", {{"reconcile", "no"}}, "export_root_ca_certificate: `reconcile` must be a boolean"},
        {"shutdown", {{"restart", true}}, "shutdown: unknown field `restart`, expected `restart_for_upgrade`"},
        {"ping", {{"verbose", true}}, "ping: unknown field `verbose`, ping takes no params"},
        {"submit_bug_report", {{"message", "m"}, {"include_diagnostics", "yes"}},
         "submit_bug_report: `include_diagnostics` must be a boolean"},
        // A misspelt member is no longer a silent default.
        {"uninstall_service", {{"name", "postgres"}, {"delete-data", true}},
         "uninstall_service: unknown field `delete-data`, expected one of `name`, `version`, `delete_data`"},
    };
    for (const auto& row : rows) {
        const auto answer = rpc(socket(), call(row.method, row.params));
        if (row.refused_with.empty()) {
            // Accepted: answered by the method itself, never by the check.
            const std::string text = answer.contains("error") ? answer["error"].value("message", "") : "";
            EXPECT_EQ(text.find("unknown field"), std::string::npos) << row.method << " " << answer.dump();
            EXPECT_EQ(text.find("must be a"), std::string::npos) << row.method << " " << answer.dump();
            EXPECT_TRUE(answer.contains("result") || answer.contains("error")) << row.method << answer.dump();
            continue;
        }
        ASSERT_TRUE(answer.contains("error")) << row.method << " ran: " << answer.dump();
        EXPECT_EQ(answer["error"]["code"], -32602) << row.method << " " << answer.dump();
        EXPECT_EQ(answer["error"].value("message", ""), row.refused_with) << row.method;
    }
    ASSERT_TRUE(answering());
}

// Records nested in a request (a feed's query, a Durable Object call and its
// body): a value of another type is refused with what was given, and so is
// a key the record does not have where it may be a misspelt optional member
// (one the object does not carry), which would otherwise be read as a
// request without it. Other keys are passed over. An id that only steers
// where to look first is ignored when it is none. The accepted requests are
// answered past the check: a feed is acknowledged, a call finds no sidecar
// running, a snapshot is looked for.
TEST_F(RequestStrictness, NestedRecordsAndSteeringIdsAreReadStrictly) {
    const std::string a = alpha_.to_string();
    const std::string snapshot = Uuid::new_v4().to_string();
    constexpr std::string_view kNoSidecar = "the sidecar is not active for this project";
    struct Row {
        std::string method;
        nlohmann::json params;
        std::string refused_with; // empty: accepted
    };
    auto query = [&](nlohmann::json q) { return nlohmann::json{{"project_id", a}, {"query", std::move(q)}}; };
    auto invoke = [&](nlohmann::json c) {
        return nlohmann::json{{"project_id", a},
                              {"binding", "COUNTER"},
                              {"target", {{"kind", "idFromName"}, {"name", "a"}}},
                              {"call", std::move(c)}};
    };
    const nlohmann::json text_body = {{"kind", "text"}, {"text", "hi"}};
    const std::vector<Row> rows = {
        // The unit only says where to look first: the snapshot is searched
        // for everywhere anyway, so one that is no id changes no answer.
        {"query_snapshot", {{"snapshot_id", snapshot}, {"unit_id", a}}, ""},
        {"query_snapshot", {{"snapshot_id", snapshot}, {"unit_id", Uuid::new_v4().to_string()}}, ""},
        {"query_snapshot", {{"snapshot_id", snapshot}, {"unit_id", nullptr}}, ""},
        {"query_snapshot", {{"snapshot_id", snapshot}}, ""},
        {"query_snapshot", {{"snapshot_id", snapshot}, {"unit_id", "alpha"}}, ""},
        {"query_snapshot", {{"snapshot_id", snapshot}, {"unit_id", 7}}, ""},

        // A feed's query, in both of its forms.
        {"subscribe_binding_data", query({{"kind", "d1_tables"}, {"binding_name", "DB"}}), ""},
        {"subscribe_binding_data",
         query({{"kind", "kv_keys"}, {"binding_name", "KV"}, {"prefix", nullptr}, {"offset", 0}, {"limit", 50}}), ""},
        {"subscribe_binding_data",
         query({{"kind", "queue_deliveries"}, {"queue", "jobs"}, {"offset", 0}, {"limit", 10}}), ""},
        {"subscribe_binding_data", query({"d1_tables", "DB"}), ""},
        // Another key is passed over where it can hide no optional field.
        {"subscribe_binding_data", query({{"kind", "d1_tables"}, {"binding_name", "DB"}, {"table", "users"}}), ""},
        {"subscribe_binding_data",
         query({{"kind", "kv_keys"}, {"binding_name", "KV"}, {"prefix", "user:"}, {"note", 1}, {"offset", 0},
                {"limit", 50}}),
         ""},
        {"subscribe_binding_data",
         query({{"kind", "kv_keys"}, {"binding_name", "KV"}, {"perfix", "user:"}, {"offset", 0}, {"limit", 50}}),
         "subscribe_binding_data: unknown field `perfix` in `query`, expected one of `kind`, `binding_name`, "
         "`prefix`, `offset`, `limit`"},
        {"subscribe_binding_data", query({{"kind", "queue_deliveries"}, {"queu", "jobs"}, {"offset", 0}, {"limit", 10}}),
         "subscribe_binding_data: unknown field `queu` in `query`, expected one of `kind`, `queue`, `offset`, "
         "`limit`"},
        {"subscribe_binding_data",
         query({{"kind", "kv_keys"}, {"binding_name", "KV"}, {"offset", "0"}, {"limit", 50}}),
         "subscribe_binding_data: `query.offset` must be an unsigned integer"},
        {"subscribe_binding_data",
         query({{"kind", "kv_keys"}, {"binding_name", "KV"}, {"prefix", 3}, {"offset", 0}, {"limit", 50}}),
         "subscribe_binding_data: `query.prefix` must be a string or null"},
        {"subscribe_binding_data", query({{"kind", "d1_tables"}, {"binding_name", 7}}),
         "subscribe_binding_data: `query.binding_name` must be a string"},

        // A Durable Object call: what each kind carries, and its body.
        {"sidecar_invoke_do", invoke({{"kind", "rpc"}, {"method", "add"}, {"args", {2}}}), ""},
        {"sidecar_invoke_do", invoke({{"kind", "rpc"}, {"method", "reset"}, {"args", nullptr}}), ""},
        {"sidecar_invoke_do", invoke({{"kind", "fetch"}, {"url", "http://do/"}}), ""},
        {"sidecar_invoke_do",
         invoke({{"kind", "fetch"},
                 {"url", "http://do/items"},
                 {"method", "POST"},
                 {"headers", nlohmann::json::array({nlohmann::json::array({"content-type", "text/plain"}),
                                                    nlohmann::json::array({"x-empty", nullptr})})},
                 {"body", text_body}}),
         ""},
        {"sidecar_invoke_do",
         invoke({{"kind", "fetch"}, {"url", "http://do/"}, {"method", "PUT"},
                 {"body", {{"kind", "base64"}, {"bytes", "aGk="}}}}),
         ""},
        // Another key is passed over where it can hide no optional member;
        // a header value is sent as its text.
        {"sidecar_invoke_do", invoke({{"kind", "rpc"}, {"method", "add"}, {"args", {2}}, {"note", 1}}), ""},
        {"sidecar_invoke_do",
         invoke({{"kind", "fetch"},
                 {"url", "http://do/"},
                 {"method", "POST"},
                 {"headers", nlohmann::json::array({nlohmann::json::array({"x-count", 3})})},
                 {"body", {{"kind", "text"}, {"text", "hi"}, {"bytes", nullptr}, {"note", 1}}},
                 {"note", 1}}),
         ""},
        {"sidecar_invoke_do", invoke({{"kind", "rpc"}, {"method", "add"}, {"arg", {2}}}),
         "sidecar_invoke_do: unknown field `arg` in `call`, expected one of `kind`, `method`, `args`"},
        {"sidecar_invoke_do", invoke({{"kind", "rpc"}, {"method", "add"}, {"args", {{"a", 1}}}}),
         "sidecar_invoke_do: `call.args` must be an array"},
        {"sidecar_invoke_do", invoke({{"kind", "fetch"}, {"url", "http://do/"}, {"args", {2}}}),
         "sidecar_invoke_do: unknown field `args` in `call`, expected one of `kind`, `method`, `url`, `headers`, "
         "`body`"},
        {"sidecar_invoke_do", invoke({{"kind", "fetch"}, {"url", "http://do/"}, {"method", 5}}),
         "sidecar_invoke_do: `call.method` must be a string"},
        {"sidecar_invoke_do", invoke({{"kind", "fetch"}, {"url", "http://do/"}, {"headers", {{"accept", "*/*"}}}}),
         "sidecar_invoke_do: `call.headers` must be an array"},
        {"sidecar_invoke_do",
         invoke({{"kind", "fetch"},
                 {"url", "http://do/"},
                 {"headers", nlohmann::json::array({nlohmann::json::array({"accept"})})}}),
         "sidecar_invoke_do: `call.headers` must hold [name, value] pairs of strings, not [\"accept\"]"},
        {"sidecar_invoke_do",
         invoke({{"kind", "fetch"},
                 {"url", "http://do/"},
                 {"headers", nlohmann::json::array({nlohmann::json::array({"accept", {"text/html"}})})}}),
         "sidecar_invoke_do: `call.headers` must hold [name, value] pairs of strings, not [\"accept\",[\"text/html\"]]"},
        {"sidecar_invoke_do",
         invoke({{"kind", "fetch"}, {"url", "http://do/"}, {"method", "POST"}, {"body", {{"txt", "hi"}}}}),
         "sidecar_invoke_do: unknown field `txt` in `call.body`, expected one of `kind`, `text`, `bytes`"},
        {"sidecar_invoke_do",
         invoke({{"kind", "fetch"}, {"url", "http://do/"}, {"method", "POST"},
                 {"body", {{"kind", "utf8"}, {"text", "hi"}}}}),
         "sidecar_invoke_do: unknown body kind `utf8`, expected `text` or `base64`"},
        {"sidecar_invoke_do", invoke({{"kind", "fetch"}, {"url", "http://do/"}, {"body", text_body}}),
         "sidecar_invoke_do: `call.body` is not sent with a GET request; set `call.method`"},
        {"sidecar_invoke_do", invoke({{"kind", "fetch"}, {"url", "http://do/"}, {"method", "head"}, {"body", text_body}}),
         "sidecar_invoke_do: `call.body` is not sent with a HEAD request; set `call.method`"},
        {"sidecar_invoke_do", invoke({{"kind", "fetch"}, {"url", "http://do/"}, {"method", "get"}, {"body", nullptr}}),
         ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.method + " " + row.params.dump());
        const auto answer = rpc(socket(), call(row.method, row.params));
        if (!row.refused_with.empty()) {
            if (!answer.contains("error")) {
                ADD_FAILURE() << "ran: " << answer.dump();
                continue;
            }
            EXPECT_EQ(answer["error"]["code"], -32602) << answer.dump();
            EXPECT_EQ(answer["error"].value("message", ""), row.refused_with);
        } else if (row.method == "sidecar_invoke_do") {
            EXPECT_EQ(answer["error"].value("message", ""), kNoSidecar) << answer.dump();
        } else {
            EXPECT_TRUE(answer.contains("result")) << answer.dump();
        }
    }
    ASSERT_TRUE(answering());
}

// Paths: the client's relative path is taken from the client's directory,
// a path through a link finds the project registered under its real path,
// and the daemon refuses a relative path in every method that takes one
// (the command line, which sends absolute paths, is answered).
TEST_F(RequestStrictness, RelativePathsAreTheClientsAndTheDaemonRefusesThem) {
    fs::create_directory_symlink(a_dir_, root_ / "link-to-a");
    fs::create_directories(a_dir_ / "src");
    // The add is answered before the lookups are sent: the server may
    // answer one session's calls in any order.
    auto answers = mcp({{"project_add", {{"path", "."}}}}, b_dir_);
    const auto lookups = mcp(
        {
            {"project_for_path", {{"path", "."}}},
            {"project_for_path", {{"path", (root_ / "link-to-a" / "src").string()}}},
            {"project_for_path", {{"path", "../a/src/../src"}}},
            {"project_scan", {{"dir", ".."}}},
            {"project_add", {{"path", (root_ / "nowhere").string()}}},
        },
        b_dir_);
    answers.insert(answers.end(), lookups.begin(), lookups.end());
    ASSERT_EQ(answers.size(), 6U);
    const std::string b_real = fs::canonical(b_dir_).string();
    // Registered under the client's directory, stored absolute.
    ASSERT_TRUE(answers[0].contains("result")) << answers[0].dump();
    const auto beta = stored_project(b_real);
    ASSERT_TRUE(beta.is_object()) << slurp(data_ / "projects.json");
    EXPECT_EQ(beta["name"], "beta");
    EXPECT_TRUE(stored_project(".").is_null());
    EXPECT_NE(text_of(answers[1]).find(b_real), std::string::npos) << answers[1].dump();
    EXPECT_NE(text_of(answers[2]).find(alpha_.to_string()), std::string::npos) << answers[2].dump();
    EXPECT_NE(text_of(answers[3]).find(alpha_.to_string()), std::string::npos) << answers[3].dump();
    EXPECT_NE(text_of(answers[4]).find(fs::canonical(a_dir_).string()), std::string::npos) << answers[4].dump();
    EXPECT_NE(text_of(answers[5]).find((root_ / "nowhere").string()), std::string::npos) << answers[5].dump();

    // The daemon itself, asked with relative paths.
    for (const auto& [method, params] : std::vector<std::pair<std::string, nlohmann::json>>{
             {"add_project", {{"path", "."}}},
             {"add_project", {{"path", "b"}}},
             {"scan_directory", {{"dir", "."}}},
             {"set_custom_icon", {{"id", alpha_.to_string()}, {"path", "icon.png"}}},
         }) {
        const auto answer = rpc(socket(), call(method, params));
        const std::string given = params.contains("dir") ? params["dir"] : params["path"];
        EXPECT_EQ(answer["error"]["code"], -32602) << method << answer.dump();
        EXPECT_NE(answer["error"].value("message", "").find("must be an absolute path, got \"" + given + "\""),
                  std::string::npos)
            << method << answer.dump();
    }
    // The command line's own requests from a relative argument.
    const auto scanned = tolvex(on_data({"project", "scan", "."}), root_);
    EXPECT_EQ(scanned.status, 0) << scanned.err;
    EXPECT_NE(scanned.out.find(a_dir_.string()), std::string::npos) << scanned.out;
    const Ran again = tolvex(on_data({"project", "add", "."}), b_dir_);
    EXPECT_NE(again.status, 0);
    EXPECT_NE(again.err.find("already registered"), std::string::npos) << again.err;
}

// `project_add` refused for its directory (registered already, recognised by
// no framework, missing) is an ordinary answer about the argument, with the
// daemon's words: -32602, never the server's internal error.
TEST_F(RequestStrictness, ProjectAddRefusalsAreAnswersAboutTheArgument) {
    fs::create_directories(root_ / "plain");
    const auto answers = mcp({{"project_add", {{"path", a_dir_.string()}}},
                              {"project_add", {{"path", (root_ / "plain").string()}}},
                              {"project_add", {{"path", (root_ / "nowhere").string()}}}},
                             root_);
    ASSERT_EQ(answers.size(), 3U);
    const std::string texts[] = {
        "project error: project already registered: " + a_dir_.string(),
        "project error: no supported framework detected in: " + (root_ / "plain").string(),
        "project error: no supported framework detected in: " + (root_ / "nowhere").string(),
    };
    for (std::size_t i = 0; i < answers.size(); ++i) {
        EXPECT_EQ(answers[i]["error"]["code"], -32602) << answers[i].dump();
        EXPECT_EQ(text_of(answers[i]), texts[i]) << answers[i].dump();
    }
    // A directory that can be added still is.
    const auto added = mcp({{"project_add", {{"path", b_dir_.string()}}}}, root_)[0];
    EXPECT_TRUE(added.contains("result")) << added.dump();
}

// Settings requests: an address mode is one of its names or the command
// line's words, members the daemon keeps are refused, unknown ones too even
// when null; every accepted value is stored as sent.
TEST_F(RequestStrictness, SettingsChangesAreReadStrictly) {
    struct Row {
        nlohmann::json settings;
        std::string refused_with; // empty: accepted
        std::string stored_mode;  // the stored address_mode after an accepted row ("" none)
        int stored_port = 0;      // the stored localhost_port after it (0: not looked at)
    };
    const std::vector<Row> rows = {
        {{{"address_mode", "banana"}}, "unknown variant `banana`, expected one of `Proxy`, `Localhost`, `LocalhostTls`", ""},
        {{{"address_mode", "Unknown"}}, "unknown variant `Unknown`", ""},
        {{{"address_mode", 3}}, "address_mode", ""},
        {{{"custom_icon", {{"source_display", "x.png"}, {"source_sha256", "00"}}}}, "`custom_icon`", ""},
        {{{"last_ran_at", "2025-01-01T00:00:00Z"}}, "`last_ran_at`", ""},
        {{{"no_such_member", nullptr}}, "unknown field `no_such_member`", ""},
        {{{"subdmain", "x"}}, "unknown field `subdmain`, expected one of `node_version`, `custom_subdomain`, ", ""},
        // The short name of the tool's own description is its member's.
        {{{"subdomain", "x"}}, "", ""},
        {{{"custom_subdomain", "../../x"}}, "only lowercase letters, digits, hyphens, and dots", ""},
        {{{"custom_subdomain", "a..b"}}, "must not have an empty part", ""},
        // Accepted: the written names, the command line's words, a port beside the mode.
        {{{"address_mode", "localhost"}, {"localhost_port", 39123}}, "", "Localhost", 39123},
        {{{"address_mode", "LocalhostTls"}}, "", "LocalhostTls"},
        {{{"address_mode", "localhost-tls"}}, "", "LocalhostTls"},
        {{{"address_mode", "Proxy"}}, "", "Proxy"},
        {{{"address_mode", nullptr}}, "", ""},
        {{{"custom_subdomain", "api.alpha"}}, "", ""},
        {{{"auto_start", true}}, "", ""},
    };
    std::vector<std::pair<std::string, nlohmann::json>> calls;
    for (const auto& row : rows) {
        calls.emplace_back("project_settings_update", nlohmann::json{{"id", "alpha"}, {"settings", row.settings}});
    }
    // One by one: each accepted row's effect is read back before the next.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto answer = mcp({calls[i]}, root_)[0];
        const auto stored = stored_project(a_dir_.string());
        ASSERT_TRUE(stored.is_object());
        const auto& settings = stored["settings"];
        if (!rows[i].refused_with.empty()) {
            EXPECT_TRUE(answer.contains("error")) << rows[i].settings.dump() << answer.dump();
            EXPECT_EQ(answer["error"]["code"], -32602) << rows[i].settings.dump() << answer.dump();
            EXPECT_NE(text_of(answer).find(rows[i].refused_with), std::string::npos)
                << rows[i].settings.dump() << answer.dump();
            EXPECT_FALSE(settings.contains("custom_icon") || settings.contains("last_ran_at")) << settings.dump();
            EXPECT_NE(settings.value("address_mode", ""), "Unknown") << settings.dump();
            continue;
        }
        ASSERT_TRUE(answer.contains("result")) << rows[i].settings.dump() << answer.dump();
        if (rows[i].settings.contains("address_mode")) {
            EXPECT_EQ(settings.value("address_mode", ""), rows[i].stored_mode) << settings.dump();
        }
        if (rows[i].stored_port != 0) {
            EXPECT_EQ(settings.value("localhost_port", 0), rows[i].stored_port) << settings.dump();
        }
    }
    EXPECT_EQ(stored_project(a_dir_.string())["settings"].value("custom_subdomain", ""), "api.alpha");

    // The form the tool's description gives, and the other short names of
    // the command line; a short name beside its member is refused, and a
    // refusal names every member a change may give.
    const auto described = mcp({{"project_settings_update",
                                 {{"id", "alpha"}, {"settings", {{"subdomain", "api"}, {"auto_start", true}}}}}},
                               root_)[0];
    ASSERT_TRUE(described.contains("result")) << described.dump();
    auto settings = stored_project(a_dir_.string())["settings"];
    EXPECT_EQ(settings.value("custom_subdomain", ""), "api") << settings.dump();
    EXPECT_EQ(settings.value("auto_start", false), true) << settings.dump();
    EXPECT_FALSE(settings.contains("subdomain")) << settings.dump();
    const auto shorts = mcp({{"project_settings_update",
                              {{"id", "alpha"}, {"settings", {{"dev_command", "node server.js --port 4100"}}}}},
                             {"project_settings_update",
                              {{"id", "alpha"}, {"settings", {{"subdomain", "x"}, {"custom_subdomain", "y"}}}}},
                             {"project_settings_update", {{"id", "alpha"}, {"settings", {{"no_such_member", 1}}}}}},
                            root_);
    ASSERT_EQ(shorts.size(), 3U);
    ASSERT_TRUE(shorts[0].contains("result")) << shorts[0].dump();
    settings = stored_project(a_dir_.string())["settings"];
    EXPECT_EQ(settings.value("custom_dev_command", ""), "node server.js --port 4100") << settings.dump();
    EXPECT_EQ(settings.value("custom_subdomain", ""), "api") << settings.dump();
    EXPECT_EQ(shorts[1]["error"]["code"], -32602) << shorts[1].dump();
    EXPECT_EQ(text_of(shorts[1]), "invalid settings: `subdomain` and `custom_subdomain` name the same setting; give "
                                  "one of them");
    EXPECT_EQ(shorts[2]["error"]["code"], -32602) << shorts[2].dump();
    const std::string listed = text_of(shorts[2]);
    EXPECT_TRUE(listed.starts_with("invalid settings: unknown field `no_such_member`, expected one of "
                                   "`node_version`, `custom_subdomain`, `selected_environment`, `auto_start`, "))
        << listed;
    for (const char* member : {"`custom_dev_command`", "`address_mode`", "`localhost_port`", "`serve_proxy_route`"}) {
        EXPECT_NE(listed.find(member), std::string::npos) << member << ": " << listed;
    }
    for (const char* kept : {"`custom_icon`", "`last_ran_at`"}) {
        EXPECT_EQ(listed.find(kept), std::string::npos) << kept << ": " << listed;
    }

    // The command line's own words go through the same reader.
    for (const auto& [word, mode] : std::vector<std::pair<std::string, std::string>>{
             {"localhost", "Localhost"}, {"localhost-https", "LocalhostTls"}, {"proxy", ""}}) {
        const auto set = tolvex(on_data({"project", "set", "alpha", "address-mode", word}));
        EXPECT_EQ(set.status, 0) << word << set.err;
        EXPECT_EQ(stored_project(a_dir_.string())["settings"].value("address_mode", ""), mode) << word;
    }
    const auto bad = tolvex(on_data({"project", "set", "alpha", "subdomain", "../../x"}));
    EXPECT_NE(bad.status, 0);
    EXPECT_EQ(bad.err.find("must not be empty"), std::string::npos) << bad.err;
    EXPECT_NE(bad.err.find("only lowercase letters, digits, hyphens, and dots"), std::string::npos) << bad.err;
}

// The app settings: a member they do not have is refused with the names they
// have, in either form of the request, and nothing is stored; every key the
// command line sets, and the whole document as read, are accepted.
TEST_F(RequestStrictness, AppSettingsRequestsNameOnlyTheirMembers) {
    const auto stored = [this] { return slurp(data_ / "config.json"); };
    const auto stored_member = [&](const std::string& member) {
        const auto doc = nlohmann::json::parse(stored(), nullptr, false);
        const auto& data = doc.contains("data") ? doc["data"] : doc;
        return data.value(member, nlohmann::json());
    };
    const std::string before = stored();
    for (const auto& [params, given] : std::vector<std::pair<nlohmann::json, std::string>>{
             {{{"changes", {{"no_such_setting", true}}}}, "no_such_setting"},
             // The command line's word, not the member's name.
             {{{"changes", {{"auto-start", true}}}}, "auto-start"},
             {{{"changes", {{"tld", "localhost"}, {"bogus", nullptr}}}}, "bogus"},
             {{{"settings", {{"tld", "localhost"}, {"notify_everything", false}}}}, "notify_everything"},
         }) {
        const auto answer = rpc(socket(), call("update_settings", params));
        ASSERT_TRUE(answer.contains("error")) << params.dump() << " was taken: " << stored();
        EXPECT_EQ(answer["error"]["code"], -32602) << params.dump() << answer.dump();
        const std::string text = answer["error"].value("message", "");
        EXPECT_NE(text.find("unknown field `" + given + "`, expected one of `default_node_version`, `tld`, "),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("`service_credentials`"), std::string::npos) << text;
        EXPECT_EQ(stored(), before) << params.dump();
    }
    // The command line's own requests, each read back from config.json.
    for (const auto& [key, value, member, written] : std::vector<std::tuple<std::string, std::string, std::string,
                                                                             nlohmann::json>>{
             {"tld", "localhost", "tld", "localhost"},
             {"auto-start", "true", "auto_start", true},
             {"serve-at-login", "false", "serve_at_login", false},
             {"lazy-start-default", "false", "lazy_start_default", false},
             {"default-node-version", "20.11.1", "default_node_version", "20.11.1"},
             {"preferred-browser", "firefox", "preferred_browser", "firefox"},
             {"port-range-start", "21000", "port_range_start", 21000},
             {"default-package-manager", "pnpm", "default_package_manager", "pnpm"},
         }) {
        const auto set = tolvex(on_data({"settings", "set", key, value}));
        EXPECT_EQ(set.status, 0) << key << set.err;
        EXPECT_EQ(stored_member(member), written) << key << stored();
    }
    // An older client's whole document, as get_settings gives it.
    const auto current = rpc(socket(), call("get_settings", nlohmann::json::object()));
    ASSERT_TRUE(current.contains("result")) << current.dump();
    auto whole = current["result"];
    whole["preferred_editor"] = "code";
    const auto put = rpc(socket(), call("update_settings", {{"settings", whole}}));
    EXPECT_TRUE(put.contains("result")) << put.dump();
    EXPECT_EQ(stored_member("preferred_editor"), "code") << stored();
}

// A change to judge is read as its variant's members: a key beside an
// absent optional member (that member misspelt, perhaps), a mode that is
// none of its names or a member of another type is refused, by both
// methods, naming what was given and what the variant takes, before
// anything is judged. Every variant written as its fields are named,
// optional members absent or null, is judged, and so is one with another
// key beside all of its fields (ignored).
TEST_F(RequestStrictness, AChangeIsReadAsItsVariantsMembersOnly) {
    const std::string a = alpha_.to_string();
    struct Row {
        nlohmann::json change;
        std::string refused_with; // empty: judged (a list of findings)
    };
    const std::vector<Row> rows = {
        // Read as clearing the subdomain, and judged so.
        {{{"SetSubdomain", {{"subdomian", "shop"}}}},
         "invalid change: unknown field `subdomian` in `SetSubdomain`, expected `subdomain`"},
        // Read as the mode without its port.
        {{{"SetAddressMode", {{"mode", "Localhost"}, {"port", 39127}}}},
         "invalid change: unknown field `port` in `SetAddressMode`, expected one of `mode`, `localhost_port`"},
        // A mode that is none of the names was read as an unknown one.
        {{{"SetAddressMode", {{"mode", "banana"}}}},
         "invalid change: `mode` in `SetAddressMode`: unknown variant `banana`, expected one of `Proxy`, "
         "`Localhost`, `LocalhostTls`"},
        {{{"SetAddressMode", {{"mode", "Unknown"}}}},
         "invalid change: `mode` in `SetAddressMode`: unknown variant `Unknown`, expected one of `Proxy`, "
         "`Localhost`, `LocalhostTls`"},
        // A member of another type, named.
        {{{"SetPort", {{"role", "http"}, {"port", "80"}}}},
         "invalid change: `port` in `SetPort`: invalid type: string \"80\", expected u16"},
        {{{"SetSubdomain", {{"subdomain", 5}}}},
         "invalid change: `subdomain` in `SetSubdomain`: invalid type: integer `5`, expected a string"},
        {{{"AddMember", {{"member", "alpha"}}}}, "invalid change: `member` in `AddMember`: "},
        {{{"Restart", nlohmann::json::object()}},
         "invalid change: unknown variant `Restart`, expected one of `SetPort`, `AddDependency`, "
         "`RemoveDependency`, `SetSubdomain`, `SetAddressMode`, `AddMember`, `RemoveMember`"},
        // Judged: every variant as it is written.
        {{{"SetSubdomain", {{"subdomain", "shop"}}}}, ""},
        {{{"SetSubdomain", {{"subdomain", nullptr}}}}, ""},
        {{{"SetSubdomain", nlohmann::json::object()}}, ""},
        {{{"SetPort", {{"role", "http"}, {"port", 39126}}}}, ""},
        {{{"SetAddressMode", {{"mode", "Localhost"}, {"localhost_port", 39127}}}}, ""},
        {{{"SetAddressMode", {{"mode", "LocalhostTls"}, {"localhost_port", nullptr}}}}, ""},
        {{{"SetAddressMode", {{"mode", "Proxy"}}}}, ""},
        {{{"AddDependency", {{"on", a}}}}, ""},
        {{{"RemoveDependency", {{"on", a}}}}, ""},
        {{{"AddMember", {{"member", a}}}}, ""},
        {{{"RemoveMember", {{"member", a}}}}, ""},
        // Judged: another key beside every field is ignored.
        {{{"SetPort", {{"role", "http"}, {"port", 39126}, {"note", 1}}}}, ""},
        {{{"AddMember", {{"member", a}, {"note", 1}}}}, ""},
        {{{"SetSubdomain", {{"subdomain", "shop"}, {"note", 1}}}}, ""},
        {{{"SetAddressMode", {{"mode", "Localhost"}, {"localhost_port", 39127}, {"port", 1}}}}, ""},
        {{{"AddDependency", {{"on", a}, {"kind", "Service"}}}}, ""},
        {{{"RemoveMember", {{"member", a}, {"members", nlohmann::json::array()}}}}, ""},
    };
    for (const auto& row : rows) {
        for (const std::string method : {"validate_change", "dry_run_change"}) {
            nlohmann::json params = {{"unit_id", a}, {"change", row.change}};
            if (method == "dry_run_change") {
                params["request_id"] = Uuid::new_v4().to_string();
            }
            const auto answer = rpc(socket(), call(method, params));
            if (row.refused_with.empty()) {
                EXPECT_TRUE(answer.contains("result") && answer["result"].is_array())
                    << method << " " << row.change.dump() << " " << answer.dump();
                continue;
            }
            if (!answer.contains("error")) {
                ADD_FAILURE() << method << " " << row.change.dump() << " was judged: " << answer.dump();
                continue;
            }
            EXPECT_EQ(answer["error"]["code"], -32602) << method << " " << answer.dump();
            EXPECT_TRUE(answer["error"].value("message", "").starts_with(row.refused_with))
                << method << " " << row.change.dump() << " " << answer.dump();
        }
    }
    ASSERT_TRUE(answering());
}

// The app settings' nested records are requested as strictly as the top:
// a member `ui`, `ui.logs`, `logs` or `service_credentials` does not have is
// refused, naming it, where it is, and what that record has, in either form
// of the request, and nothing is stored; their own members are stored, and
// an older client's whole document with them is taken.
TEST_F(RequestStrictness, AppSettingsNestedMembersAreTheirRecordsOwn) {
    const auto data = [this] {
        const auto doc = nlohmann::json::parse(slurp(data_ / "config.json"), nullptr, false);
        return doc.contains("data") ? doc["data"] : doc;
    };
    // config.json exists from the first change on.
    ASSERT_TRUE(rpc(socket(), call("update_settings", {{"changes", {{"notify_actions", false}}}})).contains("result"));
    const auto current = rpc(socket(), call("get_settings", nlohmann::json::object()));
    ASSERT_TRUE(current.contains("result")) << current.dump();
    auto whole_with = [&](const char* member, nlohmann::json value) {
        auto whole = current["result"];
        whole[member] = std::move(value);
        return nlohmann::json{{"settings", whole}};
    };
    struct Row {
        nlohmann::json params;
        std::string refused_with;        // empty: accepted
        std::string member = {};         // accepted: the member read back from config.json
        nlohmann::json stored = nullptr; // its value there (null: not written, the defaults)
    };
    const std::vector<Row> rows = {
        {{{"changes", {{"ui", {{"logs", {{"fontsize", 15}}}}}}}},
         "invalid settings: unknown field `fontsize` in `ui.logs`, expected one of `font_size`, `word_wrap`"},
        {{{"changes", {{"ui", {{"theme", "dark"}, {"logs", nlohmann::json::object()}}}}}},
         "invalid settings: unknown field `theme` in `ui`, expected `logs`"},
        {{{"changes", {{"logs", {{"disk_quota", 500}}}}}},
         "invalid settings: unknown field `disk_quota` in `logs`, expected one of `disk_quota_mb`, "
         "`snapshot_max_entries`"},
        {{{"changes", {{"service_credentials", {{"mariadb_pasword", "pw"}}}}}},
         "invalid settings: unknown field `mariadb_pasword` in `service_credentials`, expected one of "
         "`mariadb_password`, `minio_credential`, `typesense_api_key`"},
        {whole_with("ui", {{"logs", {{"word_wrap", false}, {"wordwrap", false}}}}),
         "invalid settings: unknown field `wordwrap` in `ui.logs`, expected one of `font_size`, `word_wrap`"},
        // A record in its array form holds its nested records by position.
        {{{"changes", {{"ui", {{{"fontsize", 15}}}}}}},
         "invalid settings: unknown field `fontsize` in `ui.logs`, expected one of `font_size`, `word_wrap`"},
        // A value of another type stays the reader's refusal.
        {{{"changes", {{"logs", {{"disk_quota_mb", "lots"}}}}}}, "invalid settings: invalid type: string \"lots\""},
        // Accepted: each record's own members, in both forms, and a member cleared.
        {{{"changes", {{"ui", {{"logs", {{"font_size", 15.5}, {"word_wrap", false}}}}}}}},
         "",
         "ui",
         {{"logs", {{"font_size", 15.5}, {"word_wrap", false}}}}},
        {{{"changes", {{"logs", {{"disk_quota_mb", 500}}}}}}, "", "logs", {{"disk_quota_mb", 500}}},
        {{{"changes", {{"service_credentials", {{"mariadb_password", "pw2"}}}}}},
         "",
         "service_credentials",
         {{"mariadb_password", "pw2"}}},
        {{{"changes", {{"ui", nullptr}}}}, "", "ui", nullptr},
        {whole_with("logs", {{"snapshot_max_entries", 10}}), "", "logs", {{"snapshot_max_entries", 10}}},
        {{{"changes", {{"ui", {{{"font_size", 16.5}}}}}}}, "", "ui", {{"logs", {{"font_size", 16.5}}}}},
    };
    for (const auto& row : rows) {
        const std::string before = slurp(data_ / "config.json");
        const auto answer = rpc(socket(), call("update_settings", row.params));
        if (!row.refused_with.empty()) {
            if (!answer.contains("error")) {
                ADD_FAILURE() << row.params.dump() << " was taken: " << slurp(data_ / "config.json");
                continue;
            }
            EXPECT_EQ(answer["error"]["code"], -32602) << answer.dump();
            EXPECT_TRUE(answer["error"].value("message", "").starts_with(row.refused_with))
                << row.params.dump() << " " << answer.dump();
            EXPECT_EQ(slurp(data_ / "config.json"), before) << row.params.dump();
            continue;
        }
        ASSERT_TRUE(answer.contains("result")) << row.params.dump() << " " << answer.dump();
        EXPECT_EQ(data().value(row.member, nlohmann::json()), row.stored) << row.params.dump() << " " << data();
    }

    // config.json is no request: a nested key it does not know, put there by
    // hand or by another release, costs neither the request nor the settings
    // beside it, and the whole document read back from the daemon goes back.
    auto file = nlohmann::json::parse(slurp(data_ / "config.json"));
    auto& on_disk = file.contains("data") ? file["data"] : file;
    on_disk["ui"] = {{"theme", "dark"}, {"logs", {{"font_size", 17.0}, {"wordwrap", false}}}};
    on_disk["logs"] = {{"disk_quota_mb", 300}, {"retention_days", 7}};
    std::ofstream(data_ / "config.json") << file.dump();
    const auto changed = rpc(socket(), call("update_settings", {{"changes", {{"notify_actions", true}}}}));
    ASSERT_TRUE(changed.contains("result")) << changed.dump();
    EXPECT_EQ(data().value("ui", nlohmann::json()), (nlohmann::json{{"logs", {{"font_size", 17.0}}}})) << data();
    EXPECT_EQ(data().value("logs", nlohmann::json()), (nlohmann::json{{"disk_quota_mb", 300}})) << data();
    const auto read_back = rpc(socket(), call("get_settings", nlohmann::json::object()));
    ASSERT_TRUE(read_back.contains("result")) << read_back.dump();
    const auto replaced = rpc(socket(), call("update_settings", {{"settings", read_back["result"]}}));
    ASSERT_TRUE(replaced.contains("result")) << replaced.dump();
    EXPECT_EQ(data().value("ui", nlohmann::json()), (nlohmann::json{{"logs", {{"font_size", 17.0}}}})) << data();
}

// Ordinary conditions are ordinary answers naming what the user gave: no
// internal error, no raw id in place of a name, no internal type name.
TEST_F(RequestStrictness, RefusalsNameWhatTheUserGave) {
    const auto before = mcp(
        {
            {"stop_project", {{"id", "alpha"}}},
            {"stack_info", {{"stack_id", "00000000-0000-0000-0000-000000000000"}}},
            {"stack_start", {{"stack_id", "00000000-0000-0000-0000-000000000000"}}},
            {"project_info", {{"id", "no-such-project"}}},
        },
        root_);
    ASSERT_EQ(before.size(), 4U);
    EXPECT_EQ(before[0]["error"]["code"], -32602) << before[0].dump();
    EXPECT_EQ(text_of(before[0]), "project not running: alpha");
    for (const auto& answer : before) {
        EXPECT_TRUE(answer.contains("error")) << answer.dump();
        EXPECT_EQ(answer.dump().find("UnitId("), std::string::npos) << answer.dump();
        EXPECT_EQ(answer.dump().find(alpha_.to_string()), std::string::npos) << answer.dump();
    }
    EXPECT_NE(text_of(before[1]).find("00000000-0000-0000-0000-000000000000"), std::string::npos);

    const auto started = tolvex(on_data({"start", "alpha"}));
    ASSERT_EQ(started.status, 0) << started.err;
    const auto running = mcp({{"start_project", {{"id", "alpha"}}}}, root_)[0];
    EXPECT_EQ(running["error"]["code"], -32602) << running.dump();
    EXPECT_EQ(text_of(running), "project already running: alpha");
}

// A directory whose name is not UTF-8 is refused for that cause.
TEST_F(RequestStrictness, ANonUtf8DirectoryIsRefusedForItsName) {
    const fs::path bad = root_ / std::string("bad\xff" "name");
    write_node_server(bad, "bad", "x");
    const auto added = tolvex(on_data({"project", "add", bad.string()}));
    EXPECT_NE(added.status, 0);
    EXPECT_NE(added.err.find("not valid UTF-8"), std::string::npos) << added.err;
    EXPECT_EQ(added.err.find("no supported framework"), std::string::npos) << added.err;
}

// A daemon of an ordinary user refuses, where it is set, a top-level domain
// the system helper will never route for that user, and takes the ones it
// will: those reserved for private use, and one the administrator allowed
// in the helper's file (a private overlay of /etc holds that file).
class MemberTld : public DaemonE2e {
protected:
    std::pair<std::string, std::vector<std::string>> as_user(std::vector<std::string> args) const {
        if (::geteuid() != 0) {
            return {test::kTolvexPath, std::move(args)};
        }
        std::vector<std::string> wrapped{"--reuid=" + std::to_string(test::kUnprivilegedId),
                                          "--regid=" + std::to_string(test::kUnprivilegedId), "--clear-groups",
                                          test::kTolvexPath};
        wrapped.insert(wrapped.end(), args.begin(), args.end());
        return {"/usr/bin/setpriv", std::move(wrapped)};
    }
    Ran cmd(std::vector<std::string> args) const {
        auto [runner, argv] = as_user(on_data(std::move(args)));
        RunOptions options;
        options.env = env();
        const pid_t pid = cli::testing::spawn_tolvex(argv, options, root_ / "cmd.out", root_ / "cmd.err", runner);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0) {
        }
        return Ran{WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), slurp(root_ / "cmd.out"),
                   slurp(root_ / "cmd.err")};
    }
    // /etc as an overlay whose changes live in this test's private mount
    // namespace, with the administrator's file in it.
    bool admin_allows(const std::string& tld) {
        if (!with_system_install()) {
            return false;
        }
        const fs::path scratch = root_ / "etc-overlay";
        fs::create_directories(scratch);
        if (::mount("tmpfs", scratch.c_str(), "tmpfs", 0, "mode=0755") != 0) {
            return false;
        }
        scratch_ = scratch;
        fs::create_directories(scratch / "upper/tolvex");
        fs::create_directories(scratch / "work");
        std::ofstream(scratch / "upper/tolvex/helper.conf") << "# site policy\nallow-tld = " << tld << "\n";
        ::chmod((scratch / "upper/tolvex/helper.conf").c_str(), 0644);
        const std::string options =
            "lowerdir=/etc,upperdir=" + (scratch / "upper").string() + ",workdir=" + (scratch / "work").string();
        return ::mount("overlay", "/etc", "overlay", 0, options.c_str()) == 0 &&
               fs::exists("/etc/tolvex/helper.conf");
    }
    void TearDown() override {
        daemon_.reset();
        if (mounted_) {
            ::umount2("/etc", MNT_DETACH);
        }
        if (!scratch_.empty()) {
            ::umount2(scratch_.c_str(), MNT_DETACH);
        }
        DaemonE2e::TearDown();
    }
    std::unique_ptr<DaemonChild> daemon_;
    bool mounted_ = false;
    fs::path scratch_;
};

TEST_F(MemberTld, ADomainTheHelperNeverRoutesIsRefusedWhereItIsSet) {
    mounted_ = admin_allows("corp");
    if (::geteuid() == 0) {
        fs::create_directories(data_);
        (void)!::chown(root_.c_str(), test::kUnprivilegedId, test::kUnprivilegedId);
        for (const auto& entry : fs::recursive_directory_iterator(root_)) {
            if (entry.path().string().find("etc-overlay") == std::string::npos) {
                (void)!::lchown(entry.path().c_str(), test::kUnprivilegedId, test::kUnprivilegedId);
            }
        }
    }
    auto [runner, argv] = as_user(on_data({"daemon", "run"}));
    daemon_ = std::make_unique<DaemonChild>(argv, env(), root_ / "daemon.err", runner);
    ASSERT_TRUE(eventually(
        [&] {
            return serving() && test::run_unprivileged_thread([&] {
                                    return rpc(socket(), request("ping")).contains("result") ? "up" : "";
                                }) == "up";
        },
        60s))
        << daemon_->err();

    struct Row {
        std::string tld;
        bool accepted;
    };
    std::vector<Row> rows = {{"com", false}, {"dev", false}, {"test", true}, {"localhost", true}};
    if (mounted_) {
        rows.push_back({"corp", true});
    }
    std::string stored = settings::AppSettings::load(data_ / "config.json").tld;
    for (const auto& row : rows) {
        const Ran set = cmd({"settings", "set", "tld", row.tld});
        if (row.accepted) {
            EXPECT_EQ(set.status, 0) << row.tld << set.err;
            stored = row.tld;
        } else {
            EXPECT_EQ(set.status, 1) << row.tld << set.out;
            EXPECT_NE(set.err.find("invalid TLD \"" + row.tld + "\": the system helper routes only"),
                      std::string::npos)
                << set.err;
        }
        EXPECT_EQ(settings::AppSettings::load(data_ / "config.json").tld, stored) << row.tld;
    }
}

} // namespace
} // namespace tolvex::e2e
