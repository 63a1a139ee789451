#pragma once

// The reverse proxy's configuration document: the whole JSON value Caddy
// runs, built from the route list, the minimal document Caddy is started
// with, and the admin endpoint both name. Plain functions without state.

#include "core/base/error.hpp"
#include "core/base/json.hpp"
#include "core/base/result.hpp"
#include "core/base/uuid.hpp"
#include "core/proxy/route.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tolvex::proxy {

// The admin API's Unix socket (for the runtime always `<proxy dir>/admin.sock`).
class AdminTransport {
public:
    explicit AdminTransport(std::filesystem::path socket_path) : socket_path_(std::move(socket_path)) {}

    const std::filesystem::path& socket_path() const noexcept { return socket_path_; }
    // "unix:{path}".
    std::string display_label() const;
    // Removes a socket left behind by a proxy that died: true when one was
    // removed; false when nothing is there or something that is not a socket
    // (left alone). Links are not followed. Blocking.
    Result<bool, IoError> remove_stale_socket() const;

private:
    std::filesystem::path socket_path_;
};

// The mode for the output of `caddy version` ("v2.9.1 h1:…", "2.6.2"):
// Inherited from 2.9.0 on, SelfBind for anything older or unreadable.
CaddyListenerMode listener_mode_for_version(std::string_view version_output);

// One reverse_proxy handler of a running dev server.
struct CaddyHandler {
    std::uint16_t port = 0;
    bool tls_upstream = false;
    // The handler as Caddy reads it.
    json::Value to_json() const;
};

CaddyHandler live_handler(std::uint16_t port, bool tls_upstream);

// A subroute sending the request to the fallback server with its token and
// the original host (and the project id, when given), with the offline page
// for when the fallback server itself is down.
json::Value fallback_subroute_inner(const FallbackTarget& target, const std::optional<Uuid>& project_id);

// The 503 page served when the daemon is not running.
const std::string& offline_page_html();

// The whole document for `routes`. Cannot fail.
json::Value generate_caddy_config(const std::vector<ProxyRoute>& routes, const std::filesystem::path& admin_socket,
                                  bool https_enabled, const std::filesystem::path& storage_root,
                                  const std::optional<FallbackTarget>& fallback);

// The document Caddy is started with: the admin endpoint and one server on
// the listeners, nothing routed.
json::Value generate_bootstrap_caddy_config(const AdminTransport& admin, bool https_enabled);

// `document` as Caddy runs it in `mode`. In SelfBind mode the listeners
// "fd/3" and "fd/4" become ":80" and ":443", and the admin address loses its
// "|0600" suffix (older Caddy would take it as part of the file name; the
// manager sets the socket's mode itself). Inherited mode changes nothing.
json::Value adapt_for_listener_mode(json::Value document, CaddyListenerMode mode);

} // namespace tolvex::proxy
