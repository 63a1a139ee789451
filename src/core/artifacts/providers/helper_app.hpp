#pragma once

// The privileged helper as an artifact (App "helper"), so that it has a
// Download and an Install unit like every other artifact. The helper program
// ships with this build and is put in place by the system installer, not by
// these units: the providers only announce their stages, hand on a fixed
// outcome, and check that the helper's program file exists when its path is
// known.

#include "core/artifacts/providers/contracts.hpp"

#include <filesystem>
#include <memory>
#include <optional>

namespace tolvex::artifacts::providers {

// What both helper providers share; fixed when the registry is built.
struct HelperConfig {
    // The helper's program file, when known.
    std::optional<std::filesystem::path> helper_path;
};

class HelperDownloadProvider final : public DownloadProvider {
public:
    explicit HelperDownloadProvider(std::shared_ptr<const HelperConfig> config) : config_(std::move(config)) {}

    // "System helper".
    std::string display_name(const ArtifactKind& kind) const override;
    // Never fails: {the helper path or "/dev/null", this build's version,
    // already present}.
    rt::Awaitable<Result<DownloadOutcome, units::UnitFailure>> download(const ArtifactKind& kind,
                                                                        const ArtifactLayout& layout,
                                                                        ArtifactProgress& progress) const override;

private:
    std::shared_ptr<const HelperConfig> config_;
};

class HelperInstallProvider final : public InstallProvider {
public:
    explicit HelperInstallProvider(std::shared_ptr<const HelperConfig> config) : config_(std::move(config)) {}

    std::string display_name(const ArtifactKind& kind) const override;
    // The helper path, or "/dev/null" without one.
    std::filesystem::path install_path(const ArtifactLayout& layout, const ArtifactKind& kind) const override;
    // Changes nothing on disk; never fails.
    rt::Awaitable<ProviderResult> install(const ArtifactKind& kind, DownloadOutcome outcome,
                                          const ArtifactLayout& layout, ArtifactProgress& progress) const override;
    // Without a helper path the helper counts as installed; with one,
    // BinaryMissing unless that file exists.
    rt::Awaitable<ProviderResult> verify_installed(const ArtifactKind& kind,
                                                   const ArtifactLayout& layout) const override;

private:
    std::shared_ptr<const HelperConfig> config_;
};

} // namespace tolvex::artifacts::providers
