/*
 * Fetches the release manifest with its signature and builds the errors that release operations
 * report. fetch_manifest runs fetch_both on a pool thread, then verifies the pair against the keys
 * of the source, and hands out a manifest only when both steps succeed. Failures travel as
 * ReleaseError: each factory fills the fields of its kind, and display() reads back those same
 * fields.
 */
#include "core/release/release.hpp"

#include "core/net/net.hpp"
#include "core/runtime/blocking.hpp"

#include <chrono>

namespace tolvex::release {

namespace {

// Both bodies exactly as served and not yet verified. The signature covers the raw bytes, so they
// must not be altered on the way to verification.
struct Fetched {
    std::string manifest;
    std::string signature;
};

Result<Fetched, ReleaseError> fetch_both(const std::string& url) {
    using namespace std::chrono_literals;
    // One client serves both requests, one after the other, so a slow host can hold the pool
    // thread for about twice the 30 s.
    auto client = net::supply_chain_builder().connect_timeout(10s).timeout(30s).build();
    if (!client) {
        return Err(ReleaseError::http(std::move(client).error()));
    }
    // Checked once, ahead of both requests: the signature's address is this one with a suffix, so
    // it has the same scheme.
    if (!net::enforce_https(url)) {
        return Err(ReleaseError::insecure_url(url));
    }
    auto get = [&](const std::string& target) -> Result<std::string, ReleaseError> {
        auto response = client->get(net::HttpRequest{target, {}}, kManifestMaxBytes);
        if (!response) {
            // Rebuilt so that the message names the limit: "body exceeds 1048576 bytes".
            if (response.error().kind() == net::HttpError::Kind::TooLarge) {
                return Err(ReleaseError::http(net::HttpError::make(
                    net::HttpError::Kind::TooLarge, target,
                    "body exceeds " + std::to_string(kManifestMaxBytes) + " bytes")));
            }
            return Err(ReleaseError::http(std::move(response).error()));
        }
        // Anything outside 200 to 299 is an error, even if it has a body. fetch_cause in
        // failure_mapping.cpp searches for the words "HTTP status " and the digit after them, so
        // this wording must change together with that search.
        if (response->status < 200 || response->status > 299) {
            return Err(ReleaseError::http(net::HttpError::make(
                net::HttpError::Kind::Status, target, "HTTP status " + std::to_string(response->status),
                response->status)));
        }
        return std::move(response->body);
    };
    auto manifest = get(url);
    if (!manifest) {
        return Err(std::move(manifest).error());
    }
    auto signature = get(url + ".minisig");
    if (!signature) {
        return Err(std::move(signature).error());
    }
    return Fetched{std::move(*manifest), std::move(*signature)};
}

} // namespace

std::string manifest_url() {
    return "https://downloads." + std::string(kProductDomain) + "/releases/manifest.json";
}

ManifestSource ManifestSource::official() {
    ManifestSource source;
    // Each key text is copied into a string, so the source owns its keys.
    for (auto key : verify::release_keys()) {
        source.keys.emplace_back(key);
    }
    return source;
}

ReleaseError ReleaseError::http(net::HttpError error) {
    ReleaseError e(Kind::Http);
    // The order matters: cause_ takes a copy first, then the error is moved into http_. Moving
    // first would leave cause_ with an emptied error. io() and verify() follow the same order.
    e.cause_.emplace(AnyError(error));
    e.http_ = std::move(error);
    return e;
}

ReleaseError ReleaseError::io(IoError error) {
    ReleaseError e(Kind::Io);
    e.cause_.emplace(AnyError(error));
    e.io_ = std::move(error);
    return e;
}

ReleaseError ReleaseError::checksum_mismatch(std::string expected, std::string actual) {
    ReleaseError e(Kind::ChecksumMismatch);
    // text_ is shared between kinds: the expected digest here, a name, version or address in
    // others. Check kind() before choosing an accessor.
    e.text_ = std::move(expected);
    e.actual_ = std::move(actual);
    return e;
}

ReleaseError ReleaseError::artifact_not_found(std::string name) {
    ReleaseError e(Kind::ArtifactNotFound);
    e.text_ = std::move(name);
    return e;
}

ReleaseError ReleaseError::already_up_to_date(std::string version) {
    ReleaseError e(Kind::AlreadyUpToDate);
    e.text_ = std::move(version);
    return e;
}

ReleaseError ReleaseError::verify(verify::ManifestVerifyError error) {
    ReleaseError e(Kind::Verify);
    e.cause_.emplace(AnyError(error));
    e.verify_ = std::move(error);
    return e;
}

ReleaseError ReleaseError::insecure_url(std::string url) {
    ReleaseError e(Kind::InsecureUrl);
    e.text_ = std::move(url);
    return e;
}

std::string ReleaseError::display() const {
    // The optionals are dereferenced unchecked. That holds because the constructor from a Kind is
    // private and the factories for Http, Io and Verify each set the matching optional.
    switch (kind_) {
    case Kind::Http: return "HTTP request failed: " + http_->display();
    case Kind::Io: return "IO error: " + io_->display();
    case Kind::ChecksumMismatch: {
        std::string out = "checksum mismatch: expected ";
        out.append(text_).append(", got ").append(actual_);
        return out;
    }
    case Kind::ArtifactNotFound: return "artifact not found in manifest: " + text_;
    case Kind::AlreadyUpToDate: {
        std::string out = "already up to date (v";
        out.append(text_).append(")");
        return out;
    }
    case Kind::Verify: return "release manifest failed verification: " + verify_->display();
    case Kind::InsecureUrl: return "refusing to fetch over a non-HTTPS URL: " + text_;
    }
    return {};
}

// The pool is held by reference and must outlive the coroutine. The source is taken by value, so
// its keys are still there when the coroutine resumes after the fetch.
rt::Awaitable<Result<UpdateManifest, ReleaseError>> fetch_manifest(rt::BlockingPool& pool, ManifestSource source) {
    // Named before the await: g++ 12 mislays a capturing temporary inside one.
    auto fetch = [url = source.url] { return fetch_both(url); };
    auto fetched = co_await rt::run_blocking(pool, std::move(fetch));
    if (!fetched) {
        co_return Err(std::move(fetched).error());
    }
    // The clock is read after the downloads, so a manifest that expires while it is being fetched
    // is refused.
    auto manifest =
        verify::verify_and_parse_manifest_with_keys(fetched->manifest, fetched->signature, source.keys, UtcTime::now());
    if (!manifest) {
        co_return Err(ReleaseError::verify(std::move(manifest).error()));
    }
    co_return std::move(*manifest);
}

} // namespace tolvex::release
