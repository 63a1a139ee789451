#include "core/settings/validation.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tolvex::validation {
namespace {

TEST(Validation, DnsLabelRulesApplyInOrder) {
    const std::string invalid = "must contain only lowercase letters, digits, and hyphens";
    const std::string edge = "must not start or end with a hyphen";
    struct Case {
        std::string label;
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {"test", std::nullopt},
        {"a-1", std::nullopt},
        {"123", std::nullopt},
        {"a--b", std::nullopt},
        {std::string(63, 'a'), std::nullopt},
        {"", "must not be empty"},
        {"Test", invalid},
        {"dev.local", invalid},
        {"dev_x", invalid},
        {"caf\xC3\xA9", invalid},
        {std::string(64, 'a'), "must be at most 63 characters (got 64)"},
        // Characters are judged before the length.
        {std::string(69, 'a') + "A", invalid},
        {"-test", edge},
        {"test-", edge},
        {"-", edge},
    };
    for (const auto& c : cases) {
        auto r = validate_dns_label(c.label);
        if (!c.error) {
            EXPECT_TRUE(r) << c.label << ": " << r.error().display();
        } else {
            ASSERT_FALSE(r) << c.label;
            EXPECT_EQ(r.error().display(), *c.error) << c.label;
        }
    }
    EXPECT_EQ(validate_dns_label(std::string(64, 'a')).error(), DnsLabelError::too_long(64));
}

} // namespace
} // namespace tolvex::validation
