// `tolvex project` through the built program, against a scripted stand-in
// for the daemon's project requests. Opening a URL runs a recording
// `xdg-open` (or browser) placed first on PATH.

#include "cli/roster_fixture.hpp"
#include "core/app/project_view.hpp"
#include "core/app/wire.hpp"
#include "core/base/json.hpp"
#include "core/settings/settings.hpp"
#include "scripted_daemon.hpp"

namespace tolvex::e2e::project_cmd {

using cli::testing::bare;
using cli::testing::nid;
using cli::testing::project;
using units::UnitKind;

// Output to a file carries no styles.
std::string bolded(const std::string& s) { return s; }
std::string dimmed(const std::string& s) { return s; }

// The name doubles as the subdomain, which is why shop's address in these tests is shop.test.
// Everything not set here keeps its default, and SetUp changes blog's framework and remote
// afterwards.
projects::Project make_project(std::uint64_t n, const std::string& name, const fs::path& path) {
    projects::Project p;
    p.id = nid(n);
    p.name = name;
    p.path = path;
    p.framework_id = "vite";
    p.subdomain = name;
    return p;
}

// Goes through the program's own writer, so a scripted answer has the shape the command reads
// without the tests spelling out the record's fields.
json::Value project_value(const projects::Project& p) {
    return projects::write_project<json::Value>(p).value();
}

// An empty `url` stands for a project that has no address at the moment: `project open` then
// reports it as not running instead of opening anything.
json::Value view_value(const projects::Project& p, const std::string& url) {
    app::ProjectView view;
    view.project = p;
    view.display_url = url;
    return app::write_project_view<json::Value>(view).value();
}

// Projects "shop" (1, in stack "web") and "blog" (2, a Worker with a
// Wrangler file and a git remote).
class ProjectFake : public ScriptedDaemonE2e {
protected:
    void SetUp() override {
        ScriptedDaemonE2e::SetUp();
        fs::create_directories(root_ / "shop");
        fs::create_directories(root_ / "blog");
        // `project info` reads this file from disk rather than asking the daemon: its
        // compatibility date comes back as the "Compatibility" line.
        std::ofstream(root_ / "blog" / "wrangler.toml")
            << "name = \"blog\"\nmain = \"src/index.ts\"\ncompatibility_date = \"2024-09-01\"\n";
        shop_ = make_project(1, "shop", root_ / "shop");
        blog_ = make_project(2, "blog", root_ / "blog");
        blog_.framework_id = "cloudflare-worker";
        blog_.git = git::GitRemote{"https://example.com/acme/blog", "example.com"};
        answer("list_projects", json::Value::array({project_value(shop_), project_value(blog_)}));
        answer("running_projects", json::Value::array());
        answer("get_settings", json::write<json::Value>(settings::AppSettings{}));
        // Only shop is tied to the stack, by a Membership edge to its id. That edge is what makes
        // `--ungrouped` list blog alone and `info shop` name web.
        auto web = bare(10, UnitKind::Stack, "web");
        web.unit.depends_on = {{units::UnitId(nid(1)), units::EdgeKind::Membership}};
        answer("list_units", json::write<json::Value>(std::vector{web}));
        record_opener("xdg-open", 0);
    }
    // A program `name` on PATH that appends "name args..." to opened.log and
    // exits with `status`.
    void record_opener(const std::string& name, int status) {
        // Writing a name again replaces its script, so a test can turn a working opener into a
        // failing one and back between two commands.
        const auto path = root_ / "bin" / name;
        // All the openers append to one log, so its lines give the order of the calls across
        // browsers. The line is written before the exit, which means a failing opener is recorded
        // too. The stream is a temporary that closes at the end of this statement; a script still
        // open for writing could not be executed.
        std::ofstream(path) << "#!/bin/sh\necho \"" << name << " $*\" >> " << (root_ / "opened.log").string()
                            << "\nexit " << status << "\n";
        // A file made by ofstream has no execute permission, and without it the script could not
        // be started as a program.
        fs::permissions(path, fs::perms::owner_all);
    }
    // The log comes into being with the first recorded call, so a missing file means that nothing
    // was opened.
    std::string opened() const { return fs::exists(root_ / "opened.log") ? slurp(root_ / "opened.log") : ""; }

