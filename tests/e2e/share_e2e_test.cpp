// Sharing a project on a public URL through the built program and a real
// daemon. The tunnel program cannot be had here (it is not packaged and the
// tests have no internet): the stand-in prints the line the real one prints
// and relays its own loopback port to the project, and its URL does not
// resolve, so the share is recorded unreachable.

#include "project_fixture.hpp"

#include "core/artifacts/kind.hpp"
#include "support/loopback_get.hpp"

#include <signal.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

namespace tolvex::e2e {
namespace {

class ShareE2e : public ProjectsDaemonE2e {
protected:
    void SetUp() override {
        DaemonE2e::SetUp();
        install_fixture_node();
        projects::ProjectRegistry registry;
        const auto dir = root_ / "demo";
        write_node_server(dir, "demo", "shared hello");
        demo_ = register_project(registry, dir, "demo", "generic-node").id;
        fs::create_directories(data_);
        ASSERT_TRUE(registry.save(data_ / "projects.json"));
        state_ = root_ / "tunnel-state";
        fs::create_directories(state_);
    }

    std::unique_ptr<DaemonChild> start_daemon() {
        auto vars = env();
        vars["https_proxy"] = kNoProxyThere;
        vars["HTTPS_PROXY"] = kNoProxyThere;
        vars["FAKE_TUNNEL_STATE"] = state_.string();
        auto daemon = std::make_unique<DaemonChild>(on_data({"daemon", "run"}), vars, root_ / "daemon.err");
        EXPECT_TRUE(eventually([&] { return answering(); }, 60s)) << daemon->err();
        return daemon;
    }

    void place_tunnel_program() const {
        fs::create_directories(data_ / "apps" / "cloudflared");
        fs::create_symlink(test::kFakeCloudflaredPath, data_ / "apps" / "cloudflared" / "cloudflared");
    }

    nlohmann::json share_status() {
        return rpc(socket(), call_on("share_status", demo_)).value("result", nlohmann::json::object());
    }
    std::string shared_url() {
        const auto status = share_status();
        return status["url"].is_string() ? status["url"].get<std::string>() : std::string();
    }

    // The TunnelShare units list_units shows.
    std::vector<nlohmann::json> share_units() {
        std::vector<nlohmann::json> out;
        for (const auto& row : rpc(socket(), request("list_units")).value("result", nlohmann::json::array())) {
            if (row["unit"]["kind"] == "TunnelShare") {
                out.push_back(row["unit"]);
            }
        }
        return out;
    }

    // The states `status` shows for the tunnel program's units, by kind.
    std::map<std::string, std::string> tunnel_states() {
        const auto status = tolvex(on_data({"status"}));
        EXPECT_EQ(status.status, 0) << status.err;
        std::istringstream rows(status.out);
        std::map<std::string, std::string> states;
        for (std::string row; std::getline(rows, row);) {
            std::istringstream fields(row);
            std::string name;
            std::string kind;
            std::string state;
            if (fields >> name >> kind >> state && name == "cloudflared") {
                states[kind] = state;
            }
        }
        return states;
    }

    std::string status_text() { return tolvex(on_data({"status"})).out; }

    bool tunnel_running() const { return recorded_groups().contains("demo-share"); }

    static std::string url_in(const std::string& text) {
        std::smatch match;
        static const std::regex pattern(R"(https://[a-z0-9-]+\.trycloudflare\.com)");
        return std::regex_search(text, match, pattern) ? match.str() : std::string();
    }

