// A Worker project started by a real daemon with the sidecar (its own
// wrangler@4 from the test cache, on the fixture Node.js): a Durable Object
// called and described, and a message sent into its queue, through the
// daemon's socket; and the user's files the sidecar writes into, after the
// daemon was killed in the middle of a run.

#include "project_fixture.hpp"

#include <tuple>

#include <sys/stat.h>

namespace tolvex::e2e {
namespace {

// The tests here get a Worker that is registered but not running: SetUp writes the project and the
// registry to disk, the test starts the daemon itself, and ask_worker then addresses the project
// by the id SetUp kept.
class SidecarWorkerE2e : public ProjectsDaemonE2e {
protected:
    void SetUp() override {
        // The qualified call goes to DaemonE2e directly, so a SetUp in ProjectsDaemonE2e, the
        // immediate base, would not run here.
        DaemonE2e::SetUp();
        install_fixture_node();

        const auto worker = root_ / "worker";
        fs::create_directories(worker / "src");
        // A link, not a copy: anything written below node_modules lands in the shared test cache.
        fs::create_directory_symlink(test::test_dep("projects/wrangler4/node_modules"), worker / "node_modules");
        // The names here are what the tests send: binding COUNTER for class Counter, and binding
        // JOBS for queue jobs. The temporary stream closes at the end of the statement, so the
        // file is complete before the next step.
        std::ofstream(worker / "wrangler.jsonc") << R"({
          "name": "sidecar-e2e",
          "main": "src/index.js",
          "compatibility_date": "2025-06-01",
          "durable_objects": {"bindings": [{"name": "COUNTER", "class_name": "Counter"}]},
          "migrations": [{"tag": "v1", "new_sqlite_classes": ["Counter"]}],
          "queues": {"producers": [{"binding": "JOBS", "queue": "jobs"}],
                     "consumers": [{"queue": "jobs", "max_batch_timeout": 1}]}
        })";
        // The total lives in the object's storage and counts a missing value as 0, so repeated
        // calls add up. The queue handler acknowledges each message, which keeps it from being
        // delivered again.
        std::ofstream(worker / "src" / "index.js") << R"(import { DurableObject } from "cloudflare:workers";
export class Counter extends DurableObject {
  async add(n) {
    const total = ((await this.ctx.storage.get("total")) ?? 0) + n;
    await this.ctx.storage.put("total", total);
    return total;
  }
}
export default {
  async fetch() { return new Response("worker"); },
  async queue(batch) { for (const m of batch.messages) m.ack(); },
};
)";

        // The registry has to be on disk before the test starts its daemon, and the data directory
        // is created first so that the save has somewhere to write. A failed save is fatal, and
        // GoogleTest then skips the test body.
        projects::ProjectRegistry registry;
        auto& project = register_project(registry, worker, "worker", "cloudflare-worker");
        project.settings.sidecar_enabled = true;
        worker_ = project.id;
        fs::create_directories(data_);
        ASSERT_TRUE(registry.save(data_ / "projects.json"));
    }

    // Takes params by value because it adds project_id to them; they must be a JSON object. The
    // whole response comes back, so the caller chooses between "result" and "error".
    nlohmann::json ask_worker(const std::string& method, nlohmann::json params) {
        params["project_id"] = worker_.to_string();
        return rpc(socket(), call(method, std::move(params)));
    }

    // Set by SetUp from the registered project; it also goes to call_on and unit_ready.
    Uuid worker_;
};

