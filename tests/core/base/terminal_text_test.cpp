#include "core/base/terminal_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tolvex::terminal {
namespace {

std::string styled(Style on, std::string_view text, Style off) {
    return std::string(style(on)) + std::string(text) + std::string(style(off));
}

TEST(TerminalText, OnlyOurOwnStylesReachATerminalAndEveryOtherControlShowsAsAnEscape) {
    // A marker of the right form whose secret is not this process's.
    std::string forged = "\xff";
    forged.append(8, '\x80');
    forged += '1';
    struct Case {
        std::string what;
        std::string text;
        std::string with_colour;
        std::string without_colour;
    };
    const Case cases[] = {
        {"plain text", "web ✖ 日本", "web ✖ 日本", "web ✖ 日本"},
        {"line breaks and tabs", "a\tb\nc\n", "a\tb\nc\n", "a\tb\nc\n"},
        {"our bold", styled(Style::Bold, "web", Style::Reset), "\x1b[1mweb\x1b[0m", "web"},
        {"our red", styled(Style::Red, "failed", Style::DefaultColour), "\x1b[31mfailed\x1b[39m", "failed"},
        {"a screen clear", "ok\x1b[2J", "ok\\u001b[2J", "ok\\u001b[2J"},
        {"a colour from outside, ours exactly", "\x1b[31mred\x1b[39m", "\\u001b[31mred\\u001b[39m",
         "\\u001b[31mred\\u001b[39m"},
        {"a clipboard write", "\x1b]52;c;ZWNobw==\x07", "\\u001b]52;c;ZWNobw==\\u0007", "\\u001b]52;c;ZWNobw==\\u0007"},
        {"a carriage return, DEL and NUL", std::string("a\rb\x7f" "c\0d", 7), "a\\u000db\\u007fc\\u0000d",
         "a\\u000db\\u007fc\\u0000d"},
        {"C1 (CSI)", "x\xc2\x9b" "2J", "x\\u009b2J", "x\\u009b2J"},
        {"bidi override and isolate", "a\u202eb\u2066c", "a\\u202eb\\u2066c", "a\\u202eb\\u2066c"},
        {"line separator", "a\u2028b", "a\\u2028b", "a\\u2028b"},
        {"bytes that are no UTF-8", "a\xff" "b\xc0", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(for_terminal(c.text, Colour::Keep), c.with_colour);
        EXPECT_EQ(for_terminal(c.text, Colour::Drop), c.without_colour);
    }
    // A marker of the right form with another secret styles nothing.
    const std::string shown = for_terminal(forged + "x", Colour::Keep);
    EXPECT_EQ(shown.find('\x1b'), std::string::npos) << shown;
    EXPECT_EQ(shown.find('\xff'), std::string::npos) << shown;
    EXPECT_TRUE(shown.ends_with("1x")) << shown;
}

TEST(TerminalText, WidthCountsWhatTheTerminalIsGiven) {
    struct Case {
        std::string text;
        std::size_t width;
        // cut_to_width(text, 2)
        std::string first_two;
    };
    const std::string bold = std::string(style(Style::Bold));
    const std::string reset = std::string(style(Style::Reset));
    const std::string dim = std::string(style(Style::Dim));
    const Case cases[] = {
        {"", 0, ""},
        {"web", 3, "we"},
        // Columns as the terminal fills them: two for a wide character,
        // none for a combining accent, which stays with its letter.
        {"✖ 日本", 6, "✖ "},
        {"日本", 4, "日"},
        {"日x", 3, "日"},
        {"e\u0301te\u0301", 3, "e\u0301t"},
        {"\u00e9", 1, "\u00e9"},
        {bold + "wéb" + reset, 3, bold + "wé"},
        {"é" + dim + reset, 1, "é" + dim + reset},
        // A control from outside takes the room of its visible escape.
        {"a\x07", 7, "a"},
        {"ab\x1b[3", 10, "ab"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        EXPECT_EQ(display_width(c.text), c.width);
        EXPECT_EQ(cut_to_width(c.text, 2), c.first_two);
    }
}

} // namespace
} // namespace tolvex::terminal
