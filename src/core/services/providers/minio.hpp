#pragma once

// MinIO: an S3-compatible object store with a web console; one development
// credential (the settings' `minio_credential`) is both the server's root
// user and password and what projects are offered.

#include "core/services/providers/provider.hpp"

#include <string>
#include <utility>

namespace tolvex::services::providers {

class MinioProvider final : public ServiceProvider {
public:
    explicit MinioProvider(std::string credential) : credential_(std::move(credential)) {}

    std::string_view name() const override { return "minio"; }
    std::string_view ready_pattern() const override { return "API: http://"; }
    std::string_view binary_relative_path() const override { return "bin/minio"; }
    process::ProcessConfig build_process_config(const InstalledService& service, const PortMap& ports,
                                                environment::ChildEnv env) const override;
    std::optional<std::string> connection_string(const InstalledService& service,
                                                 const PortMap& ports) const override;
    std::vector<ReadinessCheck> readiness_checks(const InstalledService& service,
                                                 const PortMap& ports) const override;
    std::vector<EnvVar> env_vars(const InstalledService& service, const PortMap& ports) const override;
    std::optional<std::string> web_ui_url(const InstalledService& service, const PortMap& ports) const override;
    std::vector<std::string> port_roles() const override { return {"api", "console"}; }
    std::string primary_port_role() const override { return "api"; }
    // "RELEASE.2024-01-16T16-07-38Z" -> "2024-01-16"; anything else unchanged.
    std::string version_display(std::string_view version) const override;

private:
    std::string credential_;
};

} // namespace tolvex::services::providers
