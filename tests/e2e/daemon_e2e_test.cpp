// The daemon role and the daemon commands through the built program, as a
// user runs them: a temporary HOME, a short data directory, a real daemon.
// Every test ends the daemons it started; a failing one kills them.

#include "e2e_fixture.hpp"

#include "core/settings/settings.hpp"
#include "helper/helper_fixture.hpp"
#include "support/unprivileged.hpp"

#include <fcntl.h>
#include <spawn.h>

namespace tolvex::e2e {
namespace {

mode_t mode_of(const fs::path& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode;
}

TEST_F(DaemonE2e, RunServesItsSocketKeepsOneDaemonAndStopsOnRequest) {
    auto none = tolvex(on_data({"--json", "daemon", "status"}));
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(none.out, R"({"pid":null,"running":false,"socket":")" + socket() + "\"}\n");

    auto daemon = run_daemon();
    ASSERT_TRUE(answering()) << daemon->err();
    EXPECT_EQ(mode_of(data_) & 07777, 0700U);
    EXPECT_EQ(mode_of(data_ / "tolvex.sock") & 07777, 0600U);
    EXPECT_EQ(slurp(data_ / "daemon.pid"), std::to_string(daemon->pid()));
    const std::string pid = std::to_string(daemon->pid());
    // The daemon started itself again with glibc's per-thread caches off.
    const auto started_with = slurp(fs::path("/proc") / pid / "environ");
    EXPECT_NE(started_with.find("glibc.malloc.tcache_count=0"), std::string::npos);

    auto status = tolvex(on_data({"daemon", "status", "--json"}));
    EXPECT_EQ(status.out, R"({"pid":)" + pid + R"(,"running":true,"socket":")" + socket() + "\"}\n");
    status = tolvex(on_data({"daemon", "status"}));
    EXPECT_EQ(status.out, "Daemon: \x1b[32mrunning\x1b[39m (pid \x1b[1m" + pid + "\x1b[0m)\nSocket: " + socket() +
                              "\nSupervision: \x1b[2mon demand\x1b[0m (starts on demand from the CLI)\n");

    // A second daemon for the same directory leaves quietly; the first serves on.
    auto second = run_daemon("second.err");
    EXPECT_EQ(second->wait_exit(), 0);
    EXPECT_EQ(second->err(), "[tolvex-daemon] Another daemon already holds the singleton lock; exiting\n");
    EXPECT_EQ(slurp(data_ / "daemon.pid"), pid);
    EXPECT_TRUE(alive(daemon->pid()));

    // The DNS resolver and the reverse proxy (dnsmasq and Caddy are
    // installed for the tests) read stopped and present, and releasing them
    // succeeds (whatever the caller's protocol version).
    auto state = rpc(socket(), request("infrastructure_state"));
    EXPECT_EQ(state["result"], nlohmann::json::parse(
                                   R"({"dns":"Stopped","dns_available":true,"proxy":"Stopped","proxy_available":true})"))
        << state.dump();
    auto released = rpc(socket(), request("release_global_resources", 1));
    EXPECT_TRUE(released.contains("result") && released["result"].is_null()) << released.dump();
    EXPECT_FALSE(released.contains("error")) << released.dump();

    auto stopped = tolvex(on_data({"daemon", "stop"}));
    EXPECT_EQ(stopped.status, 0);
    EXPECT_EQ(stopped.out, kGreenOk + " Daemon stopped (was pid " + pid + ")\n");
    EXPECT_EQ(daemon->wait_exit(), 0);
    const auto err = daemon->err();
    EXPECT_NE(err.find("[tolvex-daemon] Shutdown signal received\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[tolvex-daemon] Exited cleanly\n"), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(data_ / "daemon.pid"));
    EXPECT_FALSE(fs::exists(data_ / "tolvex.sock"));
    // The daemon's own lines went through its log to the end.
    const auto log = slurp(data_ / "logs" / "00000000-0000-0000-0000-000000000000" / "current.jsonl");
    EXPECT_NE(log.find("[daemon] Listening on " + socket()), std::string::npos) << log;

