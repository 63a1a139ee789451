#include "core/runtime/blocking.hpp"
#include "core/runtime/channel.hpp"
#include "core/services/providers/init_cleanup.hpp"
#include "core/services/providers/mariadb.hpp"
#include "core/services/providers/minio.hpp"
#include "core/services/providers/opensearch.hpp"
#include "core/services/providers/postgres.hpp"
#include "core/services/providers/provider.hpp"
#include "core/services/providers/valkey.hpp"

#include "support/files.hpp"
#include "support/io_threads.hpp"
#include "support/scoped_env.hpp"
#include "support/tmp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace tolvex::services::providers {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The credentials a fresh settings file gives.
const settings::ServiceCredentials kCredentials{};

const std::vector<std::string> kAllProviders{"mailpit",  "mariadb",   "meilisearch", "minio",
                                             "opensearch", "postgres", "typesense",   "valkey"};

InstalledService provider_record(const std::string& name, const fs::path& root) {
    return InstalledService::create(service_uuid(name, "1"), name, name, "1", root / "install", root / "data", {});
}

std::string joined_args(const process::ProcessConfig& config) {
    std::string out;
    for (const auto& a : config.args) {
        out += (out.empty() ? "" : " ") + a;
    }
    return out;
}

std::string check_text(const ReadinessCheck& c) {
    if (const auto* tcp = std::get_if<ReadinessCheck::TcpRole>(&c.check)) {
        return "tcp " + tcp->role;
    }
    if (const auto* http = std::get_if<ReadinessCheck::Http>(&c.check)) {
        return "http " + http->url + " " + std::to_string(http->status);
    }
    if (const auto* cmd = std::get_if<ReadinessCheck::Command>(&c.check)) {
        std::string out = "cmd " + cmd->program.filename().string();
        for (const auto& a : cmd->args) {
            out += " " + a;
        }
        return out;
    }
    return "pattern";
}

TEST(ServiceProviders, LookupIsExact) {
    for (const auto& name : kAllProviders) {
        const auto p = get_provider(name, kCredentials);
        ASSERT_NE(p, nullptr) << name;
        EXPECT_EQ(p->name(), name);
    }
    EXPECT_EQ(get_provider("postgresql", kCredentials), nullptr);
    EXPECT_EQ(get_provider("", kCredentials), nullptr);
    EXPECT_EQ(get_provider("Valkey", kCredentials), nullptr);
    EXPECT_NE(dynamic_cast<PostgresProvider*>(get_provider("postgres", kCredentials).get()), nullptr);
}

