// The daemon role and the daemon commands through the built program, as a
// user runs them: a temporary HOME, a short data directory, a real daemon.
// Every test ends the daemons it started; a failing one kills them.

#include "e2e_fixture.hpp"

#include "core/settings/settings.hpp"
#include "helper/helper_fixture.hpp"
#include "support/unprivileged.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <tuple>
#include <map>
#include <spawn.h>

namespace tolvex::e2e {
namespace {

mode_t mode_of(const fs::path& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode;
}

// This machine's account and group databases with the lines given added,
// bound over /etc/passwd and /etc/group in the calling thread's private
// mount namespace (the caller's to make sure of) while this lives. The
// copies are kept in `dir`, which every user must be able to read.
class AccountDatabases {
public:
    AccountDatabases(const fs::path& dir, const std::string& passwd, const std::string& group) {
        ok_ = bind(dir, "passwd", passwd) && bind(dir, "group", group);
    }
    ~AccountDatabases() {
        for (const auto& target : bound_) {
            (void)::umount2(target.c_str(), MNT_DETACH);
        }
    }
    AccountDatabases(const AccountDatabases&) = delete;
    AccountDatabases& operator=(const AccountDatabases&) = delete;
    bool ok() const { return ok_; }

private:
    bool bind(const fs::path& dir, const std::string& name, const std::string& lines) {
        const fs::path copy = dir / name;
        const std::string target = "/etc/" + name;
        std::ofstream(copy) << slurp(target) << lines;
        fs::permissions(copy, fs::perms(0644));
        if (::mount(copy.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            return false;
        }
        bound_.push_back(target);
        return true;
    }

    std::vector<std::string> bound_;
    bool ok_ = false;
};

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
    EXPECT_EQ(status.out, "Daemon: running (pid " + pid + ")\nSocket: " + socket() +
                              "\nSupervision: on demand (starts on demand from the CLI)\n");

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
    EXPECT_EQ(again.out, "Daemon is not running.\n");
    auto json = tolvex(on_data({"daemon", "stop", "--json"}));
    EXPECT_EQ(json.status, 0);
    EXPECT_EQ(json.out, "{\"login_agent_registered\":false,\"status\":\"not_running\"}\n");
    auto text = tolvex(on_data({"daemon", "status"}));
    EXPECT_EQ(text.out, "Daemon: stopped\n"
                        "Supervision: on demand (starts on demand from the CLI)\n");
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
    EXPECT_EQ(text.out, kGreenOk + " Daemon already running (pid " + pid + ")\n");

    set_login_agent(true);
    auto status = tolvex(on_data({"daemon", "status"}));
    EXPECT_NE(status.out.find("Supervision: systemd (starts at login; stopping lasts until you log "
                              "in again)\n"),
              std::string::npos)
        << status.out;
    auto stopped = tolvex(on_data({"daemon", "stop", "--json"}));
    EXPECT_EQ(stopped.out, "{\"login_agent_registered\":true,\"pid\":" + pid + ",\"status\":\"stopped\"}\n");
    EXPECT_TRUE(eventually([&] { return !alive(std::stoi(pid)); }));

    started = tolvex(on_data({"daemon", "start"}));
    ASSERT_EQ(started.status, 0) << started.err;
    const auto second = slurp(data_ / "daemon.pid");
    EXPECT_EQ(started.out, kGreenOk + " Daemon started (pid " + second + ")\n");
    stopped = tolvex(on_data({"daemon", "stop"}));
    EXPECT_EQ(stopped.out, kGreenOk + " Daemon stopped (was pid " + second +
                               ")\nIt will start again at your next login. To stop that too, run: systemctl "
                               "--user disable tolvex-daemon.service\n");
}

// Right after the daemon is killed, the next command finds a daemon that
// serves: the new one waits for the crashed one to let go of the data
// directory, and the client takes it for started only once it answers.
TEST_F(DaemonE2e, TheFirstCommandAfterADaemonIsKilledSucceeds) {
    ASSERT_EQ(tolvex(on_data({"daemon", "start"})).status, 0);
    for (int round = 1; round <= 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const int pid = std::stoi(slurp(data_ / "daemon.pid"));
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        const Ran status = tolvex(on_data({"status"}));
        EXPECT_EQ(status.status, 0) << status.out << status.err;
        EXPECT_EQ(status.err.find("Cleaning up stale PID file"), std::string::npos) << status.err;
        ASSERT_TRUE(eventually([&] { return !alive(pid); }));
    }
    EXPECT_EQ(tolvex(on_data({"daemon", "stop"})).status, 0);
}

// The executable is checked when a connection arrives: once it changed, the
// daemon ends for the upgrade (with no running unit to record for the next one).
TEST_F(DaemonE2e, ChangedExecutableEndsTheDaemonAtTheNextConnection) {
    fs::create_directories(root_ / "x");
    const auto copy = root_ / "x" / "tolvex";
    fs::copy_file(test::kTolvexPath, copy);
    auto daemon = run_daemon("daemon.err", copy.string());
    ASSERT_TRUE(answering()) << daemon->err();
    ASSERT_NO_FATAL_FAILURE(upgrade(copy, 0));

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
    // /tmp holds other programs' files: no data directory is made of it.
    auto ran = tolvex({"--data-dir", "/tmp", "daemon", "run"});
    EXPECT_EQ(ran.status, 1);
    EXPECT_TRUE(ran.err.starts_with("Error: /tmp is not a Tolvex data directory, and it holds files Tolvex did not "
                                    "write ("))
        << ran.err;
    EXPECT_EQ(mode_of("/tmp") & 07777, 01777U);
    // An empty shared directory is refused as shared.
    const fs::path shared = root_ / "shared";
    fs::create_directory(shared);
    fs::permissions(shared, static_cast<fs::perms>(01777));
    ran = tolvex({"--data-dir", shared.string(), "daemon", "run"});
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.err, "Error: " + shared.string() +
                           " is shared by every user of this machine, so it cannot be Tolvex's data directory: choose "
                           "a directory inside it, such as " +
                           (shared / "tolvex").string() + "\n");
    EXPECT_EQ(mode_of(shared) & 07777, 01777U);
}

// Every entry below `dir`: its bytes (files), link target (links) and mode.
std::map<std::string, std::string> tree_snapshot(const fs::path& dir) {
    std::map<std::string, std::string> out;
    out["."] = std::to_string(mode_of(dir) & 07777);
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        struct stat st {};
        ::lstat(entry.path().c_str(), &st);
        std::string what = std::to_string(st.st_mode);
        if (S_ISREG(st.st_mode)) {
            what += " " + slurp(entry.path());
        }
        out[fs::relative(entry.path(), dir).string()] = what;
    }
    return out;
}

