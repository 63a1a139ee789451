#pragma once

// An npm-distributed tool as an artifact (Tool {name, version, runtime}): it
// runs on a Node.js runtime artifact and is installed with that runtime's own
// npm. The download fetches no package: it decides which published package
// and version will be installed and how it will run here (the install
// shape), and stages that decision as a small JSON file beside the install
// directory. The install reads the shape back and hands it to the npm tool
// installer, which proves the result runs before it records it.

#include "core/artifacts/providers/contracts.hpp"
#include "core/environment/store.hpp"
#include "core/node/manager.hpp"
#include "core/npm/record.hpp"
#include "core/runtime/blocking_fwd.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace tolvex::artifacts::providers {

inline constexpr std::uint64_t kNpmToolExpectedBytes = 100ULL * 1024 * 1024;

// What the tool providers reach: the runtime manager (which runtimes are
// installed), the captured login-shell environment npm runs in, the pool the
// registry fetches and file work run on, and the npm registry shared with
// the installer (tests give a loopback one).
struct NpmToolSource {
    node::NodeManager node;
    std::shared_ptr<environment::EnvironmentStore> environment;
    rt::BlockingPool* pool = nullptr;
    std::string registry_base;
};

class NpmToolDownloadProvider final : public DownloadProvider {
public:
    NpmToolDownloadProvider(rt::BlockingPool& pool, std::string registry_base)
        : pool_(&pool), registry_base_(std::move(registry_base)) {}

    // The package with its first character upper-cased, then the version:
    // "Wrangler 3.80.0".
    std::string display_name(const ArtifactKind& kind) const override;
    // Resolves the exact version for the runtime and stages its install
    // shape; nothing is fetched but the package documents.
    rt::Awaitable<Result<DownloadOutcome, units::UnitFailure>> download(const ArtifactKind& kind,
                                                                        const ArtifactLayout& layout,
                                                                        ArtifactProgress& progress) const override;
    rt::Awaitable<std::optional<std::uint64_t>> expected_artifact_bytes(const ArtifactKind& kind) const override;

private:
    rt::BlockingPool* pool_;
    std::string registry_base_;
};

class NpmToolInstallProvider final : public InstallProvider {
public:
    NpmToolInstallProvider(node::NodeManager node, std::shared_ptr<environment::EnvironmentStore> environment,
                           rt::BlockingPool& pool)
        : node_(std::move(node)), environment_(std::move(environment)), pool_(&pool) {}

    std::string display_name(const ArtifactKind& kind) const override;
    // Installs the staged shape with the runtime's npm; the shape file is
    // removed only after success.
    rt::Awaitable<ProviderResult> install(const ArtifactKind& kind, DownloadOutcome outcome,
                                          const ArtifactLayout& layout, ArtifactProgress& progress) const override;
    // BinaryMissing unless the recorded program (or, without a record,
    // node_modules/.bin/<package>) is there.
    rt::Awaitable<ProviderResult> verify_installed(const ArtifactKind& kind,
                                                   const ArtifactLayout& layout) const override;

private:
    node::NodeManager node_;
    std::shared_ptr<environment::EnvironmentStore> environment_;
    rt::BlockingPool* pool_;
};

// "<parent of install_dir>/.<its last component>.shape.json" ("install" for a
// last component that is missing or not UTF-8; `install_dir` itself as the
// directory when it has no parent).
std::filesystem::path npm_tool_shape_path(const std::filesystem::path& install_dir);

// The installer's errors as unit failures: InstallFailed in the phase
// "npm-install", with npm's exit status and its output when npm itself
// failed, else the error's text.
units::UnitFailure map_npm_install_error(const npm::InstallError& error);

} // namespace tolvex::artifacts::providers
