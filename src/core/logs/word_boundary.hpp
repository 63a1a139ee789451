#pragma once

// Unicode word boundaries, as Perl-style patterns define `\b`: a position
// between a word character and a non-word character (the start and end of
// the text count as non-word). Word characters are those of Unicode's
// `\w`: alphabetic, marks, decimal digits, connector punctuation and the
// join controls. Bytes that are not valid UTF-8 count as non-word.
//
// Used where a pattern engine with ASCII-only `\b` must give the Unicode
// meaning. Pure functions; any thread.

#include <cstddef>
#include <string_view>

namespace tolvex::logs {

// Whether the code point is a Unicode word character.
bool is_word_char(char32_t cp) noexcept;

// Whether byte offset `pos` of `text` (0..size) is a word boundary. `pos`
// must lie on a character boundary.
bool is_word_boundary(std::string_view text, std::size_t pos) noexcept;

} // namespace tolvex::logs
