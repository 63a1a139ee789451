// A Worker project started by a real daemon with the sidecar (its own
// wrangler@4 from the test cache, on the fixture Node.js): a Durable Object
// called and described, and a message sent into its queue, through the
// daemon's socket.

#include "project_fixture.hpp"

#include <tuple>

namespace tolvex::e2e {
namespace {

class SidecarWorkerE2e : public ProjectsDaemonE2e {
protected:
    void SetUp() override {
        DaemonE2e::SetUp();
        install_fixture_node();

        const auto worker = root_ / "worker";
        fs::create_directories(worker / "src");
        fs::create_directory_symlink(test::test_dep("projects/wrangler4/node_modules"), worker / "node_modules");
        std::ofstream(worker / "wrangler.jsonc") << R"({
          "name": "sidecar-e2e",
          "main": "src/index.js",
          "compatibility_date": "2025-06-01",
          "durable_objects": {"bindings": [{"name": "COUNTER", "class_name": "Counter"}]},
          "migrations": [{"tag": "v1", "new_sqlite_classes": ["Counter"]}],
          "queues": {"producers": [{"binding": "JOBS", "queue": "jobs"}],
                     "consumers": [{"queue": "jobs", "max_batch_timeout": 1}]}
        })";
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

        projects::ProjectRegistry registry;
        auto& project = register_project(registry, worker, "worker", "cloudflare-worker");
        project.settings.sidecar_enabled = true;
        worker_ = project.id;
        fs::create_directories(data_);
        ASSERT_TRUE(registry.save(data_ / "projects.json"));
    }

    nlohmann::json ask_worker(const std::string& method, nlohmann::json params) {
        params["project_id"] = worker_.to_string();
        return rpc(socket(), call(method, std::move(params)));
    }

    Uuid worker_;
};

TEST_F(SidecarWorkerE2e, DurableObjectAndQueueThroughTheSidecar) {
    auto daemon = run_daemon();
    ASSERT_TRUE(answering()) << daemon->err();

    // Before the run there is no sidecar to call; the verdict needs none.
    const nlohmann::json describe = {{"class_name", "Counter"}};
    EXPECT_EQ(ask_worker("sidecar_describe_do", describe)["error"]["code"], -32059);
    const auto verdict = ask_worker("sidecar_injectability", nlohmann::json::object());
    EXPECT_EQ(verdict["result"], nlohmann::json::parse(R"({"injectable":true,"message":null,"reason":null})"))
        << verdict.dump();

    const auto started = ask_streamed(call_on("start_project", worker_, 9)).response;
    ASSERT_TRUE(started.contains("result")) << started.dump();
    ASSERT_TRUE(eventually([&] { return unit_ready(worker_); }, 180s)) << slurp(root_ / "daemon.err");

    const nlohmann::json add = {{"binding", "COUNTER"},
                                {"target", {{"kind", "idFromName"}, {"name", "a"}}},
                                {"call", {{"kind", "rpc"}, {"method", "add"}, {"args", {2}}}}};
    const auto first = ask_worker("sidecar_invoke_do", add);
    ASSERT_TRUE(first.contains("result")) << first.dump();
    EXPECT_EQ(first["result"]["ok"], true);
    EXPECT_EQ(first["result"]["threw"], false);
    EXPECT_EQ(first["result"]["value"], 2) << first.dump();
    const auto second = ask_worker("sidecar_invoke_do", add);
    EXPECT_EQ(second["result"]["value"], 4) << second.dump();
    EXPECT_EQ(second["result"]["summary"], "4") << second.dump();

    const auto described = ask_worker("sidecar_describe_do", describe);
    ASSERT_TRUE(described.contains("result")) << described.dump();
    EXPECT_EQ(described["result"]["ok"], true);
    EXPECT_EQ(described["result"]["kind"], "rpc") << described.dump();

    // The sidecar's own refusal reaches the client as one plain line that
    // names what is wrong: no stack, no path of this machine.
    const nlohmann::json target = {{"kind", "idFromName"}, {"name", "a"}};
    const std::vector<std::tuple<std::string, nlohmann::json, std::string>> refused{
        {"sidecar_invoke_do", {{"binding", "NOPE"}, {"call", {{"kind", "fetch"}}}},
         "no Durable Object binding \"NOPE\" in this Worker"},
        {"sidecar_invoke_do",
         {{"binding", "COUNTER"}, {"target", target}, {"call", {{"kind", "rpc"}, {"method", "add"}, {"args", {{"a", 1}}}}}},
         "call.args must be an array"},
        {"sidecar_invoke_do",
         {{"binding", "COUNTER"}, {"target", target}, {"call", {{"kind", "fetch"}, {"url", "not a url"}}}},
         "call: "},
        {"queue_send", {{"binding", "JOBS"}, {"messages", {{{"body", "not base64!"}, {"contentType", "bytes"}}}}},
         "messages[0].body is not valid base64"},
        {"queue_send", {{"binding", "JOBS"}, {"messages", {"text"}}}, "messages[0] must be an object"},
    };
    for (const auto& [method, params, reason] : refused) {
        const auto answer = ask_worker(method, params);
        EXPECT_EQ(answer["error"]["code"], -32060) << answer.dump();
        const std::string message = answer["error"].value("message", "");
        EXPECT_TRUE(message.starts_with(reason)) << message;
        EXPECT_EQ(message.find('\n'), std::string::npos) << message;
        for (const char* path : {"file://", "/tmp/", "/root/", "/home/", ".mjs"}) {
            EXPECT_EQ(message.find(path), std::string::npos) << message;
        }
    }

    const auto sent = ask_worker(
        "queue_send", {{"binding", "JOBS"}, {"messages", {{{"body", "hello"}, {"contentType", "text"}}}}});
    EXPECT_EQ(sent["result"], nlohmann::json::parse(R"({"ok":true,"sent":1})")) << sent.dump();

    const auto stopped = rpc(socket(), {{"jsonrpc", "2.0"},
                                        {"method", "stop_project"},
                                        {"params", {{"id", worker_.to_string()}}},
                                        {"id", 12},
                                        {"protocol_version", 39}});
    EXPECT_TRUE(stopped.contains("result")) << stopped.dump();
    EXPECT_EQ(ask_worker("sidecar_describe_do", describe)["error"]["code"], -32059);
}

} // namespace
} // namespace tolvex::e2e
