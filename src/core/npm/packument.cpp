/*
 * Turns a package name into a registry URL, makes one blocking GET and hands back the body as
 * UTF-8 text no longer than the byte cap. Failures end in one of the PackumentError alternatives,
 * so callers branch on the variant and not on HTTP details. The checks run in order, transport and
 * size, then status, then encoding, so an error page is reported by its status whatever bytes it
 * holds.
 */
#include "core/npm/packument.hpp"

#include "core/base/utf8.hpp"
#include "core/net/http_client.hpp"
#include "core/net/net.hpp"

#include <fmt/format.h>

namespace tolvex::npm {

using namespace std::chrono_literals;

std::string encode_package(std::string_view name) {
    std::string out;
    // Each "/" grows by two bytes, so the reserve covers two of them: "@yarnpkg/cli-dist" becomes
    // "@yarnpkg%2fcli-dist".
    out.reserve(name.size() + 4);
    for (const char c : name) {
        if (c == '/') {
            out += "%2f";
        } else {
            out += c;
        }
    }
    return out;
}

std::string packument_url(std::string_view registry_base, std::string_view name) {
    // A loop, so that a base ending in several slashes still gives one separator: "base//" and
    // "yarn" give "base/yarn".
    while (registry_base.ends_with('/')) {
        registry_base.remove_suffix(1);
    }
    return fmt::format("{}/{}", registry_base, encode_package(name));
}

Result<std::string, PackumentError> fetch_capped(std::string_view registry_base, std::string_view name,
                                                 std::uint64_t max_bytes) {
    auto client = net::system_trust_builder().connect_timeout(15s).timeout(60s).build();
    if (!client) {
        return Err(PackumentError{PackumentError::Fetch{client.error().display()}});
    }
    const std::string url = packument_url(registry_base, name);
    auto response = client->get({url, {{"Accept", "application/vnd.npm.install-v1+json"}}}, max_bytes);
    if (!response) {
        if (response.error().kind() == net::HttpError::Kind::TooLarge) {
            return Err(PackumentError{PackumentError::TooLarge{}});
        }
        return Err(PackumentError{PackumentError::Fetch{response.error().display()}});
    }
    // Must come before the range test below, which includes 404 and would turn NotFound into
    // Fetch; fetch_doc needs NotFound to tell that the registry answered.
    if (response->status == 404) {
        return Err(PackumentError{PackumentError::NotFound{std::string(name)}});
    }
    if (response->status >= 400 && response->status <= 599) {
        const auto err = net::HttpError::make(net::HttpError::Kind::Status, url,
                                              fmt::format("HTTP status {}", response->status), response->status);
        return Err(PackumentError{PackumentError::Fetch{err.display()}});
    }
    // The valid prefix is as long as the body exactly when the whole body is valid. For a 10-byte
    // body with a bad byte at index 7 it is 7, which is also the index the message gives.
    const std::size_t valid = valid_utf8_prefix_length(response->body);
    if (valid != response->body.size()) {
        return Err(PackumentError{PackumentError::NotUtf8{fmt::format("invalid utf-8 sequence from index {}", valid)}});
    }
    return std::move(response->body);
}

Result<std::string, PackumentError> fetch_from(std::string_view registry_base, std::string_view name) {
    return fetch_capped(registry_base, name, kMaxPackumentBytes);
}

} // namespace tolvex::npm
