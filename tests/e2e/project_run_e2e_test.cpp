// Stopping, auto-starting, sharing, bringing the environment up and down, and
// replacing a project's settings, through a real daemon over its socket. The
// projects (plain Node.js servers) are written to projects.json before the
// daemon boots; no privileged helper is installed on the test machine.

#include "project_fixture.hpp"

#include "core/units/failure_kind.hpp"
#include "support/free_port.hpp"
#include "support/loopback_get.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <random>
#include <sstream>
#include <thread>

namespace tolvex::e2e {
namespace {

// A listener of the test's own on a loopback port the kernel picks: the
// "other program" holding a port.
class RunTestListener {
public:
    RunTestListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 4);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~RunTestListener() { ::close(fd_); }
    RunTestListener(const RunTestListener&) = delete;
    RunTestListener& operator=(const RunTestListener&) = delete;

    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

class ProjectRunE2e : public ProjectsDaemonE2e {
protected:
    void SetUp() override {
        DaemonE2e::SetUp();
        install_fixture_node();

        projects::ProjectRegistry registry;
        api_ = add_node_server(registry, "api", true);
        web_ = add_node_server(registry, "web", false);
        fs::create_directories(data_);
        ASSERT_TRUE(registry.save(data_ / "projects.json"));
    }

    // A plain Node.js server on $PORT, registered under `name`.
    Uuid add_node_server(projects::ProjectRegistry& registry, const std::string& name, bool auto_start) {
        const auto dir = root_ / name;
        write_node_server(dir, name, "ok");
        auto& project = register_project(registry, dir, name, "generic-node");
        project.settings.auto_start = auto_start;
        return project.id;
    }

    nlohmann::json ask_run(const std::string& method, nlohmann::json params = nullptr) {
        return rpc(socket(), call(method, std::move(params)));
    }
    nlohmann::json ask_about(const std::string& method, const Uuid& id) {
        return ask_run(method, {{"id", id.to_string()}});
    }
    nlohmann::json set_settings(const Uuid& id, nlohmann::json settings) {
        return ask_run("update_project_settings", {{"id", id.to_string()}, {"settings", std::move(settings)}});
    }

    // The project's settings as projects.json holds them.
    nlohmann::json stored_settings(const Uuid& id) const {
        auto document = nlohmann::json::parse(slurp(data_ / "projects.json"), nullptr, false);
        const auto& list = document.contains("data") ? document["data"]["projects"] : document["projects"];
        for (const auto& project : list) {
            if (project["id"] == id.to_string()) {
                return project["settings"];
            }
        }
        return {};
    }


    Uuid api_;
    Uuid web_;
};

TEST_F(ProjectRunE2e, RefusalsAnswerWithTheRequestId) {
    auto daemon = run_daemon();
    ASSERT_TRUE(answering()) << daemon->err();
    const Uuid unknown = Uuid::new_v4();
    const std::string api = api_.to_string();

    struct Case {
        std::string method;
        nlohmann::json params;
        int code;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"stop_project", {{"id", 42}}, -32602, "missing param: id"},
        {"stop_project", {{"id", api}}, -32052, "project not running: " + api},
        {"stop_project", {{"id", unknown.to_string()}}, -32052, "project not running: " + unknown.to_string()},
        {"stop_share", nullptr, -32602, "missing param: id"},
        {"stop_share", {{"id", api}}, -32052, "project not running: " + api},
        {"share_status", {{"id", nullptr}}, -32602, "missing param: id"},
        {"update_project_settings", {{"settings", {{"auto_start", false}}}}, -32602, "missing param: id"},
        {"update_project_settings", {{"id", api}}, -32602, "invalid settings: "},
        {"update_project_settings", {{"id", api}, {"settings", nullptr}}, -32602, "invalid settings: "},
        {"update_project_settings", {{"id", api}, {"settings", {{"localhost_port", "x"}}}}, -32602,
         "invalid settings: "},
        {"update_project_settings", {{"id", unknown.to_string()}, {"settings", {{"auto_start", false}}}}, -32050,
         "project not found: " + unknown.to_string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.params.dump());
        const auto answer = ask_run(c.method, c.params);
        ASSERT_TRUE(answer.contains("error")) << answer.dump();
        EXPECT_EQ(answer["id"], 11);
        EXPECT_EQ(answer["error"]["code"], c.code);
        const std::string message = answer["error"]["message"];
        if (c.message.back() == ' ') {
            EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
            EXPECT_GT(message.size(), c.message.size());
        } else {
            EXPECT_EQ(message, c.message);
        }
        EXPECT_FALSE(answer["error"].contains("data"));
    }

