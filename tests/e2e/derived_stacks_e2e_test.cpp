// What a daemon does with the registered projects as it starts: two Worker
// projects wired to each other by a service binding and a queue become one
// derived stack, and the package manager a project declares is supplied in
// the background. The projects are written to projects.json before the
// daemon boots.

#include "project_fixture.hpp"

namespace tolvex::e2e {
namespace {

class DerivedStacksE2e : public ProjectsDaemonE2e {
protected:
    void SetUp() override {
        DaemonE2e::SetUp();
        fs::create_directories(data_);
    }

    Uuid add(const std::string& name, const std::string& framework, const fs::path& dir) {
        return register_project(registry_, dir, name, framework).id;
    }
    void save() { ASSERT_TRUE(registry_.save(data_ / "projects.json")); }

    projects::ProjectRegistry registry_;
};

TEST_F(DerivedStacksE2e, TwoWorkersBoundByAServiceAndAQueueBootAsOneDerivedStack) {
    const fs::path orders = root_ / "orders";
    const fs::path mailer = root_ / "mailer";
    fs::create_directories(orders);
    fs::create_directories(mailer);
    std::ofstream(orders / "wrangler.toml") << "name = \"orders\"\n"
                                               "main = \"src/index.js\"\n"
                                               "compatibility_date = \"2025-01-01\"\n"
                                               "[[services]]\n"
                                               "binding = \"MAILER\"\n"
                                               "service = \"mailer\"\n"
                                               "[[queues.producers]]\n"
                                               "binding = \"JOBS\"\n"
                                               "queue = \"jobs\"\n";
    std::ofstream(mailer / "wrangler.jsonc") << "{\n"
                                                "  // consumes what orders sends\n"
                                                "  \"name\": \"mailer\",\n"
                                                "  \"main\": \"src/index.js\",\n"
                                                "  \"compatibility_date\": \"2025-01-01\",\n"
                                                "  \"queues\": {\"consumers\": [{\"queue\": \"jobs\"}]},\n"
                                                "}\n";
    const Uuid orders_id = add("orders", "cloudflare-worker", orders);
    const Uuid mailer_id = add("mailer", "cloudflare-worker", mailer);
    save();

    auto daemon = run_daemon();
    ASSERT_TRUE(answering()) << daemon->err();

    const auto listed = rpc(socket(), request("list_stacks"));
    ASSERT_TRUE(listed.contains("result")) << listed.dump();
    ASSERT_EQ(listed["result"].size(), 1u) << listed.dump();
    const auto& stack = listed["result"][0];
    EXPECT_EQ(stack["name"], "orders");
    EXPECT_EQ(stack["origin"], "CloudflareDerived");
    EXPECT_EQ(stack["aggregate"]["total"], 2);

    const auto info = rpc(socket(), call("get_stack_info", {{"stack_id", stack["id"]}}));
    ASSERT_TRUE(info.contains("result")) << info.dump();
    std::set<std::string> members;
    for (const auto& member : info["result"]["members"]) {
        members.insert(member["id"].get<std::string>());
    }
    EXPECT_EQ(members, (std::set<std::string>{orders_id.to_string(), mailer_id.to_string()}));
    // Besides the two membership edges, one wiring edge per ordered pair:
    // the service binding wins over the queue.
    std::vector<nlohmann::json> wiring;
    for (const auto& edge : info["result"]["edges"]) {
        if (edge["kind"] != "Membership") {
            wiring.push_back(edge);
        }
    }
    ASSERT_EQ(wiring.size(), 1u) << info.dump();
    const auto& edge = wiring[0];
    EXPECT_EQ(edge["from"], orders_id.to_string());
    EXPECT_EQ(edge["to"], mailer_id.to_string());
    EXPECT_EQ(edge["kind"], "ServiceBinding");
    EXPECT_EQ(info["result"]["diverged"], false);

    // A second boot finds the stack in place and derives no other.
    ASSERT_TRUE(rpc(socket(), request("shutdown")).contains("result"));
    ASSERT_EQ(daemon->wait_exit(), 0) << daemon->err();
    auto again = run_daemon("daemon2.err");
    ASSERT_TRUE(answering()) << again->err();
    const auto relisted = rpc(socket(), request("list_stacks"));
    ASSERT_EQ(relisted["result"].size(), 1u) << relisted.dump();
    EXPECT_EQ(relisted["result"][0]["id"], stack["id"]);
}

TEST_F(DerivedStacksE2e, TheDeclaredPackageManagerIsSuppliedOnceTheDaemonServes) {
    // The fixture Node.js counts as installed: the project's version
    // resolves to it.
    install_fixture_node();
    const fs::path web = root_ / "web";
    fs::create_directories(web);
    std::ofstream(web / "package.json") << R"({"name": "web", "packageManager": "pnpm@9.15.0",)"
                                           R"( "scripts": {"dev": "node server.js"}})";
    add("web", "generic-node", web);
    save();

    // The registry cannot be reached: every address goes to a proxy that is
    // not there.
    auto daemon = run_offline_daemon();
    ASSERT_TRUE(answering()) << daemon->err();
    // Nothing asked for it: the daemon's own warm-up tried to supply pnpm,
    // and says why it could not.
    const std::string wanted = "[toolchain] could not install pnpm for web: Tolvex could not reach the npm registry";
    EXPECT_TRUE(eventually([&] {
        const auto lines = log_messages(Uuid::nil());
        return std::find(lines.begin(), lines.end(), wanted) != lines.end();
    })) << testing::PrintToString(log_messages(Uuid::nil()));
}

} // namespace
} // namespace tolvex::e2e
