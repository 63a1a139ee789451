#include "core/certs/base64.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>

namespace tolvex::certs {
namespace {

using enum Base64Text;

TEST(Base64, ReadsWhatTheStandardWritesAndRefusesTheRest) {
    struct Row {
        std::string text;
        Base64Text how;
        std::optional<std::string> bytes;
    };
    const Row rows[] = {
        // The standard's own vectors, both ways.
        {"", Canonical, ""},
        {"Zg==", Canonical, "f"},
        {"Zm8=", Canonical, "fo"},
        {"Zm9v", Canonical, "foo"},
        {"Zm9vYg==", Canonical, "foob"},
        {"Zm9vYmE=", Canonical, "fooba"},
        {"Zm9vYmFy", Canonical, "foobar"},
        {"+/+/", Canonical, "\xfb\xff\xbf"},
        // Canonical text is the one encoding of its bytes.
        {"Zg", Canonical, std::nullopt},         // padding left out
        {"Zg=", Canonical, std::nullopt},        // padding short
        {"Zg===", Canonical, std::nullopt},      // padding long
        {"Zh==", Canonical, std::nullopt},       // stray bits
        {"Zm8=Zm8=", Canonical, std::nullopt},   // padding inside
        {"Zm9v\nYmFy", Canonical, std::nullopt}, // a line end
        {"Zm9v Zg==", Canonical, std::nullopt},  // a space
        {"Zm9-", Canonical, std::nullopt},       // the URL alphabet
        {"Z", Canonical, std::nullopt},
        // Skipping: whatever is not the alphabet goes, wherever it stands.
        {"Zm9v\r\nYmFy\n", SkipOthers, "foobar"},
        {" Z g = = ", SkipOthers, "f"},
        {"Zg", SkipOthers, "f"},
        {"Zm=8=", SkipOthers, "fo"},
        {"-*-", SkipOthers, ""},
        {"Zm9vY", SkipOthers, std::nullopt}, // not whole bytes
    };
    for (const auto& row : rows) {
        EXPECT_EQ(base64_decode(row.text, row.how), row.bytes)
            << '"' << row.text << '"' << (row.how == Canonical ? " canonical" : " skipping");
        if (row.how == Canonical && row.bytes) {
            EXPECT_EQ(base64_encode(*row.bytes), row.text);
        }
    }
}

TEST(Base64, TextLongerThanOneOpenSslCallComesBackWhole) {
    std::mt19937 random(7);
    std::string bytes(7 * 1024 * 1024 + 1, '\0');
    for (auto& b : bytes) {
        b = static_cast<char>(random());
    }
    const auto text = base64_encode(bytes);
    EXPECT_EQ(text.size(), (bytes.size() + 2) / 3 * 4);
    EXPECT_TRUE(text.ends_with("=") && !text.ends_with("==")) << "two bytes in the last group";
    EXPECT_EQ(base64_decode(text, Canonical), bytes);
    EXPECT_EQ(base64_decode(text, SkipOthers), bytes);
}

} // namespace
} // namespace tolvex::certs
