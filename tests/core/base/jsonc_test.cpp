#include "core/base/jsonc.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tolvex::jsonc {
namespace {

TEST(Jsonc, StripsCommentsAndTrailingCommasOutsideStrings) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        // The comment goes, its line feed stays, and so does the comma it hid.
        {"{\"a\": 1, // note\n}", "{\"a\": 1 \n}"},
        {"{\"a\": 1, // note\r\n}", "{\"a\": 1 \n}"},
        // Comment markers and escaped quotes inside strings are text.
        {"{\"u\": \"http://x/*y*/\"}", "{\"u\": \"http://x/*y*/\"}"},
        {"{\"q\": \"say \\\"hi\\\" // not a comment\"}", "{\"q\": \"say \\\"hi\\\" // not a comment\"}"},
        {"{\"c\": \"a,}\"}", "{\"c\": \"a,}\"}"},
        {"[1, 2, ]", "[1, 2 ]"},
        {"[1, 2,]", "[1, 2]"},
        {"[1, /* x */ ]", "[1  ]"},
        // A block comment leaves nothing behind, line breaks included.
        {"1/**/2", "12"},
        {"[1,/* a\nb */2]", "[1,2]"},
        {"/*/ still open */1", "1"},
        {"1/* x **/2", "12"},
        {"1 /* never closed", "1 "},
        {"1 // to the end", "1 "},
        {"1 / 2", "1 / 2"},
        {"1 /", "1 /"},
        {"/\"//\"", "/\"//\""},
        // Form feed is not white space here, and a last comma stays.
        {"{\"a\": 1,\f}", "{\"a\": 1,\f}"},
        {"[1,", "[1,"},
        {"[1,,]", "[1,]"},
        // Single quotes start no string.
        {"{'a': '//b'\n}", "{'a': '\n}"},
        {"{\"é\": \"ü, ★\", // ✓\n}", "{\"é\": \"ü, ★\" \n}"},
        // An unterminated string is copied as it is.
        {"\"abc // x", "\"abc // x"},
        {"\"ab\\", "\"ab\\"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(strip_json_comments(c.in), c.out) << c.in;
    }
}

} // namespace
} // namespace tolvex::jsonc