    const auto invalid = ask_run("share_status", {{"id", "not-a-uuid"}});
    EXPECT_EQ(invalid["error"]["message"].get<std::string>().rfind("invalid UUID for id: ", 0), 0u) << invalid.dump();

    // Nothing shares: the status answers for any id.
    for (const Uuid& id : {api_, unknown}) {
        EXPECT_EQ(ask_about("share_status", id)["result"], (nlohmann::json{{"sharing", false}, {"url", nullptr}}));
    }
    // With nothing running there is nothing to stop, and no proxy or DNS runs.
    const auto all = ask_run("stop_all");
    EXPECT_TRUE(all.contains("result") && all["result"].is_null()) << all.dump();
}

TEST_F(ProjectRunE2e, StartAutoStartsOnceAndStopAllLeavesTheUnitsStopped) {
    auto daemon = run_daemon();
    ASSERT_TRUE(answering()) << daemon->err();

    const auto started = ask_run("start_auto");
    ASSERT_EQ(started["result"],
              (nlohmann::json::array({{{"error", nullptr}, {"id", api_.to_string()}, {"success", true}}})))
        << started.dump();
    ASSERT_TRUE(eventually([&] { return unit_ready(api_); }, 120s)) << unit_lifecycle(api_).dump();
    ASSERT_EQ(recorded_group_ids().size(), 1u);

    // Running without a share.
    EXPECT_EQ(ask_about("share_status", api_)["result"], (nlohmann::json{{"sharing", false}, {"url", nullptr}}));
    const auto unshared = ask_about("stop_share", api_);
    EXPECT_EQ(unshared["error"]["code"], -32052) << unshared.dump();
    EXPECT_EQ(unshared["error"]["message"], "project not shared: " + api_.to_string());
    EXPECT_TRUE(unit_ready(api_));

    // The auto-start project already runs: nothing more to start.
    EXPECT_EQ(ask_run("start_auto")["result"], nlohmann::json::array());

    // A second project, started by hand, stops with the first.
    const auto web = ask_streamed(call_on("start_project", web_)).response;
    ASSERT_TRUE(web.contains("result")) << web.dump();
    ASSERT_TRUE(eventually([&] { return unit_ready(web_); }, 120s)) << unit_lifecycle(web_).dump();

    const auto stopped = ask_run("stop_all");
    EXPECT_TRUE(stopped.contains("result") && stopped["result"].is_null()) << stopped.dump();
    // The listing right after the answer shows both stopped.
    for (const Uuid& id : {api_, web_}) {
        SCOPED_TRACE(id.to_string());
        EXPECT_FALSE(run_active(id)) << unit_lifecycle(id).dump();
        EXPECT_EQ(ask_about("stop_project", id)["error"]["code"], -32052);
    }
    EXPECT_TRUE(eventually([&] { return recorded_group_ids().empty(); }));
    // And they stay stopped once the runs' own exit reports have come in.
    const auto again = ask_run("start_auto");
    ASSERT_EQ(again["result"].size(), 1u) << again.dump();
    EXPECT_EQ(again["result"][0]["success"], true);
    ASSERT_TRUE(eventually([&] { return unit_ready(api_); }, 120s)) << unit_lifecycle(api_).dump();
    EXPECT_FALSE(run_active(web_)) << unit_lifecycle(web_).dump();
    const auto single = ask_about("stop_project", api_);
    EXPECT_TRUE(single.contains("result")) << single.dump();
    EXPECT_FALSE(run_active(api_)) << unit_lifecycle(api_).dump();
}

// With the system install but no helper running, the helper is failed:
// `up` starts nothing else.
TEST_F(ProjectRunE2e, UpWithTheSystemInstallButNoHelperStartsNothingAndDownStopsEverything) {
    if (!with_system_install()) {
        GTEST_SKIP() << "needs root for a private application root";
    }
    auto daemon = run_daemon();
    ASSERT_TRUE(answering()) << daemon->err();

    const auto up = ask_run("up");
    ASSERT_TRUE(up.contains("result")) << up.dump();
    const auto& report = up["result"];
    EXPECT_EQ(report["infra_failed"], true) << report.dump();
    EXPECT_EQ(report["autostart"], nlohmann::json::array());
    ASSERT_EQ(report["infrastructure"].size(), 1u) << report.dump();
    const auto& helper = report["infrastructure"][0];
    EXPECT_EQ(helper["label"], "System helper");
    EXPECT_EQ(helper["unit_id"], "00000000-0000-0000-0000-000000000003");
    EXPECT_EQ(helper["ok"], false);
    EXPECT_TRUE(helper.contains("code") && helper.contains("message") && helper.contains("failure"))
        << helper.dump();
    EXPECT_EQ(helper["message"], helper["failure"]["user_message"]);
    EXPECT_FALSE(run_active(api_)) << unit_lifecycle(api_).dump();

    const auto started = ask_streamed(call_on("start_project", api_)).response;
    ASSERT_TRUE(started.contains("result")) << started.dump();
    ASSERT_TRUE(eventually([&] { return unit_ready(api_); }, 120s)) << unit_lifecycle(api_).dump();

    const auto down = ask_run("down");
    ASSERT_TRUE(down.contains("result")) << down.dump();
    const auto& taken_down = down["result"];
    EXPECT_EQ(taken_down["projects_stopped"], true) << taken_down.dump();
    EXPECT_FALSE(taken_down.contains("projects_error"));
    // Only the units this machine has are stopped: the reverse proxy first,
    // then the DNS resolver (dnsmasq is installed for the tests).
    const auto& steps = taken_down["infrastructure"];
    ASSERT_GE(steps.size(), 1u) << taken_down.dump();
    ASSERT_LE(steps.size(), 2u) << taken_down.dump();
    if (steps.size() == 2) {
        EXPECT_EQ(steps[0]["label"], "Reverse proxy");
        EXPECT_EQ(steps[0]["unit_id"], "00000000-0000-0000-0000-000000000002");
    }
    EXPECT_EQ(steps.back()["label"], "DNS resolver");
    EXPECT_EQ(steps.back()["unit_id"], "00000000-0000-0000-0000-000000000001");
    bool any_step_failed = false;
    for (const auto& step : taken_down["infrastructure"]) {
        any_step_failed = any_step_failed || !step["ok"].get<bool>();
    }
    EXPECT_EQ(taken_down["any_failed"], any_step_failed);
    EXPECT_FALSE(run_active(api_)) << unit_lifecycle(api_).dump();
    EXPECT_TRUE(eventually([&] { return recorded_group_ids().empty(); }));

    // Down again with nothing running.
    const auto twice = ask_run("down");
    EXPECT_EQ(twice["result"]["projects_stopped"], true) << twice.dump();
}

// Without the system install the helper, DNS and the proxy are not there:
// `up` says so, with the install's command, fails nothing and starts the
// auto-start projects; `down` stops them, names them, and skips the parts
// that are not installed.
TEST_F(ProjectRunE2e, UpWithoutTheSystemInstallStartsTheAutoStartProjectsAndDownNamesThem) {
    ASSERT_TRUE(without_system_install());
    auto daemon = run_daemon();
    ASSERT_TRUE(answering()) << daemon->err();

    const auto up = ask_run("up");
    ASSERT_TRUE(up.contains("result")) << up.dump();
    const auto& report = up["result"];
    EXPECT_EQ(report["infra_failed"], false) << report.dump();
    const auto& steps = report["infrastructure"];
    ASSERT_EQ(steps.size(), 3u) << report.dump();
    const std::pair<const char*, const char*> want[] = {{"System helper", "00000000-0000-0000-0000-000000000003"},
                                                        {"DNS resolver", "00000000-0000-0000-0000-000000000001"},
                                                        {"Reverse proxy", "00000000-0000-0000-0000-000000000002"}};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(steps[i]["label"], want[i].first);
        EXPECT_EQ(steps[i]["unit_id"], want[i].second);
        EXPECT_EQ(steps[i]["ok"], false);
        EXPECT_EQ(steps[i]["not_installed"], true) << steps[i].dump();
        EXPECT_EQ(steps[i]["failure"]["remediations"][0]["Instruction"]["suggested_command"],
                  "sudo ./scripts/install-system")
            << steps[i].dump();
    }
    ASSERT_EQ(report["autostart"].size(), 1u) << report.dump();
    EXPECT_EQ(report["autostart"][0]["project_id"], api_.to_string());
    EXPECT_EQ(report["autostart"][0]["project_name"], "api");
    EXPECT_EQ(report["autostart"][0]["success"], true) << report.dump();
    ASSERT_TRUE(eventually([&] { return unit_ready(api_); }, 120s)) << unit_lifecycle(api_).dump();
    EXPECT_FALSE(run_active(web_));

