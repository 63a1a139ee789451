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

#include <sys/stat.h>
#include <thread>

namespace tolvex::sidecar {
namespace {

using namespace std::chrono_literals;

// `wrangler dev` of `project` with the sidecar shim injected, for the
// selected `environment`, ready to be called on `port`.
class WranglerRun {
public:
    WranglerRun(const std::filesystem::path& project, const std::filesystem::path& home,
                const std::optional<std::string>& environment = std::nullopt) {
        const auto shim_path = shim::write_shim(project, "./src/index.js");
        EXPECT_TRUE(shim_path) << shim_path.error().display();
        environment::ResolvedEnvironment env;
        env.daemon["PATH"] = "/usr/bin:/bin";
        env.daemon["HOME"] = home.string();
        const exec::InstalledNode node{node::NodeVersion{22, 0, 0}, test::fixture_node().parent_path().parent_path()};
        std::filesystem::create_directories(home / "data");
        const toolchain::ToolContext tools(project, env, node, home / "data");
        projects::ProjectSettings settings;
        settings.selected_environment = environment;
        // A fresh command for every run (it owns what it hands the child).
        const auto make_config = [&]() -> std::optional<process::ProcessConfig> {
            auto config = frameworks::CloudflareFramework().build_dev_command(
                tools, frameworks::PackageManager::Npm, port, settings, nullptr, test::test_dep("projects/wrangler4"),
                false);
            EXPECT_TRUE(config) << config.error().display();
            if (!config || config->args.size() < 2 || config->args[1] != "dev" || !shim_path) {
                ADD_FAILURE() << "no dev command";
                return std::nullopt;
            }
            config->args.insert(config->args.begin() + 2, shim_path->string());
            // Wrangler's inspector listens on 9229 by default: a Worker of
            // another test program running at the same time would take it.
            config->args.push_back("--inspector-port");
            config->args.push_back(std::to_string(test::free_port()));
            config->env["HOME"] = home.string();
            config->health_url.reset();
            return std::move(*config);
        };
        // Wrangler's bundler has been seen to die at start on a machine
        // busy with the whole suite: a run that ends before it is ready is
        // told on standard error and made once more, so that the variables
        // are still checked. A run that never gets ready at all fails.
        for (int attempt = 1; attempt <= 2 && !ready_; ++attempt) {
            auto config = make_config();
            if (!config) {
                return;
            }
            dev_.emplace(std::move(*config), units::UnitId{Uuid::new_v4()}, "worker", logs_.first,
                         logs::LogOrigin::Process);
            auto started = runners.run(dev_->start());
            EXPECT_TRUE(started) << started.error().display();
            auto ready_line = dev_->subscribe_ready_line();
            const auto deadline = std::chrono::steady_clock::now() + 120s;
            while (!ready_line.borrow().has_value() && dev_->state() != process::ProcessState::Errored &&
                   std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(100ms);
            }
            ready_ = ready_line.borrow().has_value();
            if (!ready_ && dev_->state() == process::ProcessState::Errored && attempt == 1) {
                const auto exit = dev_->exit_info();
                std::fprintf(stderr, "wrangler dev ended before it was ready (%s); once more. Its output:\n%s\n",
                             !exit ? "no exit seen"
                             : exit->signal ? exit->signal->c_str()
                                            : ("exit code " + std::to_string(exit->code.value_or(-1))).c_str(),
                             dev_->output_tail().c_str());
                (void)stop();
                continue;
            }
            break;
        }
    }
    ~WranglerRun() { stop(); }
    WranglerRun(const WranglerRun&) = delete;
    WranglerRun& operator=(const WranglerRun&) = delete;

    bool ready() const { return ready_; }
    std::string output() const { return dev_ ? dev_->output_tail() : std::string(); }
    bool stop() {
        if (!dev_) {
            return true;
        }
        auto stopped = runners.run(dev_->stop());
        dev_.reset();
        return stopped.has_value();
    }