    auto again = tolvex(on_data({"daemon", "stop"}));
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.out, "\x1b[2mDaemon is not running.\x1b[0m\n");
    auto json = tolvex(on_data({"daemon", "stop", "--json"}));
    EXPECT_EQ(json.status, 0);
    EXPECT_EQ(json.out, "{\"login_agent_registered\":false,\"status\":\"not_running\"}\n");
    auto text = tolvex(on_data({"daemon", "status"}));
    EXPECT_EQ(text.out, "Daemon: \x1b[2mstopped\x1b[0m\n"
                        "Supervision: \x1b[2mon demand\x1b[0m (starts on demand from the CLI)\n");
}

// The first signal shuts the daemon down (SIGTERM fast); the handlers stay
// installed, so a second one during the teardown neither kills it nor
// prints anything.
TEST_F(DaemonE2e, SignalsShutTheDaemonDownOnceAndCleanly) {
    const std::pair<int, std::string> cases[] = {
        {SIGTERM, "[tolvex-daemon] Received SIGTERM (fast teardown)\n"},
        {SIGINT, "[tolvex-daemon] Received SIGINT\n"},
        {SIGHUP, "[tolvex-daemon] Received SIGHUP\n"},
    };
    for (const auto& [signal, line] : cases) {
        SCOPED_TRACE(line);
        auto daemon = run_daemon();
        ASSERT_TRUE(eventually([&] { return serving(); })) << daemon->err();
        ASSERT_EQ(::kill(daemon->pid(), signal), 0);
        ASSERT_TRUE(eventually([&] { return daemon->err().find(line) != std::string::npos; })) << daemon->err();
        ::kill(daemon->pid(), signal);
        EXPECT_EQ(daemon->wait_exit(), 0);
        const auto err = daemon->err();
        EXPECT_EQ(err.find(line), err.rfind(line)) << err;
        EXPECT_NE(err.find("[tolvex-daemon] Exited cleanly\n"), std::string::npos) << err;
        EXPECT_FALSE(fs::exists(data_ / "daemon.pid"));
        EXPECT_FALSE(fs::exists(data_ / "tolvex.sock"));
    }
}

TEST_F(DaemonE2e, StartFromARelativeDataDirectoryAndStopWithTheLoginAgentEnabled) {
    data_ = root_ / "rel";
    auto started = tolvex({"--data-dir", "rel", "daemon", "start", "--json"}, root_);
    ASSERT_EQ(started.status, 0) << started.err;
    const auto pid = slurp(data_ / "daemon.pid");
    EXPECT_EQ(started.out, "{\"status\": \"started\", \"pid\": " + pid + "}\n");
    // The daemon was given the absolute directory.
    const auto cmdline = slurp(fs::path("/proc") / pid / "cmdline");
    EXPECT_NE(cmdline.find(std::string("\0", 1) + data_.string() + std::string("\0", 1)), std::string::npos);

    auto json = tolvex(on_data({"--json", "daemon", "start"}));
    EXPECT_EQ(json.out, "{\"status\": \"already_running\", \"pid\": " + pid + "}\n");
    auto text = tolvex(on_data({"daemon", "start"}));
    EXPECT_EQ(text.out, kGreenOk + " Daemon already running (pid \x1b[1m" + pid + "\x1b[0m)\n");

    set_login_agent(true);
    auto status = tolvex(on_data({"daemon", "status"}));
    EXPECT_NE(status.out.find("Supervision: \x1b[2msystemd\x1b[0m (starts at login; stopping lasts until you log "
                              "in again)\n"),
              std::string::npos)
        << status.out;
    auto stopped = tolvex(on_data({"daemon", "stop", "--json"}));
    EXPECT_EQ(stopped.out, "{\"login_agent_registered\":true,\"pid\":" + pid + ",\"status\":\"stopped\"}\n");
    EXPECT_TRUE(eventually([&] { return !alive(std::stoi(pid)); }));

    started = tolvex(on_data({"daemon", "start"}));
    ASSERT_EQ(started.status, 0) << started.err;
    const auto second = slurp(data_ / "daemon.pid");
    EXPECT_EQ(started.out, kGreenOk + " Daemon started (pid \x1b[1m" + second + "\x1b[0m)\n");
    stopped = tolvex(on_data({"daemon", "stop"}));
    EXPECT_EQ(stopped.out, kGreenOk + " Daemon stopped (was pid " + second +
                               ")\n\x1b[2mIt will start again at your next login. To stop that too, run: systemctl "
                               "--user disable tolvex-daemon.service\x1b[0m\n");
}

