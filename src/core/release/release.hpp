#pragma once

// The client side of the release download host: fetching and verifying the
// signed release manifest.

#include "core/base/error.hpp"
#include "core/base/result.hpp"
#include "core/net/http_client.hpp"
#include "core/release/manifest.hpp"
#include "core/release/verify.hpp"
#include "core/runtime/blocking.hpp"
#include "core/runtime/executor.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolvex::release {

// The product's own domain: it and every subdomain of it count as release
// hosts.
inline constexpr std::string_view kProductDomain = "tolvex.dev";
// The product's website (help pages).
inline constexpr std::string_view kWebsite = "https://tolvex.dev";

// "https://downloads.tolvex.dev/releases/manifest.json"
std::string manifest_url();

// The manifest and its signature are a few kilobytes; a larger body is
// refused.
inline constexpr std::uint64_t kManifestMaxBytes = 1u << 20;

// This machine's word in artifact names: "linux-x64" on x86_64,
// "linux-arm64" on aarch64, nothing elsewhere.
std::optional<std::string> platform_key();
// "cli-{platform}" and "app-{platform}".
std::string cli_artifact_name(std::string_view platform);
std::string app_artifact_name(std::string_view platform);

class ReleaseError {
public:
    enum class Kind { Http, Io, ChecksumMismatch, ArtifactNotFound, AlreadyUpToDate, Verify, InsecureUrl };

    static ReleaseError http(net::HttpError error);
    static ReleaseError io(IoError error);
    static ReleaseError checksum_mismatch(std::string expected, std::string actual);
    static ReleaseError artifact_not_found(std::string name);
    static ReleaseError already_up_to_date(std::string version);
    static ReleaseError verify(verify::ManifestVerifyError error);
    static ReleaseError insecure_url(std::string url);

    Kind kind() const { return kind_; }
    // Http: the HTTP client's error.
    const std::optional<net::HttpError>& http_error() const { return http_; }
    // Io: the operating-system error.
    const std::optional<IoError>& io_error() const { return io_; }
    // Verify: the verification error.
    const std::optional<verify::ManifestVerifyError>& verify_error() const { return verify_; }
    // InsecureUrl: the refused address.
    const std::string& url() const { return text_; }
    // ArtifactNotFound: the name; AlreadyUpToDate: the version.
    const std::string& text() const { return text_; }
    // ChecksumMismatch: the published digest and the computed one.
    const std::string& expected() const { return text_; }
    const std::string& actual() const { return actual_; }

    // "HTTP request failed: {}", "IO error: {}", "checksum mismatch:
    // expected {}, got {}", "artifact not found in manifest: {}", "already up
    // to date (v{})", "release manifest failed verification: {}", "refusing
    // to fetch over a non-HTTPS URL: {}".
    std::string display() const;
    // The HTTP, I/O or verification error; none for the others.
    const AnyError* cause() const { return cause_ ? &*cause_ : nullptr; }

private:
    explicit ReleaseError(Kind kind) : kind_(kind) {}
    Kind kind_;
    std::optional<net::HttpError> http_;
    std::optional<IoError> io_;
    std::optional<verify::ManifestVerifyError> verify_;
    std::optional<AnyError> cause_;
    std::string text_;
    std::string actual_;
};

// Where the manifest comes from and which keys may sign it. The defaults are
// the release host and the compiled-in keys; tests give a loopback stand-in
// and a key of their own.
struct ManifestSource {
    std::string url = manifest_url();
    std::vector<std::string> keys;

    static ManifestSource official();
};

// Fetches the manifest and "{url}.minisig" (10 s connect, 30 s per request,
// supply-chain trust: the built-in roots plus the detected corporate roots),
// a non-success status being an error, then verifies both at the current
// time. The requests block a thread of `pool`.
rt::Awaitable<Result<UpdateManifest, ReleaseError>> fetch_manifest(rt::BlockingPool& pool, ManifestSource source);

// Told how far a download has come: the bytes received so far and the
// length the server declared, when it declared one.
class ReleaseProgress {
public:
    virtual ~ReleaseProgress() = default;
    virtual void on_progress(std::uint64_t received, std::optional<std::uint64_t> total) = 0;
};

// Downloads `url` into `dest` (30 s connect, 600 s overall, supply-chain
// trust) and checks its SHA-256 against `expected_sha256` (hexadecimal, any
// letter case). On success `dest` holds exactly the verified bytes; on any
// failure after `dest` was created it is gone. An address that is not
// "https://" is refused before anything is requested or touched. Blocks
// the calling thread.
Result<void, ReleaseError> download_artifact_blocking(const std::string& url, std::string_view expected_sha256,
                                                      const std::filesystem::path& dest,
                                                      ReleaseProgress* progress = nullptr);
// The same on a thread of `pool`.
rt::Awaitable<Result<void, ReleaseError>> download_artifact(rt::BlockingPool& pool, std::string url,
                                                            std::string expected_sha256, std::filesystem::path dest,
                                                            ReleaseProgress* progress = nullptr);

// The manifest's latest version when it is newer than `running`, else
// AlreadyUpToDate with the latest version: an equal or older release is
// never offered, so an update cannot downgrade. A text that is not a
// semantic version (major.minor.patch, optional pre-release and build, no
// leading "v") counts as 0.0.0.
Result<std::string, ReleaseError> check_update(std::string_view running, const UpdateManifest& manifest);

// Verifies a manifest and its signature already on disk against `keys`
// (each file read up to kManifestMaxBytes, regular files only), looks up
// `artifact_name` and checks `file`'s SHA-256 against its entry. Returns the
// verified manifest.
Result<UpdateManifest, ReleaseError> verify_local_release(const std::filesystem::path& manifest_path,
                                                          const std::filesystem::path& signature_path,
                                                          std::string_view artifact_name,
                                                          const std::filesystem::path& file, UtcTime now,
                                                          std::span<const std::string> keys);

// A regular file read whole, refusing one longer than `cap`. Opened without
// blocking, so a FIFO put in the file's place cannot hang the read.
Result<std::string, IoError> read_bounded(const std::filesystem::path& path, std::uint64_t cap);

} // namespace tolvex::release