    // SetUp has already turned both records into JSON for list_projects. Changing a member later
    // in a test does not alter that answer; it has to be given again.
    projects::Project shop_;
    projects::Project blog_;
};

// Each command is followed by the request it sent or by the proof that it sent none, so both the
// text shown and what reaches the daemon are held fixed.
TEST_F(ProjectFake, ListAddAndScan) {
    // The column is the unit's state, as `status` gives it.
    auto web = bare(10, UnitKind::Stack, "web");
    web.unit.depends_on = {{units::UnitId(nid(1)), units::EdgeKind::Membership}};
    auto blog = project(2, "blog");
    // An active unit in phase Ready is what the table words as "running".
    blog.unit.lifecycle = units::Lifecycle::active(units::Phase::Ready, UtcTime{}, 0);
    answer("list_units", json::write<json::Value>(std::vector{web, project(1, "shop"), blog}));
    auto table = tolvex(on_data({"project", "list"}));
    ASSERT_EQ(table.status, 0) << table.err;
    EXPECT_NE(table.out.find(" blog  " + (root_ / "blog").string()), std::string::npos) << table.out;
    EXPECT_NE(table.out.find("running"), std::string::npos) << table.out;

    // Shop belongs to web, so one project is left. The output is parsed as ordered_json because
    // plain nlohmann::json sorts its keys, which would hide whether "id" is really printed first.
    auto ungrouped = tolvex(on_data({"--json", "project", "list", "--ungrouped"}));
    ASSERT_EQ(ungrouped.status, 0) << ungrouped.err;
    const auto listed = nlohmann::ordered_json::parse(ungrouped.out);
    ASSERT_EQ(listed.size(), 1U) << ungrouped.out;
    EXPECT_EQ(listed[0]["name"], "blog");
    EXPECT_EQ(listed[0].begin().key(), "id");

    // A path that does not exist is turned down by the command itself, with the system's own
    // wording: no add_project request goes out.
    auto missing = tolvex(on_data({"project", "add", (root_ / "nowhere").string()}));
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "Error: No such file or directory (os error 2)\n");
    EXPECT_TRUE(params_of("add_project").empty());

    answer("add_project", json::Value::object({{"id", nid(1).to_string()}}));
    // Run from root_, the relative "shop/../shop" must arrive as root_/shop: made absolute against
    // the working directory and with the ".." folded away. The scripted answer holds nothing but
    // an id, so the name in the message does not come from it.
    auto added = tolvex(on_data({"project", "add", "shop/../shop"}), root_);
    ASSERT_EQ(added.status, 0) << added.err;
    EXPECT_EQ(added.out, kGreenOk + " Added project " + bolded("shop") + " (" + nid(1).to_string() + ")\n");
    EXPECT_EQ(params_of("add_project").at(0), json::Value::object({{"path", (root_ / "shop").string()}}));
    // The JSON form prints the bare project out of the view get_project returns, hence no
    // display_url beside the name.
    answer("get_project", view_value(shop_, "https://shop.test"));
    auto json = tolvex(on_data({"--json", "project", "add", (root_ / "shop").string()}));
    EXPECT_EQ(nlohmann::ordered_json::parse(json.out)["name"], "shop");
    EXPECT_EQ(nlohmann::ordered_json::parse(json.out).contains("display_url"), false);
    // An answer without an id is still a success; both the name and the id are then printed as
    // "unknown".
    answer("add_project", json::Value::object());
    auto unknown = tolvex(on_data({"project", "add", (root_ / "shop").string()}));
    EXPECT_EQ(unknown.out, kGreenOk + " Added project " + bolded("unknown") + " (unknown)\n");

    answer("scan_directory", json::Value::array({"/w/a", "/w/b"}));
    // Nothing here creates "w": unlike `add`, `scan` passes the path on without requiring it to
    // exist on this side.
    auto found = tolvex(on_data({"project", "scan", "w/../w"}));
    EXPECT_EQ(found.out, "Found 2 project(s):\n  /w/a\n  /w/b\n");
    // Sent absolute: the daemon's directory is not the user's.
    EXPECT_EQ(params_of("scan_directory").at(0), json::Value::object({{"dir", (fs::current_path() / "w").string()}}));
    answer("scan_directory", json::Value::array());
    EXPECT_EQ(tolvex(on_data({"project", "scan", "w"})).out, "No supported projects found.\n");
}

