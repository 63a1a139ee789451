#pragma once

// The fallback server's small shared pieces: its token and the JSON string
// escaping of every text it puts into its answers and stream events.

#include <string>
#include <string_view>

namespace tolvex::fallback {

// A new token: a random version-4 UUID as 32 lower-case hexadecimal digits.
std::string mint_token();

// `text` escaped for the inside of a JSON string (no quotes around it), as
// the JSON layer writes every string: C0 controls, DEL, C1, bidi controls,
// U+2028 and U+2029 escaped, invalid UTF-8 as U+FFFD; the rest is copied.
std::string json_string_escape(std::string_view text);

} // namespace tolvex::fallback
