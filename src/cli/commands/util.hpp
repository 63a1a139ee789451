#pragma once

// Prompts and value helpers shared by the command bodies: a yes/no question
// or a line of text read from the terminal, and the text values of
// `set`-style commands turned into booleans or optional strings.
// All synchronous.

#include "core/base/result.hpp"

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace tolvex::commands::util {

// The error of parse_bool:
// "Invalid boolean value: \"{}\". Use true/false, yes/no, or 1/0."
struct InvalidBool {
    std::string value;
    std::string display() const;
};

// "1", "on", "yes", "true" -> true; "0", "no", "off", "false" -> false, after
// full Unicode lower-casing and without trimming; anything else fails with
// the value as written.
Result<bool, InvalidBool> parse_bool(std::string_view value);

// None for the empty value and for "none" in any ASCII letter case; otherwise
// a copy of the value, untrimmed.
std::optional<std::string> none_or_some(std::string_view value);

// Writes `prompt` to `out` without a line break, flushes, and reads one line
// from `in`. The line as read, terminator included; none when the flush or
// the read fails or the input is at its end. Never fails.
std::optional<std::string> prompt_line(std::string_view prompt, std::FILE* in = stdin,
                                       std::FILE* out = stdout);

// Asks "{question} [Y/n] " (default yes) or "{question} [y/N] " (default no).
// An empty answer gives the default, "y" or "yes" (trimmed, any case) yes,
// anything else no; no answer at all (end of input, an error) is always no,
// so a destructive action is never taken when standard input is closed.
bool confirm(std::string_view question, bool default_yes, std::FILE* in = stdin, std::FILE* out = stdout);

} // namespace tolvex::commands::util
