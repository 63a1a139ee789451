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
#include "support/tar_gz.hpp"
#include "support/tmp_dir.hpp"
#include "support/unprivileged.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace tolvex::e2e {
namespace {

constexpr const char* kSetpriv = "/usr/bin/setpriv";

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
    std::vector<test::TarEntry> entries{{"bin", test::TarEntry::Dir, "", 0755}};
    for (const char* tool : {"postgres", "initdb", "pg_isready"}) {
        entries.push_back({std::string("bin/") + tool, test::TarEntry::File,
                           test::read_text(fs::path("/usr/lib/postgresql/15/bin") / tool), 0755});
    }
    // The server's loadable modules, found beside its programs.
    entries.push_back({"lib", test::TarEntry::Dir, "", 0755});
    for (const auto& module : fs::directory_iterator("/usr/lib/postgresql/15/lib")) {
        if (module.is_regular_file() && module.path().extension() == ".so") {
            entries.push_back({"lib/" + module.path().filename().string(), test::TarEntry::File,
                               test::read_text(module.path()), 0644});
        }
    }
    const fs::path archive = root_ / "postgres-15.6.tar.gz";
    ASSERT_TRUE(test::make_tar_gz(archive, entries));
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
    const std::string initialised = test::run_unprivileged([&]() -> std::string {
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

} // namespace
} // namespace tolvex::e2e