    const std::uint16_t port = test::free_port();
    boost::asio::io_context io;
    test::IoThreads runners{io, 2};
    const client::SidecarClient sidecar{60s, 16 * 1024 * 1024};

private:
    std::pair<rt::Sender<logs::LogEntry>, rt::Receiver<logs::LogEntry>> logs_ = rt::channel<logs::LogEntry>(4096);
    std::optional<process::ManagedProcess> dev_;
    bool ready_ = false;
};

// A Durable Object whose `read` stores and reads a key and tells the
// variables it sees.
constexpr const char* kCounterWorker = R"(import { DurableObject } from "cloudflare:workers";
export class Counter extends DurableObject {
  async read(key) {
    await this.env.KV.put(key, "stored");
    return { kv: await this.env.KV.get(key), greeting: this.env.GREETING };
  }
}
export default { async fetch(request) { return new Response("user " + new URL(request.url).pathname); } };
)";

json::Value read_call() {
    return *json::parse(R"({"binding": "COUNTER", "target": {"kind": "idFromName", "name": "a"},
                            "call": {"kind": "rpc", "method": "read", "args": ["k"]}})");
}

// Runs `wrangler dev` of `project` for `environment`, checks that the
// sidecar sees `token`, and that the Worker reads `GREETING` as
// `greeting` (a value's summary); the run is stopped before it returns.
void expect_greeting_with_token(const std::filesystem::path& project, const std::filesystem::path& home,
                                const std::optional<std::string>& environment, const std::string& token,
                                const std::string& greeting) {
    WranglerRun run(project, home, environment);
    ASSERT_TRUE(run.ready()) << run.output();
    auto ping = run.runners.run(run.sidecar.post(run.port, token, "ping", json::Value::object()));
    ASSERT_TRUE(ping) << ping.error().display();
    EXPECT_EQ((*ping)["tokenSeen"], true);
    auto invoked = run.runners.run(run.sidecar.post(run.port, token, "do-invoke", read_call()));
    ASSERT_TRUE(invoked) << invoked.error().display();
    const auto value = marshal::SidecarValue::from_wire((*invoked)["value"]);
    const auto& props = std::get<marshal::SidecarValue::Object>(value.value).props;
    ASSERT_EQ(props.size(), 2u) << json::to_compact(*invoked);
    EXPECT_EQ(props[1].second.summary(), greeting);
    EXPECT_TRUE(run.stop());
}

TEST(WranglerSidecar, ClientReadsBindingValuesThroughTheInjectedWrapper) {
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
    test::write_text(project / "src/index.js", kCounterWorker);
    const std::string token = Uuid::new_v4().to_string();
    auto token_file = dev_vars::upsert_token(project, std::nullopt, token);
    ASSERT_TRUE(token_file);

    WranglerRun run(project, tmp.path());
    ASSERT_TRUE(run.ready()) << run.output();

    auto denied = run.runners.run(run.sidecar.post(run.port, "wrong", "ping", json::Value::object()));
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().http_status(), 403);

    auto ping = run.runners.run(run.sidecar.post(run.port, token, "ping", json::Value::object()));
    ASSERT_TRUE(ping) << ping.error().display();
    EXPECT_EQ((*ping)["tokenSeen"], true);

    auto invoked = run.runners.run(run.sidecar.post(run.port, token, "do-invoke", read_call()));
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

    EXPECT_TRUE(run.stop());
    EXPECT_TRUE(dev_vars::remove_token(*token_file));
    EXPECT_FALSE(std::filesystem::exists(project / ".dev.vars"));
}

