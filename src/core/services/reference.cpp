/*
 * Parses service references of the form "name" or "name@version" and tests candidate versions
 * against them. The text after '@' is classified once: a complete semantic version must match
 * exactly, anything else matches as a prefix of dotted components. JSON decoding runs through the
 * same parser, so both ways in accept the same texts, and encoding writes the spec's display form.
 */
#include "core/services/reference.hpp"

#include "core/base/text.hpp"
#include "core/base/json.hpp"

#include <algorithm>
#include <vector>

namespace tolvex::services {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// A numeric identifier: digits, no leading zero unless it is "0".
bool numeric_without_leading_zero(std::string_view part) {
    // "0" and "10" pass; "07" and the empty text do not.
    return !part.empty() && std::all_of(part.begin(), part.end(), is_digit) && (part.size() == 1 || part[0] != '0');
}

// Dot-separated non-empty identifiers of [0-9A-Za-z-]; numeric ones without a
// leading zero when `numeric_rule`.
bool dotted_identifiers(std::string_view text, bool numeric_rule) {
    if (text.empty()) {
        return false;
    }
    std::size_t start = 0;
    while (true) {
        const auto dot = text.find('.', start);
        // A trailing dot leaves start at the text's end, where substr gives an empty part, so "a."
        // is rejected just like "a..b".
        const auto part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (part.empty() || !std::all_of(part.begin(), part.end(), is_ident_char)) {
            return false;
        }
        // The rule concerns purely numeric parts: "01" fails, while "0a1" contains a letter and
        // passes.
        if (numeric_rule && std::all_of(part.begin(), part.end(), is_digit) && !numeric_without_leading_zero(part)) {
            return false;
        }
        if (dot == std::string_view::npos) {
            return true;
        }
        start = dot + 1;
    }
}

// Semantic Versioning 2.0.0, the whole text.
bool is_complete_semver(std::string_view text) {
    std::string_view core = text;
    std::string_view build;
    std::string_view pre;
    // The flags tell an absent suffix from an empty one: "1.2.3" is complete, "1.2.3-" is not.
    bool has_build = false;
    bool has_pre = false;
    // The build part must be cut off first because it may itself contain '-'. In "1.2.3+a-b" the
    // build is "a-b" and no pre-release is left to find.
    if (const auto plus = core.find('+'); plus != std::string_view::npos) {
        build = core.substr(plus + 1);
        core = core.substr(0, plus);
        has_build = true;
    }
    if (const auto dash = core.find('-'); dash != std::string_view::npos) {
        pre = core.substr(dash + 1);
        core = core.substr(0, dash);
        has_pre = true;
    }
    if ((has_build && !dotted_identifiers(build, false)) || (has_pre && !dotted_identifiers(pre, true))) {
        return false;
    }
    int parts = 0;
    std::size_t start = 0;
    while (true) {
        const auto dot = core.find('.', start);
        const auto part = core.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (!numeric_without_leading_zero(part)) {
            return false;
        }
        ++parts;
        if (dot == std::string_view::npos) {
            break;
        }
        start = dot + 1;
    }
    return parts == 3;
}

} // namespace

VersionSpec VersionSpec::classify(std::string_view text) {
    // "17.2.0" becomes exact, whereas "17", "17.2" and even "latest" become prefixes; no text is
    // refused here.
    return is_complete_semver(text) ? exact(std::string(text)) : prefix(std::string(text));
}

bool VersionSpec::matches(std::string_view candidate) const {
    switch (kind_) {
    case Kind::Any:
        return true;
    case Kind::Exact:
        // Compared as plain text, so "1.2.3" does not match "1.2.3+b1".
        return candidate == text_;
    case Kind::Prefix:
        break;
    }
    // Comparing whole components rather than characters lets "1.2" match "1.2.9" but not "1.20.0".
    const auto want = split(text_, '.');
    const auto have = split(candidate, '.');
    // This check also protects std::equal below, which takes no end for the second range and would
    // read past a shorter candidate.
    if (have.size() < want.size()) {
        return false;
    }
    return std::equal(want.begin(), want.end(), have.begin());
}

Result<ServiceSpec, std::string> ServiceSpec::parse(std::string_view text) {
    if (text.empty()) {
        return Err(std::string("service identifier cannot be empty"));
    }
    const auto ats = std::count(text.begin(), text.end(), '@');
    if (ats > 1) {
        return Err("service identifier contains multiple '@' separators: " + std::string(text));
    }
    const auto at = text.find('@');
    // Without '@', at is npos and substr returns the whole text as the name.
    const std::string_view name = text.substr(0, at);
    if (name.empty()) {
        return Err("service name cannot be empty in '" + std::string(text) + "'");
    }
    ServiceSpec spec{std::string(name), VersionSpec::any()};
    // A bare name keeps the "any" version, but "name@" is an error and does not mean "any".
    if (at != std::string_view::npos) {
        const std::string_view version = text.substr(at + 1);
        if (version.empty()) {
            return Err("version cannot be empty after '@' in '" + std::string(text) + "'");
        }
        spec.version = VersionSpec::classify(version);
    }
    return spec;
}

Result<ServiceSpec, json::DecodeError> decode_json(const json::Value& v, json::Tag<ServiceSpec>) {
    const auto text = TRY(json::read_string(v));
    auto spec = ServiceSpec::parse(text);
    if (!spec) {
        // The parser's message is passed on as the decode error, so a bad reference in JSON reads
        // the same as one parsed directly.
        return Err(json::DecodeError::custom(std::move(spec).error()));
    }
    return std::move(*spec);
}

template <json::JsonType J>
J to_json(const ServiceSpec& spec) {
    return J(spec.display());
}

// The template's body is visible only in this source file, so each JSON type in use needs its
// instantiation here; another type would otherwise fail at link time.
template json::Value to_json<json::Value>(const ServiceSpec&);
template json::OrderedValue to_json<json::OrderedValue>(const ServiceSpec&);

} // namespace tolvex::services
