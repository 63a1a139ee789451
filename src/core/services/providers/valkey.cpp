/*
 * Builds the Valkey command line, its single probe and the project variable from one port role.
 * The process configuration falls back to the default port, while the connection string, and the
 * variable made from it, exist only when the role is mapped.
 */
#include "core/services/providers/valkey.hpp"

namespace tolvex::services::providers {

namespace {
constexpr std::uint16_t kValkeyPort = 6379;
} // namespace

process::ProcessConfig ValkeyProvider::build_process_config(const InstalledService& service, const PortMap& ports,
                                                            environment::ChildEnv env) const {
    const auto port = port_or(ports, "main", kValkeyPort);
    auto config = base_process_config(*this, service, std::move(env), port, 5s);
    // "--daemonize no" keeps the server in the foreground. As a daemon it would fork and the
    // started process would exit, leaving nothing to supervise or stop.
    config.args = {"--bind", "127.0.0.1", "--port", std::to_string(port), "--dir", service.data_dir.string(),
                   "--daemonize", "no"};
    return config;
}

std::optional<std::string> ValkeyProvider::connection_string(const InstalledService&, const PortMap& ports) const {
    const auto port = port_of(ports, "main");
    if (!port) {
        return std::nullopt;
    }
    return "redis://127.0.0.1:" + std::to_string(*port);
}

std::vector<ReadinessCheck> ValkeyProvider::readiness_checks(const InstalledService&, const PortMap&) const {
    return {ReadinessCheck{ReadinessCheck::TcpRole{"main"}}};
}

std::vector<EnvVar> ValkeyProvider::env_vars(const InstalledService& service, const PortMap& ports) const {
    // Reuses the connection string so that both show the same URL. Without a port the list is
    // empty, rather than naming a default.
    auto url = connection_string(service, ports);
    if (!url) {
        return {};
    }
    return {EnvVar{"REDIS_URL", std::move(*url)}};
}

} // namespace tolvex::services::providers
