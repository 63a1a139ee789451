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
#include <variant>
#include <vector>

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


// What a user asked for: an exact version, a major.minor line, a major line,
// or the newest installed runtime ("lts").
class VersionSpec {
public:
    enum class Kind : std::uint8_t { Exact, MajorMinor, Major, LtsLatest };

    static VersionSpec exact(NodeVersion v) { return VersionSpec(Kind::Exact, v); }
    static VersionSpec major_minor(std::uint32_t major, std::uint32_t minor) {
        return VersionSpec(Kind::MajorMinor, {major, minor, 0});
    }
    static VersionSpec major_only(std::uint32_t major) { return VersionSpec(Kind::Major, {major, 0, 0}); }
    static VersionSpec lts_latest() { return VersionSpec(Kind::LtsLatest, {}); }

    // Surrounding white space is ignored; "lts" and "lts/*" in any ASCII case
    // are LtsLatest; otherwise one leading lower-case "v" is dropped and one
    // to three parts give Major, MajorMinor or Exact. Aliases, codenames and
    // ranges fail. The error's input is the text exactly as given.
    static Result<VersionSpec, VersionParseError> parse(std::string_view text);

    Kind kind() const { return kind_; }
    // The numbers the request carries (unused ones are 0).
    const NodeVersion& numbers() const { return numbers_; }

    // Whether an installed version satisfies the request; LtsLatest matches
    // every version.
    bool matches(const NodeVersion& v) const;

    // "20.11.1", "20.11", "20", "lts/*"
    std::string to_string() const;
    // The same, except "lts" for LtsLatest.
    std::string as_cli_arg() const;

    friend bool operator==(const VersionSpec&, const VersionSpec&) = default;

private:
    VersionSpec(Kind kind, NodeVersion numbers) : kind_(kind), numbers_(numbers) {}
    Kind kind_;
    NodeVersion numbers_;
};

// Why `text` cannot be kept as a version request (a setting's value): none
// when VersionSpec::parse reads it, else a sentence that quotes the text
// and lists the forms the parser takes.
std::optional<std::string> version_request_refusal(std::string_view text);

// A version request as it was stored, kept even when it does not parse:
// the parsed request, or the raw text exactly as handed to the parser.
struct PinValue {
    std::variant<VersionSpec, std::string> value;

    const VersionSpec* spec() const { return std::get_if<VersionSpec>(&value); }
    const std::string* raw() const { return std::get_if<std::string>(&value); }
    // The request's command-line form; nothing for a raw text.
    std::optional<std::string> install_arg() const;

    friend bool operator==(const PinValue&, const PinValue&) = default;
};

// A request that resolution had to pass over, and the tier (0 to 4) it came
// from.
struct UnsatisfiedPin {
    PinValue raw;
    std::uint8_t tier = 0;
    friend bool operator==(const UnsatisfiedPin&, const UnsatisfiedPin&) = default;
};

// The outcome of tiered resolution: the installed runtime chosen, the tier
// (0 to 5) that chose it, and the requests of the earlier tiers in tier order.
struct NodeResolution {
    NodeVersion version;
    std::uint8_t tier = 0;
    std::vector<UnsatisfiedPin> unsatisfied;
    friend bool operator==(const NodeResolution&, const NodeResolution&) = default;
};

// The last tier: the newest valid installed runtime.
inline constexpr std::uint8_t kNewestInstalledTier = 5;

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
