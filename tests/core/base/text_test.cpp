#include "core/base/text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tolvex {
namespace {

TEST(Text, DebugQuoteEscapesLikeAStringLiteral) {
    struct Case {
        std::string input;
        std::string quoted;
    };
    const Case cases[] = {
        {"", R"("")"},
        {"test", R"("test")"},
        {"a\"b", R"("a\"b")"},
        {"a\\b", R"("a\\b")"},
        {"it's", R"("it's")"},
        {"l1\nl2\r\n\tx", R"("l1\nl2\r\n\tx")"},
        {std::string("a\0b", 3), R"("a\0b")"},
        {"\x1b[0m", R"("\u{1b}[0m")"},
        {"\x01\x7f", R"("\u{1}\u{7f}")"},
        {"\x0b\x0c", R"("\u{b}\u{c}")"},
        {"a b", R"("a b")"},
        // Printable non-ASCII characters stay as they are.
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xCE\xA3", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xCE\xA3\""},
        // Characters that print as nothing (or as a blank other than ' ').
        {"\xC2\x85", R"("\u{85}")"},                     // NEL (control)
        {"a\xC2\xA0" "b", R"("a\u{a0}b")"},              // no-break space
        {"\xC2\xAD", R"("\u{ad}")"},                     // soft hyphen
        {"\xE2\x80\x8B", R"("\u{200b}")"},               // zero-width space
        {"\xE2\x80\xA8", R"("\u{2028}")"},               // line separator
        {"\xEF\xBB\xBF", R"("\u{feff}")"},               // byte-order mark
        {"\xEE\x80\x80", R"("\u{e000}")"},               // private use
        {"\xF4\x8F\xBF\xBF", R"("\u{10ffff}")"},         // noncharacter
        {"\xCD\xB8", R"("\u{378}")"},                    // unassigned
        // A combining mark is shown escaped, not merged into a neighbour.
        {"e\xCC\x81", R"("e\u{301}")"},
        // Invalid bytes show as the replacement character.
        {"a\xFF" "b", "\"a\xEF\xBF\xBD" "b\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.input));
        EXPECT_EQ(debug_quote(c.input), c.quoted);
    }
}

TEST(Text, AppendDebugEscapedOmitsTheQuotes) {
    std::string out = "x=";
    append_debug_escaped(out, "\"\n");
    EXPECT_EQ(out, R"(x=\"\n)");
}

TEST(Text, AsciiLowercaseLeavesOtherBytesAlone) {
    EXPECT_EQ(ascii_lowercase("SERVICE:Api-9"), "service:api-9");
    EXPECT_EQ(ascii_lowercase("\xC3\x84" "BC"), "\xC3\x84" "bc"); // Ä stays
    EXPECT_EQ(ascii_lowercase("67E55044"), "67e55044");
}

TEST(Text, TrimRemovesUnicodeWhiteSpaceAtBothEnds) {
    struct Case {
        std::string input;
        std::string trimmed;
    };
    const Case cases[] = {
        {"", ""},
        {"   ", ""},
        {" \t\r\n node \n", "node"},
        {"a b", "a b"},
        {"\xC2\xA0x\xE3\x80\x80", "x"},        // no-break and ideographic space
        {"\xE2\x80\x83" "x\xC2\x85", "x"},     // em space, NEL
        {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},    // zero-width space is not white space
        {"x\xFF ", "x\xFF"},                   // invalid bytes stop trimming
        {"\xC3\xA9 ", "\xC3\xA9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.input));
        EXPECT_EQ(trim(c.input), c.trimmed);
    }
}

TEST(Text, SplittingAtWhiteSpaceAndAtLineEnds) {
    using V = std::vector<std::string_view>;
    EXPECT_EQ(split_white_space(""), V{});
    EXPECT_EQ(split_white_space("  \t "), V{});
    EXPECT_EQ(split_white_space(" node  4242\tana "), (V{"node", "4242", "ana"}));
    // Unicode spaces separate; an invalid byte is part of a piece.
    EXPECT_EQ(split_white_space("a\xE3\x80\x80" "b\xC2\xA0\xFF" "c"), (V{"a", "b", "\xFF" "c"}));

    EXPECT_EQ(split_lines(""), V{});
    EXPECT_EQ(split_lines("a\n"), V{"a"});
    EXPECT_EQ(split_lines("a\r\n\nb"), (V{"a", "", "b"}));
    // Only a carriage return right before the line feed goes.
    EXPECT_EQ(split_lines("a\r\rb\r"), V{"a\r\rb\r"});
}

TEST(Text, ParseU32AcceptsDigitsWithAnOptionalPlus) {
    const std::pair<std::string_view, std::optional<std::uint32_t>> cases[] = {
        {"0", 0u},          {"+42", 42u},       {"007", 7u},
        {"4294967295", 4294967295u},             {"4294967296", std::nullopt},
        {"", std::nullopt}, {"+", std::nullopt}, {"++1", std::nullopt},
        {"-1", std::nullopt}, {" 1", std::nullopt}, {"1 ", std::nullopt},
        {"0x10", std::nullopt}, {"1e3", std::nullopt},
    };
    for (const auto& [text, value] : cases) {
        EXPECT_EQ(parse_u32(text), value) << text;
    }
}

} // namespace
} // namespace tolvex
