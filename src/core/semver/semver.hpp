#pragma once

// npm-style semantic versions.
//
// A version text is read as npm reads it (strict mode): white space around
// it is ignored, one leading lower-case "v" is allowed, then
// MAJOR.MINOR.PATCH (decimal, no leading zeros, at most 2^53 - 1 each), an
// optional pre-release ("-" and dot-separated identifiers: digits without
// leading zeros, or letters, digits and "-" with at least one non-digit) and
// optional build metadata ("+" and dot-separated [0-9A-Za-z-]+). Texts longer
// than 256 bytes are refused.
//
// Order is Semantic Versioning precedence: major, minor and patch
// numerically; a version with a pre-release is lower than the same version
// without one; pre-release identifiers compare one by one, numeric ones
// numerically and below alphanumeric ones, alphanumeric ones by bytes, and a
// shorter list of equal identifiers is lower. Build metadata is ignored:
// 1.0.0+b equals 1.0.0.
//
// Nothing here throws: a text that does not parse gives nothing.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvex::semver {

// The largest number a version part may hold (JavaScript's safe integer).
inline constexpr std::uint64_t kMaxSafeInteger = 9007199254740991ULL;
// The longest version text accepted, in bytes.
inline constexpr std::size_t kMaxLength = 256;

// One pre-release identifier as written. `numeric` when it is all digits
// (then it has no leading zero, except "0" itself).
struct PrereleaseId {
    std::string text;
    bool numeric = false;

    friend bool operator==(const PrereleaseId&, const PrereleaseId&) = default;
};

std::strong_ordering compare_ids(const PrereleaseId& a, const PrereleaseId& b);

struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<PrereleaseId> prerelease;

    // The version the text holds, or nothing when it is not one.
    static std::optional<Version> parse(std::string_view text);

    bool is_prerelease() const { return !prerelease.empty(); }

    // "1.2.3" or "1.2.3-beta.1" (build metadata is not kept).
    std::string to_string() const;

    friend std::strong_ordering operator<=>(const Version& a, const Version& b);
    friend bool operator==(const Version& a, const Version& b) {
        return (a <=> b) == std::strong_ordering::equal;
    }
};

// True when both texts parse and `a` precedes `b`; false when either does
// not parse.
bool version_lt(std::string_view a, std::string_view b);

// White space as npm sees it: the characters JavaScript's `\s` and `trim`
// treat as white space (ASCII tab to carriage return, space, and the Unicode
// spaces, line and paragraph separators and BOM), read from UTF-8.

// The length in bytes of the white-space character at `pos`, or 0.
std::size_t js_space_at(std::string_view text, std::size_t pos);
// `text` without leading and trailing white space.
std::string_view trim_js_space(std::string_view text);
// `text` trimmed, each run of white space inside replaced by one " ".
std::string collapse_js_space(std::string_view text);

} // namespace tolvex::semver