    const auto down = ask_run("down");
    ASSERT_TRUE(down.contains("result")) << down.dump();
    const auto& taken_down = down["result"];
    EXPECT_EQ(taken_down["projects_stopped"], true) << taken_down.dump();
    EXPECT_EQ(taken_down["any_failed"], false);
    EXPECT_EQ(taken_down["infrastructure"], nlohmann::json::array());
    EXPECT_EQ(taken_down["stopped"],
              nlohmann::json::array({{{"project_id", api_.to_string()}, {"project_name", "api"}}}))
        << taken_down.dump();
    EXPECT_FALSE(run_active(api_)) << unit_lifecycle(api_).dump();
    EXPECT_TRUE(eventually([&] { return recorded_group_ids().empty(); }));

    // Down again with nothing running: nothing is listed.
    const auto twice = ask_run("down");
    EXPECT_EQ(twice["result"]["projects_stopped"], true) << twice.dump();
    EXPECT_FALSE(twice["result"].contains("stopped")) << twice.dump();
}

TEST_F(ProjectRunE2e, SettingsUpdateChecksAddressChanges) {
    auto daemon = run_daemon();
    ASSERT_TRUE(answering()) << daemon->err();
    const nlohmann::json localhost = {{"auto_start", true}, {"address_mode", "Localhost"}};

    // A port another program listens on is refused, naming the holder.
    {
        RunTestListener held;
        nlohmann::json settings = localhost;
        settings["localhost_port"] = held.port();
        const auto refused = set_settings(api_, settings);
        ASSERT_TRUE(refused.contains("error")) << refused.dump();
        const units::FailureKind kind =
            units::FailureKind::port_in_use_with_holder("localhost", held.port(), units::PortHolder{});
        EXPECT_EQ(refused["error"]["code"], kind.rpc_code()) << refused.dump();
        const auto& data = refused["error"]["data"];
        EXPECT_EQ(data["daemon_log_path"], (data_ / "daemon.log").string()) << data.dump();
        const auto& in_use = data["failure"]["kind"]["PortInUse"];
        EXPECT_EQ(in_use["role"], "localhost") << data.dump();
        EXPECT_EQ(in_use["port"], held.port());
        EXPECT_EQ(in_use["holder"]["pid"], ::getpid()) << data.dump();
        EXPECT_NE(refused["error"]["message"].get<std::string>().find(std::to_string(held.port())),
                  std::string::npos);
        EXPECT_FALSE(stored_settings(api_).contains("localhost_port"));
    }

    // Below 1024 is refused before any probe; 1024 and above is taken.
    nlohmann::json low = localhost;
    low["localhost_port"] = 1023;
    const auto too_low = set_settings(api_, low);
    EXPECT_EQ(too_low["error"]["message"], "Port 1023 can't be used — choose a port from 1024 to 65535.")
        << too_low.dump();
    EXPECT_TRUE(too_low["error"]["data"].contains("failure"));

    const std::uint16_t chosen = test::free_port();
    nlohmann::json good = localhost;
    good["localhost_port"] = chosen;
    good["last_ran_at"] = "2020-01-01T00:00:00Z";
    const auto accepted = set_settings(api_, good);
    ASSERT_TRUE(accepted.contains("result") && accepted["result"].is_null()) << accepted.dump();
    auto stored = stored_settings(api_);
    EXPECT_EQ(stored["localhost_port"], chosen) << stored.dump();
    EXPECT_EQ(stored["address_mode"], "Localhost");
    // The last run is not the client's to set.
    EXPECT_FALSE(stored.contains("last_ran_at")) << stored.dump();

    // The same port again changes nothing, so it is not probed, even with a
    // listener there now.
    {
        RunTestListener held;
        nlohmann::json same = localhost;
        same["localhost_port"] = chosen;
        same["custom_color"] = "#123456";
        (void)held;
        const auto resent = set_settings(api_, same);
        EXPECT_TRUE(resent.contains("result")) << resent.dump();
        EXPECT_EQ(stored_settings(api_)["custom_color"], "#123456");
    }

    // Another project may not take that port, nor the subdomain of the first.
    nlohmann::json clash = localhost;
    clash["auto_start"] = false;
    clash["localhost_port"] = chosen;
    const auto port_taken = set_settings(web_, clash);
    EXPECT_EQ(port_taken["error"]["message"],
              "Port " + std::to_string(chosen) + " is already the localhost port for api. Pick a different one.")
        << port_taken.dump();
    const auto subdomain_taken = set_settings(web_, {{"auto_start", false}, {"custom_subdomain", "api"}});
    EXPECT_EQ(subdomain_taken["error"]["message"],
              "The subdomain \"api\" is already used by api. Pick a different one.")
        << subdomain_taken.dump();

    // Switching to a localhost mode without a port picks one no project uses.
    const auto picked = set_settings(web_, {{"auto_start", false}, {"address_mode", "LocalhostTls"}});
    ASSERT_TRUE(picked.contains("result")) << picked.dump();
    const auto web_stored = stored_settings(web_);
    ASSERT_TRUE(web_stored.contains("localhost_port")) << web_stored.dump();
    EXPECT_NE(web_stored["localhost_port"], chosen);
    EXPECT_GE(web_stored["localhost_port"].get<int>(), 1024);

    // Back to the proxy: a requested port is dropped and the stored one stays.
    const auto proxied =
        set_settings(api_, {{"auto_start", true}, {"address_mode", "Proxy"}, {"localhost_port", 1023}});
    ASSERT_TRUE(proxied.contains("result")) << proxied.dump();
    stored = stored_settings(api_);
    EXPECT_EQ(stored["address_mode"], "Proxy");
    EXPECT_EQ(stored["localhost_port"], chosen);
    EXPECT_FALSE(stored.contains("custom_color")) << stored.dump();
}

