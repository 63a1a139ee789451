// `tolvex mcp status|install|uninstall` run as a user would, with a
// temporary HOME holding the clients' files.

#include "run_tolvex.hpp"
#include "support/tmp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include <unistd.h>

namespace tolvex::cli::testing {
namespace {

namespace fs = std::filesystem;

// GoogleTest makes a new fixture object for each test, so each test has a home of its own and
// entries written by one do not reach another. The runs within a test share that home, which is
// how a later status or uninstall sees what install wrote. The tests judge the program by its exit
// code, its output and the files it leaves.
class McpCommand : public ::testing::Test {
protected:
    // A skip in SetUp keeps the test body from running. The expected texts are built from
    // program(), which would be the wrong path on such a machine.
    void SetUp() override {
        if (::access("/usr/local/bin/tolvex", X_OK) == 0) {
            GTEST_SKIP() << "this machine has the machine-wide program, which the entries would name";
        }
    }
    // Without the machine-wide program, the entries name the data
    // directory's copy of this one, which install makes.
    std::string program() const { return (home_ / ".tolvex/bin/tolvex").string(); }
    // HOME points at the temporary directory, so the user's own client files are not the ones
    // edited. An empty `cwd` means the home; tests of project scope pass another directory,
    // because that scope's files belong to the working directory.
    Ran run(std::vector<std::string> args, fs::path cwd = {}) {
        args.insert(args.begin(), "mcp");
        RunOptions options;
        options.env = {{"HOME", home_.path().string()}};
        options.cwd = cwd.empty() ? home_.path() : cwd;
        return run_tolvex(args, options);
    }
    test::TmpDir home_;
};

// Five clients have both scopes while Zed and Windsurf have the user one alone: 5 * 2 + 2 = 12
// rows. Nothing is configured in the empty home, and status still exits with 0.
TEST_F(McpCommand, StatusListsTwelveRowsInTableOrder) {
    const auto ran = run({"status"});
    ASSERT_EQ(ran.status, 0) << ran.err;
    std::string want;
    for (const auto& [client, scope] : std::vector<std::pair<std::string, std::string>>{
             {"claude-code", "user"}, {"claude-code", "project"}, {"cursor", "user"}, {"cursor", "project"},
             {"vscode", "user"}, {"vscode", "project"}, {"codex", "user"}, {"codex", "project"},
             {"continue", "user"}, {"continue", "project"}, {"zed", "user"}, {"windsurf", "user"}}) {
        // The columns are 14 and 8 wide, each followed by a space: "claude-code" (11) gets 3 + 1
        // blanks, "user" gets 4 + 1. The subtractions are unsigned, so a client name over 14
        // letters would wrap to a huge count; the column has to grow first.
        want += "  " + client + std::string(14 - client.size(), ' ') + " " + scope + std::string(8 - scope.size(), ' ') +
                " not configured\n";
    }
    EXPECT_EQ(ran.out, want);
    const auto json = run({"status", "--json"});
    // JSON spells the status with a hyphen, the table with a space.
    EXPECT_NE(json.out.find("\"status\": \"not-configured\""), std::string::npos) << json.out;
}

TEST_F(McpCommand, InstallWithoutTargetsAndWithBadOnes) {
    // Finding no client is not a failure: the exit code is 0, and JSON output is an empty array
    // rather than the sentence.
    auto none = run({"install"});
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(none.out, "  No AI tools detected. Pass --client <name> to configure a specific one.\n");
    EXPECT_EQ(run({"install", "--json"}).out, "[]\n");

    // A known client that lacks the scope is a failed row on standard output with exit code 1, so
    // standard error stays empty.
    auto zed = run({"install", "--client", "zed", "--project"});
    EXPECT_EQ(zed.status, 1);
    EXPECT_EQ(zed.out, "  failed zed -- zed does not support Project scope\n");
    EXPECT_EQ(zed.err, "");

    // An unknown name is a mistake in the command line itself, so it goes to standard error and no
    // row is printed.
    auto unknown = run({"install", "--client", "foo"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.err,
              "Error: unknown client \"foo\". Known: claude-code, cursor, vscode, codex, continue, zed, windsurf\n");
    EXPECT_EQ(unknown.out, "");
}

// The user's comments, unknown keys and other servers survive install and
// uninstall byte for byte.
TEST_F(McpCommand, InstallAndUninstallKeepTheRestOfTheFile) {
    // The comment line makes this more than strict JSON, so it would not survive an install that
    // parsed the file and wrote it out afresh.
    const std::string original = "{\n  // mine\n  \"numStartups\": 4,\n  \"mcpServers\": {\n"
                                 "    \"github\": {\"command\": \"gh\", \"args\": []}\n  },\n  \"tips\": [1]\n}\n";
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before the program reads it.
    std::ofstream(home_ / ".claude.json") << original;
    // "Claude" is accepted for claude-code; the output uses the table's name.
    const auto installed = run({"install", "--client", "Claude"});
    ASSERT_EQ(installed.status, 0) << installed.err;
    EXPECT_EQ(installed.out, "  configured claude-code (" + (home_ / ".claude.json").string() + ")\n");
    // The new entry goes after the last server, which gains a comma, and is indented like its
    // neighbour.
    EXPECT_EQ(slurp(home_ / ".claude.json"),
              "{\n  // mine\n  \"numStartups\": 4,\n  \"mcpServers\": {\n"
              "    \"github\": {\"command\": \"gh\", \"args\": []},\n    \"tolvex\": {\n      \"command\": "
              "\"" + program() + "\",\n      \"args\": [\"mcp\"]\n    }\n  },\n  \"tips\": [1]\n}\n");
    EXPECT_NE(run({"status"}).out.find("  claude-code    user     configured\n"), std::string::npos);

    const auto removed = run({"uninstall", "--client", "claude-code"});
    ASSERT_EQ(removed.status, 0) << removed.err;
    EXPECT_EQ(removed.out, "  removed claude-code\n");
    // Uninstall has to take out the added comma as well as the entry, or the bytes would differ.
    EXPECT_EQ(slurp(home_ / ".claude.json"), original);
}

// Uninstall says "removed" only when it took Tolvex's entry out: a file
// without one, or no file at all, is "not configured" and stays as it was.
TEST_F(McpCommand, UninstallSaysNotConfiguredWhereThereWasNoEntry) {
    const std::string other = "{\n  \"mcpServers\": {\n    \"github\": {\"command\": \"gh\"}\n  }\n}\n";
    struct Case {
        const char* name;
        std::optional<std::string> text;
    };
    for (const Case& c : {Case{"a file with another server only", other}, Case{"an empty object", "{}\n"},
                          Case{"no file", std::nullopt}}) {
        SCOPED_TRACE(c.name);
        // Clears what the case before left. Removing a directory that is not there is no error, so
        // the first round passes through as well.
        fs::remove_all(home_ / ".cursor");
        if (c.text) {
            fs::create_directories(home_ / ".cursor");
            std::ofstream(home_ / ".cursor/mcp.json") << *c.text;
        }
        const auto text = run({"uninstall", "--client", "cursor"});
        EXPECT_EQ(text.status, 0) << text.err;
        EXPECT_EQ(text.out, "  not configured cursor\n");
        // The same file can be used again for the JSON run, as the first uninstall had nothing to
        // take out.
        const auto json = run({"uninstall", "--client", "cursor", "--json"});
        EXPECT_EQ(json.status, 0) << json.err;
        EXPECT_NE(json.out.find("\"removed\": false"), std::string::npos) << json.out;
        if (c.text) {
            EXPECT_EQ(slurp(home_ / ".cursor/mcp.json"), *c.text);
        } else {
            // Uninstall must not create the client's directory on its way to finding no entry.
            EXPECT_FALSE(fs::exists(home_ / ".cursor"));
        }
    }

    // The counterpart with a real entry: the loop ended without a .cursor directory, so install
    // creates the file from nothing.
    ASSERT_EQ(run({"install", "--client", "cursor"}).status, 0);
    const auto json = run({"uninstall", "--client", "cursor", "--json"});
    EXPECT_NE(json.out.find("\"removed\": true"), std::string::npos) << json.out;
}

TEST_F(McpCommand, DetectedClientsAreConfiguredWhereTheyLookOnThisPlatform) {
    // A client counts as detected when its directory exists in the home; no --client is passed
    // below. These are the places used on Linux.
    fs::create_directories(home_ / ".config/Code");
    fs::create_directories(home_ / ".codex");
    fs::create_directories(home_ / ".config/zed");
    const auto ran = run({"install", "--json"});
    ASSERT_EQ(ran.status, 0) << ran.err;
    // Only .config/Code was made above, so install has to create the User directory too.
    EXPECT_TRUE(fs::exists(home_ / ".config/Code/User/mcp.json"));
    // The file did not exist, so the entry is its whole content, in TOML and with no blank line
    // before it.
    EXPECT_EQ(slurp(home_ / ".codex/config.toml"),
              "[mcp_servers.tolvex]\ncommand = \"" + program() + "\"\nargs = [\"mcp\"]\n");
    EXPECT_NE(ran.out.find("\"client\": \"vscode\""), std::string::npos) << ran.out;

    // Project scope passes over the detected Zed quietly.
    const fs::path work = home_ / "work";
    fs::create_directories(work);
    // The working directory is empty, so detection still goes by the home while the files are
    // written here. Naming Zed with --client and --project fails, as tested above; a Zed that was
    // merely detected is left out and the exit code stays 0.
    const auto project = run({"install", "--project"}, work);
    EXPECT_EQ(project.status, 0) << project.out;
    EXPECT_EQ(project.out.find("zed"), std::string::npos) << project.out;
    EXPECT_TRUE(fs::exists(work / ".vscode/mcp.json"));
}

TEST_F(McpCommand, ProjectScopeIsWrittenInTheWorkingDirectoryAndReported) {
    const fs::path work = home_ / "work";
    fs::create_directories(work);
    const auto installed = run({"install", "--client", "cursor", "--project"}, work);
    ASSERT_EQ(installed.status, 0) << installed.err;
    EXPECT_EQ(installed.out, "  configured cursor (" + (work / ".cursor/mcp.json").string() + ")\n");
    // Project scope leaves the user's own file alone, and does not even make its directory.
    EXPECT_FALSE(fs::exists(home_ / ".cursor"));

    // Status has to run in the same directory, or it would look for the project file somewhere
    // else.
    const auto status = run({"status", "--json"}, work);
    ASSERT_EQ(status.status, 0) << status.err;
    // The match is on exact text, so it also fixes the two-space indent and the alphabetical order
    // of the keys. The row with an entry has "program_exists"; the user row below, which has none,
    // leaves the key out.
    EXPECT_NE(status.out.find("{\n    \"client\": \"cursor\",\n    \"program_exists\": true,\n    \"scope\": "
                              "\"project\",\n    \"status\": \"configured\"\n  }"),
              std::string::npos)
        << status.out;
    EXPECT_NE(status.out.find("{\n    \"client\": \"cursor\",\n    \"scope\": \"user\",\n    \"status\": "
                              "\"not-configured\"\n  }"),
              std::string::npos)
        << status.out;
}

// An entry always names a program that exists when written, and status
// says when the program an entry names is gone.
TEST_F(McpCommand, StatusSaysWhenTheProgramAnEntryNamesDoesNotExist) {
    // SetUp has already skipped the test on machines where this path is an executable, so the
    // entry names a program that is not there.
    std::ofstream(home_ / ".claude.json")
        << "{\"mcpServers\": {\"tolvex\": {\"command\": \"/usr/local/bin/tolvex\", \"args\": [\"mcp\"]}}}\n";
    auto shown = run({"status"});
    // Two findings share the row: the entry differs from the one install would write, and the
    // program it names is missing.
    EXPECT_NE(shown.out.find("claude-code    user     mismatched (points at /usr/local/bin/tolvex mcp) "
                             "but /usr/local/bin/tolvex does not exist\n"),
              std::string::npos)
        << shown.out;

    // Installing over a mismatched entry replaces it, and puts the program in place so that the
    // new entry does not point at nothing.
    ASSERT_EQ(run({"install", "--client", "claude-code"}).status, 0);
    EXPECT_EQ(::access(program().c_str(), X_OK), 0) << program();
    shown = run({"status", "--json"});
    EXPECT_NE(shown.out.find("\"program_exists\": true"), std::string::npos) << shown.out;
    // Also shows that the old entry is gone, since its program would be reported as false.
    EXPECT_EQ(shown.out.find("\"program_exists\": false"), std::string::npos) << shown.out;

    // Only the program is deleted. The entry is still the right one, so the row stays "configured"
    // with the missing program added.
    fs::remove(program());
    shown = run({"status"});
    EXPECT_NE(shown.out.find("configured but " + program() + " does not exist\n"),
              std::string::npos)
        << shown.out;
}

// An entry written for a data directory other than the default names it,
// in every client's format: the client's server then serves that data
// directory. Only that data directory's status takes the entry as its own,
// and the default's entry, named without one, is not that directory's.
TEST_F(McpCommand, AnEntryNamesTheDataDirectoryItWasWrittenFor) {
    // Not created here, so the first install starts with a data directory that does not exist yet.
    const fs::path other = home_ / "elsewhere" / "data";
    // Works like run(), but can put --data-dir before "mcp", the same order the written entry
    // uses. Without a directory the program falls back to its default under HOME.
    const auto as = [&](std::optional<fs::path> data_dir, std::vector<std::string> args) {
        args.insert(args.begin(), "mcp");
        if (data_dir) {
            args.insert(args.begin(), {"--data-dir", data_dir->string()});
        }
        RunOptions options;
        options.env = {{"HOME", home_.path().string()}};
        options.cwd = home_.path();
        return run_tolvex(args, options);
    };
    // The status of each client's user entry, as `data_dir` sees it.
    const auto statuses = [&](std::optional<fs::path> data_dir) {
        const auto ran = as(data_dir, {"status", "--json"});
        // EXPECT is used because the ASSERT macros return without a value, which does not compile
        // in a lambda that returns a map.
        EXPECT_EQ(ran.status, 0) << ran.err;
        std::map<std::string, std::string> out;
        for (const auto& row : nlohmann::json::parse(ran.out)) {
            // The map is keyed by client alone, so a project row would overwrite the user row of
            // the same client.
            if (row["scope"] == "user") {
                out[row["client"].get<std::string>()] = row["status"].get<std::string>();
            }
        }
        return out;
    };
    const std::vector<std::string> clients = {"claude-code", "cursor",   "vscode",  "codex",
                                              "continue",    "zed",      "windsurf"};
    for (const auto& client : clients) {
        const auto installed = as(other, {"install", "--client", client});
        ASSERT_EQ(installed.status, 0) << client << installed.out << installed.err;
    }
    // The same files are read twice, once for each data directory, so a difference in the answers
    // comes from the directory asked for and not from the entries.
    const auto mine = statuses(other);
    const auto the_default = statuses(std::nullopt);
    for (const auto& client : clients) {
        // at() throws when a client has no row, so a row dropped from status fails the test
        // instead of passing unseen.
        EXPECT_EQ(mine.at(client), "configured") << client;
        EXPECT_EQ(the_default.at(client), "mismatched") << client;
    }
    const auto cursor = slurp(home_ / ".cursor" / "mcp.json");
    // The directory is written as its own argument ahead of "mcp", with the full path.
    EXPECT_NE(cursor.find("\"args\": [\"--data-dir\", \"" + other.string() + "\", \"mcp\"]"), std::string::npos)
        << cursor;

    // The default data directory's entry names none, and is not the other's.
    ASSERT_EQ(as(std::nullopt, {"install", "--client", "cursor"}).status, 0);
    EXPECT_NE(slurp(home_ / ".cursor" / "mcp.json").find("\"args\": [\"mcp\"]"), std::string::npos);
    // The one entry now belongs to the default directory, so the two answers change places
    // compared with the loop above.
    EXPECT_EQ(statuses(std::nullopt).at("cursor"), "configured");
    EXPECT_EQ(statuses(other).at("cursor"), "mismatched");
}

// The default data directory named another way (through a link of the
// user's, relative, with a trailing slash, in full) is still the default
// one: an entry that names no data directory, as every entry was written
// before, reads as configured through that name, and installing through it
// writes none.
TEST_F(McpCommand, TheDefaultDataDirectoryByAnotherNameKeepsItsEntry) {
    // This first install also creates .tolvex, which the link below leads to, and .cursor, without
    // which the loop could not open the config file for writing.
    ASSERT_EQ(run({"install", "--client", "cursor"}).status, 0);
    // A relative link target is resolved from the directory that holds the link, so this leads to
    // .tolvex in the home.
    fs::create_directory_symlink(".tolvex", home_ / "link");
    // The working directory must be the home, as the spellings "link" and ".tolvex" are relative
    // to it.
    const auto on = [&](const std::string& data_dir, std::vector<std::string> args) {
        args.insert(args.begin(), {"--data-dir", data_dir, "mcp"});
        RunOptions options;
        options.env = {{"HOME", home_.path().string()}};
        options.cwd = home_.path();
        return run_tolvex(args, options);
    };
    const fs::path config = home_ / ".cursor" / "mcp.json";
    struct Spelling {
        // The text exactly as typed after --data-dir.
        std::string data_dir;
        // The program the entry names: the data directory's copy, as named.
        fs::path program;
    };
    // A relative name is made absolute but a link is not followed in the program's path: "link"
    // gives <home>/link/bin/tolvex, while ".tolvex" and the trailing slash both come out as
    // program(). The link is still recognised as the default directory.
    const std::vector<Spelling> spellings = {
        {(home_ / "link").string(), home_ / "link" / "bin" / "tolvex"},
        {"link", home_ / "link" / "bin" / "tolvex"},
        {".tolvex", program()},
        {(home_ / ".tolvex").string() + "/", program()},
        {(home_ / ".tolvex").string(), program()},
    };
    for (const auto& s : spellings) {
        SCOPED_TRACE(s.data_dir);
        nlohmann::json written;
        // In nlohmann::json a list of pairs that start with strings becomes an object, and the
        // one-item list becomes an array, so this is the shape install writes.
        written["mcpServers"]["tolvex"] = {{"command", s.program.string()}, {"args", {"mcp"}}};
        // The file is overwritten for each spelling, so status judges this entry and not one left
        // by the round before.
        std::ofstream(config) << written.dump(2) << "\n";
        const auto shown = on(s.data_dir, {"status", "--json"});
        ASSERT_EQ(shown.status, 0) << shown.err;
        // Stays empty when no row matches, which then fails the comparison below.
        std::string cursor;
        for (const auto& row : nlohmann::json::parse(shown.out)) {
            if (row["client"] == "cursor" && row["scope"] == "user") {
                cursor = row["status"].get<std::string>();
            }
        }
        EXPECT_EQ(cursor, "configured") << shown.out;

        // Installing over an entry that already fits must not add --data-dir to it, even though
        // the option was typed on this command line.
        const auto installed = on(s.data_dir, {"install", "--client", "cursor"});
        ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
        const auto entry = nlohmann::json::parse(slurp(config))["mcpServers"]["tolvex"];
        EXPECT_EQ(entry["args"], nlohmann::json::array({"mcp"})) << entry.dump();
    }
}

// A file of two-byte line ends gets the entry's lines in them, and
// uninstall gives it back byte for byte.
TEST_F(McpCommand, TheEntryIsWrittenInTheFilesOwnLineEnds) {
    struct Case {
        std::string client;
        std::string file;
        std::string original;
    };
    const std::vector<Case> cases = {
        {"codex", ".codex/config.toml", "model = \"o3\"\r\n\r\n[mcp_servers.other]\r\ncommand = \"o\"\r\n"},
        {"claude-code", ".claude.json",
         "{\r\n  \"mcpServers\": {\r\n    \"other\": {\"command\": \"o\"}\r\n  }\r\n}\r\n"},
    };
    for (const auto& [client, file, original] : cases) {
        SCOPED_TRACE(client);
        // For .codex/config.toml this makes the directory; for .claude.json the parent is the home
        // itself and nothing happens.
        fs::create_directories((home_ / file).parent_path());
        // Binary mode keeps the stream from translating line ends, so the file holds exactly the
        // bytes of `original`.
        std::ofstream(home_ / file, std::ios::binary) << original;
        const auto installed = run({"install", "--client", client});
        ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
        const auto with = slurp(home_ / file);
        // Without this check an install that wrote nothing would pass the loop below, as the
        // original already has the right line ends.
        EXPECT_NE(with.find(program()), std::string::npos) << with;
        // Each line feed must have a carriage return just before it. The test for i > 0 comes
        // first so that a line feed at byte 0 is reported and not looked up at index -1.
        for (std::size_t i = 0; i < with.size(); ++i) {
            if (with[i] == '\n') {
                ASSERT_TRUE(i > 0 && with[i - 1] == '\r') << "a line feed alone at byte " << i << " of:\n" << with;
            }
        }
        ASSERT_EQ(run({"uninstall", "--client", client}).status, 0);
        EXPECT_EQ(slurp(home_ / file), original);
    }
}

// A file install or uninstall cannot edit is named with the reason, and
// stays as it was: a valid file whose servers entry has a shape the editor
// cannot change in place (an entry in such a shape is not "removed"), and a
// read-only file.
TEST_F(McpCommand, FilesThatCannotBeEditedAreNamedAndLeftAsTheyWere) {
    struct Case {
        std::string command;
        std::string client;
        std::string file;
        std::string text;
        fs::perms mode;
        std::string why;
    };
    // These are the modes 0644 and 0444.
    const auto rw = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;
    const auto ro = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
    // The order matters where cases share a file: a read-only case must be the last for its path,
    // since its mode stays in force and a later case could not open the file to write its text.
    // .claude.json therefore comes first as writable and then as read-only.
    const std::vector<Case> cases = {
        {"install", "codex", ".codex/config.toml", "mcp_servers = { other = { command = \"o\" } }\n", rw,
         "is valid TOML, but its servers entry has a shape Tolvex cannot edit in place: \"mcp_servers\" is an inline "
         "table (mcp_servers = { ... }); write it as standard tables ([mcp_servers.<name>] for each server) or edit "
         "the file by hand"},
        {"uninstall", "codex", ".codex/config.toml", "mcp_servers = { tolvex = { command = \"x\" } }\n", rw,
         "is valid TOML, but its servers entry has a shape Tolvex cannot edit in place: \"mcp_servers\" is an inline "
         "table (mcp_servers = { ... }); write it as standard tables ([mcp_servers.<name>] for each server) or edit "
         "the file by hand"},
        {"install", "claude-code", ".claude.json", "[1, 2]\n", rw,
         "is valid JSON, but its servers entry has a shape Tolvex cannot edit in place: config root is not a JSON "
         "object (it is an array); make it an object or edit the file by hand"},
        {"install", "claude-code", ".claude.json", "{\"mcpServers\": {}}\n", ro,
         "is read-only; Tolvex left it unchanged (make it writable or edit it by hand)"},
        {"uninstall", "continue", ".continue/config.yaml", "mcpServers:\n  - name: tolvex\n    command: x\n", ro,
         "is read-only; Tolvex left it unchanged (make it writable or edit it by hand)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.client);
        const auto path = home_ / c.file;
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << c.text;
        // The mode is set after the text is written, because a read-only file could not be filled.
        fs::permissions(path, c.mode);
        const auto ran = run({c.command, "--client", c.client});
        EXPECT_EQ(ran.status, 1);
        // The client is named twice, once by the row and once by the reason. The reason also gives
        // the full path, so the user knows which file to mend.
        EXPECT_EQ(ran.out, "  failed " + c.client + " -- " + c.client + ": existing config at " +
                               path.string() + " " + c.why + "\n");
        EXPECT_EQ(slurp(path), c.text);
        // Equal text is not enough: a file that was replaced by a new one, or made writable for a
        // moment, could come back with another mode. The mask drops bits other than the nine
        // permission bits before the comparison.
        EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, c.mode);
    }
}

} // namespace
} // namespace tolvex::cli::testing
