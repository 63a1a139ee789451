#include "core/units/eaddrinuse.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tolvex::units {
namespace {

TEST(UnitsEaddrInUse, MatchPortTriesThePatternsInOrder) {
    const std::pair<std::string, std::optional<std::uint16_t>> cases[] = {
        {"Address already in use (127.0.0.1:8787)", 8787},
        {"Address already in use ([::1]:8787)", 8787},
        {"EADDRINUSE: Failed to start server. Is port 3000 in use?", 3000},
        {"EADDRINUSE: Failed to start server.\n\t Is port 3000 in use?", 3000},
        {"EADDRINUSE: Failed to start server.Is port 3000 in use?", std::nullopt},
        // A non-breaking space is white space too.
        {"EADDRINUSE: Failed to start server.\xC2\xA0Is port 3001 in use?", 3001},
        {"Port 5173 is already in use", 5173},
        {"port 5173 is already in use", std::nullopt},
        {"Error: listen EADDRINUSE: address already in use :::3000", 3000},
        {"listen EADDRINUSE: address already in use 127.0.0.1:4000\nmore", 4000},
        // The lazy scan moves past a ':' whose digits run on into a word.
        {"listen EADDRINUSE: a:3000x b:4000", 4000},
        // A Unicode letter after the digits is no word boundary either.
        {"listen EADDRINUSE: a:3000\xC3\xA9 b:4001.", 4001},
        // "." stops at a line break.
        {"listen EADDRINUSE: nothing here\n:3000", std::nullopt},
        // List order wins over position in the text.
        {"Port 5173 is already in use\nAddress already in use (0.0.0.0:8787)", 8787},
        {"Port 99999 is already in use", std::nullopt},
        // A port that does not fit moves on to the next pattern, not to a
        // later match of the same one.
        {"Port 99999 is already in use; Port 3000 is already in use", std::nullopt},
        {"Address already in use (0.0.0.0:70000)\nPort 5173 is already in use", 5173},
        // Digits of another script match the digit class but do not convert.
        {"Port \xD9\xA3\xD9\xA0 is already in use", std::nullopt},
        {"", std::nullopt},
        {"Address already in use", std::nullopt},
    };
    for (const auto& [text, port] : cases) {
        EXPECT_EQ(match_port(text), port) << text;
    }
}

TEST(UnitsEaddrInUse, AddressInUseIgnoresAsciiCase) {
    EXPECT_TRUE(matches_address_in_use("ADDRESS ALREADY IN USE"));
    EXPECT_TRUE(matches_address_in_use("bind: Address already in use"));
    EXPECT_FALSE(matches_address_in_use(""));
    EXPECT_FALSE(matches_address_in_use("address already  in use"));
}

TEST(UnitsEaddrInUse, CaddyLoopbackBindConflict) {
    const std::pair<std::string, std::optional<std::uint16_t>> cases[] = {
        {"listen tcp 127.0.0.1:2019: bind: address already in use", 2019},
        {"listen tcp [::1]:443: bind: address already in use", 443},
        {"admin on 127.0.0.1:2019 started", std::nullopt},
        {"listen tcp 0.0.0.0:443: bind: address already in use", std::nullopt},
        {"loaded 127.0.0.1:2019\nlater: bind: Address already in use", 2019},
        {"listen tcp 127.0.0.1:99999: bind: address already in use", std::nullopt},
        {"listen tcp 127.0.0.1:20190x: bind: address already in use", std::nullopt},
    };
    for (const auto& [text, port] : cases) {
        EXPECT_EQ(caddy_loopback_bind_conflict_port(text), port) << text;
    }
}

} // namespace
} // namespace tolvex::units
