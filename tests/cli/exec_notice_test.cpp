/*
 * Checks the text a user sees when a tool runs on another Node than the project asked for, or on
 * the system's own. The small builders make an ExecPlan, either managed or stepped aside, and
 * exec_notice turns it into an optional notice laid out by notice. Comparisons strip the colour
 * codes through plain, except for one that pins the styles themselves. The last test covers
 * passthrough_remedy, which words the same step-aside reasons as a pair of sentences for a tool
 * found nowhere.
 */
#include "cli/render/exec_notice.hpp"

#include "cli/render/style.hpp"
#include "core/base/terminal_text.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace tolvex::render::exec_notice {
namespace {

using exec::ExecPlan;
using exec::StepAsideReason;
using node::NodeVersion;
using node::PinValue;
using node::UnsatisfiedPin;
using node::VersionSpec;

// An empty fallback means the pin was met, and such a plan yields no notice. A filled one carries
// the pin that could not be met, while version is what runs in its place.
ExecPlan managed(std::optional<UnsatisfiedPin> fallback, NodeVersion version) {
    return ExecPlan{ExecPlan::Managed{{}, std::move(fallback), version}};
}

ExecPlan aside(StepAsideReason::Nested reason) { return ExecPlan{ExecPlan::SteppedAside{{}, {reason}}}; }

// The notice as it looks with its colour codes taken out.
std::string plain(const std::string& text) { return terminal::for_terminal(text, terminal::Colour::Drop); }

// Only the warning sign, the details, the Fix label and the command carry a style; the headline
// stays unstyled. Details and the fix are indented by five spaces, which puts them under the
// headline's text.
TEST(ExecNotice, LaysOutHeadlineDetailsAndFixWithTheirStyles) {
    EXPECT_EQ(notice("Head.", {"one"}, "tolvex doctor"),
              "  " + yellow("⚠") + "  Head.\n     " + dim("one") + "\n     " + dim("Fix:") + " " +
                  bold("tolvex doctor") + "\n");
    // Never more than two detail lines.
    EXPECT_EQ(plain(notice("H", {"a", "b", "c"}, "f")), "  ⚠  H\n     a\n     b\n     Fix: f\n");
    // With no details the fix follows the headline directly, without a blank line between them.
    EXPECT_EQ(plain(notice("H", {}, "f")), "  ⚠  H\n     Fix: f\n");
}

TEST(ExecNotice, NamesTheUnsatisfiedPinItsTierAndTheVersionThatRuns) {
    const NodeVersion v22{22, 23, 5};
    struct Case {
        UnsatisfiedPin pin;
        std::string expected;
    };
    const Case cases[] = {
        {{PinValue{*VersionSpec::parse("20")}, 3},
         "  ⚠  Node 20 isn't installed (.nvmrc).\n     Using Node v22.23.5 instead.\n"
         "     Fix: tolvex node install 20\n"},
        {{PinValue{std::string("latest-ish")}, 1},
         "  ⚠  \"latest-ish\" isn't a Node version (this project's Tolvex setting).\n"
         "     Using Node v22.23.5 instead.\n     Fix: tolvex node install <version>\n"},
        {{PinValue{*VersionSpec::parse("lts/*")}, 0},
         "  ⚠  Node lts/* isn't installed (the TOLVEX_NODE_VERSION environment variable).\n"
         "     Using Node v22.23.5 instead.\n     Fix: tolvex node install lts\n"},
        {{PinValue{*VersionSpec::parse("18.2")}, 2},
         "  ⚠  Node 18.2 isn't installed (.node-version).\n     Using Node v22.23.5 instead.\n"
         "     Fix: tolvex node install 18.2\n"},
        {{PinValue{*VersionSpec::parse("16")}, 4},
         "  ⚠  Node 16 isn't installed (your default Node.js version).\n     Using Node v22.23.5 instead.\n"
         "     Fix: tolvex node install 16\n"},
    };
    for (const auto& c : cases) {
        auto text = exec_notice(managed(c.pin, v22), "node");
        ASSERT_TRUE(text);
        EXPECT_EQ(plain(*text), c.expected);
    }
    // What the project asked for runs: nothing to say.
    EXPECT_FALSE(exec_notice(managed(std::nullopt, v22), "node"));
}

TEST(ExecNotice, SteppingAsideSaysWhyAndWhatRunsInstead) {
    struct Case {
        StepAsideReason reason;
        std::string expected;
    };
    // Only the unreadable and nested reasons have a detail line. The unreadable one passes on the
    // system's error text, and the nested one puts its depth in the headline.
    const Case cases[] = {
        {{StepAsideReason::NoManagedNode{}},
         "  ⚠  Tolvex doesn't manage any Node.js versions yet — running your system npx.\n"
         "     Fix: tolvex node install lts\n"},
        {{StepAsideReason::BrokenInstall{{20, 1, 0}}},
         "  ⚠  Tolvex's Node v20.1.0 install looks broken — running your system npx.\n"
         "     Fix: tolvex node install v20.1.0\n"},
        {{StepAsideReason::InstallsUnreadable{"Permission denied (os error 13)"}},
         "  ⚠  Tolvex couldn't read its Node.js installs — running your system npx.\n"
         "     Permission denied (os error 13)\n     Fix: tolvex doctor\n"},
        {{StepAsideReason::Nested{8}},
         "  ⚠  Nested 8 levels deep — running your system npx rather than resolving it again.\n"
         "     Every level costs a process; Tolvex stops managing past this depth.\n     Fix: tolvex doctor\n"},
    };
    for (const auto& c : cases) {
        auto text = exec_notice(ExecPlan{ExecPlan::SteppedAside{{}, c.reason}}, "npx");
        ASSERT_TRUE(text);
        EXPECT_EQ(plain(*text), c.expected);
    }
    // A different depth and tool show that both are filled in and not fixed words.
    EXPECT_NE(exec_notice(aside({9}), "npm")->find("Nested 9 levels deep — running your system npm"),
              std::string::npos);
}

TEST(ExecNotice, RemedyOfAToolFoundNowhere) {
    using Pair = std::pair<std::string, std::string>;
    EXPECT_EQ(passthrough_remedy({StepAsideReason::NoManagedNode{}}, "npm"),
              (Pair{"Tolvex doesn't manage any Node.js versions yet.", "Install one:  tolvex node install lts"}));
    EXPECT_EQ(passthrough_remedy({StepAsideReason::BrokenInstall{{20, 1, 0}}}, "npm"),
              (Pair{"Tolvex's own Node v20.1.0 install is broken.", "Repair it:  tolvex node install v20.1.0"}));
    // The error text "x" appears in neither half of the pair, unlike in the notice, where it is
    // the detail line.
    EXPECT_EQ(passthrough_remedy({StepAsideReason::InstallsUnreadable{"x"}}, "npm"),
              (Pair{"Tolvex couldn't read its own Node.js installs.",
                    "Diagnose it:  tolvex doctor  (then retry npm)"}));
    EXPECT_EQ(passthrough_remedy({StepAsideReason::Nested{12}}, "npx"),
              (Pair{"Tolvex stopped managing it 12 levels into a nested chain.",
                    "Diagnose it:  tolvex doctor  (then retry npx)"}));
}

} // namespace
} // namespace tolvex::render::exec_notice
