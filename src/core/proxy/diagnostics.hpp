#pragma once

// What the daemon's clients see of the reverse proxy without reading its
// files: one line of the route table, and the binding and configuration
// state. Both are only written, never read back.

#include "core/base/json.hpp"
#include "core/base/time.hpp"
#include "core/proxy/handle.hpp"
#include "core/proxy/route.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace tolvex::proxy {

struct ProxyRouteView {
    std::string hostname;
    // "127.0.0.1:{port}", or "down-page".
    std::string upstream;
    bool tls_upstream = false;

    static ProxyRouteView from_route(const ProxyRoute& route);
};

struct ProxyDiagnostics {
    std::string admin_socket;
    bool http_bound = false;
    bool https_bound = false;
    bool https_enabled = false;
    std::optional<UtcTime> config_applied_at;
    std::optional<UtcTime> last_good_at;
};

// From the actor's snapshot (none when there is no actor or it did not
// answer), the data directory and the settings' HTTPS switch. Reads file
// times only (blocking); cannot fail.
ProxyDiagnostics build_proxy_diagnostics(const std::optional<ProxySnapshot>& snapshot,
                                         const std::filesystem::path& data_dir, bool https_enabled);

// Written field by field in declaration order.
json::OrderedValue to_json(const ProxyRouteView& view);
json::OrderedValue to_json(const ProxyDiagnostics& diagnostics);

} // namespace tolvex::proxy
