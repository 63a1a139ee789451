#pragma once

// The service manager's view of installed services, as the unit listing
// copies it.

#include "core/base/error.hpp"
#include "core/base/json_fwd.hpp"
#include "core/base/result.hpp"
#include "core/process/types.hpp"
#include "core/settings/pending_restart.hpp"
#include "core/units/id.hpp"

#include <compare>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvex::services {

// Orders free-form version texts newest first: `less` when `a` is the newer.
// Components split at every '.' are compared in step: two unsigned decimal
// numbers that fit 64 bits (optional leading '+') by value, anything else as
// bytes, the larger first; at equal leading components the longer text is
// newer ("1.2.3" before "1.2" before "1"; "9a" before "10"; "" last).
std::weak_ordering compare_versions_desc(std::string_view a, std::string_view b);
// A stable sort under compare_versions_desc.
void sort_versions_desc(std::vector<std::string>& versions);

// Bytes of the regular files of one installed service version, program
// files and data apart. JSON {"binary": n, "data": n}.
struct ServiceDiskUsage {
    std::uint64_t binary = 0;
    std::uint64_t data = 0;

    friend bool operator==(const ServiceDiskUsage&, const ServiceDiskUsage&) = default;
};

template <json::JsonType J>
J to_json(const ServiceDiskUsage& usage);

// The apparent sizes of the regular files below `path`; links, directories
// and special files count zero and links are never followed below the top.
// A top whose metadata cannot be read counts 0; any later error ends the walk
// and is returned (never a partial total). Blocking: run on the blocking pool.
Result<std::uint64_t, IoError> dir_size(const std::filesystem::path& path);
// `binary`: the install directory less the data directory wherever it is met
// inside (compared component by component); `data`: dir_size of the data
// directory. Blocking.
Result<ServiceDiskUsage, IoError> compute_service_disk_usage(const std::filesystem::path& install_dir,
                                                             const std::filesystem::path& data_dir);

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
