/*
 * Checks how YamlAdapter adds, reports and removes the tolvex server entry in YAML text, both as
 * an item in a list and as a key in a map. The tests share two constant adapters and one entry and
 * work on strings alone, so they can run in any order. Successful edits go through yaml_edit,
 * which unwraps the new text and fails the test on an error or when nothing changed. The main
 * pattern is a round trip: merge, compare the whole text, remove, and expect the starting text
 * again. Refused edits are checked by error kind, often with the exact message.
 */
#include "mcp/yaml_adapter.hpp"

#include <gtest/gtest.h>

namespace tolvex::mcp::clients::adapters {
namespace {

const McpEntry kYamlEntry = McpEntry::make("/usr/local/bin/tolvex");
// The second argument picks the shape: true expects a sequence of items that carry a `name` key,
// false a mapping with the server name as the key.
const YamlAdapter kContinue({"mcpServers"}, true);
const YamlAdapter kMapShape({"mcpServers"}, false);

// An EditResult has three outcomes: an error, success without a value (nothing to change) and
// success with the new text. The first two are recorded with EXPECT, which does not stop the test,
// so a placeholder is returned instead of dereferencing nothing, and the caller's comparison fails
// too.
std::string yaml_edit(const EditResult& out) {
    EXPECT_TRUE(out) << (out ? "" : out.error().detail);
    EXPECT_TRUE(out && out->has_value()) << "no change";
    return out && out->has_value() ? **out : std::string("<none>");
}

TEST(YamlAdapter, ListShapeUsesTheFirstTolvexAndRemovesEveryOne) {
    const std::string text = "name: my config\n"
                             "mcpServers:\n"
                             "  - name: other\n    command: o\n"
                             "  - name: tolvex\n    command: /old/tolvex\n    args: [mcp]\n"
                             "  - name: tolvex\n    command: /usr/local/bin/tolvex\n    args: [mcp]\n";
    // The second tolvex item already matches, yet the status is Mismatched, because the first item
    // alone decides.
    EXPECT_EQ(kContinue.status(text, kYamlEntry),
              (EntryStatus{EntryStatus::Mismatched{"/old/tolvex mcp", "/usr/local/bin/tolvex mcp"}}));
    const auto merged = yaml_edit(kContinue.merge(text, kYamlEntry));
    // Merge rewrites the first item and leaves the duplicate, so the result holds two equal tolvex
    // items.
    EXPECT_EQ(merged, "name: my config\n"
                      "mcpServers:\n"
                      "  - name: other\n    command: o\n"
                      "  - name: tolvex\n    command: /usr/local/bin/tolvex\n    args: [mcp]\n"
                      "  - name: tolvex\n    command: /usr/local/bin/tolvex\n    args: [mcp]\n");
    EXPECT_EQ(kContinue.status(merged, kYamlEntry), EntryStatus{EntryStatus::Configured{}});
    // Removal differs from merge here: both duplicates go, since one left behind would still
    // configure the server.
    EXPECT_EQ(yaml_edit(kContinue.remove(merged)), "name: my config\nmcpServers:\n  - name: other\n    command: o\n");

    // Into nothing, and back to nothing.
    const auto fresh = yaml_edit(kContinue.merge("", kYamlEntry));
    EXPECT_EQ(fresh, "mcpServers:\n  - name: tolvex\n    command: /usr/local/bin/tolvex\n    args: [mcp]\n");
    // When the last block item goes, the mcpServers key goes with it, so the text ends empty.
    EXPECT_EQ(yaml_edit(kContinue.remove(fresh)), "");
}

// The entry's lines go; the other keys keep their places.
TEST(YamlAdapter, MapShapeRemovesTheEntryInPlace) {
    EXPECT_EQ(yaml_edit(kMapShape.remove("mcpServers:\n  a: 1\n  tolvex: {command: x}\n  b: 2\n")),
              "mcpServers:\n  a: 1\n  b: 2\n");
    EXPECT_EQ(yaml_edit(kMapShape.remove("mcpServers:\n  tolvex: {command: x}\n  a: 1\n  b: 2\n")),
              "mcpServers:\n  a: 1\n  b: 2\n");
    // tolvex was the only key, so the whole mcpServers block disappears and its neighbours x and y
    // close up.
    EXPECT_EQ(yaml_edit(kMapShape.remove("x: 1\nmcpServers:\n  tolvex: {command: x}\ny: 2\n")), "x: 1\ny: 2\n");
    const auto merged = yaml_edit(kMapShape.merge("mcpServers:\n  a: 1\n", kYamlEntry));
    EXPECT_EQ(merged, "mcpServers:\n  a: 1\n  tolvex:\n    command: /usr/local/bin/tolvex\n    args: [mcp]\n");
    // Merging into an up-to-date text succeeds without a value, which tells the caller that there
    // is nothing to write.
    auto again = kMapShape.merge(merged, kYamlEntry);
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->has_value());
}

TEST(YamlAdapter, WrongShapesAndBadText) {
    // The node looks like a sequence, but its custom tag gives it another type, so merge refuses
    // to add to it.
    auto tagged = kContinue.merge("mcpServers: !custom\n  - name: a\n", kYamlEntry);
    ASSERT_FALSE(tagged);
    EXPECT_EQ(tagged.error().kind, EditError::Kind::Uneditable);
    EXPECT_EQ(tagged.error().detail, "\"mcpServers\" is a sequence tagged !custom, not a sequence of servers; write it "
                                     "as a sequence with a `- name: <name>` item for each server or edit the file by "
                                     "hand");
    auto mapped = kMapShape.merge("mcpServers: [1]\n", kYamlEntry);
    ASSERT_FALSE(mapped);
    EXPECT_EQ(mapped.error().detail, "\"mcpServers\" is a sequence, not a mapping of servers; write it as a mapping "
                                     "with a `<name>:` key for each server or edit the file by hand");
    EXPECT_EQ(kContinue.status("- a\n", kYamlEntry),
              EntryStatus{EntryStatus::Unparseable{"config root is not a YAML mapping (it is a sequence); make it a "
                                                   "mapping or edit the file by hand"}});
    EXPECT_TRUE(std::holds_alternative<EntryStatus::Unparseable>(kContinue.status("a: [1\n", kYamlEntry).value));
    const auto broken = kContinue.merge("a: [1\n", kYamlEntry);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().kind, EditError::Kind::Unparseable);
    // A scalar under mcpServers is still valid YAML, so status reports that no entry exists rather
    // than that the text cannot be parsed.
    EXPECT_EQ(kContinue.status("mcpServers: 3\n", kYamlEntry), EntryStatus{EntryStatus::NotConfigured{}});
    // A layout the editor cannot put the entry into is refused, never
    // rewritten.
    auto refused = kContinue.merge("~\n", kYamlEntry);
    // `~` is an explicit null root, unlike the empty text, which merge does fill.
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, EditError::Kind::Uneditable);
    EXPECT_EQ(refused.error().detail, "\"mcpServers\" is laid out in a way Tolvex cannot edit in place without "
                                      "changing the rest of the file; edit the file by hand");
    // Removing an entry that is not there is a success without a value, not an error.
    auto nothing = kContinue.remove("other: 1\n");
    ASSERT_TRUE(nothing);
    EXPECT_FALSE(nothing->has_value());
}

