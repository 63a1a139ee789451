// The providers of the servers packaged here, run for real: PostgreSQL and
// MariaDB initialised by their providers and started as the unprivileged
// user (both refuse root), redis-server as the key-value store; each reached
// with its own client through the variables its provider gives projects.

#include "core/base/fd.hpp"
#include "core/process/child.hpp"
#include "core/services/providers/mariadb.hpp"
#include "core/services/providers/postgres.hpp"
#include "core/services/providers/valkey.hpp"

#include "support/files.hpp"
#include "support/free_port.hpp"
#include "support/tmp_dir.hpp"
#include "support/test_paths.hpp"
#include "support/unprivileged.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>

namespace tolvex::services::providers {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

environment::ChildEnv real_env(const fs::path& home) {
    environment::ChildEnv env;
    env.set("PATH", "/usr/bin:/bin");
    env.set("HOME", home.string());
    env.set("LANG", "C.UTF-8");
    return env;
}

// A started server with its standard output and error in one pipe.
struct RealServer {
    std::shared_ptr<process::ChildHandle> handle;
    UniqueFd output;
    std::string seen;

    // Reads output until a line matches `pattern`; false at the deadline or
    // at the end of the output.
    bool wait_ready(const std::string& pattern, std::chrono::seconds limit) {
        const std::regex re(pattern);
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            if (std::regex_search(seen, re)) {
                return true;
            }
            pollfd p{output.get(), POLLIN, 0};
            if (::poll(&p, 1, 200) <= 0) {
                continue;
            }
            char buf[4096];
            const auto n = ::read(output.get(), buf, sizeof buf);
            if (n <= 0) {
                return std::regex_search(seen, re);
            }
            seen.append(buf, static_cast<std::size_t>(n));
        }
        return false;
    }

    // SIGTERM to the group, then SIGKILL after 30 s; reaped.
    void stop() {
        if (!handle) {
            return;
        }
        handle->kill_group(SIGTERM);
        const auto deadline = Clock::now() + 30s;
        while (Clock::now() < deadline) {
            auto status = handle->peek_exit();
            if (status && status->has_value()) {
                break;
            }
            std::this_thread::sleep_for(100ms);
        }
        handle->kill_group(SIGKILL);
        for (int i = 0; i < 50 && !handle->try_reap(); ++i) {
            std::this_thread::sleep_for(100ms);
        }
        handle.reset();
    }
};

std::optional<RealServer> start_real_server(const process::ProcessConfig& config, std::string& error) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        error = "pipe failed";
        return std::nullopt;
    }
    UniqueFd read_end(fds[0]);
    UniqueFd write_end(fds[1]);
    process::ChildCommand command;
    command.program = config.program.path().string();
    command.args = config.args;
    command.env = config.env;
    command.cwd = config.cwd;
    command.stdout_mode = process::ChildOutput::Null;
    command.stderr_mode = process::ChildOutput::Null;
    command.fd_map = {{write_end.get(), 1}, {write_end.get(), 2}};
    auto spawned = process::spawn_child(command);
    if (!spawned) {
        error = "spawn failed: " + spawned.error().display();
        return std::nullopt;
    }
    return RealServer{spawned->handle, std::move(read_end), {}};
}

