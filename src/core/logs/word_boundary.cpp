#include "core/logs/word_boundary.hpp"

#include "core/base/icu_library.hpp"

namespace tolvex::logs {

namespace {

constexpr char32_t kInvalid = 0xFFFFFFFF;

bool is_ascii_word(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Decodes the UTF-8 sequence starting at `i`; kInvalid when malformed.
char32_t decode_at(std::string_view s, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    int len = 0;
    char32_t cp = 0;
    if (b0 < 0x80) return b0;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2;
        cp = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3;
        cp = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4;
        cp = b0 & 0x07;
    } else {
        return kInvalid;
    }
    if (i + static_cast<std::size_t>(len) > s.size()) return kInvalid;
    for (int k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
        if ((b & 0xC0) != 0x80) return kInvalid;
        cp = (cp << 6) | (b & 0x3F);
    }
    return cp;
}

// Decodes the character that ends just before `pos`.
char32_t decode_before(std::string_view s, std::size_t pos) {
    std::size_t i = pos - 1;
    int back = 0;
    while (i > 0 && back < 3 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) {
        --i;
        ++back;
    }
    return decode_at(s, i);
}

bool is_word_at(char32_t cp) { return cp != kInvalid && is_word_char(cp); }

} // namespace

bool is_word_char(char32_t cp) noexcept {
    if (cp < 0x80) return is_ascii_word(static_cast<unsigned char>(cp));
    const auto c = static_cast<UChar32>(cp);
    const auto& icu = icu_library();
    if (icu.u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || icu.u_hasBinaryProperty(c, UCHAR_JOIN_CONTROL)) {
        return true;
    }
    const auto mask = U_MASK(icu.u_charType(c));
    return (mask & (U_GC_M_MASK | U_GC_ND_MASK | U_GC_PC_MASK)) != 0;
}

bool is_word_boundary(std::string_view text, std::size_t pos) noexcept {
    const bool before = pos > 0 && is_word_at(decode_before(text, pos));
    const bool after = pos < text.size() && is_word_at(decode_at(text, pos));
    return before != after;
}

} // namespace tolvex::logs
