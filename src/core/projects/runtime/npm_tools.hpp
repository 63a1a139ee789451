#pragma once

// The managed npm-tool installer the daemon supplies project starts with:
// versions are chosen from the npm registry's package documents and each
// chosen version is installed with the runtime's own npm into its install
// directory, proved to run and recorded there.

#include "core/npm/shape.hpp"
#include "core/projects/runtime/managed_tools.hpp"
#include "core/runtime/blocking_fwd.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

namespace tolvex::projects {

class NpmToolInstaller final : public ManagedToolInstaller {
public:
    // Documents come from `registry_base`; `pool` runs the fetches and the
    // blocking file work and must outlive the installer.
    NpmToolInstaller(rt::BlockingPool& pool, std::string registry_base);

    // Chooses the package, version and shape; the shape is kept for the
    // install of that version that follows.
    rt::Awaitable<Result<std::string, ToolNotInstallable>> resolve_version(std::string tool,
                                                                           std::vector<std::string> candidates,
                                                                           node::NodeVersion node,
                                                                           pm::VersionWant want) override;
    // A record whose program exists.
    bool has_install(const std::filesystem::path& dir) const override;
    // Installs the shape resolve_version chose for this tool, version and
    // runtime; a version resolved by nobody before is looked up exactly
    // among the tool's usual packages first.
    rt::Awaitable<Result<void, ToolInstallError>> install(const node::InstalledNode& node,
                                                          std::map<std::string, std::string> env, std::string tool,
                                                          std::string version, std::filesystem::path dir,
                                                          ProgressReporter& progress) override;

private:
    using ShapeKey = std::tuple<std::string, std::string, node::NodeVersion>;

    rt::BlockingPool& pool_;
    std::string registry_base_;
    std::mutex mutex_;
    std::map<ShapeKey, npm::InstallShape> shapes_;
};

// The installer of the daemon's project starts, package-manager installs
// and warm-ups, over the public npm registry; ManagedToolsUnavailable
// without a blocking pool.
std::shared_ptr<ManagedToolInstaller> npm_tool_installer(rt::BlockingPool* pool);

} // namespace tolvex::projects
