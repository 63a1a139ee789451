// Registered projects run through a real daemon: started over the socket,
// ready through their unit, answering on the port the start reports in the
// project's log, cleaned up after a crash, restarted on the same port and
// stopped. The projects are written to projects.json before the daemon
// boots.

#include "e2e_fixture.hpp"

#include "core/projects/registry.hpp"
#include "support/test_deps.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <regex>
#include <thread>

namespace tolvex::e2e {
namespace {

// The first line of a GET / on 127.0.0.1:port; empty when nothing answers.
std::string status_line_on(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string out;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        const std::string get = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        (void)::write(fd, get.data(), get.size());
        char buf[512];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            out.assign(buf, static_cast<std::size_t>(n));
            out = out.substr(0, out.find("\r\n"));
        }
    }
    ::close(fd);
    return out;
}

class ProjectsE2e : public DaemonE2e {
protected:
    void SetUp() override {
        DaemonE2e::SetUp();
        // The fixture Node.js counts as installed.
        fs::create_directories(data_ / "runtimes" / "node");
        fs::create_directory_symlink(test::test_dep("node/runtime"), data_ / "runtimes" / "node" / "v22.23.5");

        const auto vite_cache = test::test_dep("projects/vite7");
        const auto vite = root_ / "vite";
        fs::create_directories(vite);
        fs::copy_file(vite_cache / "package.json", vite / "package.json");
        fs::copy_file(vite_cache / "index.html", vite / "index.html");
        fs::create_directory_symlink(vite_cache / "node_modules", vite / "node_modules");

        const auto api = root_ / "api";
        fs::create_directories(api);
        std::ofstream(api / "package.json") << R"({"name": "api", "scripts": {"dev": "node server.js"}})";
        std::ofstream(api / "server.js")
            << "const port = Number(process.env.PORT);\n"
               "require('http').createServer((q, s) => s.end('api')).listen(port, '127.0.0.1', () =>\n"
               "  console.log(`listening on http://127.0.0.1:${port}`));\n";

        projects::ProjectRegistry registry;
        vite_ = add(registry, vite, "vite", "vite");
        api_ = add(registry, api, "api", "generic-node");
        fs::create_directories(data_);
        ASSERT_TRUE(registry.save(data_ / "projects.json"));
    }

    static Uuid add(projects::ProjectRegistry& registry, const fs::path& dir, const std::string& name,
                    const std::string& framework) {
        projects::Project project;
        project.id = Uuid::new_v4();
        project.path = dir;
        project.name = name;
        project.framework_id = framework;
        project.subdomain = name;
        registry.projects.push_back(project);
        return project.id;
    }

    static nlohmann::json call(const std::string& method, const Uuid& id, int request_id = 9) {
        return {{"jsonrpc", "2.0"},
                {"method", method},
                {"params", {{"id", id.to_string()}}},
                {"id", request_id},
                {"protocol_version", 39}};
    }

    // Sends a request on its own connection; the progress texts and the
    // final response.
    std::pair<std::vector<std::string>, nlohmann::json> ask(const nlohmann::json& request) {
        Conn conn(socket());
        EXPECT_TRUE(conn.connected());
        conn.send(request.dump() + "\n");
        std::vector<std::string> progress;
        for (;;) {
            const std::string line = conn.line();
            if (line == "<end>") {
                return {progress, nlohmann::json()};
            }
            auto value = nlohmann::json::parse(line, nullptr, false);
            if (value.contains("id")) {
                return {progress, value};
            }
            progress.push_back(value["params"].value("message", ""));
        }
    }

    // The messages of the project's log so far.
    std::vector<std::string> project_log(const Uuid& id) const {
        std::vector<std::string> out;
        std::ifstream in(data_ / "logs" / id.to_string() / "current.jsonl");
        for (std::string line; std::getline(in, line);) {
            auto value = nlohmann::json::parse(line, nullptr, false);
            if (value.is_object() && value.contains("message")) {
                out.push_back(value["message"].get<std::string>());
            }
        }
        return out;
    }

