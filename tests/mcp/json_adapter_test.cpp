/*
 * Checks the JSON adapter purely on text, with no files: merge puts the server entry into a
 * document, remove takes it out, and status compares what is there with the expected entry. Merge
 * and remove answer in two layers, an error or an optional text in which an empty optional means
 * nothing to change. Many tests merge, compare the exact bytes, then remove and expect the
 * original document back.
 */
#include "mcp/json_adapter.hpp"

#include "core/base/json.hpp"

#include <gtest/gtest.h>

namespace tolvex::mcp::clients::adapters {
namespace {

const McpEntry kEntry = McpEntry::make("/usr/local/bin/tolvex");
const JsonAdapter kClaude({"mcpServers"});

// Unwraps both layers of the answer for tests that expect a change. A failure or a "no change" is
// recorded and gives an empty string, so the test goes on to its own comparison without
// dereferencing a missing value.
std::string merged(const JsonAdapter& adapter, std::string_view text) {
    auto out = adapter.merge(text, kEntry);
    EXPECT_TRUE(out) << (out ? "" : out.error().detail);
    EXPECT_TRUE(out && out->has_value()) << "no change";
    return out && out->has_value() ? **out : std::string();
}
std::string removed(const JsonAdapter& adapter, std::string_view text) {
    auto out = adapter.remove(text);
    EXPECT_TRUE(out) << (out ? "" : out.error().detail);
    EXPECT_TRUE(out && out->has_value()) << "no change";
    return out && out->has_value() ? **out : std::string();
}

// The user's comments, unknown keys and other servers keep their bytes:
// the merge adds exactly the entry's lines, and removing it gives the file
// back as it was.
TEST(JsonAdapter, MergeAndRemoveKeepEveryOtherByte) {
    // The document goes beyond strict JSON on purpose: comments, a single-quoted key, bare keys, a
    // signed and a hexadecimal number and a trailing comma. Parsing it and printing it again would
    // lose these, so the adapter has to insert text at the right place.
    const std::string original = R"({
  // my settings
  "theme": "dark", /* inline */
  "mcpServers": {
    "github": { "command": "gh-mcp", "args": [] }, // keep me
    'local': {command: "x", args: [+1, 0x1F,],}
  },
  "unknownKey": [1, 2, 3]
}
)";
    const std::string want = R"({
  // my settings
  "theme": "dark", /* inline */
  "mcpServers": {
    "github": { "command": "gh-mcp", "args": [] }, // keep me
    'local': {command: "x", args: [+1, 0x1F,],},
    "tolvex": {
      "command": "/usr/local/bin/tolvex",
      "args": ["mcp"]
    }
  },
  "unknownKey": [1, 2, 3]
}
)";
    const auto with = merged(kClaude, original);
    // Besides the entry's own lines only one byte is new: the comma after the 'local' server,
    // which until now was the last member.
    EXPECT_EQ(with, want);
    EXPECT_EQ(kClaude.status(with, kEntry), EntryStatus{EntryStatus::Configured{}});
    // A second merge changes nothing.
    auto again = kClaude.merge(with, kEntry);
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->has_value());
    // The removal has to take back that comma too, or the result would differ from the original by
    // one byte.
    EXPECT_EQ(removed(kClaude, with), original);
}

TEST(JsonAdapter, StrictJsonStaysStrict) {
    const std::string original = "{\n  \"mcpServers\": {\n    \"a\": {\"command\": \"a\"}\n  },\n  \"x\": 1\n}\n";
    const auto with = merged(kClaude, original);
    // The entry comes last and gets no comma after it, though the adapter accepts such commas in
    // its input. Strict JSON does not allow one, and the parse below would fail.
    EXPECT_EQ(with, "{\n  \"mcpServers\": {\n    \"a\": {\"command\": \"a\"},\n    \"tolvex\": {\n      \"command\": "
                    "\"/usr/local/bin/tolvex\",\n      \"args\": [\"mcp\"]\n    }\n  },\n  \"x\": 1\n}\n");
    EXPECT_TRUE(json::parse(with).has_value()) << with;
    const auto back = removed(kClaude, with);
    EXPECT_EQ(back, original);
}

TEST(JsonAdapter, EmptyFilesAndContainersAreCreatedAndPruned) {
    const std::string fresh = merged(kClaude, "");
    EXPECT_EQ(fresh, "{\n  \"mcpServers\": {\n    \"tolvex\": {\n      \"command\": \"/usr/local/bin/tolvex\",\n      "
                     "\"args\": [\"mcp\"]\n    }\n  }\n}");
    EXPECT_TRUE(json::parse(fresh).has_value());
    // Removing the only entry removes its container but keeps the root.
    EXPECT_EQ(removed(kClaude, fresh), "{\n}");

    // The container's key is given to the constructor. When the key is missing, it is added as the
    // last member, and removal prunes the emptied container together with the comma put after
    // `vim_mode`.
    const JsonAdapter zed({"context_servers"});
    const auto in_settings = merged(zed, "{\n  \"vim_mode\": true\n}\n");
    EXPECT_EQ(in_settings, "{\n  \"vim_mode\": true,\n  \"context_servers\": {\n    \"tolvex\": {\n      \"command\": "
                           "\"/usr/local/bin/tolvex\",\n      \"args\": [\"mcp\"]\n    }\n  }\n}\n");
    EXPECT_EQ(removed(zed, in_settings), "{\n  \"vim_mode\": true\n}\n");

    // One line, no layout to follow.
    const auto inline_doc = merged(kClaude, R"({"mcpServers": {"a": {}}})");
    // The layout for a one-line document is left open: it need only be valid JSON and return to
    // the same bytes after removal.
    EXPECT_TRUE(json::parse(inline_doc).has_value()) << inline_doc;
    EXPECT_EQ(removed(kClaude, inline_doc), R"({"mcpServers": {"a": {}}})");
}

