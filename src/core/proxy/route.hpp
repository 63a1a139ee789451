#pragma once

// One route of the reverse proxy: a project's host name and where requests
// for it go.

#include "core/base/uuid.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace tolvex::proxy {

// How a project is also served on a localhost port.
enum class LocalhostScheme : std::uint8_t { None, Plain, Tls };

struct ProxyRoute {
    // The host label; the host name is "{label}.{tld}".
    std::string label;
    std::string tld;
    // The project is not running: the down page answers.
    bool down_page = false;
    // The upstream speaks TLS.
    bool upstream_tls = false;
    // The upstream port on 127.0.0.1 (not meaningful with the down page).
    std::uint16_t port = 0;
    // Set when the route is served on a localhost port.
    std::optional<Uuid> project_id;
    std::optional<std::uint16_t> localhost_port;
    LocalhostScheme localhost_scheme = LocalhostScheme::None;
    // The host-name route is served (besides a localhost port).
    bool serve_hostname = true;

    friend bool operator==(const ProxyRoute&, const ProxyRoute&) = default;
};

} // namespace tolvex::proxy
