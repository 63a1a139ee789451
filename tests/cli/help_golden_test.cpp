#include "cli/help.hpp"
#include "cli/tree.hpp"
#include "support/desktop_words.hpp"
#include "support/test_paths.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tolvex::cli {
namespace {

using grammar::Command;

// Every help page of the tree: for each command (hidden ones included), its
// -h page, and its --help page when that differs. TOLVEX_DATA_DIR unset.
void collect(std::vector<const Command*> path, std::string& out) {
    const Command& cmd = *path.back();
    std::string words = "tolvex";
    for (std::size_t i = 1; i < path.size(); ++i) {
        words += " " + path[i]->name;
    }
    out += "==> " + words + " -h <==\n" + grammar::render_help(path, "tolvex", false) + "\n";
    if (grammar::has_long_help(cmd)) {
        out += "==> " + words + " --help <==\n" + grammar::render_help(path, "tolvex", true) + "\n";
    }
    for (const auto& sub : cmd.subcommands) {
        auto next = path;
        next.push_back(&sub);
        collect(next, out);
    }
}

TEST(HelpGolden, EveryPageMatchesTheReviewedText) {
    const auto root = build_command(std::nullopt);
    std::string pages;
    collect({&root}, pages);

    const std::string golden = std::string(test::kFixturesDir) + "/cli/help-pages.txt";
    if (std::getenv("TOLVEX_UPDATE_GOLDEN") != nullptr) {
        std::ofstream(golden, std::ios::binary | std::ios::trunc) << pages;
    }
    std::ifstream in(golden, std::ios::binary);
    ASSERT_TRUE(in) << golden;
    std::stringstream expected;
    expected << in.rdbuf();
    EXPECT_EQ(pages, expected.str());
}

// Every text of `cmd` and its subcommands as the tree holds it, unwrapped,
// each with where it is.
void texts_of(const Command& cmd, const std::string& words, std::vector<std::pair<std::string, std::string>>& out) {
    out.emplace_back(words, cmd.about);
    for (const auto& arg : cmd.args) {
        const std::string where = words + " <" + arg.id + ">";
        out.emplace_back(where, arg.help);
        out.emplace_back(where, arg.long_help);
        for (const auto& value : arg.possible_values) {
            out.emplace_back(where + " " + value.name, value.help);
        }
    }
    for (const auto& sub : cmd.subcommands) {
        texts_of(sub, words + " " + sub.name, out);
    }
}

TEST(HelpGolden, NoTextOfTheTreeNamesTheDesktopPlatform) {
    const auto root = build_command(std::nullopt);
    // Each text whole, where a page would break a phrase across lines, and
    // every page as it is shown.
    std::vector<std::pair<std::string, std::string>> texts;
    texts_of(root, "tolvex", texts);
    std::string pages;
    collect({&root}, pages);
    texts.emplace_back("the help pages", pages);
    EXPECT_GT(texts.size(), 300u) << "the walk did not reach the commands' arguments";
    for (const auto& [where, text] : texts) {
        for (const auto& found : test::desktop_words_in(text)) {
            ADD_FAILURE() << where << ": " << found;
        }
    }
}

} // namespace
} // namespace tolvex::cli