    Uuid demo_;
    fs::path state_;
};

TEST_F(ShareE2e, WithoutTheTunnelProgramNothingStarts) {
    auto daemon = start_daemon();
    const auto missing = tolvex(on_data({"share", "demo"}));
    EXPECT_EQ(missing.status, 1) << missing.out << missing.err;
    EXPECT_NE(missing.err.find("cloudflared setup failed: "), std::string::npos) << missing.err;
    // What failed is the download itself, not a unit "down" because of it.
    EXPECT_EQ(missing.err.find("is down, so"), std::string::npos) << missing.err;
    EXPECT_TRUE(missing.out.empty()) << missing.out;
    EXPECT_TRUE(rpc(socket(), call("running_projects", nullptr)).value("result", nlohmann::json::array()).empty());
    EXPECT_FALSE(tunnel_running());

    // Once the program is there, the same daemon shares, and the program's
    // units show it in place.
    place_tunnel_program();
    const auto shared = tolvex(on_data({"share", "demo"}));
    ASSERT_EQ(shared.status, 0) << shared.out << shared.err << daemon->err();
    EXPECT_FALSE(url_in(shared.out).empty()) << shared.out;
    EXPECT_TRUE(tunnel_running());
    const auto states = tunnel_states();
    EXPECT_NE(states.at("install"), "failed") << status_text();
    EXPECT_NE(states.at("download"), "failed") << status_text();
}

// Offline, whether no proxy answers or the daemon has no network at all
// (a private network namespace with only loopback): the refusal says what
// failed and what to do on its one line, and the tunnel program's units,
// which the user never asked for, are not left failed in `status`.
TEST_F(ShareE2e, OfflineTheRefusalSaysWhatToDoAndLeavesNoFailedUnit) {
    struct Case {
        const char* name;
        bool private_network;
    };
    for (const Case c : {Case{"no proxy answers", false}, Case{"no network", true}}) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<DaemonChild> daemon;
        if (c.private_network) {
            auto vars = env();
            vars["FAKE_TUNNEL_STATE"] = state_.string();
            std::vector<std::string> args{"-rn", "--", "sh", "-c", "ip link set lo up && exec \"$0\" \"$@\"",
                                          test::kTolvexPath};
            for (auto& arg : on_data({"daemon", "run"})) {
                args.push_back(std::move(arg));
            }
            daemon = std::make_unique<DaemonChild>(args, vars, root_ / "daemon.err", "/usr/bin/unshare");
            ASSERT_TRUE(eventually([&] { return answering(); }, 60s)) << daemon->err();
        } else {
            daemon = start_daemon();
        }
        // Asked again and again, as a user does: each try is told the same,
        // also once the failures in a row make the download given up on.
        for (int attempt = 1; attempt <= 4; ++attempt) {
            SCOPED_TRACE(attempt);
            const auto offline = tolvex(on_data({"share", "demo"}));
            EXPECT_EQ(offline.status, 1) << offline.out << offline.err;
            const std::string err = offline.err;
            const auto line = err.find("Error: cloudflared setup failed: ");
            ASSERT_NE(line, std::string::npos) << err;
            const std::string refusal = err.substr(line, err.find('\n', line) - line);
            EXPECT_NE(refusal.find("Check your network connection, then run `tolvex share demo` again."),
                      std::string::npos)
                << err;
            EXPECT_TRUE(offline.out.empty()) << offline.out;
            // The program's units rest as they did before the share.
            const std::map<std::string, std::string> resting{{"download", "stopped"}, {"install", "stopped"}};
            EXPECT_EQ(tunnel_states(), resting);
        }
        // An assistant asking through the MCP server is told what to do too.
        const fs::path session = root_ / "session.jsonl";
        std::ofstream(session)
            << R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26",)"
               R"("capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
               "\n"
               R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"share_start","arguments":{"id":"demo"}}})"
               "\n";
        cli::testing::RunOptions options;
        options.env = env();
        options.stdin_path = session;
        const auto served = cli::testing::run_tolvex(on_data({"mcp"}), options);
        ASSERT_EQ(served.status, 0) << served.err;
        const std::string answer = served.out.substr(served.out.find('\n') + 1);
        const auto refusal = nlohmann::json::parse(answer, nullptr, false);
        const std::string message = refusal["error"].value("message", "");
        EXPECT_TRUE(message.starts_with("cloudflared setup failed: ")) << served.out;
        EXPECT_TRUE(message.ends_with("check its network connection, then make the same call again.")) << served.out;
        ASSERT_EQ(tolvex(on_data({"daemon", "stop"})).status, 0);
        ASSERT_EQ(daemon->wait_exit(), 0) << daemon->err();
    }
}

