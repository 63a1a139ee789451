#include "core/projects/url.hpp"

#include <fmt/format.h>

namespace tolvex::projects {

std::string compute_display_url(const ProjectSettings& settings, std::string_view subdomain, bool https,
                                std::string_view tld, std::optional<std::uint16_t> port_override) {
    const auto port = port_override ? port_override : settings.localhost_port;
    if (is_localhost_mode(settings.address_mode) && port) {
        const char* scheme = settings.address_mode == AddressMode::LocalhostTls ? "https" : "http";
        return fmt::format("{}://localhost:{}", scheme, *port);
    }
    return fmt::format("{}://{}.{}", https ? "https" : "http", subdomain, tld);
}

} // namespace tolvex::projects
