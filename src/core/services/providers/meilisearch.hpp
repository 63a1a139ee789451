#pragma once

// Meilisearch: a search engine without a key; its web interface is its API
// address.

#include "core/services/providers/provider.hpp"

namespace tolvex::services::providers {

class MeilisearchProvider final : public ServiceProvider {
public:
    std::string_view name() const override { return "meilisearch"; }
    std::string_view ready_pattern() const override { return "Server listening on:"; }
    std::string_view binary_relative_path() const override { return "bin/meilisearch"; }
    process::ProcessConfig build_process_config(const InstalledService& service, const PortMap& ports,
                                                environment::ChildEnv env) const override;
    std::optional<std::string> connection_string(const InstalledService& service,
                                                 const PortMap& ports) const override;
    std::vector<ReadinessCheck> readiness_checks(const InstalledService& service,
                                                 const PortMap& ports) const override;
    std::vector<EnvVar> env_vars(const InstalledService& service, const PortMap& ports) const override;
    std::optional<std::string> web_ui_url(const InstalledService& service, const PortMap& ports) const override;
};

} // namespace tolvex::services::providers
