// Stacks of real projects through the built program and a real daemon: a
// stack's state is what its members do after the daemon restarts, is killed
// or brings everything down; a stack holding a running project restarts
// cleanly every time; a member removed from a running stack is no longer
// kept running by it.

#include "project_fixture.hpp"

#include "core/services/registry.hpp"
#include "support/free_port.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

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

    // b becomes a server that listens only once `gate` exists: its start
    // stays under way, with its process running, for as long as the test
    // wants.
    fs::path gate_b() {
        const fs::path gate = root_ / "go-b";
        fs::remove(gate);
        std::ofstream(root_ / "b" / "server.js")
            << "const fs = require('fs');\n"
               "const port = Number(process.env.PORT);\n"
               "const wait = () => fs.existsSync('"
            << gate.string()
            << "') ? require('http').createServer((q, s) => s.end('b')).listen(port, '127.0.0.1')\n"
               "                                  : setTimeout(wait, 50);\n"
               "wait();\n";
        return gate;
    }

    // `args` run in the background; its exit status and standard error
    // once it ends (none after a minute).
    struct Background {
        pid_t pid = -1;
        fs::path err;
        std::optional<int> wait() const { return exit_status_within(pid, 60s); }
    };
    Background in_background(const std::vector<std::string>& args, const std::string& name) {
        RunOptions options;
        options.env = env();
        const fs::path err = root_ / (name + ".err");
        return Background{cli::testing::spawn_tolvex(on_data(args), std::move(options), root_ / (name + ".out"), err),
                          err};
    }

    // Runs each of `commands` on a daemon of its own, stopped afterwards.
    void set_up_with(const std::vector<std::vector<std::string>>& commands) {
        auto daemon = run_daemon("setup.err");
        ASSERT_TRUE(answering()) << daemon->err();
        for (const auto& command : commands) {
            ok(command);
        }
        ok({"daemon", "stop"});
        ASSERT_TRUE(daemon->wait_exit().has_value());
    }

    // b's unit is starting and its dev server runs.
    bool b_starting() {
        const auto lifecycle = unit_lifecycle(members_[1].first);
        return lifecycle.is_object() && lifecycle.contains("Active") && lifecycle["Active"]["phase"] == "Starting" &&
               observe(members_[1].first, "b").process_alive;
    }

    // The unit's last recorded failure, null when it has none.
    nlohmann::json last_failure(const Uuid& id) {
        auto listed = rpc(socket(), request("list_units"));
        for (const auto& row : listed.value("result", nlohmann::json::array())) {
            if (row["unit"]["id"] == id.to_string()) {
                return row["unit"].value("last_failure", nlohmann::json());
            }
        }
        return {};
    }

    // One tool call in a session of the built program's MCP server: the
    // tool's result parsed from its text, null on an error.
    nlohmann::json mcp_tool(const std::string& tool, const nlohmann::json& arguments) {
        const fs::path session = root_ / "mcp-session.jsonl";
        std::ofstream(session)
            << R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
            << "\n"
            << nlohmann::json{{"jsonrpc", "2.0"},
                              {"id", 2},
                              {"method", "tools/call"},
                              {"params", {{"name", tool}, {"arguments", arguments}}}}
                   .dump()
            << "\n";
        RunOptions options;
        options.env = env();
        options.stdin_path = session;
        const auto served = cli::testing::run_tolvex(on_data({"mcp"}), options);
        std::istringstream lines(served.out);
        for (std::string line; std::getline(lines, line);) {
            auto answer = nlohmann::json::parse(line, nullptr, false);
            if (answer.is_object() && answer.value("id", 0) == 2) {
                const auto& result = answer.value("result", nlohmann::json::object());
                if (result.value("isError", true)) {
                    ADD_FAILURE() << tool << ": " << line;
                    return nullptr;
                }
                return nlohmann::json::parse(result["content"][0].value("text", ""), nullptr, false);
            }
        }
        ADD_FAILURE() << tool << ": no answer: " << served.out << served.err;
        return nullptr;
    }

    // Each project's state word as `project list`, `status --json` and MCP
    // `project_list` give it, read in one round, with the port MCP gives.
    struct Views {
        std::map<std::string, std::string> project_list, status, mcp;
        std::map<std::string, nlohmann::json> mcp_port;
    };
    Views views() {
        Views seen;
        std::istringstream table(strip_ansi(ok({"project", "list"}).out));
        for (std::string line; std::getline(table, line);) {
            std::istringstream words(line);
            std::vector<std::string> columns;
            for (std::string word; words >> word;) {
                columns.push_back(word);
            }
            // NAME PATH SUBDOMAIN AUTO-START STATUS URL
            if (columns.size() == 6 && columns[0] != "NAME") {
                seen.project_list[columns[0]] = columns[4];
            }
        }
        const auto listed = nlohmann::json::parse(ok({"--json", "status"}).out, nullptr, false);
        for (const auto& row : listed.is_array() ? listed : nlohmann::json::array()) {
            seen.status[row.value("name", "")] = row.value("state", "");
        }
        const auto projects = mcp_tool("project_list", nlohmann::json::object());
        for (const auto& row : projects.is_array() ? projects : nlohmann::json::array()) {
            seen.mcp[row.value("name", "")] = row.value("status", "(none)");
            seen.mcp_port[row.value("name", "")] = row.value("port", nlohmann::json("(none)"));
        }
        return seen;
    }
    static std::string strip_ansi(const std::string& text) {
        std::string out;
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '\x1b') {
                while (i < text.size() && text[i] != 'm') {
                    ++i;
                }
                continue;
            }
            out += text[i];
        }
        return out;
    }

    // b links Valkey 7.0.15, installed with `program` as its server on a
    // free port.
    void link_valkey_to_b(const fs::path& program) {
        valkey_port_ = test::free_port();
        const fs::path install_dir = data_ / "services" / "valkey" / "7.0.15";
        fs::create_directories(install_dir / "bin");
        fs::create_directories(data_ / "services" / "valkey" / "data" / "7.0.15");
        fs::create_symlink(program, install_dir / "bin/valkey-server");
        services::ServiceRegistry services;
        services.services.push_back(services::InstalledService::create(
            services::service_uuid("valkey", "7.0.15"), "valkey", "Valkey", "7.0.15", install_dir,
            data_ / "services" / "valkey" / "data" / "7.0.15",
            services::ServiceConfig{{{"main", valkey_port_}}, false}));
        ASSERT_TRUE(services.save(data_ / "services" / "registry.json"));
        auto registry = projects::ProjectRegistry::load(data_ / "projects.json");
        for (auto& project : registry.projects) {
            if (project.id == members_[1].first) {
                project.settings.services = std::vector<services::ServiceSpec>{*services::ServiceSpec::parse("valkey")};
            }
        }
        ASSERT_TRUE(registry.save(data_ / "projects.json"));
    }

    // A stack's state word as `stack list`, `stack status`, `status` and
    // `status --json` (the listing and the stack's own) give it, and its
    // aggregate as `stack list --json`, `stack status --json` and MCP's
    // `stack_list` and `stack_info` give it, read in one round.
    struct StackViews {
        std::map<std::string, std::string> words;
        std::map<std::string, nlohmann::json> aggregates;
    };
    StackViews stack_views(const std::string& stack) {
        StackViews seen;
        // The first state word after the row that names the stack.
        const auto word_in = [&](const std::string& text) {
            std::istringstream lines(strip_ansi(text));
            for (std::string line; std::getline(lines, line);) {
                std::istringstream words(line);
                std::vector<std::string> columns;
                for (std::string word; words >> word;) {
                    columns.push_back(word);
                }
                // A row names it first (after a tree's mark); its own
                // detail says "state:".
                auto named = std::find(columns.begin(), columns.end(), stack);
                if (named == columns.end() || named - columns.begin() > 1) {
                    named = std::find(columns.begin(), columns.end(), "state:");
                    if (named != columns.begin()) {
                        continue;
                    }
                }
                for (auto at = named + 1; at != columns.end(); ++at) {
                    for (const char* state : {"failed", "degraded", "running", "partial", "stopped"}) {
                        if (*at == state) {
                            return *at;
                        }
                    }
                }
            }
            return std::string("(none in: " + text + ")");
        };
        seen.words["stack list"] = word_in(ok({"stack", "list"}).out);
        seen.words["stack status"] = word_in(ok({"stack", "status", stack}).out);
        seen.words["status"] = word_in(ok({"status"}).out);
        seen.words["status <stack>"] = word_in(ok({"status", stack}).out);
        const auto listed = nlohmann::json::parse(ok({"--json", "status"}).out, nullptr, false);
        for (const auto& row : listed.is_array() ? listed : nlohmann::json::array()) {
            if (row.value("name", "") == stack) {
                seen.words["status --json"] = row.value("state", "");
            }
        }
        seen.words["status <stack> --json"] =
            nlohmann::json::parse(ok({"--json", "status", stack}).out, nullptr, false).value("state", "");

        std::string id;
        const auto stacks = nlohmann::json::parse(ok({"--json", "stack", "list"}).out, nullptr, false);
        for (const auto& row : stacks.is_array() ? stacks : nlohmann::json::array()) {
            if (row.value("name", "") == stack) {
                seen.aggregates["stack list --json"] = row["aggregate"];
                id = row.value("id", "");
            }
        }
        seen.aggregates["stack status --json"] =
            nlohmann::json::parse(ok({"--json", "stack", "status", stack}).out, nullptr, false)
                .value("aggregate", nlohmann::json());
        const auto mcp_list = mcp_tool("stack_list", nlohmann::json::object());
        for (const auto& row : mcp_list.is_array() ? mcp_list : nlohmann::json::array()) {
            if (row.value("name", "") == stack) {
                seen.aggregates["MCP stack_list"] = row["aggregate"];
            }
        }
        seen.aggregates["MCP stack_info"] =
            mcp_tool("stack_info", {{"stack_id", id}}).value("aggregate", nlohmann::json());
        return seen;
    }

    // b links a Valkey whose server is spawned at once and answers only
    // once the returned gate exists (absent now).
    fs::path gated_valkey_for_b() {
        const fs::path gate = root_ / "valkey-may-start";
        const fs::path program = root_ / "valkey-server.sh";
        std::ofstream(program) << "#!/bin/sh\nwhile [ ! -e '" << gate.string()
                               << "' ]; do sleep 0.05; done\nexec /usr/bin/redis-server \"$@\"\n";
        fs::permissions(program, fs::perms::owner_all);
        link_valkey_to_b(program);
        return gate;
    }

    // The state `service list` gives the linked Valkey.
    std::string valkey_state() {
        const auto rows = nlohmann::json::parse(ok({"--json", "service", "list"}).out, nullptr, false);
        for (const auto& row : rows.is_array() ? rows : nlohmann::json::array()) {
            if (row.value("service_ref", "") == "valkey@7.0.15") {
                return row.value("state", "");
            }
        }
        return "(not listed)";
    }

    std::vector<std::pair<Uuid, std::string>> members_;
    // The linked Valkey's port.
    std::uint16_t valkey_port_ = 0;
};

