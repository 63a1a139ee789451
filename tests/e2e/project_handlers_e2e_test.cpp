// The project registry and run-state requests answered by a real daemon on a
// temporary data directory, over its socket: registering real project
// directories (a Node server, a Vite app, a Worker), their errors, icons,
// scanning, unregistering (also of a running project and with a save that
// fails), and which projects run and how.

#include "project_fixture.hpp"

#include "core/base/uuid.hpp"
#include "support/test_deps.hpp"

#include <algorithm>
#include <set>

namespace tolvex::e2e {
namespace {

// Each test boots a daemon of its own, checks that it answers, and compares its replies with what
// lies on disk. SetUp only writes candidate directories; a project enters the registry through
// add_project or the command line, so every test starts with none registered. Refusals are table
// rows that expect_cases sends one by one, while successful changes are checked in projects.json,
// in the project's data folder, in the unit list and in the daemon's own answers. The steps inside
// a test build on each other: ids, subdomains and list positions depend on what was registered
// before them.
struct RegistryCase {
    std::string method;
    nlohmann::json params;
    int code;
    std::string message;
};

class ProjectRegistryHandlersE2e : public ProjectsDaemonE2e {
protected:
    void SetUp() override {
        DaemonE2e::SetUp();
        work_ = root_ / "work";
        write(work_ / "shop" / "package.json", R"({"name": "shop", "scripts": {"dev": "node server.js"}})");
        // The port comes from the PORT variable and the server binds to loopback only, so it
        // depends on the daemon to hand it a port when the project is started.
        write(work_ / "shop" / "server.js",
              "const port = Number(process.env.PORT);\n"
              "require('http').createServer((q, s) => s.end('shop')).listen(port, '127.0.0.1', () =>\n"
              "  console.log(`listening on http://127.0.0.1:${port}`));\n");
        // Another directory whose manifest names it "shop" too.
        write(work_ / "shop-copy" / "package.json", R"({"name": "shop", "scripts": {"start": "node ."}})");
        // There is no scripts section here: the dev dependency is all that marks this directory,
        // and both adding and scanning accept it.
        write(work_ / "site" / "package.json", R"({"name": "site", "devDependencies": {"vite": "^7.0.0"}})");
        // The name differs from the directory name on purpose, so a listed "mailer-worker" can
        // only have come from this manifest and not from the folder "mailer".
        write(work_ / "mailer" / "wrangler.toml",
              "name = \"mailer-worker\"\nmain = \"src/index.js\"\ncompatibility_date = \"2024-09-01\"\n");
        write(work_ / "notes" / "README.md", "just notes\n");
        // A plain file serves twice: as the target that scan_directory refuses, and as an entry
        // that a scan of the work directory has to pass over.
        write(work_ / "todo.txt", "a file\n");
        fs::create_directories(root_ / "empty");
    }

    // Missing parents are created and an existing file is truncated, so the same call also
    // rewrites a manifest in place. The stream is a temporary, flushed and closed at the end of
    // its statement, so a request sent next sees the whole text.
    static void write(const fs::path& path, const std::string& text) {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << text;
    }

    // One request on its own connection; its final answer (progress
    // notifications are skipped).
    nlohmann::json ask(const std::string& method, const nlohmann::json& params = nullptr, int id = 11) {
        return ask_streamed(call(method, params, id)).response;
    }

    // The id `add_project` answers for `dir`; empty on failure.
    std::string add(const fs::path& dir) {
        auto answer = ask("add_project", {{"path", dir.string()}});
        // A fatal assertion needs a void function, so a failure is only recorded here and an empty
        // id comes back. Callers must assert that the id is not empty before they use it.
        EXPECT_TRUE(answer.contains("result")) << answer.dump();
        return answer.contains("result") ? answer["result"].value("id", "") : "";
    }