// The entries `after` adds, removes or changes, by name only: a runtime
// written into the directory would make the snapshots' own text far too big
// to print.
std::string changed_entries(const std::map<std::string, std::string>& before,
                            const std::map<std::string, std::string>& after) {
    std::string out;
    for (const auto& [name, what] : after) {
        const auto was = before.find(name);
        if (was == before.end()) {
            out += " +" + name;
        } else if (was->second != what) {
            out += " ~" + name;
        }
    }
    for (const auto& [name, what] : before) {
        if (!after.contains(name)) {
            out += " -" + name;
        }
    }
    return out;
}

void place_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A data directory is the user's alone, and so is every directory above it:
// whoever else can write a parent can rename the data directory away and put
// one of their own at its path, whose bin/tolvex the AI clients' entries and
// whose shims the patched PATH then run as the user. As two ordinary users
// (the data directory's and another), every road into such a directory is
// refused with one line naming the directory at fault and what mends it, and
// nothing changes there or in the user's profiles; the ordinary places (a
// parent of the user's or root's, a sticky one as /tmp, one whose group is
// the user's alone) are taken, and left private.
TEST_F(DaemonE2e, ADataDirectoryAnotherUserCouldReplaceIsRefusedOnEveryRoad) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "acting as two users needs root";
    }
    // Two users: the data directory's, and another; each with a private
    // group of its own. Beside them, groups the user holds that are not its
    // private group: one that lists the user alone (`solo`), one no account
    // names (as a directory service's group shows, whose other accounts no
    // listing shows), and one the two users share (`crew`).
    constexpr unsigned kUser = 4200;
    constexpr unsigned kOther = 4321;
    constexpr unsigned kSolo = 4300;
    constexpr unsigned kUnlisted = 4310;
    constexpr unsigned kCrew = 4400;
    // An account whose private group a second account was made with as
    // its primary group.
    constexpr unsigned kPair = 4500;
    constexpr unsigned kJoined = 4501;
    if (!with_system_install()) {
        GTEST_SKIP() << "no private mount namespace for the account databases here";
    }
    for (const unsigned id : {kUser, kOther, kSolo, kUnlisted, kCrew, kPair, kJoined}) {
        if (::getpwuid(id) != nullptr || ::getgrgid(id) != nullptr) {
            GTEST_SKIP() << "this machine has an account or group " << id;
        }
    }
    ::chmod(root_.c_str(), 0755);
    const fs::path home = root_ / "user-home";
    fs::create_directories(home);
    ASSERT_EQ(::chown(home.c_str(), kUser, kUser), 0);
    ::chmod(home.c_str(), 0755);
    const AccountDatabases accounts(
        root_,
        fmt::format("tuser:x:{0}:{0}::{1}:/bin/sh\ntother:x:{2}:{2}::/:/bin/sh\ntpair:x:{3}:{3}::/:/bin/sh\n"
                    "tjoined:x:{4}:{3}::/:/bin/sh\n",
                    kUser, home.string(), kOther, kPair, kJoined),
        fmt::format("tuser:x:{}:\ntother:x:{}:\nsolo:x:{}:tuser\nunlisted:x:{}:\ncrew:x:{}:tuser,tother\ntpair:x:{}:\n",
                    kUser, kOther, kSolo, kUnlisted, kCrew, kPair));
    ASSERT_TRUE(accounts.ok()) << std::strerror(errno);
    // How the user's command runs: its group, its other groups, its umask,
    // and the account it runs as.
    struct Session {
        unsigned group = kUser;
        std::vector<unsigned> groups = {};
        std::optional<mode_t> umask = std::nullopt;
        unsigned user = kUser;
    };
    const auto as_user = [&](std::vector<std::string> args, const Session& session = {}) {
        std::vector<std::string> argv{"--reuid=" + std::to_string(session.user),
                                      "--regid=" + std::to_string(session.group)};
        if (session.groups.empty()) {
            argv.emplace_back("--clear-groups");
        } else {
            std::string list;
            for (const unsigned id : session.groups) {
                list += (list.empty() ? "" : ",") + std::to_string(id);
            }
            argv.push_back("--groups=" + list);
        }
        if (session.umask) {
            argv.insert(argv.end(), {"/bin/sh", "-c", fmt::format("umask {:03o} && exec \"$0\" \"$@\"", *session.umask)});
        }
        argv.emplace_back(test::kTolvexPath);
        argv.insert(argv.end(), args.begin(), args.end());
        RunOptions options;
        options.env = env();
        options.env["HOME"] = home.string();
        const pid_t pid = cli::testing::spawn_tolvex(argv, options, root_ / "as.out", root_ / "as.err",
                                                     "/usr/bin/setpriv");
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0) {
        }
        return Ran{WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), slurp(root_ / "as.out"),
                   slurp(root_ / "as.err")};
    };
    const std::string settings = R"({"schema_version": 1, "data": {"tld": "test"}})";
    struct Case {
        std::string name;
        // The parent: its owner, group and mode.
        unsigned owner;
        unsigned group;
        mode_t mode;
        // The data directory itself, made by the user before (its settings
        // in it): its owner and mode.
        unsigned dir_owner;
        mode_t dir_mode;
        // The refusal, "" where every road is taken.
        std::string refused;
        Session session = {};
    };
    const fs::path parent = root_ / "shared";
    const fs::path data = parent / "td";
    const std::string p = parent.string();
    const std::string d = data.string();
    const std::vector<Case> cases = {
        {"a parent of another user's that everyone can write", kOther, kOther, 0777, kUser, 0700,
         p + " belongs to another user (uid 4321), who could replace the data directory " + d +
             " inside it with one of their own: choose a data directory inside a directory of your own"},
        {"a parent of the user's that everyone can write", kUser, kUser, 0777, kUser, 0700,
         p + " can be written by other users, so they could replace the data directory " + d +
             " inside it with one of their own: make it yours alone with `chmod o-w " + p +
             "`, or choose another data directory"},
        {"a parent another user's group can write", kUser, kOther, 0775, kUser, 0700,
         p + " can be written by other users, so they could replace the data directory " + d +
             " inside it with one of their own: make it yours alone with `chmod g-w " + p +
             "`, or choose another data directory"},
        {"a data directory of another user's that everyone can write", kUser, kUser, 0755, kOther, 0777,
         d + " belongs to another user (uid 4321), so it cannot be your Tolvex data directory: choose a directory "
             "of your own"},
        {"a data directory of the user's that everyone can write", kUser, kUser, 0755, kUser, 0777,
         d + " can be written by other users, so they could put programs of their own in the data directory: make "
             "it yours alone with `chmod o-w " + d + "`"},
        {"a parent of the user's", kUser, kUser, 0755, kUser, 0700, ""},
        {"a parent of root's", 0, 0, 0755, kUser, 0700, ""},
        {"a sticky parent everyone can write, as /tmp", 0, 0, 01777, kUser, 0700, ""},
        {"a parent the user's own group can write", kUser, kUser, 0775, kUser, 0755, ""},
        {"a parent the user's own group can write, set-group-id", kUser, kUser, 02775, kUser, 0700, ""},
        // Only the user's private group is the user's alone: a group that
        // lists no one else may still be held by accounts no listing shows.
        {"a parent of a group that lists the user alone", kUser, kSolo, 0775, kUser, 0700,
         p + " can be written by other users, so they could replace the data directory " + d +
             " inside it with one of their own: make it yours alone with `chmod g-w " + p +
             "`, or choose another data directory",
         {kUser, {kSolo}}},
        {"a parent of the user's group that no account names", kUser, kUnlisted, 0775, kUser, 0700,
         p + " can be written by other users, so they could replace the data directory " + d +
             " inside it with one of their own: make it yours alone with `chmod g-w " + p +
             "`, or choose another data directory",
         {kUnlisted}},
        // A private group by its name, its members and the user's account,
        // that the account database shows another account made with.
        {"a parent of the user's private group that another account has as its own", kPair, kPair, 0775, kPair, 0700,
         p + " can be written by other users, so they could replace the data directory " + d +
             " inside it with one of their own: make it yours alone with `chmod g-w " + p +
             "`, or choose another data directory",
         {kPair, {}, std::nullopt, kPair}},
    };
    const std::vector<fs::path> profiles = {home / ".bashrc", home / ".profile", home / ".zshenv"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(parent);
        fs::remove_all(home / ".cursor");
        for (const auto& profile : profiles) {
            place_file(profile, "# mine\n");
            ASSERT_EQ(::chown(profile.c_str(), kUser, kUser), 0);
        }
        place_file(data / "config.json", settings);
        ASSERT_EQ(::chown((data / "config.json").c_str(), c.dir_owner, c.dir_owner), 0);
        ASSERT_EQ(::chown(data.c_str(), c.dir_owner, c.dir_owner), 0);
        ::chmod(data.c_str(), c.dir_mode);
        ASSERT_EQ(::chown(parent.c_str(), c.owner, c.group), 0);
        ::chmod(parent.c_str(), c.mode);
        const auto before = tree_snapshot(parent);
        // Those that write there first; those that start the daemon are
        // only asked of a directory they refuse.
        const std::vector<std::vector<std::string>> roads = {
            {"install-shims", "--patch-profile"}, {"mcp", "install", "--client", "cursor"}, {"uninstall-shims"},
            {"status"}, {"daemon", "start"}};
        for (const auto& road : roads) {
            SCOPED_TRACE(road.front() + " " + road[1 % road.size()]);
            if (c.refused.empty() && (road.front() == "status" || road.front() == "daemon")) {
                continue;
            }
            std::vector<std::string> args{"--data-dir", d};
            args.insert(args.end(), road.begin(), road.end());
            const auto ran = as_user(args, c.session);
            if (!c.refused.empty()) {
                EXPECT_EQ(ran.status, 1) << ran.out << ran.err;
                EXPECT_EQ(ran.err, "Error: " + c.refused + "\n");
                EXPECT_TRUE(tree_snapshot(parent) == before) << changed_entries(before, tree_snapshot(parent));
                for (const auto& profile : profiles) {
                    EXPECT_EQ(slurp(profile), "# mine\n") << profile;
                }
                EXPECT_FALSE(fs::exists(home / ".cursor"));
                continue;
            }
            EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
            if (road.front() == "mcp") {
                // Taken, and left private as every command leaves it.
                EXPECT_EQ(mode_of(data) & 07777, 0700U);
                EXPECT_TRUE(fs::exists(data / "bin" / "tolvex"));
                EXPECT_NE(slurp(home / ".bashrc").find(d + "/shims"), std::string::npos) << slurp(home / ".bashrc");
                EXPECT_NE(slurp(home / ".cursor" / "mcp.json").find(d + "/bin/tolvex"), std::string::npos);
            }
        }
        const auto pid = daemon::read_pid_file(data);
        if (pid && daemon::pid_is_daemon_of(data, *pid)) {
            ::kill(static_cast<pid_t>(*pid), SIGKILL);
        }
    }

    // A link on the way is an entry its owner can point elsewhere: in a
    // team's sticky directory another user's link to the user's own private
    // directory is refused (they could point it at theirs later), the
    // user's own link there is taken, and so is the user's link through
    // another user's link further on.
    struct Link {
        std::string name;
        // The owner of the link the data directory's path names, and of a
        // second link it leads through ("none": it leads to the directory).
        unsigned owner;
        std::optional<unsigned> through;
        std::string refused;
    };
    const fs::path own = home / "td";
    const fs::path link = parent / "td";
    const fs::path hop = parent / "hop";
    const std::vector<Link> links = {
        {"another user's link", kOther, std::nullopt,
         d + " is a link that belongs to another user (uid 4321), who could point it, and so the data directory " + d +
             ", at a directory of their own: choose a data directory on a path of your own"},
        {"the user's own link", kUser, std::nullopt, ""},
        {"the user's link through another user's", kUser, kOther,
         hop.string() + " is a link that belongs to another user (uid 4321), who could point it, and so the data "
                        "directory " + d + ", at a directory of their own: choose a data directory on a path of "
                        "your own"},
    };
    for (const auto& l : links) {
        SCOPED_TRACE(l.name);
        fs::remove_all(parent);
        fs::remove_all(own);
        fs::remove_all(home / ".cursor");
        place_file(own / "config.json", settings);
        ASSERT_EQ(::chown((own / "config.json").c_str(), kUser, kUser), 0);
        ASSERT_EQ(::chown(own.c_str(), kUser, kUser), 0);
        ::chmod(own.c_str(), 0700);
        fs::create_directories(parent);
        ASSERT_EQ(::chown(parent.c_str(), 0, kOther), 0);
        ::chmod(parent.c_str(), 01775);
        if (l.through) {
            fs::create_directory_symlink(own, hop);
            ASSERT_EQ(::lchown(hop.c_str(), *l.through, *l.through), 0);
            fs::create_directory_symlink(hop, link);
        } else {
            fs::create_directory_symlink(own, link);
        }
        ASSERT_EQ(::lchown(link.c_str(), l.owner, l.owner), 0);
        const auto before = tree_snapshot(own);
        const auto ran = as_user({"--data-dir", d, "mcp", "install", "--client", "cursor"});
        if (l.refused.empty()) {
            EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
            EXPECT_TRUE(fs::exists(own / "bin" / "tolvex"));
            continue;
        }
        EXPECT_EQ(ran.status, 1) << ran.out << ran.err;
        EXPECT_EQ(ran.err, "Error: " + l.refused + "\n");
        EXPECT_TRUE(tree_snapshot(own) == before) << changed_entries(before, tree_snapshot(own));
        EXPECT_FALSE(fs::exists(home / ".cursor"));
    }
    fs::remove_all(own);

    // An ACL entry is a write of its own: a parent of the user's whose ACL
    // lets another user write is refused as one whose group can, and the
    // chmod named mends it (it narrows the ACL's mask); an ACL naming only
    // the user is taken.
    struct Acl {
        std::string name;
        unsigned named_user;
        std::string refused;
    };
    const std::vector<Acl> acls = {
        {"another user may write through the ACL", kOther,
         p + " can be written by other users, so they could replace the data directory " + d +
             " inside it with one of their own: make it yours alone with `chmod g-w " + p +
             "`, or choose another data directory"},
        {"only the user is named", kUser, ""},
    };
    for (const auto& a : acls) {
        SCOPED_TRACE(a.name);
        fs::remove_all(parent);
        fs::remove_all(home / ".cursor");
        place_file(data / "config.json", settings);
        ASSERT_EQ(::chown((data / "config.json").c_str(), kUser, kUser), 0);
        ASSERT_EQ(::chown(data.c_str(), kUser, kUser), 0);
        ::chmod(data.c_str(), 0700);
        ASSERT_EQ(::chown(parent.c_str(), kUser, kUser), 0);
        // user::rwx, user:<named>:rwx, group::r-x, mask::rwx, other::r-x, as
        // the kernel keeps them (little-endian tag, permissions, id).
        std::string acl;
        const auto put = [&](std::uint32_t value, int bytes) {
            for (int i = 0; i < bytes; ++i) {
                acl += static_cast<char>((value >> (8 * i)) & 0xff);
            }
        };
        put(2, 4);
        for (const auto& [tag, perm, id] : std::vector<std::tuple<unsigned, unsigned, std::uint32_t>>{
                 {0x01, 7, ~0U}, {0x02, 7, a.named_user}, {0x04, 5, ~0U}, {0x10, 7, ~0U}, {0x20, 5, ~0U}}) {
            put(tag, 2);
            put(perm, 2);
            put(id, 4);
        }
        ASSERT_EQ(::setxattr(parent.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0), 0)
            << std::strerror(errno);
        ASSERT_EQ(mode_of(parent) & 0777, 0775U);
        const auto before = tree_snapshot(parent);
        const auto ran = as_user({"--data-dir", d, "mcp", "install", "--client", "cursor"});
        if (a.refused.empty()) {
            EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
            continue;
        }
        EXPECT_EQ(ran.status, 1) << ran.out << ran.err;
        EXPECT_EQ(ran.err, "Error: " + a.refused + "\n");
        EXPECT_TRUE(tree_snapshot(parent) == before) << changed_entries(before, tree_snapshot(parent));
        EXPECT_FALSE(fs::exists(home / ".cursor"));
    }

    // A user's first command, the AI clients' entry: the data directory it
    // makes for the program's copy is private, as the daemon makes it.
    fs::remove_all(parent);
    fs::remove_all(home / ".cursor");
    fs::create_directories(parent);
    ASSERT_EQ(::chown(parent.c_str(), kUser, kUser), 0);
    const auto first = as_user({"--data-dir", d, "mcp", "install", "--client", "cursor"});
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    EXPECT_EQ(mode_of(data) & 07777, 0700U);
    EXPECT_TRUE(fs::exists(data / "bin" / "tolvex"));

    // A data directory whose parent does not exist yet: the first command
    // makes the missing levels, none of them writable by another user
    // whatever the umask would give the group and others (000; 002 with a
    // group the user shares), and the next command takes the directory.
    const std::vector<std::pair<std::string, Session>> umasks = {
        {"umask 000", {kUser, {}, 0000}},
        {"umask 002 and a group the user shares", {kCrew, {}, 0002}},
    };
    const fs::path made = home / "dev";
    const fs::path made_data = made / "tolvex";
    for (const auto& [name, session] : umasks) {
        SCOPED_TRACE(name);
        for (const auto& road : std::vector<std::vector<std::string>>{
                 {"mcp", "install", "--client", "cursor"}, {"install-shims", "--patch-profile"}, {"status"}}) {
            SCOPED_TRACE(road.front());
            fs::remove_all(made);
            fs::remove_all(home / ".cursor");
            std::vector<std::string> args{"--data-dir", made_data.string()};
            args.insert(args.end(), road.begin(), road.end());
            const auto ran = as_user(args, session);
            if (road.front() != "status") {
                EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
            }
            for (const auto& level : {made, made_data}) {
                struct stat st {};
                ASSERT_EQ(::lstat(level.c_str(), &st), 0) << level << ran.out << ran.err;
                EXPECT_TRUE(S_ISDIR(st.st_mode)) << level;
                EXPECT_EQ(st.st_uid, kUser) << level;
                EXPECT_EQ(st.st_mode & 022, 0U) << level << " is " << fmt::format("{:o}", st.st_mode & 07777);
            }
            EXPECT_EQ(mode_of(made_data) & 07777, 0700U);
            const auto again = as_user({"--data-dir", made_data.string(), "uninstall-shims"}, session);
            EXPECT_EQ(again.status, 0) << again.out << again.err;
            const auto pid = daemon::read_pid_file(made_data);
            if (pid && daemon::pid_is_daemon_of(made_data, *pid)) {
                ::kill(static_cast<pid_t>(*pid), SIGKILL);
            }
        }
    }
}

