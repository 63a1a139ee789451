/*
 * Describes how to run and reach a mail catcher on the loopback address: its command line,
 * addresses, readiness checks and exported variables. Ports come from the caller's map. Starting,
 * probing and exporting fall back to the default ports, while the two address queries answer
 * nothing when the role is missing.
 */
#include "core/services/providers/mailpit.hpp"

namespace tolvex::services::providers {

namespace {
constexpr std::uint16_t kMailpitSmtpPort = 1025;
constexpr std::uint16_t kMailpitWebPort = 8025;
// The default sender of development mail.
constexpr const char* kMailpitSender = "dev@tolvex.test";
} // namespace

process::ProcessConfig MailpitProvider::build_process_config(const InstalledService& service, const PortMap& ports,
                                                             environment::ChildEnv env) const {
    const auto smtp = port_or(ports, "smtp", kMailpitSmtpPort);
    const auto web = port_or(ports, "web", kMailpitWebPort);
    // The SMTP port is passed on as the main one, in line with primary_port_role().
    auto config = base_process_config(*this, service, std::move(env), smtp, 5s);
    // Both listeners bind to loopback only, so other machines cannot reach them.
    config.args = {"--smtp",     "127.0.0.1:" + std::to_string(smtp),
                   "--listen",   "127.0.0.1:" + std::to_string(web),
                   "--database", (service.data_dir / "mailpit.db").string(),
                   "--disable-version-check"};
    return config;
}

std::optional<std::string> MailpitProvider::connection_string(const InstalledService&, const PortMap& ports) const {
    // No default here: a map without "smtp" yields nullopt, whereas env_vars would export 1025 for
    // the same map.
    const auto port = port_of(ports, "smtp");
    return port ? std::optional("smtp://127.0.0.1:" + std::to_string(*port)) : std::nullopt;
}

std::optional<std::string> MailpitProvider::web_ui_url(const InstalledService&, const PortMap& ports) const {
    const auto port = port_of(ports, "web");
    return port ? std::optional(loopback_http(*port)) : std::nullopt;
}

std::vector<ReadinessCheck> MailpitProvider::readiness_checks(const InstalledService&, const PortMap& ports) const {
    // The first check names a role and the second carries a complete address, with 8025 filled in
    // if "web" is absent.
    return {ReadinessCheck{ReadinessCheck::TcpRole{"smtp"}},
            ReadinessCheck{ReadinessCheck::Http{loopback_http(port_or(ports, "web", kMailpitWebPort)) + "/readyz",
                                                200}}};
}

std::vector<EnvVar> MailpitProvider::env_vars(const InstalledService&, const PortMap& ports) const {
    return {{"SMTP_HOST", "127.0.0.1"},
            {"SMTP_PORT", std::to_string(port_or(ports, "smtp", kMailpitSmtpPort))},
            {"SMTP_FROM", kMailpitSender}};
}

} // namespace tolvex::services::providers