// Whether something accepts connections on the loopback port.
bool something_listens_on(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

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

// A stop the user asks for while the registry starts a project (a stack's
// start, the page's start) is that stop on every road: the start answers
// that b was stopped while starting, b reads stopped with no failure, and a
// later stop of the stack leaves nothing of b running.
TEST_F(StackRunE2e, AStopDuringARegistryStartLeavesTheMemberStoppedOnEveryRoad) {
    ASSERT_TRUE(without_system_install());
    auto daemon = run_daemon();
    ASSERT_TRUE(answering()) << daemon->err();
    ok({"stack", "create", "m", "--member", "a", "--member", "b"});
    const Uuid b = members_[1].first;
    // `down` stops a as well, which may not have come up yet: the stack's
    // start then names whichever member it saw stopped first.
    struct Road {
        const char* what;
        bool through_the_page;
        std::function<void()> stop;
        const char* said;
    };
    const auto stop_b = [&] { ok({"stop", "b"}); };
    const std::vector<Road> roads{
        {"stack start, then stop b", false, stop_b, "b was stopped while starting"},
        {"stack start, then down", false, [&] { ok({"down"}); }, " was stopped while starting"},
        {"stack start, then MCP stop_project b", false,
         [&] { EXPECT_EQ(mcp_tool("stop_project", {{"id", "b"}}).value("status", ""), "stopped"); },
         "b was stopped while starting"},
        {"the page's start, then stop b", true, stop_b, "b was stopped while starting"}};
    for (const Road& road : roads) {
        SCOPED_TRACE(road.what);
        gate_b();
        std::optional<Background> stack_start;
        nlohmann::json driven;
        std::thread page;
        if (road.through_the_page) {
            page = std::thread([&] {
                driven = rpc(socket(), call("drive_unit_to_running", {{"unit_id", b.to_string()}}));
            });
        } else {
            stack_start = in_background({"stack", "start", "m"}, "stack-start");
        }
        ASSERT_TRUE(eventually([&] { return b_starting(); }, 30s)) << unit_lifecycle(b).dump();
        road.stop();
        if (road.through_the_page) {
            page.join();
            EXPECT_EQ(driven.value("error", nlohmann::json::object()).value("message", ""),
                      std::string(road.said) + ".")
                << driven.dump();
        } else {
            const auto status = stack_start->wait();
            EXPECT_NE(status.value_or(0), 0);
            EXPECT_NE(slurp(stack_start->err).find(road.said), std::string::npos)
                << slurp(stack_start->err);
        }
        const auto seen = settled(b, "b");
        EXPECT_FALSE(seen.process_alive) << seen.describe();
        EXPECT_EQ(unit_lifecycle(b), "Idle");
        EXPECT_TRUE(last_failure(b).is_null()) << last_failure(b).dump();
        // Nobody wants b any more: the stack's stop leaves it stopped.
        ok({"stack", "stop", "m"});
        EXPECT_FALSE(settled(b, "b").process_alive);
    }
}

// A stack reads the same in every view read in one round (`stack list`,
// `stack status`, `status`, their JSON forms and MCP's), and so do its
// members: one member running and the other stopped, starting, pending (its
// linked service not up yet) or failed for good.
TEST_F(StackRunE2e, EveryViewOfAStackSaysTheSameState) {
    ASSERT_TRUE(without_system_install());
    // b links a Valkey whose server answers only once `service_gate` exists.
    const fs::path service_gate = root_ / "valkey-may-start";
    const fs::path program = root_ / "valkey-server.sh";
    std::ofstream(program) << "#!/bin/sh\nwhile [ ! -e '" << service_gate.string()
                           << "' ]; do sleep 0.05; done\nexec /usr/bin/redis-server \"$@\"\n";
    fs::permissions(program, fs::perms::owner_all);
    link_valkey_to_b(program);
    std::ofstream(service_gate) << "";
    auto daemon = run_daemon();
    ASSERT_TRUE(answering()) << daemon->err();
    ok({"stack", "create", "m", "--member", "a", "--member", "b"});
    ok({"start", "a"});
    const Uuid b = members_[1].first;
    std::optional<Background> start;
    const auto start_b = [&] {
        start = in_background({"start", "b"}, "start-b");
    };
    const auto end_start_of_b = [&] {
        ok({"stop", "b"});
        (void)start->wait();
    };
    struct Round {
        const char* when;
        std::function<void()> drive;
        const char* stack;
        const char* b;
        bool failed;
    };
    const std::vector<Round> rounds{
        {"a running, b stopped", [] {}, "partial", "stopped", false},
        {"b starting",
         [&] {
             gate_b();
             start_b();
             ASSERT_TRUE(eventually([&] { return b_starting(); }, 30s)) << unit_lifecycle(b).dump();
         },
         "partial", "starting", false},
        {"b pending, its linked service starting",
         [&] {
             end_start_of_b();
             ok({"service", "stop", "valkey"});
             fs::remove(service_gate);
             start_b();
             ASSERT_TRUE(eventually([&] { return unit_lifecycle(b).contains("Pending"); }, 30s))
                 << unit_lifecycle(b).dump();
         },
         "partial", "pending", false},
        {"b failed",
         [&] {
             end_start_of_b();
             std::ofstream(service_gate) << "";
             std::ofstream(root_ / "b" / "server.js") << "process.exit(3);\n";
             EXPECT_NE(tolvex(on_data({"start", "b"})).status, 0);
         },
         "failed", "abandoned", true},
    };
    for (const auto& round : rounds) {
        SCOPED_TRACE(round.when);
        round.drive();
        const StackViews seen = stack_views("m");
        for (const auto& [view, word] : seen.words) {
            EXPECT_EQ(word, round.stack) << view;
        }
        for (const auto& [view, aggregate] : seen.aggregates) {
            EXPECT_EQ(aggregate.value("total", -1), 2) << view << ": " << aggregate.dump();
            EXPECT_EQ(aggregate.value("running", -1), 1) << view << ": " << aggregate.dump();
            EXPECT_EQ(aggregate.value("failed", !round.failed), round.failed) << view << ": " << aggregate.dump();
        }
        const Views projects = views();
        for (const auto* view : {&projects.status, &projects.project_list, &projects.mcp}) {
            EXPECT_EQ(view->contains("a") ? view->at("a") : "(not shown)", "running");
            EXPECT_EQ(view->contains("b") ? view->at("b") : "(not shown)", round.b);
        }
    }
}

// A stop asked for while a start waits for b's linked service (b reads
// pending, its dev server not spawned yet) is that stop on every road that
// starts b so (`start`, `up`) and every road that stops it (`stop`, MCP's
// `stop_project`, `down`, the registry's own stop): the stop answers ok, the
// start says b was stopped while starting, and once the service is up (or
// has failed) b stays stopped with no failure of its own.
TEST_F(StackRunE2e, AStopWhileAStartWaitsForALinkedServiceLeavesItStopped) {
    ASSERT_TRUE(without_system_install());
    const fs::path service_gate = root_ / "valkey-may-start";
    const fs::path service_fails = root_ / "valkey-fails";
    const fs::path program = root_ / "valkey-server.sh";
    std::ofstream(program) << "#!/bin/sh\nwhile [ ! -e '" << service_gate.string()
                           << "' ]; do sleep 0.05; done\n[ -e '" << service_fails.string()
                           << "' ] && exit 1\nexec /usr/bin/redis-server \"$@\"\n";
    fs::permissions(program, fs::perms::owner_all);
    link_valkey_to_b(program);
    auto daemon = run_daemon();
    ASSERT_TRUE(answering()) << daemon->err();
    ok({"project", "set", "b", "auto-start", "true"});
    const Uuid b = members_[1].first;
    struct Road {
        const char* what;
        std::vector<std::string> start;
        std::function<void()> stop;
        bool says_stopped; // `up` reports each project its own way
        bool service_fails = false;
    };
    const auto stop_b = [&] { ok({"stop", "b"}); };
    const std::vector<Road> roads{
        {"start b, then stop b", {"start", "b"}, stop_b, true},
        {"start b, then MCP stop_project b", {"start", "b"},
         [&] { EXPECT_EQ(mcp_tool("stop_project", {{"id", "b"}}).value("status", ""), "stopped"); }, true},
        {"start b, then the registry's stop of b", {"start", "b"},
         [&] {
             auto stop = request("stop_unit");
             stop["params"] = {{"unit_id", b.to_string()}};
             EXPECT_TRUE(rpc(socket(), stop).contains("result"));
         },
         true},
        {"up, then stop b", {"up"}, stop_b, false},
        {"up, then down", {"up"}, [&] { ok({"down"}); }, false},
        // Last: the service stays failed.
        {"start b, then stop b, then its service fails", {"start", "b"}, stop_b, true, true},
    };
    for (const Road& road : roads) {
        SCOPED_TRACE(road.what);
        fs::remove(service_gate);
        if (road.service_fails) {
            std::ofstream(service_fails) << "";
        } else {
            fs::remove(service_fails);
        }
        const Background start = in_background(road.start, "start");
        ASSERT_TRUE(eventually([&] { return unit_lifecycle(b).contains("Pending"); }, 30s))
            << unit_lifecycle(b).dump();
        road.stop();
        std::ofstream(service_gate) << "";
        const auto status = start.wait();
        ASSERT_TRUE(status.has_value()) << "the start still waits";
        if (road.says_stopped) {
            EXPECT_NE(*status, 0);
            EXPECT_NE(slurp(start.err).find("b was stopped while starting"), std::string::npos) << slurp(start.err);
        }
        const auto seen = settled(b, "b");
        EXPECT_FALSE(seen.process_alive) << seen.describe();
        EXPECT_EQ(unit_lifecycle(b), "Idle");
        EXPECT_TRUE(last_failure(b).is_null()) << last_failure(b).dump();
        (void)tolvex(on_data({"service", "stop", "valkey"}));
    }
    fs::remove(service_fails);
    // With no start under way there is nothing to stop, as before.
    const Ran again = tolvex(on_data({"stop", "b"}));
    EXPECT_EQ(again.status, 1) << again.out << again.err;
    EXPECT_NE(again.err.find("project not running"), std::string::npos) << again.err;
}

// A restart asked for while a start waits for b's linked service is a stop
// and a start of its own: the older start ends as stopped, the restart's
// start runs b (once), and the restart answers ok.
TEST_F(StackRunE2e, ARestartWhileAStartWaitsForALinkedServiceRunsItOnce) {
    ASSERT_TRUE(without_system_install());
    const fs::path service_gate = root_ / "valkey-may-start";
    const fs::path program = root_ / "valkey-server.sh";
    std::ofstream(program) << "#!/bin/sh\nwhile [ ! -e '" << service_gate.string()
                           << "' ]; do sleep 0.05; done\nexec /usr/bin/redis-server \"$@\"\n";
    fs::permissions(program, fs::perms::owner_all);
    link_valkey_to_b(program);
    auto daemon = run_daemon();
    ASSERT_TRUE(answering()) << daemon->err();
    const Uuid b = members_[1].first;
    const Background start = in_background({"start", "b"}, "start");
    ASSERT_TRUE(eventually([&] { return unit_lifecycle(b).contains("Pending"); }, 30s)) << unit_lifecycle(b).dump();
    const Background restart = in_background({"restart", "b"}, "restart");
    // The restart's stop took the first start, and its own start waits for
    // the service too: b's log says stopped, then pending again.
    const auto stopped_then_pending = [&] {
        const std::string log = tolvex(on_data({"logs", "b"})).out;
        const auto stopped = log.find("Stopped");
        return stopped != std::string::npos && log.find("Pending", stopped) != std::string::npos;
    };
    ASSERT_TRUE(eventually(stopped_then_pending, 30s)) << tolvex(on_data({"logs", "b"})).out << slurp(restart.err);
    std::ofstream(service_gate) << "";
    const auto started = start.wait();
    const auto restarted = restart.wait();
    ASSERT_TRUE(started.has_value() && restarted.has_value());
    EXPECT_EQ(*restarted, 0) << slurp(restart.err);
    EXPECT_NE(*started, 0);
    EXPECT_NE(slurp(start.err).find("b was stopped while starting"), std::string::npos) << slurp(start.err);
    const auto seen = settled(b, "b");
    EXPECT_TRUE(seen.process_alive) << seen.describe();
    EXPECT_TRUE(unit_ready(b)) << unit_lifecycle(b).dump();
    EXPECT_TRUE(last_failure(b).is_null()) << last_failure(b).dump();
    ok({"stop", "b"});
    (void)tolvex(on_data({"service", "stop", "valkey"}));
}

// A project whose dev server crashed would run again (the restart policy's
// next try): every stop takes it (the command line's, `down`, MCP's),
// answers ok, and it stays stopped with no failure.
TEST_F(StackRunE2e, AStopTakesAProjectWaitingForItsRestart) {
    ASSERT_TRUE(without_system_install());
    auto daemon = run_daemon();
    ASSERT_TRUE(answering()) << daemon->err();
    const Uuid b = members_[1].first;
    const std::vector<std::pair<const char*, std::function<void()>>> stops{
        {"stop b",
         [&] {
             const Ran stopped = tolvex(on_data({"stop", "b"}));
             EXPECT_EQ(stopped.status, 0) << stopped.out << stopped.err;
         }},
        {"down",
         [&] {
             const Ran down = tolvex(on_data({"down"}));
             EXPECT_EQ(down.status, 0) << down.out << down.err;
         }},
        {"MCP stop_project b",
         [&] { EXPECT_EQ(mcp_tool("stop_project", {{"id", "b"}}).value("status", ""), "stopped"); }},
    };
    for (const auto& [road, stop] : stops) {
        SCOPED_TRACE(road);
        const fs::path gate = gate_b();
        std::ofstream(gate) << "";
        ok({"start", "b"});
        fs::remove(gate);
        const auto groups = recorded_groups();
        ASSERT_TRUE(groups.contains("b"));
        ASSERT_EQ(::kill(-groups.at("b"), SIGKILL), 0);
        ASSERT_TRUE(eventually([&] { return !unit_ready(b); }, 30s));
        stop();
        std::this_thread::sleep_for(5s); // longer than the policy's next delays
        const auto seen = settled(b, "b");
        EXPECT_FALSE(seen.process_alive) << seen.describe();
        EXPECT_EQ(unit_lifecycle(b), "Idle");
    }
}

// A project removed while its start is followed: the start ends at once,
// says so and fails.
TEST_F(StackRunE2e, AStartWhoseProjectIsRemovedEndsSayingSo) {
    ASSERT_TRUE(without_system_install());
    auto daemon = run_daemon();
    ASSERT_TRUE(answering()) << daemon->err();
    gate_b();
    const Background start = in_background({"start", "b"}, "start");
    ASSERT_TRUE(eventually([&] { return b_starting(); }, 30s)) << unit_lifecycle(members_[1].first).dump();
    ok({"project", "remove", "b", "--yes"});
    const auto status = start.wait();
    ASSERT_TRUE(status.has_value()) << "the start still waits";
    EXPECT_NE(*status, 0);
    EXPECT_NE(slurp(start.err).find("b was removed while starting"), std::string::npos) << slurp(start.err);
}

// A project's state is one word in every view read in the same round: a
// project running, one stopped, one whose start is under way and one whose
// start failed for good; MCP's listing gives the port the daemon runs each on, and
// its stop answers the stopped project.
TEST_F(StackRunE2e, EveryViewOfAProjectSaysTheSameWord) {
    ASSERT_TRUE(without_system_install());
    auto daemon = run_daemon();
    ASSERT_TRUE(answering()) << daemon->err();
    ok({"start", "a"});
    const fs::path gate = gate_b();
    std::optional<Background> start;
    struct Round {
        const char* when;
        std::function<void()> drive;
        const char* a;
        const char* b;
    };
    const std::vector<Round> rounds{
        {"a running, b stopped", [] {}, "running", "stopped"},
        {"b starting",
         [&] {
             start = in_background({"start", "b"}, "start-b");
             ASSERT_TRUE(eventually([&] { return b_starting(); }, 30s)) << unit_lifecycle(members_[1].first).dump();
         },
         "running", "starting"},
        {"b abandoned",
         [&] {
             ok({"stop", "b"});
             (void)start->wait();
             std::ofstream(root_ / "b" / "server.js") << "process.exit(3);\n";
             EXPECT_NE(tolvex(on_data({"start", "b"})).status, 0);
         },
         "running", "abandoned"},
    };
    for (const auto& round : rounds) {
        SCOPED_TRACE(round.when);
        round.drive();
        const Views seen = views();
        const auto word = [](const std::map<std::string, std::string>& view, const std::string& name) {
            const auto found = view.find(name);
            return found != view.end() ? found->second : std::string("(not shown)");
        };
        for (const auto& [name, want] : {std::pair{"a", round.a}, std::pair{"b", round.b}}) {
            EXPECT_EQ(word(seen.status, name), want) << name;
            EXPECT_EQ(word(seen.project_list, name), want) << name;
            EXPECT_EQ(word(seen.mcp, name), want) << name;
        }
        // The port is the one `status <name>` gives.
        for (const auto& [id, name] : members_) {
            const std::string detail = strip_ansi(ok({"status", name}).out);
            const auto at = detail.find("  port: ");
            const nlohmann::json shown =
                at == std::string::npos ? nlohmann::json(nullptr) : nlohmann::json(std::stoi(detail.substr(at + 8)));
            const auto port = seen.mcp_port.find(name);
            ASSERT_NE(port, seen.mcp_port.end()) << name;
            EXPECT_EQ(port->second, shown) << name << ": " << detail;
        }
        EXPECT_TRUE(seen.mcp_port.contains("a") && seen.mcp_port.at("a").is_number());
    }
    (void)gate;

    const auto stopped = mcp_tool("stop_project", {{"id", "a"}});
    ASSERT_TRUE(stopped.is_object()) << stopped.dump();
    EXPECT_EQ(stopped.value("name", ""), "a") << stopped.dump();
    EXPECT_EQ(stopped.value("status", ""), "stopped") << stopped.dump();
    EXPECT_EQ(stopped.value("port", nlohmann::json("(none)")), nlohmann::json(nullptr)) << stopped.dump();
    EXPECT_FALSE(observe(members_[0].first, "a").process_alive);
}

// After the daemon is killed, `daemon stop` (which starts none) ends the dev
// servers it left, as the next daemon's boot would have; with no daemon and
// nothing left it says only that no daemon runs.
TEST_F(StackRunE2e, DaemonStopAfterACrashEndsWhatTheDaemonLeft) {
    ASSERT_TRUE(without_system_install());
    auto daemon = run_daemon();
    ASSERT_TRUE(answering()) << daemon->err();
    ok({"start", "a"});
    ok({"start", "b"});
    const auto groups = recorded_groups();
    ASSERT_TRUE(groups.contains("a") && groups.contains("b"));
    ASSERT_EQ(::kill(daemon->pid(), SIGKILL), 0);
    ASSERT_TRUE(daemon->wait_exit().has_value());
    ASSERT_TRUE(group_alive(groups.at("a")) && group_alive(groups.at("b")));

    const Ran stopped = ok({"daemon", "stop"});
    for (const auto& name : {"a", "b"}) {
        EXPECT_FALSE(group_alive(groups.at(name))) << name << " outlived `daemon stop`: " << stopped.out;
    }
    EXPECT_FALSE(fs::exists(data_ / "running-pgids.json"));
    EXPECT_FALSE(rpc(socket(), request("ping")).contains("result")) << "`daemon stop` started a daemon";
    EXPECT_EQ(strip_ansi(ok({"daemon", "stop"}).out), "Daemon is not running.\n");
}

// While `daemon stop` waits for a crashed daemon's dev server to end, the
// next command's daemon still starts: the wait does not keep the data
// directory from it, and the server that would not end is still killed.
TEST_F(StackRunE2e, ACommandDuringDaemonStopsReapingFindsADaemon) {
    ASSERT_TRUE(without_system_install());
    const fs::path told = root_ / "a-told-to-end";
    // Neither the script's shell nor its server ends on SIGTERM.
    std::ofstream(root_ / "a" / "package.json")
        << R"({"name": "a", "scripts": {"dev": "trap '' TERM; node server.js; true"}})";
    std::ofstream(root_ / "a" / "server.js")
        << "process.on('SIGTERM', () => require('fs').writeFileSync('" << told.string() << "', ''));\n"
           "require('http').createServer((q, s) => s.end('a')).listen(Number(process.env.PORT), '127.0.0.1');\n";
    auto daemon = run_daemon();
    ASSERT_TRUE(answering()) << daemon->err();
    ok({"start", "a"});
    const auto groups = recorded_groups();
    ASSERT_TRUE(groups.contains("a"));
    ASSERT_EQ(::kill(daemon->pid(), SIGKILL), 0);
    ASSERT_TRUE(daemon->wait_exit().has_value());

    const Background reaping = in_background({"daemon", "stop"}, "daemon-stop");
    ASSERT_TRUE(eventually([&] { return fs::exists(told); }, 30s)) << slurp(reaping.err);
    const Ran status = tolvex(on_data({"status"}));
    EXPECT_EQ(status.status, 0) << status.out << status.err;
    EXPECT_EQ(reaping.wait(), 0) << slurp(reaping.err);
    EXPECT_TRUE(eventually([&] { return !group_alive(groups.at("a")); }, 30s));
    ok({"daemon", "stop"});
}

// A daemon stopped while a start is under way (a service's server spawned
// but not answering yet, or a dev server's) ends that start before it has
// exited: nothing of the server runs afterwards unless the ledger still
// names it for the next daemon to reap, and the next daemon finds the
// service stopped with nothing on its port, and starts it.
TEST_F(StackRunE2e, ADaemonStopDuringAStartLeavesNoServerBehind) {
    ASSERT_TRUE(without_system_install());
    const fs::path service_gate = gated_valkey_for_b();
    struct Road {
        const char* what;
        std::vector<std::string> start;
        // The label of the child whose start is under way.
        const char* gated;
    };
    const std::vector<Road> roads{
        {"service start valkey", {"service", "start", "valkey"}, "Valkey"},
        {"start b, its linked service starting", {"start", "b"}, "Valkey"},
        {"start b, its dev server starting", {"start", "b"}, "b"},
    };
    int round = 0;
    for (const Road& road : roads) {
        SCOPED_TRACE(road.what);
        ++round;
        const std::string gated = road.gated;
        fs::remove(service_gate);
        const fs::path dev_gate = gate_b();
        if (gated == "b") {
            std::ofstream(service_gate) << "";
        }
        auto daemon = run_daemon("daemon-" + std::to_string(round) + ".err");
        ASSERT_TRUE(answering()) << daemon->err();
        const Background start = in_background(road.start, "start-" + std::to_string(round));
        ASSERT_TRUE(eventually([&] { return recorded_groups().contains(gated); }, 30s)) << daemon->err();
        const pid_t server = recorded_groups().at(gated);
        ok({"daemon", "stop"});
        ASSERT_TRUE(daemon->wait_exit().has_value());
        EXPECT_NE(start.wait().value_or(0), 0) << slurp(start.err);
        // What still runs of the server is the ledger's, for the next daemon
        // (the last of a stopped group may take a moment to be reaped).
        EXPECT_TRUE(eventually([&] { return !group_alive(server) || recorded_groups().contains(gated); }, 10s))
            << gated << " outlived the daemon untracked: " << daemon->err() << slurp(data_ / "daemon.log");

        // Released now, a server left behind would answer.
        std::ofstream(service_gate) << "";
        std::ofstream(dev_gate) << "";
        auto next = run_daemon("next-" + std::to_string(round) + ".err");
        ASSERT_TRUE(answering()) << next->err();
        EXPECT_TRUE(eventually([&] { return !group_alive(server); }, 30s)) << gated << " outlived both daemons";
        EXPECT_FALSE(something_listens_on(valkey_port_));
        EXPECT_EQ(valkey_state(), "Stopped");
        ok({"service", "start", "valkey"});
        EXPECT_TRUE(something_listens_on(valkey_port_));
        EXPECT_EQ(valkey_state(), "Running");
        ok({"service", "stop", "valkey"});
        ok({"daemon", "stop"});
        ASSERT_TRUE(next->wait_exit().has_value());
        if (group_alive(server)) {
            ::kill(-server, SIGKILL);
        }
    }
}

// A start that waits for b's linked service when the daemon ends (its stop,
// or a kill -9) leaves nothing pending: after the next boot b reads stopped
// in every view with nothing running, a stop finds nothing to stop, and a
// start starts it.
TEST_F(StackRunE2e, AStartWaitingForItsServiceIsNotPendingAfterTheDaemonEnds) {
    ASSERT_TRUE(without_system_install());
    const fs::path service_gate = gated_valkey_for_b();
    const Uuid b = members_[1].first;
    struct Road {
        const char* what;
        std::vector<std::string> start;
        bool kill;
    };
    const std::vector<Road> roads{
        {"start b, then daemon stop", {"start", "b"}, false},
        {"restart b, then daemon stop", {"restart", "b"}, false},
        {"start b, then kill -9 of the daemon", {"start", "b"}, true},
    };
    int round = 0;
    for (const Road& road : roads) {
        SCOPED_TRACE(road.what);
        const std::string n = std::to_string(++round);
        fs::remove(service_gate);
        auto daemon = run_daemon("daemon-" + n + ".err");
        ASSERT_TRUE(answering()) << daemon->err();
        const Background start = in_background(road.start, "start-" + n);
        ASSERT_TRUE(eventually([&] { return unit_lifecycle(b).contains("Pending"); }, 30s))
            << unit_lifecycle(b).dump();
        if (road.kill) {
            ASSERT_EQ(::kill(daemon->pid(), SIGKILL), 0);
        } else {
            ok({"daemon", "stop"});
        }
        ASSERT_TRUE(daemon->wait_exit().has_value());
        EXPECT_NE(start.wait().value_or(0), 0) << slurp(start.err);

        auto next = run_daemon("next-" + n + ".err");
        ASSERT_TRUE(answering()) << next->err();
        EXPECT_EQ(unit_lifecycle(b), "Idle");
        const Views seen = views();
        for (const auto* view : {&seen.status, &seen.project_list, &seen.mcp}) {
            EXPECT_EQ(view->contains("b") ? view->at("b") : "(not shown)", "stopped");
        }
        EXPECT_FALSE(observe(b, "b").process_alive);
        const Ran stopped = tolvex(on_data({"stop", "b"}));
        EXPECT_EQ(stopped.status, 1) << stopped.out << stopped.err;
        EXPECT_NE(stopped.err.find("project not running"), std::string::npos) << stopped.err;
        EXPECT_EQ(unit_lifecycle(b), "Idle");
        ok({"daemon", "stop"});
        ASSERT_TRUE(next->wait_exit().has_value());
    }
    std::ofstream(service_gate) << "";
    auto last = run_daemon("last.err");
    ASSERT_TRUE(answering()) << last->err();
    ok({"start", "b"});
    EXPECT_TRUE(unit_ready(b)) << unit_lifecycle(b).dump();
    ok({"stop", "b"});
    ok({"service", "stop", "valkey"});
}

// A start the daemon ends (its stop, a kill -9) before b came up fails on
// every road that waits for it, and says that the daemon stopped: `start`
// and its JSON form, `restart`, `up`, `stack start`.
TEST_F(StackRunE2e, AStartTheDaemonEndsFailsSayingSo) {
    ASSERT_TRUE(without_system_install());
    set_up_with({{"stack", "create", "m", "--member", "b"}, {"project", "set", "b", "auto-start", "true"}});
    struct Road {
        const char* what;
        std::vector<std::string> start;
        bool kill;
    };
    const std::vector<Road> roads{
        {"start b, then daemon stop", {"start", "b"}, false},
        {"start b --json, then daemon stop", {"--json", "start", "b"}, false},
        {"restart b, then daemon stop", {"restart", "b"}, false},
        {"up, then daemon stop", {"up"}, false},
        {"stack start m, then daemon stop", {"stack", "start", "m"}, false},
        {"start b, then kill -9 of the daemon", {"start", "b"}, true},
        {"stack start m, then kill -9 of the daemon", {"stack", "start", "m"}, true},
    };
    int round = 0;
    for (const Road& road : roads) {
        SCOPED_TRACE(road.what);
        const std::string n = std::to_string(++round);
        gate_b();
        auto daemon = run_daemon("daemon-" + n + ".err");
        ASSERT_TRUE(answering()) << daemon->err();
        const Background start = in_background(road.start, "start-" + n);
        ASSERT_TRUE(eventually([&] { return b_starting(); }, 30s)) << unit_lifecycle(members_[1].first).dump();
        if (road.kill) {
            ASSERT_EQ(::kill(daemon->pid(), SIGKILL), 0);
        } else {
            ok({"daemon", "stop"});
        }
        ASSERT_TRUE(daemon->wait_exit().has_value());
        const auto status = start.wait();
        ASSERT_TRUE(status.has_value()) << "the start still waits";
        EXPECT_NE(*status, 0);
        const std::string said = slurp(root_ / ("start-" + n + ".out")) + slurp(start.err);
        EXPECT_TRUE(said.find("the daemon stopped before") != std::string::npos ||
                    said.find("the daemon is stopping") != std::string::npos)
            << said;
        EXPECT_EQ(said.find("Started"), std::string::npos) << said;
    }
}

// The daemon's stop ends a start waiting for b's linked service (`up`'s
// auto-start of b) or a restart of that service (the CLI's, MCP's) as a stop:
// each road answers at once that the daemon stopped, and the next daemon
// finds the service and b stopped, not failed, with no failure recorded and
// no log snapshot taken.
TEST_F(StackRunE2e, ADaemonStopDuringAServiceStartEndsEveryRoadStopped) {
    ASSERT_TRUE(without_system_install());
    const fs::path service_gate = gated_valkey_for_b();
    const Uuid b = members_[1].first;
    set_up_with({{"project", "set", "b", "auto-start", "true"}});
    struct Road {
        const char* what;
        // Empty: MCP's service_restart.
        std::vector<std::string> args;
        // Valkey runs first, and its restart's start is the one cut short.
        bool restart;
    };
    const std::vector<Road> roads{
        {"up, b waiting for its linked service", {"up"}, false},
        {"service restart valkey", {"service", "restart", "valkey"}, true},
        {"MCP service_restart", {}, true},
    };
    int round = 0;
    for (const Road& road : roads) {
        SCOPED_TRACE(road.what);
        const std::string n = std::to_string(++round);
        std::ofstream(service_gate) << "";
        auto daemon = run_daemon("daemon-" + n + ".err");
        ASSERT_TRUE(answering()) << daemon->err();
        pid_t before = 0;
        if (road.restart) {
            ok({"service", "start", "valkey"});
            before = recorded_groups().at("Valkey");
        }
        fs::remove(service_gate);
        Background waiting;
        if (road.args.empty()) {
            const fs::path session = root_ / ("mcp-" + n + ".jsonl");
            std::ofstream(session)
                << R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
                << "\n"
                << R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"service_restart","arguments":{"name":"valkey"}}})"
                << "\n";
            RunOptions options;
            options.env = env();
            options.stdin_path = session;
            const fs::path err = root_ / ("start-" + n + ".err");
            waiting = Background{
                cli::testing::spawn_tolvex(on_data({"mcp"}), std::move(options), root_ / ("start-" + n + ".out"), err),
                err};
        } else {
            waiting = in_background(road.args, "start-" + n);
        }
        ASSERT_TRUE(eventually(
            [&] {
                if (!road.restart) {
                    return unit_lifecycle(b).contains("Pending");
                }
                const auto groups = recorded_groups();
                return groups.contains("Valkey") && groups.at("Valkey") != before;
            },
            30s))
            << daemon->err();
        ok({"daemon", "stop"});
        ASSERT_TRUE(daemon->wait_exit().has_value());
        const auto status = waiting.wait();
        ASSERT_TRUE(status.has_value()) << "the command still waits on a daemon that went";
        const std::string said = slurp(root_ / ("start-" + n + ".out")) + slurp(waiting.err);
        if (!road.args.empty()) {
            EXPECT_NE(*status, 0) << said;
            EXPECT_NE(said.find("the daemon stopped before"), std::string::npos) << said;
            EXPECT_EQ(said.find("shutting down"), std::string::npos) << said;
        }

        std::ofstream(service_gate) << "";
        auto next = run_daemon("next-" + n + ".err");
        ASSERT_TRUE(answering()) << next->err();
        EXPECT_EQ(valkey_state(), "Stopped");
        const auto listed = rpc(socket(), request("list_units"));
        for (const auto& row : listed.value("result", nlohmann::json::array())) {
            EXPECT_TRUE(row["unit"].value("last_failure", nlohmann::json()).is_null()) << row.dump();
            EXPECT_FALSE(row["unit"]["lifecycle"].is_object() && row["unit"]["lifecycle"].contains("Failed"))
                << row.dump();
        }
        const auto snapshots = rpc(socket(), call("list_snapshots", nlohmann::json::object()));
        EXPECT_EQ(snapshots.value("result", nlohmann::json()), nlohmann::json::array()) << snapshots.dump();
        EXPECT_FALSE(something_listens_on(valkey_port_));
        ok({"daemon", "stop"});
        ASSERT_TRUE(next->wait_exit().has_value());
    }
}