// What marks a directory as Tolvex's data directory is what the loader takes
// as Tolvex's documents, in today's envelope or in the older bare forms it
// migrates. A directory holding such a document is served from (its
// projects kept), whatever else the user keeps beside them; one whose files
// only look like Tolvex's (the envelope around another program's members, a
// project's own config.json) is refused before anything is written, however
// the daemon is started, and uninstall then leaves every file as it was.
TEST_F(DaemonE2e, OnlyWhatTolvexWroteMarksADataDirectory) {
    using Files = std::vector<std::pair<std::string, std::string>>;
    const std::string worker_id = "0f8e2c4a-1b3d-4e5f-8a7b-9c0d1e2f3a4b";
    const std::string node_id = "6c1d2e3f-4a5b-4c6d-8e7f-9a0b1c2d3e4f";
    const fs::path worker_dir = root_ / "worker";
    const fs::path node_dir = root_ / "web";
    fs::create_directories(worker_dir);
    fs::create_directories(node_dir);
    // The registry of the first releases: each project its Wrangler
    // configuration, taken whole.
    const std::string v1_registry = R"({"projects": [{"id": ")" + worker_id + R"(", "path": ")" +
                                    worker_dir.string() +
                                    R"(", "config": {"name": "edge"}, "settings": {}, "subdomain": "edge"}]})";
    // Today's registry written without the envelope.
    const std::string bare_registry = R"({"projects": [{"id": ")" + node_id + R"(", "path": ")" +
                                      node_dir.string() +
                                      R"(", "framework_id": "vite", "name": "web", "settings": {"auto_start": false},)"
                                      R"( "subdomain": "web"}]})";
    const std::string settings_doc = R"({"schema_version": 1, "data": {"tld": "test", "port_range_start": 4100}})";

    struct Accepted {
        std::string name;
        Files files;
        // The project the daemon lists, when the directory registers one.
        std::string project_id;
        // The user's own files: still there after uninstall, byte for byte.
        std::vector<std::string> theirs;
        // Whether a file of it does not decode and is set aside.
        bool set_aside = false;
    };
    const std::vector<Accepted> accepted = {
        {"settings of bare keys and the first releases' registry, without envelopes",
         {{"config.json", R"({"tld": "test", "port_range_start": 4100, "preferred_editor": "vim"})"},
          {"projects.json", v1_registry}},
         worker_id,
         {}},
        {"today's registry without the envelope", {{"projects.json", bare_registry}}, node_id, {}},
        {"Tolvex's settings beside the user's notes and an editor's copies",
         {{"config.json", settings_doc},
          {"NOTES.md", "mine\n"},
          {".config.json.swp", "swap"},
          {"config.json~", "backup"}},
         "",
         {"NOTES.md", ".config.json.swp", "config.json~"}},
        {"settings broken by a hand edit beside the registry",
         {{"config.json", R"({"schema_version": 1, "data": {"tld": )"},
          {"projects.json", R"({"schema_version": 1, "data": {"projects": []}})"}},
         "",
         {},
         true},
        {"settings of a newer schema", {{"config.json", R"({"schema_version": 2, "data": {"tld": "test", "next": 1}})"}},
         "",
         {}},
        // The user's own files with a key added by hand (a typo, a note, a
        // key of a newer release at the same version): every value stays.
        {"settings with a mistyped key",
         {{"config.json", R"({"schema_version": 1, "data": {"tld": "test", "port_range_start": 4100, "auto_strat": true}})"},
          {"projects.json", R"({"schema_version": 1, "data": {"projects": []}})"}},
         "",
         {}},
        {"settings with a key of a newer release",
         {{"config.json", R"({"schema_version": 1, "data": {"port_range_start": 4100, "theme": "dark", "sync": {"on": true}}})"}},
         "",
         {}},
        {"settings that are the directory's only file, with a key Tolvex does not have",
         {{"config.json", R"({"schema_version": 1, "data": {"tld": "test", "port_range_start": 4100, "apiKey": "k-123"}})"}},
         "",
         {}},
        {"a registry with a comment",
         {{"projects.json", R"({"schema_version": 1, "data": {"_comment": "projects I work on", "projects": )" +
                                nlohmann::json::parse(bare_registry)["projects"].dump() + "}}"}},
         node_id,
         {}},
        {"registries with another member, in the envelope and bare",
         {{"projects.json", R"({"projects": )" + nlohmann::json::parse(bare_registry)["projects"].dump() +
                                R"(, "owner": "me"})"},
          {"units/registry.json", R"({"schema_version": 2, "data": {"units": {}, "note": "mine"}})"}},
         node_id,
         {}},
        // The positional forms the readers take.
        {"settings and a unit registry given positionally",
         {{"config.json", R"({"schema_version": 1, "data": [null, "test", false, true, true, 4100]})"},
          {"units/registry.json", R"({"schema_version": 2, "data": [{}, {}]})"}},
         "",
         {}},
        {"a crash's temporary file and a daemon log of garbage beside the registry",
         {{"projects.json", R"({"schema_version": 1, "data": {"projects": []}})"},
          {".config.json.123-4.tmp", "{\"schema"},
          {"daemon.log", std::string("\x01\xfe\xff garbage \x00\x9c", 14)},
          {"daemon.pid", "999999\n"}},
         "",
         {}},
    };
    for (const auto& c : accepted) {
        SCOPED_TRACE(c.name);
        fs::remove_all(data_);
        for (const auto& [file, text] : c.files) {
            place_file(data_ / file, text);
        }
        const auto started = tolvex(on_data({"daemon", "start"}));
        // A row refused to start has nothing more to show; the rows after
        // it, and the refused table, still run.
        if (started.status != 0 || !answering()) {
            ADD_FAILURE() << "did not start: " << started.out << started.err;
            continue;
        }
        if (!c.project_id.empty()) {
            const auto listed = tolvex(on_data({"--json", "project", "list"}));
            EXPECT_EQ(listed.status, 0) << listed.err;
            EXPECT_NE(listed.out.find(c.project_id), std::string::npos) << listed.out;
        }
        ASSERT_EQ(tolvex(on_data({"daemon", "stop"})).status, 0);
        std::vector<std::string> aside;
        for (const auto& entry : fs::recursive_directory_iterator(data_)) {
            if (entry.path().filename().string().find(".corrupt-") != std::string::npos) {
                aside.push_back(entry.path().filename().string());
            }
        }
        EXPECT_EQ(aside.empty(), !c.set_aside) << testing::PrintToString(aside);
        // What the directory held is still there, whichever form it is now
        // kept in: nothing was set aside as another program's.
        const auto data_of = [&](const std::string& file) {
            const auto stored = nlohmann::json::parse(slurp(data_ / file), nullptr, false);
            return stored.contains("data") ? stored["data"] : stored;
        };
        if (!c.project_id.empty()) {
            EXPECT_EQ(data_of("projects.json")["projects"][0]["id"], c.project_id) << slurp(data_ / "projects.json");
        }
        if (c.files.front().second.find("4100") != std::string::npos) {
            EXPECT_EQ(data_of("config.json")["port_range_start"], 4100) << slurp(data_ / "config.json");
        }
        std::map<std::string, std::string> mine;
        for (const auto& file : c.theirs) {
            mine[file] = slurp(data_ / file);
        }
        fs::create_directories(root_ / "sys");
        const auto removed = tolvex(on_data({"uninstall", "--force"}), {}, {}, root_ / "sys");
        EXPECT_EQ(removed.status, 0) << removed.out << removed.err;
        EXPECT_EQ(removed.out.find("does not look like a Tolvex data directory"), std::string::npos) << removed.out;
        EXPECT_FALSE(fs::exists(data_ / "config.json")) << removed.out;
        EXPECT_FALSE(fs::exists(data_ / "projects.json")) << removed.out;
        for (const auto& [file, text] : mine) {
            EXPECT_EQ(slurp(data_ / file), text) << file;
        }
    }

    struct Refused {
        std::string name;
        Files files;
        // The files the refusal names.
        std::string listed;
        // What the refusal says of a config.json that does not parse; none
        // is said of one that parses.
        std::string unparseable = {};
    };
    const std::vector<Refused> refused = {
        {"a project with its own config.json, programs and logs",
         {{"config.json", "{\"version\": \"1.0\", \"name\": \"myapp\", \"port\": 3000, \"apiKey\": \"k\"}\n"},
          {"bin/deploy.sh", "#!/bin/sh\nrsync -a dist/ host:/srv\n"},
          {"logs/app.log", "started\n"},
          {"node/notes.md", "runtime notes\n"},
          {"src/index.js", "console.log(1)\n"},
          {".build.12-3.tmp", "half\n"}},
         ".build.12-3.tmp, bin/deploy.sh, config.json, logs/app.log, node/notes.md and 1 more"},
        {"another program's settings in the same envelope",
         {{"config.json", R"({"schema_version":1,"data":{"apiKey":"k-123","endpoint":"https://x"}})"},
          {"src/index.js", "x\n"}},
         "config.json, src"},
        {"an empty object beside the user's notes",
         {{"config.json", "{}"}, {"NOTES.md", "mine\n"}},
         "NOTES.md, config.json"},
        {"another program's members in the envelope of every document",
         {{"projects.json", R"({"schema_version":1,"data":{"owner":"me"}})"},
          {"units/registry.json", R"({"schema_version":2,"data":{"note":"mine"}})"}},
         "projects.json"},
        // What a mistyped --data-dir names, /etc say: nothing of Tolvex's
        // (runtimes, a certificate bundle) is written there, by root either.
        {"a system directory",
         {{"passwd", "root:x:0:0:root:/root:/bin/sh\n"},
          {"hosts", "127.0.0.1 localhost\n"},
          {"ssl/certs/ca.pem", "-----BEGIN CERTIFICATE-----\n"}},
         "hosts, passwd, ssl"},
        {"another program's file of a newer version in the envelope",
         {{"config.json", R"({"schema_version": 7, "data": {"apiKey": "k-123"}})"}},
         "config.json"},
        // Settings written by hand as the editor writes its own: the file
        // is told what is wrong with it, and kept as it is.
        {"settings written by hand with comments, the directory's only file",
         {{"config.json",
           "// my settings\n{\n  \"tld\": \"test\",\n  // below 5000\n  \"port_range_start\": 4100\n}\n"}},
         "config.json",
         "does not parse (unparseable JSON: "},
        // Saved by an editor that marks its files as UTF-8, with Windows
        // line ends: the mark is what the file is told of.
        {"settings saved with a byte order mark, the directory's only file",
         {{"config.json", "\xEF\xBB\xBF{\r\n  \"tld\": \"test\",\r\n  \"port_range_start\": 4100\r\n}\r\n"}},
         "config.json",
         "does not parse (unparseable JSON: "},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        const fs::path app = root_ / "app";
        fs::remove_all(app);
        for (const auto& [file, text] : c.files) {
            place_file(app / file, text);
        }
        if (fs::exists(app / "bin" / "deploy.sh")) {
            fs::permissions(app / "bin" / "deploy.sh", fs::perms::owner_all);
        }
        fs::permissions(app, static_cast<fs::perms>(0755));
        const auto before = tree_snapshot(app);

        // The daemon's starts, and the commands that work without it.
        const std::vector<std::vector<std::string>> starts = {
            {"daemon", "start"}, {"daemon", "run"},    {"status"},         {"npm", "--version"},
            {"npx", "--version"}, {"exec", "node", "--version"}, {"pm", "--about"}, {"doctor"},
            {"update", "--check"}, {"install", "app"}, {"install-shims"},  {"daemon", "stop"}};
        for (const auto& args : starts) {
            std::vector<std::string> given{"--data-dir", app.string()};
            given.insert(given.end(), args.begin(), args.end());
            const auto ran = tolvex(given);
            EXPECT_NE(ran.status, 0) << args.front() << ran.out;
            EXPECT_NE(ran.err.find(app.string() + " is not a Tolvex data directory, and it holds files Tolvex did "
                                                  "not write (" +
                                   c.listed + ")"),
                      std::string::npos)
                << args.front() << ": " << ran.err;
            if (c.unparseable.empty()) {
                EXPECT_EQ(ran.err.find("does not parse"), std::string::npos) << args.front() << ": " << ran.err;
            } else {
                EXPECT_NE(ran.err.find((app / "config.json").string() + " holds your Tolvex settings, it " +
                                       c.unparseable),
                          std::string::npos)
                    << args.front() << ": " << ran.err;
                EXPECT_NE(ran.err.find("at line 1 column 1): Tolvex reads it as plain JSON, without a byte order mark, comments or "
                                       "trailing commas. Mend it, or choose a new or empty directory"),
                          std::string::npos)
                    << args.front() << ": " << ran.err;
            }
            const auto after = tree_snapshot(app);
            EXPECT_TRUE(after == before) << args.front() << ":" << changed_entries(before, after);
        }
        EXPECT_FALSE(daemon::read_pid_file(app));

        fs::create_directories(root_ / "sys");
        for (const bool keep_data : {false, true}) {
            std::vector<std::string> args{"--data-dir", app.string(), "uninstall", "--force"};
            if (keep_data) {
                args.push_back("--keep-data");
            }
            const auto removed = tolvex(args, {}, {}, root_ / "sys");
            EXPECT_EQ(removed.status, 0) << removed.out << removed.err;
            if (!keep_data) {
                EXPECT_NE(removed.out.find("refusing to remove " + app.string() +
                                           ": it does not look like a Tolvex data directory"),
                          std::string::npos)
                    << removed.out;
            }
            EXPECT_EQ(removed.out.find("completely removed"), std::string::npos) << removed.out;
            const auto after = tree_snapshot(app);
            EXPECT_TRUE(after == before) << (keep_data ? "--keep-data" : "") << ":" << changed_entries(before, after);
        }
    }
}

