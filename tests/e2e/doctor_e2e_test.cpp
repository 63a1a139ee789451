// `tolvex doctor` through the built program, against a real daemon whose
// helper starts a real dnsmasq, and against a real Caddy's admin socket.
//
// Everything runs in a network and mount namespace of the test's own: the
// DNS server takes its usual port and the proxy probe's loopback fallback
// reaches nothing of the host, and the helper's resolver drop-in (written
// under the test's system root) is mounted where the doctor looks for it.

#include "e2e_fixture.hpp"
#include "helper/helper_fixture.hpp"
#include "support/foreign_caddy.hpp"

#include <fmt/format.h>

#include <sys/wait.h>

#include <fstream>

namespace tolvex::e2e {
namespace {

nlohmann::json check(const std::string& doc, const std::string& name) {
    const auto parsed = nlohmann::json::parse(doc, nullptr, false);
    if (parsed.is_discarded()) {
        return {};
    }
    for (const auto& c : parsed["checks"]) {
        if (c["name"] == name) {
            return c;
        }
    }
    return {};
}

class DoctorE2e : public DaemonE2e {
protected:
    void SetUp() override {
        if (::geteuid() != 0 || !test::can_make_network_namespace()) {
            GTEST_SKIP() << "needs root, unshare and ip for a namespace of its own";
        }
        DaemonE2e::SetUp();
        sys_ = root_ / "sys";
        fs::create_directories(sys_ / "etc/systemd/resolved.conf.d");
        const fs::path ready = root_ / "ns.ready";
        // The holder: a private /etc/systemd whose resolved.conf.d is the
        // test helper's, and a loopback of its own.
        const std::string script = "ip link set lo up && mount -t tmpfs tmpfs /etc/systemd && "
                                   "mkdir /etc/systemd/resolved.conf.d && mount --bind " +
                                   (sys_ / "etc/systemd/resolved.conf.d").string() +
                                   " /etc/systemd/resolved.conf.d && : > " + ready.string() + " && exec sleep 600";
        holder_ = cli::testing::spawn_tolvex({"-n", "-m", "sh", "-c", script}, {}, "/dev/null", root_ / "ns.err",
                                             "/usr/bin/unshare");
        ASSERT_TRUE(eventually([&] { return fs::exists(ready); }, 10s)) << slurp(root_ / "ns.err");
        enter_ = root_ / "enter";
        std::ofstream(enter_) << "#!/bin/sh\nexec /usr/bin/nsenter -t " << holder_ << " -n -m -- \"$@\"\n";
        fs::permissions(enter_, fs::perms::owner_all);
        // Only `which` and `curl`: a PATH on which `dig` is missing.
        fs::create_directories(root_ / "nodig");
        for (const char* program : {"which", "curl"}) {
            fs::create_symlink(fs::path("/usr/bin") / program, root_ / "nodig" / program);
        }
    }
    void TearDown() override {
        for (pid_t* pid : {&daemon_pid_, &helper_pid_, &holder_}) {
            if (*pid > 0) {
                ::kill(*pid, SIGKILL);
                int status = 0;
                ::waitpid(*pid, &status, 0);
                *pid = -1;
            }
        }
        DaemonE2e::TearDown();
    }

    std::map<std::string, std::string> helper_env(std::map<std::string, std::string> e) const {
        e["TOLVEX_HELPER_SOCKET"] = (root_ / "h.sock").string();
        e["SHELL"] = "/bin/bash";
        return e;
    }
    // `program args...` inside the namespaces, in the background.
    pid_t spawn_inside(std::vector<std::string> args, const std::string& err_name,
                       std::map<std::string, std::string> environment) {
        cli::testing::RunOptions options;
        options.env = std::move(environment);
        return cli::testing::spawn_tolvex(args, std::move(options), "/dev/null", root_ / err_name, enter_.string());
    }
    // `tolvex --data-dir <data> args...` inside the namespaces, to its end.
    Ran inside(std::vector<std::string> args, std::map<std::string, std::string> environment) {
        args = on_data(std::move(args));
        args.insert(args.begin(), test::kTolvexPath);
        cli::testing::RunOptions options;
        options.env = helper_env(std::move(environment));
        const pid_t pid =
            cli::testing::spawn_tolvex(args, std::move(options), root_ / "out", root_ / "err", enter_.string());
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0) {
        }
        Ran ran;
        ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        ran.out = slurp(root_ / "out");
        ran.err = slurp(root_ / "err");
        return ran;
    }
    Ran doctor(std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"--json", "doctor"};
        args.insert(args.end(), extra.begin(), extra.end());
        return inside(args, env());
    }