TEST(ServiceProviders, EmptyPortsFallBackToDefaults) {
    test::TmpDir tmp;
    const PortMap none;
    struct Expect {
        std::string args;
        std::uint16_t port;
        std::vector<std::string> checks;
    };
    const std::string d = (tmp / "data").string();
    const std::string i = (tmp / "install").string();
    const std::map<std::string, Expect> expected{
        {"valkey", {"--bind 127.0.0.1 --port 6379 --dir " + d + " --daemonize no", 6379, {"tcp main"}}},
        {"minio",
         {"server " + d + " --address 127.0.0.1:9000 --console-address 127.0.0.1:9001",
          9000,
          {"tcp api", "http http://127.0.0.1:9000/minio/health/live 200"}}},
        {"mailpit",
         {"--smtp 127.0.0.1:1025 --listen 127.0.0.1:8025 --database " + d + "/mailpit.db --disable-version-check",
          1025,
          {"tcp smtp", "http http://127.0.0.1:8025/readyz 200"}}},
        {"typesense",
         {"--data-dir=" + d +
              " --api-key=qzk --api-address=127.0.0.1 --api-port=8108 --peering-address=127.0.0.1 --peering-port=8107",
          8108,
          {"tcp api", "http http://127.0.0.1:8108/health 200"}}},
        {"meilisearch",
         {"--http-addr 127.0.0.1:7700 --db-path " + d + "/data.ms --no-analytics --env development",
          7700,
          {"http http://127.0.0.1:7700/health 200"}}},
        {"postgres",
         {"-D " + d + " -p 5432 -c listen_addresses=127.0.0.1 -c unix_socket_directories=",
          5432,
          {"cmd pg_isready -h 127.0.0.1 -p 5432 -U tolvex"}}},
        {"mariadb",
         {"--no-defaults --basedir=" + i + " --datadir=" + d + " --plugin-dir=" + i + "/lib/plugin --port=3306 " +
              "--bind-address=127.0.0.1 --socket=" + d + "/mariadb.sock --tmpdir=" + d + "/tmp",
          3306,
          {"cmd mariadb-admin ping --host=127.0.0.1 --port=3306 --protocol=TCP"}}},
    };
    for (const auto& name : kAllProviders) {
        const auto p = get_provider(name, kCredentials);
        const auto record = provider_record(name, tmp.path());
        EXPECT_EQ(p->connection_string(record, none), std::nullopt) << name;
        EXPECT_EQ(p->web_ui_url(record, none), std::nullopt) << name;
        const auto config = p->build_process_config(record, none, environment::ChildEnv());
        EXPECT_EQ(config.program.path(), tmp / "install" / p->binary_relative_path()) << name;
        EXPECT_EQ(config.cwd, tmp / "data") << name;
        EXPECT_EQ(config.ready_pattern, std::string(p->ready_pattern())) << name;
        EXPECT_EQ(config.stop_grace, std::chrono::duration_cast<rt::Duration>(p->shutdown_timeout())) << name;
        const auto it = expected.find(name);
        if (it == expected.end()) {
            continue;
        }
        EXPECT_EQ(joined_args(config), it->second.args) << name;
        EXPECT_EQ(config.port, it->second.port) << name;
        std::vector<std::string> checks;
        for (const auto& c : p->readiness_checks(record, none)) {
            checks.push_back(check_text(c));
        }
        EXPECT_EQ(checks, it->second.checks) << name;
    }
    const auto record = provider_record("x", tmp.path());
    EXPECT_TRUE(ValkeyProvider().env_vars(record, none).empty());
    EXPECT_EQ(get_provider("typesense", kCredentials)->env_vars(record, none),
              (std::vector<EnvVar>{{"TYPESENSE_HOST", "http://127.0.0.1:8108"}, {"TYPESENSE_API_KEY", "qzk"}}));
    EXPECT_EQ(get_provider("postgres", kCredentials)->env_vars(record, none)[0].value, "postgresql://tolvex@127.0.0.1:5432/tolvex");
    EXPECT_EQ(get_provider("mariadb", kCredentials)->env_vars(record, none)[0].value, "mysql://tolvex:pemlik@127.0.0.1:3306/tolvex");
    EXPECT_EQ(get_provider("opensearch", kCredentials)->readiness_timeout(), 60s);
    EXPECT_EQ(get_provider("valkey", kCredentials)->readiness_timeout(), 15s);
}

TEST(ServiceProviders, AddressesAndVariablesWithPorts) {
    test::TmpDir tmp;
    const auto record = provider_record("x", tmp.path());
    const PortMap minio_ports{{"api", 19000}, {"console", 19001}};
    const auto minio = get_provider("minio", kCredentials);
    EXPECT_EQ(minio->connection_string(record, minio_ports), "http://127.0.0.1:19000");
    EXPECT_EQ(minio->web_ui_url(record, minio_ports), "http://127.0.0.1:19001");
    EXPECT_EQ(minio->env_vars(record, minio_ports).size(), 7U);
    EXPECT_EQ(get_provider("valkey", kCredentials)->env_vars(record, {{"main", 16379}}),
              (std::vector<EnvVar>{{"REDIS_URL", "redis://127.0.0.1:16379"}}));
    const auto meili = get_provider("meilisearch", kCredentials);
    EXPECT_EQ(meili->web_ui_url(record, {{"main", 17700}}), meili->connection_string(record, {{"main", 17700}}));
    EXPECT_EQ(get_provider("mailpit", kCredentials)->env_vars(record, {{"smtp", 2525}})[1], (EnvVar{"SMTP_PORT", "2525"}));
    EXPECT_EQ(get_provider("mailpit", kCredentials)->web_ui_url(record, {{"web", 18025}}), "http://127.0.0.1:18025");
    EXPECT_EQ(get_provider("opensearch", kCredentials)->env_vars(record, {{"http", 19200}}),
              (std::vector<EnvVar>{{"OPENSEARCH_URL", "http://127.0.0.1:19200"},
                                   {"OPENSEARCH_NODE", "http://127.0.0.1:19200"},
                                   {"OPENSEARCH_HOSTS", "http://127.0.0.1:19200"}}));
}

