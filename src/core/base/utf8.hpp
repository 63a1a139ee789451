#pragma once

// UTF-8 validation and lossy conversion.
//
// Text that came from outside (file names, child output, file contents) is
// shown and written as JSON only after a lossy conversion: every maximal
// subpart of an ill-formed sequence becomes one U+FFFD REPLACEMENT CHARACTER
// (the Unicode "best practice" rule), so that
//   "\xF0\x9F\x98"   (a 4-byte character cut short)  -> one U+FFFD
//   "\xC0\x80"       (an overlong encoding)          -> two U+FFFD
//   "\xED\xA0\x80"   (an encoded surrogate)          -> three U+FFFD
//   "\x80"           (a stray continuation byte)     -> one U+FFFD
// Valid input is returned unchanged.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace tolvex {

// The UTF-8 encoding of U+FFFD.
inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// True when `bytes` is well-formed UTF-8 (no overlongs, no surrogates,
// nothing above U+10FFFF, no truncated sequence).
bool is_valid_utf8(std::string_view bytes) noexcept;

// The length of the longest prefix of `bytes` that is well-formed UTF-8.
std::size_t valid_utf8_prefix_length(std::string_view bytes) noexcept;

// `bytes` with each maximal invalid subpart replaced by one U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The same, taking ownership: valid input is moved through without a copy.
std::string into_lossy_utf8(std::string bytes);

// A path as display text: its bytes converted lossily. Not for reopening the
// path (replaced bytes are lost).
std::string lossy_path(const std::filesystem::path& path);

// One step of decoding at `i` (< bytes.size()): the length of the
// well-formed sequence that starts there, or, when there is none, the negated
// length of the maximal subpart of an ill-formed sequence that lossy_utf8
// replaces by one U+FFFD (at least 1).
std::ptrdiff_t utf8_step(std::string_view bytes, std::size_t i) noexcept;

} // namespace tolvex
