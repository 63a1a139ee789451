// `tolvex logs` against a real daemon, the way a user meets it: a project
// added and started through the built program, its lines read back, a
// follow that sees a line printed after it began, the dev server crashing
// and the failure snapshot listed and read, then the project stopped and
// removed. The project is a plain Node.js server that prints what a marker
// file asks it to and exits with status 3 when a crash marker appears.

#include "project_fixture.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <signal.h>
#include <sys/wait.h>

namespace tolvex::e2e {
namespace {

class LogsDaemonE2e : public ProjectsDaemonE2e {
protected:
    void SetUp() override {
        DaemonE2e::SetUp();
        install_fixture_node();
        project_dir_ = root_ / "crashy";
        fs::create_directories(project_dir_);
        std::ofstream(project_dir_ / "package.json") << R"({"name": "crashy", "scripts": {"dev": "node server.js"}})";
        // Every 50 ms: a "say" file is printed (and removed); a "crash" file
        // is removed, announced on standard error and ends the server.
        std::ofstream(project_dir_ / "server.js")
            << "const fs = require('fs');\n"
               "const port = Number(process.env.PORT);\n"
               "setInterval(() => {\n"
               "  try { console.log(fs.readFileSync('say', 'utf8').trim()); fs.unlinkSync('say'); } catch {}\n"
               "  if (fs.existsSync('crash')) {\n"
               "    fs.unlinkSync('crash');\n"
               "    console.error('crashing on purpose');\n"
               "    setTimeout(() => process.exit(3), 100);\n"
               "  }\n"
               "}, 50);\n"
               "require('http').createServer((q, s) => s.end('ok')).listen(port, '127.0.0.1', () =>\n"
               "  console.log(`listening on http://127.0.0.1:${port}`));\n";
    }

    // Has the server print `text` (written whole, then renamed into place).
    void say(const std::string& text) const {
        std::ofstream(project_dir_ / "say.tmp") << text << "\n";
        fs::rename(project_dir_ / "say.tmp", project_dir_ / "say");
    }

    std::string logs_text(std::vector<std::string> args) {
        auto ran = tolvex(on_data(std::move(args)));
        EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
        return ran.out;
    }

