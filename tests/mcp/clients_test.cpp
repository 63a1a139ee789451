/*
 * Exercises the engine that adds and removes one MCP server entry in the config files of AI
 * clients, from parsing a client's name up to whole installs and uninstalls on disk. Tests that
 * write files take their PathRoots from temporary directories, so each path resolves below a home
 * made for that test. The engine is reached by two routes: the `_with` functions are handed an
 * adapter, while plain install, uninstall and status are given only the client. Steps within a
 * test often build on the file the step before left, so their order matters.
 */
#include "mcp/clients.hpp"
#include "mcp/json_adapter.hpp"

#include "core/base/json.hpp"
#include "support/tmp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <sstream>

namespace tolvex::mcp::clients {
namespace {

namespace fs = std::filesystem;
using engine::PathRoots;

// Binary mode keeps line endings as they are, so the tests compare exact bytes. A file that cannot
// be opened reads as an empty string.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// One install or uninstall in the user scope, answered with the file's path.
Result<fs::path, InstallError> change(bool install, AiClientId client, const McpEntry& entry,
                                      const PathRoots& roots) {
    // Both branches end in the same Result type, so a table of cases can mix installs and
    // uninstalls and check their errors with the same code.
    if (install) {
        return engine::install(client, ClientScope::User, entry, roots);
    }
    auto removed = engine::uninstall(client, ClientScope::User, roots);
    if (!removed) {
        return Err(std::move(removed).error());
    }
    // Only the path is passed on. Whether an entry was really removed is dropped here, so success
    // from this helper also covers an uninstall that found nothing to do.
    return removed->path;
}

TEST(AiClients, IdsParseWithAliasesAndNothingElse) {
    // Case and surrounding blanks do not matter: " Claude " gives ClaudeCode and "CODEX" gives
    // Codex. A blank inside the name does matter, so "claude-code" parses while "claude code"
    // gives nullopt.
    const std::vector<std::pair<std::string, std::optional<AiClientId>>> cases = {
        {" Claude ", AiClientId::ClaudeCode}, {"claude-code", AiClientId::ClaudeCode}, {"VS-Code", AiClientId::VsCode},
        {"code", AiClientId::VsCode},         {"vscode", AiClientId::VsCode},          {"CODEX", AiClientId::Codex},
        {"continue", AiClientId::Continue},   {"zed", AiClientId::Zed},                {"Windsurf", AiClientId::Windsurf},
        {"cursor", AiClientId::Cursor},       {"claude code", std::nullopt},           {"", std::nullopt},
        {"foo", std::nullopt}};
    for (const auto& [text, want] : cases) {
        EXPECT_EQ(parse_client_id(text), want) << '"' << text << '"';
    }
    // The printed id has to parse back to the same client, and the table lookup has to return that
    // client's own row. A client added to kAllClients is checked here without a new line in the
    // cases above.
    for (const auto id : kAllClients) {
        EXPECT_EQ(parse_client_id(client_id_text(id)), id);
        EXPECT_EQ(spec_of(id).id, id);
    }
}

TEST(AiClients, ScopesRowsAndPathsFollowTheTable) {
    // Counts pairs of client and scope, not clients: the seven clients below share 12 such pairs.
    // Giving a client one more scope changes this number, though the order list stays the same.
    int rows = 0;
    std::vector<std::string> order;
    for (const auto& info : engine::known_clients()) {
        rows += static_cast<int>(info.scopes.size());
        order.emplace_back(client_id_text(info.id));
    }
    EXPECT_EQ(rows, 12);
    // The order is part of what is tested, not just the set of names. The detection test below
    // expects its results in this same order.
    EXPECT_EQ(order, (std::vector<std::string>{"claude-code", "cursor", "vscode", "codex", "continue", "zed",
                                               "windsurf"}));

    // These two roots are plain path values; the test creates neither. The checks look at how a
    // path is put together: user scope goes below the first root, project scope below the second.
    const PathRoots roots{fs::path("/h"), fs::path("/work/app")};
    EXPECT_EQ(engine::config_path(spec_of(AiClientId::VsCode), ClientScope::User, roots).value(),
              "/h/.config/Code/User/mcp.json");
    EXPECT_EQ(engine::config_path(spec_of(AiClientId::Codex), ClientScope::Project, roots).value(),
              "/work/app/.codex/config.toml");

    // A project root is given here, so the refusal comes from zed's lack of that scope and not
    // from an absent directory.
    const auto zed = engine::config_path(spec_of(AiClientId::Zed), ClientScope::Project, roots);
    ASSERT_FALSE(zed);
    EXPECT_EQ(zed.error().display(), "zed does not support Project scope");
    // With an empty project root the answer is an error of kind ScopeUnsupported, not a relative
    // path that would land in the working directory.
    const auto no_project = engine::config_path(spec_of(AiClientId::Cursor), ClientScope::Project, {fs::path("/h"), {}});
    ASSERT_FALSE(no_project);
    EXPECT_TRUE(no_project.error().is<InstallError::ScopeUnsupported>());

    // Without a home, detection answers with an empty list, while asking for a user path is an
    // error that names the client and the scope.
    const PathRoots homeless{};
    EXPECT_TRUE(engine::detected_clients(homeless).empty());
    const auto user = engine::config_path(spec_of(AiClientId::ClaudeCode), ClientScope::User, homeless);
    ASSERT_FALSE(user);
    EXPECT_EQ(user.error().display(), "could not resolve home directory for claude-code (User)");
}

TEST(AiClients, DetectionLooksOnlyAtTheHomeDirectory) {
    test::TmpDir home;
    EXPECT_TRUE(engine::detected_clients({home.path(), {}}).empty());
    // For VS Code the directory below .config is what counts, the same one that holds its
    // user-scope mcp.json.
    fs::create_directories(home / ".config/Code");
    fs::create_directories(home / ".codex");
    // A link to a directory counts; a dangling one does not.
    fs::create_directory_symlink(home / ".codex", home / ".cursor");
    fs::create_directory_symlink(home / "gone", home / ".continue");
    // Cursor comes first although its link was created after the other two directories: the result
    // follows the client table, not the order of creation. Continue is absent because its link
    // leads nowhere.
    EXPECT_EQ(engine::detected_clients({home.path(), {}}),
              (std::vector<AiClientId>{AiClientId::Cursor, AiClientId::VsCode, AiClientId::Codex}));
}

TEST(AiClients, ReadingAndWritingConfigFiles) {
    test::TmpDir home;
    // A missing file is a success with empty text. That lets a first install go through the same
    // merge as an edit of an existing file.
    EXPECT_EQ(engine::read_or_empty(home / "missing.json", AiClientId::Cursor).value(), "");

    // Something that exists but cannot be read as a file is an Io error. Treating it as empty,
    // like a missing file, would hide the obstacle until the write.
    fs::create_directories(home / "dir.json");
    const auto in_the_way = engine::read_or_empty(home / "dir.json", AiClientId::Cursor);
    ASSERT_FALSE(in_the_way);
    EXPECT_TRUE(in_the_way.error().is<InstallError::Io>());

    // The byte 0xff never occurs in UTF-8, so the text is turned down while it is being read. The
    // error is therefore an I/O error for codex and not the "is not valid TOML" one.
    std::ofstream(home / "bad.toml") << "a = \"\xff\"\n";
    const auto bad = engine::read_or_empty(home / "bad.toml", AiClientId::Codex);
    ASSERT_FALSE(bad);
    // `rfind(prefix, 0) == 0` asks whether the text starts with the prefix. Only the client and
    // path are fixed this way; the reason after them is left open.
    EXPECT_EQ(bad.error().display().rfind("I/O error for codex at " + (home / "bad.toml").string() + ": ", 0), 0U)
        << bad.error().display();

    // A missing file is created with its directory.
    ASSERT_TRUE(engine::write_config(home / ".cursor/mcp.json", "{}\n", AiClientId::Cursor));
    EXPECT_EQ(read(home / ".cursor/mcp.json"), "{}\n");

    // Through a link: the target is rewritten and the link stays a link.
    fs::create_directories(home / "dotfiles");
    std::ofstream(home / "dotfiles/claude.json") << "old";
    fs::create_symlink(home / "dotfiles/claude.json", home / ".claude.json");
    ASSERT_TRUE(engine::write_config(home / ".claude.json", "new", AiClientId::ClaudeCode));
    // Both checks are needed. Renaming a new file over the link would put "new" at the link's path
    // but leave the target at "old" and turn the link into a regular file.
    EXPECT_TRUE(fs::is_symlink(home / ".claude.json"));
    EXPECT_EQ(read(home / "dotfiles/claude.json"), "new");

    EXPECT_EQ(engine::unparseable(home / "c.toml", AiClientId::Codex, ClientConfigFormat::Toml, "bad key").display(),
              "codex: existing config at " + (home / "c.toml").string() + " is not valid TOML: bad key");
}

TEST(AiClients, EntriesClassifyByCommandAndArguments) {
    const auto expected = McpEntry::make("/usr/local/bin/tolvex");
    // `make` takes only the command and supplies the single argument "mcp" itself, which is why
    // the rendered line has a second word.
    EXPECT_EQ(render_invocation(expected), "/usr/local/bin/tolvex mcp");
    // With no arguments the command stands alone, without a trailing blank.
    EXPECT_EQ(render_invocation({"x", {}}), "x");
    EXPECT_EQ(classify_entry(std::nullopt, expected), EntryStatus{EntryStatus::NotConfigured{}});
    EXPECT_EQ(classify_entry(expected, expected), EntryStatus{EntryStatus::Configured{}});
    // Mismatched holds the found invocation first and the expected one second, both rendered as
    // command lines. Swapping the two would still compile, as both are strings.
    EXPECT_EQ(classify_entry(McpEntry{"/old/tolvex", {"mcp", "--x"}}, expected),
              (EntryStatus{EntryStatus::Mismatched{"/old/tolvex mcp --x", "/usr/local/bin/tolvex mcp"}}));
    // An entry with an empty command is still an entry, so it counts as Mismatched with "" as the
    // found text. Only nullopt means NotConfigured.
    EXPECT_EQ(classify_entry(McpEntry{"", {}}, expected),
              (EntryStatus{EntryStatus::Mismatched{"", "/usr/local/bin/tolvex mcp"}}));
}

// The engine's file work, through the JSON adapter.
TEST(AiClientEngine, InstallWritesOnceAndUninstallLeavesMissingFilesMissing) {
    test::TmpDir home;
    const PathRoots roots{home.path(), {}};
    const auto entry = McpEntry::make("/usr/local/bin/tolvex");
    const adapters::JsonAdapter adapter({"mcpServers"});
    const auto file = home / ".cursor/mcp.json";

    // Asking for the status of a file that does not exist is no error. This has to run before the
    // install below, which creates the file.
    EXPECT_EQ(engine::status_with(adapter, AiClientId::Cursor, ClientScope::User, entry, roots).value(),
              EntryStatus{EntryStatus::NotConfigured{}});
    // Uninstall of a missing file creates nothing.
    const auto missing = engine::uninstall_with(adapter, AiClientId::Cursor, ClientScope::User, roots).value();
    EXPECT_EQ(missing.path, file);
    EXPECT_FALSE(missing.removed);
    EXPECT_FALSE(fs::exists(home / ".cursor"));

    // The check above showed that .cursor does not exist, so this install has to create the
    // directory as well as the file.
    EXPECT_EQ(engine::install_with(adapter, AiClientId::Cursor, ClientScope::User, entry, roots).value(), file);
    const auto written = read(file);
    EXPECT_TRUE(json::parse(written).has_value()) << written;
    EXPECT_EQ(engine::status_with(adapter, AiClientId::Cursor, ClientScope::User, entry, roots).value(),
              EntryStatus{EntryStatus::Configured{}});
    const auto stamp = fs::last_write_time(file);
    // The pause lets the clock move on before the second install. A rewrite with the same bytes
    // would then show as a newer write time, which comparing the content alone could not reveal.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(engine::install_with(adapter, AiClientId::Cursor, ClientScope::User, entry, roots));
    EXPECT_EQ(fs::last_write_time(file), stamp);
    EXPECT_EQ(read(file), written);

    EXPECT_TRUE(engine::uninstall_with(adapter, AiClientId::Cursor, ClientScope::User, roots).value().removed);
    // The root object stays when its last member goes. There is no final newline because the file
    // was built up from empty text and not from a document that ended in one.
    EXPECT_EQ(read(file), "{\n}");
    // A file without the entry is no entry removed, and is not written.
    EXPECT_FALSE(engine::uninstall_with(adapter, AiClientId::Cursor, ClientScope::User, roots).value().removed);
    EXPECT_EQ(read(file), "{\n}");
}

TEST(AiClientEngine, LinksStayLinksAndBrokenFilesStayUntouched) {
    test::TmpDir home;
    const PathRoots roots{home.path(), {}};
    const auto entry = McpEntry::make("/usr/local/bin/tolvex");
    const adapters::JsonAdapter adapter({"mcpServers"});

    fs::create_directories(home / "dotfiles");
    std::ofstream(home / "dotfiles/claude.json") << "{\"numStartups\": 3}\n";
    // This link is relative and resolves from the directory that holds it, so the engine has to
    // follow it from the home directory and not from the working directory.
    fs::create_symlink("dotfiles/claude.json", home / ".claude.json");
    ASSERT_TRUE(engine::install_with(adapter, AiClientId::ClaudeCode, ClientScope::User, entry, roots));
    EXPECT_TRUE(fs::is_symlink(home / ".claude.json"));
    // It is enough here that the entry reached the target file; the exact layout is pinned in the
    // JSON adapter's own tests.
    EXPECT_NE(read(home / "dotfiles/claude.json").find("\"tolvex\""), std::string::npos);

    const auto broken = home / ".codeium/windsurf/mcp_config.json";
    fs::create_directories(broken.parent_path());
    // The text stops inside the servers object, so neither install nor uninstall can find a place
    // to edit. Both fail, and the bytes are compared afterwards to show that neither wrote.
    std::ofstream(broken) << "{\"mcpServers\": {";
    const auto failed = engine::install_with(adapter, AiClientId::Windsurf, ClientScope::User, entry, roots);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display().rfind("windsurf: existing config at " + broken.string() + " is not valid JSON: ",
                                             0),
              0U)
        << failed.error().display();
    EXPECT_FALSE(engine::uninstall_with(adapter, AiClientId::Windsurf, ClientScope::User, roots));
    EXPECT_EQ(read(broken), "{\"mcpServers\": {");
    // Status treats a broken file as an answer and not as a failure: the Result holds a value, and
    // that value is Unparseable. Install and uninstall return an error for the same file.
    EXPECT_TRUE(std::holds_alternative<EntryStatus::Unparseable>(
        engine::status_with(adapter, AiClientId::Windsurf, ClientScope::User, entry, roots).value().value));
}

// Each client through its own format, and back.
TEST(AiClientEngine, EveryClientInstallsAndUninstallsInItsFormat) {
    test::TmpDir home;
    test::TmpDir project;
    // Home and project are separate directories, so files of the two scopes cannot meet and one
    // scope's install cannot make the other look configured.
    const PathRoots roots{home.path(), project.path()};
    const auto entry = McpEntry::make("/usr/local/bin/tolvex");
    for (const auto& info : engine::known_clients()) {
        // The pairs come from the table itself, so a new client or scope is covered without a
        // change here. Each round ends at NotConfigured.
        for (const auto scope : info.scopes) {
            SCOPED_TRACE(std::string(client_id_text(info.id)) + " " + std::string(scope_debug_text(scope)));
            const auto path = engine::install(info.id, scope, entry, roots);
            ASSERT_TRUE(path) << path.error().display();
            EXPECT_EQ(engine::status(info.id, scope, entry, roots).value(), EntryStatus{EntryStatus::Configured{}});
            ASSERT_TRUE(engine::uninstall(info.id, scope, roots));
            EXPECT_EQ(engine::status(info.id, scope, entry, roots).value(), EntryStatus{EntryStatus::NotConfigured{}});
        }
    }
    // TOML and YAML have no root braces to keep, so taking out the only entry leaves empty text,
    // where the JSON file keeps "{\n}".
    EXPECT_EQ(read(home / ".codex/config.toml"), "");
    EXPECT_EQ(read(home / ".continue/config.yaml"), "");

    // This relies on the loop above having created .codex, since an ofstream does not create
    // directories.
    std::ofstream(home / ".codex/config.toml") << "model = [";
    const auto broken = engine::install(AiClientId::Codex, ClientScope::User, entry, roots);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().display().rfind("codex: existing config at " + (home / ".codex/config.toml").string() +
                                                 " is not valid TOML: ",
                                             0),
              0U);
}

