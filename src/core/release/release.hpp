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

#include <optional>
#include <string>
#include <vector>

namespace tolvex::release {

// The product's own domain: it and every subdomain of it count as release
// hosts.
inline constexpr std::string_view kProductDomain = "tolvex.dev";
// The product's website (help pages).
inline constexpr std::string_view kWebsite = "https://tolvex.dev";

// "https://downloads.tolvex.dev/releases/manifest.json"
std::string manifest_url();

class ReleaseError {
public:
    enum class Kind { Http, Verify, InsecureUrl };

    static ReleaseError http(net::HttpError error);
    static ReleaseError verify(verify::ManifestVerifyError error);
    static ReleaseError insecure_url(std::string url);

    Kind kind() const { return kind_; }
    // Http: the HTTP client's error.
    const std::optional<net::HttpError>& http_error() const { return http_; }
    // InsecureUrl: the refused address.
    const std::string& url() const { return url_; }

    // "HTTP request failed: {}", "release manifest failed verification: {}",
    // "refusing to fetch over a non-HTTPS URL: {}".
    std::string display() const;
    // The HTTP or verification error; none for InsecureUrl.
    const AnyError* cause() const { return cause_ ? &*cause_ : nullptr; }

private:
    explicit ReleaseError(Kind kind) : kind_(kind) {}
    Kind kind_;
    std::optional<net::HttpError> http_;
    std::optional<AnyError> cause_;
    std::string url_;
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

} // namespace tolvex::release
