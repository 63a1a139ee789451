// The sidecar injected into a real `wrangler dev` (the cached wrangler@4 on
// the fixture Node.js), called by the daemon's client over loopback.

#include "core/base/json.hpp"
#include "core/base/uuid.hpp"
#include "core/frameworks/dev/cloudflare.hpp"
#include "core/process/process.hpp"
#include "core/projects/registry.hpp"
#include "core/runtime/channel.hpp"
#include "core/sidecar/client.hpp"
#include "core/sidecar/dev_vars.hpp"
#include "core/sidecar/marshal.hpp"
#include "core/sidecar/shim.hpp"
#include "core/toolchain/resolve.hpp"

#include "support/files.hpp"
#include "support/free_port.hpp"
#include "support/io_threads.hpp"
#include "support/test_deps.hpp"
#include "support/tmp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace tolvex::sidecar {
namespace {

using namespace std::chrono_literals;

TEST(WranglerSidecar, ClientReadsBindingValuesThroughTheInjectedWrapper) {
    const auto wrangler = test::test_dep("projects/wrangler4");
    test::TmpDir tmp;
    const auto project = tmp / "worker";
    test::write_text(project / "wrangler.jsonc", R"({
      "name": "sidecar-check",
      "main": "src/index.js",
      "compatibility_date": "2025-06-01",
      "kv_namespaces": [{"binding": "KV", "id": "local-kv"}],
      "vars": {"GREETING": "hello"},
      "durable_objects": {"bindings": [{"name": "COUNTER", "class_name": "Counter"}]},
      "migrations": [{"tag": "v1", "new_sqlite_classes": ["Counter"]}]
    })");
    test::write_text(project / "src/index.js", R"(import { DurableObject } from "cloudflare:workers";
export class Counter extends DurableObject {
  async read(key) {
    await this.env.KV.put(key, "stored");
    return { kv: await this.env.KV.get(key), greeting: this.env.GREETING };
  }
}
export default { async fetch(request) { return new Response("user " + new URL(request.url).pathname); } };
)");
    const auto shim_path = shim::write_shim(project, "./src/index.js");
    ASSERT_TRUE(shim_path) << shim_path.error().display();
    const std::string token = Uuid::new_v4().to_string();
    ASSERT_TRUE(dev_vars::upsert_token(project, std::nullopt, token));

    environment::ResolvedEnvironment env;
    env.daemon["PATH"] = "/usr/bin:/bin";
    env.daemon["HOME"] = tmp.path().string();
    const exec::InstalledNode node{node::NodeVersion{22, 0, 0}, test::fixture_node().parent_path().parent_path()};
    std::filesystem::create_directories(tmp / "data");
    const toolchain::ToolContext tools(project, env, node, tmp / "data");
    const auto port = test::free_port();
    auto config = frameworks::CloudflareFramework().build_dev_command(tools, frameworks::PackageManager::Npm, port, {},
                                                                      nullptr, wrangler, false);
    ASSERT_TRUE(config) << config.error().display();
    ASSERT_GE(config->args.size(), 2u);
    ASSERT_EQ(config->args[1], "dev");
    config->args.insert(config->args.begin() + 2, shim_path->string());
    // Wrangler's inspector listens on 9229 by default: a Worker of another
    // test program running at the same time would take it.
    config->args.push_back("--inspector-port");
    config->args.push_back(std::to_string(test::free_port()));
    config->env["HOME"] = tmp.path().string();
    config->health_url.reset();

    boost::asio::io_context io;
    auto [log_tx, log_rx] = rt::channel<logs::LogEntry>(4096);
    process::ManagedProcess dev(std::move(*config), units::UnitId{Uuid::new_v4()}, "worker", log_tx,
                                logs::LogOrigin::Process);
    test::IoThreads runners(io, 2);
    auto started = runners.run(dev.start());
    ASSERT_TRUE(started) << started.error().display();
    auto ready_line = dev.subscribe_ready_line();
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (!ready_line.borrow().has_value() && dev.state() != process::ProcessState::Errored &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(ready_line.borrow().has_value()) << dev.output_tail();

    const client::SidecarClient sidecar(60s, 16 * 1024 * 1024);
    auto denied = runners.run(sidecar.post(port, "wrong", "ping", json::Value::object()));
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().http_status(), 403);

    auto ping = runners.run(sidecar.post(port, token, "ping", json::Value::object()));
    ASSERT_TRUE(ping) << ping.error().display();
    EXPECT_EQ((*ping)["tokenSeen"], true);

    auto invoke_body = json::parse(R"({"binding": "COUNTER", "target": {"kind": "idFromName", "name": "a"},
                                       "call": {"kind": "rpc", "method": "read", "args": ["k"]}})");
    auto invoked = runners.run(sidecar.post(port, token, "do-invoke", std::move(*invoke_body)));
    ASSERT_TRUE(invoked) << invoked.error().display();
    ASSERT_EQ((*invoked)["threw"], false) << json::to_compact(*invoked);
    const auto value = marshal::SidecarValue::from_wire((*invoked)["value"]);
    EXPECT_EQ(value.summary(), "{2 keys}");
    const auto& props = std::get<marshal::SidecarValue::Object>(value.value).props;
    ASSERT_EQ(props.size(), 2u);
    EXPECT_EQ(props[0].first, "kv");
    EXPECT_EQ(props[0].second.summary(), "\"stored\"");
    EXPECT_EQ(props[1].first, "greeting");
    EXPECT_EQ(props[1].second.summary(), "\"hello\"");

    auto stopped = runners.run(dev.stop());
    EXPECT_TRUE(stopped);
    EXPECT_TRUE(dev_vars::remove_token(project, std::nullopt));
    EXPECT_FALSE(std::filesystem::exists(project / ".dev.vars"));
}

} // namespace
} // namespace tolvex::sidecar
