#include "core/base/terminal_text.hpp"

#include "core/base/utf8.hpp"

#include <fmt/format.h>

#include <locale.h>
#include <sys/random.h>
#include <unistd.h>
#include <wchar.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace tolvex::terminal {

namespace {

// A marker: this byte (never part of UTF-8), the process's secret, the
// style's index.
constexpr char kMarkerIntroducer = '\xff';
constexpr std::size_t kSecretLength = 8;
constexpr std::size_t kMarkerLength = 1 + kSecretLength + 1;

using Markers = std::array<std::string, kStyles.size()>;

// The secret's bytes are UTF-8 continuation bytes (0x80..0xbf), so no
// marker holds a second introducer and none reads as a character.
Markers make_markers() {
    std::array<unsigned char, kSecretLength> secret{};
    std::size_t got = 0;
    while (got < secret.size()) {
        const auto n = ::getrandom(secret.data() + got, secret.size() - got, 0);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
        } else if (errno != EINTR) {
            // No randomness at all is no state to run in.
            std::abort();
        }
    }
    Markers markers;
    for (std::size_t i = 0; i < markers.size(); ++i) {
        std::string& m = markers[i];
        m += kMarkerIntroducer;
        for (const unsigned char b : secret) {
            m += static_cast<char>(0x80 | (b & 0x3f));
        }
        m += static_cast<char>('0' + i);
    }
    return markers;
}

const Markers& markers() {
    static const Markers made = make_markers();
    return made;
}

// One piece of text as the walk sees it.
struct Piece {
    enum class Kind : std::uint8_t { Plain, Style, Escaped, Invalid };
    Kind kind = Kind::Plain;
    // Bytes of the text it takes.
    std::size_t length = 1;
    // For `Escaped`, the character's code point; for `Style`, the style's
    // index.
    char32_t code_point = 0;
};

// The index of the style whose marker starts at `i`, or kStyles.size().
std::size_t marker_at(std::string_view text, std::size_t i) {
    if (text[i] != kMarkerIntroducer || text.size() - i < kMarkerLength) {
        return kStyles.size();
    }
    const auto& all = markers();
    const std::string_view found = text.substr(i, kMarkerLength);
    if (found.substr(0, kMarkerLength - 1) != std::string_view(all[0]).substr(0, kMarkerLength - 1)) {
        return kStyles.size();
    }
    const auto index = static_cast<std::size_t>(static_cast<unsigned char>(found.back()) - '0');
    return index < kStyles.size() ? index : kStyles.size();
}

bool acts_on_terminal(char32_t c) {
    if (c == U'\n' || c == U'\t') {
        return false;
    }
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) {
        return true;
    }
    // Arabic letter mark, left-to-right and right-to-left marks, line and
    // paragraph separators, embeddings and overrides, isolates.
    return c == 0x061c || c == 0x200e || c == 0x200f || (c >= 0x2028 && c <= 0x202e) ||
           (c >= 0x2066 && c <= 0x2069);
}

char32_t decode(std::string_view text, std::size_t i, std::size_t length) {
    const auto byte = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(text[i + k])); };
    switch (length) {
    case 1:
        return byte(0);
    case 2:
        return ((byte(0) & 0x1f) << 6) | (byte(1) & 0x3f);
    case 3:
        return ((byte(0) & 0x0f) << 12) | ((byte(1) & 0x3f) << 6) | (byte(2) & 0x3f);
    default:
        return ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3f) << 12) | ((byte(2) & 0x3f) << 6) | (byte(3) & 0x3f);
    }
}

Piece piece_at(std::string_view text, std::size_t i) {
    if (const auto index = marker_at(text, i); index < kStyles.size()) {
        return Piece{Piece::Kind::Style, kMarkerLength, static_cast<char32_t>(index)};
    }
    const auto step = utf8_step(text, i);
    if (step < 0) {
        return Piece{Piece::Kind::Invalid, static_cast<std::size_t>(-step)};
    }
    const auto length = static_cast<std::size_t>(step);
    const char32_t c = decode(text, i, length);
    if (acts_on_terminal(c)) {
        return Piece{Piece::Kind::Escaped, length, c};
    }
    return Piece{Piece::Kind::Plain, length};
}

std::string escape_of(char32_t c) { return fmt::format("\\u{:04x}", static_cast<std::uint32_t>(c)); }

// "\uXXXX": every character escaped here is below U+10000.
constexpr std::size_t kEscapeWidth = 6;

