#pragma once

// The one address shown for a project.

#include "core/projects/registry.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvex::projects {

// A localhost mode with a known port (the override, else the settings'
// port): "http(s)://localhost:{port}", https for LocalhostTls. Otherwise
// "{scheme}://{subdomain}.{tld}" with https when the proxy serves it.
std::string compute_display_url(const ProjectSettings& settings, std::string_view subdomain, bool https,
                                std::string_view tld, std::optional<std::uint16_t> port_override);

} // namespace tolvex::projects
