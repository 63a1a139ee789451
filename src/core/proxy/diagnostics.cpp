#include "core/proxy/diagnostics.hpp"

#include "core/proxy/config.hpp"
#include "core/proxy/files.hpp"

namespace tolvex::proxy {

ProxyRouteView ProxyRouteView::from_route(const ProxyRoute& route) {
    return ProxyRouteView{
        .hostname = route.hostname(),
        .upstream = route.upstream_address().value_or("down-page"),
        .tls_upstream = route.tls_upstream && route.upstream_port.has_value(),
    };
}

ProxyDiagnostics build_proxy_diagnostics(const std::optional<ProxySnapshot>& snapshot,
                                         const std::filesystem::path& data_dir, bool https_enabled) {
    const std::filesystem::path proxy_dir = data_dir / "caddy";
    ProxyDiagnostics out;
    bool bound = false;
    if (snapshot) {
        out.admin_socket = AdminTransport(snapshot->admin_socket).display_label();
        bound = snapshot->process_state == process::ProcessState::Running;
    } else {
        out.admin_socket = AdminTransport(proxy_dir / kAdminSocketFile).display_label();
    }
    out.config_applied_at = file_mtime(proxy_dir / kDesiredConfigFile);
    out.last_good_at = read_last_good_mtime(proxy_dir);
    out.http_bound = bound;
    out.https_bound = bound && https_enabled;
    out.https_enabled = https_enabled;
    return out;
}

namespace {

json::OrderedValue optional_time(const std::optional<UtcTime>& time) {
    return time ? json::OrderedValue(time->to_rfc3339()) : json::OrderedValue(nullptr);
}

} // namespace

json::OrderedValue to_json(const ProxyRouteView& view) {
    json::OrderedValue out = json::OrderedValue::object();
    out["hostname"] = view.hostname;
    out["upstream"] = view.upstream;
    out["tls_upstream"] = view.tls_upstream;
    return out;
}

json::OrderedValue to_json(const ProxyDiagnostics& diagnostics) {
    json::OrderedValue out = json::OrderedValue::object();
    out["admin_socket"] = diagnostics.admin_socket;
    out["http_bound"] = diagnostics.http_bound;
    out["https_bound"] = diagnostics.https_bound;
    out["https_enabled"] = diagnostics.https_enabled;
    out["config_applied_at"] = optional_time(diagnostics.config_applied_at);
    out["last_good_at"] = optional_time(diagnostics.last_good_at);
    return out;
}

} // namespace tolvex::proxy