// A document a load could not use is moved aside, and a newer release's is
// copied first; the user is told where they look, not only in the daemon's
// log: which file, where its copy is, why, and how to put it back, by the
// start, `status` and `doctor` alike, for as long as the copy is there.
TEST_F(DaemonE2e, ADocumentSetAsideIsToldWhereTheUserLooks) {
    place_file(data_ / "config.json", R"({"schema_version": 1, "data": {"tld": "test", "port_range_start": "5123"}})");
    place_file(data_ / "projects.json", R"({"schema_version": 1, "data": {"projects": []})");
    place_file(data_ / "units" / "registry.json", R"({"schema_version": 9, "data": {"units": {}}})");
    // Set aside by their own loaders, under tools/ and services/.
    place_file(data_ / "tools" / "wrangler-catalog.json", "{");
    place_file(data_ / "services" / "registry.json", R"({"schema_version": 4, "services": []})");
    const auto started = tolvex(on_data({"daemon", "start"}));
    ASSERT_EQ(started.status, 0) << started.out << started.err;
    std::vector<fs::path> copies;
    for (const auto& entry : fs::recursive_directory_iterator(data_)) {
        const std::string name = entry.path().filename().string();
        if ((name.find(".corrupt-") != std::string::npos || name.find(".future-") != std::string::npos) &&
            !name.ends_with(".outcome")) {
            copies.push_back(entry.path());
        }
    }
    ASSERT_EQ(copies.size(), 5u) << testing::PrintToString(copies);
    const auto status = tolvex(on_data({"status"}));
    EXPECT_EQ(status.status, 0) << status.err;
    const auto doctor = tolvex(on_data({"doctor"}));
    const auto doctor_json = tolvex(on_data({"--json", "doctor"}));
    for (const auto* told : {&started, &status, &doctor}) {
        const std::string& out = told->out;
        for (const fs::path& copy : copies) {
            const std::string document = (copy.parent_path() / copy.stem()).string();
            EXPECT_NE(out.find(copy.string()), std::string::npos) << copy << "\n" << out;
            EXPECT_NE(out.find("tolvex daemon stop; cp " + copy.string() + " " + document), std::string::npos)
                << out;
        }
        EXPECT_NE(out.find(data_.string() + "/config.json was set aside and Tolvex went on without it: schema 1 but "
                                            "data undecodable: "),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find("`port_range_start`"), std::string::npos) << out;
        EXPECT_NE(out.find(data_.string() + "/projects.json was set aside and Tolvex went on without it: unparseable "
                                            "JSON: "),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find(data_.string() + "/units/registry.json was written by a newer Tolvex"), std::string::npos)
            << out;
        EXPECT_NE(out.find(data_.string() + "/tools/wrangler-catalog.json was set aside and Tolvex went on without "
                                            "it: unparseable JSON: "),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find(data_.string() + "/services/registry.json was set aside and Tolvex went on without it: "
                                            "schema_version 4 is unsupported (expected 3)"),
                  std::string::npos)
            << out;
    }
    const auto checks = nlohmann::json::parse(doctor_json.out, nullptr, false);
    ASSERT_TRUE(checks.is_object()) << doctor_json.out;
    const auto& last = checks["checks"].back();
    EXPECT_EQ(last["name"], "documents");
    EXPECT_EQ(last["status"], "warn");
    ASSERT_EQ(tolvex(on_data({"daemon", "stop"})).status, 0);

    // Once the copies are gone, nothing more is said.
    for (const fs::path& copy : copies) {
        fs::remove(copy);
    }
    const auto again = tolvex(on_data({"daemon", "start"}));
    EXPECT_EQ(again.out.find("set aside"), std::string::npos) << again.out;
    EXPECT_EQ(again.out.find("newer Tolvex"), std::string::npos) << again.out;
    ASSERT_EQ(tolvex(on_data({"daemon", "stop"})).status, 0);
}

