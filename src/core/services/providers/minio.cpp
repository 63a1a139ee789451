#include "core/services/providers/minio.hpp"

#include <algorithm>

namespace tolvex::services::providers {

namespace {
constexpr std::uint16_t kMinioApiPort = 9000;
constexpr std::uint16_t kMinioConsolePort = 9001;
} // namespace

process::ProcessConfig MinioProvider::build_process_config(const InstalledService& service, const PortMap& ports,
                                                           environment::ChildEnv env) const {
    const auto api = port_or(ports, "api", kMinioApiPort);
    const auto console = port_or(ports, "console", kMinioConsolePort);
    env.set("MINIO_ROOT_USER", credential_);
    env.set("MINIO_ROOT_PASSWORD", credential_);
    auto config = base_process_config(*this, service, std::move(env), api, 5s);
    config.args = {"server",
                   service.data_dir.string(),
                   "--address",
                   "127.0.0.1:" + std::to_string(api),
                   "--console-address",
                   "127.0.0.1:" + std::to_string(console)};
    return config;
}

std::optional<std::string> MinioProvider::connection_string(const InstalledService&, const PortMap& ports) const {
    const auto port = port_of(ports, "api");
    return port ? std::optional(loopback_http(*port)) : std::nullopt;
}

std::optional<std::string> MinioProvider::web_ui_url(const InstalledService&, const PortMap& ports) const {
    const auto port = port_of(ports, "console");
    return port ? std::optional(loopback_http(*port)) : std::nullopt;
}

std::vector<ReadinessCheck> MinioProvider::readiness_checks(const InstalledService&, const PortMap& ports) const {
    return {ReadinessCheck{ReadinessCheck::TcpRole{"api"}},
            ReadinessCheck{ReadinessCheck::Http{loopback_http(port_or(ports, "api", kMinioApiPort)) +
                                                    "/minio/health/live",
                                                200}}};
}

std::vector<EnvVar> MinioProvider::env_vars(const InstalledService&, const PortMap& ports) const {
    const auto url = loopback_http(port_or(ports, "api", kMinioApiPort));
    return {
        {"AWS_ENDPOINT_URL", url},          {"AWS_ACCESS_KEY_ID", credential_},
        {"AWS_SECRET_ACCESS_KEY", credential_}, {"AWS_REGION", "us-east-1"},
        {"MINIO_ENDPOINT", url},            {"MINIO_ROOT_USER", credential_},
        {"MINIO_ROOT_PASSWORD", credential_},
    };
}

std::string MinioProvider::version_display(std::string_view version) const {
    constexpr std::string_view prefix = "RELEASE.";
    if (version.size() < prefix.size() || version.substr(0, prefix.size()) != prefix) {
        return std::string(version);
    }
    std::string_view date = version.substr(prefix.size());
    date = date.substr(0, date.find('T'));
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    const bool shaped = date.size() == 10 && date[4] == '-' && date[7] == '-' &&
                        std::all_of(date.begin(), date.begin() + 4, digit) && digit(date[5]) && digit(date[6]) &&
                        digit(date[8]) && digit(date[9]);
    return shaped ? std::string(date) : std::string(version);
}

} // namespace tolvex::services::providers
