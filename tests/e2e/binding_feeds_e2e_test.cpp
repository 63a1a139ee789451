// A live binding-data feed through the built daemon, over a real Worker
// under the cached Wrangler 4: subscribed before the project ever ran, it
// follows the project's start, shows the row a request inserts and then
// goes quiet.

#include "project_fixture.hpp"

#include "core/bindings/local.hpp"
#include "support/loopback_get.hpp"
#include "support/report_service.hpp"
#include "support/tmp_dir.hpp"
#include "support/wrangler_dev.hpp"

#include <regex>

namespace tolvex::e2e {
namespace {

// The body of a GET of `path` on 127.0.0.1:port; empty when nothing answers.
std::string body_of_get(std::uint16_t port, const std::string& path) {
    const std::string answer = test::loopback_get(port, path);
    const auto head_end = answer.find("\r\n\r\n");
    return head_end == std::string::npos ? std::string() : answer.substr(head_end + 4);
}

class BindingFeedsE2e : public ProjectsDaemonE2e {
protected:
    void SetUp() override {
        DaemonE2e::SetUp();
        install_fixture_node();
        dir_ = root_ / "ledger";
        fs::create_directories(dir_);
        std::ofstream(dir_ / "wrangler.toml") << "name = \"ledger\"\nmain = \"index.js\"\n"
                                                 "compatibility_date = \"2025-01-01\"\n\n"
                                                 "[[d1_databases]]\nbinding = \"DB\"\ndatabase_name = \"ledger\"\n"
                                                 "database_id = \"4b1e2f00-0000-4000-8000-00000000d1d1\"\n";
        std::ofstream(dir_ / "index.js")
            << "export default {\n"
               "  async fetch(request, env) {\n"
               "    await env.DB.prepare('CREATE TABLE IF NOT EXISTS entries (id INTEGER PRIMARY KEY, memo TEXT)')"
               ".run();\n"
               "    if (new URL(request.url).pathname === '/add') {\n"
               "      await env.DB.prepare(\"INSERT INTO entries (memo) VALUES ('from the request')\").run();\n"
               "      return new Response('added');\n"
               "    }\n"
               "    return new Response('ready');\n"
               "  },\n"
               "};\n";
        std::ofstream(dir_ / "package.json") << R"({"name": "ledger", "private": true})";
        fs::create_directory_symlink(test::test_dep("projects/wrangler4/node_modules"), dir_ / "node_modules");
        projects::ProjectRegistry registry;
        id_ = register_project(registry, dir_, "ledger", "cloudflare-worker").id;
        fs::create_directories(data_);
        ASSERT_TRUE(registry.save(data_ / "projects.json"));
    }

    std::optional<std::uint16_t> dev_port() const {
        static const std::regex allocated(R"(^Allocated port (\d+) \(framework default: \d+\)$)");
        for (const auto& message : log_messages(id_)) {
            std::smatch m;
            if (std::regex_search(message, m, allocated)) {
                return static_cast<std::uint16_t>(std::stoi(m[1]));
            }
        }
        return std::nullopt;
    }

    std::string log_text() const {
        std::string out;
        for (const auto& line : log_messages(id_)) {
            out += line + "\n";
        }
        return out;
    }

