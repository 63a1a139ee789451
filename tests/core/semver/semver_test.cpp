#include "core/semver/semver.hpp"
#include "core/semver/range.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvex::semver {
namespace {

TEST(Semver, ParsesNpmVersionTexts) {
    struct Case {
        const char* text;
        const char* printed; // nullptr: does not parse
    };
    const Case cases[] = {
        {"1.2.3", "1.2.3"},
        {"  v1.2.3 ", "1.2.3"},
        {"1.2.3-beta.11+build.5", "1.2.3-beta.11"},
        {"1.0.0-0", "1.0.0-0"},
        {"1.0.0-x-y.-z", "1.0.0-x-y.-z"},
        {"\xc2\xa0" "1.2.3\xef\xbb\xbf", "1.2.3"}, // Unicode spaces are trimmed too
        {"9007199254740991.0.0", "9007199254740991.0.0"},
        {"9007199254740992.0.0", nullptr},
        {"=1.2.3", nullptr},
        {"V1.2.3", nullptr},
        {"01.2.3", nullptr},
        {"1.2", nullptr},
        {"1.2.3-01", nullptr},
        {"1.2.3-", nullptr},
        {"1.2.3+", nullptr},
        {"1.2.3-a..b", nullptr},
        {"1.2.3.4", nullptr},
        {"v 1.2.3", nullptr},
        {"latest", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        const auto v = Version::parse(c.text);
        if (c.printed) {
            ASSERT_TRUE(v) << c.text;
            EXPECT_EQ(v->to_string(), c.printed) << c.text;
        } else {
            EXPECT_FALSE(v) << c.text;
        }
    }
    EXPECT_FALSE(Version::parse("1.2.3-" + std::string(260, 'a')));
}

TEST(Semver, OrdersByPrecedenceIgnoringBuild) {
    // Each is lower than the next.
    const std::vector<std::string> ascending = {
        "0.9.9", "1.0.0-0", "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
        "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.0.1", "1.10.0", "10.0.0",
    };
    for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
        EXPECT_TRUE(version_lt(ascending[i], ascending[i + 1])) << ascending[i];
        EXPECT_FALSE(version_lt(ascending[i + 1], ascending[i])) << ascending[i];
    }
    EXPECT_TRUE(version_lt("4.59.0", "4.59.1"));
    EXPECT_EQ(*Version::parse("1.0.0+b"), *Version::parse("1.0.0"));
    EXPECT_FALSE(version_lt("1.0.0+b", "1.0.0"));
    EXPECT_FALSE(version_lt("1.0.0", "1.0.0+b"));
    // An unparseable text is never lower nor higher.
    EXPECT_FALSE(version_lt("latest", "1.0.0"));
    EXPECT_FALSE(version_lt("1.0.0", "latest"));
}

TEST(SemverRange, DesugarsEveryFormAsNpmDoes) {
    struct Case {
        const char* range;
        const char* desugared; // nullptr: not a range
    };
    const Case cases[] = {
        {"^0.2.3", ">=0.2.3 <0.3.0-0"},
        {"^0.0.3", ">=0.0.3 <0.0.4-0"},
        {"^1.2.3-beta.2", ">=1.2.3-beta.2 <2.0.0-0"},
        {"^0.x", "<1.0.0-0"}, // ">=0.0.0" admits everything and drops out
        {"1.2.3-beta.1 - 2", ">=1.2.3-beta.1 <3.0.0-0"},
        {"~1.2", ">=1.2.0 <1.3.0-0"},
        {"~>1.2.3", ">=1.2.3 <1.3.0-0"},
        {"~ 1", ">=1.0.0 <2.0.0-0"},
        {"1.x || >=2.5.0 <3", ">=1.0.0 <2.0.0-0||>=2.5.0 <3.0.0-0"},
        {"1.2.3 - 2.3", ">=1.2.3 <2.4.0-0"},
        {"1.2 - 2.3.4", ">=1.2.0 <=2.3.4"},
        {">=22.19.0", ">=22.19.0"},
        {"> 1.2", ">=1.3.0"},
        {"<=1.2", "<1.3.0-0"},
        {"=1.2.3", "1.2.3"},
        {"v1.2.3", "1.2.3"},
        {"1.2.3+build", "1.2.3"},
        {"*", ""},
        {"", ""},
        {"x || 1.2.3", ""},
        {">=0.0.0", ""},
        {"<0.0.0-0", "<0.0.0-0"},
        {">*", "<0.0.0-0"},
        {"1.2.3 || <0.0.0-0", "1.2.3"},
        {"1.2.3 1.2.3", "1.2.3"},
        {"not a range", nullptr},
        {">=1.2.3 garbage", nullptr},
        {"1.2.3 - ", nullptr},
        {"^01.2.3", nullptr},
        {"^9007199254740991", nullptr}, // the upper bound is past 2^53 - 1
    };
    for (const auto& c : cases) {
        const auto r = Range::parse(c.range);
        if (c.desugared) {
            ASSERT_TRUE(r) << c.range;
            EXPECT_EQ(r->to_string(), c.desugared) << c.range;
        } else {
            EXPECT_FALSE(r) << c.range << " gave " << r->to_string();
        }
    }
}

TEST(SemverRange, AdmitsPrereleasesOnlyThroughTheirOwnTriple) {
    struct Case {
        const char* range;
        const char* version;
        bool admitted;
    };
    const Case cases[] = {
        {"^1.2.3-beta.1", "1.2.3-beta.2", true},
        {"^1.2.3-beta.1", "1.2.4-alpha", false},
        {"^1.2.3-beta.1", "1.9.0", true},
        {">=1.0.0", "2.0.0-rc.1", false},
        {"*", "1.0.0-rc.1", false},
        {"<2.0.0", "2.0.0-rc.1", false},
        {"1.2.3-rc.1 || >=2", "1.2.3-rc.1", true},
        {"^0.2.3", "0.2.9", true},
        {"^0.2.3", "0.3.0", false},
        {"~1.2", "1.2.99", true},
        {"1.x || >=2.5.0 <3", "2.4.0", false},
        {"1.x || >=2.5.0 <3", "2.7.1", true},
        {"1.2.3 - 2.3", "2.3.9", true},
        {"1.2.3 - 2.3", "2.4.0", false},
        {">=22.19.0", "22.19.0", true},
        {">=22.19.0", "22.18.5", false},
        {"^1.0.0", "not-a-version", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(satisfies(c.version, c.range), c.admitted) << c.range << " / " << c.version;
    }
    EXPECT_FALSE(satisfies("1.0.0", "not a range"));
}

TEST(SemverRange, LowestAdmittedVersion) {
    struct Case {
        const char* range;
        const char* lowest; // nullptr: none
    };
    const Case cases[] = {
        {"^4.0.0", "4.0.0"},
        {">1.2.3", "1.2.4"},
        {">1.2.3-alpha", "1.2.3-alpha.0"},
        {"<0.0.0-0", nullptr},
        {"*", "0.0.0"},
        {">0.0.0-0 <1", "0.0.0"},
        {"1.2.3-beta.1 - 2", "1.2.3-beta.1"},
        {"<1.0.0", "0.0.0"},
        {"^2 || ^1.5", "1.5.0"},
        {">2.0.0 <2.0.1", nullptr},
        {"~1.2.3 >1.2.5", "1.2.6"},
    };
    for (const auto& c : cases) {
        const auto r = Range::parse(c.range);
        ASSERT_TRUE(r) << c.range;
        const auto min = r->min_version();
        if (c.lowest) {
            ASSERT_TRUE(min) << c.range;
            EXPECT_EQ(min->to_string(), c.lowest) << c.range;
        } else {
            EXPECT_FALSE(min) << c.range << " gave " << min->to_string();
        }
    }
}

TEST(SemverRange, HighestSatisfyingVersionOfAList) {
    const std::vector<std::string> versions = {"1.2.0", "junk", "1.10.0", "2.0.0-rc.1", "1.9.9",
                                               "v1.10.0", "2.1.0"};
    EXPECT_EQ(max_satisfying(versions, *Range::parse("^1.2")), "1.10.0"); // first of equals
    EXPECT_EQ(max_satisfying(versions, *Range::parse("*")), "2.1.0");
    EXPECT_EQ(max_satisfying(versions, *Range::parse("~1.9")), "1.9.9");
    EXPECT_EQ(max_satisfying(versions, *Range::parse("^3")), std::nullopt);
}

} // namespace
} // namespace tolvex::semver
