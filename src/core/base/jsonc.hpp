#pragma once

// JSON with comments: the Wrangler configuration (wrangler.json and
// wrangler.jsonc) and bun's lockfile are written by people and tools that
// allow comments and trailing commas, which the strict JSON parser refuses.

#include <string>
#include <string_view>

namespace tolvex::jsonc {

// `text` with line comments ("//" up to the line feed, which stays), block
// comments ("/*" through the next "*/", replaced by nothing) and commas that
// only white space (space, tab, line feed, carriage return) separates from a
// closing "}" or "]" removed. Double-quoted string literals are copied
// untouched, escapes included; single quotes start no literal. Comments go
// first, so a comma followed only by comments before a bracket goes too.
// Never fails: an unterminated literal or block comment runs to the end.
std::string strip_json_comments(std::string_view text);

} // namespace tolvex::jsonc