// A `daemon stop` while `service stop` waits for a server that does not end
// on SIGTERM (a database busy shutting down) answers only once that server is
// gone: the daemon's teardown waits for the stop under way to end it, and
// `daemon stop` waits for the teardown.
TEST_F(StackRunE2e, DaemonStopAnswersOnlyOnceAServerBeingStoppedIsGone) {
    ASSERT_TRUE(without_system_install());
    const fs::path told = root_ / "valkey-told-to-end";
    const fs::path program = root_ / "deaf-valkey.py";
    std::ofstream(program) << "#!/usr/bin/python3\n"
                              "import signal, socket, sys\n"
                              "signal.signal(signal.SIGTERM, lambda *_: open('"
                           << told.string()
                           << "', 'w').close())\n"
                              "port = int(sys.argv[sys.argv.index('--port') + 1])\n"
                              "s = socket.socket()\n"
                              "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                              "s.bind(('127.0.0.1', port))\n"
                              "s.listen()\n"
                              "print('Ready to accept connections', flush=True)\n"
                              "while True:\n"
                              "    s.accept()[0].close()\n";
    fs::permissions(program, fs::perms::owner_all);
    link_valkey_to_b(program);
    auto daemon = run_daemon();
    ASSERT_TRUE(answering()) << daemon->err();
    ok({"service", "start", "valkey"});
    ASSERT_TRUE(something_listens_on(valkey_port_));
    const pid_t server = recorded_groups().at("Valkey");
    const Background stopping = in_background({"service", "stop", "valkey"}, "service-stop");
    ASSERT_TRUE(eventually([&] { return fs::exists(told); }, 30s)) << slurp(stopping.err);
    const Ran stopped = tolvex(on_data({"daemon", "stop"}));
    const bool listens = something_listens_on(valkey_port_);
    const bool alive = group_alive(server);
    EXPECT_EQ(stopped.status, 0) << stopped.out << stopped.err;
    EXPECT_FALSE(listens) << "`daemon stop` answered while the server held its port: " << stopped.out;
    EXPECT_FALSE(alive) << "`daemon stop` answered while the server ran: " << stopped.out;
    EXPECT_EQ(stopped.err.find("escalated"), std::string::npos) << stopped.err;
    ASSERT_TRUE(daemon->wait_exit().has_value());
    (void)stopping.wait();
    if (group_alive(server)) {
        ::kill(-server, SIGKILL);
    }
}

