#pragma once

// The tunnel program as an artifact (App "cloudflared"): one executable in
// the tunnel manager's directory. The build to install is the release
// manifest's entry for this platform; the download is skipped when the
// recorded digest of the installed program already matches it, and a
// program placed there without any record counts as installed whenever the
// manifest cannot be had.

#include "core/artifacts/providers/contracts.hpp"
#include "core/release/release.hpp"
#include "core/runtime/blocking_fwd.hpp"
#include "core/tunnel/manager.hpp"

#include <cstdint>
#include <string_view>

namespace tolvex::artifacts::providers {

// "cloudflared-darwin-arm64": the manifest entry of the build this program
// runs.
inline constexpr std::string_view kCloudflaredEntry = "cloudflared-darwin-arm64";
inline constexpr std::uint64_t kCloudflaredExpectedBytes = 30ULL * 1024 * 1024;

// Where the tunnel program's build comes from; tests give a loopback host
// and a key of their own.
struct CloudflaredSource {
    tunnel::TunnelManager tunnel;
    rt::BlockingPool* pool = nullptr;
    release::ManifestSource manifest = release::ManifestSource::official();
};

class CloudflaredDownloadProvider final : public DownloadProvider {
public:
    explicit CloudflaredDownloadProvider(CloudflaredSource source) : source_(std::move(source)) {}

    std::string display_name(const ArtifactKind& kind) const override;
    rt::Awaitable<Result<DownloadOutcome, units::UnitFailure>> download(const ArtifactKind& kind,
                                                                        const ArtifactLayout& layout,
                                                                        ArtifactProgress& progress) const override;
    rt::Awaitable<std::optional<std::uint64_t>> expected_artifact_bytes(const ArtifactKind& kind) const override;

private:
    CloudflaredSource source_;
};

class CloudflaredInstallProvider final : public InstallProvider {
public:
    CloudflaredInstallProvider(tunnel::TunnelManager tunnel, rt::BlockingPool& pool)
        : tunnel_(std::move(tunnel)), pool_(&pool) {}

    std::string display_name(const ArtifactKind& kind) const override;
    // The executable itself.
    std::filesystem::path install_path(const ArtifactLayout& layout, const ArtifactKind& kind) const override;
    rt::Awaitable<ProviderResult> install(const ArtifactKind& kind, DownloadOutcome outcome,
                                          const ArtifactLayout& layout, ArtifactProgress& progress) const override;
    // BinaryMissing unless the executable is there.
    rt::Awaitable<ProviderResult> verify_installed(const ArtifactKind& kind,
                                                   const ArtifactLayout& layout) const override;

private:
    tunnel::TunnelManager tunnel_;
    rt::BlockingPool* pool_;
};

// The tunnel manager's errors as unit failures (no remediations).
units::UnitFailure map_tunnel_error(const tunnel::TunnelError& error);

} // namespace tolvex::artifacts::providers
