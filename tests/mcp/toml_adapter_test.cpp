#include "mcp/toml_adapter.hpp"

#include <gtest/gtest.h>

namespace tolvex::mcp::clients::adapters {
namespace {

const McpEntry kTomlEntry = McpEntry::make("/usr/local/bin/tolvex");
const TomlAdapter kCodex({"mcp_servers"});

std::string toml_edit(const EditResult& out) {
    EXPECT_TRUE(out) << (out ? "" : out.error().detail);
    EXPECT_TRUE(out && out->has_value()) << "no change";
    return out && out->has_value() ? **out : std::string("<none>");
}

constexpr const char* kTable = "[mcp_servers.tolvex]\ncommand = \"/usr/local/bin/tolvex\"\nargs = [\"mcp\"]\n";

TEST(TomlAdapter, MergeAppendsTheTableAndRemoveGivesTheFileBack) {
    const std::string original = "# my codex config\nmodel = \"o3\" # pinned\n\n[profiles.fast]\nmodel = \"mini\"\n";
    const auto merged = toml_edit(kCodex.merge(original, kTomlEntry));
    EXPECT_EQ(merged, original + "\n" + kTable);
    EXPECT_EQ(kCodex.status(merged, kTomlEntry), EntryStatus{EntryStatus::Configured{}});
    auto again = kCodex.merge(merged, kTomlEntry);
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->has_value());
    EXPECT_EQ(toml_edit(kCodex.remove(merged)), original);

    EXPECT_EQ(toml_edit(kCodex.merge("", kTomlEntry)), kTable);
    EXPECT_EQ(toml_edit(kCodex.remove(kTable)), "");
}

// A last line without a line feed (a key, or a comment) stays without one:
// the table merged after it ends the same way, and removing it gives the
// file back byte for byte.
TEST(TomlAdapter, AFileEndingWithoutALineFeedComesBackAsItWas) {
    const std::string table(kTable, std::string_view(kTable).size() - 1);
    for (const std::string original : {"model = \"o3\"", "# 5c=del p == \"mini"}) {
        const auto merged = toml_edit(kCodex.merge(original, kTomlEntry));
        EXPECT_EQ(merged, original + "\n\n" + table);
        EXPECT_EQ(kCodex.status(merged, kTomlEntry), EntryStatus{EntryStatus::Configured{}});
        EXPECT_EQ(toml_edit(kCodex.remove(merged)), original);
    }
    // Written by hand without the blank line, the file keeps its ending too.
    EXPECT_EQ(toml_edit(kCodex.remove("a = 1\n" + table)), "a = 1");
}

TEST(TomlAdapter, OtherServersStayAndAnOldEntryIsReplacedInPlace) {
    const std::string original = "[mcp_servers.tolvex]\ncommand = \"/old/tolvex\"\nargs = [\"mcp\", \"--x\"]\n"
                                 "\n[mcp_servers.tolvex.env]\nA = \"1\"\n"
                                 "\n# the other one\n[mcp_servers.other]\ncommand = \"o\"\n";
    EXPECT_EQ(kCodex.status(original, kTomlEntry),
              (EntryStatus{EntryStatus::Mismatched{"/old/tolvex mcp --x", "/usr/local/bin/tolvex mcp"}}));
    const auto merged = toml_edit(kCodex.merge(original, kTomlEntry));
    EXPECT_EQ(merged, std::string(kTable) + "\n# the other one\n[mcp_servers.other]\ncommand = \"o\"\n");
    EXPECT_EQ(toml_edit(kCodex.remove(merged)), "\n# the other one\n[mcp_servers.other]\ncommand = \"o\"\n");

    // Written the other way round, with the old entry's subtable first, the
    // new table still takes the old table's place.
    const std::string reversed = "model = \"o3\"\n\n[mcp_servers.tolvex.env]\nA = \"1\"\n"
                                 "\n[mcp_servers.tolvex]\ncommand = \"/old/tolvex\"\n\n[profiles.fast]\n";
    EXPECT_EQ(toml_edit(kCodex.merge(reversed, kTomlEntry)),
              std::string("model = \"o3\"\n\n") + kTable + "\n[profiles.fast]\n");

    // An inline value under a standard container table is replaced too.
    const auto from_inline =
        toml_edit(kCodex.merge("[mcp_servers]\ntolvex = { command = \"x\" }\nother = { command = \"o\" }\n", kTomlEntry));
    EXPECT_EQ(from_inline, std::string("[mcp_servers]\nother = { command = \"o\" }\n\n") + kTable);
    // Removing the last entry of [mcp_servers] removes the header as well.
    EXPECT_EQ(toml_edit(kCodex.remove("a = 1\n\n[mcp_servers]\ntolvex = { command = \"x\" }\n")), "a = 1\n");
}

TEST(TomlAdapter, InlineContainersAreReadButNeverRewritten) {
    const std::string inline_doc = "mcp_servers = { tolvex = { command = \"/usr/local/bin/tolvex\", args = [\"mcp\"] } }\n";
    EXPECT_EQ(kCodex.status(inline_doc, kTomlEntry), EntryStatus{EntryStatus::Configured{}});
    // The entry cannot be taken out without rewriting the inline table: it
    // stays, and the removal says so rather than passing as done.
    auto removed = kCodex.remove(inline_doc);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().kind, EditError::Kind::Uneditable);
    const auto other = "mcp_servers = { other = { command = \"o\" } }\n";
    auto nothing = kCodex.remove(other);
    ASSERT_TRUE(nothing);
    EXPECT_FALSE(nothing->has_value());
    auto merged = kCodex.merge(other, kTomlEntry);
    ASSERT_FALSE(merged);
    EXPECT_EQ(merged.error().kind, EditError::Kind::Uneditable);
    EXPECT_EQ(merged.error().detail,
              "\"mcp_servers\" is an inline table (mcp_servers = { ... }); write it as standard tables "
              "([mcp_servers.<name>] for each server) or edit the file by hand");

    EXPECT_TRUE(std::holds_alternative<EntryStatus::Unparseable>(kCodex.status("a = \n", kTomlEntry).value));
    const auto broken = kCodex.merge("a = \n", kTomlEntry);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().kind, EditError::Kind::Unparseable);
    EXPECT_FALSE(kCodex.remove("[a\n"));
    EXPECT_EQ(kCodex.status("mcp_servers = 3\n", kTomlEntry), EntryStatus{EntryStatus::NotConfigured{}});
}

// Values of every kind, over several lines, around the edited table.
TEST(TomlAdapter, ScansEveryKindOfValue) {
    const std::string original = "title = \"\"\"\nmulti [x]\n\"\"\"\n"
                                 "lit = '''\n[not.a.table]\n'''\n"
                                 "when = 1979-05-27 07:32:00\n"
                                 "list = [\n  1, # one\n  [2, 3],\n  { a = \"]\" },\n]\n"
                                 "\"quoted key\".x = 'v' # c\n"
                                 "[[servers]]\nname = \"a\"\n";
    const auto merged = toml_edit(kCodex.merge(original, kTomlEntry));
    EXPECT_EQ(merged, original + "\n" + kTable);
    EXPECT_EQ(toml_edit(kCodex.remove(merged)), original);
}

} // namespace
} // namespace tolvex::mcp::clients::adapters
