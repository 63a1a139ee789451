// `mcp install` followed by `mcp uninstall` gives a client's file back byte
// for byte: the merge adds the entry and nothing else, the remove takes away
// exactly what the merge added, and a second install changes nothing.

#include "mcp/json_adapter.hpp"
#include "mcp/toml_adapter.hpp"
#include "mcp/yaml_adapter.hpp"

#include <gtest/gtest.h>

namespace tolvex::mcp::clients::adapters {
namespace {

const McpEntry kRoundTripEntry = McpEntry::make("/usr/local/bin/tolvex");

struct RoundTrip {
    const char* what;
    std::string text;
};

// Line feeds without a carriage return before them.
std::size_t bare_line_feeds(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        n += text[i] == '\n' && (i == 0 || text[i - 1] != '\r') ? 1 : 0;
    }
    return n;
}

void expect_round_trip(const ClientAdapter& adapter, const RoundTrip& c) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(adapter.status(c.text, kRoundTripEntry), EntryStatus{EntryStatus::NotConfigured{}});
    auto merged = adapter.merge(c.text, kRoundTripEntry);
    ASSERT_TRUE(merged && merged->has_value()) << (merged ? "no change" : merged.error().detail);
    const std::string with = **merged;
    // In a file of two-byte line ends, the entry's lines end the same way.
    if (c.text.find("\r\n") != std::string::npos) {
        EXPECT_EQ(bare_line_feeds(with), bare_line_feeds(c.text)) << with;
    }
    EXPECT_EQ(adapter.status(with, kRoundTripEntry), EntryStatus{EntryStatus::Configured{}}) << with;
    auto again = adapter.merge(with, kRoundTripEntry);
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->has_value()) << "a second install rewrote:\n" << **again;
    auto removed = adapter.remove(with);
    ASSERT_TRUE(removed && removed->has_value()) << (removed ? "no change" : removed.error().detail);
    EXPECT_EQ(**removed, c.text) << "merged:\n" << with;
}

// Containers that were in the file before the install, empty or holding
// only comments, stay as they were written.
TEST(ClientFileRoundTrip, JsonKeepsEmptyAndCommentOnlyObjects) {
    const std::vector<RoundTrip> cases = {
        {"blank lines inside an empty container", "{\"mcpServers\": {\n   }}"},
        {"an empty container among unknown keys",
         "{\n  \"theme\": \"dark\",\n  \"mcpServers\": {},\n  \"unknownKey\": [1, 2, 3]\n}\n"},
        {"an empty container laid out on two lines", "{\n  \"mcpServers\": {\n  }\n}\n"},
        {"a container holding only a line comment",
         "{\n  // my settings\n  \"mcpServers\": {\n    // servers go here\n  },\n  \"x\": 1\n}\n"},
        {"a container holding only a block comment", "{\n  \"mcpServers\": { /* none yet */ }\n}"},
        {"a comment-only container and trailing commas",
         "{\n  'theme': 'dark',\n  mcpServers: {\n    // none yet\n  },\n}\n"},
        {"line ends of two bytes", "{\r\n  \"mcpServers\": {\r\n  },\r\n  \"x\": 1\r\n}\r\n"},
        {"line ends of two bytes, no container", "{\r\n  \"x\": 1\r\n}\r\n"},
        {"line ends of two bytes, another server and a comment",
         "{\r\n  \"mcpServers\": {\r\n    \"a\": {\"command\": \"a\"} // mine\r\n  }\r\n}\r\n"},
        {"line ends of two bytes, a comment after the brace", "{ // settings\r\n}\r\n"},
        {"an empty root object with blanks inside", "{ }"},
        {"an empty root object over several lines", "{\n\n}\n"},
    };
    const JsonAdapter claude({"mcpServers"});
    for (const auto& c : cases) {
        expect_round_trip(claude, c);
    }
    // A longer path: the object that was there stays, the one made for the
    // entry goes.
    expect_round_trip(JsonAdapter({"outer", "servers"}),
                      {"an empty outer object", "{\n  \"outer\": {},\n  \"other\": {\"servers\": {}}\n}\n"});
}

