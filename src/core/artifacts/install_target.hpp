#pragma once

// What a client asks the daemon to install: a Node.js runtime by a version
// request, or a service of the catalog by name and optional version.

#include <optional>
#include <string>
#include <variant>

namespace tolvex::artifacts {

struct NodeInstallParams {
    // A full version, a major or major.minor prefix, or "lts".
    std::string version;
};

struct ServiceInstallParams {
    // The exact catalog name.
    std::string name;
    // Absent or empty: the catalog's default version.
    std::optional<std::string> version;
};

using InstallParams = std::variant<NodeInstallParams, ServiceInstallParams>;

} // namespace tolvex::artifacts
