#pragma once

// One route of the reverse proxy: a project's host name and where requests
// for it go, and the in-daemon fallback server that answers for projects
// whose dev server is not running.

#include "core/base/uuid.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace tolvex::proxy {

struct ProxyRoute {
    // The host label; the host name is "{name}.{tld}".
    std::string name;
    std::string tld;
    // The running dev server's port on 127.0.0.1; absent while the project
    // is not serving, and its host answers with the down page.
    std::optional<std::uint16_t> upstream_port;
    // The dev server speaks HTTPS (only meaningful with an upstream port).
    bool tls_upstream = false;
    Uuid project_id;
    // The project's own listener on 127.0.0.1 (only meaningful when
    // localhost_tls is present).
    std::uint16_t localhost_port = 0;
    // Absent: no listener of its own; false: plain HTTP; true: HTTPS with a
    // certificate of the local certificate authority.
    std::optional<bool> localhost_tls;
    // The host name is routed on the main server.
    bool host_route = true;
    // The project's name, as its commands take it (empty where unknown).
    std::string project_name;

    // "{name}.{tld}".
    std::string hostname() const { return name + "." + tld; }
    // "127.0.0.1:{port}", or nothing without an upstream port.
    std::optional<std::string> upstream_address() const {
        if (!upstream_port) {
            return std::nullopt;
        }
        return "127.0.0.1:" + std::to_string(*upstream_port);
    }

    friend bool operator==(const ProxyRoute&, const ProxyRoute&) = default;
};

// Where the fallback server listens on 127.0.0.1, and the token the proxy
// must present to it.
struct FallbackTarget {
    std::string token;
    std::uint16_t port = 0;
    friend bool operator==(const FallbackTarget&, const FallbackTarget&) = default;
};

// How Caddy gets its listening sockets. Caddy 2.9 and newer takes the
// descriptors the daemon hands it ("fd/3", "fd/4"); older releases cannot, so
// they bind ":80" and ":443" themselves.
enum class CaddyListenerMode : std::uint8_t { Inherited, SelfBind };

} // namespace tolvex::proxy
