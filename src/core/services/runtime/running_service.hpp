#pragma once

// The view of one installed service version that requests and listings
// show: what is installed, how to reach it, and the state of its process.

#include "core/base/json_fwd.hpp"
#include "core/base/result.hpp"
#include "core/process/types.hpp"
#include "core/services/manager.hpp"
#include "core/settings/pending_restart.hpp"
#include "core/units/id.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tolvex::services {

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
    // The id of the service's unit (JSON "id"). A record read without an
    // "id" gets the id the registry gives its name and version.
    units::UnitId resolved_id;
    // The running process's state; Stopped without one.
    process::ProcessState state = process::ProcessState::Stopped;
    // Lossy texts, for display only.
    std::string data_dir{};
    std::string install_dir{};
    // Filled by the request handlers.
    std::vector<std::string> used_by_projects{};
    // Sorted by field.
    std::vector<pending_restart::FieldDiff> pending_restart{};
    // The ports the running process was started with.
    std::optional<std::map<std::string, std::uint16_t>> running_ports{};

    friend bool operator==(const RunningServiceInfo&, const RunningServiceInfo&) = default;
};

// Every key, nulls and empty lists included, in this order: "id", "name",
// "display_name", "version", "version_display", "service_ref",
// "is_default", "ports", "state", "auto_start", "connection_string",
// "env_vars", "web_ui_url", "data_dir", "install_dir", "used_by_projects",
// "pending_restart", "running_ports".
template <json::JsonType J>
J to_json(const RunningServiceInfo& info);
// Required: name, display_name, version, service_ref, is_default, ports,
// state, auto_start, env_vars, data_dir, install_dir. Absent "id": the
// service's own id (see resolved_id); other absent keys: empty or null.
Result<RunningServiceInfo, json::DecodeError> decode_json(const json::Value& value, json::Tag<RunningServiceInfo>);

} // namespace tolvex::services
