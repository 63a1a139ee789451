// Changes of the settings and of a project's settings through the built
// program against a real daemon: two commands at once on different keys both
// take effect, and a hand edit of config.json that keeps the file's old
// modification time is not written over.

#include "project_fixture.hpp"

#include <sys/stat.h>
#include <sys/wait.h>

#include <string>
#include <utility>
#include <vector>

namespace tolvex::e2e {
namespace {

class SettingsChangesE2e : public ProjectsDaemonE2e {
protected:
    // Runs every command at once; each one's exit status and output.
    std::vector<Ran> at_once(const std::vector<std::vector<std::string>>& commands) {
        std::vector<pid_t> pids;
        for (std::size_t i = 0; i < commands.size(); ++i) {
            RunOptions options;
            options.env = env();
            pids.push_back(cli::testing::spawn_tolvex(on_data(commands[i]), std::move(options), out_path(i),
                                                      err_path(i)));
        }
        std::vector<Ran> ran;
        for (std::size_t i = 0; i < pids.size(); ++i) {
            int status = 0;
            while (::waitpid(pids[i], &status, 0) < 0) {
            }
            ran.push_back({WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), slurp(out_path(i)),
                           slurp(err_path(i))});
        }
        return ran;
    }
    fs::path out_path(std::size_t i) const { return root_ / ("out" + std::to_string(i)); }
    fs::path err_path(std::size_t i) const { return root_ / ("err" + std::to_string(i)); }

    nlohmann::json settings() const { return rpc(socket(), request("get_settings"))["result"]; }
    nlohmann::json project_settings(const std::string& name) const {
        const auto answer = rpc(socket(), request("list_projects"));
        for (const auto& project : answer["result"]) {
            if (project.value("name", "") == name) {
                return project["settings"];
            }
        }
        return nullptr;
    }
};

// An AI client and a terminal, or two terminals: each command changes one
// key, and neither undoes the other's, in every round.
TEST_F(SettingsChangesE2e, TwoCommandsAtOnceOnDifferentKeysBothTakeEffect) {
    auto daemon = run_offline_daemon();
    ASSERT_TRUE(answering()) << daemon->err();
    const fs::path app = root_ / "app";
    fs::create_directories(app);
    std::ofstream(app / "package.json") << R"({"name": "app", "scripts": {"dev": "node s.js"}})";
    const auto added = tolvex(on_data({"project", "add", app.string()}));
    ASSERT_EQ(added.status, 0) << added.out << added.err;

    int lost = 0;
    for (int round = 0; round < 100; ++round) {
        const std::string port = std::to_string(20000 + round * 10);
        const std::string manager = round % 2 == 0 ? "pnpm" : "npm";
        const std::string auto_start = round % 2 == 0 ? "true" : "false";
        const std::string command = "node s" + std::to_string(round) + ".js";
        const auto ran = at_once({{"settings", "set", "port-range-start", port},
                                  {"settings", "set", "default-package-manager", manager},
                                  {"project", "set", "app", "auto-start", auto_start},
                                  {"project", "set", "app", "dev-command", command}});
        for (const Ran& one : ran) {
            ASSERT_EQ(one.status, 0) << "round " << round << ": " << one.out << one.err;
        }
        const auto now = settings();
        const auto project = project_settings("app");
        const bool kept = now.value("port_range_start", 0) == std::stoi(port) &&
                          now.value("default_package_manager", "") == manager &&
                          project.value("auto_start", round % 2 != 0) == (round % 2 == 0) &&
                          project.value("custom_dev_command", "") == command;
        if (!kept) {
            ++lost;
            ADD_FAILURE() << "round " << round << ": asked port " << port << ", " << manager << ", auto-start "
                          << auto_start << ", \"" << command << "\"; kept " << now.dump() << " and "
                          << project.dump();
        }
    }
    EXPECT_EQ(lost, 0);
}

// A restore from a backup, `cp -p`, `rsync -t` or `touch -r` puts the old
// modification time back on new content: the edit (here of the same size,
// so only the content tells) survives the daemon's next save, for
// config.json and for projects.json.
TEST_F(SettingsChangesE2e, AHandEditThatKeepsTheOldTimeSurvivesTheNextSave) {
    auto daemon = run_offline_daemon();
    ASSERT_TRUE(answering()) << daemon->err();
    const fs::path app = root_ / "app";
    fs::create_directories(app);
    std::ofstream(app / "package.json") << R"({"name": "app", "scripts": {"dev": "node s.js"}})";
    ASSERT_EQ(tolvex(on_data({"project", "add", app.string()})).status, 0);
    ASSERT_EQ(tolvex(on_data({"settings", "set", "port-range-start", "21000"})).status, 0);
    ASSERT_EQ(tolvex(on_data({"project", "set", "app", "dev-command", "node aaaa.js"})).status, 0);

    // Replaces `from` by `to` (the same length) and puts the old times back.
    const auto edit_keeping_time = [](const fs::path& file, const std::string& from, const std::string& to) {
        struct stat before {};
        ASSERT_EQ(::stat(file.c_str(), &before), 0);
        std::string text = slurp(file);
        const auto at = text.find(from);
        ASSERT_NE(at, std::string::npos) << text;
        text.replace(at, from.size(), to);
        std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
        const timespec times[2] = {before.st_atim, before.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
        struct stat after {};
        ASSERT_EQ(::stat(file.c_str(), &after), 0);
        ASSERT_EQ(after.st_size, before.st_size);
        ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
        ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    };
    edit_keeping_time(data_ / "config.json", "\"port_range_start\": 21000", "\"port_range_start\": 24680");
    edit_keeping_time(data_ / "projects.json", "node aaaa.js", "node bbbb.js");

    const auto set = tolvex(on_data({"settings", "set", "default-package-manager", "npm"}));
    ASSERT_EQ(set.status, 0) << set.out << set.err;
    const auto project_set = tolvex(on_data({"project", "set", "app", "auto-start", "true"}));
    ASSERT_EQ(project_set.status, 0) << project_set.out << project_set.err;

    const auto config = nlohmann::json::parse(slurp(data_ / "config.json"))["data"];
    EXPECT_EQ(config.value("port_range_start", 0), 24680) << config.dump();
    EXPECT_EQ(config.value("default_package_manager", ""), "npm") << config.dump();
    const auto project = project_settings("app");
    EXPECT_EQ(project.value("custom_dev_command", ""), "node bbbb.js") << project.dump();
    EXPECT_EQ(project.value("auto_start", false), true) << project.dump();
    EXPECT_NE(slurp(data_ / "projects.json").find("node bbbb.js"), std::string::npos);
}

} // namespace
} // namespace tolvex::e2e