// A newer release's settings and registry are told as their loads did with
// them: read, and what was kept; or not read, why, and what Tolvex went on
// with, which is what `project list` and the settings then show. Either way
// the copy is named, with how to go back to it.
TEST_F(DaemonE2e, ANewerReleasesFileIsToldAsItsLoadDidWithIt) {
    place_file(data_ / "config.json", R"({"schema_version": 1, "data": {"tld": "test", "port_range_start": 5123}})");
    const fs::path app = root_ / "web";
    place_file(app / "package.json", R"({"name": "web", "scripts": {"dev": "node server.js"}})");
    ASSERT_EQ(tolvex(on_data({"daemon", "start"})).status, 0);
    const auto added = tolvex(on_data({"project", "add", app.string()}));
    ASSERT_EQ(added.status, 0) << added.out << added.err;
    ASSERT_EQ(tolvex(on_data({"daemon", "stop"})).status, 0);
    const auto used_projects = nlohmann::json::parse(slurp(data_ / "projects.json"));
    const auto used_settings = nlohmann::json::parse(slurp(data_ / "config.json"));
    ASSERT_EQ(used_projects["data"]["projects"].size(), 1u) << used_projects.dump();

    struct Case {
        std::string name;
        // The newer release's forms of the two documents.
        nlohmann::json projects;
        nlohmann::json settings;
        // What is told of each, and what must not be.
        std::vector<std::string> told;
        std::string not_told;
        // What the loads went on with.
        bool project_listed;
        std::string port;
    };
    const std::string projects_file = (data_ / "projects.json").string();
    const std::string settings_file = (data_ / "config.json").string();
    // Records renamed, a number made an object: nothing of them decodes.
    nlohmann::json unread_projects = used_projects;
    unread_projects["schema_version"] = 2;
    for (auto& record : unread_projects["data"]["projects"]) {
        record["root"] = record["path"];
        record.erase("path");
    }
    nlohmann::json unread_settings = used_settings;
    unread_settings["schema_version"] = 2;
    unread_settings["data"]["port_range_start"] = {{"from", 5123}};
    // Members this release does not know beside the ones it does.
    nlohmann::json read_projects = used_projects;
    read_projects["schema_version"] = 2;
    read_projects["data"]["folders"] = nlohmann::json::array();
    nlohmann::json read_settings = used_settings;
    read_settings["schema_version"] = 2;
    read_settings["data"]["theme"] = "dark";
    const std::vector<Case> cases = {
        {"documents this release cannot read",
         unread_projects,
         unread_settings,
         {projects_file + " was written by a newer Tolvex, and this one could not read it (schema 2 newer than "
                          "supported 1; salvage failed: ",
          "): Tolvex went on with no projects. The file is kept as it was at " + projects_file + ".future-",
          settings_file + " was written by a newer Tolvex, and this one could not read it (schema 2 newer than "
                          "supported 1; salvage failed: ",
          "): Tolvex went on with the default settings. The file is kept as it was at " + settings_file +
              ".future-"},
         "read what it knows",
         false,
         "8787"},
        {"documents this release reads in part",
         read_projects,
         read_settings,
         {projects_file + " was written by a newer Tolvex: this one read what it knows of it (1 project) and kept "
                          "the file as it was at " + projects_file + ".future-",
          settings_file + " was written by a newer Tolvex: this one read what it knows of it and kept the file as "
                          "it was at " + settings_file + ".future-"},
         "could not read",
         true,
         "5123"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& entry : fs::directory_iterator(data_)) {
            if (entry.path().filename().string().find(".future-") != std::string::npos) {
                fs::remove(entry.path());
            }
        }
        place_file(data_ / "projects.json", c.projects.dump(2));
        place_file(data_ / "config.json", c.settings.dump(2));
        const auto started = tolvex(on_data({"daemon", "start"}));
        ASSERT_EQ(started.status, 0) << started.out << started.err;
        const auto status = tolvex(on_data({"status"}));
        for (const auto* ran : {&started, &status}) {
            for (const auto& line : c.told) {
                EXPECT_NE(ran->out.find(line), std::string::npos) << line << "\n" << ran->out;
            }
            EXPECT_EQ(ran->out.find(c.not_told), std::string::npos) << ran->out;
        }
        const auto listed = tolvex(on_data({"project", "list"}));
        EXPECT_EQ(listed.out.find("No projects registered.") == std::string::npos, c.project_listed) << listed.out;
        const auto shown = tolvex(on_data({"--json", "settings", "show"}));
        const auto settings = nlohmann::json::parse(shown.out, nullptr, false);
        EXPECT_EQ(settings.value("port_range_start", 0), std::stoi(c.port)) << shown.out << shown.err;
        ASSERT_EQ(tolvex(on_data({"daemon", "stop"})).status, 0);
    }
}