// A restart of a member while `stack start` starts it is, for the stack,
// that member's start: the stack's start ends with the restart's run and
// answers ok, every round.
TEST_F(StackRunE2e, ARestartOfAMemberDuringAStackStartIsThatMembersStart) {
    ASSERT_TRUE(without_system_install());
    auto daemon = run_daemon();
    ASSERT_TRUE(answering()) << daemon->err();
    ok({"stack", "create", "m", "--member", "a", "--member", "b"});
    const Uuid b = members_[1].first;
    for (int round = 1; round <= 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const fs::path gate = gate_b();
        const Background stack_start = in_background({"stack", "start", "m"}, "stack-start");
        ASSERT_TRUE(eventually([&] { return b_starting(); }, 30s)) << unit_lifecycle(b).dump();
        // The CLI's road and MCP's, in turn.
        if (round % 2 == 0) {
            (void)mcp_tool("restart_project", {{"id", "b"}});
        } else {
            ok({"restart", "b", "--no-wait"});
        }
        std::ofstream(gate) << "";
        const auto status = stack_start.wait();
        ASSERT_TRUE(status.has_value()) << "the stack's start still waits";
        EXPECT_EQ(*status, 0) << slurp(stack_start.err);
        EXPECT_TRUE(unit_ready(b)) << unit_lifecycle(b).dump();
        EXPECT_EQ(listed_running("m"), 2);
        ok({"stack", "stop", "m"});
        // The restart was the user's: b stays running until the user stops it.
        (void)tolvex(on_data({"stop", "b"}));
        ASSERT_FALSE(settled(b, "b").process_alive);
    }
}

