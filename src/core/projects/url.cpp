#include "core/projects/url.hpp"

#include <fmt/format.h>

namespace tolvex::projects {

std::string project_address(const ProjectSettings& settings, std::string_view subdomain, const AddressFacts& facts) {
    if (!facts.proxy_serving) {
        if (!facts.running) {
            return {};
        }
        return fmt::format("{}://localhost:{}", facts.running->tls ? "https" : "http", facts.running->serving_port);
    }
    const auto pinned = facts.running ? facts.running->localhost_port : std::nullopt;
    const auto port = pinned ? pinned : settings.localhost_port;
    if (is_localhost_mode(settings.address_mode) && port) {
        const char* scheme = settings.address_mode == AddressMode::LocalhostTls ? "https" : "http";
        return fmt::format("{}://localhost:{}", scheme, *port);
    }
    return fmt::format("{}://{}.{}", facts.https ? "https" : "http", subdomain, facts.tld);
}

} // namespace tolvex::projects
