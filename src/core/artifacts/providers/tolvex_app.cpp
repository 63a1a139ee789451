/*
 * Replaces the program in two coroutine steps that work from the same kind of source: a
 * configuration, a blocking pool and a manifest source. The download step looks up the configured
 * key in the release manifest and stages the archive; its outcome carries the staged path, which
 * the install step then opens, unpacks and moves to the install path. Archive and unpacked program
 * sit side by side in the staging directory under fixed names. Errors from the release code become
 * unit failures in one mapping function, and the unpacking runs through the blocking pool.
 */
#include "core/artifacts/providers/tolvex_app.hpp"

#include "core/base/stderr_sink.hpp"

#include "core/artifact_controllers/cancellation.hpp"
#include "core/artifact_controllers/extraction.hpp"
#include "core/base/fd.hpp"
#include "core/base/utf8.hpp"
#include "core/cli_location/cli_location.hpp"
#include "core/release/failure_mapping.hpp"
#include "core/runtime/blocking.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include <fcntl.h>

namespace tolvex::artifacts::providers::tolvex_app {

namespace fs = std::filesystem;
using units::FailureKind;
using units::UnitFailure;

namespace {

constexpr std::string_view kStagedArchive = "tolvex-update.tar.gz";
constexpr std::string_view kProgramName = "tolvex";

// Any other kind reaching these providers is a wiring fault of the registry.
// The name is compared as the registry and the artifact key compare it,
// without regard to case, so a kind the registry hands here never stops the
// process.
void require_tolvex(const ArtifactKind& kind) {
    // The variant is tested before the key, so an App with another name aborts just as a different
    // kind does.
    if (!std::holds_alternative<App>(kind) || canonical_key(kind) != "app:tolvex") {
        eprint_line("Tolvex self-update provider invoked with non-tolvex App kind");
        std::abort();
    }
}

UnitFailure other(std::string reason) { return UnitFailure(FailureKind::other(std::move(reason))); }
UnitFailure extraction(std::string reason) { return UnitFailure(FailureKind::extraction_failed(std::move(reason))); }

// Passes the byte counts of a release download on to the artifact's progress. It holds a
// reference, so the wrapped progress has to outlive it.
class BytesToArtifactProgress final : public release::ReleaseProgress {
public:
    explicit BytesToArtifactProgress(ArtifactProgress& progress) : progress_(progress) {}
    void on_progress(std::uint64_t received, std::optional<std::uint64_t> total) override {
        progress_.on_bytes(received, total);
    }

private:
    ArtifactProgress& progress_;
};

// Takes the code's value as an errno, so file system failures read like any IoError: 13 gives
// "Permission denied (os error 13)".
std::string error_text(const std::error_code& ec) { return IoError::from_errno(ec.value()).display(); }

} // namespace

UnitFailure map_release_error(const release::ReleaseError& error) {
    using K = release::ReleaseError::Kind;
    switch (error.kind()) {
    case K::Http: {
        const net::HttpError& http = *error.http_error();
        std::optional<std::uint16_t> status;
        // A status is passed on when it fits 16 bits: 404 is kept, while 70000, which the cast
        // would wrap to 4464, leaves the status empty. So does an HTTP error of another kind.
        if (http.kind() == net::HttpError::Kind::Status && http.status() > 0 && http.status() <= 0xffff) {
            status = static_cast<std::uint16_t>(http.status());
        }
        // An error that carries no URL is attributed to the manifest's address.
        return release::failure_mapping::map_http_response_to_failure(
            http.url().empty() ? release::manifest_url() : http.url(), status, std::nullopt);
    }
    case K::Io:
        return extraction(error.io_error()->display());
    case K::ChecksumMismatch:
        return UnitFailure(FailureKind(FailureKind::ChecksumMismatch{error.expected(), error.actual()}));
    case K::ArtifactNotFound:
        return other(fmt::format("release manifest has no entry for {}", error.text()));
    case K::AlreadyUpToDate:
        return other(fmt::format("already up to date (v{})", error.text()));
    case K::Verify:
        return UnitFailure(FailureKind(FailureKind::SignatureInvalid{error.verify_error()->display()}));
    case K::InsecureUrl:
        break;
    }
    // Reached through InsecureUrl, since the other cases return inside the switch.
    return other(fmt::format("refusing to fetch update over a non-HTTPS URL: {}", error.url()));
}

std::string TolvexAppDownloadProvider::display_name(const ArtifactKind& kind) const {
    require_tolvex(kind);
    return "Tolvex CLI";
}

// The progress is held by reference and used after suspension points, so the caller must keep it
// alive until the coroutine ends. The source's config and pool are dereferenced here and must be
// set.
rt::Awaitable<Result<DownloadOutcome, UnitFailure>> TolvexAppDownloadProvider::download(
    const ArtifactKind& kind, const ArtifactLayout&, ArtifactProgress& progress) const {
    require_tolvex(kind);
    const TolvexAppProviderConfig& config = *source_.config;
    progress.on_stage(ArtifactStage::Resolving);

    auto manifest = co_await release::fetch_manifest(*source_.pool, source_.manifest);
    if (!manifest) {
        co_return Err(map_release_error(manifest.error()));
    }
    const auto found = manifest->artifacts.find(config.artifact);
    if (found == manifest->artifacts.end()) {
        co_return Err(other(fmt::format("release manifest has no entry for {}", config.artifact)));
    }
    const release::Artifact entry = found->second;

    std::error_code ec;
    // A staging directory that already exists is no error, so a later update can reuse it.
    fs::create_directories(config.staging_dir, ec);
    if (ec) {
        co_return Err(other(
            fmt::format("failed to create staging dir {}: {}", lossy_path(config.staging_dir), error_text(ec))));
    }
    progress.on_stage(ArtifactStage::Downloading);
    const fs::path staged = config.staging_dir / kStagedArchive;
    // Lives in the coroutine's frame, so the pointer given to the download stays valid while this
    // coroutine is suspended.
    BytesToArtifactProgress bytes(progress);
    auto downloaded = co_await release::download_artifact(*source_.pool, entry.url, entry.sha256, staged, &bytes);
    if (!downloaded) {
        co_return Err(map_release_error(downloaded.error()));
    }
    // Reports the stage and nothing more: the expected digest already went to download_artifact,
    // whose failure returned above.
    progress.on_stage(ArtifactStage::Verifying);
    co_return DownloadOutcome{staged, manifest->latest_version, false};
}

std::string TolvexAppInstallProvider::display_name(const ArtifactKind& kind) const {
    require_tolvex(kind);
    return "Tolvex CLI";
}

fs::path TolvexAppInstallProvider::install_path(const ArtifactLayout&, const ArtifactKind& kind) const {
    require_tolvex(kind);
    return source_.config->install_path;
}

rt::Awaitable<ProviderResult> TolvexAppInstallProvider::install(const ArtifactKind& kind, DownloadOutcome outcome,
                                                                const ArtifactLayout&,
                                                                ArtifactProgress& progress) const {
    require_tolvex(kind);
    const TolvexAppProviderConfig& config = *source_.config;
    progress.on_stage(ArtifactStage::Extracting);
    const fs::path temp = config.staging_dir / kProgramName;
    // Whatever fails from here on, no unpacked program is left behind.
    artifact_controllers::PartialDownloadGuard guard(temp);

    // Opened to report an unreadable archive together with its path. The descriptor closes at the
    // end of this statement; the unpacking is given the path instead.
    if (const UniqueFd archive(::open(outcome.staged_path.c_str(), O_RDONLY | O_CLOEXEC)); !archive) {
        co_return Err(extraction(
            fmt::format("open {}: {}", lossy_path(outcome.staged_path), IoError::last_os_error().display())));
    }
    // Only a regular file is taken: a link named "tolvex" could point the
    // installed program anywhere.
    auto unpack = [archive = outcome.staged_path, temp] {
        return artifact_controllers::extract_single_named_file_blocking(
            archive, kProgramName, temp, artifact_controllers::ExtractLimits::cli_program());
    };
    // The job owns copies of both paths, so it depends on nothing in this coroutine's frame.
    auto unpacked = co_await rt::run_blocking(*source_.pool, std::move(unpack));
    if (!unpacked) {
        using EK = artifact_controllers::ExtractError::Kind;
        // A missing program and an unsafe path get their own wording; I/O errors and a failed
        // worker share the general message below the switch.
        switch (unpacked.error().kind()) {
        case EK::EntryNotFound:
            co_return Err(extraction("tolvex binary not present in update archive"));
        case EK::UnsafePath:
            co_return Err(extraction("path: " + unpacked.error().display()));
        case EK::Io:
        case EK::WorkerPanicked:
            break;
        }
        co_return Err(extraction("read archive: " + unpacked.error().display()));
    }

    progress.on_stage(ArtifactStage::Installing);
    std::error_code ec;
    (void)fs::status(temp, ec);
    if (ec) {
        co_return Err(other("stat temp binary: " + error_text(ec)));
    }
    // Replaces whatever mode the unpacked file had. This comes before the move, so the program
    // does not appear at the install path without its execute bits.
    fs::permissions(temp, fs::perms(0755), fs::perm_options::replace, ec);
    if (ec) {
        co_return Err(other("chmod temp binary: " + error_text(ec)));
    }
    // Within one file system the rename swaps the program in a single step. Any failure, not just
    // a move across file systems, falls through to the copy.
    fs::rename(temp, config.install_path, ec);
    if (!ec) {
        // After a rename nothing is left at the temporary path to clean up. After a copy the
        // unpacked file is still there, so the guard stays armed.
        guard.disarm();
    } else if (auto copied = cli_location::copy_cli_executable(temp, config.install_path); !copied) {
        // Across file systems the program is copied beside the target and
        // renamed over it, so a running copy is never written through.
        co_return Err(other("copy temp binary into place: " + copied.error().display()));
    }
    // The error code is not read afterwards: the new program is already in place, so an archive
    // that cannot be removed does not fail the install.
    fs::remove(outcome.staged_path, ec);
    progress.on_stage(ArtifactStage::Complete);
    co_return ProviderResult{};
}

rt::Awaitable<ProviderResult> TolvexAppInstallProvider::verify_installed(const ArtifactKind& kind,
                                                                         const ArtifactLayout&) const {
    require_tolvex(kind);
    std::error_code ec;
    (void)fs::symlink_status(source_.config->install_path, ec);
    // The link itself is examined, not its target, so a dangling link counts as present. Any
    // error, such as a directory that may not be searched, is reported as a missing binary.
    if (ec) {
        co_return Err(UnitFailure(
            FailureKind(FailureKind::BinaryMissing{lossy_path(source_.config->install_path)})));
    }
    co_return ProviderResult{};
}

} // namespace tolvex::artifacts::providers::tolvex_app
