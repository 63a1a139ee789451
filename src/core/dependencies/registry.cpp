/*
 * Turns a package name into its list of stable versions: an address is built, one GET is made, and
 * the body goes to the parser. A failed request, a status outside 2xx and a malformed document end
 * alike, with no list, whereas a well-formed document without a stable version gives an empty
 * list.
 */
#include "core/dependencies/registry.hpp"

#include "core/net/http_client.hpp"
#include "core/semver/semver.hpp"

#include <nlohmann/json.hpp>

namespace tolvex::dependencies {

std::string registry_document_url(std::string_view base, std::string_view name) {
    std::string url(base);
    url += '/';
    for (const char c : name) {
        // A scoped name has to stay a single path segment: "@scope/name" is written as
        // "{base}/@scope%2fname".
        if (c == '/') {
            url += "%2f";
        } else {
            url += c;
        }
    }
    return url;
}

std::optional<std::vector<std::string>> parse_registry_versions(std::string_view body) {
    const auto doc = nlohmann::json::parse(body, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
        return std::nullopt;
    }
    const auto versions = doc.find("versions");
    if (versions == doc.end() || !versions->is_object()) {
        return std::nullopt;
    }
    std::vector<std::string> out;
    for (const auto& [key, entry] : versions->items()) {
        (void)key;
        // One malformed entry discards the whole list, while a version that is too long,
        // unparsable or a pre-release is merely skipped further down.
        if (!entry.is_object()) {
            return std::nullopt;
        }
        const auto version = entry.find("version");
        if (version == entry.end() || !version->is_string()) {
            return std::nullopt;
        }
        const auto& text = version->get_ref<const std::string&>();
        // Checked before parsing, so the parser is not handed text above the limit.
        if (text.size() > semver::kMaxLength) {
            continue;
        }
        const auto parsed = semver::Version::parse(text);
        if (parsed && !parsed->is_prerelease()) {
            out.push_back(text);
        }
    }
    return out;
}

std::optional<std::vector<std::string>> fetch_version_list(const net::HttpClient& client, std::string_view base,
                                                           std::string_view name) {
    net::HttpRequest request{registry_document_url(base, name),
                             {{"Accept", "application/vnd.npm.install-v1+json"}}};
    auto response = client.get(request, kMaxRegistryDocumentBytes);
    if (!response || response->status < 200 || response->status > 299) {
        return std::nullopt;
    }
    return parse_registry_versions(response->body);
}

} // namespace tolvex::dependencies
