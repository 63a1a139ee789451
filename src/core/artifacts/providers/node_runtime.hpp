#pragma once

// A Node.js runtime as an artifact (Runtime {Node, "v{major}.{minor}.{patch}"}):
// the providers translate between the artifact contracts and the Node.js
// runtime manager, which resolves, downloads, verifies and unpacks releases.

#include "core/artifacts/providers/contracts.hpp"
#include "core/node/error.hpp"
#include "core/node/manager.hpp"
#include "core/runtime/blocking_fwd.hpp"

#include <optional>
#include <string>

namespace tolvex::artifacts::providers {

inline constexpr std::uint64_t kNodeExpectedBytes = 150ULL * 1024 * 1024;

// The daemon's runtime manager and the pool its blocking work runs on.
struct NodeSource {
    node::NodeManager manager;
    rt::BlockingPool* pool = nullptr;
};

class NodeDownloadProvider final : public DownloadProvider {
public:
    NodeDownloadProvider(node::NodeManager manager, rt::BlockingPool& pool)
        : manager_(std::move(manager)), pool_(&pool) {}

    // "Node {version}".
    std::string display_name(const ArtifactKind& kind) const override;
    rt::Awaitable<Result<DownloadOutcome, units::UnitFailure>> download(const ArtifactKind& kind,
                                                                        const ArtifactLayout& layout,
                                                                        ArtifactProgress& progress) const override;
    // The newest release of the same major that is newer, without its "v".
    rt::Awaitable<Result<std::optional<std::string>, units::UnitFailure>>
    check_for_update(const ArtifactKind& kind) const override;
    rt::Awaitable<std::optional<std::uint64_t>> expected_artifact_bytes(const ArtifactKind& kind) const override;

private:
    node::NodeManager manager_;
    rt::BlockingPool* pool_;
};

class NodeInstallProvider final : public InstallProvider {
public:
    NodeInstallProvider(node::NodeManager manager, rt::BlockingPool& pool)
        : manager_(std::move(manager)), pool_(&pool) {}

    std::string display_name(const ArtifactKind& kind) const override;
    // The manager's runtimes directory joined with the version text.
    std::filesystem::path install_path(const ArtifactLayout& layout, const ArtifactKind& kind) const override;
    rt::Awaitable<ProviderResult> install(const ArtifactKind& kind, DownloadOutcome outcome,
                                          const ArtifactLayout& layout, ArtifactProgress& progress) const override;
    // BinaryMissing unless bin/node is there.
    rt::Awaitable<ProviderResult> verify_installed(const ArtifactKind& kind,
                                                   const ArtifactLayout& layout) const override;

private:
    node::NodeManager manager_;
    rt::BlockingPool* pool_;
};

// The manager's errors as unit failures (no remediations); `url` names the
// request a download error belongs to.
units::UnitFailure map_node_error(const node::NodeError& error, std::optional<std::string> url);

// The manager's progress contract over an artifact progress sink.
node::DownloadProgress node_progress_adapter(ArtifactProgress& progress);

} // namespace tolvex::artifacts::providers
