// `tolvex mcp` driven by the official MCP SDK's client under the fixture
// Node.js: the handshake, the tool listing, and tool calls against a real
// daemon that the first call starts, with a real project run and its logs
// read back. Also the session's framing through the built program alone.

#include "project_fixture.hpp"

#include "support/test_deps.hpp"

#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <set>

namespace tolvex::e2e {
namespace {

using namespace std::chrono_literals;

// The client: connects through the SDK's stdio transport (which fails on
// any line of standard output that is not a protocol message), then prints
// one JSON object of what it saw.
constexpr const char* kClientScript = R"js(
const [sdk, tolvex, dataDir] = process.argv.slice(2);
const { Client } = await import(`${sdk}/dist/esm/client/index.js`);
const { StdioClientTransport } = await import(`${sdk}/dist/esm/client/stdio.js`);
const transport = new StdioClientTransport({
  command: tolvex, args: ["--data-dir", dataDir, "mcp"], env: process.env, stderr: "inherit",
});
const out = { errors: [] };
const client = new Client({ name: "tolvex-e2e", version: "1.0.0" });
client.onerror = (e) => out.errors.push(String(e));
await client.connect(transport);
out.server = client.getServerVersion();
out.capabilities = client.getServerCapabilities();
out.instructions = client.getInstructions();
out.tools = (await client.listTools()).tools;
const text = (r) => r.content[0].text;
const call = async (name, args) => JSON.parse(text(await client.callTool({ name, arguments: args })));
const failure = async (name, args) => {
  try { await client.callTool({ name, arguments: args }); return "no error"; } catch (e) { return e.message; }
};
out.projects = await call("project_list", {});
out.started = await call("start_project", { id: "web" });
out.logs = [];
for (let i = 0; i < 150 && out.logs.length === 0; i++) {
  out.logs = await call("logs", { unit: "web", search: "LISTENING ON" });
  if (out.logs.length === 0) await new Promise((r) => setTimeout(r, 200));
}
out.unknown_tool = await failure("no_such_tool", {});
out.not_found = await failure("project_info", { id: "nothing-like-it" });
const rounds = 20;
const begun = performance.now();
for (let i = 0; i < rounds; i++) await call("project_list", {});
out.tool_call_ms = (performance.now() - begun) / rounds;
out.stopped = await call("stop_project", { id: "web" });
await client.close();
process.stdout.write(JSON.stringify(out));
)js";

class McpSdkE2e : public ProjectsDaemonE2e {
protected:
    void SetUp() override {
        DaemonE2e::SetUp();
        install_fixture_node();
        projects::ProjectRegistry registry;
        const auto dir = root_ / "web";
        write_node_server(dir, "web", "ok");
        web_ = register_project(registry, dir, "web", "generic-node").id;
        fs::create_directories(data_);
        ASSERT_TRUE(registry.save(data_ / "projects.json"));
    }

    // Runs `program args...` with the test's environment (the npm registry
    // out of reach for the daemon the server starts); waits for its end.
    Ran run(const std::string& program, const std::vector<std::string>& args,
            std::optional<fs::path> input = std::nullopt) {
        cli::testing::RunOptions options;
        options.env = env();
        options.env["https_proxy"] = kNoProxyThere;
        options.env["HTTPS_PROXY"] = kNoProxyThere;
        options.stdin_path = std::move(input);
        const auto out = root_ / "run.out";
        const auto err = root_ / "run.err";
        const pid_t pid = cli::testing::spawn_tolvex(args, options, out, err, program);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0) {
        }
        Ran ran;
        ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        ran.out = slurp(out);
        ran.err = slurp(err);
        return ran;
    }

    fs::path write(const std::string& name, const std::string& text) const {
        const auto path = root_ / name;
        std::ofstream(path) << text;
        return path;
    }

    Uuid web_;
};

