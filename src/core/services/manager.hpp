#pragma once

// The service manager's view of installed services, as the unit listing
// copies it.

#include "core/base/error.hpp"
#include "core/base/json_fwd.hpp"
#include "core/base/result.hpp"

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

} // namespace tolvex::services