    fs::path dir_;
    Uuid id_;
};

TEST_F(BindingFeedsE2e, ASubscriberSeesTheRowARequestInsertsWithinTwoSeconds) {
    auto daemon = run_offline_daemon();
    ASSERT_TRUE(answering()) << daemon->err();

    // Subscribed before the project ever ran: no state yet.
    Conn feed(socket());
    ASSERT_TRUE(feed.connected());
    const nlohmann::json params = {{"project_id", id_.to_string()},
                                   {"query",
                                    {{"kind", "d1_rows"},
                                     {"binding_name", "DB"},
                                     {"table", "entries"},
                                     {"offset", 0},
                                     {"limit", 50}}}};
    ASSERT_TRUE(feed.send(call("subscribe_binding_data", params, 3).dump() + "\n"));
    EXPECT_EQ(feed.line(), R"({"jsonrpc":"2.0","id":3,"result":null})");
    const std::string prefix = R"({"jsonrpc":"2.0","method":"binding_data.event","params":)";
    EXPECT_EQ(feed.line(), prefix + R"({"type":"snapshot","data":{"kind":"d1_rows","columns":[],"rows":[],)"
                                    R"("total_count":0}}})");
    EXPECT_EQ(feed.line(), prefix + R"({"type":"worker_stopped"}})");

    const auto started = ask_streamed(call_on("start_project", id_, 5)).response;
    ASSERT_TRUE(started.contains("result")) << started.dump();
    ASSERT_TRUE(eventually([&] { return unit_ready(id_); }, 240s)) << log_text();
    const auto port = dev_port();
    ASSERT_TRUE(port) << log_text();
    ASSERT_TRUE(eventually([&] { return body_of_get(*port, "/") == "ready"; }, 120s)) << log_text();

    // Timed from the request's start: the answer itself may come late, as
    // the server closes the connection.
    const auto added_at = std::chrono::steady_clock::now();
    ASSERT_EQ(body_of_get(*port, "/add"), "added");
    std::string seen;
    for (;;) {
        const std::string line = feed.line();
        ASSERT_NE(line, "<end>") << seen;
        seen += line + "\n";
        if (line.find(R"(["memo","from the request"])") != std::string::npos) {
            break;
        }
    }
    const auto waited = std::chrono::steady_clock::now() - added_at;
    RecordProperty("row_to_snapshot_ms",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()));
    EXPECT_LT(waited, 2s) << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms\n"
                          << seen;
    EXPECT_NE(seen.find(R"("total_count":1)"), std::string::npos) << seen;

    // Then the Worker idles: the feed's own reads of the dev server's
    // write-ahead-logged database are no change, so at most the request's
    // last writes are read again before the feed says it is idle.
    int snapshots = 0;
    for (;;) {
        const std::string line = feed.line();
        ASSERT_NE(line, "<end>") << seen;
        seen += line + "\n";
        if (line == prefix + R"({"type":"live_idle"}})") {
            break;
        }
        ASSERT_LT(++snapshots, 3) << "the feed keeps reading an idle Worker's data:\n" << seen;
    }
}

// A Worker whose [vars] hold a GitHub token and an AWS key pair crashes; the
// problem-report bundle then carries the dev server's output (the failure's
// snapshot, the failure ledger, the registry's record of the failure) with
// no part of those secrets but a token's four-character prefix. The dev
// server prints its variables in its binding table at every start, cut
// short when long.
class WorkerReportE2e : public ProjectsDaemonE2e {
protected:
    void SetUp() override {
        DaemonE2e::SetUp();
        install_fixture_node();
        dir_ = root_ / "vault";
        fs::create_directories(dir_);
        std::ofstream(dir_ / "wrangler.toml") << "name = \"vault\"\nmain = \"index.js\"\n"
                                                 "compatibility_date = \"2025-01-01\"\n\n[vars]\n"
                                                 "API_TOKEN = \"" << token_ << "\"\n"
                                                 "AWS_ACCESS_KEY_ID = \"" << key_id_ << "\"\n"
                                                 "AWS_SECRET_ACCESS_KEY = \"" << secret_ << "\"\n";
        std::ofstream(dir_ / "index.js")
            << "export default { async fetch() { return new Response('ready'); } };\n";
        std::ofstream(dir_ / "package.json") << R"({"name": "vault", "private": true})";
        fs::create_directory_symlink(test::test_dep("projects/wrangler4/node_modules"), dir_ / "node_modules");
        projects::ProjectRegistry registry;
        id_ = register_project(registry, dir_, "vault", "cloudflare-worker").id;
        fs::create_directories(data_);
        ASSERT_TRUE(registry.save(data_ / "projects.json"));
    }

    std::string log_text() const {
        std::string out;
        for (const auto& line : log_messages(id_)) {
            out += line + "\n";
        }
        return out;
    }

