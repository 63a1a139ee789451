#pragma once

// The tunnel program (cloudflared) as an installed application: where it
// lives in the data directory, whether it is there, and the small record of
// what was downloaded. The manager starts no process and makes no request.

#include "core/base/error.hpp"
#include "core/base/result.hpp"
#include "core/base/time.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tolvex::artifact_controllers {
class ExtractError;
}

namespace tolvex::tunnel {

class TunnelError {
public:
    enum class Kind : std::uint8_t {
        UnsupportedPlatform,
        DownloadFailed,
        Io,
        Json,
        BinaryNotFound,
        ManifestLookup,
        ChecksumMismatch,
        PathTraversal,
        InsecureUrl,
    };

    static TunnelError unsupported_platform(std::string os, std::string arch);
    // `source`: the HTTP client's error.
    static TunnelError download_failed(AnyError source);
    static TunnelError io(IoError source);
    static TunnelError json(AnyError source);
    static TunnelError binary_not_found();
    static TunnelError manifest_lookup(std::string message);
    static TunnelError checksum_mismatch(std::string expected, std::string actual);
    static TunnelError path_traversal(std::string entry);
    static TunnelError insecure_url(std::string url);
    // An unsafe archive path stays PathTraversal with its entry; an I/O
    // error stays Io; anything else becomes Io with the extraction's text.
    static TunnelError from_extract(const artifact_controllers::ExtractError& error);

    Kind kind() const noexcept { return kind_; }

    // "unsupported platform: {os}/{arch}", "cloudflared download failed: {}",
    // "I/O error: {}", "JSON error: {}", "cloudflared binary not found — run
    // `tolvex share` to download it", "could not resolve cloudflared from the
    // release manifest: {}", "cloudflared checksum mismatch: expected {},
    // got {}", "unsafe path in archive (traversal attempt): \"{}\"",
    // "refusing to fetch over a non-HTTPS URL: {}".
    std::string display() const;
    // The wrapped error of DownloadFailed, Io and Json; nullptr otherwise.
    const AnyError* cause() const noexcept { return cause_ ? &*cause_ : nullptr; }

private:
    explicit TunnelError(Kind kind) : kind_(kind) {}

    Kind kind_;
    std::string first_;
    std::string second_;
    std::optional<AnyError> cause_;
};

// metadata.json: the digest the download was checked against and when it
// was saved.
struct CloudflaredMetadata {
    std::string sha256;
    UtcTime downloaded_at;
};

class TunnelManager {
public:
    // Creates `app_dir` (apps/cloudflared in the data directory) and its
    // missing parents. Failure: Io.
    static Result<TunnelManager, TunnelError> create(std::filesystem::path app_dir);

    // app_dir/cloudflared.
    std::filesystem::path binary_path() const { return app_dir_ / "cloudflared"; }
    // Whether anything is at binary_path() (links followed; a dangling link
    // or any error counts as absent). Not checked to be executable.
    bool is_installed() const;

    // The record in metadata.json, or nothing when the file is missing,
    // unreadable, not one JSON object, or lacks either key. Other keys are
    // ignored. Never fails.
    std::optional<CloudflaredMetadata> load_metadata() const;
    // Records `sha256` with the current time (two-space JSON), replacing the
    // file atomically.
    Result<void, TunnelError> save_metadata(std::string sha256) const;

    const std::filesystem::path& app_dir() const { return app_dir_; }

private:
    explicit TunnelManager(std::filesystem::path app_dir) : app_dir_(std::move(app_dir)) {}

    std::filesystem::path app_dir_;
};

} // namespace tolvex::tunnel