// A file that reads as its format but keeps its servers in a shape the
// editors cannot change in place is refused as a valid file of that shape,
// with what to do about it; one that does not read is refused as not valid.
// Neither is written.
TEST(AiClientEngine, RefusalsSayWhetherTheFileIsValidAndLeaveIt) {
    // `valid` selects both the expected error kind and the strictness of the check: Uneditable
    // with the whole message, or Unparseable with only its beginning, as the rest is the parser's
    // wording.
    struct Case {
        AiClientId client;
        bool install;
        std::string text;
        bool valid;
        // The display after "<client>: existing config at <path>"; for a
        // file that is not valid, what it begins with.
        std::string why;
    };
    // Builds the part of the message that the valid cases share. For "TOML" it gives " is valid
    // TOML, but its servers entry has a shape Tolvex cannot edit in place: ", and each case adds
    // what was found and the remedy.
    const auto shape = [](std::string_view format) {
        return fmt::format(" is valid {}, but its servers entry has a shape Tolvex cannot edit in place: ", format);
    };
    const std::string toml_remedy = "; write it as standard tables ([mcp_servers.<name>] for each server) or edit "
                                    "the file by hand";
    const std::string alias = "\"mcpServers\" is an alias (*name) of content written elsewhere in the file, and "
                              "editing it would change that content too; write the servers out under \"mcpServers\" "
                              "or edit the file by hand";
    // The uninstall cases with valid text all contain a tolvex entry, so there is something to
    // remove and the shape alone causes the refusal. In the aliased YAML that entry sits under
    // `base`, where a removal would change the anchored list too.
    const std::vector<Case> cases = {
        {AiClientId::Codex, true, "mcp_servers = { other = { command = \"o\" } }\n", true,
         shape("TOML") + "\"mcp_servers\" is an inline table (mcp_servers = { ... })" + toml_remedy},
        {AiClientId::Codex, true, "model = \"o3\"\nmcp_servers.other.command = \"x\"\n", true,
         shape("TOML") + "\"mcp_servers\" is written with dotted keys (mcp_servers.<name>.<key> = ...)" +
             toml_remedy},
        {AiClientId::Codex, true, "[[mcp_servers]]\nname = \"o\"\n", true,
         shape("TOML") + "\"mcp_servers\" is an array of tables ([[mcp_servers]])" + toml_remedy},
        {AiClientId::ClaudeCode, true, "{\"mcpServers\": null}\n", true,
         shape("JSON") +
             "\"mcpServers\" is null, not an object; make it an object (\"mcpServers\": {}) or edit the file by hand"},
        {AiClientId::Continue, true, "base: &s\n  - name: a\n    command: a\nmcpServers: *s\n", true,
         shape("YAML") + alias},
        {AiClientId::Continue, false, "base: &s\n  - name: tolvex\n    command: x\nmcpServers: *s\n", true,
         shape("YAML") + alias},
        {AiClientId::Continue, true, "mcpServers:\n  other: {command: o}\n", true,
         shape("YAML") + "\"mcpServers\" is a mapping, not a sequence of servers; write it as a sequence "
                                      "with a `- name: <name>` item for each server or edit the file by hand"},
        {AiClientId::Codex, false, "mcp_servers = { tolvex = { command = \"x\" } }\n", true,
         shape("TOML") + "\"mcp_servers\" is an inline table (mcp_servers = { ... })" + toml_remedy},
        {AiClientId::Codex, false, "mcp_servers.tolvex.command = \"x\"\n", true,
         shape("TOML") + "\"mcp_servers\" is written with dotted keys (mcp_servers.<name>.<key> = ...)" +
             toml_remedy},
        {AiClientId::ClaudeCode, true, "[1, 2]\n", true,
         shape("JSON") + "config root is not a JSON object (it is an array); make it an object or edit the file "
                         "by hand"},
        {AiClientId::Continue, true, "- a\n", true,
         shape("YAML") + "config root is not a YAML mapping (it is a sequence); make it a mapping or edit the "
                         "file by hand"},
        {AiClientId::Codex, true, "model = [", false, " is not valid TOML: "},
        {AiClientId::Cursor, true, "{\"mcpServers\": {", false, " is not valid JSON: "},
        {AiClientId::Continue, false, "mcpServers: [1\n", false, " is not valid YAML: "},
    };
    test::TmpDir home;
    const PathRoots roots{home.path(), {}};
    const auto entry = McpEntry::make("/usr/local/bin/tolvex");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto path = engine::config_path(spec_of(c.client), ClientScope::User, roots).value();
        fs::create_directories(path.parent_path());
        // The cases share one home, so a client's file is overwritten by its next case. The stream
        // is a temporary that closes at the end of the statement, which puts the text on disk
        // before `change` reads it.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << c.text;
        const auto done = change(c.install, c.client, entry, roots);
        // An assertion and not an expectation, because the lines below read the error, which
        // exists only after a refusal.
        ASSERT_FALSE(done);
        const auto prefix = fmt::format("{}: existing config at {}", client_id_text(c.client), path.string());
        if (c.valid) {
            EXPECT_TRUE(done.error().is<InstallError::Uneditable>());
            EXPECT_EQ(done.error().display(), prefix + c.why);
        } else {
            EXPECT_TRUE(done.error().is<InstallError::Unparseable>());
            EXPECT_EQ(done.error().display().rfind(prefix + c.why, 0), 0U) << done.error().display();
        }
        EXPECT_EQ(read(path), c.text);
    }
}

