#pragma once

// JSON with comments, as configuration and lockfiles of the JavaScript
// tools write it.

#include <string>
#include <string_view>

namespace tolvex::jsonc {

// `text` without line ("//") and block comments and without a trailing comma
// before a closing bracket or brace, string literals left intact, so that a
// strict JSON reader accepts it. Never fails: an unterminated comment or
// string runs to the end of the text.
std::string strip_json_comments(std::string_view text);

} // namespace tolvex::jsonc