    void start_helper_and_daemon() {
        helper_pid_ = spawn_inside({test::kTolvexHelperPath, "--socket", (root_ / "h.sock").string(), "--root", sys_.string()},
                                   "helper.err", env());
        ASSERT_TRUE(eventually(
            [&] {
                auto reply = helper_protocol::call(root_ / "h.sock", helper_protocol::Request::ping(), 2000ms,
                                                   helper_protocol::PeerCheck::RequireRoot);
                return reply && helper_protocol::decode_ping_reply(reply->bytes).value_or(false);
            },
            10s))
            << slurp(root_ / "helper.err");
        daemon_pid_ = spawn_inside({test::kTolvexPath, "--data-dir", data_.string(), "daemon", "run"}, "daemon.err",
                                   helper_env(env()));
        ASSERT_TRUE(eventually([&] { return serving(); }, 60s)) << slurp(root_ / "daemon.err");
        ASSERT_TRUE(answering());
    }

    // A real Caddy whose admin API listens on the data directory's socket;
    // `origins` lets a request with Host "localhost" through.
    fs::path sys_;
    fs::path enter_;
    pid_t holder_ = -1;
    pid_t helper_pid_ = -1;
    pid_t daemon_pid_ = -1;
};

TEST_F(DoctorE2e, WithoutADaemonItSaysSoAndStartsNone) {
    const Ran ran = inside({"doctor"}, env());
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.err, "");
    EXPECT_NE(ran.out.find("\n  FAIL Daemon is not running. Start with: tolvex up\n"),
              std::string::npos)
        << ran.out;
    EXPECT_NE(ran.out.find("\n  warn Can't check the toolchain environment without a running "
                           "daemon\n"),
              std::string::npos);
    EXPECT_EQ(std::count(ran.out.begin(), ran.out.end(), '\n'), 14) << ran.out;

    const Ran json = doctor({"--strict"});
    EXPECT_EQ(json.status, 1);
    EXPECT_EQ(json.err, "");
    EXPECT_EQ(nlohmann::json::parse(json.out)["total"], 10);
    EXPECT_EQ(check(json.out, "dns_resolver")["message"],
              "Missing /etc/systemd/resolved.conf.d/tolvex-test.conf. Run: tolvex infra start");
    EXPECT_EQ(check(json.out, "dnsmasq")["message"], "dnsmasq is not responding on 127.0.0.1");
    EXPECT_FALSE(serving());
    EXPECT_FALSE(fs::exists(data_ / "daemon.pid"));
}

TEST_F(DoctorE2e, ARunningDaemonsDnsmasqAndARealCaddyPass) {
    start_helper_and_daemon();
    const Ran up = inside({"up"}, env());
    ASSERT_EQ(up.status, 0) << up.out << up.err;
    ASSERT_NE(up.out.find("started DNS resolver"), std::string::npos) << up.out << up.err;

    // The helper's drop-in names dnsmasq's address and port.
    ASSERT_TRUE(eventually([&] { return fs::exists(sys_ / "etc/systemd/resolved.conf.d/tolvex-test.conf"); }, 10s));
    Ran ran = doctor();
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(check(ran.out, "daemon")["message"], "Daemon is running");
    // The drop-in is there, but no systemd-resolved runs here to read it:
    // names under the TLD do not resolve, and the check says why.
    EXPECT_EQ(check(ran.out, "dns_resolver")["status"], "fail") << ran.out;
    EXPECT_EQ(check(ran.out, "dns_resolver")["message"],
              "systemd-resolved is not running, so nothing reads /etc/systemd/resolved.conf.d/tolvex-test.conf and "
              "names under .test do not resolve outside Tolvex's own checks (browsers and curl fail; the name tried: "
              "test.test). Install and start it: sudo apt install systemd-resolved");
    EXPECT_EQ(check(ran.out, "dnsmasq")["message"], "dnsmasq is responding") << ran.out;
    // The daemon's System helper unit reached the test's helper.
    EXPECT_EQ(check(ran.out, "system_helper")["message"], "System helper is installed and responding") << ran.out;
    // A connected daemon: the environment verdict is not the one for no daemon.
    EXPECT_NE(check(ran.out, "toolchain_env")["message"], "Can't check the toolchain environment without a running "
                                                          "daemon");
    // The daemon's own Caddy answers on its admin socket.
    EXPECT_EQ(check(ran.out, "caddy")["message"], "Caddy proxy is responding") << ran.out;

    // Once the system resolver answers the name with the loopback address
    // (here through the hosts file of the namespace), the check passes.
    const fs::path hosts = root_ / "hosts";
    std::ofstream(hosts) << "127.0.0.1 localhost\n127.0.0.1 test.test\n";
    const std::string bind = "/usr/bin/nsenter -t " + std::to_string(holder_) + " -m -- mount --bind " +
                             hosts.string() + " /etc/hosts";
    ASSERT_EQ(std::system(bind.c_str()), 0);
    ran = doctor();
    EXPECT_EQ(check(ran.out, "dns_resolver")["message"],
              "Names under .test resolve to 127.0.0.1 through the system resolver (the name tried: test.test)")
        << ran.out;
    EXPECT_EQ(check(ran.out, "dns_resolver")["status"], "pass");

    // Without `dig` on PATH the DNS check says how to get it.
    auto no_dig = env();
    no_dig["PATH"] = (root_ / "bin").string() + ":" + (root_ / "nodig").string();
    ran = inside({"--json", "doctor"}, no_dig);
    EXPECT_EQ(check(ran.out, "dnsmasq")["message"],
              "Cannot check: `dig` not found. Install with: sudo apt-get install bind9-dnsutils");

    const Ran down = inside({"down"}, env());
    EXPECT_EQ(down.status, 0) << down.out << down.err;
}

