#include "core/base/utf8.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace tolvex {

namespace {

// One step of decoding at `i`: the length of the well-formed sequence that
// starts there, or, when there is none, the negated length of the maximal
// subpart of an ill-formed sequence to replace by one U+FFFD (at least 1).
// The accepted ranges are those of the well-formed byte sequence table of the
// Unicode standard, which rules out overlongs, surrogates and code points
// above U+10FFFF.
std::ptrdiff_t step(const unsigned char* p, std::size_t remaining) noexcept {
    const unsigned char b = p[0];
    if (b < 0x80) return 1;

    std::size_t needed;   // continuation bytes
    unsigned char lo = 0x80, hi = 0xBF; // range of the first continuation byte
    if (b >= 0xC2 && b <= 0xDF) {
        needed = 1;
    } else if (b == 0xE0) {
        needed = 2;
        lo = 0xA0;
    } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
        needed = 2;
    } else if (b == 0xED) {
        needed = 2;
        hi = 0x9F;
    } else if (b == 0xF0) {
        needed = 3;
        lo = 0x90;
    } else if (b >= 0xF1 && b <= 0xF3) {
        needed = 3;
    } else if (b == 0xF4) {
        needed = 3;
        hi = 0x8F;
    } else {
        return -1; // 80..C1 and F5..FF never start a sequence
    }

    for (std::size_t k = 1; k <= needed; ++k) {
        if (k >= remaining) return -static_cast<std::ptrdiff_t>(k);
        const unsigned char c = p[k];
        const bool ok = (k == 1) ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
        if (!ok) return -static_cast<std::ptrdiff_t>(k);
    }
    return static_cast<std::ptrdiff_t>(needed + 1);
}

// Skips a run of ASCII eight bytes at a time; most text is ASCII.
std::size_t skip_ascii(const unsigned char* p, std::size_t i, std::size_t n) noexcept {
    while (i + 8 <= n) {
        std::uint64_t word;
        std::memcpy(&word, p + i, 8);
        if (word & 0x8080808080808080ULL) break;
        i += 8;
    }
    while (i < n && p[i] < 0x80) ++i;
    return i;
}

} // namespace

std::size_t valid_utf8_prefix_length(std::string_view bytes) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (true) {
        i = skip_ascii(p, i, n);
        if (i >= n) return n;
        const std::ptrdiff_t s = step(p + i, n - i);
        if (s < 0) return i;
        i += static_cast<std::size_t>(s);
    }
}

bool is_valid_utf8(std::string_view bytes) noexcept {
    return valid_utf8_prefix_length(bytes) == bytes.size();
}

std::string lossy_utf8(std::string_view bytes) {
    std::size_t valid = valid_utf8_prefix_length(bytes);
    if (valid == bytes.size()) return std::string(bytes);

    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::string out;
    out.reserve(n + 8);
    out.append(bytes.substr(0, valid));
    std::size_t i = valid;
    while (i < n) {
        const std::size_t run_end = skip_ascii(p, i, n);
        out.append(bytes.substr(i, run_end - i));
        i = run_end;
        if (i >= n) break;
        const std::ptrdiff_t s = step(p + i, n - i);
        if (s > 0) {
            out.append(bytes.substr(i, static_cast<std::size_t>(s)));
            i += static_cast<std::size_t>(s);
        } else {
            out.append(kReplacementCharacter);
            i += static_cast<std::size_t>(-s);
        }
    }
    return out;
}

std::string into_lossy_utf8(std::string bytes) {
    if (is_valid_utf8(bytes)) return bytes;
    return lossy_utf8(bytes);
}

std::string lossy_path(const std::filesystem::path& path) {
    return lossy_utf8(path.native());
}

std::ptrdiff_t utf8_step(std::string_view bytes, std::size_t i) noexcept {
    return step(reinterpret_cast<const unsigned char*>(bytes.data()) + i, bytes.size() - i);
}

} // namespace tolvex
