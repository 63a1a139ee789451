#pragma once

// The Wrangler copies the system manages, and the catalogue of published
// versions it chooses from.
//
// Layout under the data directory:
//   tools/node/<runtime>/wrangler/<version>/   one copy per Node.js runtime
//                                              ("v{x.y.z}") and Wrangler version
//   wrangler/v<version>/                       older copies, one per version
//   tools/wrangler-catalog.json                the catalogue
// A copy runs through the program its install record (.tolvex-tool.json)
// names, or, without a readable record, node_modules/.bin/wrangler.
//
// Everything here reads the file system directly on every call (no cache),
// with blocking calls, so copies added or removed by a concurrent install are
// seen by the next call. Installing copies belongs to the project start.

#include "core/base/error.hpp"
#include "core/base/result.hpp"
#include "core/wrangler/catalog.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tolvex::wrangler {

class WranglerError {
public:
    struct VersionNotInstalled {
        std::string version;
    };
    struct InstallFailed {
        std::string message;
    };
    struct EntryPointNotFound {
        std::filesystem::path path;
    };
    // The Node.js runtime's error.
    struct NodeError {
        AnyError source;
    };
    // The managed child process's error.
    struct ProcessError {
        AnyError source;
    };
    struct Io {
        IoError source;
    };
    using Kind = std::variant<VersionNotInstalled, InstallFailed, EntryPointNotFound, NodeError, ProcessError, Io>;

    explicit WranglerError(Kind kind) : kind_(std::move(kind)) {
        if (const auto* io = std::get_if<Io>(&kind_)) {
            cause_.emplace(io->source);
        }
    }

    const Kind& kind() const { return kind_; }
    // "wrangler version not installed: {}", "failed to install wrangler: {}",
    // "wrangler entry point not found at: {}", "node error: {}",
    // "process error: {}", "IO error: {}".
    std::string display() const;
    // The wrapped error of the last three kinds.
    const AnyError* cause() const;

private:
    Kind kind_;
    std::optional<AnyError> cause_;
};

// `<dir>/node_modules/.bin/wrangler`: the launcher of a managed copy, and of
// a project's own Wrangler under the directory holding its node_modules.
std::filesystem::path entry_point(const std::filesystem::path& dir);

struct WranglerInstallation {
    // As taken from the directory name.
    std::string version;
    std::filesystem::path path;

    std::filesystem::path entry_point() const { return wrangler::entry_point(path); }
    // With a readable install record, whether the program it names exists;
    // without one, whether node_modules/.bin/wrangler exists. Links are
    // followed (a dangling one does not exist); nothing is run.
    bool is_valid() const;

    friend bool operator==(const WranglerInstallation&, const WranglerInstallation&) = default;
};

class WranglerManager {
public:
    // Creates both roots with their parents when missing and loads the
    // catalogue from the parent of `tools_node_dir` (tools/). Failure: the
    // I/O error of creating a root.
    static Result<WranglerManager, WranglerError> create(std::filesystem::path wrangler_dir,
                                                         std::filesystem::path tools_node_dir);

    // The legacy root (wrangler/) and the tools root (tools/node).
    const std::filesystem::path& wrangler_dir() const { return legacy_root_; }
    const std::filesystem::path& tools_node_dir() const { return tools_root_; }
    // Shared with every clone: a refresh through one is seen by all.
    const WranglerCatalog& catalog() const { return catalog_; }

    // Every valid copy, one per version (the first found stays), in no
    // defined order. A directory that cannot be read ends it with an error;
    // a missing root contributes nothing.
    Result<std::vector<WranglerInstallation>, WranglerError> list_installed() const;
    // The installed versions, newest first; versions that are not semantic
    // versions last, in byte order. Any listing error gives none.
    std::vector<std::string> installed_versions() const;
    // The copy to run for `version`: among the runtimes' copies the one under
    // the newest Node.js runtime (runtime directories whose name is no
    // version rank last), else the legacy copy, when valid.
    std::optional<WranglerInstallation> get_installation(const std::string& version) const;

private:
    WranglerManager(std::filesystem::path legacy_root, std::filesystem::path tools_root, WranglerCatalog catalog)
        : legacy_root_(std::move(legacy_root)), tools_root_(std::move(tools_root)), catalog_(std::move(catalog)) {}

    std::filesystem::path legacy_root_;
    std::filesystem::path tools_root_;
    WranglerCatalog catalog_;
};

} // namespace tolvex::wrangler
