/*
 * Declares the provider whose one piece of state is the API key received at construction; its
 * methods combine that key with the ports and directories passed to each call.
 */
#pragma once

// Typesense: a search engine run with one development API key (the
// settings' `typesense_api_key`), given to the server and offered to projects.

#include "core/services/providers/provider.hpp"

#include <string>
#include <utility>

namespace tolvex::services::providers {

// needs_init() is not overridden, so the data directory counts as initialised and the base's empty
// initialize applies. Stop signal and timeouts are the base's as well.
class TypesenseProvider final : public ServiceProvider {
public:
    explicit TypesenseProvider(std::string api_key) : api_key_(std::move(api_key)) {}

    std::string_view name() const override { return "typesense"; }
    std::string_view ready_pattern() const override { return "Typesense has started listening on port"; }
    std::string_view binary_relative_path() const override { return "bin/typesense-server"; }
    process::ProcessConfig build_process_config(const InstalledService& service, const PortMap& ports,
                                                environment::ChildEnv env) const override;
    std::optional<std::string> connection_string(const InstalledService& service,
                                                 const PortMap& ports) const override;
    std::vector<ReadinessCheck> readiness_checks(const InstalledService& service,
                                                 const PortMap& ports) const override;
    std::vector<EnvVar> env_vars(const InstalledService& service, const PortMap& ports) const override;
    // These names must equal the strings looked up in typesense.cpp; a role renamed only here
    // would silently get its default port there.
    std::vector<std::string> port_roles() const override { return {"api", "peering"}; }
    std::string primary_port_role() const override { return "api"; }

private:
    // Set once and never changed, so a new key in the settings takes effect only through a newly
    // made provider.
    std::string api_key_;
};

} // namespace tolvex::services::providers