TEST_F(McpSdkE2e, SdkClientListsToolsStartsAProjectAndReadsItsLogs) {
    const auto script = write("client.mjs", kClientScript);
    const auto sdk = test::test_dep("mcp-sdk/node_modules/@modelcontextprotocol/sdk");
    ASSERT_FALSE(fs::exists(data_ / "tolvex.sock"));
    const auto ran = run(test::fixture_node().string(), {script.string(), sdk.string(), test::kTolvexPath,
                                                         data_.string()});
    ASSERT_EQ(ran.status, 0) << ran.err;
    const auto seen = nlohmann::json::parse(ran.out, nullptr, false);
    ASSERT_TRUE(seen.is_object()) << ran.out << ran.err;

    EXPECT_EQ(seen["errors"], nlohmann::json::array()) << "standard output carried a non-protocol line";
    EXPECT_EQ(seen["server"]["name"], "tolvex");
    EXPECT_EQ(seen["capabilities"], nlohmann::json::parse(R"({"tools":{}})"));
    EXPECT_EQ(seen["instructions"].get<std::string>().size(), 396U);

    std::set<std::string> names;
    for (const auto& tool : seen["tools"]) {
        names.insert(tool["name"].get<std::string>());
        EXPECT_EQ(tool["inputSchema"]["type"], "object") << tool.dump();
        EXPECT_FALSE(tool["description"].get<std::string>().empty());
    }
    EXPECT_EQ(names.size(), 37U);
    EXPECT_TRUE(names.count("logs") && names.count("start_project") && names.count("report_problem"));

    // The first call found no daemon and started one in the data directory.
    ASSERT_EQ(seen["projects"].size(), 1U) << seen["projects"].dump();
    EXPECT_EQ(seen["projects"][0]["id"], web_.to_string());
    EXPECT_TRUE(seen["started"].is_object() || seen["started"].is_null()) << seen["started"].dump();
    ASSERT_FALSE(seen["logs"].empty()) << "no dev server output reached the logs tool";
    EXPECT_NE(seen["logs"][0]["message"].get<std::string>().find("listening on http://127.0.0.1:"),
              std::string::npos);
    EXPECT_EQ(seen["unknown_tool"], "MCP error -32602: Unknown tool: no_such_tool");
    EXPECT_EQ(seen["not_found"], "MCP error -32602: no project matches \"nothing-like-it\"");

    // The same request through the command line, in the same run.
    constexpr int kRounds = 20;
    const auto begun = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i) {
        ASSERT_EQ(tolvex(on_data({"project", "list", "--json"})).status, 0);
    }
    const double cli_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begun).count() / kRounds;
    std::printf("project_list: MCP tool call %.2f ms, `tolvex project list --json` %.2f ms (mean of %d)\n",
                seen["tool_call_ms"].get<double>(), cli_ms, kRounds);
    RecordProperty("mcp_tool_call_ms", std::to_string(seen["tool_call_ms"].get<double>()));
    RecordProperty("cli_command_ms", std::to_string(cli_ms));

    // The daemon the first tool call started ends as a user ends it.
    const Ran stopped = tolvex(on_data({"--json", "daemon", "stop"}));
    EXPECT_NE(stopped.out.find("\"status\":\"stopped\""), std::string::npos) << stopped.out << stopped.err;
    EXPECT_FALSE(serving());
}

TEST_F(McpSdkE2e, FramingErrorsKeepServingAndAreAnsweredBeforeTheHandshakeToo) {
    const auto session = write("session.jsonl",
                               R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
                               "\n{oops\n"
                               R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"nope","arguments":{}}})"
                               "\n"
                               R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})"
                               "\n");
    const auto served = run(test::kTolvexPath, on_data({"mcp"}), session);
    ASSERT_EQ(served.status, 0) << served.err;
    std::vector<nlohmann::json> lines;
    std::istringstream in(served.out);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(nlohmann::json::parse(line, nullptr, false));
    }
    ASSERT_EQ(lines.size(), 4U) << served.out;
    EXPECT_EQ(lines[0]["result"]["protocolVersion"], "2025-03-26");
    EXPECT_EQ(lines[1]["error"]["code"], -32700);
    EXPECT_TRUE(lines[1]["id"].is_null());
    EXPECT_EQ(lines[2]["error"], nlohmann::json::parse(R"({"code":-32602,"message":"Unknown tool: nope"})"));
    EXPECT_EQ(lines[3]["result"]["tools"].size(), 37U);
    // Listing tools contacts no daemon.
    EXPECT_FALSE(fs::exists(data_ / "tolvex.sock"));
    // `mcp serve` is the same server.
    const auto serve = run(test::kTolvexPath, on_data({"mcp", "serve"}), session);
    EXPECT_EQ(serve.status, 0) << serve.err;
    EXPECT_EQ(serve.out, served.out);

    // A first line that is not the handshake is answered as any other and
    // the session ends with its input.
    const auto garbage = run(test::kTolvexPath, on_data({"mcp", "serve"}), write("garbage.txt", "hello\n"));
    EXPECT_EQ(garbage.status, 0) << garbage.err;
    EXPECT_EQ(garbage.err, "");
    const auto answer = nlohmann::json::parse(garbage.out, nullptr, false);
    EXPECT_EQ(answer["error"]["code"], -32700) << garbage.out;
    EXPECT_TRUE(answer["id"].is_null()) << garbage.out;
}

} // namespace
} // namespace tolvex::e2e