// The caddy package's own Caddy, running as its system service runs it
// (its user, its /etc/caddy/Caddyfile on :80, its admin API on
// 127.0.0.1:2019), holds port 80: `up` names it and how to stop it (never
// another port, which the proxy cannot take), and `doctor` does not take that
// Caddy's admin API for this Tolvex's proxy.
TEST_F(DoctorE2e, TheSystemsOwnCaddyOnPort80IsNamedByUpAndDoctor) {
    if (::access("/usr/bin/caddy", X_OK) != 0) {
        GTEST_SKIP() << "caddy is not installed (scripts/install-deps installs it)";
    }
    auto answers = [&](const std::string& url) {
        const pid_t pid = spawn_inside({"/usr/bin/curl", "-s", "-o", "/dev/null", "--max-time", "2", url},
                                       "curl.err", env());
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0) {
        }
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    };
    auto holder =
        test::ForeignCaddy::system_service({enter_.string()}, [&] { return answers("http://127.0.0.1:2019/config/"); });
    ASSERT_EQ(holder.why_not(), "");
    ASSERT_TRUE(answers("http://127.0.0.1:80/"));
    start_helper_and_daemon();

    const Ran up = inside({"up"}, env());
    EXPECT_NE(up.status, 0) << up.out << up.err;
    const std::string named = fmt::format("http port 80 is in use by the system's Caddy service "
                                          "(/etc/caddy/Caddyfile, PID {}), not by this Tolvex's Caddy.",
                                          holder.pid());
    EXPECT_NE(up.out.find(named), std::string::npos) << up.out << up.err;
    EXPECT_NE(up.out.find("Stop the system's Caddy service"), std::string::npos) << up.out;
    EXPECT_EQ(up.out.find("Try a different port"), std::string::npos) << up.out;

    const Ran ran = doctor();
    const auto caddy = check(ran.out, "caddy");
    EXPECT_EQ(caddy["status"], "fail") << ran.out;
    EXPECT_EQ(caddy["message"], fmt::format("Caddy proxy is not responding; port 80 is held by the system's Caddy "
                                            "service (/etc/caddy/Caddyfile, PID {}). Run: {}",
                                            holder.pid(),
                                            ::access("/run/systemd/system", F_OK) == 0
                                                ? std::string("sudo systemctl disable --now caddy")
                                                : fmt::format("sudo kill {}", holder.pid())))
        << ran.out;
}

TEST_F(DoctorE2e, TheLoginAgentLineSaysWhatTheUserCanDo) {
    struct Case {
        const char* name;
        std::string systemctl; // the stand-in's answer to `systemctl --user is-enabled tolvex-daemon.service`
        std::string status;
        std::string message;
    };
    const Case cases[] = {
        {"installed, not enabled", "echo disabled; exit 1", "warn",
         "installed but not enabled — Tolvex's services start with the first command that needs them. To start "
         "them at login: systemctl --user enable tolvex-daemon.service"},
        {"not installed", "echo 'Failed to get unit file state for tolvex-daemon.service: No such file or "
                          "directory' >&2; exit 1",
         "pass",
         "no login agent here (it comes with the system install and needs a systemd user manager) — the daemon "
         "starts with the first command that needs it"},
        {"no user manager", "echo 'Failed to connect to bus: No medium found' >&2; exit 1", "pass",
         "no login agent here (it comes with the system install and needs a systemd user manager) — the daemon "
         "starts with the first command that needs it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(root_ / "bin" / "systemctl") << "#!/bin/sh\n" << c.systemctl << "\n";
        const Ran ran = doctor();
        EXPECT_EQ(check(ran.out, "login_agent")["status"], c.status) << ran.out;
        EXPECT_EQ(check(ran.out, "login_agent")["message"], c.message) << ran.out;
    }
}

} // namespace
} // namespace tolvex::e2e
