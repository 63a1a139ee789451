#pragma once

// Fixed escape sequences for styled text (terminal::kStyles) and a renderer
// of borderless tables. The text builders always put the sequences in; the
// one writer (cli/sink.hpp) keeps them only where colour is written.
//
// Both are doors for text from outside: a styled span and a table cell each
// stay within their line, a line break or tab in them shown as its escape.

#include "core/base/outside_text.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace tolvex::render {

std::string bold(std::string_view text);
std::string dim(std::string_view text);
std::string green(std::string_view text);
std::string yellow(std::string_view text);
std::string red(std::string_view text);
std::string cyan(std::string_view text);

// The same styles around text from outside, escaped as one field first:
// the style is the program's own and is never escaped with it.
std::string bold(const terminal::Outside& text);
std::string dim(const terminal::Outside& text);
std::string green(const terminal::Outside& text);
std::string yellow(const terminal::Outside& text);
std::string red(const terminal::Outside& text);
std::string cyan(const terminal::Outside& text);

// `text` followed by blanks up to `width` (display_width of
// core/base/terminal_text.hpp); never cut. A line break or tab in it is
// shown as its escape, as in a table's cell.
std::string pad_right(std::string_view text, std::size_t width);

// A table of text columns separated by blanks: every cell has one blank on
// each side and is padded to its column's width, there are no borders or
// rule lines, and trailing blanks of each line are trimmed. The header is
// the first line. Lines are joined by line breaks, with none after the last.
// Rows shorter than the header get empty cells. A line break or tab in a
// cell is shown as its escape ("\u000a"): only the table breaks lines.
std::string render_table(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows);

} // namespace tolvex::render