TEST(ServiceProviders, EnvironmentAdjustments) {
    test::TmpDir tmp;
    const auto record = provider_record("x", tmp.path());
    environment::ChildEnv env;
    env.set("MINIO_ROOT_USER", "inherited").set("JAVA_TOOL_OPTIONS", "-Xmx8g").set("ES_JAVA_OPTS", "x").set("KEEP", "1");

    const auto minio = MinioProvider(kCredentials.minio_credential).build_process_config(record, {}, env);
    EXPECT_EQ(minio.env.at("MINIO_ROOT_USER"), "quarbelton");
    EXPECT_EQ(minio.env.at("MINIO_ROOT_PASSWORD"), "quarbelton");

    const auto search = OpenSearchProvider().build_process_config(record, {}, env);
    EXPECT_FALSE(search.env.contains("JAVA_TOOL_OPTIONS"));
    EXPECT_FALSE(search.env.contains("ES_JAVA_OPTS"));
    EXPECT_EQ(search.env.at("KEEP"), "1");
    EXPECT_EQ(search.env.at("OPENSEARCH_PATH_CONF"), (tmp / "data/config").string());
    ASSERT_EQ(search.args.size(), 20U);
    EXPECT_EQ(search.args[0], "-E");
    EXPECT_EQ(search.args[1], "http.host=127.0.0.1");
    EXPECT_EQ(search.args[3], "http.port=9200");
    EXPECT_EQ(search.args[7], "transport.port=9300");
    EXPECT_EQ(search.args[11], "path.data=" + (tmp / "data/data").string());
    EXPECT_EQ(search.args.back(), "cluster.routing.allocation.disk.threshold_enabled=false");
    EXPECT_EQ(search.ready_timeout, 60s);
    EXPECT_EQ(search.stop_grace, 30s);

    const auto valkey = ValkeyProvider().build_process_config(record, {}, env);
    EXPECT_EQ(valkey.env.at("MINIO_ROOT_USER"), "inherited");
}

TEST(ServiceProviders, MinioVersionDisplay) {
    const MinioProvider minio(kCredentials.minio_credential);
    EXPECT_EQ(minio.version_display("RELEASE.2024-01-16T16-07-38Z"), "2024-01-16");
    EXPECT_EQ(minio.version_display("RELEASE.2024-01-16"), "2024-01-16");
    EXPECT_EQ(minio.version_display("RELEASE.2024-01-1T16"), "RELEASE.2024-01-1T16");
    EXPECT_EQ(minio.version_display("RELEASE.2024"), "RELEASE.2024");
    EXPECT_EQ(minio.version_display("2024"), "2024");
    EXPECT_EQ(minio.version_display("RELEASE.2024x01-16"), "RELEASE.2024x01-16");
    EXPECT_EQ(ValkeyProvider().version_display("RELEASE.2024-01-16"), "RELEASE.2024-01-16");
}

TEST(ServiceProviders, OpenSearchInitializeCopiesTheConfigurationTree) {
    test::TmpDir tmp;
    const auto record = provider_record("opensearch", tmp.path());
    test::write_text(tmp / "install/config/jvm.options", "-Xms1g\n-Xmx1g\n");
    test::write_text(tmp / "install/config/nested/deeper/log4j2.properties", "x=1\n");
    test::write_text(tmp / "elsewhere/plugin.yml", "p: 1\n");
    fs::create_directory_symlink(tmp / "elsewhere", tmp / "install/config/linked");
    const OpenSearchProvider provider;
    EXPECT_TRUE(provider.needs_init());
    EXPECT_FALSE(provider.is_initialized(record));

    ASSERT_TRUE(provider.initialize(record, {}, std::nullopt, environment::ChildEnv()));
    EXPECT_TRUE(provider.is_initialized(record));
    EXPECT_EQ(kOpenSearchJvmOverrides.size(), 54U);
    EXPECT_EQ(test::read_text(tmp / "data/config/jvm.options"),
              "-Xms1g\n-Xmx1g\n" + std::string(kOpenSearchJvmOverrides));
    EXPECT_EQ(test::read_text(tmp / "install/config/jvm.options"), "-Xms1g\n-Xmx1g\n");
    EXPECT_EQ(test::read_text(tmp / "data/config/nested/deeper/log4j2.properties"), "x=1\n");
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(tmp / "data/config/linked")));
    EXPECT_EQ(test::read_text(tmp / "data/config/linked/plugin.yml"), "p: 1\n");
    EXPECT_TRUE(fs::is_directory(tmp / "data/data"));
    EXPECT_TRUE(fs::is_directory(tmp / "data/logs"));

    // A release without jvm.options: the copied tree is removed again.
    test::TmpDir bare;
    const auto broken = provider_record("opensearch", bare.path());
    test::write_text(bare / "install/config/other.yml", "");
    auto failed = provider.initialize(broken, {}, std::nullopt, environment::ChildEnv());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), "service initialization failed at phase 'bootstrap': failed to open " +
                                            (bare / "data/config/jvm.options").string() +
                                            " for append: No such file or directory (os error 2)");
    EXPECT_FALSE(fs::exists(bare / "data/config"));
    EXPECT_TRUE(fs::is_directory(bare / "data/data"));
}

