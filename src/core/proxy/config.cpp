#include "core/platform/instructions.hpp"
#include "core/proxy/config.hpp"

#include "core/base/utf8.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvex::proxy {

namespace {

constexpr const char* kHttpListener = "fd/3";
constexpr const char* kHttpsListener = "fd/4";

std::string loopback(std::uint16_t port) {
    return fmt::format("127.0.0.1:{}", port);
}

std::string admin_address(const std::filesystem::path& socket) {
    return fmt::format("unix/{}|0600", socket.string());
}

// The admin endpoint on its Unix socket. Caddy checks the Host header of
// admin requests even there: our own client sends none, and `curl
// --unix-socket ... http://localhost/` (what `tolvex doctor` and users run)
// sends "localhost"; both are allowed.
json::Value admin_object(const std::filesystem::path& socket) {
    return json::Value{{"listen", admin_address(socket)}, {"origins", json::Value::array({"", "localhost"})}};
}

json::Value host_matcher(std::vector<std::string> hosts) {
    return json::Value::array({json::Value{{"host", std::move(hosts)}}});
}

json::Value error_routes(json::Value handler) {
    return json::Value{{"routes", json::Value::array({json::Value{{"handle", json::Value::array({std::move(handler)})}}})}};
}

} // namespace

std::string AdminTransport::display_label() const {
    return "unix:" + socket_path_.string();
}

Result<bool, IoError> AdminTransport::remove_stale_socket() const {
    struct stat st {};
    if (::lstat(socket_path_.c_str(), &st) != 0) {
        if (errno == ENOENT) {
            return false;
        }
        return Err(IoError::last_os_error());
    }
    if (!S_ISSOCK(st.st_mode)) {
        return false;
    }
    if (::unlink(socket_path_.c_str()) != 0) {
        return Err(IoError::last_os_error());
    }
    return true;
}

CaddyListenerMode listener_mode_for_version(std::string_view version_output) {
    std::string_view text = version_output;
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n')) {
        text.remove_prefix(1);
    }
    if (!text.empty() && text.front() == 'v') {
        text.remove_prefix(1);
    }
    unsigned major = 0;
    unsigned minor = 0;
    const char* const end = text.data() + text.size();
    auto [p, ec] = std::from_chars(text.data(), end, major);
    if (ec != std::errc() || p == end || *p != '.') {
        return CaddyListenerMode::SelfBind;
    }
    auto [q, ec2] = std::from_chars(p + 1, end, minor);
    if (ec2 != std::errc() || q == p + 1) {
        return CaddyListenerMode::SelfBind;
    }
    return major > 2 || (major == 2 && minor >= 9) ? CaddyListenerMode::Inherited : CaddyListenerMode::SelfBind;
}

json::Value CaddyHandler::to_json() const {
    json::Value handler{
        {"handler", "reverse_proxy"},
        {"upstreams", json::Value::array({json::Value{{"dial", loopback(port)}}})},
        {"load_balancing", json::Value{{"selection_policy", json::Value{{"policy", "first"}}}, {"retries", 1}}},
    };
    if (tls_upstream) {
        // The dev server's own certificate is self-made; it is not verified.
        handler["transport"] = json::Value{{"protocol", "http"}, {"tls", json::Value{{"insecure_skip_verify", true}}}};
    }
    return handler;
}

CaddyHandler live_handler(std::uint16_t port, bool tls_upstream) {
    return CaddyHandler{port, tls_upstream};
}

const std::string& offline_page_html() {
    static const std::string page =
        "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
        "<title>Tolvex isn't running</title><style>"
        "html,body{height:100%;margin:0}"
        "body{display:grid;place-items:center;background:#f4efe4;color:#2b2b2b;font-family:ui-monospace,"
        "\"SF Mono\",Menlo,monospace;padding:24px}"
        ".c{max-width:460px;background:#fbf8f1;border:1px solid #e3dccb;border-radius:14px;padding:28px 30px}"
        "h1{font-size:20px;margin:0 0 8px;font-weight:600}"
        "p{color:#6f6655;margin:0;line-height:1.5}"
        "</style></head><body><div class=\"c\"><h1>Tolvex isn't running</h1>"
        "<p>The Tolvex daemon is offline, so this project's dev server can't be reached. "
        + std::string(platform::instructions().daemon_offline_page) + "</p></div></body></html>";
    return page;
}

