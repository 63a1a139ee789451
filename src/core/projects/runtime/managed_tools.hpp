#pragma once

// The managed npm-tool installer as the supplies of a project start use it:
// which version of a tool to install for a runtime, whether an install is
// already in place, and the install itself. The daemon's installer is
// NpmToolInstaller (npm_tools.hpp); ManagedToolsUnavailable reports every
// tool as absent and not installable.

#include "core/base/result.hpp"
#include "core/node/records.hpp"
#include "core/pm/pm.hpp"
#include "core/runtime/executor.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tolvex::projects {

// Reports the steps of a long operation to whoever asked for it; reporting
// never fails the operation.
class ProgressReporter {
public:
    virtual ~ProgressReporter() = default;
    virtual rt::Awaitable<void> report(std::string message) = 0;
};

// Drops every message (the project unit controller's starts).
class SilentProgress final : public ProgressReporter {
public:
    rt::Awaitable<void> report(std::string) override { co_return; }
};

// Why no version of a tool can be installed.
struct ToolNotInstallable {
    // For the user ("Tolvex could not reach the npm registry").
    std::string message;
    // The reason's debug form ("RegistryUnreachable",
    // "NoSuchVersion { want: \"^4\", candidates: [\"yarn\"] }").
    std::string debug;
};

// Why an install failed.
struct ToolInstallError {
    // The error's own display text.
    std::string display;
    // npm itself failed: its exit code when it had one, and its output.
    bool npm_failed = false;
    std::optional<int> npm_exit_code;
    std::string npm_output;
};

class ManagedToolInstaller {
public:
    virtual ~ManagedToolInstaller() = default;

    // The version of `tool` to install from the npm packages `candidates`
    // (in order) for a runtime of `node`, satisfying `want`; or why none can
    // be installed.
    virtual rt::Awaitable<Result<std::string, ToolNotInstallable>> resolve_version(std::string tool,
                                                                                   std::vector<std::string> candidates,
                                                                                   node::NodeVersion node,
                                                                                   pm::VersionWant want) = 0;
    // Whether `dir` holds a finished install (its install record).
    virtual bool has_install(const std::filesystem::path& dir) const = 0;
    // Installs `tool` at `version` into `dir`, running the runtime's npm with
    // `env`.
    virtual rt::Awaitable<Result<void, ToolInstallError>> install(const node::InstalledNode& node,
                                                             std::map<std::string, std::string> env, std::string tool,
                                                             std::string version, std::filesystem::path dir,
                                                             ProgressReporter& progress) = 0;
};

// Nothing is installed and nothing can be.
class ManagedToolsUnavailable final : public ManagedToolInstaller {
public:
    rt::Awaitable<Result<std::string, ToolNotInstallable>> resolve_version(std::string tool, std::vector<std::string>,
                                                                           node::NodeVersion, pm::VersionWant) override;
    bool has_install(const std::filesystem::path&) const override { return false; }
    rt::Awaitable<Result<void, ToolInstallError>> install(const node::InstalledNode&, std::map<std::string, std::string>,
                                                          std::string tool, std::string, std::filesystem::path,
                                                          ProgressReporter&) override;
};

} // namespace tolvex::projects