// Four ways to ask for a removal: by a prefix, declined at a terminal, piped, and with --json at a
// terminal. Only the last two may reach the daemon.
TEST_F(ProjectFake, RemoveNeedsTheFullNameAndAsksOnlyOnATerminal) {
    answer("remove_project", project_value(shop_));
    auto partial = tolvex(on_data({"project", "remove", "sho"}));
    EXPECT_EQ(partial.status, 1);
    EXPECT_EQ(partial.err.rfind("Error: No project ", 0), 0U) << partial.err;
    EXPECT_TRUE(params_of("remove_project").empty());
    // The same prefix is completed where nothing is removed.
    answer("is_project_running", false);
    // "sho" matches shop alone, so `info` accepts it, while `remove` above refused the very same
    // text.
    EXPECT_EQ(tolvex(on_data({"project", "info", "sho"})).status, 0);

    // The second argument is what the user types. At a terminal the output carries styles, so the
    // checks below look for the raw escape sequences instead of using bolded().
    const auto kept = on_terminal("project remove shop", "n\n");
    EXPECT_NE(kept.find("Unregister shop (" + (root_ / "shop").string() +
                        ")? Its files are left alone; Tolvex's settings for it are not. [y/N] "),
              std::string::npos)
        << kept;
    EXPECT_NE(kept.find("\x1b[2m•\x1b[0m Kept \x1b[1mshop\x1b[0m."), std::string::npos) << kept;
    EXPECT_TRUE(params_of("remove_project").empty());

    auto piped = tolvex(on_data({"project", "remove", "shop"}));
    EXPECT_EQ(piped.out, kGreenOk + " Removed project " + bolded("shop") + "\n");
    // With --json no question is put even at a terminal, so the "n" goes unread and the project is
    // removed.
    const auto json = on_terminal("--json project remove shop", "n\n");
    EXPECT_EQ(json.find("Unregister"), std::string::npos) << json;
    // Two requests in all: the piped run and the --json run. The prefix and the declined prompt
    // added none.
    EXPECT_EQ(params_of("remove_project").size(), 2U);
    EXPECT_EQ(params_of("remove_project").at(0), json::Value::object({{"id", nid(1).to_string()}}));
}

