#include "core/release/release.hpp"

#include "core/net/net.hpp"
#include "core/runtime/blocking.hpp"

#include <chrono>

namespace tolvex::release {

namespace {

// The manifest and its signature are a few kilobytes.
constexpr std::uint64_t kManifestMaxBytes = 4u << 20;

struct Fetched {
    std::string manifest;
    std::string signature;
};

Result<Fetched, ReleaseError> fetch_both(const std::string& url) {
    using namespace std::chrono_literals;
    auto client = net::supply_chain_builder().connect_timeout(10s).timeout(30s).build();
    if (!client) {
        return Err(ReleaseError::http(std::move(client).error()));
    }
    if (!net::enforce_https(url)) {
        return Err(ReleaseError::insecure_url(url));
    }
    auto get = [&](const std::string& target) -> Result<std::string, ReleaseError> {
        auto response = client->get(net::HttpRequest{target, {}}, kManifestMaxBytes);
        if (!response) {
            return Err(ReleaseError::http(std::move(response).error()));
        }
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
    for (auto key : verify::release_keys()) {
        source.keys.emplace_back(key);
    }
    return source;
}

ReleaseError ReleaseError::http(net::HttpError error) {
    ReleaseError e(Kind::Http);
    e.cause_.emplace(AnyError(error));
    e.http_ = std::move(error);
    return e;
}

ReleaseError ReleaseError::verify(verify::ManifestVerifyError error) {
    ReleaseError e(Kind::Verify);
    e.cause_.emplace(AnyError(std::move(error)));
    return e;
}

ReleaseError ReleaseError::insecure_url(std::string url) {
    ReleaseError e(Kind::InsecureUrl);
    e.url_ = std::move(url);
    return e;
}

std::string ReleaseError::display() const {
    switch (kind_) {
    case Kind::Http: return "HTTP request failed: " + http_->display();
    case Kind::Verify: return "release manifest failed verification: " + cause_->display();
    case Kind::InsecureUrl: return "refusing to fetch over a non-HTTPS URL: " + url_;
    }
    return {};
}

rt::Awaitable<Result<UpdateManifest, ReleaseError>> fetch_manifest(rt::BlockingPool& pool, ManifestSource source) {
    // Named before the await: g++ 12 mislays a capturing temporary inside one.
    auto fetch = [url = source.url] { return fetch_both(url); };
    auto fetched = co_await rt::run_blocking(pool, std::move(fetch));
    if (!fetched) {
        co_return Err(std::move(fetched).error());
    }
    auto manifest =
        verify::verify_and_parse_manifest_with_keys(fetched->manifest, fetched->signature, source.keys, UtcTime::now());
    if (!manifest) {
        co_return Err(ReleaseError::verify(std::move(manifest).error()));
    }
    co_return std::move(*manifest);
}

} // namespace tolvex::release
