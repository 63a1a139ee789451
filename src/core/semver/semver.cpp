/*
 * Parses, prints and orders versions, and supplies the white-space helpers that range parsing
 * shares. Version::parse cuts the text from the outside in: surrounding space, a leading "v",
 * build metadata, pre-release, then the three numbers. Ordering relies on what parsing guarantees,
 * above all that numeric identifiers have no leading zeros. The helpers read UTF-8 bytes through
 * js_space_at, so they agree on what counts as white space.
 */
#include "core/semver/semver.hpp"

#include <algorithm>

namespace tolvex::semver {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// "0" or a run of digits without a leading zero, at most kMaxSafeInteger.
std::optional<std::uint64_t> parse_number(std::string_view s) {
    // kMaxSafeInteger has 16 digits, so the length limit refuses no valid number. It also keeps
    // the sum below from overflowing, as 16 digits fit easily in 64 bits.
    if (s.empty() || (s.size() > 1 && s[0] == '0') || s.size() > 16) {
        return std::nullopt;
    }
    std::uint64_t n = 0;
    for (char c : s) {
        if (!is_digit(c)) {
            return std::nullopt;
        }
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (n > kMaxSafeInteger) {
        return std::nullopt;
    }
    return n;
}

// A dot-separated list of identifiers; `prerelease` applies the stricter
// rule (an all-digit identifier has no leading zero).
bool parse_ids(std::string_view s, bool prerelease, std::vector<PrereleaseId>* out) {
    // An empty list is an error, which is what refuses "1.0.0-" and "1.0.0+".
    if (s.empty()) {
        return false;
    }
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = s.find('.', start);
        const std::string_view id =
            s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // Catches doubled dots and also a trailing one: after "a." the search starts at the end of
        // the text and finds an empty identifier.
        if (id.empty()) {
            return false;
        }
        bool all_digits = true;
        for (char c : id) {
            if (!is_ident_char(c)) {
                return false;
            }
            all_digits = all_digits && is_digit(c);
        }
        if (prerelease && all_digits && id.size() > 1 && id[0] == '0') {
            return false;
        }
        // Identifiers are stored as they are read, so `out` may hold some of them when a later one
        // fails. Version::parse then drops the whole version.
        if (out) {
            out->push_back(PrereleaseId{std::string(id), all_digits});
        }
        if (dot == std::string_view::npos) {
            return true;
        }
        start = dot + 1;
    }
}

} // namespace

