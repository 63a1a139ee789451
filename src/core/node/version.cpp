/*
 * Parses and prints Node.js versions in two forms: NodeVersion, which is always three numbers, and
 * VersionSpec, a request that may leave the minor and patch open. Both parsers split at the dots
 * and share parse_version_part, so they agree on what a number is. They differ on short input:
 * "22.1" is 22.1.0 as a NodeVersion, but as a spec it matches every 22.1 release.
 */
#include "core/node/version.hpp"

#include "core/base/json.hpp"
#include "core/base/text.hpp"

#include <fmt/format.h>

#include <charconv>
#include <optional>
#include <vector>

namespace tolvex::node {

std::string VersionParseError::display() const { return "failed to parse version string: " + input; }

// Reads one number between dots. One leading "+" is dropped, so "+22" is 22, and leading zeros are
// accepted. Empty text, as after the dot in "22.", and values above 4294967295 give none.
std::optional<std::uint32_t> parse_version_part(std::string_view part) {
    if (!part.empty() && part.front() == '+') {
        part.remove_prefix(1);
    }
    if (part.empty()) {
        return std::nullopt;
    }
    // from_chars alone would accept nothing else, but check the digits
    // explicitly so that no sign or blank can ever slip through.
    for (const char c : part) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
    }
    std::uint32_t value = 0;
    auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (ec != std::errc() || ptr != part.data() + part.size()) {
        return std::nullopt;
    }
    return value;
}

Result<NodeVersion, VersionParseError> NodeVersion::from_str(std::string_view text) {
    std::string_view s = trim(text);
    if (!s.empty() && s.front() == 'v') {
        s.remove_prefix(1);
    }
    // The error carries the text after trimming and without its "v", unlike the one from
    // VersionSpec::parse, which keeps the input as given.
    auto fail = [&]() { return Err(VersionParseError{std::string(s)}); };
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    while (true) {
        const std::size_t j = s.find('.', i);
        parts.push_back(s.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
        if (j == std::string_view::npos) {
            break;
        }
        i = j + 1;
    }
    // This must precede the loop below, which writes into an array of three.
    if (parts.size() > 3) {
        return fail();
    }
    // Parts that are not given stay 0, so "v22" becomes 22.0.0.
    std::uint32_t numbers[3] = {0, 0, 0};
    for (std::size_t k = 0; k < parts.size(); ++k) {
        auto n = parse_version_part(parts[k]);
        if (!n) {
            return fail();
        }
        numbers[k] = *n;
    }
    return NodeVersion{numbers[0], numbers[1], numbers[2]};
}

std::string NodeVersion::to_string() const {
    return fmt::format("v{}.{}.{}", major, minor, patch);
}

Result<VersionSpec, VersionParseError> VersionSpec::parse(std::string_view text) {
    auto fail = [&]() { return Err(VersionParseError{std::string(text)}); };
    std::string_view s = trim(text);
    if (s.empty()) {
        return fail();
    }
    const std::string lower = ascii_lowercase(s);
    // Tested before the "v" is removed, so "LTS" is accepted but "vlts" is not.
    if (lower == "lts" || lower == "lts/*") {
        return lts_latest();
    }
    if (s.front() == 'v') {
        s.remove_prefix(1);
    }
    if (s.empty()) {
        return fail();
    }
    std::vector<std::uint32_t> numbers;
    std::size_t i = 0;
    while (true) {
        const std::size_t j = s.find('.', i);
        auto n = parse_version_part(s.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
        if (!n || numbers.size() == 3) {
            return fail();
        }
        numbers.push_back(*n);
        if (j == std::string_view::npos) {
            break;
        }
        i = j + 1;
    }
    // The count of parts sets how strict the spec is: "22.0" matches only 22.0 releases, while
    // "22" matches all of 22. The loop leaves one to three numbers, so the default case has
    // exactly three.
    switch (numbers.size()) {
    case 1:
        return major_only(numbers[0]);
    case 2:
        return major_minor(numbers[0], numbers[1]);
    default:
        return exact(NodeVersion{numbers[0], numbers[1], numbers[2]});
    }
}

std::optional<std::string> version_request_refusal(std::string_view text) {
    // Uses the parser itself as the test, so this check and the resolution accept the same texts.
    if (VersionSpec::parse(text)) {
        return std::nullopt;
    }
    return fmt::format("\"{}\" is not a Node.js version: use lts (or lts/*), a major version (22), a major and "
                       "minor version (22.1) or an exact version (22.1.3), each with or without a leading v (v22)",
                       text);
}

bool VersionSpec::matches(const NodeVersion& v) const {
    switch (kind_) {
    case Kind::Exact:
        return v == numbers_;
    case Kind::MajorMinor:
        return v.major == numbers_.major && v.minor == numbers_.minor;
    case Kind::Major:
        return v.major == numbers_.major;
    // Carries no LTS test: every version matches, and the choice of the newest is left to
    // resolve_spec_installed.
    case Kind::LtsLatest:
        return true;
    }
    return false;
}

// Writes no leading "v", unlike NodeVersion::to_string; each form can be parsed back to the same
// spec.
std::string VersionSpec::to_string() const {
    switch (kind_) {
    case Kind::Exact:
        return fmt::format("{}.{}.{}", numbers_.major, numbers_.minor, numbers_.patch);
    case Kind::MajorMinor:
        return fmt::format("{}.{}", numbers_.major, numbers_.minor);
    case Kind::Major:
        return std::to_string(numbers_.major);
    case Kind::LtsLatest:
        return "lts/*";
    }
    return {};
}

// The plain "lts" has no "*", which a shell could expand.
std::string VersionSpec::as_cli_arg() const { return kind_ == Kind::LtsLatest ? "lts" : to_string(); }

// Only a request that parsed can be installed; raw text gives none.
std::optional<std::string> PinValue::install_arg() const {
    if (const auto* s = spec()) {
        return s->as_cli_arg();
    }
    return std::nullopt;
}

Result<NodeVersion, json::DecodeError> decode_json(const json::Value& v, json::Tag<NodeVersion>) {
    // The record description is built once and reused; all three numbers must be present.
    static const auto record = json::Record<NodeVersion>("NodeVersion")
                                   .required("major", &NodeVersion::major)
                                   .required("minor", &NodeVersion::minor)
                                   .required("patch", &NodeVersion::patch);
    return record.read(v);
}

} // namespace tolvex::node