TEST(ServiceProviders, InitialisationRunsOnTheBlockingPool) {
    test::TmpDir tmp;
    const auto record = provider_record("opensearch", tmp.path());
    test::write_text(tmp / "install/config/jvm.options", "");
    boost::asio::io_context io;
    rt::BlockingPool pool{1};
    test::IoThreads runners(io, 1);
    std::shared_ptr<const ServiceProvider> provider = get_provider("opensearch", kCredentials);
    auto done = runners.run(initialize_on_pool(pool, provider, record, {}, std::nullopt, environment::ChildEnv()));
    ASSERT_TRUE(done) << done.error().display();
    EXPECT_TRUE(provider->is_initialized(record));
    fs::remove_all(tmp / "install/config");
    fs::remove_all(tmp / "data/config");
    auto failed = runners.run(initialize_on_pool(pool, provider, record, {}, std::nullopt, environment::ChildEnv()));
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().as<ServiceError::InitFailed>(), nullptr);
}

TEST(ServiceProviders, FailedInitialisationCleanUp) {
    test::TmpDir tmp;
    auto [tx, rx] = rt::channel<logs::LogEntry>(1);
    const std::optional<process::LogSender> sender = tx;

    // Missing: created, nothing logged.
    const auto missing = fail_and_clean_full_dir(tmp / "data", "why", "initdb", "postgres", sender);
    ASSERT_NE(missing.as<ServiceError::InitFailed>(), nullptr);
    EXPECT_EQ(missing.display(), "service initialization failed at phase 'initdb': why");
    EXPECT_EQ(missing.as<ServiceError::InitFailed>()->exit_code, std::nullopt);
    EXPECT_TRUE(fs::is_directory(tmp / "data"));
    EXPECT_FALSE(rx.try_recv());

    // A half-made directory is emptied.
    test::write_text(tmp / "data/base/1", "x");
    (void)fail_and_clean_full_dir(tmp / "data", "why", "initdb", "postgres", sender);
    EXPECT_TRUE(fs::is_directory(tmp / "data"));
    EXPECT_TRUE(fs::is_empty(tmp / "data"));

    // A path below a file cannot be removed: the problem is logged once.
    test::write_text(tmp / "file", "");
    (void)fail_and_clean_full_dir(tmp / "file/data", "why", "initdb", "postgres", sender);
    auto line = rx.try_recv();
    ASSERT_TRUE(line);
    EXPECT_EQ(line->message, "[install/postgres] Failed to clean partial data_dir " + (tmp / "file/data").string() +
                                 ": Not a directory (os error 20)");
    EXPECT_EQ(line->level, logs::LogLevel::Warn);

    // With the channel full the error still comes back at once.
    ASSERT_TRUE(tx.try_send(logs::LogEntry::infra(logs::LogLevel::Info, logs::LogStream::Stderr,
                                                  logs::LogOrigin::Tolvex, "filler")));
    const auto start = std::chrono::steady_clock::now();
    const auto full = fail_and_clean_full_dir(tmp / "file/data", "why", "initdb", "postgres", sender);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s); // a blocked send would never return
    EXPECT_NE(full.as<ServiceError::InitFailed>(), nullptr);
}

environment::ChildEnv path_env() {
    environment::ChildEnv env;
    env.set("PATH", "/usr/bin:/bin");
    return env;
}

void write_script(const fs::path& path, const std::string& body) {
    fs::create_directories(path.parent_path());
    test::write_text(path, "#!/bin/sh\n" + body);
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
}

bool process_gone(const std::string& pid) {
    const auto stat = fs::path("/proc") / pid / "stat";
    if (!fs::exists(stat)) {
        return true;
    }
    const auto text = test::read_text(stat);
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

TEST(ServiceProviders, AHungInitdbIsKilledWithItsGroupAndLeavesNoData) {
    test::TmpDir tmp;
    const auto record = provider_record("postgres", tmp.path());
    fs::create_directories(tmp / "data");
    // Writes into the data directory, then hangs in a grandchild.
    write_script(tmp / "install/bin/initdb", "echo half > \"$2/half-made\"\nsleep 60 &\necho $! > " +
                                                 (tmp / "sleeper.pid").string() + "\nwait\n");
    const PostgresProvider provider(1s);
    const auto start = std::chrono::steady_clock::now();
    auto failed = provider.initialize(record, {}, std::nullopt, path_env());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), "service initialization failed at phase 'initdb': initdb did not finish within 1 s");
    EXPECT_TRUE(fs::is_directory(tmp / "data"));
    EXPECT_TRUE(fs::is_empty(tmp / "data"));
    const auto sleeper = test::read_text(tmp / "sleeper.pid");
    const std::string pid(sleeper.substr(0, sleeper.find('\n')));
    for (int i = 0; i < 50 && !process_gone(pid); ++i) {
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(process_gone(pid)) << pid;
}