std::strong_ordering compare_ids(const PrereleaseId& a, const PrereleaseId& b) {
    if (a.numeric && b.numeric) {
        // No leading zeros: a longer run of digits is the larger number.
        if (a.text.size() != b.text.size()) {
            return a.text.size() <=> b.text.size();
        }
        // With equal lengths, text order of digits is numeric order. "9" against "10" was already
        // settled by length, where plain text order would put "10" first.
        return a.text.compare(b.text) <=> 0;
    }
    if (a.numeric != b.numeric) {
        return a.numeric ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    return a.text.compare(b.text) <=> 0;
}

std::optional<Version> Version::parse(std::string_view text) {
    // Measured before trimming, so surrounding white space counts towards the limit.
    if (text.size() > kMaxLength) {
        return std::nullopt;
    }
    std::string_view s = trim_js_space(text);
    if (!s.empty() && s[0] == 'v') {
        s.remove_prefix(1);
    }
    // Build metadata first: it may itself contain "-".
    std::string_view build;
    if (const auto plus = s.find('+'); plus != std::string_view::npos) {
        build = s.substr(plus + 1);
        s = s.substr(0, plus);
        if (!parse_ids(build, false, nullptr)) {
            return std::nullopt;
        }
    }
    std::string_view pre;
    bool has_pre = false;
    // Cuts at the first "-", so later ones belong to the pre-release: "1.2.3-beta-2" has the
    // single identifier "beta-2".
    if (const auto dash = s.find('-'); dash != std::string_view::npos) {
        pre = s.substr(dash + 1);
        s = s.substr(0, dash);
        // Remembered separately because `pre` is empty both for "1.2.3" and for "1.2.3-", and only
        // the second must be refused.
        has_pre = true;
    }
    Version v;
    const auto d1 = s.find('.');
    if (d1 == std::string_view::npos) {
        return std::nullopt;
    }
    const auto d2 = s.find('.', d1 + 1);
    if (d2 == std::string_view::npos) {
        return std::nullopt;
    }
    const auto major = parse_number(s.substr(0, d1));
    const auto minor = parse_number(s.substr(d1 + 1, d2 - d1 - 1));
    const auto patch = parse_number(s.substr(d2 + 1));
    if (!major || !minor || !patch) {
        return std::nullopt;
    }
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;
    if (has_pre && !parse_ids(pre, true, &v.prerelease)) {
        return std::nullopt;
    }
    return v;
}

std::string Version::to_string() const {
    std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    for (std::size_t i = 0; i < prerelease.size(); ++i) {
        out += i == 0 ? '-' : '.';
        out += prerelease[i].text;
    }
    return out;
}

std::strong_ordering operator<=>(const Version& a, const Version& b) {
    if (auto c = a.major <=> b.major; c != 0) {
        return c;
    }
    if (auto c = a.minor <=> b.minor; c != 0) {
        return c;
    }
    if (auto c = a.patch <=> b.patch; c != 0) {
        return c;
    }
    // Having no pre-release ranks above having one.
    if (a.prerelease.empty() || b.prerelease.empty()) {
        if (a.prerelease.empty() && b.prerelease.empty()) {
            return std::strong_ordering::equal;
        }
        return a.prerelease.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    }
    // Identifiers are compared up to the shorter list, and the length decides only if those are
    // equal: 1.0.0-alpha is below 1.0.0-alpha.1, but 1.0.0-beta is above both.
    const std::size_t n = std::min(a.prerelease.size(), b.prerelease.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (auto c = compare_ids(a.prerelease[i], b.prerelease[i]); c != 0) {
            return c;
        }
    }
    return a.prerelease.size() <=> b.prerelease.size();
}

bool version_lt(std::string_view a, std::string_view b) {
    const auto va = Version::parse(a);
    const auto vb = Version::parse(b);
    // False also covers text that does not parse, so a false result does not show that `b` is less
    // than or equal to `a`.
    return va && vb && *va < *vb;
}

std::size_t js_space_at(std::string_view s, std::size_t pos) {
    // Returning 0 at the end is what stops the callers' loops that skip a run of white space.
    if (pos >= s.size()) {
        return 0;
    }
    const auto b = [&](std::size_t i) {
        // Bytes past the end read as 0, so a sequence cut short matches nothing. The unsigned cast
        // is needed because char may be signed, and bytes such as 0xc2 would then compare as
        // negative.
        return pos + i < s.size() ? static_cast<unsigned char>(s[pos + i]) : 0u;
    };
    const unsigned c = b(0);
    if ((c >= 0x09 && c <= 0x0d) || c == 0x20) {
        return 1;
    }
    if (c == 0xc2 && b(1) == 0xa0) { // U+00A0
        return 2;
    }
    if (c == 0xe1 && b(1) == 0x9a && b(2) == 0x80) { // U+1680
        return 3;
    }
    if (c == 0xe2 && b(1) == 0x80) { // U+2000..U+200A, U+2028, U+2029, U+202F
        const unsigned d = b(2);
        return (d >= 0x80 && d <= 0x8a) || d == 0xa8 || d == 0xa9 || d == 0xaf ? 3 : 0;
    }
    if (c == 0xe2 && b(1) == 0x81 && b(2) == 0x9f) { // U+205F
        return 3;
    }
    if (c == 0xe3 && b(1) == 0x80 && b(2) == 0x80) { // U+3000
        return 3;
    }
    if (c == 0xef && b(1) == 0xbb && b(2) == 0xbf) { // U+FEFF
        return 3;
    }
    return 0;
}

namespace {
// The length of the white-space character that ends `s`, or 0.
std::size_t js_space_before_end(std::string_view s) {
    for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
        // The length must match exactly, so that the character found ends where `s` ends. For
        // U+00A0 the last byte alone is no white space, and n = 2 finds the pair.
        if (js_space_at(s, s.size() - n) == n) {
            return n;
        }
    }
    return 0;
}
} // namespace

std::string_view trim_js_space(std::string_view text) {
    // Only the view shrinks, so the result still points into the caller's text and must not
    // outlive it.
    while (const std::size_t n = js_space_at(text, 0)) {
        text.remove_prefix(n);
    }
    while (const std::size_t n = js_space_before_end(text)) {
        text.remove_suffix(n);
    }
    return text;
}

std::string collapse_js_space(std::string_view text) {
    text = trim_js_space(text);
    std::string out;
    // Each run of white space shrinks to one byte and other bytes are copied, so the result is
    // never longer than the trimmed text.
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (std::size_t n = js_space_at(text, i)) {
            while (n) {
                i += n;
                n = js_space_at(text, i);
            }
            out += ' ';
        } else {
            out += text[i++];
        }
    }
    return out;
}

} // namespace tolvex::semver
