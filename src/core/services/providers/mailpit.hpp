/*
 * Declares the mail catcher's provider, which holds no data of its own and works from the service
 * and port map passed to each call.
 */
#pragma once

// Mailpit: a development mail catcher with an SMTP port and a web interface;
// the caught mail lives in the data directory.

#include "core/services/providers/provider.hpp"

namespace tolvex::services::providers {

// The role names in port_roles() are the keys that the methods look up in the port map, so
// renaming one means changing both places.
class MailpitProvider final : public ServiceProvider {
public:
    std::string_view name() const override { return "mailpit"; }
    // A raw string keeps the regex backslashes as they are; the escaped brackets match literally,
    // and the pattern accepts http and https.
    std::string_view ready_pattern() const override { return R"(\[http\] accessible via https?://)"; }
    std::string_view binary_relative_path() const override { return "bin/mailpit"; }
    process::ProcessConfig build_process_config(const InstalledService& service, const PortMap& ports,
                                                environment::ChildEnv env) const override;
    std::optional<std::string> connection_string(const InstalledService& service,
                                                 const PortMap& ports) const override;
    std::vector<ReadinessCheck> readiness_checks(const InstalledService& service,
                                                 const PortMap& ports) const override;
    std::vector<EnvVar> env_vars(const InstalledService& service, const PortMap& ports) const override;
    std::optional<std::string> web_ui_url(const InstalledService& service, const PortMap& ports) const override;
    std::vector<std::string> port_roles() const override { return {"smtp", "web"}; }
    std::string primary_port_role() const override { return "smtp"; }
};

} // namespace tolvex::services::providers