// Everything but the entry stays as the user wrote it: quoted values stay
// strings, comments and blank lines stay, and so do the documents after
// the first. Flow collections get the entry as one more item.
TEST(YamlAdapter, EditsTheEntryInPlace) {
    const std::string other = "# my Continue config\n"
                              "name: my config   # keep\n"
                              "mcpServers:\n"
                              "  - name: other\n"
                              "    command: o\n"
                              "    env: {PORT: \"8080\", DEBUG: \"true\", ON: \"on\", Z: \"0123\"}\n"
                              "    ver: \"1.10\"\n"
                              "\n"
                              "# models below\n"
                              "models: [a, 'b']\n"
                              "---\n"
                              "second: doc\n";
    const std::string tolvex = "  - name: tolvex\n    command: /usr/local/bin/tolvex\n    args: [mcp]\n";
    std::string expected = other;
    // The + 1 steps past the line feed that ends the `ver` line, so the new item directly follows
    // the last one and the blank line and the models comment stay below it.
    expected.insert(expected.find("\n\n# models") + 1, tolvex);
    const auto merged = yaml_edit(kContinue.merge(other, kYamlEntry));
    EXPECT_EQ(merged, expected);
    EXPECT_EQ(yaml_edit(kContinue.remove(merged)), other);

    // A mismatched entry is replaced where it stands, in the file's line ends.
    const std::string old = "mcpServers:\r\n  - name: tolvex\r\n    command: /old\r\n  - name: b  # b\r\n";
    EXPECT_EQ(yaml_edit(kContinue.merge(old, kYamlEntry)),
              "mcpServers:\r\n  - name: tolvex\r\n    command: /usr/local/bin/tolvex\r\n    args: [mcp]\r\n"
              "  - name: b  # b\r\n");

    // Each pair is checked in both directions. The first starts from an empty flow list: no comma
    // is needed, and removal must leave `[]`, whereas an emptied block list loses its key. The
    // second has a comment after the bracket and a last line without a line feed, and both must
    // survive.
    const std::vector<std::pair<std::string, std::string>> flows = {
        {"mcpServers: []\n", "mcpServers: [{name: tolvex, command: /usr/local/bin/tolvex, args: [mcp]}]\n"},
        {"mcpServers: [{name: x}]  # c\nz: \"1\"",
         "mcpServers: [{name: x}, {name: tolvex, command: /usr/local/bin/tolvex, args: [mcp]}]  # c\nz: \"1\""},
    };
    for (const auto& [before, after] : flows) {
        EXPECT_EQ(yaml_edit(kContinue.merge(before, kYamlEntry)), after);
        EXPECT_EQ(yaml_edit(kContinue.remove(after)), before);
    }
    EXPECT_EQ(yaml_edit(kMapShape.merge("mcpServers: {a: \"1\"}\n", kYamlEntry)),
              "mcpServers: {a: \"1\", tolvex: {command: /usr/local/bin/tolvex, args: [mcp]}}\n");

    // An entry that shares a flow collection with others leaves them alone.
    EXPECT_EQ(yaml_edit(kContinue.remove("mcpServers: [\"x]\", {name: tolvex}, 'y, z']\n")),
              "mcpServers: [\"x]\", 'y, z']\n");
}

} // namespace
} // namespace tolvex::mcp::clients::adapters