    void expect_cases(const std::vector<RegistryCase>& cases) {
        // Each row gets its own request id, 101 for the first and 102 for the second, so an answer
        // that echoed an earlier row's id would show.
        int id = 100;
        for (const auto& c : cases) {
            SCOPED_TRACE(c.method + " " + c.params.dump());
            auto answer = ask(c.method, c.params, ++id);
            // Without an error object the lookups below have nothing to compare, so the remaining
            // rows are skipped. The assertion leaves only this helper; the calling test goes on.
            ASSERT_TRUE(answer.contains("error")) << answer.dump();
            EXPECT_EQ(answer["id"], id);
            EXPECT_EQ(answer["error"]["code"], c.code);
            EXPECT_EQ(answer["error"]["message"], c.message);
        }
    }

    // Paths below the data directory's projects folder.
    std::set<std::string> project_data() const {
        // The set makes comparisons independent of the order in which the file system yields
        // entries. It holds the names of files and directories, not their contents.
        std::set<std::string> out;
        std::error_code ec;
        // The error code overload keeps a missing projects folder from throwing: the loop does not
        // run and the set stays empty.
        for (auto it = fs::recursive_directory_iterator(data_ / "projects", ec); !ec && it != fs::end(it);
             it.increment(ec)) {
            out.insert(fs::relative(it->path(), data_).string());
        }
        return out;
    }

    bool has_unit(const std::string& id) {
        auto listed = rpc(socket(), request("list_units"));
        // A reply without a result counts as a list with no units.
        const auto rows = listed.value("result", nlohmann::json::array());
        return std::any_of(rows.begin(), rows.end(), [&](const auto& row) { return row["unit"]["id"] == id; });
    }

    // A file that does not exist yet reads as empty text, so a comparison of before and after also
    // notices a file that was newly created.
    std::string projects_json() const { return fs::exists(data_ / "projects.json") ? slurp(data_ / "projects.json") : ""; }

