#pragma once

// The texts of the command-line grammar: help pages, usage lines, usage
// errors and the version line.
//
// A help page is the about text, a blank line, "Usage: …", then the sections
// "Commands:", "Arguments:" and "Options:", each entry indented by two
// blanks with its names padded to the longest of its section and its help
// after two more blanks, bracketed notes ("[default: …]", "[env: …]",
// "[aliases: …]", "[possible values: …]") at the end of the entry, and every
// line wrapped at 100 columns. When an entry's help would leave too little
// room beside the names, or when the long form (--help) of a command that has
// long texts is shown, the section puts each help below its names, indented
// by ten blanks, with a blank line between entries.

#include "cli/grammar.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace tolvex::cli::grammar {

// Whether --help shows more than -h for this command: a long argument help
// or possible values with help texts of their own.
bool has_long_help(const Command& cmd);

// "tolvex project list [OPTIONS]" (no "Usage: ").
std::string usage_line(const std::vector<const Command*>& path, const std::string& bin);

// The help page of the last command of `path` (root first).
std::string render_help(const std::vector<const Command*>& path, const std::string& bin, bool long_form);

// "error: …", tips, blank, usage, blank, "For more information, try '--help'.".
std::string render_usage_error(const UsageError& error, const std::string& bin);

// "tolvex 0.11.1\n".
std::string render_version(const Command& root);

// A help page or usage error as shown on a terminal: section titles and
// "Usage:" bold and underlined, "error:" bold red, "tip:" green. Plain text
// is written everywhere else.
std::string style_for_terminal(std::string_view plain);

} // namespace tolvex::cli::grammar