json::Value fallback_subroute_inner(const FallbackTarget& target, const std::optional<Uuid>& project_id) {
    json::Value set{
        {"X-Tolvex-Fallback-Token", json::Value::array({target.token})},
        {"X-Tolvex-Original-Host", json::Value::array({"{http.request.host}"})},
    };
    if (project_id) {
        set["X-Tolvex-Project-Id"] = json::Value::array({project_id->to_string()});
    }
    json::Value forward{
        {"handler", "reverse_proxy"},
        {"upstreams", json::Value::array({json::Value{{"dial", loopback(target.port)}}})},
        {"headers", json::Value{{"request", json::Value{{"set", std::move(set)}}}}},
    };
    json::Value offline{
        {"handler", "static_response"},
        {"status_code", 503},
        {"headers", json::Value{{"Content-Type", json::Value::array({"text/html; charset=utf-8"})}}},
        {"body", offline_page_html()},
    };
    return json::Value{
        {"handler", "subroute"},
        {"routes", json::Value::array({json::Value{{"handle", json::Value::array({std::move(forward)})}}})},
        {"errors", error_routes(std::move(offline))},
    };
}

json::Value generate_caddy_config(const std::vector<ProxyRoute>& routes, const std::filesystem::path& admin_socket,
                                  bool https_enabled, const std::filesystem::path& storage_root,
                                  const std::optional<FallbackTarget>& fallback) {
    json::Value main_routes = json::Value::array();
    for (const ProxyRoute& route : routes) {
        if (!route.host_route) {
            continue;
        }
        if (route.upstream_port) {
            main_routes.push_back(json::Value{
                {"match", host_matcher({route.hostname()})},
                {"handle", json::Value::array({live_handler(*route.upstream_port, route.tls_upstream).to_json()})},
            });
        } else if (fallback) {
            main_routes.push_back(json::Value{
                {"match", host_matcher({route.hostname()})},
                {"handle", json::Value::array({fallback_subroute_inner(*fallback, std::nullopt)})},
            });
        }
    }

    json::Value servers = json::Value::object();
    json::Value main_server{{"routes", std::move(main_routes)}};
    if (https_enabled) {
        main_server["listen"] = json::Value::array({kHttpsListener});
        main_server["protocols"] = json::Value::array({"h1", "h2"});
        main_server["automatic_https"] = json::Value{{"disable_redirects", true}};
        json::Value redirect{
            {"handler", "static_response"},
            {"status_code", 308},
            {"headers",
             json::Value{{"Location", json::Value::array({"https://{http.request.host}{http.request.uri}"})}}},
        };
        servers["tolvex_http"] = json::Value{
            {"listen", json::Value::array({kHttpListener})},
            {"automatic_https", json::Value{{"disable", true}}},
            {"routes", json::Value::array({json::Value{{"handle", json::Value::array({std::move(redirect)})}}})},
        };
    } else {
        main_server["listen"] = json::Value::array({kHttpListener});
        main_server["automatic_https"] = json::Value{{"disable", true}};
    }
    if (fallback) {
        main_server["errors"] = error_routes(fallback_subroute_inner(*fallback, std::nullopt));
    }
    servers["tolvex"] = std::move(main_server);

    bool any_localhost_tls = false;
    for (const ProxyRoute& route : routes) {
        if (!route.localhost_tls) {
            continue;
        }
        any_localhost_tls = any_localhost_tls || *route.localhost_tls;
        json::Value handler;
        if (route.upstream_port) {
            handler = live_handler(*route.upstream_port, route.tls_upstream).to_json();
        } else if (fallback) {
            handler = fallback_subroute_inner(*fallback, route.project_id);
        } else {
            continue;
        }
        json::Value server_route{{"handle", json::Value::array({std::move(handler)})}};
        if (*route.localhost_tls) {
            server_route["match"] = host_matcher({"localhost", "127.0.0.1"});
        }
        json::Value server{
            {"listen", json::Value::array({loopback(route.localhost_port)})},
            {"protocols", json::Value::array({"h1", "h2"})},
            {"routes", json::Value::array({std::move(server_route)})},
            {"automatic_https", *route.localhost_tls ? json::Value{{"disable_redirects", true}}
                                                     : json::Value{{"disable", true}}},
        };
        if (fallback) {
            server["errors"] = error_routes(fallback_subroute_inner(*fallback, route.project_id));
        }
        servers["tolvex_localhost_" + route.project_id.to_string()] = std::move(server);
    }

    json::Value apps{{"http", json::Value{{"servers", std::move(servers)}}}};
    if (https_enabled || any_localhost_tls) {
        apps["tls"] = json::Value{
            {"automation",
             json::Value{{"policies",
                          json::Value::array({json::Value{
                              {"issuers", json::Value::array({json::Value{{"module", "internal"}}})}}})}}}};
        // The proxy never installs its root into a trust store itself.
        apps["pki"] = json::Value{{"certificate_authorities",
                                   json::Value{{"local", json::Value{
                                                             {"name", "Tolvex Local CA"},
                                                             {"root_common_name", "Tolvex Local CA"},
                                                             {"intermediate_common_name", "Tolvex Local CA - Intermediate"},
                                                             {"install_trust", false},
                                                         }}}}};
    }
    return json::Value{
        {"admin", admin_object(admin_socket)},
        {"storage", json::Value{{"module", "file_system"}, {"root", lossy_path(storage_root)}}},
        {"apps", std::move(apps)},
    };
}

