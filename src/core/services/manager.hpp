#pragma once

// The service manager's view of installed services, as the unit listing
// copies it.

#include "core/base/json_fwd.hpp"
#include "core/base/result.hpp"
#include "core/units/id.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tolvex::services {

// One environment variable a service exports to linked projects.
// JSON {"key": text, "value": text}, both required.
struct EnvVar {
    std::string key;
    std::string value;

    friend bool operator==(const EnvVar&, const EnvVar&) = default;
};

Result<EnvVar, json::DecodeError> decode_json(const json::Value& value, json::Tag<EnvVar>);
template <json::JsonType J>
J to_json(const EnvVar& var);

// One installed service version, running or not.
struct RunningServiceInfo {
    std::string name;
    std::string display_name;
    std::string version;
    // The version as the service kind presents it to users.
    std::string version_display;
    // "{name}@{version}".
    std::string service_ref;
    // Whether this is the default version of its service name.
    bool is_default = false;
    // Port role name -> port.
    std::map<std::string, std::uint16_t> ports;
    bool auto_start = false;
    std::optional<std::string> connection_string;
    std::vector<EnvVar> env_vars;
    std::optional<std::string> web_ui_url;
    // The id of the service's unit.
    units::UnitId resolved_id;

    friend bool operator==(const RunningServiceInfo&, const RunningServiceInfo&) = default;
};

// {"id", "name", "display_name", "version", "version_display",
// "service_ref", "is_default", "ports", "auto_start", "connection_string",
// "env_vars", "web_ui_url"} in the wire order (a none as null); the
// manager tracks no process state, directories, pending changes or running
// ports yet, so their keys are not written.
template <json::JsonType J>
J to_json(const RunningServiceInfo& info);

} // namespace tolvex::services