// A directory holding Tolvex's settings is a data directory, the user's
// files beside them or not: the daemon serves from it, and uninstall then
// takes what the daemon wrote and nothing of the user's, in bin/, logs/ and
// node/ included, and names what it left.
TEST_F(DaemonE2e, UninstallTakesWhatTheDaemonWroteAndLeavesTheUsersFiles) {
    place_file(data_ / "config.json", R"({"schema_version": 1, "data": {"tld": "test"}})");
    const std::map<std::string, std::string> theirs = {
        {"bin/deploy.sh", "deploy"}, {"logs/app.log", "log"}, {"node/x", "x"},
        {"tools/t", "t"},           {"projects/p", "p"},     {"src/i.js", "i"},
    };
    for (const auto& [file, text] : theirs) {
        place_file(data_ / file, text);
    }
    const auto started = tolvex(on_data({"daemon", "start"}));
    ASSERT_EQ(started.status, 0) << started.err;
    ASSERT_TRUE(answering());
    ASSERT_EQ(tolvex(on_data({"daemon", "stop"})).status, 0);
    EXPECT_NE(slurp(data_ / "config.json").find("\"schema_version\": 1"), std::string::npos);

    fs::create_directories(root_ / "sys");
    const auto ran = tolvex(on_data({"uninstall", "--force"}), {}, {}, root_ / "sys");
    EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
    std::map<std::string, std::string> left;
    for (const auto& entry : fs::recursive_directory_iterator(data_)) {
        if (!entry.is_directory()) {
            left[fs::relative(entry.path(), data_).string()] = slurp(entry.path());
        }
    }
    EXPECT_EQ(left, theirs);
    EXPECT_NE(ran.out.find(data_.string() + " stays with what Tolvex did not put there: bin/deploy.sh, logs/app.log, "
                                            "node/x, projects/p, src, tools/t"),
              std::string::npos)
        << ran.out;
}