    fs::path project_dir_;
};

TEST_F(LogsDaemonE2e, AProjectsLinesFollowAndCrashSnapshotThroughTheCommands) {
    auto daemon = run_offline_daemon();
    ASSERT_TRUE(answering()) << daemon->err();

    auto added = tolvex(on_data({"project", "add", project_dir_.string()}));
    ASSERT_EQ(added.status, 0) << added.out << added.err;
    auto started = tolvex(on_data({"start", "crashy"}));
    ASSERT_EQ(started.status, 0) << started.out << started.err;
    auto status = tolvex(on_data({"status"}));
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_NE(status.out.find("crashy"), std::string::npos) << status.out;

    // The lines the dev server printed, as text and as JSON.
    say("first words");
    EXPECT_TRUE(eventually([&] { return logs_text({"logs", "crashy"}).find("| first words\n") != std::string::npos; }))
        << logs_text({"logs", "crashy"});
    EXPECT_NE(logs_text({"logs", "crashy"}).find("listening on http://127.0.0.1:"), std::string::npos);
    EXPECT_NE(logs_text({"logs", "--search", "FIRST WORDS"}).find("| first words\n"), std::string::npos);
    const auto json = nlohmann::json::parse(logs_text({"--json", "logs", "crashy"}), nullptr, false);
    ASSERT_TRUE(json.is_array()) << json.dump();
    const auto said = std::find_if(json.begin(), json.end(), [](const auto& e) { return e["message"] == "first words"; });
    ASSERT_NE(said, json.end()) << json.dump();
    EXPECT_EQ((*said)["stream"], "Stdout");
    EXPECT_TRUE((*said)["project_id"].is_string());

    // Tolvex's own lines about the project (its start, the process's pid)
    // go on the standard-error stream; informational ones are shown plain,
    // not in the error colour.
    const auto plain = logs_text({"logs", "crashy"});
    EXPECT_TRUE(std::regex_search(plain, std::regex("\\| Process started \\(pid=[0-9]+\\)\n"))) << plain;
    std::size_t own_info = 0;
    for (const auto& entry : json) {
        if (entry["origin"] == "Tolvex" && entry["level"] == "Info") {
            ++own_info;
            EXPECT_EQ(entry["stream"], "Stderr") << entry.dump();
            EXPECT_NE(plain.find("| " + entry["message"].get<std::string>() + "\n"), std::string::npos)
                << entry.dump() << "\n" << plain;
        }
    }
    EXPECT_GT(own_info, 0u) << json.dump();

    // A follow prints its backlog, then what the server prints from then on.
    RunOptions options;
    options.env = env();
    const auto follow_out = root_ / "follow.out";
    const pid_t follow =
        cli::testing::spawn_tolvex(on_data({"logs", "-f", "crashy"}), options, follow_out, root_ / "follow.err");
    const bool backlog = eventually([&] { return slurp(follow_out).find("| first words\n") != std::string::npos; });
    // The live stream subscribes right after the backlog: lines said before
    // it did are not shown, so speak until one is.
    bool live = false;
    for (int tick = 0; backlog && !live && tick < 60; ++tick) {
        const std::string line = fmt::format("live tick {}", tick);
        say(line);
        live = eventually([&] { return slurp(follow_out).find("| " + line + "\n") != std::string::npos; }, 2s);
    }
    ::kill(follow, SIGINT);
    int follow_status = 0;
    ::waitpid(follow, &follow_status, 0);
    EXPECT_TRUE(backlog && live) << slurp(follow_out) << slurp(root_ / "follow.err");

    // The crash: the registry records the failure with a snapshot of the
    // log, then starts the server again.
    std::ofstream(project_dir_ / "crash") << "now\n";
    nlohmann::json snapshots;
    ASSERT_TRUE(eventually([&] {
        snapshots = nlohmann::json::parse(logs_text({"--json", "logs", "snapshots", "crashy"}), nullptr, false);
        return snapshots.is_array() && !snapshots.empty();
    }, 120s)) << snapshots.dump() << daemon->err();
    ASSERT_EQ(snapshots.size(), 1u) << snapshots.dump();
    EXPECT_EQ(snapshots[0]["failure_kind"], "Crashed") << snapshots.dump();
    const std::string snapshot_id = snapshots[0]["snapshot_id"];
    const auto table = logs_text({"logs", "snapshots"});
    EXPECT_NE(table.find(snapshot_id.substr(0, 4)), std::string::npos) << table;
    EXPECT_NE(table.find("crashy"), std::string::npos) << table;
    EXPECT_NE(table.find("Crashed"), std::string::npos) << table;

    // The failure record names the snapshot by the same time the listing
    // gives it, so a link by the record's time finds it.
    const auto detail = nlohmann::json::parse(logs_text({"--json", "status", "crashy"}), nullptr, false);
    ASSERT_TRUE(detail.is_object() && detail["id"].is_string()) << detail.dump();
    auto ask = request("list_failures");
    ask["params"] = {{"unit_id", detail["id"]}};
    const auto failures = rpc(socket(), ask);
    std::string recorded;
    for (const auto& row : failures.value("result", nlohmann::json::array())) {
        const auto failure = row.value("failure", nlohmann::json::object());
        if (failure.contains("log_snapshot") && failure["log_snapshot"].is_object()) {
            recorded = failure["log_snapshot"].value("captured_at", "");
        }
    }
    ASSERT_FALSE(recorded.empty()) << failures.dump();
    EXPECT_EQ(UtcTime::parse_rfc3339(recorded).value(),
              UtcTime::parse_rfc3339(snapshots[0]["captured_at"].get<std::string>()).value())
        << failures.dump() << snapshots.dump();
    auto linked = tolvex(on_data({"logs", "--snapshot", "project:crashy:" + recorded}));
    EXPECT_EQ(linked.status, 0) << linked.out << linked.err;
    EXPECT_NE(linked.out.find("crashing on purpose"), std::string::npos) << linked.out;

    const auto kept = logs_text({"logs", "--snapshot", snapshot_id.substr(0, 8)});
    // Standard error is shown in red.
    EXPECT_NE(kept.find("| crashing on purpose\n"), std::string::npos) << kept;
    EXPECT_NE(kept.find("| first words\n"), std::string::npos) << kept;
    const auto kept_json = nlohmann::json::parse(logs_text({"--json", "logs", "--snapshot", snapshot_id}), nullptr, false);
    ASSERT_TRUE(kept_json.is_array()) << kept_json.dump();
    const auto crashed = std::find_if(kept_json.begin(), kept_json.end(),
                                      [](const auto& e) { return e["message"] == "crashing on purpose"; });
    ASSERT_NE(crashed, kept_json.end()) << kept_json.dump();
    EXPECT_EQ((*crashed)["stream"], "Stderr");

    // Back up after the crash, then stopped and removed.
    ASSERT_TRUE(eventually([&] {
        say("after the crash");
        return logs_text({"logs", "crashy"}).find("| after the crash\n") != std::string::npos;
    }, 120s)) << logs_text({"logs", "crashy"});
    auto stopped = tolvex(on_data({"stop", "crashy"}));
    EXPECT_EQ(stopped.status, 0) << stopped.out << stopped.err;
    auto removed = tolvex(on_data({"project", "remove", "crashy", "--yes"}));
    EXPECT_EQ(removed.status, 0) << removed.out << removed.err;
    auto listed = tolvex(on_data({"project", "list"}));
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out.find("crashy"), std::string::npos) << listed.out;
}

// The cached Vite app through the same commands: started to ready, its
// banner read back and followed live across a restart, then stopped and
// removed again.
TEST_F(LogsDaemonE2e, TheCachedViteAppIsStartedFollowedStoppedAndRemoved) {
    const auto app = root_ / "shop";
    copy_vite_app(app);
    auto daemon = run_offline_daemon();
    ASSERT_TRUE(answering()) << daemon->err();

    auto added = tolvex(on_data({"project", "add", app.string()}));
    ASSERT_EQ(added.status, 0) << added.out << added.err;
    const auto projects = nlohmann::json::parse(logs_text({"--json", "project", "list"}), nullptr, false);
    ASSERT_TRUE(projects.is_array() && projects.size() == 1) << projects.dump();
    const std::string name = projects[0]["name"];

    auto started = tolvex(on_data({"start", name}));
    ASSERT_EQ(started.status, 0) << started.out << started.err;
    std::string detail;
    const auto running = [&] {
        detail = logs_text({"--json", "status", name});
        const auto parsed = nlohmann::json::parse(detail, nullptr, false);
        return parsed.is_object() && parsed.value("state", "") == "running";
    };
    ASSERT_TRUE(eventually(running, 120s)) << detail << started.out << started.err;
    EXPECT_NE(logs_text({"logs", name}).find("Local:"), std::string::npos);

    // A follow prints Vite's banner from its backlog; once it is following,
    // a restart prints it again, live.
    RunOptions options;
    options.env = env();
    const auto follow_out = root_ / "vite-follow.out";
    const pid_t follow =
        cli::testing::spawn_tolvex(on_data({"logs", "-f", name}), options, follow_out, root_ / "vite-follow.err");
    struct EndFollow {
        pid_t pid;
        ~EndFollow() {
            if (::kill(pid, SIGINT) == 0) {
                ::waitpid(pid, nullptr, 0);
            }
        }
    } end_follow{follow};
    const auto banners = [&] {
        const std::string text = slurp(follow_out);
        std::size_t count = 0;
        for (auto at = text.find("Local:"); at != std::string::npos; at = text.find("Local:", at + 1)) {
            ++count;
        }
        return count;
    };
    ASSERT_TRUE(eventually([&] { return banners() == 1; })) << slurp(follow_out) << slurp(root_ / "vite-follow.err");
    auto restarted = tolvex(on_data({"restart", name}));
    ASSERT_EQ(restarted.status, 0) << restarted.out << restarted.err;
    EXPECT_TRUE(eventually([&] { return banners() == 2; }, 120s))
        << slurp(follow_out) << slurp(root_ / "vite-follow.err");
    EXPECT_TRUE(eventually(running, 120s)) << detail;

    auto stopped = tolvex(on_data({"stop", name}));
    EXPECT_EQ(stopped.status, 0) << stopped.out << stopped.err;
    auto removed = tolvex(on_data({"project", "remove", name, "--yes"}));
    EXPECT_EQ(removed.status, 0) << removed.out << removed.err;
    EXPECT_EQ(logs_text({"project", "list"}).find(name), std::string::npos);
}

// Every path below the data directory, relative to it.
std::set<std::string> tree_of(const fs::path& dir) {
    std::set<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it); it.increment(ec)) {
        out.insert(fs::relative(it->path(), dir).string());
    }
    return out;
}