    fs::path work_;
};

TEST_F(ProjectRegistryHandlersE2e, RegistersDescribesAndScansRealDirectories) {
    auto daemon = run_daemon();
    ASSERT_TRUE(answering()) << daemon->err();

    EXPECT_EQ(ask("list_projects")["result"], nlohmann::json::array());
    const std::string before = projects_json();
    // A well-formed id that no project has: it passes the format check and reaches the lookup,
    // unlike "not-a-uuid" further down.
    const std::string unknown = Uuid::new_v4().to_string();
    // The rows also fix the order of the checks. For set_custom_icon a missing id is reported
    // first, then a missing path even though the id is unknown, and only with both present does
    // the lookup fail. A value of the wrong type, such as 7 or 42, is answered like a missing one.
    // An unknown id gives -32050 except in remove_project, which answers -32000 with its own
    // wording.
    expect_cases({
        {"add_project", nullptr, -32602, "missing param: path"},
        {"add_project", {{"path", 7}}, -32602, "missing param: path"},
        {"add_project", {{"path", (work_ / "notes").string()}}, -32000,
         "project error: no supported framework detected in: " + (work_ / "notes").string()},
        // Nothing recognises a missing directory either: detection speaks first.
        {"add_project", {{"path", (work_ / "gone").string()}}, -32000,
         "project error: no supported framework detected in: " + (work_ / "gone").string()},
        {"get_project", {{"id", unknown}}, -32050, "project not found: " + unknown},
        {"get_project", {{"id", 42}}, -32602, "missing param: id"},
        {"refresh_project", {{"id", unknown}}, -32050, "project not found: " + unknown},
        {"scan_directory", nullptr, -32602, "missing param: dir"},
        {"scan_directory", {{"dir", (work_ / "todo.txt").string()}}, -32000,
         "project error: project directory not found: " + (work_ / "todo.txt").string()},
        {"set_custom_icon", {{"path", "/x.png"}}, -32602, "missing param: id"},
        {"set_custom_icon", {{"id", unknown}}, -32602, "missing param: path"},
        {"set_custom_icon", {{"id", unknown}, {"path", "/x.png"}}, -32050, "project not found: " + unknown},
        {"clear_custom_icon", {{"id", unknown}}, -32050, "project not found: " + unknown},
        {"remove_project", {{"id", unknown}}, -32000, "project error: project not found in registry: " + unknown},
    });
    // None of the refused requests may have written the registry.
    EXPECT_EQ(projects_json(), before);
    auto bad_uuid = ask("get_project", {{"id", "not-a-uuid"}});
    EXPECT_EQ(bad_uuid["error"]["code"], -32602);
    // More text follows the prefix, which is why this is no table row: rfind with position 0
    // matches only at the start of the message.
    EXPECT_EQ(bad_uuid["error"]["message"].get<std::string>().rfind("invalid UUID for id: ", 0), 0u) << bad_uuid;

    // The order of these three calls decides the list positions and the subdomains checked below.
    const std::string shop = add(work_ / "shop");
    const std::string copy = add(work_ / "shop-copy");
    const std::string mailer = add(work_ / "mailer");
    ASSERT_FALSE(shop.empty() || copy.empty() || mailer.empty());
    EXPECT_TRUE(Uuid::parse(shop));
    // The path is what makes a duplicate: "shop-copy" was accepted under the same manifest name,
    // while the same directory a second time is refused.
    expect_cases({{"add_project", {{"path", (work_ / "shop").string()}}, -32000,
                   "project error: project already registered: " + (work_ / "shop").string()}});

    // Saved, with a unit each, in registration order and with unique
    // subdomains.
    const auto saved = nlohmann::json::parse(projects_json(), nullptr, false);
    // Parsing was told not to throw, so malformed text yields a discarded value that contains
    // nothing, and the failure prints the file instead of an exception.
    ASSERT_TRUE(saved.contains("data")) << projects_json();
    ASSERT_EQ(saved["data"]["projects"].size(), 3u) << projects_json();
    for (const auto& id : {shop, copy, mailer}) {
        EXPECT_TRUE(has_unit(id)) << id;
    }
    const auto listed = ask("list_projects")["result"];
    ASSERT_EQ(listed.size(), 3u) << listed;
    EXPECT_EQ(listed[0]["id"], shop);
    EXPECT_EQ(listed[0]["subdomain"], "shop");
    // Both manifests say "shop". The first registered keeps the plain subdomain and the second
    // gets a numbered one.
    EXPECT_EQ(listed[1]["subdomain"], "shop-2");
    EXPECT_EQ(listed[1]["framework_id"], "generic-node");
    EXPECT_EQ(listed[2]["framework_id"], "cloudflare-worker");
    EXPECT_EQ(listed[2]["name"], "mailer-worker");
    EXPECT_EQ(listed[2]["wrangler_name"], "mailer-worker");

    auto view = ask("get_project", {{"id", shop}})["result"];
    EXPECT_EQ(view["name"], "shop");
    EXPECT_EQ(view["path"], (work_ / "shop").string());
    EXPECT_EQ(view["icon_source"], "Fallback");
    // Stopped, and no proxy serves its name (nothing brought one up): no
    // address answers for it yet.
    EXPECT_EQ(view["display_url"], "") << view;
    // The whole objects are compared, so a field that only one of the two requests fills in would
    // fail here.
    EXPECT_EQ(view, listed[0]);

    // Registered candidates are listed too; the notes folder is not.
    auto scanned = ask("scan_directory", {{"dir", work_.string()}});
    // The paths are absolute and sorted, and the array comparison depends on that order. The site
    // directory appears although it was never registered.
    EXPECT_EQ(scanned["result"], nlohmann::json::array({(work_ / "mailer").string(), (work_ / "shop").string(),
                                                        (work_ / "shop-copy").string(),
                                                        (work_ / "site").string()}))
        << scanned;
    EXPECT_EQ(ask("scan_directory", {{"dir", (root_ / "empty").string()}})["result"], nlohmann::json::array());

    // A custom icon: refused when it is no image, kept when it is one, and
    // dropped again.
    write(root_ / "icon.txt", "not an image");
    // The signature and the start of a header chunk, with no pixel data behind them: the image is
    // accepted without being decodable.
    write(root_ / "icon.png", std::string("\x89PNG\r\n\x1a\n", 8) + "0000IHDR");
    expect_cases({{"set_custom_icon", {{"id", shop}, {"path", (root_ / "icon.txt").string()}}, -32000,
                   "appearance error: unsupported or unrecognized image format"}});
    auto set = ask("set_custom_icon", {{"id", shop}, {"path", (root_ / "icon.png").string()}});
    // Success is a null result. Looking the key up first tells it apart from a missing one, which
    // would read as null too.
    EXPECT_TRUE(set.contains("result") && set["result"].is_null()) << set;
    view = ask("get_project", {{"id", shop}})["result"];
    // The source changes shape: a plain string for the fallback, an object with the key "User" for
    // a custom icon. On a string, contains would be false.
    EXPECT_TRUE(view["icon_source"].contains("User")) << view;
    EXPECT_TRUE(fs::exists(view.value("effective_icon_path", ""))) << view;
    // Index 0 is shop, the first one registered. The icon has to be in the saved settings, not
    // just in the daemon's memory.
    EXPECT_TRUE(nlohmann::json::parse(projects_json())["data"]["projects"][0]["settings"].contains("custom_icon"));
    auto cleared = ask("clear_custom_icon", {{"id", shop}});
    EXPECT_TRUE(cleared.contains("result") && cleared["result"].is_null()) << cleared;
    EXPECT_EQ(ask("get_project", {{"id", shop}})["result"]["icon_source"], "Fallback");

    // A refresh reads the directory again.
    write(work_ / "shop" / "package.json", R"({"name": "shop-renamed", "scripts": {"dev": "node server.js"}})");
    auto refreshed = ask("refresh_project", {{"id", shop}});
    EXPECT_TRUE(refreshed.contains("result") && refreshed["result"].is_null()) << refreshed;
    EXPECT_EQ(ask("get_project", {{"id", shop}})["result"]["name"], "shop-renamed");
}

TEST_F(ProjectRegistryHandlersE2e, OnlyTheListingReloadsAHandEditedRegistry) {
    auto daemon = run_daemon();
    ASSERT_TRUE(answering()) << daemon->err();
    const std::string site = add(work_ / "site");
    ASSERT_FALSE(site.empty());

    auto document = nlohmann::json::parse(projects_json());
    // Pins the starting value, so the edit to true is a real change that the later answers can
    // reveal.
    ASSERT_EQ(document["data"]["projects"][0]["settings"]["auto_start"], false);
    document["data"]["projects"][0]["settings"]["auto_start"] = true;
    std::ofstream(data_ / "projects.json", std::ios::trunc) << document.dump(2);

    // This must come before the listing: get_project answers from memory and still shows the old
    // value, although the file already says true.
    EXPECT_EQ(ask("get_project", {{"id", site}})["result"]["settings"]["auto_start"], false);
    const auto listed = ask("list_projects")["result"];
    ASSERT_EQ(listed.size(), 1u) << listed;
    EXPECT_EQ(listed[0]["settings"]["auto_start"], true);
    // The listing replaced the registry the daemon holds, not just its own reply, so the same
    // request now shows the edited value.
    EXPECT_EQ(ask("get_project", {{"id", site}})["result"]["settings"]["auto_start"], true);
}

TEST_F(ProjectRegistryHandlersE2e, AddingAndRemovingThroughTheCommandLineLeavesNoTrace) {
    auto daemon = run_daemon();
    ASSERT_TRUE(answering()) << daemon->err();
    // One project stays registered throughout.
    ASSERT_FALSE(add(work_ / "site").empty());
    // Taken after site was added, so the removal has to restore a registry with content, not
    // merely an empty one.
    const std::string registry_before = projects_json();
    const auto data_before = project_data();

    auto added = tolvex(on_data({"--json", "project", "add", (work_ / "shop").string()}));
    ASSERT_EQ(added.status, 0) << added.err;
    const std::string shop = nlohmann::json::parse(added.out)["id"];
    EXPECT_TRUE(has_unit(shop));
    EXPECT_TRUE(fs::is_directory(data_ / "projects" / shop)) << added.out;
    // Shows that adding did change the file; without this, the equality after the removal would
    // prove nothing.
    EXPECT_NE(projects_json(), registry_before);

    // The project is named here, not given by id, which works because no other project is called
    // "shop".
    auto removed = tolvex(on_data({"--json", "project", "remove", "shop", "--yes"}));
    ASSERT_EQ(removed.status, 0) << removed.err;
    const auto record = nlohmann::json::parse(removed.out);
    EXPECT_EQ(record["id"], shop);
    EXPECT_EQ(record["name"], "shop");
    EXPECT_FALSE(record.contains("display_url")) << removed.out;

    // The full text is compared, so a leftover key or a changed timestamp would count as a trace.
    EXPECT_EQ(projects_json(), registry_before);
    EXPECT_EQ(project_data(), data_before);
    EXPECT_FALSE(has_unit(shop));
    // The removal went through the command line, and this asks the daemon over its socket whether
    // it has forgotten the project as well.
    expect_cases({{"get_project", {{"id", shop}}, -32050, "project not found: " + shop}});
}

TEST_F(ProjectRegistryHandlersE2e, AFailedSaveOnRemovalDeletesNothing) {
    auto daemon = run_daemon();
    ASSERT_TRUE(answering()) << daemon->err();
    const std::string shop = add(work_ / "shop");
    ASSERT_FALSE(shop.empty());
    ASSERT_TRUE(fs::is_directory(data_ / "projects" / shop));
    const std::string registry = projects_json();

    // projects.json cannot be replaced while a directory stands in its place.
    fs::rename(data_ / "projects.json", root_ / "projects.json.kept");
    // The entry inside keeps the directory from being empty. Blocking the path this way works for
    // root too, whom permission bits would not stop.
    fs::create_directories(data_ / "projects.json" / "occupied");
    auto failed = ask("remove_project", {{"id", shop}});
    ASSERT_TRUE(failed.contains("error")) << failed;
    EXPECT_EQ(failed["error"]["code"], -32000);
    // Only the prefix is fixed, as the rest of the message carries the details of the failure.
    EXPECT_EQ(failed["error"]["message"].get<std::string>().rfind("project error: IO error: ", 0), 0u) << failed;
    // The registry has to be saved before anything is deleted: after the failure the data folder,
    // the unit and the entry in memory are all still there.
    EXPECT_TRUE(fs::is_directory(data_ / "projects" / shop));
    EXPECT_TRUE(has_unit(shop));
    // Asked with get_project because list_projects would read projects.json again, and that is a
    // directory at this point.
    EXPECT_EQ(ask("get_project", {{"id", shop}})["result"]["id"], shop);

    // The directory has to go first, since a file cannot be renamed over it.
    fs::remove_all(data_ / "projects.json");
    fs::rename(root_ / "projects.json.kept", data_ / "projects.json");
    EXPECT_EQ(projects_json(), registry);
    // The same request now succeeds, so the failed attempt left nothing half done that would block
    // a retry.
    auto removed = ask("remove_project", {{"id", shop}});
    ASSERT_TRUE(removed.contains("result")) << removed;
    EXPECT_EQ(removed["result"]["id"], shop);
    EXPECT_FALSE(fs::exists(data_ / "projects" / shop));
    EXPECT_FALSE(has_unit(shop));
    EXPECT_EQ(ask("list_projects")["result"], nlohmann::json::array());
}

TEST_F(ProjectRegistryHandlersE2e, RunStateOfARunningProjectAndItsRemoval) {
    // The fixture Node.js counts as installed.
    install_fixture_node();
    auto daemon = run_daemon();
    ASSERT_TRUE(answering()) << daemon->err();
    const std::string shop = add(work_ / "shop");
    const std::string mailer = add(work_ / "mailer");
    ASSERT_FALSE(shop.empty() || mailer.empty());
    const std::string unknown = Uuid::new_v4().to_string();

    // Nothing runs: an unknown id answers like a stopped one.
    EXPECT_EQ(ask("running_projects")["result"], nlohmann::json::array());
    for (const auto& id : {shop, unknown}) {
        auto state = ask("project_state", {{"id", id}});
        EXPECT_TRUE(state.contains("result") && state["result"].is_null()) << state;
        EXPECT_EQ(ask("is_project_running", {{"id", id}})["result"], false);
    }
    // The map is keyed by the worker's name and holds workers only; shop is registered too but
    // does not appear.
    EXPECT_EQ(ask("cloudflare_worker_running_map")["result"], nlohmann::json({{"mailer-worker", false}}));
    expect_cases({{"project_state", nullptr, -32602, "missing param: id"},
                  {"is_project_running", {{"id", true}}, -32602, "missing param: id"}});

    auto started = ask("start_project", {{"id", shop}});
    ASSERT_TRUE(started.contains("result")) << started;
    EXPECT_EQ(ask("is_project_running", {{"id", shop}})["result"], true);
    // The answer to start_project does not wait for readiness: the project counts as running at
    // once, while its state may take longer to become "Running", hence the polling.
    ASSERT_TRUE(eventually([&] { return ask("project_state", {{"id", shop}})["result"] == "Running"; }, 120s));

    const auto running = ask("running_projects")["result"];
    ASSERT_EQ(running.size(), 1u) << running;
    const auto& info = running[0];
    std::vector<std::string> keys;
    // The JSON library keeps object keys sorted, so the expected list is alphabetical. Any field
    // added to or dropped from the answer fails the comparison.
    for (auto it = info.begin(); it != info.end(); ++it) {
        keys.push_back(it.key());
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"capture_active", "framework_id", "framework_name", "lan_ip",
                                              "network_host", "node_version", "port", "project_id",
                                              "project_name", "share_status", "share_url", "sidecar_active",
                                              "state", "subdomain", "tool_version", "upstream_https"}));
    EXPECT_EQ(info["project_id"], shop);
    EXPECT_EQ(info["project_name"], "shop");
    EXPECT_EQ(info["subdomain"], "shop");
    EXPECT_TRUE(info["port"].is_number_unsigned()) << info;
    EXPECT_EQ(info["node_version"], "v22.23.5");
    EXPECT_EQ(info["framework_id"], "generic-node");
    // The framework name is a label of its own, not a repetition of the id.
    EXPECT_NE(info["framework_name"], "generic-node");
    EXPECT_EQ(info["tool_version"], "");
    EXPECT_EQ(info["state"], "Running");
    EXPECT_EQ(info["network_host"], false);
    // These fields are present with a null value, as the key list above requires, not left out.
    EXPECT_TRUE(info["lan_ip"].is_null());
    EXPECT_TRUE(info["share_url"].is_null());
    EXPECT_TRUE(info["share_status"].is_null());
    EXPECT_EQ(info["upstream_https"], false);
    EXPECT_EQ(info["sidecar_active"], false);
    EXPECT_EQ(ask("cloudflare_worker_running_map")["result"], nlohmann::json({{"mailer-worker", false}}));

    // Removing a running project stops it first.
    auto removed = ask("remove_project", {{"id", shop}});
    ASSERT_TRUE(removed.contains("result")) << removed;
    EXPECT_EQ(removed["result"]["name"], "shop");
    // Asked right after the answer and without polling: by the time remove_project answers, the
    // project must no longer be listed as running.
    EXPECT_EQ(ask("running_projects")["result"], nlohmann::json::array());
    EXPECT_EQ(ask("is_project_running", {{"id", shop}})["result"], false);
    EXPECT_FALSE(fs::exists(data_ / "projects" / shop));
    EXPECT_FALSE(has_unit(shop));
}

} // namespace
} // namespace tolvex::e2e
