#pragma once

// The registry side of a dependency listing: the stable versions of one
// package from its abbreviated npm registry document, and the cache entry
// that keeps such a list for an hour.

#include "core/base/time.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvex::net {
class HttpClient;
}

namespace tolvex::dependencies {

// The public npm registry.
inline constexpr std::string_view kNpmRegistryBase = "https://registry.npmjs.org";

// The largest registry document read; a larger one gives no list.
inline constexpr std::uint64_t kMaxRegistryDocumentBytes = 64ull * 1024 * 1024;

struct CacheEntry {
    std::vector<std::string> versions;
    UtcTime fetched_at;
};

// "{base}/{name}" with every "/" of the name written "%2f".
std::string registry_document_url(std::string_view base, std::string_view name);

// The `version` of every entry of the document's `versions` that is a full
// version without a pre-release part (at most 256 bytes); nothing when the
// text is not such a document.
std::optional<std::vector<std::string>> parse_registry_versions(std::string_view body);

// One GET of the abbreviated document; nothing on any failure (connection,
// time-out, status outside 2xx, a body that does not decode). Blocks.
std::optional<std::vector<std::string>> fetch_version_list(const net::HttpClient& client, std::string_view base,
                                                           std::string_view name);

} // namespace tolvex::dependencies