// One client restarts a running project a hundred times in a row, each
// restart waiting for the answer of the one before: every restart answers
// success, and afterwards the project runs, its unit says so, and it serves.
TEST_F(ProjectRunE2e, HundredRestartsInARowLeaveTheProjectRunningAndItsUnitActive) {
    auto daemon = run_daemon();
    ASSERT_TRUE(answering()) << daemon->err();
    const auto started = ask_streamed(call_on("start_project", web_)).response;
    ASSERT_TRUE(started.contains("result")) << started.dump();
    ASSERT_TRUE(eventually([&] { return unit_ready(web_); }, 120s)) << unit_lifecycle(web_).dump();

    constexpr int kRestarts = 100;
    std::vector<std::string> refused;
    const auto begun = std::chrono::steady_clock::now();
    for (int i = 0; i < kRestarts; ++i) {
        const auto answer = ask_streamed(call_on("restart_project", web_)).response;
        if (!answer.contains("result")) {
            refused.push_back("restart " + std::to_string(i + 1) + ": " + answer.dump());
        }
    }
    const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
    const Observed after = settled(web_, "web");
    std::printf("[restart load] %d restarts in %.1f s (%.0f ms each), %zu refused; then %s\n", kRestarts, took,
                took * 1000 / kRestarts, refused.size(), after.describe().c_str());
    EXPECT_TRUE(refused.empty()) << refused.size() << " refused, first: " << refused.front();
    EXPECT_TRUE(after.unit_active && after.listed && after.process_alive) << after.describe();
    ASSERT_TRUE(eventually([&] { return unit_ready(web_); }, 120s)) << unit_lifecycle(web_).dump();
    EXPECT_NE(test::loopback_get(observe(web_, "web").port).find("ok"), std::string::npos);
    EXPECT_EQ(recorded_group_ids().size(), 1u);
}