// The user's own local variable and the token reach the Worker together,
// wherever the user keeps the variable; the user's files are as they were
// after the run, and a file the run made is gone.
TEST(WranglerSidecar, TheUsersVariablesStayVisibleBesideTheToken) {
    struct Case {
        std::string file;
        std::optional<std::string> environment;
        std::string chosen;
    };
    const Case cases[] = {
        {".dev.vars.staging", "staging", ".dev.vars.staging"},
        {".dev.vars", "staging", ".dev.vars"},
        {".env", std::nullopt, ".env.local"},
        {".env.local", std::nullopt, ".env.local"},
        {".env.staging", "staging", ".env.local"},
        {".env.staging.local", "staging", ".env.local"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file + " for " + c.environment.value_or("(none)"));
        test::TmpDir tmp;
        const auto project = tmp / "worker";
        // The environment repeats the bindings: Wrangler does not inherit them.
        test::write_text(project / "wrangler.jsonc", R"({
          "name": "sidecar-vars",
          "main": "src/index.js",
          "compatibility_date": "2025-06-01",
          "kv_namespaces": [{"binding": "KV", "id": "local-kv"}],
          "durable_objects": {"bindings": [{"name": "COUNTER", "class_name": "Counter"}]},
          "migrations": [{"tag": "v1", "new_sqlite_classes": ["Counter"]}],
          "env": {"staging": {
            "kv_namespaces": [{"binding": "KV", "id": "local-kv"}],
            "durable_objects": {"bindings": [{"name": "COUNTER", "class_name": "Counter"}]}
          }}
        })");
        test::write_text(project / "src/index.js", kCounterWorker);
        const std::string user_lines = "GREETING=from " + c.file + "\n";
        test::write_text(project / c.file, user_lines);
        const std::string token = Uuid::new_v4().to_string();
        auto token_file = dev_vars::upsert_token(project, c.environment, token);
        ASSERT_TRUE(token_file);
        EXPECT_EQ(token_file->path, project / c.chosen);

        ASSERT_NO_FATAL_FAILURE(
            expect_greeting_with_token(project, tmp.path(), c.environment, token, "\"from " + c.file + "\""));
        EXPECT_TRUE(dev_vars::remove_token(*token_file));
        EXPECT_EQ(test::read_text(project / c.file), user_lines);
        EXPECT_EQ(std::filesystem::exists(project / c.chosen), c.chosen == c.file);
    }
}

// The user's file comes back byte for byte and with its own mode after a
// real run read both the user's variable and the token from it: CRLF lines
// (the block's lines end the same way, and Wrangler reads the token without
// a carriage return), and a last line without a line feed.
TEST(WranglerSidecar, TheUsersFileComesBackByteForByteWithItsMode) {
    struct Case {
        std::string label;
        std::string bytes;
        unsigned mode;
    };
    const Case cases[] = {
        {"crlf", "GREETING=crlf\r\n# note\r\nOTHER=1\r\n", 0640},
        {"no final line feed", "OTHER=1\nGREETING=no-eol", 0644},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        test::TmpDir tmp;
        const auto project = tmp / "worker";
        test::write_text(project / "wrangler.jsonc", R"({
          "name": "sidecar-bytes",
          "main": "src/index.js",
          "compatibility_date": "2025-06-01",
          "kv_namespaces": [{"binding": "KV", "id": "local-kv"}],
          "durable_objects": {"bindings": [{"name": "COUNTER", "class_name": "Counter"}]},
          "migrations": [{"tag": "v1", "new_sqlite_classes": ["Counter"]}]
        })");
        test::write_text(project / "src/index.js", kCounterWorker);
        const auto file = project / ".dev.vars";
        test::write_text(file, c.bytes);
        ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
        const std::string token = Uuid::new_v4().to_string();
        auto token_file = dev_vars::upsert_token(project, std::nullopt, token);
        ASSERT_TRUE(token_file);
        ASSERT_NO_FATAL_FAILURE(expect_greeting_with_token(project, tmp.path(), std::nullopt, token,
                                                           c.label == "crlf" ? "\"crlf\"" : "\"no-eol\""));
        EXPECT_TRUE(dev_vars::remove_token(*token_file));
        EXPECT_EQ(test::read_text(file), c.bytes);
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.mode);
    }
}

} // namespace
} // namespace tolvex::sidecar