json::Value generate_bootstrap_caddy_config(const AdminTransport& admin, bool https_enabled) {
    json::Value server{
        {"listen", https_enabled ? json::Value::array({kHttpsListener, kHttpListener})
                                 : json::Value::array({kHttpListener})},
        {"automatic_https", json::Value{{"disable", true}}},
    };
    if (https_enabled) {
        server["protocols"] = json::Value::array({"h1", "h2"});
    }
    return json::Value{
        {"admin", admin_object(admin.socket_path())},
        {"apps", json::Value{{"http", json::Value{{"servers", json::Value{{"bootstrap", std::move(server)}}}}}}},
    };
}

json::Value adapt_for_listener_mode(json::Value document, CaddyListenerMode mode) {
    if (mode == CaddyListenerMode::Inherited) {
        return document;
    }
    if (auto admin = document.find("admin"); admin != document.end() && admin->is_object()) {
        if (auto listen = admin->find("listen"); listen != admin->end() && listen->is_string()) {
            std::string address = listen->get<std::string>();
            constexpr std::string_view suffix = "|0600";
            if (address.size() >= suffix.size() && address.ends_with(suffix)) {
                address.resize(address.size() - suffix.size());
            }
            *listen = address;
        }
    }
    auto apps = document.find("apps");
    if (apps == document.end() || !apps->is_object()) {
        return document;
    }
    auto http = apps->find("http");
    if (http == apps->end() || !http->is_object()) {
        return document;
    }
    auto servers = http->find("servers");
    if (servers == http->end() || !servers->is_object()) {
        return document;
    }
    for (auto& server : servers->items()) {
        auto listen = server.value().find("listen");
        if (listen == server.value().end() || !listen->is_array()) {
            continue;
        }
        for (auto& address : *listen) {
            if (address == kHttpListener) {
                address = ":80";
            } else if (address == kHttpsListener) {
                address = ":443";
            }
        }
    }
    return document;
}

} // namespace tolvex::proxy