// The C library's character widths under a UTF-8 locale of its own, whatever
// locale the process runs in; null where the system has none.
locale_t utf8_locale() {
    static const locale_t made = [] {
        for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"}) {
            if (const locale_t found = ::newlocale(LC_CTYPE_MASK, name, nullptr); found != nullptr) {
                return found;
            }
        }
        return locale_t{};
    }();
    return made;
}

// Columns a printable character fills: two for a wide one (CJK), none for
// a combining mark, one where the library does not know it.
std::size_t columns_of(char32_t c) {
    if (c < 0x7f) {
        return 1;
    }
    const locale_t utf8 = utf8_locale();
    if (utf8 == nullptr) {
        return 1;
    }
    const locale_t before = ::uselocale(utf8);
    const int width = ::wcwidth(static_cast<wchar_t>(c));
    ::uselocale(before);
    return width < 0 ? 1 : static_cast<std::size_t>(width);
}

std::size_t width_of(std::string_view text, std::size_t at, const Piece& piece) {
    switch (piece.kind) {
    case Piece::Kind::Style:
        return 0;
    case Piece::Kind::Escaped:
        return kEscapeWidth;
    case Piece::Kind::Plain:
        return columns_of(decode(text, at, piece.length));
    case Piece::Kind::Invalid:
        return 1;
    }
    return 1;
}

} // namespace

std::string_view style(Style s) { return markers()[static_cast<std::size_t>(s)]; }

std::string for_terminal(std::string_view text, Colour colour) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto piece = piece_at(text, i);
        switch (piece.kind) {
        case Piece::Kind::Plain:
            out.append(text.substr(i, piece.length));
            break;
        case Piece::Kind::Style:
            if (colour == Colour::Keep) {
                out.append(kStyles[piece.code_point]);
            }
            break;
        case Piece::Kind::Escaped:
            out.append(escape_of(piece.code_point));
            break;
        case Piece::Kind::Invalid:
            out.append(kReplacementCharacter);
            break;
        }
        i += piece.length;
    }
    return out;
}

bool escaped_in_field(char32_t c) { return c == U'\n' || c == U'\t' || acts_on_terminal(c); }

std::string field(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto step = utf8_step(text, i);
        if (step < 0) {
            out.append(kReplacementCharacter);
            i += static_cast<std::size_t>(-step);
            continue;
        }
        const auto length = static_cast<std::size_t>(step);
        const char32_t c = decode(text, i, length);
        if (escaped_in_field(c)) {
            out.append(escape_of(c));
        } else {
            out.append(text.substr(i, length));
        }
        i += length;
    }
    return out;
}

std::string within_line(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (c == '\n' || c == '\t') {
            out.append(escape_of(static_cast<char32_t>(c)));
        } else {
            out += c;
        }
    }
    return out;
}

std::string escape_non_c0_controls(std::string text) {
    // Every such character starts with one of these bytes in UTF-8 (DEL, C1,
    // U+061C, U+20xx); most text holds none.
    if (text.find_first_of("\x7f\xc2\xd8\xe2") == std::string::npos) {
        return text;
    }
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto step = utf8_step(text, i);
        const auto length = static_cast<std::size_t>(step < 0 ? -step : step);
        const char32_t c = step < 0 ? 0 : decode(text, i, length);
        if (c >= 0x7f && acts_on_terminal(c)) {
            out.append(escape_of(c));
        } else {
            out.append(text.substr(i, length));
        }
        i += length;
    }
    return out;
}

Colour colour_for(int fd) {
    const char* no_color = std::getenv("NO_COLOR");
    if (no_color != nullptr && *no_color != '\0') {
        return Colour::Drop;
    }
    return ::isatty(fd) == 1 ? Colour::Keep : Colour::Drop;
}

namespace {

struct Measured {
    // Bytes of the text taken, and the columns they fill.
    std::size_t bytes = 0;
    std::size_t width = 0;
};

// Walks `text` until the next piece would make it wider than `limit`.
Measured measure(std::string_view text, std::size_t limit) {
    Measured m;
    while (m.bytes < text.size()) {
        const auto piece = piece_at(text, m.bytes);
        const auto width = width_of(text, m.bytes, piece);
        if (width > limit - m.width) {
            break;
        }
        m.width += width;
        m.bytes += piece.length;
    }
    return m;
}

} // namespace

} // namespace tolvex::terminal

namespace tolvex {

std::size_t display_width(std::string_view text) {
    return terminal::measure(text, static_cast<std::size_t>(-1)).width;
}

std::string_view cut_to_width(std::string_view text, std::size_t width) {
    return text.substr(0, terminal::measure(text, width).bytes);
}

} // namespace tolvex
