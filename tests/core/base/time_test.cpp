#include "core/base/time.hpp"

#include "core/base/json.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace tolvex {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kBase = 1'714'558'830; // 2024-05-01T10:20:30Z

UtcTime at(std::int64_t seconds, std::uint32_t nanos = 0) {
    return *UtcTime::from_unix_seconds(seconds, nanos);
}

TEST(UtcTime, WritesTheFewestExactFractionDigits) {
    struct Case {
        std::uint32_t nanos;
        const char* text;
    };
    const Case cases[] = {
        {0, "2024-05-01T10:20:30Z"},
        {500'000'000, "2024-05-01T10:20:30.500Z"},
        {1'000'000, "2024-05-01T10:20:30.001Z"},
        {123'400'000, "2024-05-01T10:20:30.123400Z"},
        {1'000, "2024-05-01T10:20:30.000001Z"},
        {999'999'000, "2024-05-01T10:20:30.999999Z"},
        {1, "2024-05-01T10:20:30.000000001Z"},
        {100'000'010, "2024-05-01T10:20:30.100000010Z"},
    };
    for (const Case& c : cases) {
        const UtcTime t = at(kBase, c.nanos);
        EXPECT_EQ(t.to_rfc3339(), c.text);
        EXPECT_EQ(fmt::format("{}", t), c.text);
        auto back = UtcTime::parse_rfc3339(c.text);
        ASSERT_TRUE(back.has_value()) << back.error().display();
        EXPECT_EQ(*back, t);
    }
    EXPECT_EQ(at(kBase, 500'000'000).to_rfc3339_numeric_offset(), "2024-05-01T10:20:30.500+00:00");
    EXPECT_EQ(at(kBase).to_rfc3339_numeric_offset(), "2024-05-01T10:20:30+00:00");
    EXPECT_EQ(at(kBase, 999'999'999).to_basic_seconds(), "20240501T102030Z");
}

TEST(UtcTime, ReadsAnyOffsetAsTheUtcInstant) {
    struct Case {
        const char* text;
        std::int64_t seconds;
        std::uint32_t nanos;
    };
    const Case cases[] = {
        {"2024-05-01T10:20:30Z", kBase, 0},
        {"2024-05-01t10:20:30z", kBase, 0},
        {"2024-05-01 10:20:30Z", kBase, 0},
        {"2024-05-01T12:20:30+02:00", kBase, 0},
        {"2024-05-01T04:50:30-05:30", kBase, 0},
        {"2024-05-01T10:20:30+00:00", kBase, 0},
        {"2024-05-01T10:20:30-00:00", kBase, 0},
        // The offset moves the instant across midnight, a month and a year.
        {"2024-05-02T01:20:30+15:00", kBase, 0},
        {"2024-12-31T23:30:00-01:00", 1'735'691'400, 0},
        {"2024-05-01T10:20:30.5Z", kBase, 500'000'000},
        {"2024-05-01T10:20:30.123456789+00:00", kBase, 123'456'789},
        // Digits past the ninth are below a nanosecond and dropped.
        {"2024-05-01T10:20:30.1234567899999Z", kBase, 123'456'789},
        {"2024-02-29T00:00:00Z", 1'709'164'800, 0},
        {"2000-02-29T00:00:00Z", 951'782'400, 0},
        {"1970-01-01T00:00:00Z", 0, 0},
        {"1969-12-31T23:59:59.999999999Z", -1, 999'999'999},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto t = UtcTime::parse_rfc3339(c.text);
        ASSERT_TRUE(t.has_value()) << t.error().display();
        EXPECT_EQ(*t, at(c.seconds, c.nanos)) << t->to_rfc3339();
    }
}

TEST(UtcTime, RejectsMalformedOrOutOfRangeText) {
    using K = TimeError::Kind;
    struct Case {
        const char* text;
        K kind;
    };
    const Case cases[] = {
        {"", K::PrematureEnd},
        {"2024-05-01", K::PrematureEnd},
        {"2024-05-01T10:20:30", K::PrematureEnd},
        {"2024-05-01T10:20:30.", K::PrematureEnd},
        {"2024-05-01T10:20:30+02", K::PrematureEnd},
        {"2024-05-01T10:20:30.Z", K::InvalidCharacter},
        {"2024-05-01T10:20Z", K::InvalidCharacter},
        {"2024-5-01T10:20:30Z", K::InvalidCharacter},
        {"24-05-01T10:20:30Z", K::InvalidCharacter},
        {"2024-05-01X10:20:30Z", K::InvalidCharacter},
        {"2024-05-01T10:20:30+0200", K::InvalidCharacter},
        {"2024-05-01T10:20:30 UTC", K::InvalidCharacter},
        {"+2024-05-01T10:20:30Z", K::InvalidCharacter},
        {"2024-05-01T10:20:30Zjunk", K::TrailingInput},
        {"2024-05-01T10:20:30Z ", K::TrailingInput},
        {"2024-00-01T10:20:30Z", K::FieldOutOfRange},
        {"2024-13-01T10:20:30Z", K::FieldOutOfRange},
        {"2024-04-31T10:20:30Z", K::FieldOutOfRange},
        {"2023-02-29T10:20:30Z", K::FieldOutOfRange},
        {"1900-02-29T10:20:30Z", K::FieldOutOfRange},
        {"2024-05-00T10:20:30Z", K::FieldOutOfRange},
        {"2024-05-01T24:00:00Z", K::FieldOutOfRange},
        {"2024-05-01T10:60:30Z", K::FieldOutOfRange},
        {"2024-05-01T10:20:60Z", K::FieldOutOfRange},
        {"2024-05-01T10:20:30+24:00", K::FieldOutOfRange},
        {"2024-05-01T10:20:30+02:60", K::FieldOutOfRange},
        // Outside what a 64-bit nanosecond count holds: an error, not a wrap.
        {"0000-01-01T00:00:00Z", K::OutOfRange},
        {"9999-12-31T23:59:59Z", K::OutOfRange},
        {"1677-09-21T00:12:43.145224191Z", K::OutOfRange},
        {"2262-04-11T23:47:16.854775808Z", K::OutOfRange},
        {"2262-04-11T22:47:16.854775808-01:00", K::OutOfRange},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto t = UtcTime::parse_rfc3339(c.text);
        ASSERT_FALSE(t.has_value()) << t->to_rfc3339();
        EXPECT_EQ(t.error().kind(), c.kind) << t.error().display();
    }
    EXPECT_EQ(UtcTime::parse_rfc3339("2024-05-01T10:20Z").error().display(),
              "invalid character at 17: expected `:`");
    EXPECT_EQ(UtcTime::parse_rfc3339("2024-02-30T10:20:30Z").error().display(),
              "day out of range");
}

TEST(UtcTime, HandlesBothEndsOfTheRange) {
    const auto lowest = UtcTime::parse_rfc3339("1677-09-21T00:12:43.145224192Z");
    ASSERT_TRUE(lowest.has_value());
    EXPECT_EQ(lowest->unix_nanos(), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(lowest->to_rfc3339(), "1677-09-21T00:12:43.145224192Z");
    EXPECT_EQ(lowest->unix_seconds(), -9'223'372'037);
    EXPECT_EQ(lowest->subsec_nanos(), 145'224'192u);
    EXPECT_EQ(lowest->unix_millis(), -9'223'372'036'855);
    EXPECT_EQ(*UtcTime::from_unix_seconds(-9'223'372'037, 145'224'192), *lowest);

    // The same instant written with an offset that pushes the local text past the end.
    const auto highest = UtcTime::parse_rfc3339("2262-04-12T00:47:16.854775807+01:00");
    ASSERT_TRUE(highest.has_value());
    EXPECT_EQ(highest->unix_nanos(), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(highest->to_rfc3339(), "2262-04-11T23:47:16.854775807Z");

    EXPECT_FALSE(highest->checked_add(1ns).has_value());
    EXPECT_FALSE(lowest->checked_sub(1ns).has_value());
    EXPECT_EQ(highest->checked_sub(1ns)->unix_nanos(), std::numeric_limits<std::int64_t>::max() - 1);
    EXPECT_FALSE(UtcTime::from_unix_seconds(9'300'000'000).has_value());
    EXPECT_FALSE(UtcTime::from_unix_millis(9'300'000'000'000).has_value());
}

TEST(UtcTime, SplitsInstantsBeforeTheEpochTowardsThePast) {
    const UtcTime t = UtcTime::from_unix_nanos(-1'500'000'000);
    EXPECT_EQ(t.unix_seconds(), -2);
    EXPECT_EQ(t.unix_millis(), -1500);
    EXPECT_EQ(t.subsec_nanos(), 500'000'000u);
    EXPECT_EQ(t.to_rfc3339(), "1969-12-31T23:59:58.500Z");
    EXPECT_EQ(UtcTime::from_unix_nanos(-1).unix_millis(), -1);

    const UtcTime after = at(kBase, 123'456'789);
    EXPECT_EQ(after.unix_seconds(), kBase);
    EXPECT_EQ(after.unix_millis(), kBase * 1000 + 123);
    EXPECT_EQ(*UtcTime::from_unix_millis(kBase * 1000 + 7), at(kBase, 7'000'000));
    // Nanoseconds of a second or more carry into the seconds.
    EXPECT_EQ(*UtcTime::from_unix_seconds(kBase, 1'500'000'000), at(kBase + 1, 500'000'000));
}

TEST(UtcTime, ArithmeticAndOrdering) {
    const UtcTime t = at(kBase);
    EXPECT_EQ((t + 1500ms).to_rfc3339(), "2024-05-01T10:20:31.500Z");
    EXPECT_EQ((t - 24h).to_rfc3339(), "2024-04-30T10:20:30Z");
    EXPECT_EQ((t + 1500ms) - t, 1500ms);
    EXPECT_LT(t, t + 1ns);
    EXPECT_GT(t, t - 1ns);
    UtcTime u = t;
    u += 2s;
    u -= 1s;
    EXPECT_EQ(u, t + 1s);
    EXPECT_EQ(UtcTime().to_rfc3339(), "1970-01-01T00:00:00Z");
    const UtcTime now = UtcTime::now();
    EXPECT_GT(now, at(kBase));
}

TEST(UtcTime, IsAJsonField) {
    EXPECT_EQ(json::read<UtcTime>(json::Value("2024-05-01T12:20:30.5+02:00")), at(kBase, 500'000'000));
    EXPECT_EQ(json::write<json::Value>(at(kBase, 500'000'000)), json::Value("2024-05-01T10:20:30.500Z"));
    EXPECT_EQ(json::write<json::OrderedValue>(std::optional<UtcTime>()), json::OrderedValue(nullptr));

    EXPECT_EQ(json::read<UtcTime>(json::Value(5)).error().display(), "invalid type: integer `5`, expected a string");
    EXPECT_EQ(json::read<UtcTime>(json::Value("2024-13-01T00:00:00Z")).error().display(), "month out of range");
    EXPECT_EQ(json::read<std::optional<UtcTime>>(json::Value()).value(), std::optional<UtcTime>());
}

} // namespace
} // namespace tolvex
