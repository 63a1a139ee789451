/*
 * Fetches, checks and puts in place the tunnel program, using the digest in the release manifest
 * to decide which build is wanted. download() reads the manifest first and, unless an installed
 * program's recorded digest matches it, streams the archive into the tunnel manager's directory
 * and checks its hash. install() unpacks that archive beside the program, renames the result over
 * it and then records the digest, which travels between the two steps as the outcome's version.
 * Tunnel errors become unit failures in map_tunnel_error, HTTP errors in http_failure.
 */
#include "core/artifacts/providers/cloudflared_app.hpp"

#include "core/artifact_controllers/cancellation.hpp"
#include "core/artifact_controllers/extraction.hpp"
#include "core/net/http_client.hpp"
#include "core/net/net.hpp"
#include "core/release/failure_mapping.hpp"
#include "core/runtime/blocking.hpp"

#include <fmt/format.h>

#include <chrono>
#include <stdexcept>
#include <system_error>

namespace tolvex::artifacts::providers {

namespace {

using namespace std::chrono_literals;

// Where a failed download sends the user when the client names no address.
constexpr std::string_view kCloudflaredReleasesPage = "https://github.com/cloudflare/cloudflared/releases";
// A build is about 40 MB; anything far beyond it is not the program.
constexpr std::uint64_t kMaxArchiveBytes = 512ULL * 1024 * 1024;

// A wrong kind is a mistake in the calling code, so it throws instead of coming back as a unit
// failure. The test uses the canonical key, not the app's raw name.
void require_cloudflared(const ArtifactKind& kind) {
    const auto* app = std::get_if<App>(&kind);
    if (app == nullptr || canonical_key(kind) != "app:cloudflared") {
        throw std::logic_error("Cloudflared provider invoked with non-cloudflared App kind");
    }
}

// Without a record the version reads "unknown". That word does not reach the saved metadata,
// because install() returns early when already_present is true.
DownloadOutcome already_installed(const tunnel::TunnelManager& tunnel) {
    auto record = tunnel.load_metadata();
    return DownloadOutcome{tunnel.binary_path(), record ? record->sha256 : std::string("unknown"), true};
}

units::UnitFailure http_failure(const net::HttpError& error) {
    std::optional<std::uint16_t> status;
    // Only a Status error carries a code, and one outside 1 to 65535 is dropped before the cast
    // could wrap it: 404 is kept, while 0 or 70000 leaves the status empty.
    if (error.kind() == net::HttpError::Kind::Status && error.status() > 0 && error.status() <= 0xffff) {
        status = static_cast<std::uint16_t>(error.status());
    }
    const std::string url = error.url().empty() ? std::string(kCloudflaredReleasesPage) : error.url();
    return units::UnitFailure(units::FailureKind(units::FailureKind::NetworkFailure{url, status, std::nullopt}));
}

} // namespace

units::UnitFailure map_tunnel_error(const tunnel::TunnelError& error) {
    using K = tunnel::TunnelError::Kind;
    switch (error.kind()) {
    case K::DownloadFailed:
        return units::UnitFailure(units::FailureKind(
            units::FailureKind::NetworkFailure{std::string(kCloudflaredReleasesPage), std::nullopt, std::nullopt}));
    case K::Io: {
        const AnyError* cause = error.cause();
        return units::UnitFailure(units::FailureKind::extraction_failed(cause ? cause->display() : error.display()));
    }
    case K::BinaryNotFound:
        return units::UnitFailure(units::FailureKind(units::FailureKind::BinaryMissing{"cloudflared"}));
    case K::ChecksumMismatch: {
        // display(): "cloudflared checksum mismatch: expected {}, got {}"
        const std::string text = error.display();
        const std::string_view marker = "expected ";
        // The digests are recovered from the message, so this depends on its wording. For
        // "cloudflared checksum mismatch: expected aa, got bb", at is 31 and got is 42: the first
        // digest starts at 31 + 9 = 40 and has 42 - 31 - 9 = 2 characters, the second starts at 42
        // + 6 = 48. If a marker is missing, the break leads to the plain-text failure at the end.
        const std::size_t at = text.find(marker);
        const std::size_t got = text.rfind(", got ");
        if (at != std::string::npos && got != std::string::npos && got > at) {
            return units::UnitFailure(units::FailureKind(units::FailureKind::ChecksumMismatch{
                text.substr(at + marker.size(), got - at - marker.size()), text.substr(got + 6)}));
        }
        break;
    }
    case K::PathTraversal: {
        const std::string text = error.display();
        const std::string_view prefix = "unsafe path in archive (traversal attempt): \"";
        // If the message is worded differently, the whole text serves as the entry name, less a
        // closing quote.
        std::string entry = text.starts_with(prefix) ? text.substr(prefix.size()) : text;
        if (entry.ends_with('"')) {
            entry.pop_back();
        }
        return units::UnitFailure(units::FailureKind(units::FailureKind::PathTraversal{std::move(entry)}));
    }
    case K::UnsupportedPlatform:
    case K::Json:
    case K::ManifestLookup:
    case K::InsecureUrl: break;
    }
    return units::UnitFailure(units::FailureKind::other(error.display()));
}

std::string CloudflaredDownloadProvider::display_name(const ArtifactKind&) const {
    return "cloudflared";
}

rt::Awaitable<std::optional<std::uint64_t>> CloudflaredDownloadProvider::expected_artifact_bytes(
    const ArtifactKind& kind) const {
    require_cloudflared(kind);
    // A fixed estimate, given without asking the manifest; the transfer itself is bounded by
    // kMaxArchiveBytes.
    co_return kCloudflaredExpectedBytes;
}

rt::Awaitable<Result<DownloadOutcome, units::UnitFailure>> CloudflaredDownloadProvider::download(
    const ArtifactKind& kind, const ArtifactLayout&, ArtifactProgress& progress) const {
    require_cloudflared(kind);
    const tunnel::TunnelManager& tunnel = source_.tunnel;
    progress.on_stage(ArtifactStage::Resolving);

    auto manifest = co_await release::fetch_manifest(*source_.pool, source_.manifest);
    if (!manifest) {
        // Offline, or the release host is unreachable: a program already in
        // place serves as it is.
        if (tunnel.is_installed()) {
            co_return already_installed(tunnel);
        }
        const std::string reason = tunnel::TunnelError::manifest_lookup(manifest.error().display()).display();
        if (const auto& http = manifest.error().http_error();
            manifest.error().kind() == release::ReleaseError::Kind::Http && http &&
            (http->kind() == net::HttpError::Kind::Status || http->kind() == net::HttpError::Kind::TimedOut ||
             http->kind() == net::HttpError::Kind::Transport)) {
            // The release host was not reached (or would not answer): a
            // network failure, whose remedy is the network, not the program.
            // A manifest too large, or trust that could not be read, is not.
            units::UnitFailure failure = http_failure(*http);
            failure.user_message = reason;
            // http_failure always builds a NetworkFailure, so this pointer is not null. It points
            // into failure and must be used before the move below.
            const auto* network = failure.kind.get_if<units::FailureKind::NetworkFailure>();
            failure.remediations = release::failure_mapping::remediations_for(
                network->url, network->status.has_value(), network->status.value_or(0));
            co_return Err(std::move(failure));
        }
        co_return Err(map_tunnel_error(tunnel::TunnelError::manifest_lookup(manifest.error().display())));
    }
    auto found = manifest->artifacts.find(std::string(kCloudflaredEntry));
    if (found == manifest->artifacts.end()) {
        co_return Err(map_tunnel_error(
            tunnel::TunnelError::manifest_lookup(fmt::format("release manifest has no '{}' entry", kCloudflaredEntry))));
    }
    const release::Artifact entry = found->second;

    // An installed program whose record is missing or names another digest falls through to a
    // fresh download. On a match the record is written again, and failing to write it fails the
    // download.
    if (tunnel.is_installed()) {
        if (auto record = tunnel.load_metadata(); record && record->sha256 == entry.sha256) {
            if (auto saved = tunnel.save_metadata(entry.sha256); !saved) {
                co_return Err(map_tunnel_error(saved.error()));
            }
            co_return DownloadOutcome{tunnel.binary_path(), entry.sha256, true};
        }
    }

    const std::filesystem::path staged = tunnel.app_dir() / ".download-cloudflared";
    std::error_code ignored;
    // Clears a file left by an interrupted run. The guard comes before the checks that follow, so
    // a refused address, a failed transfer or a wrong digest all remove the partial file.
    std::filesystem::remove(staged, ignored);
    artifact_controllers::PartialDownloadGuard guard(staged);
    progress.on_stage(ArtifactStage::Downloading);
    if (!entry.url.starts_with("https://")) {
        co_return Err(map_tunnel_error(tunnel::TunnelError::insecure_url(entry.url)));
    }
    // The archive is hashed while it streams to disk: it is never read twice
    // nor held whole in memory.
    auto fetch = [url = entry.url, staged]() -> Result<std::string, units::UnitFailure> {
        auto client = net::supply_chain_builder().connect_timeout(30s).timeout(300s).build();
        if (!client) {
            return Err(http_failure(client.error()));
        }
        net::HttpRequest request{url, {{"User-Agent", "tolvex/cloudflared-manager"}}};
        artifact_controllers::Sha256Stream digest;
        auto fetched = client->download_to_file(request, staged, kMaxArchiveBytes, {},
                                                [&digest](std::string_view chunk) { digest.update(chunk); });
        if (!fetched) {
            // An Io error here comes from writing the file, not from the connection, so it must
            // not be reported as a network failure.
            if (fetched.error().kind() == net::HttpError::Kind::Io) {
                return Err(map_tunnel_error(tunnel::TunnelError::io(IoError::other(fetched.error().display()))));
            }
            return Err(http_failure(fetched.error()));
        }
        return digest.finish_hex();
    };
    auto fetched = co_await rt::run_blocking(*source_.pool, std::move(fetch));
    if (!fetched) {
        co_return Err(std::move(fetched).error());
    }
    if (!artifact_controllers::sha256_hex_eq(*fetched, entry.sha256)) {
        co_return Err(map_tunnel_error(tunnel::TunnelError::checksum_mismatch(entry.sha256, *fetched)));
    }
    // From here the archive belongs to install(), whose own guard deletes it. Disarming before the
    // digest check would leave a mismatched file on disk.
    guard.disarm();
    // The digest serves as the version: install() records it, and the next download() compares
    // that record with the manifest.
    DownloadOutcome outcome{staged, entry.sha256, false};
    co_return outcome;
}

std::string CloudflaredInstallProvider::display_name(const ArtifactKind&) const {
    return "cloudflared";
}

std::filesystem::path CloudflaredInstallProvider::install_path(const ArtifactLayout&, const ArtifactKind& kind) const {
    require_cloudflared(kind);
    return tunnel_.binary_path();
}

rt::Awaitable<ProviderResult> CloudflaredInstallProvider::install(const ArtifactKind& kind, DownloadOutcome outcome,
                                                                  const ArtifactLayout&,
                                                                  ArtifactProgress& progress) const {
    require_cloudflared(kind);
    progress.on_stage(ArtifactStage::Installing);
    // This return must stay ahead of the guard below. For a program already present, staged_path
    // is the installed executable itself, and the guard would delete it.
    if (outcome.already_present) {
        progress.on_stage(ArtifactStage::Complete);
        co_return ProviderResult{};
    }
    // The archive goes whatever the result.
    artifact_controllers::PartialDownloadGuard archive(outcome.staged_path);
    // Unpacking under a side name leaves the current program untouched if extraction fails.
    const std::filesystem::path fresh = tunnel_.app_dir() / ".cloudflared-new";
    std::error_code ec;
    std::filesystem::remove(fresh, ec);
    auto extract = [src = outcome.staged_path, fresh] {
        return artifact_controllers::extract_single_named_file_blocking(
            src, "cloudflared", fresh, artifact_controllers::ExtractLimits::tunnel_program());
    };
    auto extracted = co_await rt::run_blocking(*pool_, std::move(extract));
    if (!extracted) {
        co_return Err(map_tunnel_error(tunnel::TunnelError::from_extract(extracted.error())));
    }
    // The mode is set before the rename, so the program never appears under its final name without
    // its execute bits. A successful call clears ec, so a failed remove above does not count, and
    // the one check below covers both this step and the rename.
    std::filesystem::permissions(fresh, std::filesystem::perms(0755), std::filesystem::perm_options::replace, ec);
    if (!ec) {
        std::filesystem::rename(fresh, tunnel_.binary_path(), ec);
    }
    if (ec) {
        co_return Err(map_tunnel_error(tunnel::TunnelError::io(IoError::from_errno(ec.value()))));
    }
    // Recorded only after the rename. If the new digest were saved first and the rename then
    // failed, the next download() would take the old program for the new build and skip it.
    if (auto saved = tunnel_.save_metadata(outcome.version); !saved) {
        co_return Err(map_tunnel_error(saved.error()));
    }
    progress.on_stage(ArtifactStage::Complete);
    co_return ProviderResult{};
}

rt::Awaitable<ProviderResult> CloudflaredInstallProvider::verify_installed(const ArtifactKind& kind,
                                                                           const ArtifactLayout&) const {
    require_cloudflared(kind);
    std::error_code ec;
    // Only presence is tested; the digest was compared at download time. An error while looking
    // also yields false and is reported as a missing binary.
    if (!std::filesystem::exists(tunnel_.binary_path(), ec)) {
        co_return Err(units::UnitFailure(
            units::FailureKind(units::FailureKind::BinaryMissing{tunnel_.binary_path().string()})));
    }
    co_return ProviderResult{};
}

} // namespace tolvex::artifacts::providers
