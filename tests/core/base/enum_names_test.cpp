#include "core/base/enum_names.hpp"

#include <gtest/gtest.h>

namespace tolvex {
namespace {

enum class Colour { Red, Green, Blue, Unlisted };

// Written out of declaration order, so that the positional shortcut of
// name_of is not the only path taken.
constexpr auto kColourNames = enum_names<Colour>({
    {Colour::Blue, "Blue"},
    {Colour::Red, "Red"},
    {Colour::Green, "Green"},
});

// Lookups are usable at compile time.
static_assert(kColourNames.name_of(Colour::Green) == "Green");
static_assert(kColourNames.from_name("Blue") == Colour::Blue);

TEST(EnumNames, NamesEveryListedValueAndReadsItBack) {
    for (Colour c : {Colour::Red, Colour::Green, Colour::Blue}) {
        const auto name = kColourNames.name_of(c);
        ASSERT_FALSE(name.empty());
        EXPECT_EQ(kColourNames.from_name(name), c) << name;
    }
    EXPECT_EQ(kColourNames.name_of(Colour::Red), "Red");
    EXPECT_EQ(kColourNames.name_of(Colour::Blue), "Blue");
}

TEST(EnumNames, MatchesExactlyAndLeavesTheRestOut) {
    EXPECT_EQ(kColourNames.from_name("red"), std::nullopt);
    EXPECT_EQ(kColourNames.from_name("Red "), std::nullopt);
    EXPECT_EQ(kColourNames.from_name(""), std::nullopt);
    EXPECT_EQ(kColourNames.from_name("Unlisted"), std::nullopt);
    EXPECT_EQ(kColourNames.name_of(Colour::Unlisted), "");
}

TEST(EnumNames, IteratesInTableOrder) {
    std::string joined;
    for (const auto& [value, name] : kColourNames) {
        joined += name;
        joined += ',';
    }
    EXPECT_EQ(joined, "Blue,Red,Green,");
    EXPECT_EQ(kColourNames.size(), 3u);
}

} // namespace
} // namespace tolvex