// A read-only file (its owner's write bit clear) is refused and left as it
// was, its mode too. The mode bits decide for root as well: the command run
// as root does not overwrite what the user made read-only.
TEST(AiClientEngine, ReadOnlyFilesAreRefusedAndLeftAsTheyWere) {
    // `linked` and `unchanged` vary the setup and the outcome separately. `unchanged` defaults to
    // false, so most rows leave it out.
    struct Case {
        AiClientId client;
        bool install;
        std::string text;
        // The file is a link to the read-only one.
        bool linked;
        // Nothing to change: no write, no refusal.
        bool unchanged = false;
    };
    // Matches what McpEntry::make gives for the command below, so the same text serves two cases:
    // an uninstall has an entry to take out and is refused, while an install finds it already
    // there and succeeds.
    const std::string claude_entry = "{\"mcpServers\": {\"tolvex\": {\"command\": \"/usr/local/bin/tolvex\", "
                                     "\"args\": [\"mcp\"]}}}\n";
    const std::vector<Case> cases = {
        {AiClientId::ClaudeCode, true, "{\"x\": 1}\n", false},
        {AiClientId::ClaudeCode, false, claude_entry, false},
        {AiClientId::Codex, true, "model = \"o3\"\n", false},
        {AiClientId::Continue, false, "mcpServers:\n  - name: tolvex\n    command: x\n", false},
        {AiClientId::Cursor, true, "{}\n", true},
        {AiClientId::ClaudeCode, true, claude_entry, false, true},
        {AiClientId::Codex, false, "model = \"o3\"\n", false, true},
    };
    const auto entry = McpEntry::make("/usr/local/bin/tolvex");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Each case gets a home of its own. In a shared one, a later case for the same client
        // would have to write over a file that an earlier case had made read-only.
        test::TmpDir home;
        const PathRoots roots{home.path(), {}};
        const auto path = engine::config_path(spec_of(c.client), ClientScope::User, roots).value();
        fs::create_directories(path.parent_path());
        const auto file = c.linked ? home / "dotfiles.json" : path;
        std::ofstream(file, std::ios::binary) << c.text;
        if (c.linked) {
            fs::create_symlink(file, path);
        }
        // The mode is set only after the text is written, because an ordinary user could not open
        // the file for writing afterwards. Without an option, `permissions` replaces the mode
        // bits, so no write bit is left.
        fs::permissions(file, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
        const auto done = change(c.install, c.client, entry, roots);
        if (c.unchanged) {
            // A read-only file is no obstacle when the content is already as wanted: the mode
            // matters only once there is something to write.
            EXPECT_TRUE(done) << done.error().display();
        } else {
            ASSERT_FALSE(done);
            EXPECT_TRUE(done.error().is<InstallError::ReadOnly>());
            // In the linked case the message names the link, which is the path the client uses,
            // and not dotfiles.json behind it.
            EXPECT_EQ(done.error().display(),
                      fmt::format("{}: existing config at {} is read-only; Tolvex left it unchanged (make it writable "
                                  "or edit it by hand)",
                                  client_id_text(c.client), path.string()));
        }
        EXPECT_EQ(read(file), c.text);
        // `status` follows links, and the mask keeps only the read, write and execute bits for
        // comparison. A file put in place of the old one would tend to show up here by its
        // different mode.
        EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
        EXPECT_EQ(fs::is_symlink(path), c.linked);
    }
}

} // namespace
} // namespace tolvex::mcp::clients
