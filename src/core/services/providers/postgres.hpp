#pragma once

// PostgreSQL: the cluster lives in the service's data directory, created
// once with trust authentication for the development user, which owns the
// development database; the server listens only on 127.0.0.1 over TCP.

#include "core/services/providers/provider.hpp"
#include "core/services/providers/tool_run.hpp"

namespace tolvex::services::providers {

class PostgresProvider final : public ServiceProvider {
public:
    // `tool_time_limit` bounds each initialisation tool run.
    explicit PostgresProvider(std::chrono::milliseconds tool_time_limit = kInitToolTimeLimit)
        : tool_time_limit_(tool_time_limit) {}

    std::string_view name() const override { return "postgres"; }
    std::string_view ready_pattern() const override { return "database system is ready to accept"; }
    std::string_view binary_relative_path() const override { return "bin/postgres"; }
    // "-D data -p P -c listen_addresses=127.0.0.1 -c unix_socket_directories=":
    // no Unix socket, so the server needs no system run directory.
    process::ProcessConfig build_process_config(const InstalledService& service, const PortMap& ports,
                                                environment::ChildEnv env) const override;
    std::optional<std::string> connection_string(const InstalledService& service,
                                                 const PortMap& ports) const override;
    bool needs_init() const override { return true; }
    // PG_VERSION exists.
    bool is_initialized(const InstalledService& service) const override;
    // initdb, then the development database in single-user mode, then the
    // listen address pinned in postgresql.auto.conf. A failure empties the
    // data directory and is InitFailed at phase "initdb".
    Result<void, ServiceError> initialize(const InstalledService& service, const PortMap& ports,
                                          const std::optional<process::LogSender>& log_tx,
                                          const environment::ChildEnv& env) const override;
    std::chrono::seconds shutdown_timeout() const override { return 30s; }
    // SIGINT is the server's "fast" shutdown: open sessions are ended and the
    // data is checkpointed. SIGTERM alone would wait for every client to
    // leave, which an application's connection pool never does; once a fast
    // shutdown runs, the server ignores the SIGTERM that follows.
    int stop_signal() const override { return SIGINT; }
    std::vector<ReadinessCheck> readiness_checks(const InstalledService& service,
                                                 const PortMap& ports) const override;
    std::vector<EnvVar> env_vars(const InstalledService& service, const PortMap& ports) const override;
    std::vector<std::string> port_roles() const override { return {"sql"}; }
    std::string primary_port_role() const override { return "sql"; }

private:
    std::chrono::milliseconds tool_time_limit_;
};

} // namespace tolvex::services::providers