// The steps depend on their order: the object's total carries over from one call to the next, and
// the same describe request is refused before the start, answered during the run and refused again
// after the stop.
TEST_F(SidecarWorkerE2e, DurableObjectAndQueueThroughTheSidecar) {
    auto daemon = run_daemon();
    ASSERT_TRUE(answering()) << daemon->err();

    // Before the run there is no sidecar to call; the verdict needs none.
    const nlohmann::json describe = {{"class_name", "Counter"}};
    EXPECT_EQ(ask_worker("sidecar_describe_do", describe)["error"]["code"], -32059);
    const auto verdict = ask_worker("sidecar_injectability", nlohmann::json::object());
    EXPECT_EQ(verdict["result"], nlohmann::json::parse(R"({"injectable":true,"message":null,"reason":null})"))
        << verdict.dump();

    // A result only means the start was accepted. Readiness is polled for separately, for up to
    // 180 seconds, and the daemon's error output is printed if it never comes.
    const auto started = ask_streamed(call_on("start_project", worker_, 9)).response;
    ASSERT_TRUE(started.contains("result")) << started.dump();
    ASSERT_TRUE(eventually([&] { return unit_ready(worker_); }, 180s)) << slurp(root_ / "daemon.err");

    // In nlohmann's brace syntax {2} becomes the array [2], the argument list for add(2). The name
    // "a" selects the same object on each call.
    const nlohmann::json add = {{"binding", "COUNTER"},
                                {"target", {{"kind", "idFromName"}, {"name", "a"}}},
                                {"call", {{"kind", "rpc"}, {"method", "add"}, {"args", {2}}}}};
    const auto first = ask_worker("sidecar_invoke_do", add);
    ASSERT_TRUE(first.contains("result")) << first.dump();
    EXPECT_EQ(first["result"]["ok"], true);
    EXPECT_EQ(first["result"]["threw"], false);
    EXPECT_EQ(first["result"]["value"], 2) << first.dump();
    // The identical request now gives 4: the first call stored 0 + 2 = 2, and this one reads 2 and
    // adds 2. The summary carries the same value as text.
    const auto second = ask_worker("sidecar_invoke_do", add);
    EXPECT_EQ(second["result"]["value"], 4) << second.dump();
    EXPECT_EQ(second["result"]["summary"], "4") << second.dump();

    // Describing goes by class name, Counter, while invoking goes by binding name, COUNTER.
    const auto described = ask_worker("sidecar_describe_do", describe);
    ASSERT_TRUE(described.contains("result")) << described.dump();
    EXPECT_EQ(described["result"]["ok"], true);
    EXPECT_EQ(described["result"]["kind"], "rpc") << described.dump();

    // The sidecar's own refusal, and the platform's refusal of what was
    // asked (a queue's size and count limits, a method the class lacks),
    // reaches the client as one plain line that names what is wrong: no
    // stack, no path of this machine.
    const nlohmann::json target = {{"kind", "idFromName"}, {"name", "a"}};
    // No body is longer than four characters ("0" to "4999"), so it is the count that breaks a
    // limit here, not the size of a message.
    nlohmann::json many = nlohmann::json::array();
    for (int i = 0; i < 5000; ++i) {
        many.push_back({{"body", std::to_string(i)}, {"contentType", "text"}});
    }
    // Each row holds a method, its params and a text the error message must contain. {"text"}
    // builds an array with one string, hence the complaint about messages[0], while the triple
    // braces build an array with one object. The large body is 6 * 1024 * 1024 = 6291456 bytes,
    // the number its reason quotes.
    const std::vector<std::tuple<std::string, nlohmann::json, std::string>> refused{
        {"sidecar_invoke_do", {{"binding", "NOPE"}, {"call", {{"kind", "fetch"}}}},
         "no Durable Object binding \"NOPE\" in this Worker"},
        {"sidecar_invoke_do",
         {{"binding", "COUNTER"}, {"target", target}, {"call", {{"kind", "fetch"}, {"url", "not a url"}}}},
         "call: "},
        {"queue_send", {{"binding", "JOBS"}, {"messages", {{{"body", "not base64!"}, {"contentType", "bytes"}}}}},
         "messages[0].body is not valid base64"},
        {"queue_send", {{"binding", "JOBS"}, {"messages", {"text"}}}, "messages[0] must be an object"},
        {"queue_send",
         {{"binding", "JOBS"}, {"messages", {{{"body", std::string(6 * 1024 * 1024, 'x')}, {"contentType", "text"}}}}},
         "Queue send failed: message length of 6291456 bytes exceeds limit of 128000"},
        {"queue_send", {{"binding", "JOBS"}, {"messages", many}}, "batch message count of 5000 exceeds limit of 100"},
        {"sidecar_invoke_do", {{"binding", "COUNTER"}, {"target", target}, {"call", {{"kind", "rpc"}, {"method", "nope"}}}},
         "The RPC receiver does not implement the method \"nope\"."},
    };
    for (const auto& [method, params, reason] : refused) {
        SCOPED_TRACE(method + " " + reason);
        const auto answer = ask_worker(method, params);
        // Recorded without leaving the test, so the remaining rows are still tried. The dump is
        // cut to 2000 characters because an answer could repeat a very large payload.
        if (!answer.contains("error")) {
            ADD_FAILURE() << "answered " << answer.dump().substr(0, 2000);
            continue;
        }
        EXPECT_EQ(answer["error"]["code"], -32060) << answer.dump().substr(0, 2000);
        // A missing message becomes an empty string, which fails the search below instead of
        // throwing.
        const std::string message = answer["error"].value("message", "");
        EXPECT_NE(message.find(reason), std::string::npos) << message;
        EXPECT_LT(message.size(), 200u) << message;
        EXPECT_EQ(message.find('\n'), std::string::npos) << message;
        for (const char* path : {"file://", "/tmp/", "/root/", "/home/", ".mjs"}) {
            EXPECT_EQ(message.find(path), std::string::npos) << message;
        }
    }

    // Arguments that are no list never reach the sidecar.
    const auto not_a_list = ask_worker(
        "sidecar_invoke_do",
        {{"binding", "COUNTER"}, {"target", target}, {"call", {{"kind", "rpc"}, {"method", "add"}, {"args", {{"a", 1}}}}}});
    // {{"a", 1}} is a single pair that starts with a string, so nlohmann builds the object
    // {"a":1}. The refusal is JSON-RPC's invalid-params code, not the -32060 of the table above.
    EXPECT_EQ(not_a_list["error"]["code"], -32602) << not_a_list.dump();
    EXPECT_EQ(not_a_list["error"]["message"], "sidecar_invoke_do: `call.args` must be an array");

    const auto sent = ask_worker(
        "queue_send", {{"binding", "JOBS"}, {"messages", {{{"body", "hello"}, {"contentType", "text"}}}}});
    EXPECT_EQ(sent["result"], nlohmann::json::parse(R"({"ok":true,"sent":1})")) << sent.dump();

    // Written out by hand because stop_project takes the project under "id", whereas ask_worker
    // adds "project_id".
    const auto stopped = rpc(socket(), {{"jsonrpc", "2.0"},
                                        {"method", "stop_project"},
                                        {"params", {{"id", worker_.to_string()}}},
                                        {"id", 12},
                                        {"protocol_version", 39}});
    EXPECT_TRUE(stopped.contains("result")) << stopped.dump();
    EXPECT_EQ(ask_worker("sidecar_describe_do", describe)["error"]["code"], -32059);
}