TEST_F(ShareE2e, ShareRestartCrashAndStopThroughTheCommandLine) {
    place_tunnel_program();
    auto daemon = start_daemon();
    const auto shared = tolvex(on_data({"share", "demo"}));
    ASSERT_EQ(shared.status, 0) << shared.out << shared.err << daemon->err();
    ASSERT_TRUE(eventually([&] { return rpc(socket(), request("ping")).contains("result"); }, 5s)) << daemon->err();
    const std::string first = url_in(shared.out);
    ASSERT_FALSE(first.empty()) << shared.out;
    EXPECT_NE(shared.out.find("Sharing"), std::string::npos) << shared.out;
    EXPECT_NE(shared.out.find("Public"), std::string::npos) << shared.out;
    EXPECT_NE(shared.out.find("This URL is ephemeral \u2014 it changes when the project restarts."), std::string::npos);
    // The project was started first, with the progress of each step.
    for (const char* step : {"Preparing cloudflared...", "Starting project...", "Creating tunnel..."}) {
        EXPECT_NE(shared.err.find(step), std::string::npos) << step << "\n" << shared.err;
    }

    // The tunnel forwards to the dev server on localhost.
    const auto argv = slurp(state_ / "argv");
    const std::regex args(R"(^tunnel\n--protocol\nauto\n--url\nhttp://localhost:(\d+)\n--http-host-header\nlocalhost:(\d+)\n$)");
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(argv, parts, args)) << argv;
    EXPECT_EQ(parts[1], parts[2]);
    const auto relay_port = static_cast<std::uint16_t>(std::stoi(slurp(state_ / "port")));
    // The answer does not wait for the dev server to be ready.
    EXPECT_TRUE(eventually([&] { return test::loopback_get(relay_port).find("shared hello") != std::string::npos; },
                           60s));

    // The share is a unit of its own that depends on the project and on the
    // tunnel program's Install unit.
    const auto units = share_units();
    ASSERT_EQ(units.size(), 1U);
    EXPECT_EQ(units[0]["display_name"], "Tunnel for demo");
    EXPECT_TRUE(units[0]["lifecycle"].contains("Active")) << units[0].dump();
    const auto edges = units[0]["depends_on"].dump();
    EXPECT_NE(edges.find(demo_.to_string()), std::string::npos) << edges;
    EXPECT_NE(edges.find(artifacts::install_unit_id(artifacts::App{"cloudflared"}).to_string()), std::string::npos)
        << edges;
    const auto status = tolvex(on_data({"status"}));
    EXPECT_NE(status.out.find("Tunnel for demo"), std::string::npos) << status.out;
    // The URL does not resolve here: the probe records it unreachable.
    EXPECT_TRUE(eventually([&] { return share_status().value("sharing", false) && shared_url() == first; }));

    // A second share answers with the same tunnel.
    const auto again = tolvex(on_data({"--json", "share", "demo"}));
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(nlohmann::json::parse(again.out)["url"], first);

    // A restart brings a new tunnel with a new URL, and says so.
    const auto restarted = tolvex(on_data({"restart", "demo"}));
    ASSERT_EQ(restarted.status, 0) << restarted.out << restarted.err;
    const std::string second = url_in(restarted.out);
    EXPECT_FALSE(second.empty()) << restarted.out;
    EXPECT_NE(second, first);
    EXPECT_NE(restarted.out.find("The public URL changed with the restart."), std::string::npos) << restarted.out;
    ASSERT_TRUE(eventually([&] {
        const auto url = shared_url();
        return !url.empty() && url != first;
    }, 60s)) << share_status().dump() << daemon->err();
    EXPECT_EQ(shared_url(), second);
    EXPECT_TRUE(eventually([&] { return share_units().size() == 1; }));

    // A crash of the tunnel ends the share and is recorded against its unit.
    const auto share_unit = share_units().at(0)["id"].get<std::string>();
    ASSERT_TRUE(tunnel_running());
    ::kill(-recorded_groups().at("demo-share"), SIGKILL);
    ASSERT_TRUE(eventually([&] { return !share_status().value("sharing", true) && share_units().empty(); }, 30s))
        << share_status().dump();
    auto ask = request("list_failures");
    ask["params"] = {{"unit_id", share_unit}};
    const auto failures = rpc(socket(), ask).dump();
    EXPECT_NE(failures.find("tunnel share process exited with error"), std::string::npos) << failures;
    EXPECT_FALSE(fs::exists(data_ / "units" / share_unit));

    // Shared again, then stopped: no tunnel is left.
    const auto reshared = tolvex(on_data({"share", "demo"}));
    ASSERT_EQ(reshared.status, 0) << reshared.err;
    const auto stopped = tolvex(on_data({"share", "demo", "--stop"}));
    ASSERT_EQ(stopped.status, 0) << stopped.err;
    EXPECT_NE(stopped.out.find("Stopped sharing"), std::string::npos) << stopped.out;
    EXPECT_TRUE(eventually([&] { return !tunnel_running() && share_units().empty(); }, 30s));
    EXPECT_FALSE(share_status().value("sharing", true));
    const auto not_shared = tolvex(on_data({"share", "demo", "--stop"}));
    EXPECT_EQ(not_shared.status, 1);
    EXPECT_NE(not_shared.err.find("project not shared: "), std::string::npos) << not_shared.err;
}

