/*
 * Writes a RunningServiceInfo as JSON and reads it back. The two directions share nothing but the
 * key names, so a field added to one has to be added to the other under the same key. Reading
 * checks the document against a table of fields, then fills in a missing id from the name and
 * version, which the table guarantees to be there.
 */
#include "core/services/runtime/running_service.hpp"

#include "core/base/json.hpp"
#include "core/services/registry.hpp"

namespace tolvex::services {

template <json::JsonType J>
J to_json(const RunningServiceInfo& info) {
    J out = J::object();
    out["id"] = info.resolved_id.to_string();
    out["name"] = info.name;
    out["display_name"] = info.display_name;
    out["version"] = info.version;
    out["version_display"] = info.version_display;
    out["service_ref"] = info.service_ref;
    out["is_default"] = info.is_default;
    out["ports"] = json::write<J>(info.ports);
    out["state"] = json::write<J>(info.state);
    out["auto_start"] = info.auto_start;
    out["connection_string"] = json::write<J>(info.connection_string);
    out["env_vars"] = json::write<J>(info.env_vars);
    out["web_ui_url"] = json::write<J>(info.web_ui_url);
    out["data_dir"] = info.data_dir;
    out["install_dir"] = info.install_dir;
    out["used_by_projects"] = json::write<J>(info.used_by_projects);
    out["pending_restart"] = json::write<J>(info.pending_restart);
    // Differs from "ports" while a port change waits for a restart: after an edit from 9000 to
    // 9001 on a running service, "ports" says 9001 and this says 9000, the port
    // running_services_info also passes on for the connection string.
    out["running_ports"] = json::write<J>(info.running_ports);
    return out;
}

Result<RunningServiceInfo, json::DecodeError> decode_json(const json::Value& value, json::Tag<RunningServiceInfo>) {
    // Built once, on the first call, and only read afterwards. A new key entered as required makes
    // documents written without it fail to decode; defaulted or optional ones still load.
    static const auto record = json::Record<RunningServiceInfo>("RunningServiceInfo")
                                   .defaulted("id", &RunningServiceInfo::resolved_id)
                                   .required("name", &RunningServiceInfo::name)
                                   .required("display_name", &RunningServiceInfo::display_name)
                                   .required("version", &RunningServiceInfo::version)
                                   .defaulted("version_display", &RunningServiceInfo::version_display)
                                   .required("service_ref", &RunningServiceInfo::service_ref)
                                   .required("is_default", &RunningServiceInfo::is_default)
                                   .required("ports", &RunningServiceInfo::ports)
                                   .required("state", &RunningServiceInfo::state)
                                   .required("auto_start", &RunningServiceInfo::auto_start)
                                   .optional("connection_string", &RunningServiceInfo::connection_string)
                                   .required("env_vars", &RunningServiceInfo::env_vars)
                                   .optional("web_ui_url", &RunningServiceInfo::web_ui_url)
                                   .required("data_dir", &RunningServiceInfo::data_dir)
                                   .required("install_dir", &RunningServiceInfo::install_dir)
                                   .defaulted("used_by_projects", &RunningServiceInfo::used_by_projects)
                                   .defaulted("pending_restart", &RunningServiceInfo::pending_restart)
                                   .optional("running_ports", &RunningServiceInfo::running_ports);
    auto info = record.read(value);
    // A nil id written out in the document is replaced just like an absent one. A failed read
    // skips this and returns its error unchanged.
    if (info && info->resolved_id.is_nil()) {
        info->resolved_id = service_uuid(info->name, info->version);
    }
    return info;
}

// The template's body is visible only in this source file, so another JSON type needs its own line
// here or its callers fail to link.
template json::Value to_json<json::Value>(const RunningServiceInfo&);
template json::OrderedValue to_json<json::OrderedValue>(const RunningServiceInfo&);

} // namespace tolvex::services
