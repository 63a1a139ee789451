/*
 * Declares a provider without any data of its own: each answer is a constant or is computed from
 * the arguments, so instances are interchangeable.
 */
#pragma once

// Valkey: a key-value store speaking the Redis protocol, on one port.

#include "core/services/providers/provider.hpp"

namespace tolvex::services::providers {

// The port roles are inherited, so the only role is "main", the name valkey.cpp looks up.
// Initialisation, stop signal and timeouts also stay at the base's defaults.
class ValkeyProvider final : public ServiceProvider {
public:
    std::string_view name() const override { return "valkey"; }
    std::string_view ready_pattern() const override { return "Ready to accept connections"; }
    std::string_view binary_relative_path() const override { return "bin/valkey-server"; }
    process::ProcessConfig build_process_config(const InstalledService& service, const PortMap& ports,
                                                environment::ChildEnv env) const override;
    std::optional<std::string> connection_string(const InstalledService& service,
                                                 const PortMap& ports) const override;
    std::vector<ReadinessCheck> readiness_checks(const InstalledService& service,
                                                 const PortMap& ports) const override;
    std::vector<EnvVar> env_vars(const InstalledService& service, const PortMap& ports) const override;
};

} // namespace tolvex::services::providers
