#pragma once

// What a human's terminal is given.
//
// The command line's output mixes Tolvex's own words and styling with text
// from outside: a project's package.json name, a `.nvmrc` line, a path, a
// process's output, a daemon's answer. Any of them can hold bytes a terminal
// acts on (clear the screen, move the cursor, set the title, write the
// clipboard, recolour, ring the bell, turn text around), so everything
// written for a person passes through `for_terminal` at the one writer,
// whatever built it:
//
// - Tolvex's own styling is put into text as markers (`style`) that no text
//   from outside can hold: each carries a secret drawn when the process
//   starts, behind a byte that never occurs in UTF-8. The writer turns them
//   into the escape sequences of `kStyles` where colour is wanted, and drops
//   them otherwise.
// - Every control character is shown as a visible escape, "\u001b": C0
//   except line break and tab, DEL, C1, and the characters that reorder or
//   break lines (bidi embeddings, overrides and isolates, the marks, U+2028
//   and U+2029). So an escape sequence from outside, a colour included,
//   arrives as harmless text ("\u001b[31m").
// - Bytes that are not UTF-8 become U+FFFD, as everywhere text from outside
//   is shown.
//
// display_width counts columns the way that text is then shown, so tables
// stay aligned whatever their cells hold.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tolvex::terminal {

// Tolvex's styles, in the order of kStyles.
enum class Style : std::uint8_t { Reset, Bold, Dim, Underline, Red, Green, Yellow, Cyan, DefaultColour };

// The escape sequence a terminal is given for each style.
inline constexpr std::array<std::string_view, 9> kStyles = {
    "\x1b[0m", "\x1b[1m", "\x1b[2m", "\x1b[4m", "\x1b[31m", "\x1b[32m", "\x1b[33m", "\x1b[36m", "\x1b[39m",
};

// The marker of `s` in text this process builds: ten bytes, the same for
// the whole run.
std::string_view style(Style s);

enum class Colour : bool { Drop, Keep };

// `text` as a terminal, file or pipe may be given it (see above).
std::string for_terminal(std::string_view text, Colour colour);

// Whether `c` is shown as a visible escape within one field of text from
// outside (a name, a cell, a value put into a sentence): every character
// for_terminal escapes, and line break and tab too, so that only Tolvex's
// own layout breaks lines and moves to the next column.
bool escaped_in_field(char32_t c);

// `text`, one field from outside, with every character escaped_in_field
// names as its visible escape ("\u000a") and bytes that are not UTF-8 as
// U+FFFD (a style marker of ours among them: outside text cannot style).
std::string field(std::string_view text);

// `text`, one line of Tolvex's layout that holds text from outside (a table
// cell), with its line breaks and tabs as their visible escapes ("\u000a",
// "\u0009"); everything else is left to the writer, styles included.
std::string within_line(std::string_view text);

// `text` with DEL, C1 and the characters that reorder or break lines as
// their visible escapes ("\u202e"), and all else, C0 and invalid bytes
// included, as it is. In JSON text these can stand only inside strings, where
// the escape is the same string: the JSON writer gives them so, and JSON
// reads alike on a terminal, through a pipe and in an MCP client's hands.
std::string escape_non_c0_controls(std::string text);

// Whether output meant for `fd` may carry colour: `fd` is a terminal and
// NO_COLOR is unset or empty.
Colour colour_for(int fd);

} // namespace tolvex::terminal

namespace tolvex {

// The width of `text` on a terminal as the command line counts it (tables,
// help pages, cut names), for the text as for_terminal shows it: the
// columns the C library's wcwidth gives each character under a UTF-8 locale
// (two for a wide CJK character, none for a combining accent), none for a
// style of ours, and the length of the visible escape for every control
// character.
std::size_t display_width(std::string_view text);

// The longest start of `text` that is at most `width` columns wide, as
// display_width counts them; cut only between scalar values and never inside
// a style of ours.
std::string_view cut_to_width(std::string_view text, std::size_t width);

} // namespace tolvex
