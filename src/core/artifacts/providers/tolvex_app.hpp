#pragma once

// This program as an artifact (App "tolvex"): the command-line program
// updated in place through an artifact unit pair. The download fetches the
// signed release manifest and the configured update archive into a staging
// directory; the install unpacks the program from it and moves it over the
// installed copy, never writing through a running one. The registry hands
// these out only when given a configuration: the daemon's boot gives none,
// so the `update` command is what replaces the program there.

#include "core/artifacts/providers/contracts.hpp"
#include "core/release/release.hpp"
#include "core/runtime/blocking_fwd.hpp"

#include <filesystem>
#include <memory>
#include <string>

namespace tolvex::artifacts::providers::tolvex_app {

struct TolvexAppProviderConfig {
    // The key of the update archive in the manifest's "artifacts".
    std::string artifact;
    // Where the program is installed.
    std::filesystem::path install_path;
    // Where the archive is downloaded and the program unpacked before it is
    // moved into place.
    std::filesystem::path staging_dir;
};

// Everything both providers work with; tests give a loopback manifest and a
// key of their own.
struct TolvexAppSource {
    std::shared_ptr<const TolvexAppProviderConfig> config;
    rt::BlockingPool* pool = nullptr;
    release::ManifestSource manifest = release::ManifestSource::official();
};

class TolvexAppDownloadProvider final : public DownloadProvider {
public:
    explicit TolvexAppDownloadProvider(TolvexAppSource source) : source_(std::move(source)) {}

    std::string display_name(const ArtifactKind& kind) const override;
    // The archive staged as "tolvex-update.tar.gz", at the manifest's latest
    // version.
    rt::Awaitable<Result<DownloadOutcome, units::UnitFailure>> download(const ArtifactKind& kind,
                                                                        const ArtifactLayout& layout,
                                                                        ArtifactProgress& progress) const override;

private:
    TolvexAppSource source_;
};

class TolvexAppInstallProvider final : public InstallProvider {
public:
    explicit TolvexAppInstallProvider(TolvexAppSource source) : source_(std::move(source)) {}

    std::string display_name(const ArtifactKind& kind) const override;
    std::filesystem::path install_path(const ArtifactLayout& layout, const ArtifactKind& kind) const override;
    // Takes the first regular file named "tolvex" in the archive; a failure
    // leaves the installed program as it was and no unpacked copy behind.
    rt::Awaitable<ProviderResult> install(const ArtifactKind& kind, DownloadOutcome outcome,
                                          const ArtifactLayout& layout, ArtifactProgress& progress) const override;
    // BinaryMissing unless the install path is there.
    rt::Awaitable<ProviderResult> verify_installed(const ArtifactKind& kind,
                                                   const ArtifactLayout& layout) const override;

private:
    TolvexAppSource source_;
};

// A release fetch or download error as a unit failure: an HTTP error keeps
// the remediations of the release host's failure mapping; the others carry
// none.
units::UnitFailure map_release_error(const release::ReleaseError& error);

} // namespace tolvex::artifacts::providers::tolvex_app