// Twenty clients start, stop and restart three projects at random, all at
// once. Refusals ("already running", "not running") are fine; afterwards
// every project's unit, its listing and its process agree, a stop leaves
// each unit inactive with no process, and a start brings each one up.
TEST_F(ProjectRunE2e, TwentyClientsStartingStoppingAndRestartingLeaveEveryUnitMatchingItsProcess) {
    {
        auto registry = projects::ProjectRegistry::load(data_ / "projects.json");
        (void)add_node_server(registry, "docs", false);
        ASSERT_TRUE(registry.save(data_ / "projects.json"));
    }
    auto daemon = run_daemon();
    ASSERT_TRUE(answering()) << daemon->err();
    std::vector<std::pair<Uuid, std::string>> all;
    const auto listed = ask_run("list_projects");
    for (const auto& row : listed["result"]) {
        all.emplace_back(Uuid::parse(row["id"].get<std::string>()).value(), row["name"].get<std::string>());
    }
    ASSERT_EQ(all.size(), 3u);

    // Rounds of twenty clients at once, the states checked after each.
    // Restarts are asked for most: a restart's new run is what an earlier
    // run's exit handling must not touch.
    constexpr int kRounds = 10;
    constexpr int kClients = 20;
    constexpr int kRequestsEach = 5;
    const char* const methods[] = {"start_project", "stop_project", "restart_project", "restart_project"};
    std::atomic<int> unanswered{0};
    std::atomic<int> succeeded{0};
    double took = 0;
    int inconsistent = 0;
    for (int round = 0; round < kRounds; ++round) {
        const auto begun = std::chrono::steady_clock::now();
        std::vector<std::thread> clients;
        for (int c = 0; c < kClients; ++c) {
            clients.emplace_back([&, c] {
                std::mt19937 pick(static_cast<std::uint32_t>(4711 + round * kClients + c));
                for (int r = 0; r < kRequestsEach; ++r) {
                    const auto& [id, name] = all[pick() % all.size()];
                    const auto answer = ask_streamed(call_on(methods[pick() % 4], id)).response;
                    if (answer.contains("result")) {
                        ++succeeded;
                    } else if (!answer.contains("error")) {
                        ++unanswered;
                    }
                }
            });
        }
        for (auto& client : clients) {
            client.join();
        }
        took += std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
        std::string states;
        const std::vector<Observed> round_seen = settled_all(all);
        for (std::size_t i = 0; i < all.size(); ++i) {
            const auto& name = all[i].second;
            const Observed& seen = round_seen[i];
            states += " " + name + ": " + seen.describe() + ";";
            inconsistent += seen.consistent() ? 0 : 1;
            EXPECT_TRUE(seen.consistent()) << "round " << round + 1 << ", " << name << ": " << seen.describe();
        }
        std::printf("[churn load] round %d:%s\n", round + 1, states.c_str());
    }
    EXPECT_EQ(unanswered.load(), 0);
    std::printf("[churn load] %d rounds of %d clients x %d requests in %.1f s of requests, %d succeeded, %d "
                "project states out of %d inconsistent\n",
                kRounds, kClients, kRequestsEach, took, succeeded.load(), inconsistent,
                kRounds * static_cast<int>(all.size()));

    for (const auto& [id, name] : all) {
        (void)ask_about("stop_project", id);
    }
    const std::vector<Observed> stopped = settled_all(all);
    for (std::size_t i = 0; i < all.size(); ++i) {
        const auto& [id, name] = all[i];
        const Observed& seen = stopped[i];
        EXPECT_FALSE(seen.unit_active || seen.listed || seen.process_alive) << name << ": " << seen.describe();
        EXPECT_EQ(ask_about("stop_project", id)["error"]["code"], -32052);
    }
    for (const auto& [id, name] : all) {
        const auto answer = ask_streamed(call_on("start_project", id)).response;
        EXPECT_TRUE(answer.contains("result")) << name << ": " << answer.dump();
    }
    for (const auto& [id, name] : all) {
        EXPECT_TRUE(eventually([&] { return unit_ready(id); }, 120s)) << name << ": " << unit_lifecycle(id).dump();
        const Observed seen = observe(id, name);
        EXPECT_TRUE(seen.unit_active && seen.listed && seen.process_alive) << name << ": " << seen.describe();
    }
}