// The executable is checked when a connection arrives: once it changed, the
// daemon ends for the upgrade (with no running unit to record for the next one).
TEST_F(DaemonE2e, ChangedExecutableEndsTheDaemonAtTheNextConnection) {
    fs::create_directories(root_ / "x");
    const auto copy = root_ / "x" / "tolvex";
    fs::copy_file(test::kTolvexPath, copy);
    auto daemon = run_daemon("daemon.err", copy.string());
    ASSERT_TRUE(answering()) << daemon->err();
    const timespec times[2] = {{0, UTIME_NOW}, {1'000'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, copy.c_str(), times, 0), 0);

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket().c_str());
    EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);

    EXPECT_EQ(daemon->wait_exit(), 0);
    const auto err = daemon->err();
    EXPECT_NE(err.find("[tolvex-daemon] Binary changed on disk, shutting down for upgrade\n"), std::string::npos)
        << err;
    EXPECT_NE(err.find("[tolvex-daemon] Exited cleanly\n"), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(data_ / "pending-restart-units.json"));
    EXPECT_FALSE(fs::exists(data_ / "tolvex.sock"));
}

// The lines a daemon left in its own log (read once it has exited).
std::string daemon_log(const fs::path& data) {
    return slurp(data / "logs" / "00000000-0000-0000-0000-000000000000" / "current.jsonl");
}

TEST_F(DaemonE2e, AtLoginTheInfrastructureComesUpOnlyWhenServingAtLoginIsOn) {
    struct Case {
        bool serve_at_login;
        std::string line;
    };
    const Case cases[] = {
        {false, "[daemon] started at login; serving is off, staying idle"},
        // The privileged helper is not installed here, so nothing further is tried.
        {true, "[daemon] at-login infrastructure did not come up: System helper failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        fs::create_directories(data_);
        settings::AppSettings settings;
        settings.serve_at_login = c.serve_at_login;
        ASSERT_TRUE(settings.save(data_ / "config.json"));
        DaemonChild daemon(on_data({"daemon", "run", "--at-login"}), env(), root_ / "daemon.err");
        ASSERT_TRUE(answering()) << daemon.err();
        // The bring-up is started before the first client is served; the
        // shutdown keeps what it logged.
        auto units = rpc(socket(), request("list_units"));
        EXPECT_TRUE(units.contains("result")) << units.dump();
        auto stopped = rpc(socket(), request("shutdown"));
        EXPECT_TRUE(stopped.contains("result")) << stopped.dump();
        EXPECT_EQ(daemon.wait_exit(), 0) << daemon.err();
        const auto log = daemon_log(data_);
        EXPECT_NE(log.find(c.line), std::string::npos) << log;
        fs::remove_all(data_);
    }
}

TEST_F(DaemonE2e, BindingDataSubscriptionsSayTheWorkerIsStoppedAndEnd) {
    auto daemon = run_daemon();
    ASSERT_TRUE(answering()) << daemon->err();
    Conn conn(socket());
    ASSERT_TRUE(conn.connected());
    const std::string query = R"({"kind":"kv_keys","binding_name":"KV","offset":0,"limit":10})";
    auto subscribe = [&](int id, const std::string& params) {
        return R"({"jsonrpc":"2.0","method":"subscribe_binding_data","params":)" + params + R"(,"id":)" +
               std::to_string(id) + R"(,"protocol_version":39})" + "\n";
    };
    // Bad params are answered and the connection serves its next request.
    ASSERT_TRUE(conn.send(subscribe(1, R"({"query":)" + query + "}")));
    EXPECT_EQ(conn.line(), R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":)"
                           R"("invalid subscribe_binding_data params: missing field `project_id`"}})");
    const std::string project = "0191e7a0-1b2c-4d5e-8f90-a1b2c3d4e5f6";
    ASSERT_TRUE(conn.send(subscribe(2, R"({"project_id":")" + project + R"(","query":)" + query + "}")));
    EXPECT_EQ(conn.line(), R"({"jsonrpc":"2.0","id":2,"result":null})");
    // No project is known to this daemon: its data cannot be read.
    EXPECT_EQ(conn.line(), R"({"jsonrpc":"2.0","method":"binding_data.event","params":{"type":"worker_stopped"}})");
    EXPECT_EQ(conn.line(), "<end>");

    auto stopped = rpc(socket(), request("shutdown"));
    EXPECT_TRUE(stopped.contains("result")) << stopped.dump();
    EXPECT_EQ(daemon->wait_exit(), 0) << daemon->err();
}

TEST_F(DaemonE2e, RunRefusesASharedDirectory) {
    auto ran = tolvex({"--data-dir", "/tmp", "daemon", "run"});
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.err, "Error: failed to create data dir /tmp: Operation not permitted (os error 1)\n");
    EXPECT_EQ(mode_of("/tmp") & 07777, 01777U);
}