// Runs a client to its end: "exit N: output".
std::string run_client(const std::string& program, std::vector<std::string> args, const environment::ChildEnv& env) {
    process::ChildCommand command;
    command.program = program;
    command.args = std::move(args);
    command.env = env.vars();
    process::RunLimits limits;
    limits.time_limit = std::chrono::milliseconds(60'000);
    limits.collect_stderr = true;
    auto run = process::run_to_completion_blocking(std::move(command), limits);
    if (!run) {
        return "run failed: " + run.error().display();
    }
    return "exit " + std::to_string(run->status.code.value_or(-1)) + ": " + run->stdout_text + run->stderr_text;
}

std::string run_check(const ReadinessCheck& check, const environment::ChildEnv& env) {
    const auto* cmd = std::get_if<ReadinessCheck::Command>(&check.check);
    if (cmd == nullptr) {
        return "not a command check";
    }
    return run_client(cmd->program.string(), cmd->args, env);
}

bool tcp_connects(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

std::string env_value(const std::vector<EnvVar>& vars, const std::string& key) {
    for (const auto& v : vars) {
        if (v.key == key) {
            return v.value;
        }
    }
    return "";
}

InstalledService real_record(const std::string& name, const fs::path& root) {
    return InstalledService::create(service_uuid(name, "1"), name, name, "1", root / "install", root / "data", {});
}

TEST(RealServices, ValkeyProviderRunsRedisServer) {
    test::TmpDir tmp;
    const auto record = real_record("valkey", tmp.path());
    fs::create_directories(tmp / "install/bin");
    fs::create_directories(tmp / "data");
    fs::create_symlink("/usr/bin/redis-server", tmp / "install/bin/valkey-server");
    const ValkeyProvider provider;
    const PortMap ports{{"main", test::free_port()}};
    const auto env = real_env(tmp.path());

    std::string error;
    auto server = start_real_server(provider.build_process_config(record, ports, env), error);
    ASSERT_TRUE(server) << error;
    ASSERT_TRUE(server->wait_ready(std::string(provider.ready_pattern()), 30s)) << server->seen;
    const auto checks = provider.readiness_checks(record, ports);
    ASSERT_EQ(checks.size(), 1U);
    EXPECT_EQ(std::get<ReadinessCheck::TcpRole>(checks[0].check).role, "main");
    EXPECT_TRUE(tcp_connects(ports.at("main")));
    const auto url = env_value(provider.env_vars(record, ports), "REDIS_URL");
    EXPECT_EQ(url, "redis://127.0.0.1:" + std::to_string(ports.at("main")));
    EXPECT_EQ(run_client("redis-cli", {"-u", url, "ping"}, env), "exit 0: PONG\n");
    server->stop();
}

TEST(RealServices, PostgresProviderInitialisesAndServes) {
    test::TmpDir tmp;
    const auto work = test::unprivileged_dir(tmp.path(), "pg");
    const std::uint16_t port = test::free_port();
    const auto outcome = test::run_unprivileged_thread([&]() -> std::string {
        std::string problems;
        const auto record = real_record("postgres", work);
        fs::create_directories(record.install_dir);
        fs::create_directories(record.data_dir);
        fs::create_directory_symlink("/usr/lib/postgresql/15/bin", record.install_dir / "bin");
        const PostgresProvider provider;
        const PortMap ports{{"sql", port}};
        const auto env = real_env(work);
        if (provider.is_initialized(record)) {
            return "initialised before initialize";
        }
        if (auto init = provider.initialize(record, ports, std::nullopt, env); !init) {
            return "initialize: " + init.error().display();
        }
        if (!provider.is_initialized(record)) {
            problems += "PG_VERSION missing\n";
        }
        if (test::read_text(record.data_dir / "postgresql.auto.conf") != "listen_addresses = '127.0.0.1'\n") {
            problems += "postgresql.auto.conf: " + test::read_text(record.data_dir / "postgresql.auto.conf") + "\n";
        }
        std::string error;
        auto server = start_real_server(provider.build_process_config(record, ports, env), error);
        if (!server) {
            return problems + error;
        }
        if (!server->wait_ready(std::string(provider.ready_pattern()), 60s)) {
            server->stop();
            return problems + "never ready: " + server->seen;
        }
        const auto ready = run_check(provider.readiness_checks(record, ports).at(0), env);
        if (ready.rfind("exit 0:", 0) != 0) {
            problems += "pg_isready: " + ready + "\n";
        }
        const auto url = env_value(provider.env_vars(record, ports), "DATABASE_URL");
        const auto answer = run_client("psql", {url, "-tAc", "select 1"}, env);
        if (answer != "exit 0: 1\n") {
            problems += "psql: " + answer + "\n";
        }
        const auto socket = "/var/run/postgresql/.s.PGSQL." + std::to_string(port);
        if (fs::exists(socket)) {
            problems += "a socket was made at " + socket + "\n";
        }
        server->stop();
        return problems;
    });
    EXPECT_EQ(outcome, "");
}

TEST(RealServices, PostgresInitdbFailureLeavesAnEmptyDataDirectory) {
    test::TmpDir tmp;
    const auto work = test::unprivileged_dir(tmp.path(), "pg");
    const auto outcome = test::run_unprivileged_thread([&]() -> std::string {
        const auto record = real_record("postgres", work);
        fs::create_directories(record.install_dir);
        fs::create_directory_symlink("/usr/lib/postgresql/15/bin", record.install_dir / "bin");
        test::write_text(record.data_dir / "stray", "x");
        auto init = PostgresProvider().initialize(record, {}, std::nullopt, real_env(work));
        if (init) {
            return "initialize succeeded";
        }
        std::string out = init.error().display();
        out += fs::is_directory(record.data_dir) && fs::is_empty(record.data_dir) ? "\n(empty)" : "\n(not empty)";
        return out;
    });
    const std::string prefix = "service initialization failed at phase 'initdb': initdb failed (exit status: 1): "
                               "initdb: error: directory \"" + (work / "data").string() + "\" exists but is not empty";
    EXPECT_EQ(outcome.rfind(prefix, 0), 0U) << outcome;
    EXPECT_EQ(outcome.substr(outcome.size() - 8), "\n(empty)") << outcome;
}

TEST(RealServices, MariaDbProviderInitialisesAndServes) {
    test::TmpDir tmp;
    const auto work = test::unprivileged_dir(tmp.path(), "maria");
    const std::uint16_t port = test::free_port();
    const auto outcome = test::run_unprivileged_thread([&]() -> std::string {
        ::setenv("USER", "nobody", 1);
        std::string problems;
        const auto record = real_record("mariadb", work);
        fs::create_directories(record.install_dir / "bin");
        fs::create_directories(record.install_dir / "lib");
        fs::create_directories(record.data_dir);
        fs::create_symlink("/usr/sbin/mariadbd", record.install_dir / "bin/mariadbd");
        for (const char* tool : {"mariadb-install-db", "mariadb", "mariadb-admin"}) {
            fs::create_symlink(fs::path("/usr/bin") / tool, record.install_dir / "bin" / tool);
        }
        fs::create_directory_symlink("/usr/lib/mysql/plugin", record.install_dir / "lib/plugin");
        fs::create_directory_symlink("/usr/share", record.install_dir / "share");
        // A password that only survives if the seed statements quote it.
        const MariaDBProvider provider(R"(pem'lik\x")");
        const PortMap ports{{"sql", port}};
        const auto env = real_env(work);
        if (auto init = provider.initialize(record, ports, std::nullopt, env); !init) {
            return "initialize: " + init.error().display();
        }
        if (!provider.is_initialized(record) || !fs::is_directory(record.data_dir / "tmp")) {
            problems += "mysql/ or tmp/ missing\n";
        }
        for (const char* seed : {"seed.sock", "seed.pid", "seed.log"}) {
            if (fs::exists(record.data_dir / seed)) {
                problems += std::string(seed) + " left behind\n";
            }
        }
        std::string error;
        auto server = start_real_server(provider.build_process_config(record, ports, env), error);
        if (!server) {
            return problems + error;
        }
        if (!server->wait_ready(std::string(provider.ready_pattern()), 60s)) {
            server->stop();
            return problems + "never ready: " + server->seen;
        }
        const auto ready = run_check(provider.readiness_checks(record, ports).at(0), env);
        if (ready.rfind("exit 0:", 0) != 0) {
            problems += "mariadb-admin ping: " + ready + "\n";
        }
        const auto vars = provider.env_vars(record, ports);
        const auto answer = run_client(
            "mariadb",
            {"-h", env_value(vars, "MYSQL_HOST"), "-P", env_value(vars, "MYSQL_PORT"), "-u", env_value(vars, "MYSQL_USER"),
             "-p" + env_value(vars, "MYSQL_PASSWORD"), env_value(vars, "MYSQL_DATABASE"), "-N", "-e", "select 1"},
            env);
        if (answer != "exit 0: 1\n") {
            problems += "mariadb: " + answer + "\n";
        }
        server->stop();
        return problems;
    });
    EXPECT_EQ(outcome, "");
}

// The status code of "GET {path}" on 127.0.0.1:port, 0 when nothing answers.
int http_status(std::uint16_t port, const std::string& path) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return 0;
    }
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    (void)!::write(fd, request.data(), request.size());
    char buf[256];
    const auto n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    const std::string head(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
    return head.size() >= 12 ? std::atoi(head.substr(9, 3).c_str()) : 0;
}

// The port a check's URL names.
std::uint16_t url_port(const std::string& url) {
    const auto colon = url.rfind(':');
    return static_cast<std::uint16_t>(std::atoi(url.substr(colon + 1).c_str()));
}

TEST(RealServices, StandInsPassTheProvidersChecks) {
    struct Case {
        std::string service;
        std::string program;
    };
    const std::vector<Case> cases{{"minio", "minio"},
                                  {"mailpit", "mailpit"},
                                  {"typesense", "typesense-server"},
                                  {"meilisearch", "meilisearch"},
                                  {"opensearch", "opensearch"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.service);
        test::TmpDir tmp;
        const auto provider = get_provider(c.service, settings::ServiceCredentials{});
        ASSERT_NE(provider, nullptr);
        const auto record = real_record(c.service, tmp.path());
        fs::create_directories(tmp / "install/bin");
        fs::create_directories(tmp / "data");
        fs::create_symlink(test::kFakeServicePath, tmp / "install/bin" / c.program);
        PortMap ports;
        for (const auto& role : provider->port_roles()) {
            ports[role] = test::free_port();
        }
        auto env = real_env(tmp.path());
        env.set("FAKE_SERVICE_RECORD", (tmp / "record.txt").string());
        env.set("JAVA_TOOL_OPTIONS", "-Xmx8g");
        env.set("MINIO_ROOT_USER", "inherited");

        const auto config = provider->build_process_config(record, ports, env);
        std::string expected_args;
        for (const auto& a : config.args) {
            expected_args += "arg=" + a + "\n";
        }
        std::string error;
        auto server = start_real_server(config, error);
        ASSERT_TRUE(server) << error;
        ASSERT_TRUE(server->wait_ready(std::string(provider->ready_pattern()), 30s)) << server->seen;
        for (const auto& check : provider->readiness_checks(record, ports)) {
            if (const auto* tcp = std::get_if<ReadinessCheck::TcpRole>(&check.check)) {
                EXPECT_TRUE(tcp_connects(ports.at(tcp->role))) << tcp->role;
            } else if (const auto* http = std::get_if<ReadinessCheck::Http>(&check.check)) {
                const auto path = http->url.substr(http->url.find('/', 7));
                EXPECT_EQ(http_status(url_port(http->url), path), http->status) << http->url;
                EXPECT_EQ(http_status(url_port(http->url), "/nothing-here"), 404) << http->url;
            } else {
                ADD_FAILURE() << "unexpected check kind";
            }
        }
        const auto recorded = test::read_text(tmp / "record.txt");
        EXPECT_EQ(recorded.rfind(expected_args, 0), 0U) << recorded;
        if (c.service == "minio") {
            EXPECT_NE(recorded.find("env=MINIO_ROOT_USER=quarbelton\n"), std::string::npos) << recorded;
        }
        if (c.service == "opensearch") {
            EXPECT_EQ(recorded.find("JAVA_TOOL_OPTIONS"), std::string::npos) << recorded;
            EXPECT_NE(recorded.find("env=OPENSEARCH_PATH_CONF=" + (tmp / "data/config").string() + "\n"),
                      std::string::npos)
                << recorded;
        }
        server->stop();
    }
}

} // namespace
} // namespace tolvex::services::providers
