#include "core/services/providers/meilisearch.hpp"

namespace tolvex::services::providers {

namespace {
constexpr std::uint16_t kMeilisearchPort = 7700;
} // namespace

process::ProcessConfig MeilisearchProvider::build_process_config(const InstalledService& service,
                                                                 const PortMap& ports,
                                                                 environment::ChildEnv env) const {
    const auto port = port_or(ports, "main", kMeilisearchPort);
    auto config = base_process_config(*this, service, std::move(env), port, 5s);
    config.args = {"--http-addr", "127.0.0.1:" + std::to_string(port), "--db-path", (service.data_dir / "data.ms").string(),
                   "--no-analytics", "--env", "development"};
    return config;
}

std::optional<std::string> MeilisearchProvider::connection_string(const InstalledService&,
                                                                   const PortMap& ports) const {
    const auto port = port_of(ports, "main");
    return port ? std::optional(loopback_http(*port)) : std::nullopt;
}

std::optional<std::string> MeilisearchProvider::web_ui_url(const InstalledService& service,
                                                           const PortMap& ports) const {
    return connection_string(service, ports);
}

std::vector<ReadinessCheck> MeilisearchProvider::readiness_checks(const InstalledService&,
                                                                  const PortMap& ports) const {
    return {ReadinessCheck{
        ReadinessCheck::Http{loopback_http(port_or(ports, "main", kMeilisearchPort)) + "/health", 200}}};
}

std::vector<EnvVar> MeilisearchProvider::env_vars(const InstalledService&, const PortMap& ports) const {
    return {{"MEILISEARCH_HOST", loopback_http(port_or(ports, "main", kMeilisearchPort))}};
}

} // namespace tolvex::services::providers