// Comments inside an object that has no member yet keep their place: one
// after the opening brace stays on the brace's line, ahead of the entry.
TEST(JsonAdapter, CommentsInAnEmptyObjectStayWhereTheyWere) {
    // A line comment, a block comment and a comment on a line of its own need different insertion
    // points. In "{ // settings" text placed right after the brace would either push the comment
    // away or, if put at the line's end, become part of it.
    for (const std::string original : {"{ // settings\n}\n", "{ /* none */ }", "{\n  // later\n}\n"}) {
        const auto with = merged(kClaude, original);
        EXPECT_EQ(kClaude.status(with, kEntry), EntryStatus{EntryStatus::Configured{}}) << with;
        EXPECT_EQ(removed(kClaude, with), original) << with;
    }
    EXPECT_EQ(merged(kClaude, "{ // settings\n}\n"),
              "{ // settings\n  \"mcpServers\": {\n    \"tolvex\": {\n      \"command\": \"/usr/local/bin/tolvex\",\n"
              "      \"args\": [\"mcp\"]\n    }\n  }\n}\n");
}

TEST(JsonAdapter, StatusAndFailures) {
    struct Case {
        std::string text;
        EntryStatus want;
    };
    // A servers value that is a string counts as NotConfigured, but a tolvex value that is not an
    // object counts as Mismatched with an empty invocation, because the name is taken. A null root
    // is like an empty file, while an array root is not.
    const std::vector<Case> cases = {
        {"", {EntryStatus::NotConfigured{}}},
        {"// nothing yet\n", {EntryStatus::NotConfigured{}}},
        {"null", {EntryStatus::NotConfigured{}}},
        {R"({"mcpServers": "x"})", {EntryStatus::NotConfigured{}}},
        {"[]", {EntryStatus::Unparseable{"config root is not a JSON object"}}},
        {R"({"mcpServers": {"tolvex": {"command": "/old/tolvex", "args": ["mcp", "--x"]}}})",
         {EntryStatus::Mismatched{"/old/tolvex mcp --x", "/usr/local/bin/tolvex mcp"}}},
        {R"({"mcpServers": {"tolvex": 5}})", {EntryStatus::Mismatched{"", "/usr/local/bin/tolvex mcp"}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kClaude.status(c.text, kEntry), c.want) << c.text;
    }
    EXPECT_TRUE(std::holds_alternative<EntryStatus::Unparseable>(kClaude.status("{\"a\": }", kEntry).value));

    // Merge tells apart what status reports as one: the same "[]" is Unparseable to status, but
    // here it is Uneditable, since the text is valid JSON with the wrong root.
    auto root = kClaude.merge("[]", kEntry);
    ASSERT_FALSE(root);
    EXPECT_EQ(root.error().kind, EditError::Kind::Uneditable);
    EXPECT_EQ(root.error().detail,
              "config root is not a JSON object (it is an array); make it an object or edit the file by hand");
    auto wrong = kClaude.merge(R"({"mcpServers": "x"})", kEntry);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().kind, EditError::Kind::Uneditable);
    EXPECT_EQ(wrong.error().detail,
              "\"mcpServers\" is a string, not an object; make it an object (\"mcpServers\": {}) or edit the file by hand");
    const auto broken = kClaude.merge("{\"a\": ", kEntry);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().kind, EditError::Kind::Unparseable);
    EXPECT_FALSE(kClaude.remove("{\"a\": "));
    // Nothing to remove: no change.
    for (const auto* text : {"", "[]", R"({"mcpServers": {"a": 1}})", R"({"other": 1})"}) {
        auto out = kClaude.remove(text);
        ASSERT_TRUE(out) << text;
        EXPECT_FALSE(out->has_value()) << text;
    }
}

TEST(JsonAdapter, AnExistingEntryIsReplacedWhole) {
    const std::string original =
        "{\n  \"mcpServers\": {\n    \"tolvex\": {\"command\": \"/old/tolvex\", \"env\": {\"A\": \"1\"}},\n"
        "    \"b\": {}\n  }\n}\n";
    // The entry keeps its place ahead of "b", but its old value goes completely, `env` included.
    // Removing it afterwards therefore leaves "b" alone and does not bring the earlier entry back.
    const auto with = merged(kClaude, original);
    EXPECT_EQ(with, "{\n  \"mcpServers\": {\n    \"tolvex\": {\n      \"command\": \"/usr/local/bin/tolvex\",\n      "
                    "\"args\": [\"mcp\"]\n    },\n    \"b\": {}\n  }\n}\n");
    EXPECT_EQ(removed(kClaude, with), "{\n  \"mcpServers\": {\n    \"b\": {}\n  }\n}\n");
}

} // namespace
} // namespace tolvex::mcp::clients::adapters