// A comment the user wrote into the container install made keeps the
// container when the entry goes.
TEST(ClientFileRoundTrip, JsonKeepsACommentAddedBesideTheEntry) {
    const JsonAdapter claude({"mcpServers"});
    auto fresh = claude.merge("{\n  \"x\": 1\n}\n", kRoundTripEntry);
    ASSERT_TRUE(fresh && fresh->has_value());
    const std::string entry_end = "]\n    }";
    auto with = **fresh;
    const auto at = with.find(entry_end);
    ASSERT_NE(at, std::string::npos) << with;
    with.insert(at + entry_end.size(), "\n    // github: later");
    auto removed = claude.remove(with);
    ASSERT_TRUE(removed && removed->has_value());
    EXPECT_EQ(**removed, "{\n  \"x\": 1,\n  \"mcpServers\": {\n    // github: later\n  }\n}\n") << with;
}

// A [mcp_servers] header the user wrote stays, with its comments, even when
// the install's table was the only one under it; blank lines at the end of
// the file stay too.
TEST(ClientFileRoundTrip, TomlKeepsTheContainerHeaderAndBlankLines) {
    const std::vector<RoundTrip> cases = {
        {"an empty container table", "[mcp_servers]\n"},
        {"a container table holding only a comment",
         "model = \"o3\"\n\n[mcp_servers]\n# servers go here\n\n[profiles.fast]\nmodel = \"mini\"\n"},
        {"line ends of two bytes", "model = \"o3\"\r\n\r\n[mcp_servers]\r\n# none yet\r\n"},
        {"line ends of two bytes, the last line without one", "model = \"o3\"\r\n# end"},
        {"blank lines at the end", "model = \"o3\"\n\n\n"},
        {"a last line of blanks without a line feed", "# codex\n\n  "},
        {"a byte order mark before the first table", "\xEF\xBB\xBF[mcp_servers.other]\ncommand = \"x\"\n"},
    };
    const TomlAdapter codex({"mcp_servers"});
    for (const auto& c : cases) {
        expect_round_trip(codex, c);
    }
    // Behind the mark, a first key that is not a table is refused, not
    // shadowed by a table the parser would then reject.
    auto merged = codex.merge("\xEF\xBB\xBFmcp_servers=1", kRoundTripEntry);
    EXPECT_FALSE(merged) << (merged && merged->has_value() ? **merged : std::string("(unchanged)"));
}

// The YAML file is edited in place: install then uninstall gives back every
// byte, whatever it held around the entry.
TEST(ClientFileRoundTrip, YamlComesBackByteForByte) {
    const std::vector<RoundTrip> lists = {
        {"quoted values of another server",
         "name: my config\nmcpServers:\n  - name: other\n    command: o\n"
         "    env: {PORT: \"8080\", DEBUG: \"true\", ON: \"on\", Z: \"0123\"}\n    ver: \"1.10\"\n"},
        {"documents after the first", "name: a\nmcpServers: []\n---\nsecond: doc\n...\n"},
        {"an empty flow container", "name: my config\nmcpServers: []\n"},
        {"a sequence at its key's indentation, then a comment",
         "mcpServers:\n- name: a\n  command: b\n# trailing\nother: 1\n"},
        {"no container, comments and no final line feed", "# config\nname: a  # inline"},
        {"only a comment", "# nothing yet\n"},
        {"line ends of two bytes", "name: a\r\nmcpServers:\r\n  - name: b\r\n"},
        {"anchors, a literal block and a directive",
         "%YAML 1.2\n---\nx: &a 1\ny: *a\nnotes: |\n  one\n  # not a comment\n"},
        {"an empty document before another", "---\n# c\n---\nb: 1\n"},
        {"nothing at all", ""},
    };
    for (const auto& c : lists) {
        expect_round_trip(YamlAdapter({"mcpServers"}, true), c);
    }
    const std::vector<RoundTrip> maps = {
        {"an empty flow mapping", "mcpServers: {}\nname: my config\n"},
        {"quoted keys and values", "mcpServers:\n  \"a\": \"1\"\n  'b': '2'\nz: 'yes'\n"},
    };
    for (const auto& c : maps) {
        expect_round_trip(YamlAdapter({"mcpServers"}, false), c);
    }
}

} // namespace
} // namespace tolvex::mcp::clients::adapters
