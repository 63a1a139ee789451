#include "core/node/version.hpp"

#include "core/base/json.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <unordered_set>
#include <vector>

namespace tolvex::node {
namespace {

TEST(Node, VersionParsing) {
    struct Case {
        const char* text;
        std::optional<NodeVersion> version;
        const char* error_input;
    };
    const Case cases[] = {
        {" v20.11.1 ", NodeVersion{20, 11, 1}, nullptr},
        {"20", NodeVersion{20, 0, 0}, nullptr},
        {"v18.19", NodeVersion{18, 19, 0}, nullptr},
        {"+20.+1", NodeVersion{20, 1, 0}, nullptr},
        {"4294967295.0.0", NodeVersion{4294967295u, 0, 0}, nullptr},
        {"4294967296", std::nullopt, "4294967296"},
        {"20.-1", std::nullopt, "20.-1"},
        {"20..1", std::nullopt, "20..1"},
        {"1.2.3.4", std::nullopt, "1.2.3.4"},
        {" vx ", std::nullopt, "x"},
        {"V20", std::nullopt, "V20"},
        {"", std::nullopt, ""},
        {"v", std::nullopt, ""},
        {"20.1a", std::nullopt, "20.1a"},
        {"20. 1", std::nullopt, "20. 1"},
        {"++1", std::nullopt, "++1"},
    };
    for (const auto& c : cases) {
        auto r = NodeVersion::from_str(c.text);
        if (c.version) {
            ASSERT_TRUE(r) << c.text;
            EXPECT_EQ(*r, *c.version) << c.text;
        } else {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error().input, c.error_input);
            EXPECT_EQ(r.error().display(), std::string("failed to parse version string: ") + c.error_input);
        }
    }
}

TEST(Node, VersionOrderPrintAndJson) {
    std::vector<NodeVersion> v = {{10, 0, 0}, {9, 0, 0}, {9, 10, 0}, {9, 2, 7}};
    std::sort(v.begin(), v.end());
    EXPECT_EQ(v, (std::vector<NodeVersion>{{9, 0, 0}, {9, 2, 7}, {9, 10, 0}, {10, 0, 0}}));
    EXPECT_EQ((NodeVersion{20, 11, 1}).to_string(), "v20.11.1");
    EXPECT_EQ(std::unordered_set<NodeVersion>(v.begin(), v.end()).size(), 4u);

    const json::OrderedValue j = json::write<json::OrderedValue>(NodeVersion{20, 11, 1});
    EXPECT_EQ(json::to_compact(j), R"({"major":20,"minor":11,"patch":1})");
    EXPECT_EQ(json::read<NodeVersion>(json::to_sorted(j)), (NodeVersion{20, 11, 1}));
    EXPECT_FALSE(json::read<NodeVersion>(json::Value("v20.11.1")));
}

} // namespace
} // namespace tolvex::node