// An AI client configured from a data directory other than the default
// serves that data directory: the client starts the entry's command as it
// stands in its file, and the projects its server lists are that
// directory's; no data directory of the default's is made on the way.
TEST_F(DaemonE2e, AClientsEntryServesTheDataDirectoryItWasWrittenFrom) {
    const fs::path app = root_ / "web";
    place_file(app / "package.json", R"({"name": "web", "scripts": {"dev": "node server.js"}})");
    const auto added = tolvex(on_data({"project", "add", app.string()}));
    ASSERT_EQ(added.status, 0) << added.out << added.err;
    const auto installed = tolvex(on_data({"mcp", "install", "--client", "cursor"}));
    ASSERT_EQ(installed.status, 0) << installed.out << installed.err;

    const auto config = nlohmann::json::parse(slurp(root_ / "home" / ".cursor" / "mcp.json"));
    const auto& entry = config["mcpServers"]["tolvex"];
    const fs::path session = root_ / "mcp-session.jsonl";
    std::ofstream(session)
        << R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
           "\n"
           R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
           "\n"
           R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"project_list","arguments":{}}})"
           "\n";
    RunOptions options;
    options.env = env();
    options.stdin_path = session;
    const pid_t pid = cli::testing::spawn_tolvex(entry["args"].get<std::vector<std::string>>(), options,
                                                 root_ / "client.out", root_ / "client.err",
                                                 entry["command"].get<std::string>());
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    const std::string served = slurp(root_ / "client.out");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << served << slurp(root_ / "client.err");
    nlohmann::json listed;
    std::istringstream lines(served);
    for (std::string line; std::getline(lines, line);) {
        auto answer = nlohmann::json::parse(line, nullptr, false);
        if (answer.is_object() && answer.value("id", 0) == 2) {
            listed = answer;
        }
    }
    ASSERT_TRUE(listed.contains("result")) << served << slurp(root_ / "client.err");
    const auto projects = nlohmann::json::parse(listed["result"]["content"][0]["text"].get<std::string>());
    ASSERT_EQ(projects.size(), 1U) << projects.dump();
    EXPECT_EQ(projects[0]["name"], "web") << projects.dump();
    EXPECT_FALSE(fs::exists(root_ / "home" / ".tolvex"));
    EXPECT_EQ(tolvex(on_data({"daemon", "stop"})).status, 0);
}