// `restart` of a project that does not run starts it: one that was never
// started, and one the restart policy gave up on after it kept crashing and
// whose code has been fixed since.
TEST_F(ProjectRunE2e, RestartOfAProjectThatDoesNotRunStartsIt) {
    Uuid flaky;
    const fs::path dir = root_ / "flaky";
    {
        auto registry = projects::ProjectRegistry::load(data_ / "projects.json");
        write_node_server(dir, "flaky", "fixed");
        // Exits at once until the file `fixed` is there.
        std::ofstream(dir / "gate.js") << "if (!require('fs').existsSync(__dirname + '/fixed')) process.exit(3);\n"
                                          "require('./server.js');\n";
        std::ofstream(dir / "package.json") << R"({"name": "flaky", "scripts": {"dev": "node gate.js"}})";
        flaky = register_project(registry, dir, "flaky", "generic-node").id;
        ASSERT_TRUE(registry.save(data_ / "projects.json"));
    }
    auto daemon = run_daemon();
    ASSERT_TRUE(answering()) << daemon->err();

    // Never started.
    const Ran fresh = tolvex(on_data({"restart", "web"}));
    EXPECT_EQ(fresh.status, 0) << fresh.out << fresh.err;
    EXPECT_NE(fresh.out.find("Restarted"), std::string::npos) << fresh.out;
    EXPECT_TRUE(eventually([&] { return unit_ready(web_); }, 120s)) << unit_lifecycle(web_).dump();

    // Crashing until the restart policy gives up.
    const auto started = ask_streamed(call_on("start_project", flaky)).response;
    ASSERT_TRUE(started.contains("result")) << started.dump();
    ASSERT_TRUE(eventually([&] { return unit_lifecycle(flaky).contains("Abandoned"); }, 120s))
        << unit_lifecycle(flaky).dump();
    std::ofstream(dir / "fixed") << "";
    const Ran revived = tolvex(on_data({"restart", "flaky"}));
    EXPECT_EQ(revived.status, 0) << revived.out << revived.err;
    EXPECT_EQ(revived.err.find("not running"), std::string::npos) << revived.err;
    EXPECT_TRUE(eventually([&] { return unit_ready(flaky); }, 120s)) << unit_lifecycle(flaky).dump();
    EXPECT_NE(test::loopback_get(observe(flaky, "flaky").port).find("fixed"), std::string::npos);
}