    // The ports of the project's "Allocated port N (...)" lines, in order.
    std::vector<std::uint16_t> allocated_ports(const Uuid& id) const {
        static const std::regex allocated(R"(^Allocated port (\d+) \(framework default: \d+\)$)");
        std::vector<std::uint16_t> out;
        for (const auto& message : project_log(id)) {
            std::smatch m;
            if (std::regex_match(message, m, allocated)) {
                out.push_back(static_cast<std::uint16_t>(std::stoi(m[1])));
            }
        }
        return out;
    }

    bool log_has(const Uuid& id, const std::string& wanted) const {
        const auto lines = project_log(id);
        return std::find(lines.begin(), lines.end(), wanted) != lines.end();
    }

    // The unit's lifecycle as list_units shows it.
    nlohmann::json lifecycle_of(const Uuid& id) {
        auto listed = rpc(socket(), request("list_units"));
        for (const auto& row : listed.value("result", nlohmann::json::array())) {
            if (row["unit"]["id"] == id.to_string()) {
                return row["unit"]["lifecycle"];
            }
        }
        return {};
    }
    bool ready(const Uuid& id) {
        const auto lifecycle = lifecycle_of(id);
        return lifecycle.is_object() && lifecycle.contains("Active") && lifecycle["Active"]["phase"] == "Ready";
    }

    // The process groups of the children the daemon runs, by label.
    std::map<std::string, pid_t> recorded_groups() const {
        std::map<std::string, pid_t> out;
        auto ledger = nlohmann::json::parse(slurp(data_ / "running-pgids.json"), nullptr, false);
        if (ledger.is_array()) {
            for (const auto& entry : ledger) {
                out[entry.value("label", "")] = static_cast<pid_t>(entry["pid"].get<std::int64_t>());
            }
        }
        return out;
    }

    void TearDown() override {
        // The daemon's orderly stop ends the dev servers; whatever a failed
        // test left is ended by its group.
        (void)tolvex(on_data({"daemon", "stop"}));
        for (const auto& [label, group] : recorded_groups()) {
            ::kill(-group, SIGKILL);
        }
        DaemonE2e::TearDown();
    }

    Uuid vite_;
    Uuid api_;
};

TEST_F(ProjectsE2e, StartServeCrashRestartAndStop) {
    auto daemon = run_daemon();
    ASSERT_TRUE(answering()) << daemon->err();

    for (const Uuid& id : {vite_, api_}) {
        SCOPED_TRACE(id.to_string());
        auto [progress, started] = ask(call("start_project", id));
        ASSERT_TRUE(started.contains("result") && started["result"].is_null()) << started.dump();
        ASSERT_GE(progress.size(), 3u);
        EXPECT_EQ(progress.front(), "Validating project...");
        EXPECT_EQ(progress[1], "Resolving Node.js version...");
        EXPECT_EQ(progress.back(), "Starting dev server...");
        ASSERT_TRUE(eventually([&] { return ready(id); }, 120s)) << lifecycle_of(id).dump();
        ASSERT_TRUE(eventually([&] { return !allocated_ports(id).empty(); }));
        EXPECT_EQ(status_line_on(allocated_ports(id).back()), "HTTP/1.1 200 OK");
    }

    // Already running: refused, the dev server untouched.
    auto again = ask(call("start_project", api_)).second;
    EXPECT_EQ(again["error"]["code"], -32051) << again.dump();
    EXPECT_EQ(again["error"]["message"], "project already running: " + api_.to_string());

    // The plain server dies: its route and port are cleaned up, and the
    // registry starts it again.
    const std::uint16_t api_port = allocated_ports(api_).back();
    const auto groups = recorded_groups();
    ASSERT_EQ(groups.count("api"), 1u);
    const pid_t crashed = groups.at("api");
    ASSERT_EQ(::kill(-crashed, SIGKILL), 0);
    EXPECT_TRUE(eventually([&] {
        return log_has(api_, "Process crashed — cleaned up route api.test and released port " +
                                 std::to_string(api_port));
    }));
    ASSERT_TRUE(eventually([&] {
        const auto now = recorded_groups();
        return now.count("api") == 1 && now.at("api") != crashed && ready(api_);
    }, 120s)) << lifecycle_of(api_).dump();
    EXPECT_EQ(status_line_on(allocated_ports(api_).back()), "HTTP/1.1 200 OK");
    auto api_stopped = ask(call("stop_project", api_)).second;
    EXPECT_TRUE(api_stopped.contains("result")) << api_stopped.dump();
    auto not_running = ask(call("stop_project", api_)).second;
    EXPECT_EQ(not_running["error"]["code"], -32052) << not_running.dump();

    // A restart keeps the port.
    const std::uint16_t vite_port = allocated_ports(vite_).back();
    auto [restart_progress, restarted] = ask(call("restart_project", vite_));
    ASSERT_TRUE(restarted.contains("result")) << restarted.dump();
    EXPECT_EQ(restart_progress.front(), "Stopping project...");
    ASSERT_TRUE(eventually([&] { return allocated_ports(vite_).size() == 2; }));
    EXPECT_EQ(allocated_ports(vite_).back(), vite_port);
    ASSERT_TRUE(eventually([&] { return ready(vite_); }, 120s)) << lifecycle_of(vite_).dump();
    EXPECT_EQ(status_line_on(vite_port), "HTTP/1.1 200 OK");

    auto stopped = ask(call("stop_project", vite_)).second;
    EXPECT_TRUE(stopped.contains("result") && stopped["result"].is_null()) << stopped.dump();
    EXPECT_TRUE(eventually([&] { return status_line_on(vite_port).empty(); }));
    EXPECT_TRUE(eventually([&] { return recorded_groups().empty(); }));
}