// A member's daemon whose caddy directory root's Caddy of an older install
// left behind gets it back from the real helper as it boots: the request
// the daemon sends passes the helper's rules.
TEST_F(DaemonE2e, AMembersDaemonGetsBackTheCaddyDirectoryAnOlderInstallLeft) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "the helper runs as root";
    }
    const unsigned user = test::kUnprivilegedId;
    // The helper's users: the member's home is this test's root.
    const fs::path sys = root_ / "sys";
    fs::create_directories(sys / "etc");
    std::ofstream(sys / "etc/passwd") << fmt::format("member:x:{0}:{0}:member:{1}:/bin/sh\n", user, root_.string());
    std::ofstream(sys / "etc/group") << fmt::format("tolvex:x:{}:member\n", test::kTolvexGid);
    // Everything else here is the member's; the caddy directory is root's,
    // as root's Caddy wrote it.
    fs::create_directories(data_);
    ::chmod(data_.c_str(), 0700);
    (void)!::chown(root_.c_str(), user, user);
    for (auto it = fs::recursive_directory_iterator(root_); it != fs::recursive_directory_iterator(); ++it) {
        if (it->path() == sys) {
            it.disable_recursion_pending();
            continue;
        }
        (void)!::lchown(it->path().c_str(), user, user);
    }
    const fs::path caddy = data_ / "caddy";
    const fs::path site = caddy / "certificates/local/site.crt";
    fs::create_directories(site.parent_path());
    std::ofstream(site) << "root's";
    for (const auto& [path, mode] : {std::pair{caddy, 0700}, std::pair{caddy / "certificates", 0700},
                                     std::pair{site.parent_path(), 0700}, std::pair{site, 0600}}) {
        ::chmod(path.c_str(), mode);
    }

    test::HelperProcess helper(root_ / "h.sock", sys);
    auto vars = env();
    vars["TOLVEX_HELPER_SOCKET"] = (root_ / "h.sock").string();
    const std::vector<std::string> args{"--reuid=" + std::to_string(user),
                                        "--regid=" + std::to_string(user),
                                        "--groups=" + std::to_string(test::kTolvexGid),
                                        test::kTolvexPath,
                                        "--data-dir",
                                        data_.string(),
                                        "daemon",
                                        "run"};
    DaemonChild daemon(args, vars, root_ / "daemon.err", "/usr/bin/setpriv");
    const auto owner = [](const fs::path& p) {
        struct stat st {};
        ::lstat(p.c_str(), &st);
        return st.st_uid;
    };
    EXPECT_TRUE(eventually([&] { return owner(site) == user && owner(caddy) == user; }, 60s)) << daemon.err();
    EXPECT_EQ(owner(site.parent_path()), user);
}

} // namespace
} // namespace tolvex::e2e
