/*
 * Builds the Typesense command line, readiness probes and project variables from the port map and
 * the stored API key. Everything that needs a definite port uses the defaults below for missing
 * roles, whereas connection_string reports none.
 */
#include "core/services/providers/typesense.hpp"

namespace tolvex::services::providers {

namespace {
constexpr std::uint16_t kTypesenseApiPort = 8108;
constexpr std::uint16_t kTypesensePeeringPort = 8107;
} // namespace

process::ProcessConfig TypesenseProvider::build_process_config(const InstalledService& service, const PortMap& ports,
                                                               environment::ChildEnv env) const {
    // The same value becomes the configuration's primary port and the --api-port argument, so the
    // two cannot differ. With only "api" mapped to 9000, the server gets 9000 for the API and 8107
    // for peering.
    const auto api = port_or(ports, "api", kTypesenseApiPort);
    const auto peering = port_or(ports, "peering", kTypesensePeeringPort);
    auto config = base_process_config(*this, service, std::move(env), api, 5s);
    config.args = {"--data-dir=" + service.data_dir.string(),
                   "--api-key=" + api_key_,
                   "--api-address=127.0.0.1",
                   "--api-port=" + std::to_string(api),
                   "--peering-address=127.0.0.1",
                   "--peering-port=" + std::to_string(peering)};
    return config;
}

std::optional<std::string> TypesenseProvider::connection_string(const InstalledService&, const PortMap& ports) const {
    const auto port = port_of(ports, "api");
    return port ? std::optional(loopback_http(*port)) : std::nullopt;
}

std::vector<ReadinessCheck> TypesenseProvider::readiness_checks(const InstalledService&, const PortMap& ports) const {
    // The cheap connection test comes before the health request. The first probe keeps the role
    // name for later resolution, while the URL fixes its port now.
    return {ReadinessCheck{ReadinessCheck::TcpRole{"api"}},
            ReadinessCheck{ReadinessCheck::Http{loopback_http(port_or(ports, "api", kTypesenseApiPort)) + "/health",
                                                200}}};
}

std::vector<EnvVar> TypesenseProvider::env_vars(const InstalledService&, const PortMap& ports) const {
    // With no "api" role this still offers port 8108, although connection_string returns none for
    // the same map.
    return {{"TYPESENSE_HOST", loopback_http(port_or(ports, "api", kTypesenseApiPort))},
            {"TYPESENSE_API_KEY", api_key_}};
}

} // namespace tolvex::services::providers