// The daemon killed while the Worker runs cannot take its token out of the
// user's variables file; the next boot does, and the file is the user's
// again byte for byte, with the mode it had. The .gitignore lines written for
// the run end as the user's own do.
TEST_F(SidecarWorkerE2e, AVariablesFileAKilledRunLeftComesBackWithItsMode) {
    const auto worker = root_ / "worker";
    const std::string vars = "GREETING=crlf\r\nOTHER=x\r\n";
    std::ofstream(worker / ".dev.vars", std::ios::binary) << vars;
    // The mode is set after writing, since a newly created file gets one that depends on the
    // umask. 0640 differs from the 0600 expected during the run, so the later check can tell the
    // two apart.
    ASSERT_EQ(::chmod((worker / ".dev.vars").c_str(), 0640), 0);
    std::ofstream(worker / ".gitignore", std::ios::binary) << "node_modules\r\n";
    // The mask drops the file type and keeps the permission bits. A failed stat gives 0, which
    // matches neither expected mode.
    const auto mode_of = [](const fs::path& path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? static_cast<unsigned>(st.st_mode & 07777) : 0U;
    };

    auto daemon = run_daemon();
    ASSERT_TRUE(answering()) << daemon->err();
    const auto started = ask_streamed(call_on("start_project", worker_, 9)).response;
    ASSERT_TRUE(started.contains("result")) << started.dump();
    ASSERT_TRUE(eventually([&] { return unit_ready(worker_); }, 180s)) << slurp(root_ / "daemon.err");
    EXPECT_NE(slurp(worker / ".dev.vars").find("TOLVEX_SIDECAR_TOKEN="), std::string::npos);
    EXPECT_EQ(mode_of(worker / ".dev.vars"), 0600U);

    // SIGKILL cannot be caught, so no shutdown code of the daemon runs. The wait makes sure it is
    // gone before the next one starts.
    ASSERT_EQ(::kill(daemon->pid(), SIGKILL), 0);
    EXPECT_EQ(daemon->wait_exit(), 128 + SIGKILL);
    // Without this check the recovery below could pass on a file that had never been changed.
    ASSERT_NE(slurp(worker / ".dev.vars"), vars);

    // The second daemon gets its own error file, so its output stays apart from the first one's.
    auto next = run_daemon("daemon-next.err");
    ASSERT_TRUE(answering()) << next->err();
    // Polled, because a daemon that answers need not have finished restoring the file. The
    // comparison includes the CRLF line ends.
    EXPECT_TRUE(eventually([&] { return slurp(worker / ".dev.vars") == vars; }, 30s)) << slurp(worker / ".dev.vars");
    EXPECT_EQ(mode_of(worker / ".dev.vars"), 0640U);

    const std::string ignored = slurp(worker / ".gitignore");
    EXPECT_TRUE(ignored.starts_with("node_modules\r\n# Tolvex (managed)\r\n")) << ignored;
    // Visits each line feed and requires a carriage return just before it: in "node_modules\r\n"
    // the feed is at index 13 and the return at 12. The nl > 0 test keeps the index in range if
    // the file starts with a line feed.
    for (std::size_t nl = ignored.find('\n'); nl != std::string::npos; nl = ignored.find('\n', nl + 1)) {
        EXPECT_TRUE(nl > 0 && ignored[nl - 1] == '\r') << ignored;
    }
}

} // namespace
} // namespace tolvex::e2e
