#include "cli/help.hpp"
#include "cli/tree.hpp"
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

} // namespace
} // namespace tolvex::cli
