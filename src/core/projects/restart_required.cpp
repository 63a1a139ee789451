#include "core/projects/restart_required.hpp"

namespace tolvex::projects {

namespace {

// Inserts the difference when the two rendered sides differ; `render` gives
// the JSON of a set value, an unset one is null.
template <class T, class Render>
void diff_with(PendingMap& out, std::string_view name, const std::optional<T>& running,
               const std::optional<T>& pending, Render render) {
    if (running == pending) {
        return;
    }
    auto side = [&render](const std::optional<T>& v) { return v ? render(*v) : json::Value(nullptr); };
    out.insert_or_assign(std::string(name),
                         pending_restart::FieldDiff{std::string(name), side(running), side(pending)});
}

} // namespace

void diff_field(PendingMap& out, std::string_view name, const std::optional<std::string>& running,
                const std::optional<std::string>& pending) {
    diff_with(out, name, running, pending, [](const std::string& s) { return json::Value(s); });
}

void diff_field(PendingMap& out, std::string_view name, std::optional<bool> running, std::optional<bool> pending) {
    diff_with(out, name, running, pending, [](bool b) { return json::Value(b); });
}

PendingMap restart_required_fields(const ProjectSettings& running, const ProjectSettings& pending) {
    PendingMap out;
    diff_field(out, "node_version", running.node_version, pending.node_version);
    diff_field(out, "custom_subdomain", running.custom_subdomain, pending.custom_subdomain);
    diff_field(out, "selected_environment", running.selected_environment, pending.selected_environment);
    diff_field(out, "custom_dev_command", running.custom_dev_command, pending.custom_dev_command);
    diff_with(out, "package_manager", running.package_manager, pending.package_manager,
              [](frameworks::PackageManager pm) { return json::write<json::Value>(pm); });
    diff_field(out, "upstream_https", running.upstream_https, pending.upstream_https);
    diff_field(out, "host_arg", running.host_arg, pending.host_arg);
    diff_with(out, "services", running.services, pending.services,
              [](const std::vector<services::ServiceSpec>& list) { return json::write<json::Value>(list); });
    diff_with(out, "address_mode", running.address_mode, pending.address_mode,
              [](AddressMode m) { return json::Value(std::string(address_mode_name(m))); });
    diff_with(out, "localhost_port", running.localhost_port, pending.localhost_port,
              [](std::uint16_t port) { return json::Value(port); });
    diff_field(out, "sidecar_enabled", running.sidecar_enabled, pending.sidecar_enabled);
    return out;
}

} // namespace tolvex::projects
