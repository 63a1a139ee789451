// Package names from clients are checked before they reach a command line
// or a path below node_modules.

#include "core/dependencies/validation.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvex::dependencies {
namespace {

// Feeds literal names to validate_package_name and validate_package_names and compares the exact
// error text. Accepted names come first, then a table that pairs each bad name with the one reason
// it must give, then the list form, whose message must have the same shape as that of the single
// check.
TEST(PackageNameValidation, AcceptsNpmNames) {
    for (const char* name : {"react", "@types/node", "lodash.merge", "a-b_c", "x1"}) {
        EXPECT_TRUE(validate_package_name(name)) << name;
    }
    // 214 characters is the longest length accepted; the 215-character row in the table below
    // holds the other side of the limit.
    EXPECT_TRUE(validate_package_name(std::string(214, 'a')));
}

// Several rows break more than one rule, so the table fixes the order of the checks as well as
// their outcome. "-.." also starts with '-', yet must report '..'; "React" also falls outside a-z,
// yet must report lowercase. Reordering the checks changes these messages.
TEST(PackageNameValidation, RefusesWithTheFirstBrokenRule) {
    struct Case {
        std::string name;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"", "name cannot be empty"},
        {std::string(215, 'a'), "name exceeds 214 characters"},
        {" react", "name has leading or trailing whitespace"},
        {"react\t", "name has leading or trailing whitespace"},
        {"..", "name cannot contain '..' (path-traversal guard)"},
        {"a..b", "name cannot contain '..' (path-traversal guard)"},
        // Traversal is refused before the scope rules look at it.
        {"@scope/..x", "name cannot contain '..' (path-traversal guard)"},
        {"-..", "name cannot contain '..' (path-traversal guard)"},
        {"a\\b", "name cannot contain '\\\\' (path-traversal guard)"},
        {"-g", "name cannot start with '-' (flag-injection guard)"},
        {".hidden", "name cannot start with '.'"},
        {"_private", "name cannot start with '_'"},
        {"@scope", "scoped name must contain a '/' separator (e.g. '@scope/name')"},
        {"@scope/", "name body cannot be empty"},
        {"@/pkg", "scope cannot be empty"},
        {"@Types/node", "name must be lowercase"},
        {"@a/b/c", "name body cannot contain '/' (only valid as scope separator)"},
        {"a/b", "name body cannot contain '/' (only valid as scope separator)"},
        {"React", "name must be lowercase"},
        {"café", "name contains a disallowed character (allowed: a-z 0-9 . _ -)"},
        {"a b", "name contains a disallowed character (allowed: a-z 0-9 . _ -)"},
        {"a;rm", "name contains a disallowed character (allowed: a-z 0-9 . _ -)"},
    };
    for (const auto& c : cases) {
        const auto result = validate_package_name(c.name);
        // A failed ASSERT leaves the test here, so error() is not read from a result that has
        // none.
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().kind(), DependencyError::Kind::InvalidName);
        // The name is quoted unchanged, so " react" keeps its leading space inside the quotes.
        EXPECT_EQ(result.error().display(), "invalid package name '" + c.name + "': " + c.reason) << c.name;
    }
}

TEST(PackageNameValidation, ListReportsTheFirstInvalidName) {
    // An empty list has nothing to refuse and counts as valid.
    EXPECT_TRUE(validate_package_names(std::vector<std::string>{}));
    // Both "React" and "-g" are invalid, for different reasons, so the lowercase message below
    // proves that list order decides.
    const std::vector<std::string> names = {"react", "React", "-g"};
    const auto result = validate_package_names(names);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "invalid package name 'React': name must be lowercase");
}

} // namespace
} // namespace tolvex::dependencies
