#pragma once

// Fetching one package document from the npm registry: the abbreviated
// install form (versions, dist-tags, and per version bin, engines, os, cpu,
// optionalDependencies, hasInstallScript and dist.integrity), under a byte
// cap, with the system's trust store. Reading the text is shape.hpp's step.
//
// Each fetch builds its own client: nothing (connections, documents) is
// shared or cached between two fetches. The fetch blocks its thread: async
// callers run it on the blocking pool.

#include "core/base/result.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace tolvex::npm {

// The public npm registry (no trailing slash).
inline constexpr std::string_view kNpmRegistry = "https://registry.npmjs.org";
// The largest document accepted (48 MiB).
inline constexpr std::uint64_t kMaxPackumentBytes = 50331648;

// Why a document could not be fetched. No display text of its own: each
// caller words it.
struct PackumentError {
    // Building the client, sending (an address that does not parse, a
    // connection, TLS, a time limit), an error status other than 404, or
    // reading the body failed: the HTTP client's text.
    struct Fetch {
        std::string message;
        friend bool operator==(const Fetch&, const Fetch&) = default;
    };
    // The registry answered 404: the name as the caller gave it.
    struct NotFound {
        std::string package;
        friend bool operator==(const NotFound&, const NotFound&) = default;
    };
    // The body grew beyond the cap.
    struct TooLarge {
        friend bool operator==(const TooLarge&, const TooLarge&) = default;
    };
    // The complete body is not UTF-8: the decoder's text.
    struct NotUtf8 {
        std::string message;
        friend bool operator==(const NotUtf8&, const NotUtf8&) = default;
    };
    std::variant<Fetch, NotFound, TooLarge, NotUtf8> value;

    friend bool operator==(const PackumentError&, const PackumentError&) = default;
};

// `name` with every "/" replaced by "%2f" (a scoped name stays one path
// segment; its "@" stays literal).
std::string encode_package(std::string_view name);

// "{base without trailing slashes}/{encoded name}".
std::string packument_url(std::string_view registry_base, std::string_view name);

// One GET of the document with "Accept: application/vnd.npm.install-v1+json",
// 15 s to connect and 60 s for the whole request; a body of more than
// `max_bytes` bytes is TooLarge (exactly `max_bytes` is accepted). No scheme
// check: callers pass the registry's https base. Blocks.
Result<std::string, PackumentError> fetch_capped(std::string_view registry_base, std::string_view name,
                                                 std::uint64_t max_bytes);

// fetch_capped with kMaxPackumentBytes.
Result<std::string, PackumentError> fetch_from(std::string_view registry_base, std::string_view name);

} // namespace tolvex::npm