    // Assembled at run time so that secret scanners leave the file alone.
    const std::string token_ = std::string("ghp") + "_Zq8Lm2Nw4Rt6Yv8Bx0Cd2Ef4Gh6Ij8Kl0Mn2Op";
    const std::string key_id_ = std::string("AKIA") + "IOSFODNN7EXAMPLE";
    const std::string secret_ = std::string("wJalrXUtnFEMI/K7MDENG") + "/bPxRfiCYEXAMPLEKEY";
    fs::path dir_;
    Uuid id_;
};

TEST_F(WorkerReportE2e, TheBundleOfACrashedWorkerHoldsNoPartOfItsSecrets) {
    auto daemon = run_offline_daemon();
    ASSERT_TRUE(answering()) << daemon->err();
    const auto started = ask_streamed(call_on("start_project", id_, 5)).response;
    ASSERT_TRUE(started.contains("result")) << started.dump();
    ASSERT_TRUE(eventually([&] { return unit_ready(id_); }, 240s)) << log_text();
    // The table is in the project's log (masked), so the crash's snapshot has it.
    ASSERT_TRUE(eventually([&] { return log_text().find("env.AWS_SECRET_ACCESS_KEY (") != std::string::npos; }))
        << log_text();

    const auto groups = recorded_groups();
    ASSERT_EQ(groups.count("vault"), 1u);
    ASSERT_EQ(::kill(-groups.at("vault"), SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return fs::exists(data_ / "units" / "failures.jsonl"); }, 60s)) << log_text();
    // The registry's file is written after the ledger's line, on its own time.
    const auto registry_file = data_ / "units" / "registry.json";
    ASSERT_TRUE(eventually([&] { return slurp(registry_file).find("env.API_TOKEN (") != std::string::npos; }, 60s))
        << slurp(registry_file);
    // So is the crash's log snapshot.
    const auto snapshots = data_ / "logs" / id_.to_string() / "snapshots";
    ASSERT_TRUE(eventually(
        [&] {
            std::error_code ec;
            for (const auto& entry : fs::directory_iterator(snapshots, ec)) {
                if (slurp(entry.path()).find("env.API_TOKEN (") != std::string::npos) {
                    return true;
                }
            }
            return false;
        },
        60s))
        << log_text();

    const auto ran = tolvex(on_data({"report", "-m", "it crashed", "--dry-run", "--include-logs"}));
    ASSERT_EQ(ran.status, 0) << ran.out << ran.err;
    std::vector<fs::path> bundles;
    for (const auto& entry : fs::directory_iterator(data_ / "reports")) {
        if (entry.path().string().ends_with(".tar.gz")) {
            bundles.push_back(entry.path());
        }
    }
    ASSERT_EQ(bundles.size(), 1u) << ran.out;
    bool snapshot = false;
    bool ledger = false;
    bool registry = false;
    for (const auto& entry : test::read_tar_gz(slurp(bundles[0]))) {
        snapshot = snapshot || (entry.name.find("snapshots/") != std::string::npos &&
                                entry.data.find("env.API_TOKEN (") != std::string::npos);
        ledger = ledger || entry.name.ends_with("units/failures.jsonl");
        registry = registry || (entry.name.ends_with("units/registry.json") &&
                                entry.data.find("env.API_TOKEN (") != std::string::npos);
        for (const std::string* value : {&token_, &key_id_, &secret_}) {
            // Six characters in a row past the first four would be a part of it.
            for (std::size_t at = 4; at + 6 <= value->size(); ++at) {
                ASSERT_EQ(entry.data.find(value->substr(at, 6)), std::string::npos)
                    << entry.name << " holds " << value->substr(at, 6) << ":\n" << entry.data;
            }
        }
    }
    EXPECT_TRUE(snapshot) << "no snapshot with the binding table in the bundle";
    EXPECT_TRUE(ledger);
    EXPECT_TRUE(registry) << "the registry's failure record lacks the dev server's output";
}

// A secret made here, in a project the dev server never ran, is the one the
// real dev server hands the Worker.
TEST(SecretsStoreE2e, ASecretMadeHereIsWhatTheDevServerGivesTheWorker) {
    test::TmpDir dir;
    const fs::path project = dir / "vault";
    fs::create_directories(project);
    std::ofstream(project / "wrangler.toml") << "name = \"vault\"\nmain = \"index.js\"\n"
                                                "compatibility_date = \"2025-01-01\"\n\n"
                                                "[[secrets_store_secrets]]\nbinding = \"SECRET\"\n"
                                                "store_id = \"store0001\"\nsecret_name = \"api_key\"\n";
    std::ofstream(project / "index.js")
        << "export default { async fetch(request, env) { return new Response(await env.SECRET.get()); } };\n";
    ASSERT_TRUE(bindings::LocalBindings::secrets_store_create(project, "store0001", "api_key", "made-here-value"));

    const std::uint16_t port = test::free_port();
    const fs::path log = dir / "wrangler.log";
    test::WranglerDevProcess dev(project, dir / "home", dir / "registry", log, port);
    std::string body;
    ASSERT_TRUE(eventually(
        [&] {
            body = body_of_get(port, "/");
            return !body.empty();
        },
        180s))
        << slurp(log);
    EXPECT_EQ(body, "made-here-value") << slurp(log);
}

} // namespace
} // namespace tolvex::e2e
