#pragma once

// MariaDB: the server binds 127.0.0.1 with its data, socket and temporary
// files in the service's data directory. On first installation the data
// directory is created by the install tool and one development account and
// database are seeded through a temporary server reachable only by its
// socket. Every server run reads no option files ("--no-defaults"), so the
// system's configuration (its pid file under /run among others) never
// applies.

#include "core/services/providers/provider.hpp"
#include "core/services/providers/tool_run.hpp"

#include <memory>

namespace tolvex::process {
class ChildHandle;
} // namespace tolvex::process

namespace tolvex::services::providers {

// The seed statements: the user on localhost, 127.0.0.1 and ::1 with
// `password` (quoted as an SQL string, so any text is only a password), the
// database, and the grants on those three hosts, one statement a line.
std::string seed_sql(std::string_view password);

// Waits up to `timeout` for the child to exit; past it, kills it and waits up
// to 5 s more. Err: "error waiting for child: {}" or "child did not exit
// within 5s of SIGKILL — likely D-state".
Result<void, std::string> wait_for_seed_child(process::ChildHandle& child, std::chrono::milliseconds timeout);

class MariaDBProvider final : public ServiceProvider {
public:
    // `tool_time_limit` bounds each initialisation tool run.
    // `password` is the development user's (the settings' `mariadb_password`).
    explicit MariaDBProvider(std::string password, std::chrono::milliseconds tool_time_limit = kInitToolTimeLimit)
        : password_(std::move(password)), tool_time_limit_(tool_time_limit) {}

    std::string_view name() const override { return "mariadb"; }
    std::string_view ready_pattern() const override { return ": ready for connections"; }
    std::string_view binary_relative_path() const override { return "bin/mariadbd"; }
    process::ProcessConfig build_process_config(const InstalledService& service, const PortMap& ports,
                                                environment::ChildEnv env) const override;
    std::optional<std::string> connection_string(const InstalledService& service,
                                                 const PortMap& ports) const override;
    bool needs_init() const override { return true; }
    // data_dir/mysql is a directory.
    bool is_initialized(const InstalledService& service) const override;
    // Install tool, seeding server on seed.sock, seed SQL, shutdown, tmp/.
    // A failure empties the data directory and is InitFailed at phase
    // "mariadb-install-db".
    Result<void, ServiceError> initialize(const InstalledService& service, const PortMap& ports,
                                          const std::optional<process::LogSender>& log_tx,
                                          const environment::ChildEnv& env) const override;
    std::chrono::seconds shutdown_timeout() const override { return 30s; }
    std::vector<ReadinessCheck> readiness_checks(const InstalledService& service,
                                                 const PortMap& ports) const override;
    std::vector<EnvVar> env_vars(const InstalledService& service, const PortMap& ports) const override;
    std::vector<std::string> port_roles() const override { return {"sql"}; }
    std::string primary_port_role() const override { return "sql"; }

    // How long the seeding server gets to answer on its socket.
    static constexpr std::chrono::seconds kSeedReadyDeadline{30};

private:
    std::string password_;
    std::chrono::milliseconds tool_time_limit_;
};

} // namespace tolvex::services::providers
