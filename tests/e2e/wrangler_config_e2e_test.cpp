// A registered Worker whose wrangler.json repeats keys inside values that a
// later repeat replaces: the daemon boots and serves with it, and the project
// that cannot be read says why.

#include "project_fixture.hpp"

namespace tolvex::e2e {
namespace {

class WranglerConfigE2e : public ProjectsDaemonE2e {
protected:
    static void write_worker(const fs::path& dir, const std::string& config) {
        fs::create_directories(dir / "src");
        std::ofstream(dir / "wrangler.json") << config;
        std::ofstream(dir / "src" / "index.js") << "export default { fetch() { return new Response('ok'); } };\n";
    }

    // The project's entry in list_projects; null when it is not listed.
    nlohmann::json listed_project(const Uuid& id) {
        auto listed = rpc(socket(), request("list_projects"));
        for (const auto& row : listed.value("result", nlohmann::json::array())) {
            if (row.value("id", "") == id.to_string()) {
                return row;
            }
        }
        return {};
    }
};

TEST_F(WranglerConfigE2e, RepeatsInsideReplacedValuesNeitherStopTheDaemonNorHideTheFailure) {
    // An old environment block above the new one: a valid file.
    const auto staged = root_ / "staged";
    write_worker(staged, R"({"name": "staged-worker", "compatibility_date": "2024-01-01",
  "env": {"staging": {"vars": {"API": "old", "API": "new"}},
          "staging": {"main": "src/index.js"}}})");
    // A record's own key given twice, the first value repeating a key of its
    // own: the file is refused.
    const auto twice = root_ / "twice";
    write_worker(twice, R"({"name": "twice-worker", "compatibility_date": "2024-01-01",
  "dev": {"ip": {"a": 1, "a": 2}},
  "dev": {"port": 3}})");

    projects::ProjectRegistry registry;
    const Uuid staged_id = register_project(registry, staged, "staged", "cloudflare-worker").id;
    const Uuid twice_id = register_project(registry, twice, "twice", "cloudflare-worker").id;
    fs::create_directories(data_);
    ASSERT_TRUE(registry.save(data_ / "projects.json"));

    auto daemon = run_offline_daemon();
    ASSERT_TRUE(answering()) << daemon->err();

    // Boot read both files: the readable one gave its Worker name, and both
    // projects stay registered.
    const auto staged_row = listed_project(staged_id);
    ASSERT_TRUE(staged_row.is_object());
    EXPECT_EQ(staged_row.value("wrangler_name", ""), "staged-worker");
    const auto twice_row = listed_project(twice_id);
    ASSERT_TRUE(twice_row.is_object());
    EXPECT_EQ(twice_row.value("framework_id", ""), "cloudflare-worker");
    EXPECT_FALSE(twice_row.contains("wrangler_name"));

    // The unit listing reads the files again for its compatibility verdicts.
    EXPECT_TRUE(rpc(socket(), request("list_units")).contains("result"));
    auto status = tolvex(on_data({"status"}));
    EXPECT_EQ(status.status, 0) << status.err;

    // Commands that need the configuration name what is wrong with it.
    auto bindings = tolvex(on_data({"data", "bindings", "twice"}));
    EXPECT_NE(bindings.status, 0);
    EXPECT_NE(bindings.err.find("duplicate field `dev`"), std::string::npos) << bindings.err;

    EXPECT_FALSE(daemon->wait_exit(0ms).has_value()) << daemon->err();
    EXPECT_EQ(daemon->err().find("panicked"), std::string::npos) << daemon->err();
}

} // namespace
} // namespace tolvex::e2e
