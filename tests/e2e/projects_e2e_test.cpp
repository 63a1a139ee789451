// Registered projects run through a real daemon: started over the socket,
// ready through their unit, answering on the port the start reports in the
// project's log, cleaned up after a crash, restarted on the same port and
// stopped. The projects are written to projects.json before the daemon
// boots.

#include "project_fixture.hpp"

#include "support/loopback_get.hpp"

#include <regex>
#include <thread>

namespace tolvex::e2e {
namespace {

// Fixture for the three tests below: two projects, a Vite app and a plain Node server, are
// registered before each test, and their ids are kept for the RPC calls. Tests drive the daemon
// with streamed requests, then cross-check the reply against the unit's lifecycle, the project's
// log, the listing and a real HTTP request.
class ProjectsE2e : public ProjectsDaemonE2e {
protected:
    // The base SetUp runs first because the paths below are built from its directories. Each test
    // body calls run_daemon itself, so the registry is on disk by then. A failed save is a fatal
    // failure, and GoogleTest then skips the test body.
    void SetUp() override {
        DaemonE2e::SetUp();
        install_fixture_node();

        const auto vite = root_ / "vite";
        copy_vite_app(vite);

        const auto api = root_ / "api";
        write_node_server(api, "api", "api");

        projects::ProjectRegistry registry;
        vite_ = register_project(registry, vite, "vite", "vite").id;
        api_ = register_project(registry, api, "api", "generic-node").id;
        fs::create_directories(data_);
        ASSERT_TRUE(registry.save(data_ / "projects.json"));
    }

    // The ports of the project's "Allocated port N (...)" lines, in order.
    std::vector<std::uint16_t> allocated_ports(const Uuid& id) const {
        // Compiled once and shared by all calls. regex_match needs the whole message to fit, and
        // only the first number is captured: "Allocated port 5174 (framework default: 5173)"
        // yields 5174. A restart adds another entry, so back() is the latest allocation and size()
        // counts the allocations.
        static const std::regex allocated(R"(^Allocated port (\d+) \(framework default: \d+\)$)");
        std::vector<std::uint16_t> out;
        for (const auto& message : log_messages(id)) {
            std::smatch m;
            if (std::regex_match(message, m, allocated)) {
                out.push_back(static_cast<std::uint16_t>(std::stoi(m[1])));
            }
        }
        return out;
    }

    // The project details of the project's row in list_units; null when
    // the row has none.
    nlohmann::json listed_details(const Uuid& id) {
        // An error reply has no "result", so the loop runs over an empty array and the caller gets
        // null, just as when no row matches.
        auto listed = rpc(socket(), request("list_units"));
        for (const auto& row : listed.value("result", nlohmann::json::array())) {
            if (row["unit"]["id"] == id.to_string() && row["details"]["kind"] == "project") {
                return row["details"]["data"];
            }
        }
        return {};
    }