// Two clients share the stopped project at once: one start of the project,
// one tunnel, the same URL for both. The share's unit then refuses a
// restart (which would end the share) and the share goes on.
TEST_F(ShareE2e, TwoSharesOfAStoppedProjectGetTheOneTunnelAndItsUnitRefusesARestart) {
    place_tunnel_program();
    auto daemon = start_daemon();
    Ran second;
    std::thread other([&] { second = tolvex(on_data({"--json", "share", "demo"})); });
    const Ran first = tolvex(on_data({"--json", "share", "demo"}));
    other.join();
    ASSERT_EQ(first.status, 0) << first.out << first.err << daemon->err();
    ASSERT_EQ(second.status, 0) << second.out << second.err << daemon->err();
    const std::string url = nlohmann::json::parse(first.out)["url"];
    EXPECT_EQ(nlohmann::json::parse(second.out)["url"], url);
    EXPECT_EQ(share_units().size(), 1U);

    const auto unit = share_units().at(0)["id"].get<std::string>();
    auto ask = request("restart_unit");
    ask["params"] = {{"unit_id", unit}};
    const auto refused = rpc(socket(), ask);
    ASSERT_TRUE(refused.contains("error")) << refused.dump();
    EXPECT_NE(refused["error"]["message"].get<std::string>().find("tolvex share"), std::string::npos)
        << refused.dump();
    EXPECT_TRUE(share_status().value("sharing", false)) << share_status().dump();
    EXPECT_EQ(shared_url(), url);
    const auto units = share_units();
    ASSERT_EQ(units.size(), 1U);
    EXPECT_EQ(units[0]["id"], unit);
    EXPECT_TRUE(units[0]["lifecycle"].contains("Active")) << units[0].dump();
    EXPECT_TRUE(tunnel_running());
    EXPECT_TRUE(fs::exists(data_ / "units" / unit));
}

// A share ends with the daemon that ran it, whether that daemon stops or is
// killed: the next daemon lists no tunnel, keeps no unit directory for one,
// and its status reads healthy only because nothing ghostly is left.
TEST_F(ShareE2e, AShareEndsWithTheDaemonThatRanIt) {
    place_tunnel_program();
    for (const bool killed : {false, true}) {
        SCOPED_TRACE(killed ? "killed" : "stopped");
        std::string unit;
        {
            auto daemon = start_daemon();
            const auto shared = tolvex(on_data({"share", "demo"}));
            ASSERT_EQ(shared.status, 0) << shared.out << shared.err << daemon->err();
            ASSERT_EQ(share_units().size(), 1U);
            unit = share_units().at(0)["id"].get<std::string>();
            ASSERT_TRUE(fs::exists(data_ / "units" / unit));
            if (killed) {
                ::kill(daemon->pid(), SIGKILL);
                ASSERT_EQ(daemon->wait_exit(), 128 + SIGKILL);
            } else {
                ASSERT_EQ(tolvex(on_data({"daemon", "stop"})).status, 0);
                ASSERT_EQ(daemon->wait_exit(), 0) << daemon->err();
                // Gone at shutdown already, not only at the next boot.
                EXPECT_EQ(slurp(data_ / "units" / "registry.json").find(unit), std::string::npos);
                EXPECT_FALSE(fs::exists(data_ / "units" / unit));
            }
        }
        auto daemon = start_daemon();
        EXPECT_TRUE(share_units().empty()) << share_units().size();
        EXPECT_FALSE(fs::exists(data_ / "units" / unit));
        const auto status = tolvex(on_data({"status"}));
        EXPECT_EQ(status.out.find("Tunnel for demo"), std::string::npos) << status.out;
        EXPECT_FALSE(share_status().value("sharing", true));
        // A share after the restart is the one tunnel listed.
        const auto again = tolvex(on_data({"share", "demo"}));
        ASSERT_EQ(again.status, 0) << again.err;
        EXPECT_EQ(share_units().size(), 1U);
        ASSERT_EQ(tolvex(on_data({"share", "demo", "--stop"})).status, 0);
        EXPECT_TRUE(eventually([&] { return share_units().empty(); }, 30s));
        ASSERT_EQ(tolvex(on_data({"daemon", "stop"})).status, 0);
        ASSERT_EQ(daemon->wait_exit(), 0) << daemon->err();
    }
}

} // namespace
} // namespace tolvex::e2e
