// PostgreSQL as a user meets it through the built program: the test installs
// Debian's server programs into the data directory from a catalog-style
// archive (the built program's catalog address is fixed), links a project
// to it, and drives it with `tolvex service ...` against a real daemon. The
// server refuses root, so when the test runs as root the daemon and every
// command run as the unprivileged user.

#include "core/artifact_controllers/extraction.hpp"
#include "core/projects/registry.hpp"
#include "core/services/providers/postgres.hpp"
#include "core/services/registry.hpp"
#include "e2e_fixture.hpp"
#include "support/files.hpp"
#include "support/free_port.hpp"
#include "support/loopback_get.hpp"
#include "support/processes.hpp"
#include "support/tar_gz.hpp"
#include "support/tmp_dir.hpp"
#include "support/unprivileged.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <functional>
#include <optional>

namespace tolvex::e2e {
namespace {

constexpr const char* kSetpriv = "/usr/bin/setpriv";

// Whether a live process's command line mentions `needle`.
bool process_mentioning(const std::string& needle) { return !test::pids_mentioning(needle).empty(); }

bool listening(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

class ServiceE2e : public DaemonE2e {
protected:
    // `program args...` as the unprivileged user when this test is root.
    std::pair<std::string, std::vector<std::string>> as_user(const std::string& program,
                                                             std::vector<std::string> args) const {
        if (::geteuid() != 0) {
            return {program, std::move(args)};
        }
        std::vector<std::string> wrapped{"--reuid=" + std::to_string(test::kUnprivilegedId),
                                          "--regid=" + std::to_string(test::kUnprivilegedId), "--clear-groups",
                                          program};
        wrapped.insert(wrapped.end(), args.begin(), args.end());
        return {kSetpriv, std::move(wrapped)};
    }

    Ran run_as_user(const std::string& program, std::vector<std::string> args) const {
        auto [runner, argv] = as_user(program, std::move(args));
        test::TmpDir outputs;
        RunOptions options;
        options.env = env();
        const pid_t pid = cli::testing::spawn_tolvex(argv, options, outputs / "out", outputs / "err", runner);
        int status = 0;
        ::waitpid(pid, &status, 0);
        return Ran{WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), slurp(outputs / "out"),
                   slurp(outputs / "err")};
    }
    Ran cmd(std::vector<std::string> args) const { return run_as_user(test::kTolvexPath, on_data(std::move(args))); }
    nlohmann::json cmd_json(std::vector<std::string> args) const {
        args.insert(args.begin(), "--json");
        const Ran ran = cmd(std::move(args));
        EXPECT_EQ(ran.status, 0) << ran.err;
        return nlohmann::json::parse(ran.out, nullptr, false);
    }

    // `program args...` started in the background as the unprivileged user.
    pid_t spawn_as_user(const std::string& program, std::vector<std::string> args, const fs::path& out) const {
        auto [runner, argv] = as_user(program, std::move(args));
        RunOptions options;
        options.env = env();
        return cli::testing::spawn_tolvex(argv, options, out, out.string() + ".err", runner);
    }

    // One request on the daemon's socket, sent as the daemon's user from a
    // thread of this program: the tests call it beside commands they run
    // from threads of their own.
    nlohmann::json call_as_user(const std::string& method, const nlohmann::json& params) const {
        nlohmann::json req = request(method);
        req["params"] = params;
        const std::string answer = test::run_unprivileged_thread([&] { return rpc(socket(), req).dump(); });
        return nlohmann::json::parse(answer, nullptr, false);
    }

    // The state `service list` shows for one reference.
    std::string state_of(const std::string& ref) const {
        for (const auto& row : cmd_json({"service", "list"})) {
            if (row.value("service_ref", "") == ref) {
                return row.value("state", "");
            }
        }
        return "";
    }

    // An installed record whose program tree is a set of links into this
    // machine's packages (redis-server as valkey-server, PostgreSQL 15's
    // bin directory); PostgreSQL's data directory is initialised.
    services::InstalledService link_install(const std::string& name, const std::string& version,
                                            std::uint16_t port) {
        const fs::path services = data_ / "services";
        const fs::path install_dir = services / name / version;
        const fs::path data_dir = services / name / "data" / version;
        fs::create_directories(install_dir);
        fs::create_directories(data_dir);
        if (name == "valkey") {
            fs::create_directories(install_dir / "bin");
            fs::create_symlink("/usr/bin/redis-server", install_dir / "bin/valkey-server");
        } else {
            fs::create_directory_symlink("/usr/lib/postgresql/15/bin", install_dir / "bin");
        }
        const std::string role = name == "valkey" ? "main" : "sql";
        return services::InstalledService::create(services::service_uuid(name, version), name,
                                                  name == "valkey" ? "Valkey" : "PostgreSQL", version, install_dir,
                                                  data_dir, services::ServiceConfig{{{role, port}}, false});
    }

    void write_registry(const std::vector<services::InstalledService>& records) {
        services::ServiceRegistry registry;
        registry.services = records;
        ASSERT_TRUE(registry.save(data_ / "services" / "registry.json"));
        chown_tree(root_);
        for (const auto& record : records) {
            if (record.name != "postgres") {
                continue;
            }
            const std::string initialised = test::run_unprivileged_thread([&]() -> std::string {
                environment::ChildEnv child;
                child.set("PATH", "/usr/bin:/bin");
                child.set("HOME", (root_ / "home").string());
                auto done = services::providers::PostgresProvider().initialize(record, record.config.ports,
                                                                               std::nullopt, child);
                return done ? "" : done.error().display();
            });
            ASSERT_EQ(initialised, "");
        }
    }

    std::unique_ptr<DaemonChild> start_daemon(const std::string& err_name) {
        auto [runner, argv] = as_user(test::kTolvexPath, on_data({"daemon", "run"}));
        auto daemon = std::make_unique<DaemonChild>(argv, env(), root_ / err_name, runner);
        EXPECT_TRUE(eventually([&] { return serving() && answering_as_user(); }, 60s)) << daemon->err();
        return daemon;
    }
    bool answering_as_user() const { return call_as_user("ping", nullptr).contains("result"); }

    void stop_daemon(DaemonChild& daemon) {
        const Ran stopped = cmd({"daemon", "stop"});
        EXPECT_EQ(stopped.status, 0) << stopped.err;
        EXPECT_TRUE(daemon.wait_exit().has_value()) << daemon.err();
    }

    static void chown_tree(const fs::path& root) {
        if (::geteuid() != 0) {
            return;
        }
        (void)!::chown(root.c_str(), test::kUnprivilegedId, test::kUnprivilegedId);
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            (void)!::lchown(entry.path().c_str(), test::kUnprivilegedId, test::kUnprivilegedId);
        }
    }
};

TEST_F(ServiceE2e, PostgresInstalledStartedLinkedAndRemoved) {
    const fs::path services = data_ / "services";
    const fs::path install_dir = services / "postgres" / "15.6";
    const fs::path data_dir = services / "postgres" / "data" / "15.6";
    const std::uint16_t port = test::free_port();

    // The archive a catalog would serve, unpacked by the extraction the
    // installation uses.
    const fs::path archive = root_ / "postgres-15.6.tar.gz";
    ASSERT_TRUE(test::make_tar_gz(archive, test::postgres_server_tree()));
    fs::create_directories(install_dir);
    ASSERT_TRUE(artifact_controllers::extract_tar_gz_blocking(archive, install_dir,
                                                             artifact_controllers::ExtractLimits::service()));
    fs::remove(archive);

    const auto record = services::InstalledService::create(
        services::service_uuid("postgres", "15.6"), "postgres", "PostgreSQL", "15.6", install_dir, data_dir,
        services::ServiceConfig{{{"sql", port}}, false});
    services::ServiceRegistry registry;
    registry.services.push_back(record);
    ASSERT_TRUE(registry.save(services / "registry.json"));

    const fs::path app = root_ / "app";
    fs::create_directories(app);
    std::ofstream(app / "package.json") << R"({"name": "app", "scripts": {"dev": "node server.js"}})";
    projects::ProjectRegistry projects;
    projects::Project project;
    project.id = Uuid::new_v4();
    project.path = app;
    project.name = "app";
    project.framework_id = "generic-node";
    project.subdomain = "app";
    project.settings.services = std::vector<services::ServiceSpec>{*services::ServiceSpec::parse("postgres")};
    projects.projects.push_back(project);
    ASSERT_TRUE(projects.save(data_ / "projects.json"));
    fs::create_directories(data_dir);
    chown_tree(root_);

    // The installation's initialisation, as the server's own user.
    const std::string initialised = test::run_unprivileged_thread([&]() -> std::string {
        environment::ChildEnv env;
        env.set("PATH", "/usr/bin:/bin");
        env.set("HOME", (root_ / "home").string());
        auto done = services::providers::PostgresProvider().initialize(record, {{"sql", port}}, std::nullopt, env);
        return done ? "" : done.error().display();
    });
    ASSERT_EQ(initialised, "");

    auto [runner, argv] = as_user(test::kTolvexPath, on_data({"daemon", "run"}));
    DaemonChild daemon(argv, env(), root_ / "daemon.err", runner);
    ASSERT_TRUE(eventually([&] { return serving(); }, 60s)) << daemon.err();

    auto listed = cmd_json({"service", "list"});
    ASSERT_TRUE(listed.is_array() && listed.size() == 1) << listed.dump();
    EXPECT_EQ(listed[0]["service_ref"], "postgres@15.6");
    EXPECT_EQ(listed[0]["state"], "Stopped");
    EXPECT_EQ(listed[0]["used_by_projects"], nlohmann::json::array({"app"}));

    Ran started = cmd({"service", "start", "postgres"});
    ASSERT_EQ(started.status, 0) << started.out << started.err << daemon.err();
    EXPECT_TRUE(listening(port));
    auto info = cmd_json({"service", "info", "postgres"});
    EXPECT_EQ(info["state"], "Running") << info.dump();
    std::string url;
    for (const auto& var : info["env_vars"]) {
        if (var["key"] == "DATABASE_URL") {
            url = var["value"].get<std::string>();
        }
    }
    ASSERT_FALSE(url.empty()) << info.dump();
    const Ran psql = run_as_user("/usr/bin/psql", {url, "-tAc", "select 1"});
    EXPECT_EQ(psql.out, "1\n") << psql.err;
    // The server's own output is in its unit's log.
    Ran logs;
    EXPECT_TRUE(eventually(
        [&] {
            logs = cmd({"logs", "postgres@15.6"});
            return logs.out.find("database system is ready to accept connections") != std::string::npos;
        },
        30s))
        << logs.out << logs.err;

    // A server killed behind the manager's back is recorded as crashed, and
    // the restart policy brings a new server up.
    std::ifstream pid_file(data_dir / "postmaster.pid");
    long postmaster = 0;
    ASSERT_TRUE(pid_file >> postmaster);
    ::kill(static_cast<pid_t>(postmaster), SIGKILL);
    nlohmann::json row;
    EXPECT_TRUE(eventually(
        [&] {
            for (const auto& unit : cmd_json({"status"})) {
                if (unit.value("name", "") == "postgres@15.6") {
                    row = unit;
                }
            }
            return row.value("last_failure", nlohmann::json()) == "Crashed" && row["state"] == "running";
        },
        60s))
        << row.dump() << daemon.err();
    std::ifstream restarted_file(data_dir / "postmaster.pid");
    long restarted = 0;
    EXPECT_TRUE(restarted_file >> restarted);
    EXPECT_NE(restarted, postmaster);
    EXPECT_TRUE(eventually([&] { return run_as_user("/usr/bin/psql", {url, "-tAc", "select 1"}).out == "1\n"; }, 30s));

    Ran stopped = cmd({"service", "stop", "postgres"});
    EXPECT_EQ(stopped.status, 0) << stopped.err;
    EXPECT_FALSE(listening(port));

    Ran removed = cmd({"service", "uninstall", "postgres", "--delete-data", "--yes"});
    EXPECT_EQ(removed.status, 0) << removed.out << removed.err;
    EXPECT_FALSE(fs::exists(services / "postgres"));
    EXPECT_FALSE(fs::exists(services / "postgres" / "data"));
    EXPECT_EQ(cmd_json({"service", "list"}), nlohmann::json::array());
    EXPECT_FALSE(listening(port));

    (void)cmd({"daemon", "stop"});
    EXPECT_TRUE(daemon.wait_exit().has_value());
}


// A graceful daemon stop takes the services down with it: nothing listens
// afterwards, and the next daemon starts the service on its own port.
TEST_F(ServiceE2e, DaemonStopLeavesNoServiceRunning) {
    const std::uint16_t port = test::free_port();
    write_registry({link_install("valkey", "7.0.15", port)});
    auto daemon = start_daemon("daemon1.err");
    Ran started = cmd({"service", "start", "valkey"});
    ASSERT_EQ(started.status, 0) << started.out << started.err << daemon->err();
    ASSERT_TRUE(listening(port));

    stop_daemon(*daemon);
    EXPECT_FALSE(listening(port));
    const std::string title = "127.0.0.1:" + std::to_string(port);
    // The server names its address in its process title.
    EXPECT_FALSE(process_mentioning(title)) << "the server outlived the daemon";

    auto again = start_daemon("daemon2.err");
    EXPECT_EQ(state_of("valkey@7.0.15"), "Stopped");
    started = cmd({"service", "start", "valkey"});
    EXPECT_EQ(started.status, 0) << started.out << started.err << again->err();
    EXPECT_TRUE(listening(port));
    stop_daemon(*again);
    EXPECT_FALSE(listening(port));
}

// While the restart policy brings a service back after a `kill -9` (its
// server spawned again but not yet answering), and before and after,
// `service list` says what `status` says of the same unit in the same
// moment.
TEST_F(ServiceE2e, TheListSaysWhatStatusSaysWhileAServiceStarts) {
    const std::uint16_t port = test::free_port();
    auto record = link_install("valkey", "7.0.15", port);
    // The server is spawned at once and answers only once `gate` exists.
    const fs::path gate = root_ / "valkey-may-start";
    const fs::path program = record.install_dir / "bin" / "valkey-server";
    fs::remove(program);
    std::ofstream(program) << "#!/bin/sh\nwhile [ ! -e '" << gate.string()
                           << "' ]; do sleep 0.05; done\nexec /usr/bin/redis-server \"$@\"\n";
    fs::permissions(program, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
    write_registry({record});
    auto daemon = start_daemon("daemon.err");

    const auto status_word = [&] {
        for (const auto& row : cmd_json({"status"})) {
            if (row.value("kind", "") == "service" && row.value("name", "") == "valkey@7.0.15") {
                return row.value("state", "");
            }
        }
        return std::string();
    };
    const auto group = [&]() -> pid_t {
        const auto ledger = nlohmann::json::parse(slurp(data_ / "running-pgids.json"), nullptr, false);
        for (const auto& entry : ledger.is_array() ? ledger : nlohmann::json::array()) {
            if (entry.value("label", "") == "Valkey") {
                return static_cast<pid_t>(entry["pid"].get<std::int64_t>());
            }
        }
        return 0;
    };
    struct Round {
        const char* when;
        std::function<void()> drive;
        const char* status;
        const char* listed;
    };
    const std::vector<Round> rounds{
        {"started",
         [&] {
             std::ofstream(gate).flush();
             EXPECT_EQ(cmd({"service", "start", "valkey"}).status, 0);
         },
         "running", "Running"},
        {"its restart after kill -9",
         [&] {
             fs::remove(gate);
             const pid_t killed = group();
             ASSERT_GT(killed, 1);
             ASSERT_EQ(::kill(-killed, SIGKILL), 0);
         },
         "starting", "Starting"},
        {"restarted", [&] { std::ofstream(gate).flush(); }, "running", "Running"},
        {"stopped", [&] { EXPECT_EQ(cmd({"service", "stop", "valkey"}).status, 0); }, "stopped", "Stopped"},
    };
    for (const auto& round : rounds) {
        SCOPED_TRACE(round.when);
        round.drive();
        ASSERT_TRUE(eventually([&] { return status_word() == round.status; }, 60s))
            << status_word() << daemon->err();
        // A reading counts when `status` says the same before and after it.
        std::optional<std::string> listed;
        ASSERT_TRUE(eventually(
            [&] {
                const std::string before = status_word();
                const std::string seen = state_of("valkey@7.0.15");
                if (before == round.status && status_word() == round.status) {
                    listed = seen;
                }
                return listed.has_value();
            },
            60s));
        EXPECT_EQ(*listed, round.listed);
    }
    stop_daemon(*daemon);
}

// PostgreSQL with a client session open stops at once and cleanly (its fast
// shutdown), the next start needs no recovery, and its readiness probe
// names the server's own role.
TEST_F(ServiceE2e, PostgresWithAnOpenSessionStopsFastAndClean) {
    const std::uint16_t port = test::free_port();
    write_registry({link_install("postgres", "15.6", port)});
    auto daemon = start_daemon("daemon.err");
    Ran started = cmd({"service", "start", "postgres"});
    ASSERT_EQ(started.status, 0) << started.out << started.err << daemon->err();
    const std::string url = "postgresql://tolvex@127.0.0.1:" + std::to_string(port) + "/tolvex";

    // A client that keeps its session busy, as an application's pool would
    // keep one open.
    const pid_t client = spawn_as_user("/usr/bin/psql", {url, "-c", "select pg_sleep(300)"}, root_ / "psql.out");
    ASSERT_TRUE(eventually(
        [&] {
            return run_as_user("/usr/bin/psql", {url, "-tAc",
                                                 "select count(*) from pg_stat_activity where query like "
                                                 "'select pg_sleep%'"})
                       .out == "1\n";
        },
        30s));

    const auto before = std::chrono::steady_clock::now();
    const Ran stopped = cmd({"service", "stop", "postgres"});
    const auto took = std::chrono::steady_clock::now() - before;
    EXPECT_EQ(stopped.status, 0) << stopped.out << stopped.err;
    // The grace is 30 s; a smart shutdown waits all of it for the client.
    EXPECT_LT(took, 20s);
    EXPECT_FALSE(listening(port));
    int status = 0;
    EXPECT_TRUE(eventually([&] { return ::waitpid(client, &status, WNOHANG) == client; }, 30s));

    started = cmd({"service", "start", "postgres"});
    ASSERT_EQ(started.status, 0) << started.out << started.err;
    Ran logs;
    const std::string ready = "database system is ready to accept connections";
    EXPECT_TRUE(eventually(
        [&] {
            logs = cmd({"logs", "postgres@15.6"});
            return logs.out.find(ready) != logs.out.rfind(ready);
        },
        30s))
        << logs.out;
    EXPECT_NE(logs.out.find("received fast shutdown request"), std::string::npos) << logs.out;
    EXPECT_EQ(logs.out.find("received smart shutdown request"), std::string::npos) << logs.out;
    EXPECT_EQ(logs.out.find("not properly shut down"), std::string::npos) << logs.out;
    EXPECT_EQ(logs.out.find("automatic recovery"), std::string::npos) << logs.out;
    EXPECT_EQ(logs.out.find("does not exist"), std::string::npos) << logs.out;
    EXPECT_EQ(cmd({"service", "stop", "postgres"}).status, 0);
    stop_daemon(*daemon);
}

// A project linked to PostgreSQL and Valkey whose dev server is a plain
// Node.js server on $PORT, run by this machine's Node.js and npm (linked in
// as the installed runtime: the daemon's user cannot read the test cache).
class LinkedProjectE2e : public ServiceE2e {
protected:
    void SetUp() override {
        ServiceE2e::SetUp();
        // Without the system install: a project's only edges are then its
        // services (with it, the helper this machine does not run is one too).
        app_root_.reset();
        const fs::path node = data_ / "runtimes" / "node" / "v20.20.2" / "bin";
        fs::create_directories(node);
        fs::create_symlink("/usr/bin/node", node / "node");
        fs::create_symlink("/usr/lib/node_modules/npm/bin/npm-cli.js", node / "npm");
        const fs::path app = root_ / "app";
        fs::create_directories(app);
        std::ofstream(app / "package.json") << R"({"name": "app", "scripts": {"dev": "node server.js"}})";
        std::ofstream(app / "server.js") << "require('http').createServer((q, s) => s.end('app'))"
                                            ".listen(Number(process.env.PORT), '127.0.0.1');\n";
        projects::ProjectRegistry projects;
        project_.id = Uuid::new_v4();
        project_.path = app;
        project_.name = "app";
        project_.framework_id = "generic-node";
        project_.subdomain = "app";
        project_.settings.services = std::vector<services::ServiceSpec>{*services::ServiceSpec::parse("postgres"),
                                                                        *services::ServiceSpec::parse("valkey@7")};
        projects.projects.push_back(project_);
        ASSERT_TRUE(projects.save(data_ / "projects.json"));
    }

    bool project_running() const {
        const auto running = call_as_user("running_projects", nlohmann::json::object());
        for (const auto& row : running.value("result", nlohmann::json::array())) {
            if (row.value("project_id", "") == project_.id.to_string()) {
                return true;
            }
        }
        return false;
    }

    // The project's unit as the daemon lists it; null while it is not listed.
    nlohmann::json project_unit() const {
        const auto units = call_as_user("list_units", nlohmann::json::object());
        for (const auto& row : units.value("result", nlohmann::json::array())) {
            if (row.contains("unit") && row["unit"].value("id", "") == project_.id.to_string()) {
                return row["unit"];
            }
        }
        return nullptr;
    }

    // The port the project's dev server runs on; 0 while it does not run.
    std::uint16_t project_port() const {
        const auto running = call_as_user("running_projects", nlohmann::json::object());
        for (const auto& row : running.value("result", nlohmann::json::array())) {
            if (row.value("project_id", "") == project_.id.to_string() && row["port"].is_number_unsigned()) {
                return row["port"].get<std::uint16_t>();
            }
        }
        return 0;
    }

    projects::Project project_;
};

// `tolvex start` and `tolvex restart` of a project start the services it
// links first, from the first boot on and again after a daemon restart.
TEST_F(LinkedProjectE2e, LinkedServicesStartWithTheProjectAcrossARestart) {
    const std::uint16_t valkey_port = test::free_port();
    const std::uint16_t pg_port = test::free_port();
    write_registry({link_install("valkey", "7.0.15", valkey_port), link_install("postgres", "15.6", pg_port)});

    for (const char* round : {"first", "second"}) {
        SCOPED_TRACE(round);
        auto daemon = start_daemon(std::string(round) + ".err");
        ASSERT_EQ(state_of("postgres@15.6"), "Stopped");
        ASSERT_EQ(state_of("valkey@7.0.15"), "Stopped");
        const Ran started = cmd({"start", "app"});
        EXPECT_EQ(started.status, 0) << started.out << started.err << daemon->err();
        EXPECT_EQ(state_of("postgres@15.6"), "Running") << started.out << started.err;
        EXPECT_EQ(state_of("valkey@7.0.15"), "Running");
        EXPECT_TRUE(listening(pg_port));
        EXPECT_TRUE(listening(valkey_port));
        EXPECT_TRUE(project_running());

        // A restart brings them up again, whether the project runs or not.
        for (const bool stop_first : {false, true}) {
            SCOPED_TRACE(stop_first ? "restart of the stopped project" : "restart of the running project");
            if (stop_first) {
                EXPECT_EQ(cmd({"stop", "app", "--yes"}).status, 0);
            }
            EXPECT_EQ(cmd({"service", "stop", "postgres"}).status, 0);
            EXPECT_EQ(cmd({"service", "stop", "valkey"}).status, 0);
            ASSERT_FALSE(listening(pg_port));
            const Ran restarted = cmd({"restart", "app"});
            EXPECT_EQ(restarted.status, 0) << restarted.out << restarted.err << daemon->err();
            EXPECT_EQ(state_of("postgres@15.6"), "Running") << restarted.out << restarted.err;
            EXPECT_EQ(state_of("valkey@7.0.15"), "Running");
            EXPECT_TRUE(listening(pg_port));
            EXPECT_TRUE(project_running());
        }

        EXPECT_EQ(cmd({"stop", "app", "--yes"}).status, 0);
        EXPECT_EQ(cmd({"service", "stop", "postgres"}).status, 0);
        EXPECT_EQ(cmd({"service", "stop", "valkey"}).status, 0);
        stop_daemon(*daemon);
    }
}

// A linked service that cannot start (another program holds its port)
// fails the project's start with the service's own reason, and the dev
// server is not started without it.
TEST_F(LinkedProjectE2e, ALinkedServiceThatCannotStartFailsTheProjectsStart) {
    const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(holder, 4), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const std::uint16_t taken = ntohs(addr.sin_port);
    write_registry({link_install("valkey", "7.0.15", taken), link_install("postgres", "15.6", test::free_port())});
    auto daemon = start_daemon("daemon.err");

    const Ran started = cmd({"start", "app"});
    EXPECT_EQ(started.status, 1) << started.out << started.err;
    EXPECT_NE(started.err.find("linked service valkey@7.0.15 could not start: main port " + std::to_string(taken) +
                               " is already in use"),
              std::string::npos)
        << started.err;
    EXPECT_FALSE(project_running());
    EXPECT_NE(state_of("valkey@7.0.15"), "Running");

    // Once the port is free, the same start brings both up.
    ::close(holder);
    const Ran again = cmd({"start", "app"});
    EXPECT_EQ(again.status, 0) << again.out << again.err << daemon->err();
    EXPECT_EQ(state_of("valkey@7.0.15"), "Running");
    EXPECT_TRUE(listening(taken));
    EXPECT_TRUE(project_running());
    EXPECT_EQ(cmd({"stop", "app", "--yes"}).status, 0);
    EXPECT_EQ(cmd({"service", "stop", "postgres"}).status, 0);
    EXPECT_EQ(cmd({"service", "stop", "valkey"}).status, 0);
    stop_daemon(*daemon);
}

// A linked service that ends at once fails the project's start at once,
// not when its readiness checks give up, and its own last words are what
// `status` shows for the service and for the project. While a slow one
// starts, the project reads as pending in every view, whichever road
// started it.
TEST_F(LinkedProjectE2e, ALinkedServiceThatEndsAtOnceFailsTheProjectWithItsOwnWords) {
    const std::uint16_t valkey_port = test::free_port();
    const auto valkey = link_install("valkey", "7.0.15", valkey_port);
    // The real server, given a setting it refuses: it says so and exits 1.
    const fs::path program = valkey.install_dir / "bin" / "valkey-server";
    const auto serve = [&](const std::string& script) {
        fs::remove(program);
        std::ofstream(program) << "#!/bin/sh\n" << script << "\n";
        fs::permissions(program, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    };
    serve("exec /usr/bin/redis-server \"$@\" --maxmemory-policy nonsense");
    write_registry({valkey, link_install("postgres", "15.6", test::free_port())});
    auto daemon = start_daemon("daemon.err");

    const auto began = std::chrono::steady_clock::now();
    const Ran started = cmd({"start", "app"});
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(started.status, 1) << started.out << started.err;
    ASSERT_NE(started.err.find("linked service valkey@7.0.15 could not start: "), std::string::npos)
        << started.err << daemon->err();
    // The readiness checks would have waited 15 s.
    EXPECT_LT(took, 10s) << started.err;
    EXPECT_FALSE(project_running());
    for (const char* unit : {"valkey", "app"}) {
        SCOPED_TRACE(unit);
        const Ran status = cmd({"status", unit});
        EXPECT_NE(status.out.find("argument(s) must be one of the following"), std::string::npos)
            << status.out << status.err;
        EXPECT_EQ(status.out.find("Didn't pass"), std::string::npos) << status.out;
    }
    const auto unit = project_unit();
    EXPECT_TRUE(unit.is_object() && unit["lifecycle"].is_object() && unit["lifecycle"].contains("Failed"))
        << unit.dump() << cmd({"logs", "app"}).out;

    // A server that takes its time: until it is up, the project is pending,
    // never stopped.
    serve("sleep 4\nexec /usr/bin/redis-server \"$@\"");
    Ran slow_start;
    std::thread starter([&] { slow_start = cmd({"start", "app"}); });
    std::vector<std::string> seen;
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!project_running() && std::chrono::steady_clock::now() < until) {
        const auto now = project_unit();
        // A lifecycle without data ("Idle") is a bare name, the others an
        // object under their name.
        const auto& lifecycle = now.is_object() ? now["lifecycle"] : nlohmann::json();
        const std::string state = lifecycle.is_string()                        ? lifecycle.get<std::string>()
                                  : lifecycle.is_object() && !lifecycle.empty() ? lifecycle.begin().key()
                                                                                : "";
        if (!state.empty() && (seen.empty() || seen.back() != state)) {
            seen.push_back(state);
        }
        std::this_thread::sleep_for(100ms);
    }
    starter.join();
    EXPECT_EQ(slow_start.status, 0) << slow_start.out << slow_start.err << daemon->err();
    EXPECT_TRUE(std::find(seen.begin(), seen.end(), "Pending") != seen.end()) << ::testing::PrintToString(seen);
    EXPECT_TRUE(std::find(seen.begin(), seen.end(), "Idle") == seen.end()) << ::testing::PrintToString(seen);

    EXPECT_EQ(cmd({"stop", "app", "--yes"}).status, 0);
    EXPECT_EQ(cmd({"service", "stop", "postgres"}).status, 0);
    EXPECT_EQ(cmd({"service", "stop", "valkey"}).status, 0);
    stop_daemon(*daemon);
}

// The restart policy's start of a crashed dev server goes the same way as
// a project's start: linked services stopped meanwhile come up before the
// dev server does, and a service that cannot start fails the project with
// the service's own reason instead of leaving it running without it.
TEST_F(LinkedProjectE2e, ARestartAfterACrashBringsTheLinkedServicesUpFirst) {
    // A dev server that crashes on request.
    std::ofstream(root_ / "app" / "server.js")
        << "require('http').createServer((q, s) => { if (q.url === '/crash') process.exit(1); s.end('app'); })"
           ".listen(Number(process.env.PORT), '127.0.0.1');\n";
    const std::uint16_t valkey_port = test::free_port();
    const std::uint16_t pg_port = test::free_port();
    write_registry({link_install("valkey", "7.0.15", valkey_port), link_install("postgres", "15.6", pg_port)});
    auto daemon = start_daemon("daemon.err");
    const Ran started = cmd({"start", "app"});
    ASSERT_EQ(started.status, 0) << started.out << started.err << daemon->err();
    // Ready, with this many restarts by the policy since the start.
    const auto ready_after = [&](std::uint32_t restarts) {
        const auto unit = project_unit();
        if (!unit.is_object() || !unit["lifecycle"].is_object() || !unit["lifecycle"].contains("Active")) {
            return false;
        }
        const auto& active = unit["lifecycle"]["Active"];
        return active.value("phase", "") == "Ready" && active.value("restarts", 0U) == restarts;
    };
    ASSERT_TRUE(eventually([&] { return ready_after(0); }, 60s)) << project_unit().dump() << daemon->err();

    EXPECT_EQ(cmd({"service", "stop", "postgres"}).status, 0);
    EXPECT_EQ(cmd({"service", "stop", "valkey"}).status, 0);
    ASSERT_FALSE(listening(pg_port));
    std::uint16_t port = project_port();
    ASSERT_NE(port, 0);
    (void)test::loopback_get(port, "/crash");
    EXPECT_TRUE(eventually([&] { return ready_after(1); }, 60s)) << project_unit().dump() << daemon->err();
    EXPECT_EQ(state_of("postgres@15.6"), "Running");
    EXPECT_EQ(state_of("valkey@7.0.15"), "Running");
    EXPECT_TRUE(listening(pg_port));
    EXPECT_TRUE(listening(valkey_port));
    port = project_port();
    ASSERT_NE(port, 0) << project_unit().dump() << daemon->err();
    EXPECT_NE(test::loopback_get(port).find("app"), std::string::npos);

    // Another program takes Valkey's port while it is stopped: the next
    // restart fails on it, and the dev server stays down.
    EXPECT_EQ(cmd({"service", "stop", "valkey"}).status, 0);
    const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(valkey_port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int one = 1;
    ASSERT_EQ(::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one), 0);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(holder, 4), 0);
    (void)test::loopback_get(port, "/crash");
    const std::string reason =
        "linked service valkey@7.0.15 could not start: main port " + std::to_string(valkey_port) + " is already in use";
    EXPECT_TRUE(eventually(
        [&] {
            const auto unit = project_unit();
            return unit.is_object() && unit["lifecycle"].is_object() && unit["lifecycle"].contains("Failed") &&
                   unit["last_failure"].is_object() &&
                   unit["last_failure"].value("user_message", "").find(reason) != std::string::npos;
        },
        60s))
        << project_unit().dump();
    EXPECT_FALSE(project_running());
    ::close(holder);

    EXPECT_EQ(cmd({"service", "stop", "postgres"}).status, 0);
    stop_daemon(*daemon);
}

} // namespace
} // namespace tolvex::e2e
