#pragma once

// The signed release manifest: which version of the system is current and
// where each release artifact lives with its digest. Nothing reads a
// manifest that has not passed verification (verify.hpp).
//
// Reading is strict: keys exact, unknown keys skipped, every field required,
// a repeated key refused; each record also reads from its positional array
// form. Written back, an artifact's keys come as "url", "sha256", "size".

#include "core/base/json_error.hpp"
#include "core/base/json_fwd.hpp"
#include "core/base/result.hpp"
#include "core/base/time.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace tolvex::json {
template <class T>
struct Tag;
} // namespace tolvex::json

namespace tolvex::release {

struct Artifact {
    std::string url;
    // Hexadecimal, compared without regard to letter case.
    std::string sha256;
    // As published; the download does not consult it.
    std::uint64_t size = 0;

    friend bool operator==(const Artifact&, const Artifact&) = default;
};

struct UpdateManifest {
    // Carried, never compared.
    std::uint32_t schema_version = 0;
    // A semantic version without a leading "v".
    std::string latest_version;
    // After this instant the manifest is no longer trusted.
    UtcTime expires_at;
    std::map<std::string, Artifact> artifacts;

    friend bool operator==(const UpdateManifest&, const UpdateManifest&) = default;
};

Result<Artifact, json::DecodeError> decode_json(const json::Value& value, json::Tag<Artifact>);
Result<UpdateManifest, json::DecodeError> decode_json(const json::Value& value, json::Tag<UpdateManifest>);

// The manifest's bytes as served: one JSON object (repeated keys refused),
// only white space after it. The error names the line and column.
Result<UpdateManifest, json::DecodeError> parse_manifest(std::string_view bytes);

// Keys in declaration order; `expires_at` as RFC 3339 text in UTC.
template <json::JsonType J>
J to_json(const Artifact& artifact);
template <json::JsonType J>
J to_json(const UpdateManifest& manifest);

} // namespace tolvex::release