// A project whose directory was deleted: its start says so and how to go
// on, naming no program, and nothing runs.
TEST_F(ProjectRunE2e, AProjectWhoseDirectoryIsGoneSaysSoWhenStarted) {
    fs::remove_all(root_ / "web");
    auto daemon = run_daemon();
    ASSERT_TRUE(answering()) << daemon->err();
    const Ran started = tolvex(on_data({"start", "web"}));
    EXPECT_NE(started.status, 0) << started.out << started.err;
    const std::string said = started.out + started.err;
    EXPECT_NE(said.find("The directory of web is gone: " + (root_ / "web").string() +
                        ". Restore it, or remove the project: tolvex project remove web"),
              std::string::npos)
        << said;
    EXPECT_EQ(said.find("npm"), std::string::npos) << said;
    EXPECT_EQ(said.find("spawn"), std::string::npos) << said;
    EXPECT_FALSE(unit_ready(web_));
    // And status shows the project as failed, not as one stopped.
    const Ran status = tolvex(on_data({"status"}));
    std::istringstream rows(status.out);
    std::string row;
    bool failed = false;
    while (std::getline(rows, row)) {
        failed = failed || (row.starts_with(" web ") && row.find(" failed ") != std::string::npos);
    }
    EXPECT_TRUE(failed) << status.out;
}

