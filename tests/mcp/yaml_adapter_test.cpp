#include "mcp/yaml_adapter.hpp"

#include <gtest/gtest.h>

namespace tolvex::mcp::clients::adapters {
namespace {

const McpEntry kYamlEntry = McpEntry::make("/usr/local/bin/tolvex");
const YamlAdapter kContinue({"mcpServers"}, true);
const YamlAdapter kMapShape({"mcpServers"}, false);

std::string yaml_edit(const EditResult& out) {
    EXPECT_TRUE(out) << (out ? "" : out.error());
    EXPECT_TRUE(out && out->has_value()) << "no change";
    return out && out->has_value() ? **out : std::string("<none>");
}

TEST(YamlAdapter, ListShapeUsesTheFirstTolvexAndRemovesEveryOne) {
    const std::string text = "name: my config\n"
                             "mcpServers:\n"
                             "  - name: other\n    command: o\n"
                             "  - name: tolvex\n    command: /old/tolvex\n    args: [mcp]\n"
                             "  - name: tolvex\n    command: /usr/local/bin/tolvex\n    args: [mcp]\n";
    EXPECT_EQ(kContinue.status(text, kYamlEntry),
              (EntryStatus{EntryStatus::Mismatched{"/old/tolvex mcp", "/usr/local/bin/tolvex mcp"}}));
    const auto merged = yaml_edit(kContinue.merge(text, kYamlEntry));
    EXPECT_EQ(merged, "name: my config\n"
                      "mcpServers:\n"
                      "  - name: other\n    command: o\n"
                      "  - name: tolvex\n    command: /usr/local/bin/tolvex\n    args:\n      - mcp\n"
                      "  - name: tolvex\n    command: /usr/local/bin/tolvex\n    args: [mcp]\n");
    EXPECT_EQ(kContinue.status(merged, kYamlEntry), EntryStatus{EntryStatus::Configured{}});
    EXPECT_EQ(yaml_edit(kContinue.remove(merged)), "name: my config\nmcpServers:\n  - name: other\n    command: o\n");

    // Into nothing, and back to nothing.
    const auto fresh = yaml_edit(kContinue.merge("", kYamlEntry));
    EXPECT_EQ(fresh, "mcpServers:\n  - name: tolvex\n    command: /usr/local/bin/tolvex\n    args:\n      - mcp\n");
    EXPECT_EQ(yaml_edit(kContinue.remove(fresh)), "");
}

TEST(YamlAdapter, MapShapeRemovesBySwapping) {
    EXPECT_EQ(yaml_edit(kMapShape.remove("mcpServers:\n  a: 1\n  tolvex: {command: x}\n  b: 2\n")),
              "mcpServers:\n  a: 1\n  b: 2\n");
    EXPECT_EQ(yaml_edit(kMapShape.remove("mcpServers:\n  tolvex: {command: x}\n  a: 1\n  b: 2\n")),
              "mcpServers:\n  b: 2\n  a: 1\n");
    EXPECT_EQ(yaml_edit(kMapShape.remove("x: 1\nmcpServers:\n  tolvex: {command: x}\ny: 2\n")), "x: 1\ny: 2\n");
    const auto merged = yaml_edit(kMapShape.merge("mcpServers:\n  a: 1\n", kYamlEntry));
    EXPECT_EQ(merged, "mcpServers:\n  a: 1\n  tolvex:\n    command: /usr/local/bin/tolvex\n    args:\n      - mcp\n");
    auto again = kMapShape.merge(merged, kYamlEntry);
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->has_value());
}

TEST(YamlAdapter, WrongShapesAndBadText) {
    auto tagged = kContinue.merge("mcpServers: !custom\n  - name: a\n", kYamlEntry);
    ASSERT_FALSE(tagged);
    EXPECT_EQ(tagged.error(), "expected sequence at \"mcpServers\"");
    auto mapped = kMapShape.merge("mcpServers: [1]\n", kYamlEntry);
    ASSERT_FALSE(mapped);
    EXPECT_EQ(mapped.error(), "expected mapping at \"mcpServers\"");
    EXPECT_EQ(kContinue.status("- a\n", kYamlEntry), EntryStatus{EntryStatus::Unparseable{"config root is not a YAML mapping"}});
    EXPECT_TRUE(std::holds_alternative<EntryStatus::Unparseable>(kContinue.status("a: [1\n", kYamlEntry).value));
    EXPECT_FALSE(kContinue.merge("a: [1\n", kYamlEntry));
    EXPECT_EQ(kContinue.status("mcpServers: 3\n", kYamlEntry), EntryStatus{EntryStatus::NotConfigured{}});
    auto nothing = kContinue.remove("other: 1\n");
    ASSERT_TRUE(nothing);
    EXPECT_FALSE(nothing->has_value());
}

} // namespace
} // namespace tolvex::mcp::clients::adapters