TEST_F(ProjectFake, InfoGathersWhatItCanAndSaysOnlyThat) {
    answer("is_project_running", true);
    answer("get_project", view_value(blog_, "https://blog.test"));
    // The same id appears twice around an entry whose id is a number. The expected "Cloudflare
    // Worker" shows that the malformed entry is passed over and that the later name wins over
    // "Old".
    answer("list_frameworks", json::Value::array({json::Value::object({{"id", "cloudflare-worker"}, {"display_name", "Old"}}),
                                                  json::Value::object({{"id", 7}}),
                                                  json::Value::object({{"id", "cloudflare-worker"},
                                                                       {"display_name", "Cloudflare Worker"}})}));
    // A null branch with a commit is a detached head, printed as "abc1234 (detached)".
    answer("git_branch", json::Value::object({{"branch", nullptr}, {"commit_short", "abc1234"}}));
    auto text = tolvex(on_data({"project", "info", "blog"}));
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(text.out, "Project: " + bolded("blog") + "\n" +
                            "  ID:                      " + nid(2).to_string() + "\n" +
                            "  Path:                    " + (root_ / "blog").string() + "\n" +
                            "  Framework:               Cloudflare Worker (cloudflare-worker)\n"
                            "  Subdomain:               blog.test\n"
                            "  URL:                     https://blog.test\n"
                            "  Repository:              https://example.com/acme/blog (example.com)\n"
                            "  Branch:                  abc1234 (detached)\n"
                            "  Worker type:             Worker\n"
                            "  Compatibility:           2024-09-01\n"
                            "\nSettings:\n"
                            "  Node version:            (default)\n"
                            "  Custom subdomain:        (none)\n"
                            "  Environment:             (default)\n"
                            "  Auto-start:              no\n"
                            "  Package manager:         (auto-detect)\n");
    std::vector<std::string> methods;
    // server_info is dropped from the comparison, leaving the requests that gather the facts. The
    // list covers every command run so far in the test, so another command placed above this point
    // would change it.
    for (const auto& m : fake_->methods()) {
        if (m != "server_info") {
            methods.push_back(m);
        }
    }
    EXPECT_EQ(methods, (std::vector<std::string>{"list_projects", "get_settings", "is_project_running", "get_project",
                                                 "list_frameworks", "list_units", "git_branch"}));

    // Optional facts that cannot be had are left out; the stack membership shows.
    refuse("get_project");
    refuse("list_frameworks");
    refuse("git_branch");
    auto sparse = tolvex(on_data({"project", "info", "shop"}));
    ASSERT_EQ(sparse.status, 0) << sparse.err;
    // The framework's name falls back to its id, and the subdomain is still built from the
    // project's record. Matching these lines as one block also proves that no URL, repository or
    // branch line stands between them.
    EXPECT_NE(sparse.out.find("  Framework:               vite (vite)\n  Subdomain:               shop.test\n"
                              "  Member of stacks:        web\n\nSettings:\n"),
              std::string::npos)
        << sparse.out;

    answer("git_branch", json::Value::object({{"branch", "main"}, {"commit_short", "abc1234"}}));
    answer("get_project", view_value(shop_, "https://shop.test"));
    auto json = tolvex(on_data({"--json", "project", "info", "shop"}));
    ASSERT_EQ(json.status, 0) << json.err;
    const auto object = nlohmann::ordered_json::parse(json.out);
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) {
        keys.push_back(it.key());
    }
    // The outer keys are in alphabetical order, whereas the project nested inside keeps its own
    // order and starts with "id".
    EXPECT_EQ(keys, (std::vector<std::string>{"branch", "framework_name", "member_of_stacks", "project", "running",
                                              "url"}));
    EXPECT_EQ(object["branch"]["branch"], "main");
    EXPECT_EQ(object["member_of_stacks"], nlohmann::ordered_json::array({"web"}));
    EXPECT_EQ(object["running"], true);
    EXPECT_EQ(object["project"].begin().key(), "id");

    // Whether the project runs is not an optional fact: its refusal ends the command with the
    // daemon's message, unlike the three refusals above.
    refuse("is_project_running");
    EXPECT_EQ(tolvex(on_data({"project", "info", "shop"})).err, "Error: nope\n");
}

TEST_F(ProjectFake, SetChecksTheValueThenSendsOnlyTheChangedSetting) {
    auto unknown = tolvex(on_data({"project", "set", "shop", "Subdomain", "x"}));
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.err.rfind("Error: Unknown project setting: \"Subdomain\".", 0), 0U) << unknown.err;
    EXPECT_TRUE(params_of("update_project_settings").empty());

    auto set = tolvex(on_data({"project", "set", "shop", "address-mode", "LOCALHOST-TLS"}));
    ASSERT_EQ(set.status, 0) << set.err;
    EXPECT_EQ(set.out, kGreenOk + " Project setting address-mode updated\n");
    // The expected value is taken from a whole settings record written by the program's own
    // writer, so the test does not repeat the wire spelling of the mode. The comparison is exact,
    // so any second key under "changes" would fail it.
    auto expected = shop_.settings;
    expected.address_mode = projects::AddressMode::LocalhostTls;
    EXPECT_EQ(params_of("update_project_settings").at(0),
              json::Value::object(
                  {{"id", nid(1).to_string()},
                   {"changes",
                    json::Value::object({{"address_mode", json::write<json::Value>(expected)["address_mode"]}})}}));

    // The JSON form shows the record after the change, or null.
    auto none = tolvex(on_data({"--json", "project", "set", "shop", "auto-start", "yes"}));
    // No get_project answer has been scripted up to here, which is what yields null; this check
    // has to stay ahead of the answer given next.
    EXPECT_EQ(none.out, "null\n");
    answer("get_project", view_value(shop_, ""));
    auto record = tolvex(on_data({"--json", "project", "refresh", "shop"}));
    EXPECT_EQ(nlohmann::ordered_json::parse(record.out)["name"], "shop");
    EXPECT_EQ(params_of("refresh_project").at(0), json::Value::object({{"id", nid(1).to_string()}}));
    EXPECT_EQ(tolvex(on_data({"project", "refresh", "shop"})).out,
              kGreenOk + " Refreshed config for " + bolded("shop") + "\n");
}