std::string first_line(const std::string& text) {
    return text.substr(0, text.find('\n'));
}

TEST(ServiceProviders, CredentialsComeFromTheSettingsAndAreQuotedWhereTheyAreWritten) {
    const settings::ServiceCredentials chosen{R"(it's\x@/)", "minio-secret", "search-key"};
    const InstalledService record;
    const PortMap ports{{"sql", 3307}, {"api", 9100}};
    const auto vars = [&](const char* name) { return get_provider(name, chosen)->env_vars(record, ports); };
    EXPECT_EQ(vars("mariadb")[0].value, "mysql://tolvex:it%27s%5Cx%40%2F@127.0.0.1:3307/tolvex");
    EXPECT_EQ(vars("typesense")[1], (EnvVar{"TYPESENSE_API_KEY", "search-key"}));
    EXPECT_EQ(vars("minio")[1], (EnvVar{"AWS_ACCESS_KEY_ID", "minio-secret"}));
    EXPECT_EQ(first_line(seed_sql(chosen.mariadb_password)),
              R"(CREATE USER 'tolvex'@'localhost' IDENTIFIED BY 'it\'s\\x@/';)");
    EXPECT_EQ(first_line(seed_sql(std::string("a\0b", 3))),
              R"(CREATE USER 'tolvex'@'localhost' IDENTIFIED BY 'a\0b';)");
}

TEST(ServiceProviders, MariaDbSeedTextAndAnEarlyExitingSeedingServer) {
    const auto sql = seed_sql(kCredentials.mariadb_password);
    EXPECT_EQ(sql,
              "CREATE USER 'tolvex'@'localhost' IDENTIFIED BY 'pemlik';\n"
              "CREATE USER 'tolvex'@'127.0.0.1' IDENTIFIED BY 'pemlik';\n"
              "CREATE USER 'tolvex'@'::1' IDENTIFIED BY 'pemlik';\n"
              "CREATE DATABASE tolvex;\n"
              "GRANT ALL PRIVILEGES ON tolvex.* TO 'tolvex'@'localhost';\n"
              "GRANT ALL PRIVILEGES ON tolvex.* TO 'tolvex'@'127.0.0.1';\n"
              "GRANT ALL PRIVILEGES ON tolvex.* TO 'tolvex'@'::1';\n");

    test::TmpDir tmp;
    const auto record = provider_record("mariadb", tmp.path());
    fs::create_directories(tmp / "data");
    const auto args_file = (tmp / "install-db.args").string();
    write_script(tmp / "install/bin/mariadb-install-db",
                 "printf '%s\\n' \"$@\" > " + args_file + "\nmkdir \"${2#--datadir=}/mysql\"\n");
    write_script(tmp / "install/bin/mariadbd", "echo 'mariadbd: cannot start: boom' >&2\nexit 1\n");
    write_script(tmp / "install/bin/mariadb-admin", "exit 1\n");

    test::ScopedEnv no_user("USER", std::nullopt);
    const auto start = std::chrono::steady_clock::now();
    auto failed = MariaDBProvider(kCredentials.mariadb_password).initialize(record, {}, std::nullopt, path_env());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    ASSERT_FALSE(failed);
    const auto* init = failed.error().template as<ServiceError::InitFailed>();
    ASSERT_NE(init, nullptr);
    EXPECT_EQ(init->phase, "mariadb-install-db");
    EXPECT_EQ(init->reason, "mariadbd seeding instance never became ready; tail of " + (tmp / "data/seed.log").string() +
                                ":\nmariadbd: cannot start: boom\n");
    EXPECT_TRUE(fs::is_empty(tmp / "data"));
    EXPECT_EQ(test::read_text(args_file), "--no-defaults\n--datadir=" + (tmp / "data").string() +
                                              "\n--user=\n--auth-root-authentication-method=normal\n--skip-test-db\n");
}

} // namespace
} // namespace tolvex::services::providers