// A project whose Node.js runtime has to be fetched (none is installed yet),
// on a machine that cannot reach the host: the start and status say to
// check the network, not to retry as if the project were at fault.
TEST_F(ProjectRunE2e, ARuntimeTheNetworkKeepsAwaySaysToCheckTheNetwork) {
    fs::remove(data_ / "runtimes" / "node" / "v22.23.5");
    auto daemon = run_offline_daemon();
    ASSERT_TRUE(eventually([&] { return answering(); }, 60s)) << daemon->err();
    const Ran started = tolvex(on_data({"start", "web"}));
    EXPECT_EQ(started.status, 1) << started.out << started.err;
    EXPECT_NE(started.err.find("Check your network connection"), std::string::npos) << started.err;
    const Ran status = tolvex(on_data({"status", "web"}));
    EXPECT_NE(status.out.find("state: failed"), std::string::npos) << status.out;
    EXPECT_NE(status.out.find("Check your network connection"), std::string::npos) << status.out;
    EXPECT_EQ(status.out.find("Retry"), std::string::npos) << status.out;
}

// A project runs while someone still wants it: the user who started it, or
// a stack that did. A direct stop, or `down`, wants it stopped whoever asked
// before, so a stack started and stopped afterwards leaves it stopped; a
// stack's stop keeps it for the other stack or the user still holding it.
TEST_F(ProjectRunE2e, StackStopsLeaveRunningOnlyTheMembersSomeoneStillWants) {
    // Without the system install a project's start needs no helper, here
    // or through a stack.
    ASSERT_TRUE(without_system_install());
    auto daemon = run_daemon();
    ASSERT_TRUE(answering()) << daemon->err();
    for (const std::string stack : {"m", "n"}) {
        const Ran created = tolvex(on_data({"stack", "create", stack, "--member", "web"}));
        ASSERT_EQ(created.status, 0) << created.out << created.err;
    }

    // Each command, and whether `web` runs once it is done.
    using Steps = std::vector<std::pair<std::vector<std::string>, bool>>;
    const std::vector<std::pair<std::string, Steps>> cases{
        {"a direct start stopped directly",
         {{{"start", "web"}, true}, {{"stop", "web"}, false}, {{"stack", "start", "m"}, true},
          {{"stack", "stop", "m"}, false}}},
        {"a direct start ended by down",
         {{{"start", "web"}, true}, {{"down"}, false}, {{"stack", "start", "m"}, true},
          {{"stack", "stop", "m"}, false}}},
        {"two stacks sharing the member",
         {{{"stack", "start", "m"}, true}, {{"stack", "start", "n"}, true}, {{"stack", "stop", "m"}, true},
          {{"stack", "stop", "n"}, false}}},
        {"a stack started while a direct start runs it",
         {{{"start", "web"}, true}, {{"stack", "start", "m"}, true}, {{"stack", "stop", "m"}, true},
          {{"stop", "web"}, false}}},
        {"a direct stop while two stacks hold it",
         {{{"stack", "start", "m"}, true}, {{"stack", "start", "n"}, true}, {{"stop", "web"}, false},
          {{"stack", "stop", "m"}, false}, {{"stack", "start", "m"}, true}, {{"stack", "stop", "m"}, false},
          {{"stack", "stop", "n"}, false}}},
    };
    for (const auto& [name, steps] : cases) {
        SCOPED_TRACE(name);
        for (const auto& [args, runs] : steps) {
            const Ran ran = tolvex(on_data(args));
            std::string command;
            for (const std::string& word : args) {
                command += " " + word;
            }
            ASSERT_EQ(ran.status, 0) << command << ": " << ran.out << ran.err;
            const Observed seen = settled(web_, "web");
            EXPECT_EQ(seen.process_alive, runs) << "after" << command << ": " << seen.describe();
            EXPECT_TRUE(seen.consistent()) << seen.describe();
        }
        ASSERT_FALSE(observe(web_, "web").process_alive);
    }
}

} // namespace
} // namespace tolvex::e2e
