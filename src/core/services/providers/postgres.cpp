#include "core/services/providers/postgres.hpp"

#include "core/persistence/atomic.hpp"
#include "core/services/providers/init_cleanup.hpp"

#include <fmt/format.h>

#include <system_error>

namespace tolvex::services::providers {

namespace fs = std::filesystem;

namespace {

constexpr std::uint16_t kPostgresPort = 5432;
constexpr std::string_view kPostgresPhase = "initdb";

std::string postgres_url(std::uint16_t port) {
    return "postgresql://tolvex@127.0.0.1:" + std::to_string(port) + "/tolvex";
}

} // namespace

process::ProcessConfig PostgresProvider::build_process_config(const InstalledService& service, const PortMap& ports,
                                                              environment::ChildEnv env) const {
    const auto port = port_or(ports, "sql", kPostgresPort);
    auto config = base_process_config(*this, service, std::move(env), port, 30s);
    config.args = {"-D", service.data_dir.string(), "-p", std::to_string(port), "-c", "listen_addresses=127.0.0.1",
                   "-c", "unix_socket_directories="};
    return config;
}

std::optional<std::string> PostgresProvider::connection_string(const InstalledService&, const PortMap& ports) const {
    const auto port = port_of(ports, "sql");
    return port ? std::optional(postgres_url(*port)) : std::nullopt;
}

bool PostgresProvider::is_initialized(const InstalledService& service) const {
    std::error_code ec;
    (void)fs::status(service.data_dir / "PG_VERSION", ec);
    return !ec;
}

Result<void, ServiceError> PostgresProvider::initialize(const InstalledService& service, const PortMap&,
                                                        const std::optional<process::LogSender>& log_tx,
                                                        const environment::ChildEnv& env) const {
    const auto fail = [&](std::string reason) {
        return Err(fail_and_clean_full_dir(service.data_dir, std::move(reason), std::string(kPostgresPhase), name(),
                                           log_tx));
    };
    const auto data = service.data_dir.string();

    auto initdb = run_init_tool(service.install_dir / "bin/initdb",
                                {"--pgdata", data, "--username=tolvex", "--auth=trust", "--encoding=UTF8",
                                 "--locale=en_US.UTF-8"},
                                env, service.install_dir, std::nullopt, tool_time_limit_);
    if (!initdb) {
        if (initdb.error().kind() == IoError::Kind::TimedOut) {
            return fail(tool_time_limit_reason("initdb", tool_time_limit_));
        }
        return fail("failed to spawn initdb: " + initdb.error().display());
    }
    if (!exited_successfully(initdb->status)) {
        return fail(fmt::format("initdb failed ({}): {}", exit_status_text(initdb->status), trimmed_stderr(*initdb)));
    }

    // Single-user mode reads the statement from its standard input and ends
    // when that closes.
    auto single = run_init_tool(service.install_dir / "bin/postgres", {"--single", "-D", data, "template1"}, env,
                                service.install_dir, std::string_view("CREATE DATABASE tolvex OWNER tolvex;\n"),
                                tool_time_limit_);
    if (!single) {
        if (single.error().kind() == IoError::Kind::TimedOut) {
            return fail(tool_time_limit_reason("postgres --single", tool_time_limit_));
        }
        return fail("failed to spawn postgres --single: " + single.error().display());
    }
    if (!exited_successfully(single->status)) {
        return fail(fmt::format("seeding 'tolvex' database failed ({}): {}", exit_status_text(single->status),
                                trimmed_stderr(*single)));
    }

    auto written =
        persistence::atomic_write_to_target(service.data_dir / "postgresql.auto.conf", "listen_addresses = '127.0.0.1'\n");
    if (!written) {
        return fail("failed to write postgresql.auto.conf: " + written.error().display());
    }
    return {};
}

std::vector<ReadinessCheck> PostgresProvider::readiness_checks(const InstalledService& service,
                                                               const PortMap& ports) const {
    return {ReadinessCheck{ReadinessCheck::Command{service.install_dir / "bin/pg_isready",
                                                   {"-h", "127.0.0.1", "-p",
                                                    std::to_string(port_or(ports, "sql", kPostgresPort)), "-U",
                                                    "tolvex"},
                                                   0}}};
}

std::vector<EnvVar> PostgresProvider::env_vars(const InstalledService&, const PortMap& ports) const {
    const auto port = port_or(ports, "sql", kPostgresPort);
    return {{"DATABASE_URL", postgres_url(port)},
            {"PGHOST", "127.0.0.1"},
            {"PGPORT", std::to_string(port)},
            {"PGUSER", "tolvex"},
            {"PGDATABASE", "tolvex"}};
}

} // namespace tolvex::services::providers