TEST_F(ProjectsE2e, RefusalsBeforeAnyDevServerStarts) {
    auto daemon = run_daemon();
    ASSERT_TRUE(answering()) << daemon->err();

    const Uuid unknown = Uuid::new_v4();
    auto [unknown_progress, not_found] = ask(call("start_project", unknown));
    EXPECT_EQ(unknown_progress, std::vector<std::string>{"Validating project..."});
    EXPECT_EQ(not_found["error"]["code"], -32050) << not_found.dump();
    EXPECT_EQ(not_found["error"]["message"], "project not found: " + unknown.to_string());

    nlohmann::json numeric = call("start_project", unknown);
    numeric["params"]["id"] = 42;
    auto [numeric_progress, missing_id] = ask(numeric);
    EXPECT_TRUE(numeric_progress.empty());
    EXPECT_EQ(missing_id["error"]["code"], -32602) << missing_id.dump();
    EXPECT_EQ(missing_id["error"]["message"], "missing param: id");
    EXPECT_EQ(missing_id["id"], 9);

    auto [restart_progress, stop_failed] = ask(call("restart_project", api_));
    EXPECT_EQ(restart_progress, std::vector<std::string>{"Stopping project..."});
    EXPECT_EQ(stop_failed["error"]["code"], -32052) << stop_failed.dump();
    EXPECT_EQ(stop_failed["error"]["message"], "stop failed: project not running: " + api_.to_string());
}

TEST_F(ProjectsE2e, TwoStartsAtOnceSpawnOneDevServer) {
    auto daemon = run_daemon();
    ASSERT_TRUE(answering()) << daemon->err();

    nlohmann::json first;
    nlohmann::json second;
    std::thread other([&] { second = ask(call("start_project", api_, 1)).second; });
    first = ask(call("start_project", api_, 2)).second;
    other.join();

    const int successes = int(first.contains("result")) + int(second.contains("result"));
    EXPECT_EQ(successes, 1) << first.dump() << second.dump();
    const auto& refused = first.contains("error") ? first : second;
    EXPECT_EQ(refused["error"]["code"], -32051) << refused.dump();
    ASSERT_TRUE(eventually([&] { return ready(api_); }, 120s)) << lifecycle_of(api_).dump();
    EXPECT_EQ(allocated_ports(api_).size(), 1u);

    auto stopped = ask(call("stop_project", api_)).second;
    EXPECT_TRUE(stopped.contains("result")) << stopped.dump();
}

} // namespace
} // namespace tolvex::e2e
