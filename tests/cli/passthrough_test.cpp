/*
 * Checks where "--" is put into a command line so that the arguments after it go to the tool and
 * not to tolvex's own parser. The two tables pass whole lines through words() and compare complete
 * argument vectors. The plain tests build their vectors by hand, for elements that splitting on
 * spaces cannot produce, such as empty ones. The last test hands a rewritten line to the real
 * parser, to show that the separator does not hide a wrong option.
 */
#include "cli/passthrough.hpp"

#include "cli_test_util.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace tolvex::passthrough {
namespace {

// Puts a program path in front as the first element, then splits on whitespace with no quoting. An
// input of "" therefore gives the program path alone, and no row can hold an empty argument or one
// with a space in it.
std::vector<std::string> words(const std::string& line) {
    std::vector<std::string> out{"/usr/bin/tolvex"};
    std::istringstream in(line);
    std::string w;
    while (in >> w) {
        out.push_back(w);
    }
    return out;
}

struct Rewrite {
    std::string input;
    // Empty: unchanged.
    std::string output;
};

// GoogleTest finds this through the namespace of Rewrite, so it has to stay in the same one. A
// failing row is then named by its input line.
void PrintTo(const Rewrite& r, std::ostream* os) {
    *os << r.input;
}

class Separator : public ::testing::TestWithParam<Rewrite> {};

TEST_P(Separator, IsInsertedWhereTheForwardedPartBegins) {
    const auto& c = GetParam();
    // "npm install react" must become the program path, npm, "--", install, react. An empty output
    // compares with the input itself, so a separator added where none belongs fails the row.
    const auto expected = c.output.empty() ? words(c.input) : words(c.output);
    EXPECT_EQ(insert_passthrough_separator_os(words(c.input)), expected);
}

// After npm, npx and pm the separator follows the subcommand and its own flags; after exec it
// follows the program to run. A line with nothing left to forward, as "exec node", stays as it is,
// and so does one that already has its "--".
INSTANTIATE_TEST_SUITE_P(
    Examples, Separator,
    ::testing::Values(Rewrite{"npm install react", "npm -- install react"},
                      Rewrite{"npm --node-version 20 install", "npm --node-version 20 -- install"},
                      Rewrite{"npm --node-version=20 -v", "npm --node-version=20 -- -v"},
                      Rewrite{"--json npx cowsay hi", "--json npx -- cowsay hi"},
                      Rewrite{"--data-dir /d pm add lodash", "--data-dir /d pm -- add lodash"},
                      Rewrite{"exec node script.js --inspect", "exec node -- script.js --inspect"},
                      Rewrite{"exec --about node -v", "exec --about node -- -v"}, Rewrite{"exec node", ""},
                      Rewrite{"exec -x node", ""}, Rewrite{"npm --help", ""}, Rewrite{"npm -- ci", ""},
                      Rewrite{"pm --about", ""}, Rewrite{"--verbose npm ci", ""}, Rewrite{"project list", ""}));

INSTANTIATE_TEST_SUITE_P(
    EdgeCases, Separator,
    ::testing::Values(
        // Only --node-version and --about belong to the tool command: npm gets --json.
        Rewrite{"npm --json ls", "npm -- --json ls"}, Rewrite{"--data-dir", ""}, Rewrite{"--data-dir /d", ""},
        Rewrite{"--data-dir=/d --json npm ci", "--data-dir=/d --json npm -- ci"}, Rewrite{"exec node --", ""},
        Rewrite{"npm", ""}, Rewrite{"npm --node-version", ""}, Rewrite{"pm -h", ""},
        // The tools' own version, not a usage error.
        Rewrite{"npx -V", "npx -- -V"}, Rewrite{"npm --version", "npm -- --version"},
        Rewrite{"pm --version", "pm -- --version"}, Rewrite{"exec --version", ""},
        // A value is skipped whatever it looks like.
        Rewrite{"npm --node-version --help ls", "npm --node-version --help -- ls"},
        Rewrite{"status npm ci", ""}, Rewrite{"", ""}));

TEST(Separator, LeavesTheProgramPathAloneAndCountsAnEmptyProgramName) {
    EXPECT_EQ(insert_passthrough_separator_os({}), std::vector<std::string>{});
    // A lone element is the program path, even when it reads like a subcommand.
    EXPECT_EQ(insert_passthrough_separator_os({"npm"}), std::vector<std::string>{"npm"});
    // An empty element after `exec` is the program to run.
    EXPECT_EQ(insert_passthrough_separator_os({"tolvex", "exec", "", "-v"}),
              (std::vector<std::string>{"tolvex", "exec", "", "--", "-v"}));
    // An empty element where the subcommand should be stops the search.
    EXPECT_EQ(insert_passthrough_separator_os({"tolvex", "", "npm", "ci"}),
              (std::vector<std::string>{"tolvex", "", "npm", "ci"}));
}

TEST(Separator, PassesBytesThatAreNotUtf8ThroughUnchanged) {
    // Neither byte forms valid UTF-8 here, so a detour through checked text would alter or refuse
    // the argument.
    const std::string odd = "caf\xe9\xff";
    EXPECT_EQ(insert_passthrough_separator_os({"tolvex", "exec", odd, odd}),
              (std::vector<std::string>{"tolvex", "exec", odd, "--", odd}));
    EXPECT_EQ(insert_passthrough_separator_os({"tolvex", "npm", odd}),
              (std::vector<std::string>{"tolvex", "npm", "--", odd}));
}

TEST(FlagWidth, CountsSeparateValuesAndEqualsForms) {
    // The width is the number of arguments a flag takes up: 2 when its value stands apart, 1 with
    // "=". --json takes no value, so "--json=1" is no match, and "--data-directory" shows that a
    // shared prefix is not enough.
    EXPECT_EQ(flag_width("--data-dir", kGlobalFlags), 2U);
    EXPECT_EQ(flag_width("--data-dir=/x", kGlobalFlags), 1U);
    EXPECT_EQ(flag_width("--json", kGlobalFlags), 1U);
    EXPECT_EQ(flag_width("--json=1", kGlobalFlags), std::nullopt);
    EXPECT_EQ(flag_width("--data-directory", kGlobalFlags), std::nullopt);
    EXPECT_EQ(flag_width("--about", kToolFlags), 1U);
    EXPECT_EQ(flag_width("--node-version=20", kToolFlags), 1U);
}

TEST(Separator, ToolOptionOfAnotherToolStillFailsToParse) {
    // --about belongs to `pm` only: exec gets its separator, then the parse refuses.
    auto args = insert_passthrough_separator_os({"tolvex", "exec", "--about", "node", "-v"});
    // The parser is given the arguments without the program name.
    args.erase(args.begin());
    auto p = cli::testing::parse_line(args);
    EXPECT_EQ(p.status, 2);
    EXPECT_EQ(cli::testing::first_line(p.err), "error: unexpected argument '--about' found");
}

} // namespace
} // namespace tolvex::passthrough