// A daemon that ends for an upgrade while b starts hands b's start to the
// next daemon, which brings b up, whether b's dev server was starting or b
// was waiting for its linked service; `start b` follows the hand-over (it
// reaches the next daemon, starting it) and answers what that daemon made of
// the start.
TEST_F(StackRunE2e, AnUpgradeDuringAStartHandsTheStartToTheNextDaemon) {
    ASSERT_TRUE(without_system_install());
    const fs::path service_gate = gated_valkey_for_b();
    const Uuid b = members_[1].first;
    fs::create_directories(root_ / "x");
    const fs::path program = root_ / "x" / "tolvex";
    fs::copy_file(test::kTolvexPath, program);
    struct Road {
        const char* what;
        // b waits for its service (the service gate stays shut), or its dev
        // server starts (the service answers at once).
        bool waits_for_service;
    };
    int round = 0;
    for (const Road& road : {Road{"b waits for its linked service", true}, Road{"b's dev server starts", false}}) {
        SCOPED_TRACE(road.what);
        const std::string n = std::to_string(++round);
        fs::remove(service_gate);
        if (!road.waits_for_service) {
            std::ofstream(service_gate) << "";
        }
        const fs::path dev_gate = gate_b();
        auto daemon = run_daemon("daemon-" + n + ".err", program.string());
        ASSERT_TRUE(answering()) << daemon->err();
        const Background start = in_background({"start", "b"}, "start-" + n);
        ASSERT_TRUE(eventually(
            [&] { return road.waits_for_service ? unit_lifecycle(b).contains("Pending") : b_starting(); }, 30s))
            << unit_lifecycle(b).dump();
        ASSERT_NO_FATAL_FAILURE(upgrade(program, round));
        ASSERT_TRUE(daemon->wait_exit().has_value());

        std::ofstream(service_gate) << "";
        std::ofstream(dev_gate) << "";
        const auto status = start.wait();
        ASSERT_TRUE(status.has_value()) << "the start still waits";
        const std::string said = slurp(root_ / ("start-" + n + ".out")) + slurp(start.err);
        EXPECT_EQ(*status, 0) << said;
        EXPECT_NE(said.find("Started"), std::string::npos) << said;
        EXPECT_EQ(said.find("the daemon stopped"), std::string::npos) << said;
        ASSERT_TRUE(answering());
        EXPECT_TRUE(unit_ready(b)) << unit_lifecycle(b).dump();
        (void)tolvex(on_data({"stop", "b"}));
        (void)tolvex(on_data({"service", "stop", "valkey"}));
        ok({"daemon", "stop"});
    }
}

