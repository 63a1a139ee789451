#pragma once

// The fallback server's small shared pieces: its token and the JSON string
// escaping of every text it puts into its answers and stream events.

#include <string>
#include <string_view>

namespace tolvex::fallback {

// A new token: a random version-4 UUID as 32 lower-case hexadecimal digits.
std::string mint_token();

// `text` escaped for the inside of a JSON string (no quotes around it):
// quote, backslash, tab, line feed and carriage return get their short
// escapes, other characters below U+0020 "\u00XX"; the rest is copied.
std::string json_string_escape(std::string_view text);

} // namespace tolvex::fallback