// Whether a listed path is an atomic write's temporary (".NAME.PID-N.tmp",
// renamed over NAME once written and synced).
bool is_write_in_flight(const std::string& path) {
    const std::string name = fs::path(path).filename().string();
    return name.starts_with('.') && name.ends_with(".tmp");
}

// The same once it holds still: a file being replaced is written beside its
// target and renamed over it, and on a busy machine its sync can take a
// while. A listing counts once two of them 200 ms apart agree and hold no
// such temporary; a file left behind, a temporary among them, stays and is
// listed after the last try.
std::set<std::string> settled_tree_of(const fs::path& dir) {
    auto last = tree_of(dir);
    for (int i = 0; i < 150; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        auto now = tree_of(dir);
        const bool settled = now == last && std::none_of(now.begin(), now.end(), is_write_in_flight);
        last = std::move(now);
        if (settled) {
            break;
        }
    }
    return last;
}

// A project added then removed, and a stack created then deleted, take
// their logs with them: the data directory holds the same paths as before,
// also once the last lines of both have had time to reach the disk, and the
// log of all units never mentions them again.
TEST_F(LogsDaemonE2e, RemovingAProjectAndDeletingAStackLeaveTheDataDirectoryAsItWas) {
    auto daemon = run_offline_daemon();
    ASSERT_TRUE(answering()) << daemon->err();
    // Files the first add or stack creates and that stay by design (the
    // registry documents, empty again afterwards) are made by a first round.
    ASSERT_EQ(tolvex(on_data({"project", "add", project_dir_.string()})).status, 0);
    ASSERT_EQ(tolvex(on_data({"project", "remove", "crashy", "--yes"})).status, 0);
    ASSERT_EQ(tolvex(on_data({"stack", "create", "warmup"})).status, 0);
    ASSERT_EQ(tolvex(on_data({"stack", "delete", "warmup"})).status, 0);
    (void)logs_text({"logs"});
    std::this_thread::sleep_for(500ms);
    const auto before = settled_tree_of(data_);

    for (int round = 0; round < 3; ++round) {
        auto added = tolvex(on_data({"project", "add", project_dir_.string()}));
        ASSERT_EQ(added.status, 0) << added.out << added.err;
        auto created = tolvex(on_data({"stack", "create", "web"}));
        ASSERT_EQ(created.status, 0) << created.out << created.err;
        auto removed = tolvex(on_data({"project", "remove", "crashy", "--yes"}));
        ASSERT_EQ(removed.status, 0) << removed.out << removed.err;
        auto deleted = tolvex(on_data({"stack", "delete", "web"}));
        ASSERT_EQ(deleted.status, 0) << deleted.out << deleted.err;
    }
    // Reading the log flushes what the writer holds; the pause lets a line
    // still on its way land.
    (void)logs_text({"logs"});
    std::this_thread::sleep_for(500ms);
    const auto all = logs_text({"logs"});
    const auto after = settled_tree_of(data_);

    std::vector<std::string> left, lost;
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(left));
    std::set_difference(before.begin(), before.end(), after.begin(), after.end(), std::back_inserter(lost));
    EXPECT_EQ(left, std::vector<std::string>{});
    EXPECT_EQ(lost, std::vector<std::string>{});
    // The reverse proxy's own lines name the routes it was given, the
    // removed project's host among them; they are the proxy's, not the
    // project's.
    std::string projects_lines;
    std::istringstream lines(all);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("] caddy ") == std::string::npos) {
            projects_lines += line + "\n";
        }
    }
    EXPECT_EQ(projects_lines.find("crashy"), std::string::npos) << all;
    EXPECT_EQ(all.find("Unregistered"), std::string::npos) << all;
}


