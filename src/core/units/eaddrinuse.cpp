#include "core/units/eaddrinuse.hpp"

#include "core/base/stderr_sink.hpp"

#include "core/base/text.hpp"

#include <re2/re2.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace tolvex::units {

namespace {

// RE2's \d, \s and \b know only ASCII, while these patterns mean the Unicode
// classes (any decimal digit, any White_Space character, a boundary between
// a Unicode word character and anything else). They are therefore spelled
// out: kDigit for \d, kSpace for \s, and kWordEnd for a \b that follows the
// digits of the port: the next character is no word character, or the text
// ends. Group 1 is the port in every pattern.
#define TOLVEX_DIGIT R"(\p{Nd})"
#define TOLVEX_SPACE R"([\t\n\x0B\f\r\x{85}\p{Z}])"
#define TOLVEX_WORD_END R"((?:[^\p{L}\p{Nl}\p{M}\p{Nd}\p{Pc}\x{200C}\x{200D}]|$))"

struct NamedPattern {
    const char* name;
    const char* pattern;
};

// In this order; the order decides, not the position of a match in the text.
constexpr std::array<NamedPattern, 4> kPatterns = {{
    // Address already in use \((?:\[[0-9a-fA-F:]+\]|[0-9.]+):(\d{1,5})\)
    {"wrangler-miniflare",
     R"(Address already in use \((?:\[[0-9a-fA-F:]+\]|[0-9.]+):()" TOLVEX_DIGIT R"({1,5})\))"},
    // EADDRINUSE: Failed to start server\.\s+Is port (\d{1,5}) in use\?
    {"bun-direct", R"(EADDRINUSE: Failed to start server\.)" TOLVEX_SPACE R"(+Is port ()" TOLVEX_DIGIT
                   R"({1,5}) in use\?)"},
    // Port (\d{1,5}) is already in use
    {"vite-strict", R"(Port ()" TOLVEX_DIGIT R"({1,5}) is already in use)"},
    // listen EADDRINUSE:.*?:(\d{1,5})\b
    {"node-raw", R"(listen EADDRINUSE:.*?:()" TOLVEX_DIGIT R"({1,5}))" TOLVEX_WORD_END},
}};

// (?:127\.0\.0\.1|\[::1\]):(\d{1,5})\b
constexpr const char* kCaddyLoopbackBind =
    R"((?:127\.0\.0\.1|\[::1\]):()" TOLVEX_DIGIT R"({1,5}))" TOLVEX_WORD_END;

#undef TOLVEX_DIGIT
#undef TOLVEX_SPACE
#undef TOLVEX_WORD_END

std::unique_ptr<const RE2> compile(const char* pattern, const std::string& what) {
    RE2::Options options;
    options.set_log_errors(false);
    auto re = std::make_unique<const RE2>(pattern, options);
    if (!re->ok()) {
        // A constant pattern that does not compile is a broken build.
        eprint_line(what + " is a valid regex: " + re->error());
        std::abort();
    }
    return re;
}

const std::vector<std::unique_ptr<const RE2>>& patterns() {
    static const auto compiled = [] {
        std::vector<std::unique_ptr<const RE2>> out;
        for (const auto& p : kPatterns) {
            out.push_back(compile(p.pattern, std::string(p.name) + " pattern"));
        }
        return out;
    }();
    return compiled;
}

const RE2& caddy_loopback_bind_re() {
    static const auto re = compile(kCaddyLoopbackBind, "caddy loopback bind pattern");
    return *re;
}

// The capture of the leftmost match of `re`, if any.
std::optional<std::string_view> first_capture(const RE2& re, std::string_view text) {
    re2::StringPiece group;
    if (!RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re, &group)) {
        return std::nullopt;
    }
    return std::string_view(group.data(), group.size());
}

// ASCII decimal digits only; a digit of another script or a value above
// 65535 does not convert.
std::optional<std::uint16_t> to_port(std::string_view digits) {
    if (digits.empty()) {
        return std::nullopt;
    }
    std::uint32_t value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 65535) {
            return std::nullopt;
        }
    }
    return static_cast<std::uint16_t>(value);
}

} // namespace

bool matches_address_in_use(std::string_view text) {
    return ascii_lowercase(text).find("address already in use") != std::string::npos;
}

std::optional<std::uint16_t> match_port(std::string_view text) {
    if (text.empty()) {
        return std::nullopt;
    }
    for (const auto& re : patterns()) {
        const auto digits = first_capture(*re, text);
        if (!digits) {
            continue;
        }
        if (auto port = to_port(*digits)) {
            return port;
        }
    }
    return std::nullopt;
}

std::optional<std::uint16_t> caddy_loopback_bind_conflict_port(std::string_view text) {
    if (!matches_address_in_use(text)) {
        return std::nullopt;
    }
    const auto digits = first_capture(caddy_loopback_bind_re(), text);
    if (!digits) {
        return std::nullopt;
    }
    return to_port(*digits);
}

} // namespace tolvex::units
