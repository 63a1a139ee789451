/*
 * Pins how service references behave as text, as version matchers and as JSON. A string such as
 * "pg@16" is parsed into a name and a version spec, the spec is classed as exact or prefix, and
 * that class then decides which candidate versions it accepts. The JSON tests run the same parser
 * through the reader, so its error texts have to survive there too. Nothing is shared between
 * tests, and table rows stream their input so a failing one can be identified.
 */
#include "core/base/json.hpp"
#include "core/services/reference.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvex::services {
namespace {

// Folds success and failure into one string so a single table column can hold either; errors are
// compared by their full text.
std::string parse_outcome(std::string_view text) {
    auto spec = ServiceSpec::parse(text);
    return spec ? "ok" : spec.error();
}

TEST(ServiceReferences, ParsingTable) {
    struct Case {
        std::string text;
        std::string outcome;
    };
    // Precedence shows in the rows that break two rules: "pg@@" reports the repeated separator,
    // not the empty version, and "@" reports the missing name first.
    const std::vector<Case> cases{
        {"", "service identifier cannot be empty"},
        {"pg@1@2", "service identifier contains multiple '@' separators: pg@1@2"},
        {"pg@@", "service identifier contains multiple '@' separators: pg@@"},
        {"@", "service name cannot be empty in '@'"},
        {"@16", "service name cannot be empty in '@16'"},
        {"pg@", "version cannot be empty after '@' in 'pg@'"},
        {" pg", "ok"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_outcome(c.text), c.outcome) << c.text;
    }

    const auto bare = ServiceSpec::parse("pg").value();
    EXPECT_TRUE(bare.version.is_any());
    EXPECT_EQ(bare.display(), "pg");
    EXPECT_EQ(bare.version.display(), "*");
    // Blanks are not trimmed; the leading one becomes part of the name.
    EXPECT_EQ(ServiceSpec::parse(" pg").value().name, " pg");

    const auto prefix = ServiceSpec::parse("pg@16").value();
    EXPECT_EQ(prefix.version.kind(), VersionSpec::Kind::Prefix);
    EXPECT_EQ(prefix.display(), "pg@16");
    const auto exact = ServiceSpec::parse("pg@16.4.0").value();
    EXPECT_EQ(exact.version.kind(), VersionSpec::Kind::Exact);
    EXPECT_EQ(exact.display(), "pg@16.4.0");
    // The displayed form must parse back to an equal spec.
    EXPECT_EQ(ServiceSpec::parse(exact.display()).value(), exact);
}

TEST(ServiceReferences, ClassifyingVersionTexts) {
    const std::vector<std::string> exact{"16.4.0", "0.0.0", "1.2.3-rc.1", "1.2.3+build.5", "1.2.3-alpha-1+x.y"};
    // A text that is not full semantic versioning becomes a prefix instead of an error: "16.04.1"
    // has a leading zero, "1.2.3-" an empty pre-release.
    const std::vector<std::string> prefix{"16",    "16.4",   "v16.4.0", "16.04.1",  "latest", "16.4.0 ",
                                          "1.2.3-", "1.2.3+", "1.2.3-01", "1.2.3.4", "1..3"};
    for (const auto& t : exact) {
        EXPECT_EQ(VersionSpec::classify(t).kind(), VersionSpec::Kind::Exact) << t;
    }
    for (const auto& t : prefix) {
        EXPECT_EQ(VersionSpec::classify(t).kind(), VersionSpec::Kind::Prefix) << t;
        EXPECT_EQ(VersionSpec::classify(t).text(), t);
    }
}

TEST(ServiceReferences, Matching) {
    struct Case {
        VersionSpec spec;
        std::string candidate;
        bool matches;
    };
    // A prefix matches whole dot-separated parts: "16" accepts "16.4" but not "160.1", where a
    // digit follows instead of a dot. Exact specs compare everything, so a "+1" build suffix is
    // enough to differ.
    const std::vector<Case> cases{
        {VersionSpec::any(), "anything", true},
        {VersionSpec::classify("16"), "16", true},
        {VersionSpec::classify("16"), "16.4", true},
        {VersionSpec::classify("16"), "16.4.1", true},
        {VersionSpec::classify("16"), "160.1", false},
        {VersionSpec::classify("16.4"), "16.40.0", false},
        {VersionSpec::classify("16.4"), "16", false},
        {VersionSpec::classify("8.0"), "8.0.1-rc.1", true},
        {VersionSpec::classify("16."), "16.", true},
        {VersionSpec::classify("16."), "16.4", false},
        {VersionSpec::classify("16.4.0"), "16.4.0", true},
        {VersionSpec::classify("16.4.0"), "16.4.0+1", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.spec.matches(c.candidate), c.matches) << c.spec.display() << " vs " << c.candidate;
    }
    // An installed reference is exact even when its version is "16", which classify would turn
    // into a prefix matching "16.4.0".
    const auto from_ref = ServiceSpec::from_ref(ServiceRef{"pg", "16"});
    EXPECT_EQ(from_ref.version.kind(), VersionSpec::Kind::Exact);
    EXPECT_TRUE(from_ref.version.matches("16"));
    EXPECT_FALSE(from_ref.version.matches("16.4.0"));
}

TEST(ServiceReferences, JsonForm) {
    const auto list = json::read<std::vector<ServiceSpec>>(json::parse(R"(["pg@16", "redis"])").value()).value();
    ASSERT_EQ(list.size(), 2U);
    EXPECT_EQ(list[0].version, VersionSpec::prefix("16"));
    EXPECT_EQ(json::to_compact(json::write<json::Value>(list)), R"(["pg@16","redis"])");

    const auto number = json::read<ServiceSpec>(json::parse("16").value());
    ASSERT_FALSE(number);
    EXPECT_NE(number.error().display().find("invalid type"), std::string::npos) << number.error().display();
    // One bad element fails the whole list.
    const auto bad = json::read<std::vector<ServiceSpec>>(json::parse(R"(["pg", "a@b@c"])").value());
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().display().find("service identifier contains multiple '@' separators: a@b@c"),
              std::string::npos)
        << bad.error().display();
}

} // namespace
} // namespace tolvex::services
