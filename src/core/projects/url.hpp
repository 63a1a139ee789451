#pragma once

// The one address shown for a project: where its requests go.

#include "core/projects/registry.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvex::projects {

// What decides a project's address.
struct AddressFacts {
    // HTTPS is on for the names under the TLD.
    bool https = false;
    std::string tld;
    // The reverse proxy (the system install's) runs now, serving the names
    // under the TLD and the ports of the localhost address modes. Installed
    // but stopped (no `up` yet, or stopped since) it serves nothing.
    bool proxy_serving = false;
    // While the dev server runs: the port its requests reach it on (the
    // capture listener's while capture is active, else the dev server's
    // own), whether that port speaks TLS, and the localhost port pinned at
    // its start.
    struct Running {
        std::uint16_t serving_port = 0;
        bool tls = false;
        std::optional<std::uint16_t> localhost_port;

        friend bool operator==(const Running&, const Running&) = default;
    };
    std::optional<Running> running;

    friend bool operator==(const AddressFacts&, const AddressFacts&) = default;
};

// While the reverse proxy runs: in a localhost address mode with a known
// port (the one pinned for the running project, else the settings' port)
// "http(s)://localhost:{port}", https for LocalhostTls; otherwise
// "{scheme}://{subdomain}.{tld}", https when enabled. While it does not run
// (or there is none) nothing serves those: the running project's serving
// port, "http(s)://localhost:{port}", and "" while it does not run.
std::string project_address(const ProjectSettings& settings, std::string_view subdomain, const AddressFacts& facts);

} // namespace tolvex::projects
