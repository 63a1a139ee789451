#pragma once

// Which installed Node.js runtime a project wants, from the most explicit
// request to the least:
//   0 the caller's override value (the command line's TOLVEX_NODE_VERSION)
//   1 the project's node_version setting
//   2 .node-version in the project directory
//   3 .nvmrc in the project directory
//   4 the app-wide default_node_version setting
//   5 no request: the newest valid installed runtime
// Requests that parse but match no valid runtime, and texts that do not
// parse, are kept so that front ends can explain the choice. Nothing is
// downloaded and no file is changed; the two files are read with blocking
// calls.

#include "core/base/result.hpp"
#include "core/node/error.hpp"
#include "core/node/records.hpp"
#include "core/node/version.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tolvex::projects {
struct ProjectSettings;
} // namespace tolvex::projects

namespace tolvex::settings {
struct AppSettings;
} // namespace tolvex::settings

namespace tolvex::node {

// The newest valid installed runtime that `spec` matches (input order does
// not matter), or none.
std::optional<NodeVersion> resolve_spec_installed(const VersionSpec& spec, const std::vector<InstalledNode>& installed);

// The request in `.node-version`: the whole file, trimmed; none when the
// file is absent or blank. A file that exists but cannot be read (a
// directory, not UTF-8, not a regular file, too large) is IoError.
Result<std::optional<std::string>, NodeError> read_version_file_raw(const std::filesystem::path& project_dir);

// The request in `.nvmrc`: the first line that is neither blank nor a "#"
// comment, cut at its first "#" and trimmed. Errors as above.
Result<std::optional<std::string>, NodeError> read_nvmrc_file_raw(const std::filesystem::path& project_dir);

// The tiered resolution. IoError when a version file cannot be read;
// NoVersionResolved (the project directory) when no valid runtime is
// installed.
Result<NodeResolution, NodeError> resolve_node_version_detailed(const std::filesystem::path& project_dir,
                                                                const std::optional<std::string>& override_value,
                                                                const projects::ProjectSettings& project,
                                                                const settings::AppSettings& app,
                                                                const std::vector<InstalledNode>& installed);

// The resolution without an override, reduced to its version. When the
// newest installed runtime had to decide and a request did not parse, the
// first such text is a VersionParseError; one that a setting holds names the
// setting and the command that mends it (`project_name` is the project's, for
// its node-version setting).
Result<NodeVersion, NodeError> resolve_node_version(const std::filesystem::path& project_dir,
                                                    const projects::ProjectSettings& project,
                                                    const settings::AppSettings& app,
                                                    const std::vector<InstalledNode>& installed,
                                                    std::string_view project_name = "<project>");

} // namespace tolvex::node
