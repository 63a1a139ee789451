#pragma once

// Small text helpers shared by error messages and parsers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvex {

// The text as a double-quoted, escaped literal, the form error messages use
// to show a value exactly ("invalid TLD \"a b\\n\": ..."):
//   `"` -> \"   `\` -> \\   newline -> \n   carriage return -> \r
//   tab -> \t   NUL -> \0
//   other characters that do not print (controls, format characters,
//   separators other than the ASCII blank, unassigned and private-use code
//   points) and combining marks (Grapheme_Extend, which would merge with the
//   character before them) -> \u{hex}, lower-case hexadecimal without
//   leading zeros (\u{1b});
//   every other character is kept as it is (the single quote included).
// Bytes that are not valid UTF-8 are first replaced by U+FFFD (see utf8.hpp).
std::string debug_quote(std::string_view text);

// Appends the escaped form of `text` (debug_quote without the quotes).
void append_debug_escaped(std::string& out, std::string_view text);

// ASCII letters lower- or upper-cased; every other byte unchanged (no
// Unicode rules: for kind words and hexadecimal id prefixes, and for text
// known to be ASCII alone).
std::string ascii_lowercase(std::string_view text);
std::string ascii_uppercase(std::string_view text);

// `text` without leading and trailing Unicode white space (the White_Space
// property: ASCII blanks and controls \t \n \v \f \r, U+0085, U+00A0, U+1680,
// U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000). Returns a view into
// `text`.
std::string_view trim(std::string_view text) noexcept;

// The pieces of `text` between runs of that white space; no empty pieces.
// A byte that is not valid UTF-8 counts as a character that is no space.
// Views into `text`.
std::vector<std::string_view> split_white_space(std::string_view text);

// The pieces of `text` between each `sep`, empty pieces kept: "a..b" split
// at '.' is "a", "", "b"; "" is one empty piece. Views into `text`.
std::vector<std::string_view> split(std::string_view text, char sep);

// The lines of `text`: each ends at "\n", a "\r" before it dropped; a final
// "\n" starts no line. Views into `text`.
std::vector<std::string_view> split_lines(std::string_view text);

// The line end to write new lines of a user's file with: the file's own,
// "\r\n" when a line of `text` ends so, otherwise "\n".
inline std::string_view line_end_of(std::string_view text) {
    return text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
}

// `text` as an unsigned 32-bit decimal number: an optional single "+", then
// digits only (no blanks); none when empty, not a number or too large.
std::optional<std::uint32_t> parse_u32(std::string_view text) noexcept;

// A number that may be missing (a process id, a request id) as log lines and
// messages show it: in decimal, or "none" when there is none.
std::string optional_number_text(std::optional<std::uint64_t> value);

} // namespace tolvex
