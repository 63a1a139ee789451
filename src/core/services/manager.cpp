#include "core/services/manager.hpp"

#include "core/base/json.hpp"

namespace tolvex::services {

Result<EnvVar, json::DecodeError> decode_json(const json::Value& value, json::Tag<EnvVar>) {
    static const auto record = json::Record<EnvVar>("EnvVar")
                                   .required("key", &EnvVar::key)
                                   .required("value", &EnvVar::value);
    return record.read(value);
}

template <json::JsonType J>
J to_json(const EnvVar& var) {
    J out = J::object();
    out["key"] = var.key;
    out["value"] = var.value;
    return out;
}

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
    out["auto_start"] = info.auto_start;
    out["connection_string"] = json::write<J>(info.connection_string);
    out["env_vars"] = json::write<J>(info.env_vars);
    out["web_ui_url"] = json::write<J>(info.web_ui_url);
    return out;
}

template json::Value to_json<json::Value>(const RunningServiceInfo&);
template json::OrderedValue to_json<json::OrderedValue>(const RunningServiceInfo&);
template json::Value to_json<json::Value>(const EnvVar&);
template json::OrderedValue to_json<json::OrderedValue>(const EnvVar&);

} // namespace tolvex::services
