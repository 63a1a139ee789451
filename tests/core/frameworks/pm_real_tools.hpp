#pragma once

// Shared pieces of the tests that run real package managers: a tool run to
// its end, the active certificate bundle for a test, and the comparison of
// a lockfile reader's versions with what a manager itself lists.

#include "core/certs/certs.hpp"
#include "core/dependencies/lockfile.hpp"
#include "core/process/child.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tolvex::test {

// The active certificate bundle for the length of a test.
struct ActiveBundle {
    explicit ActiveBundle(std::filesystem::path path) { certs::set_active_bundle(std::move(path)); }
    ~ActiveBundle() { certs::set_active_bundle(std::nullopt); }
    ActiveBundle(const ActiveBundle&) = delete;
    ActiveBundle& operator=(const ActiveBundle&) = delete;
};

// Runs a tool to its end in `dir`; its standard output, or a failure that
// carries both outputs.
inline std::string run_tool(const std::pair<std::filesystem::path, std::vector<std::string>>& argv,
                            const std::map<std::string, std::string>& env, const std::filesystem::path& dir,
                            bool must_succeed = true) {
    using namespace std::chrono_literals;
    process::ChildCommand command;
    command.program = argv.first.string();
    command.args = argv.second;
    command.env = env;
    command.cwd = dir;
    process::RunLimits limits;
    limits.time_limit = 300s;
    limits.collect_stderr = true;
    auto run = process::run_to_completion_blocking(std::move(command), limits);
    if (!run) {
        ADD_FAILURE() << argv.first << ": " << run.error().display();
        return {};
    }
    if (must_succeed) {
        EXPECT_EQ(run->status.code, 0) << argv.first << " " << ::testing::PrintToString(argv.second) << "\n"
                                       << run->stdout_text << run->stderr_text;
    }
    return run->stdout_text;
}

// What a manager lists for a project: the version of each direct dependency,
// and every name@version it has installed anywhere in the tree.
struct ManagerListing {
    std::map<std::string, std::string> direct;
    std::set<std::string> installed;
};

inline void add_ls_json_nodes(const nlohmann::json& node, std::set<std::string>& out) {
    if (!node.is_object() || !node.contains("dependencies")) {
        return;
    }
    for (const auto& [name, dep] : node["dependencies"].items()) {
        if (dep.contains("version")) {
            out.insert(name + "@" + dep["version"].get<std::string>());
        }
        add_ls_json_nodes(dep, out);
    }
}

// What an npm or pnpm `ls --json` tree of one project lists.
inline ManagerListing ls_json_listing(const nlohmann::json& project) {
    ManagerListing listed;
    EXPECT_TRUE(project.contains("dependencies")) << project.dump();
    if (project.contains("dependencies")) {
        for (const auto& [name, dep] : project["dependencies"].items()) {
            listed.direct[name] = dep.value("version", "");
        }
    }
    add_ls_json_nodes(project, listed.installed);
    return listed;
}

// The reader's versions against a manager's own listing: every direct
// dependency has the listed version, and everything read that is installed
// is listed (a lockfile also names optional builds for other systems, which
// are not installed here).
inline void expect_reader_agrees(const dependencies::InstalledVersions& read, const ManagerListing& listed,
                                 const std::filesystem::path& project_dir) {
    EXPECT_FALSE(listed.direct.empty());
    for (const auto& [name, version] : listed.direct) {
        ASSERT_TRUE(read.contains(name)) << name;
        EXPECT_EQ(read.at(name), version) << name;
    }
    for (const auto& [name, version] : read) {
        if (!std::filesystem::exists(project_dir / "node_modules" / name)) {
            continue;
        }
        EXPECT_TRUE(listed.installed.contains(name + "@" + version)) << name << "@" << version;
    }
}

} // namespace tolvex::test