    Uuid vite_;
    Uuid api_;
};

TEST_F(ProjectsE2e, StartServeCrashRestartAndStop) {
    auto daemon = run_daemon();
    ASSERT_TRUE(answering()) << daemon->err();

    for (const Uuid& id : {vite_, api_}) {
        SCOPED_TRACE(id.to_string());
        auto [progress, started] = ask_streamed(call_on("start_project", id));
        ASSERT_TRUE(started.contains("result") && started["result"].is_null()) << started.dump();
        // With at least three messages, front(), [1] and back() are three different entries and
        // the indexing stays in range.
        ASSERT_GE(progress.size(), 3u);
        EXPECT_EQ(progress.front(), "Validating project...");
        EXPECT_EQ(progress[1], "Resolving Node.js version...");
        EXPECT_EQ(progress.back(), "Starting dev server...");
        // The reply to a start isn't taken as proof that the server is up, so readiness is polled
        // for up to 120 seconds.
        ASSERT_TRUE(eventually([&] { return unit_ready(id); }, 120s)) << unit_lifecycle(id).dump();
        // The log is polled separately, since back() on an empty vector would be undefined
        // behaviour.
        ASSERT_TRUE(eventually([&] { return !allocated_ports(id).empty(); }));
        EXPECT_EQ(test::loopback_status_line(allocated_ports(id).back()), "HTTP/1.1 200 OK");
        // The listing shows the running dev server.
        const auto details = listed_details(id);
        EXPECT_EQ(details["allocated_port"], allocated_ports(id).back()) << details.dump();
        EXPECT_TRUE(details["node_version"].is_string()) << details.dump();
    }
    // No `up`: the proxy serves no name, so the address shown is the
    // project's own, and it answers.
    const std::string vite_url = listed_details(vite_)["effective_url"];
    std::smatch at;
    ASSERT_TRUE(std::regex_match(vite_url, at, std::regex(R"(http://localhost:(\d+))"))) << vite_url;
    EXPECT_EQ(test::loopback_status_line(static_cast<std::uint16_t>(std::stoi(at[1]))), "HTTP/1.1 200 OK");
    EXPECT_EQ(listed_details(api_)["framework_name"], "Node.js");

    // Already running: refused, the dev server untouched.
    auto again = ask_streamed(call_on("start_project", api_)).response;
    EXPECT_EQ(again["error"]["code"], -32051) << again.dump();
    EXPECT_EQ(again["error"]["message"], "project already running: " + api_.to_string());

    // The plain server dies: its route and port are cleaned up, and the
    // registry starts it again.
    const std::uint16_t api_port = allocated_ports(api_).back();
    const auto groups = recorded_groups();
    ASSERT_EQ(groups.count("api"), 1u);
    const pid_t crashed = groups.at("api");
    // A negative pid signals the whole process group, so children of the server die with it.
    ASSERT_EQ(::kill(-crashed, SIGKILL), 0);
    EXPECT_TRUE(eventually([&] {
        return log_has(api_, "Process crashed — cleaned up route api.test and released port " +
                                 std::to_string(api_port));
    }));
    // Readiness alone could still describe the run that was killed, so a different group id is
    // required too. The count check comes first so that at() is never called for a missing entry
    // while the project is down.
    ASSERT_TRUE(eventually([&] {
        const auto now = recorded_groups();
        return now.count("api") == 1 && now.at("api") != crashed && unit_ready(api_);
    }, 120s)) << unit_lifecycle(api_).dump();
    EXPECT_EQ(test::loopback_status_line(allocated_ports(api_).back()), "HTTP/1.1 200 OK");
    auto api_stopped = ask_streamed(call_on("stop_project", api_)).response;
    EXPECT_TRUE(api_stopped.contains("result")) << api_stopped.dump();
    // A second stop finds nothing running and is refused with its own error code.
    auto not_running = ask_streamed(call_on("stop_project", api_)).response;
    EXPECT_EQ(not_running["error"]["code"], -32052) << not_running.dump();

    // A restart keeps the port.
    const std::uint16_t vite_port = allocated_ports(vite_).back();
    auto [restart_progress, restarted] = ask_streamed(call_on("restart_project", vite_));
    ASSERT_TRUE(restarted.contains("result")) << restarted.dump();
    EXPECT_EQ(restart_progress.front(), "Stopping project...");
    // Vite has one allocation so far, so the restart must bring the count to two. Without this
    // wait, back() could still be the old entry and the port comparison would pass by comparing it
    // with itself.
    ASSERT_TRUE(eventually([&] { return allocated_ports(vite_).size() == 2; }));
    EXPECT_EQ(allocated_ports(vite_).back(), vite_port);
    ASSERT_TRUE(eventually([&] { return unit_ready(vite_); }, 120s)) << unit_lifecycle(vite_).dump();
    EXPECT_EQ(test::loopback_status_line(vite_port), "HTTP/1.1 200 OK");

    auto stopped = ask_streamed(call_on("stop_project", vite_)).response;
    EXPECT_TRUE(stopped.contains("result") && stopped["result"].is_null()) << stopped.dump();
    // An empty status line means nothing answered. It is polled because the port may close
    // slightly after the stop reply.
    EXPECT_TRUE(eventually([&] { return test::loopback_status_line(vite_port).empty(); }));
    // The api project was stopped earlier, so no group of either project may remain.
    EXPECT_TRUE(eventually([&] { return recorded_groups().empty(); }));
    const auto idle = listed_details(vite_);
    EXPECT_TRUE(idle["allocated_port"].is_null()) << idle.dump();
    EXPECT_EQ(idle["port_verified"], false) << idle.dump();
}

TEST_F(ProjectsE2e, RefusalsBeforeAnyDevServerStarts) {
    auto daemon = run_daemon();
    ASSERT_TRUE(answering()) << daemon->err();

    const Uuid unknown = Uuid::new_v4();
    auto [unknown_progress, not_found] = ask_streamed(call_on("start_project", unknown));
    // Exactly one message: the unknown id is refused after validation is announced but before a
    // Node.js version is resolved.
    EXPECT_EQ(unknown_progress, std::vector<std::string>{"Validating project..."});
    EXPECT_EQ(not_found["error"]["code"], -32050) << not_found.dump();
    EXPECT_EQ(not_found["error"]["message"], "project not found: " + unknown.to_string());

    // The 9 is the request id, which the error reply must echo. Replacing the project id with a
    // number shows that a non-string id counts as missing, and that this is refused before any
    // progress is sent.
    nlohmann::json numeric = call_on("start_project", unknown, 9);
    numeric["params"]["id"] = 42;
    auto [numeric_progress, missing_id] = ask_streamed(numeric);
    EXPECT_TRUE(numeric_progress.empty());
    EXPECT_EQ(missing_id["error"]["code"], -32602) << missing_id.dump();
    EXPECT_EQ(missing_id["error"]["message"], "missing param: id");
    EXPECT_EQ(missing_id["id"], 9);

    // A restart of a project that does not run is no refusal: it starts it.
    auto [restart_progress, restarted] = ask_streamed(call_on("restart_project", api_));
    ASSERT_GE(restart_progress.size(), 2u);
    EXPECT_EQ(restart_progress[0], "Stopping project...");
    EXPECT_EQ(restart_progress[1], "Validating project...");
    EXPECT_TRUE(restarted.contains("result")) << restarted.dump();
    EXPECT_TRUE(eventually([&] { return unit_ready(api_); }, 120s)) << unit_lifecycle(api_).dump();
}

TEST_F(ProjectsE2e, TwoStartsAtOnceSpawnOneDevServer) {
    auto daemon = run_daemon();
    ASSERT_TRUE(answering()) << daemon->err();

    nlohmann::json first;
    nlohmann::json second;
    // Each thread writes only its own response variable, and the join comes before second is read,
    // so the two need no lock.
    std::thread other([&] { second = ask_streamed(call_on("start_project", api_, 1)).response; });
    first = ask_streamed(call_on("start_project", api_, 2)).response;
    other.join();

    // Either request may win, so the test counts successes and then picks the refused reply by its
    // "error" key instead of assuming an order.
    const int successes = int(first.contains("result")) + int(second.contains("result"));
    EXPECT_EQ(successes, 1) << first.dump() << second.dump();
    const auto& refused = first.contains("error") ? first : second;
    EXPECT_EQ(refused["error"]["code"], -32051) << refused.dump();
    ASSERT_TRUE(eventually([&] { return unit_ready(api_); }, 120s)) << unit_lifecycle(api_).dump();
    // A single allocation in the log shows that the refused start didn't take a port as well.
    EXPECT_EQ(allocated_ports(api_).size(), 1u);

    auto stopped = ask_streamed(call_on("stop_project", api_)).response;
    EXPECT_TRUE(stopped.contains("result")) << stopped.dump();
}

} // namespace
} // namespace tolvex::e2e
