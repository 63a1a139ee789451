#include "core/base/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tolvex {
namespace {

const std::string R(kReplacementCharacter);

TEST(Utf8, ReplacesEachMaximalInvalidSubpartOnce) {
    struct Case {
        std::string input;
        std::string expected;
    };
    const Case cases[] = {
        {"", ""},
        {"plain ascii", "plain ascii"},
        {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
        // A character cut short at the end (as by a byte cap): one replacement.
        {"ok\xF0\x9F\x98", "ok" + R},
        {"ok\xE2\x82", "ok" + R},
        {"ok\xC3", "ok" + R},
        // Cut short in the middle: the following character survives.
        {"\xF0\x9F\x98" "A", R + "A"},
        {"\xE2\x82\xF0\x9F\x98\x80", R + "\xF0\x9F\x98\x80"},
        // Bytes that can never start a sequence: one each.
        {"\x80", R},
        {"\x80\xBF\x80", R + R + R},
        {"\xC0\x80", R + R},     // overlong NUL
        {"\xC1\xBF", R + R},     // overlong
        {"\xE0\x80\xAF", R + R + R}, // overlong 3-byte: E0 needs A0..BF next
        {"\xED\xA0\x80", R + R + R}, // encoded surrogate
        {"\xF4\x90\x80\x80", R + R + R + R}, // above U+10FFFF
        {"\xF5\x80", R + R},
        {"\xFF", R},
        {"a\xFE" "b\xFF" "c", "a" + R + "b" + R + "c"},
        // Highest valid code points of each length stay.
        {"\x7F\xDF\xBF\xEF\xBF\xBF\xF4\x8F\xBF\xBF", "\x7F\xDF\xBF\xEF\xBF\xBF\xF4\x8F\xBF\xBF"},
        {std::string("a\0b", 3), std::string("a\0b", 3)},
        // An invalid byte after a long ASCII run (past the 8-byte fast path).
        {"0123456789abcdefg\x80xyz", "0123456789abcdefg" + R + "xyz"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.input));
        EXPECT_EQ(lossy_utf8(c.input), c.expected);
        EXPECT_EQ(is_valid_utf8(c.input), c.input == c.expected);
        EXPECT_EQ(into_lossy_utf8(c.input), c.expected);
    }
}

TEST(Utf8, ValidPrefixStopsAtTheFirstInvalidSequence) {
    EXPECT_EQ(valid_utf8_prefix_length("abc"), 3u);
    EXPECT_EQ(valid_utf8_prefix_length("ab\xC3\xA9\xF0\x9F"), 4u);
    EXPECT_EQ(valid_utf8_prefix_length("\x80" "abc"), 0u);
    EXPECT_EQ(valid_utf8_prefix_length("abcdefghij\xED\xA0\x80"), 10u);
}

TEST(Utf8, OwnedValidInputIsMovedThrough) {
    std::string text(1002, 'x');
    text.replace(1000, 2, "\xC3\xA9");
    const char* buffer = text.data();
    const std::string out = into_lossy_utf8(std::move(text));
    EXPECT_EQ(out.data(), buffer);
    EXPECT_EQ(out.size(), 1002u);
}

TEST(Utf8, PathsAreShownLossily) {
    EXPECT_EQ(lossy_path("/tmp/caf\xC3\xA9/x"), "/tmp/caf\xC3\xA9/x");
    EXPECT_EQ(lossy_path("/tmp/a\xFF" "b"), "/tmp/a" + R + "b");
}

} // namespace
} // namespace tolvex
