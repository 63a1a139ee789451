#pragma once

// The version of one Node.js release.
//
// Printed form "v{major}.{minor}.{patch}" (also the runtime's directory
// name); JSON form {"major": .., "minor": .., "patch": ..}. Ordered
// numerically field by field (9.0.0 < 10.0.0).

#include "core/base/json_error.hpp"
#include "core/base/result.hpp"

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tolvex::json {
template <class T>
struct Tag;
} // namespace tolvex::json

namespace tolvex::node {

// A text that is not a version; `input` is the text as the parser saw it.
struct VersionParseError {
    std::string input;

    // "failed to parse version string: {input}"
    std::string display() const;
    friend bool operator==(const VersionParseError&, const VersionParseError&) = default;
};

struct NodeVersion {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t patch = 0;

    // Surrounding white space is trimmed and one leading lower-case "v"
    // dropped; then one to three "."-separated unsigned 32-bit decimal parts
    // (digits only, one leading "+" allowed); missing parts are 0 ("20" is
    // 20.0.0). The error's input is the text after trimming and the "v".
    static Result<NodeVersion, VersionParseError> from_str(std::string_view text);

    // "v20.11.1"
    std::string to_string() const;

    friend auto operator<=>(const NodeVersion&, const NodeVersion&) = default;
};

// One "+"-optional unsigned 32-bit decimal part, shared with the version
// request parser.
std::optional<std::uint32_t> parse_version_part(std::string_view part);

Result<NodeVersion, json::DecodeError> decode_json(const json::Value& v, json::Tag<NodeVersion>);

template <class J>
J to_json(const NodeVersion& v) {
    J out = J::object();
    out["major"] = v.major;
    out["minor"] = v.minor;
    out["patch"] = v.patch;
    return out;
}

} // namespace tolvex::node

template <>
struct std::hash<tolvex::node::NodeVersion> {
    std::size_t operator()(const tolvex::node::NodeVersion& v) const noexcept {
        const std::uint64_t a = (static_cast<std::uint64_t>(v.major) << 32) | v.minor;
        return std::hash<std::uint64_t>{}(a) ^ (std::hash<std::uint32_t>{}(v.patch) * 0x9e3779b97f4a7c15ULL);
    }
};