TEST_F(ProjectFake, OpenHandsTheUrlToTheOpenerOrTheChosenBrowser) {
    answer("get_project", view_value(shop_, "https://shop.test"));
    auto opened_text = tolvex(on_data({"project", "open", "shop"}));
    ASSERT_EQ(opened_text.status, 0) << opened_text.err;
    EXPECT_EQ(opened_text.out, kGreenOk + " Opened " + bolded("https://shop.test") + "\n");
    record_opener("my-browser", 0);
    EXPECT_EQ(tolvex(on_data({"project", "open", "shop", "--browser", "my-browser"})).status, 0);
    settings::AppSettings preferring;
    preferring.preferred_browser = "my-browser";
    // From here on my-browser is the preference, so a plain `open` uses it without --browser.
    answer("get_settings", json::write<json::Value>(preferring));
    EXPECT_EQ(tolvex(on_data({"project", "open", "shop"})).status, 0);
    // open-repo never consults the preferred browser.
    EXPECT_EQ(tolvex(on_data({"project", "open-repo", "blog"})).status, 0);
    // In order: the default opener, --browser, the preferred browser, and open-repo going back to
    // xdg-open although the preference is still set.
    EXPECT_EQ(opened(), "xdg-open https://shop.test\nmy-browser https://shop.test\nmy-browser https://shop.test\n"
                        "xdg-open https://example.com/acme/blog\n");

    auto json = tolvex(on_data({"--json", "project", "open", "shop"}));
    EXPECT_EQ(json.out, "{\n  \"url\": \"https://shop.test\"\n}\n");
    auto repo_json = tolvex(on_data({"--json", "project", "open-repo", "blog"}));
    EXPECT_EQ(repo_json.out, "{\n  \"url\": \"https://example.com/acme/blog\"\n}\n");

    record_opener("broken-browser", 3);
    auto failed = tolvex(on_data({"project", "open", "shop", "--browser", "broken-browser"}));
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.err, "Error: Failed to open https://shop.test: broken-browser exited with status 3\n");
    // No script of this name exists, so the lookup on PATH fails and the message differs from that
    // of a browser that started and exited with an error.
    auto absent = tolvex(on_data({"project", "open", "shop", "--browser", "no-such-browser-here"}));
    EXPECT_EQ(absent.status, 1);
    EXPECT_EQ(absent.err, "Error: Failed to open https://shop.test: the browser \"no-such-browser-here\" was not "
                          "found\n");
    // The desktop's opener failing says how; where there is no display,
    // also that this is why.
    answer("get_settings", json::write<json::Value>(settings::AppSettings{}));
    // The settings had to be reset first: with my-browser still preferred, the failing xdg-open
    // would not be called at all.
    record_opener("xdg-open", 4);
    const std::string exited = "Error: Failed to open https://shop.test: xdg-open exited with status 4";
    // Unset and empty variables both count as no display, and either variable with a value is
    // enough to drop the hint.
    const struct {
        std::map<std::string, std::string> display;
        std::string err;
    } displays[] = {
        {{}, exited + " — there is no graphical display here (neither DISPLAY nor WAYLAND_DISPLAY is set); open "
                      "the address in a browser yourself\n"},
        {{{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}},
         exited + " — there is no graphical display here (neither DISPLAY nor WAYLAND_DISPLAY is set); open "
                  "the address in a browser yourself\n"},
        {{{"DISPLAY", ":0"}}, exited + "\n"},
        {{{"WAYLAND_DISPLAY", "wayland-0"}}, exited + "\n"},
    };
    for (const auto& d : displays) {
        RunOptions with_display;
        with_display.env = env();
        // Both variables are removed before a row's own are added, so the desktop or terminal
        // running the tests cannot influence the result.
        with_display.env.erase("DISPLAY");
        with_display.env.erase("WAYLAND_DISPLAY");
        for (const auto& [key, value] : d.display) {
            with_display.env[key] = value;
        }
        auto headless = cli::testing::run_tolvex(on_data({"project", "open", "shop"}), with_display);
        EXPECT_EQ(headless.status, 1);
        // The size printed on failure helps to tell the rows apart: 0 for unset, 2 for both empty,
        // 1 for a single display.
        EXPECT_EQ(headless.err, d.err) << d.display.size();
    }
    record_opener("xdg-open", 0);
    // Without any opener on PATH the command says what is missing.
    RunOptions bare_path;
    bare_path.env = env();
    // PATH is replaced, not extended, so neither the recording scripts nor an xdg-open installed
    // on the machine can be found.
    bare_path.env["PATH"] = (root_ / "empty-bin").string();
    fs::create_directories(root_ / "empty-bin");
    auto no_opener = cli::testing::run_tolvex(on_data({"project", "open", "shop"}), bare_path);
    EXPECT_EQ(no_opener.status, 1);
    EXPECT_EQ(no_opener.err, "Error: Failed to open https://shop.test: no opener found (xdg-open is not installed); "
                             "install xdg-utils or name a browser with --browser\n");

    // A browser that stays open until its user closes it does not hold the
    // command: it is started detached and left running.
    const auto lingering = root_ / "bin" / "lingering-browser";
    // `exec` keeps the shell's process id, so the number written is that of the sleep itself and
    // killing it leaves no child behind. If the test stops early, the process still ends by itself
    // after 30 seconds.
    std::ofstream(lingering) << "#!/bin/sh\necho $$ > " << (root_ / "browser.pid").string() << "\nexec sleep 30\n";
    fs::permissions(lingering, fs::perms::owner_all);
    const auto began = std::chrono::steady_clock::now();
    auto lasting = tolvex(on_data({"project", "open", "shop", "--browser", "lingering-browser"}));
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(lasting.status, 0) << lasting.err;
    EXPECT_EQ(lasting.out, kGreenOk + " Opened " + bolded("https://shop.test") + "\n");
    // The limit lies well under the browser's 30 seconds: a command that waited for it to close
    // would exceed 10.
    EXPECT_LT(took, 10s);
    long browser_pid = 0;
    // The detached script may not have written its id yet, so the file is opened afresh on each
    // try until it holds a number.
    EXPECT_TRUE(eventually([&] { return (std::ifstream(root_ / "browser.pid") >> browser_pid) && browser_pid > 1; }));
    // Signalling 0 would hit the test's own process group and 1 is init, so a pid that was not
    // read properly must not get as far as kill.
    if (browser_pid > 1) {
        EXPECT_TRUE(alive(static_cast<pid_t>(browser_pid)));
        ::kill(static_cast<pid_t>(browser_pid), SIGKILL);
    }

    // Shop is missing from running_projects, which SetUp answers with an empty list, and only blog
    // was given a git remote.
    const std::vector<std::pair<std::vector<std::string>, std::string>> refused{
        {{"project", "open", "shop", "--localhost"},
         "Error: Project \"shop\" is not running. Start it first with: tolvex start shop\n"},
        {{"project", "open-repo", "shop"},
         "Error: Project \"shop\" has no git remote configured. Try `tolvex project refresh shop`.\n"},
    };
    for (const auto& [args, err] : refused) {
        auto ran = tolvex(on_data(args));
        EXPECT_EQ(ran.status, 1);
        EXPECT_EQ(ran.err, err);
    }
    // No address: nothing serves the stopped project's name.
    answer("get_project", view_value(shop_, ""));
    EXPECT_EQ(tolvex(on_data({"project", "open", "shop"})).err,
              "Error: Project \"shop\" is not running. Start it first with: tolvex start shop\n");
    // A null view differs from a view with an empty address: the first cannot be resolved at all,
    // the second means the project is stopped.
    answer("get_project", nullptr);
    EXPECT_EQ(tolvex(on_data({"project", "open", "shop"})).err,
              "Error: Could not resolve a URL for project \"shop\".\n");

    app::RunningProjectInfo running;
    running.project_id = nid(1);
    // Listed but without a port: the project counts as running, yet there is no address to open.
    answer("running_projects", json::write<json::Value>(std::vector{running}));
    EXPECT_EQ(tolvex(on_data({"project", "open", "shop", "--localhost"})).err,
              "Error: Port for \"shop\" is not yet verified. The dev server may still be starting.\n");
    running.port = 5173;
    running.upstream_https = true;
    answer("running_projects", json::write<json::Value>(std::vector{running}));
    EXPECT_EQ(tolvex(on_data({"--json", "project", "open", "shop", "--localhost"})).out,
              "{\n  \"url\": \"https://localhost:5173\"\n}\n");
}

} // namespace tolvex::e2e::project_cmd