// A dev server whose own child left its process group keeps the output
// pipe open after the project is stopped: what that child prints once the
// project is removed goes nowhere, and the removed project's log directory
// does not come back.
TEST_F(LogsDaemonE2e, ALingeringDescendantDoesNotBringARemovedProjectsLogsBack) {
    const auto app = root_ / "lingering";
    fs::create_directories(app);
    std::ofstream(app / "package.json") << R"({"name": "lingering", "scripts": {"dev": "node server.js"}})";
    const auto pid_file = root_ / "descendant.pid";
    std::ofstream(app / "server.js")
        << "const port = Number(process.env.PORT);\n"
           "const d = require('child_process').spawn('sh', ['-c', 'while :; do echo still here; sleep 0.1; done'],\n"
           "  {stdio: 'inherit', detached: true});\n"
           "require('fs').writeFileSync('" << pid_file.string() << "', String(d.pid));\n"
           "require('http').createServer((q, s) => s.end('ok')).listen(port, '127.0.0.1', () =>\n"
           "  console.log(`listening on http://127.0.0.1:${port}`));\n";
    struct EndDescendant {
        fs::path pid_file;
        ~EndDescendant() {
            std::ifstream in(pid_file);
            pid_t pid = 0;
            if (in >> pid && pid > 0) {
                ::kill(-pid, SIGKILL);
            }
        }
    } end_descendant{pid_file};

    auto daemon = run_offline_daemon();
    ASSERT_TRUE(answering()) << daemon->err();
    ASSERT_EQ(tolvex(on_data({"project", "add", app.string()})).status, 0);
    const auto projects = nlohmann::json::parse(logs_text({"--json", "project", "list"}), nullptr, false);
    ASSERT_TRUE(projects.is_array() && projects.size() == 1) << projects.dump();
    const std::string id = projects[0]["id"];
    auto started = tolvex(on_data({"start", "lingering"}));
    ASSERT_EQ(started.status, 0) << started.out << started.err;
    ASSERT_TRUE(eventually([&] { return logs_text({"logs", "lingering"}).find("| still here\n") != std::string::npos; },
                           120s))
        << logs_text({"logs", "lingering"});

    auto stopped = tolvex(on_data({"stop", "lingering"}));
    ASSERT_EQ(stopped.status, 0) << stopped.out << stopped.err;
    auto removed = tolvex(on_data({"project", "remove", "lingering", "--yes"}));
    ASSERT_EQ(removed.status, 0) << removed.out << removed.err;
    // The descendant prints ten lines a second: a second and a flush later,
    // any of them that was stored would be on disk.
    std::this_thread::sleep_for(1s);
    const auto all = logs_text({"logs"});
    std::vector<std::string> of_project;
    for (const auto& path : tree_of(data_)) {
        if (path.find(id) != std::string::npos) {
            of_project.push_back(path);
        }
    }
    EXPECT_EQ(of_project, std::vector<std::string>{});
    EXPECT_EQ(all.find("still here"), std::string::npos) << all;
}

} // namespace
} // namespace tolvex::e2e