// A localhost port is kept only in a localhost address mode: outside one, a
// change of it is refused with what to set first, and never reported as
// updated while nothing is stored.
TEST_F(DaemonE2e, ALocalhostPortIsRefusedOutsideTheLocalhostModes) {
    const fs::path app = root_ / "web";
    place_file(app / "package.json", R"({"name": "web", "scripts": {"dev": "node server.js"}})");
    ASSERT_EQ(tolvex(on_data({"daemon", "start"})).status, 0);
    const auto added = tolvex(on_data({"project", "add", app.string()}));
    ASSERT_EQ(added.status, 0) << added.out << added.err;
    const auto stored_port = [&] {
        const auto doc = nlohmann::json::parse(slurp(data_ / "projects.json"));
        const auto& settings = doc["data"]["projects"][0]["settings"];
        return settings.contains("localhost_port") ? settings["localhost_port"].dump() : std::string("none");
    };
    const auto set = [&](const std::string& key, const std::string& value) {
        return tolvex(on_data({"project", "set", "web", key, value}));
    };
    const std::string needs = "The localhost port is used only in the localhost address modes \u2014 set "
                              "address-mode to localhost (or localhost-tls) first.";

    auto refused = set("localhost-port", "41001");
    EXPECT_EQ(refused.status, 1) << refused.out;
    EXPECT_NE(refused.err.find(needs), std::string::npos) << refused.err;
    EXPECT_EQ(refused.out.find("updated"), std::string::npos) << refused.out;
    EXPECT_EQ(stored_port(), "none");

    ASSERT_EQ(set("address-mode", "localhost").status, 0);
    const auto kept = set("localhost-port", "41001");
    EXPECT_EQ(kept.status, 0) << kept.err;
    EXPECT_EQ(kept.out, kGreenOk + " Project setting localhost-port updated\n");
    EXPECT_EQ(stored_port(), "41001");

    // Back in the proxy mode the stored port stays; changing it is refused,
    // naming it again as it is changes nothing and is no refusal.
    ASSERT_EQ(set("address-mode", "proxy").status, 0);
    EXPECT_EQ(stored_port(), "41001");
    for (const char* other : {"41002", "none"}) {
        refused = set("localhost-port", other);
        EXPECT_EQ(refused.status, 1) << other;
        EXPECT_NE(refused.err.find(needs), std::string::npos) << other << refused.err;
        EXPECT_EQ(stored_port(), "41001") << other;
    }
    EXPECT_EQ(set("localhost-port", "41001").status, 0);
    EXPECT_EQ(tolvex(on_data({"daemon", "stop"})).status, 0);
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
    // The older install's data directory: its settings beside the caddy
    // directory.
    std::ofstream(data_ / "config.json") << R"({"schema_version": 1, "data": {"tld": "test"}})";
    (void)!::chown(root_.c_str(), user, user);
    for (auto it = fs::recursive_directory_iterator(root_); it != fs::recursive_directory_iterator(); ++it) {
        if (it->path() == sys) {
            it.disable_recursion_pending();
            continue;
        }
        (void)!::lchown(it->path().c_str(), user, user);
    }
    const fs::path caddy = data_ / "caddy";
    const fs::path site = caddy / "data/certificates/local/site.crt";
    fs::create_directories(site.parent_path());
    std::ofstream(site) << "root's";
    for (const auto& [path, mode] : {std::pair{caddy, 0700}, std::pair{caddy / "data", 0700},
                                     std::pair{caddy / "data/certificates", 0700},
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
