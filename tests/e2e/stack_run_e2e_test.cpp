// Stacks of real projects through the built program and a real daemon: a
// stack's state is what its members do after the daemon restarts, is killed
// or brings everything down; a stack holding a running project restarts
// cleanly every time; a member removed from a running stack is no longer
// kept running by it.

#include "project_fixture.hpp"

#include <signal.h>

#include <functional>

namespace tolvex::e2e {
namespace {

class StackRunE2e : public ProjectsDaemonE2e {
protected:
    void SetUp() override {
        DaemonE2e::SetUp();
        install_fixture_node();
        projects::ProjectRegistry registry;
        for (const std::string name : {"a", "b"}) {
            write_node_server(root_ / name, name, name);
            members_.emplace_back(register_project(registry, root_ / name, name, "generic-node").id, name);
        }
        fs::create_directories(data_);
        ASSERT_TRUE(registry.save(data_ / "projects.json"));
    }

    // Runs `args` and fails the test unless it exits 0.
    Ran ok(const std::vector<std::string>& args) {
        Ran ran = tolvex(on_data(args));
        std::string command;
        for (const auto& word : args) {
            command += " " + word;
        }
        EXPECT_EQ(ran.status, 0) << command << ": " << ran.out << ran.err;
        return ran;
    }

    // How many of the stack's members `stack list --json` counts as running.
    int listed_running(const std::string& stack) {
        const Ran listed = tolvex(on_data({"--json", "stack", "list"}));
        const auto rows = nlohmann::json::parse(listed.out, nullptr, false);
        for (const auto& row : rows.is_array() ? rows : nlohmann::json::array()) {
            if (row.value("name", "") == stack) {
                return row["aggregate"]["running"].get<int>();
            }
        }
        ADD_FAILURE() << "no stack " << stack << " in " << listed.out;
        return -1;
    }

    // Every member's process, its listing and its unit agree, and run (or
    // do not) as `running` says; `stack list` counts the same.
    void expect_members(bool running, const std::string& when) {
        const auto seen = settled_all(members_);
        for (std::size_t i = 0; i < seen.size(); ++i) {
            EXPECT_EQ(seen[i].process_alive, running) << members_[i].second << " " << when << ": " << seen[i].describe();
            EXPECT_TRUE(seen[i].consistent()) << members_[i].second << " " << when << ": " << seen[i].describe();
        }
        EXPECT_EQ(listed_running("m"), running ? 2 : 0) << when;
    }

    std::vector<std::pair<Uuid, std::string>> members_;
};

// Whatever stopped the members (the daemon's orderly stop, a SIGKILL of the
// daemon, `down`), the next `stack start` starts every one of them.
TEST_F(StackRunE2e, StackStartStartsEveryMemberAfterTheDaemonRestartsOrDown) {
    ASSERT_TRUE(without_system_install());
    auto daemon = run_daemon();
    ASSERT_TRUE(answering()) << daemon->err();
    ok({"stack", "create", "m", "--member", "a", "--member", "b"});

    const std::vector<std::pair<std::string, std::function<void()>>> roads{
        {"daemon stop", [&] {
             ok({"daemon", "stop"});
             ASSERT_TRUE(daemon->wait_exit().has_value());
             daemon = run_daemon();
             ASSERT_TRUE(answering()) << daemon->err();
         }},
        {"kill -9 of the daemon", [&] {
             ASSERT_EQ(::kill(daemon->pid(), SIGKILL), 0);
             ASSERT_TRUE(daemon->wait_exit().has_value());
             daemon = run_daemon("daemon2.err");
             ASSERT_TRUE(answering()) << daemon->err();
         }},
        {"down", [&] { ok({"down"}); }},
    };
    for (const auto& [road, stop_everything] : roads) {
        SCOPED_TRACE(road);
        const Ran started = ok({"stack", "start", "m"});
        EXPECT_EQ(started.out.find("already running"), std::string::npos) << started.out;
        expect_members(true, "after stack start");
        stop_everything();
        expect_members(false, "after " + road);
    }
    const Ran started = ok({"stack", "start", "m"});
    EXPECT_EQ(started.out.find("already running"), std::string::npos) << started.out;
    expect_members(true, "after the last stack start");
    const Ran again = ok({"stack", "start", "m"});
    EXPECT_NE(again.out.find("already running"), std::string::npos) << again.out;
}

// The restart's stop of a project is reported to the registry once the
// restart's start may have begun: it never undoes that start.
TEST_F(StackRunE2e, StackRestartOfRunningProjectsAnswersOkEveryTime) {
    ASSERT_TRUE(without_system_install());
    auto daemon = run_daemon();
    ASSERT_TRUE(answering()) << daemon->err();
    ok({"stack", "create", "m", "--member", "a", "--member", "b"});
    ok({"stack", "start", "m"});
    for (int round = 1; round <= 20; ++round) {
        SCOPED_TRACE("restart " + std::to_string(round));
        const Ran restarted = ok({"stack", "restart", "m"});
        EXPECT_NE(restarted.out.find("restarted"), std::string::npos) << restarted.out;
        for (const auto& [id, name] : members_) {
            EXPECT_TRUE(unit_ready(id)) << name << ": " << unit_lifecycle(id).dump();
        }
    }
    expect_members(true, "after the restarts");
}

// `stack rm` lets go of the member: nobody else wanting it, it stops, and
// the stack's later stop has nothing of it to keep. Adding a member that is
// there already, or removing a unit that is not one, says so.
TEST_F(StackRunE2e, AMemberRemovedFromARunningStackIsNoLongerKeptRunningByIt) {
    ASSERT_TRUE(without_system_install());
    auto daemon = run_daemon();
    ASSERT_TRUE(answering()) << daemon->err();
    ok({"stack", "create", "m", "--member", "a", "--member", "b"});
    ok({"stack", "start", "m"});
    expect_members(true, "after stack start");

    const Ran added = ok({"stack", "add", "m", "b"});
    EXPECT_NE(added.out.find("is already a member of"), std::string::npos) << added.out;
    EXPECT_EQ(added.out.find("Added"), std::string::npos) << added.out;

    ok({"stack", "rm", "m", "a"});
    const Ran again = tolvex(on_data({"stack", "rm", "m", "a"}));
    EXPECT_EQ(again.status, 1) << again.out << again.err;
    EXPECT_NE(again.err.find("a is not a member of m"), std::string::npos) << again.err;

    ok({"stack", "stop", "m"});
    const auto seen = settled_all(members_);
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_FALSE(seen[i].process_alive) << members_[i].second << ": " << seen[i].describe();
        EXPECT_TRUE(seen[i].consistent()) << members_[i].second << ": " << seen[i].describe();
    }
}

} // namespace
} // namespace tolvex::e2e
