#pragma once

// OpenSearch: a Java search server run as a single node on 127.0.0.1. It reads
// a private copy of the release's configuration tree in the data directory
// (made once by `initialize`, with the Java heap capped), and Java option
// variables of the user's environment never reach it.

#include "core/services/providers/provider.hpp"

namespace tolvex::services::providers {

// Appended to the copied jvm.options (54 bytes).
inline constexpr std::string_view kOpenSearchJvmOverrides = "\n# Tolvex overrides\n-Xms512m\n-Xmx512m\n-XX:-MaxFDLimit\n";

class OpenSearchProvider final : public ServiceProvider {
public:
    std::string_view name() const override { return "opensearch"; }
    std::string_view ready_pattern() const override { return R"(o\.o\.n\.Node.*started)"; }
    std::string_view binary_relative_path() const override { return "bin/opensearch"; }
    process::ProcessConfig build_process_config(const InstalledService& service, const PortMap& ports,
                                                environment::ChildEnv env) const override;
    std::optional<std::string> connection_string(const InstalledService& service,
                                                 const PortMap& ports) const override;
    bool needs_init() const override { return true; }
    // The copied jvm.options exists.
    bool is_initialized(const InstalledService& service) const override;
    // Copies install_dir/config to data_dir/config, creates data/ and logs/,
    // appends the override block to the copied jvm.options (never creating
    // it). A failure removes the copied config/ and is InitFailed at phase
    // "bootstrap".
    Result<void, ServiceError> initialize(const InstalledService& service, const PortMap& ports,
                                          const std::optional<process::LogSender>& log_tx,
                                          const environment::ChildEnv& env) const override;
    std::chrono::seconds shutdown_timeout() const override { return 30s; }
    std::vector<ReadinessCheck> readiness_checks(const InstalledService& service,
                                                 const PortMap& ports) const override;
    std::chrono::seconds readiness_timeout() const override { return 60s; }
    std::vector<EnvVar> env_vars(const InstalledService& service, const PortMap& ports) const override;
    std::vector<std::string> port_roles() const override { return {"http", "transport"}; }
    std::string primary_port_role() const override { return "http"; }
};

// Copies `source` into `target` (created with its parents when missing):
// entries typed following links, directories by recursion, everything else
// as a file with its content and permissions. The first error ends it; what
// was copied stays.
Result<void, IoError> copy_dir_recursive(const std::filesystem::path& source, const std::filesystem::path& target);

} // namespace tolvex::services::providers
