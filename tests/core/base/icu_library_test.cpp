#include "core/base/icu_library.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvex {
namespace {

TEST(IcuLibrary, MapsCaseOverTheWholeText) {
    struct Case {
        std::string text;
        std::string lower;
        std::string upper;
    };
    const std::vector<Case> cases = {
        {"", "", ""},
        {"Tolvex", "tolvex", "TOLVEX"},
        // A final sigma lowers to ς, one inside a word to σ.
        {"ΌΣΟΣ", "όσος", "ΌΣΟΣ"},
        // One-to-many mappings.
        {"straße", "straße", "STRASSE"},
        {"İ", "i̇", "İ"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(full_lowercase(c.text), c.lower) << c.text;
        EXPECT_EQ(full_uppercase(c.text), c.upper) << c.text;
    }
}

TEST(IcuLibrary, AsciiTextMapsAsTheUnicodeRulesDo) {
    // ASCII alone is mapped without the library; with one more character the
    // library maps the same text, and both must agree on every ASCII byte.
    std::string ascii;
    for (int c = 1; c < 0x80; ++c) {
        ascii += static_cast<char>(c);
    }
    EXPECT_EQ(full_lowercase(ascii) + "é", full_lowercase(ascii + "É"));
    EXPECT_EQ(full_uppercase(ascii) + "É", full_uppercase(ascii + "é"));
    EXPECT_EQ(full_lowercase("Web-App_2 @[`{Z"), "web-app_2 @[`{z");
    const std::u16string wide = utf16_of(ascii);
    EXPECT_EQ(wide.size(), ascii.size());
    EXPECT_EQ(utf16_of(ascii + "é"), wide + u"é");
    EXPECT_EQ(utf8_of(wide), ascii);
}

TEST(IcuLibrary, GrowsItsBufferWhenAMappingLengthensTheText) {
    // "ŉ" upper-cases to two characters: the result is twice the source.
    std::string text;
    std::string expected;
    for (int i = 0; i < 200; ++i) {
        text += "ŉ";
        expected += "ʼN";
    }
    EXPECT_EQ(full_uppercase(text), expected);
}

TEST(IcuLibrary, ReplacesMalformedUtf8) {
    EXPECT_EQ(utf16_of("a\xff" "b"), u"a\uFFFDb");
    EXPECT_EQ(utf8_of(u"x\xD800y"), "x\xEF\xBF\xBDy");
    EXPECT_EQ(utf8_of(utf16_of("ünïcödé 😀")), "ünïcödé 😀");
}

TEST(IcuLibrary, AnswersCharacterProperties) {
    const auto& icu = icu_library();
    EXPECT_TRUE(icu.u_hasBinaryProperty(U'é', UCHAR_ALPHABETIC));
    EXPECT_FALSE(icu.u_hasBinaryProperty(U'-', UCHAR_ALPHABETIC));
    EXPECT_EQ(icu.u_charType(U'٣'), U_DECIMAL_DIGIT_NUMBER);
}

} // namespace
} // namespace tolvex