// The next daemon may have settled the start it was handed before `start b`
// follows it there (the command was held up meanwhile): b's dev server now
// ends at once, a failure no restart mends, and b has failed there. The
// start answers that failure at once: neither that the daemon stopped, nor
// only once the whole follow has run out.
TEST_F(StackRunE2e, AStartHandedOverAnswersAFailureTheNextDaemonSettledBeforeTheFollow) {
    ASSERT_TRUE(without_system_install());
    const fs::path service_gate = gated_valkey_for_b();
    std::ofstream(service_gate) << "";
    const Uuid b = members_[1].first;
    fs::create_directories(root_ / "x");
    const fs::path program = root_ / "x" / "tolvex";
    fs::copy_file(test::kTolvexPath, program);
    gate_b();
    auto daemon = run_daemon("daemon.err", program.string());
    ASSERT_TRUE(answering()) << daemon->err();
    const Background start = in_background({"start", "b"}, "start");
    ASSERT_TRUE(eventually([&] { return b_starting(); }, 30s)) << unit_lifecycle(b).dump();
    ASSERT_EQ(::kill(start.pid, SIGSTOP), 0);
    ASSERT_NO_FATAL_FAILURE(upgrade(program, 0));
    ASSERT_TRUE(daemon->wait_exit().has_value());

    std::ofstream(root_ / "b" / "server.js") << "process.exit(0);\n";
    auto next = run_daemon("next.err");
    ASSERT_TRUE(answering()) << next->err();
    const bool failed = eventually(
        [&] {
            const auto lifecycle = unit_lifecycle(b);
            return lifecycle.is_object() && lifecycle.contains("Failed");
        },
        30s);
    ::kill(start.pid, SIGCONT);
    ASSERT_TRUE(failed) << unit_lifecycle(b).dump() << next->err();
    const auto status = exit_status_within(start.pid, 30s);
    ASSERT_TRUE(status.has_value()) << "the start still follows a start that has settled";
    const std::string said = slurp(root_ / "start.out") + slurp(start.err);
    EXPECT_EQ(*status, 1) << said;
    EXPECT_EQ(said.find("the daemon stopped"), std::string::npos) << said;
    EXPECT_EQ(said.find("Started"), std::string::npos) << said;
    ok({"daemon", "stop"});
    ASSERT_TRUE(next->wait_exit().has_value());
}

} // namespace
} // namespace tolvex::e2e
