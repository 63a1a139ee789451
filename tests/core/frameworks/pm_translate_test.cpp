/*
 * Checks both halves of package-manager translation: typed words are parsed into a
 * CanonicalAction, and that action is rendered as the argv of one target manager. Parsing needs no
 * target, so the same action can be rendered for npm, pnpm, Bun or either yarn. Between the halves
 * stands refused_flag, which returns a message when the target cannot honour a flag and nullopt
 * when command_for may be used.
 */
#include "core/pm/translate.hpp"

#include <gtest/gtest.h>

namespace tolvex::pm {
namespace {

using A = CanonicalAction;

// A command without a structured form becomes Raw with its words unchanged, verb included; a
// recognised one is stored without its verb.
TEST(PmTranslate, UserIntent) {
    EXPECT_EQ(parse_user_intent({}), A{A::Install{}});
    EXPECT_EQ(parse_user_intent({"add", "-D", "typescript"}), (A{A::Add{{"typescript"}, true, {}}}));
    EXPECT_EQ(parse_user_intent({"install", "--frozen-lockfile"}), (A{A::Install{{"--frozen-lockfile"}}}));
    // The verb alone does not decide: i with a package is an Add, while install without one stays
    // an Install. --save-dev becomes the dev boolean and --exact stays in the flag list, even when
    // typed after the name.
    EXPECT_EQ(parse_user_intent({"i", "react", "--save-dev", "--exact"}), (A{A::Add{{"react"}, true, {"--exact"}}}));
    // A flag on update makes the whole command Raw, so --latest survives instead of being lost in
    // an UpdateAll.
    EXPECT_EQ(parse_user_intent({"update", "--latest"}), (A{A::Raw{{"update", "--latest"}}}));
    EXPECT_EQ(parse_user_intent({"upgrade"}), A{A::UpdateAll{}});
    EXPECT_EQ(parse_user_intent({"update", "react", "vite"}), (A{A::Update{{"react", "vite"}}}));
    // The separator is removed here and put back by target: CommandsPerTarget expects it again for
    // npm but not for pnpm.
    EXPECT_EQ(parse_user_intent({"run", "dev", "--", "--port", "3000"}), (A{A::Run{"dev", {"--port", "3000"}}}));
    EXPECT_EQ(parse_user_intent({"run"}), (A{A::Raw{{"run"}}}));
    EXPECT_EQ(parse_user_intent({"test", "--", "--watch"}), (A{A::Test{{"--watch"}}}));
    // Remove keeps flags and names in one list in the order typed, unlike Add, which separates
    // them.
    EXPECT_EQ(parse_user_intent({"remove", "-g", "lodash"}), (A{A::Remove{{"-g", "lodash"}}}));
    EXPECT_EQ(parse_user_intent({"init", "-y"}), A{A::Init{}});
    EXPECT_EQ(parse_user_intent({"Install"}), (A{A::Raw{{"Install"}}}));
    // Only one leading -- is taken off, so a second one meant for the script survives.
    EXPECT_EQ(strip_double_dash({"--", "--", "x"}), (Words{"--", "x"}));
}

TEST(PmTranslate, CommandsPerTarget) {
    struct Case {
        A action;
        PmTarget target;
        Words argv;
        // Number of leading argv words that display() shows after the program name. With {add, -d,
        // typescript} and 2 the text is "bun add -d", without the package; for npm run dev --
        // --port 3000 it covers all 5 words.
        std::size_t verb_len;
        // Depends on the target as well as the action: UpdateAll is expected to change
        // package.json under pnpm and Bun, but not under npm or either yarn.
        bool updates_package_json;
        std::string display;
    };
    // The rows cover places where managers differ: Bun spells the dev flag -d where pnpm uses -D,
    // Berry needs a "*" pattern to update everything, and npm gets a -- before script arguments.
    // Pin puts its flags after the package, so verb_len 1 hides them.
    const Case cases[] = {
        {A{A::Add{{"typescript"}, true, {}}}, PmTarget::Bun, {"add", "-d", "typescript"}, 2, true, "bun add -d"},
        {A{A::Add{{"react"}, true, {}}}, PmTarget::Pnpm, {"add", "-D", "react"}, 2, true, "pnpm add -D"},
        {A{A::UpdateAll{}}, PmTarget::YarnClassic, {"upgrade"}, 1, false, "yarn upgrade"},
        {A{A::UpdateAll{}}, PmTarget::YarnBerry, {"up", "-R", "*"}, 2, false, "yarn up -R"},
        {A{A::Update{{"react"}}}, PmTarget::YarnBerry, {"up", "-R", "react"}, 2, false, "yarn up -R"},
        {A{A::UpdateAll{}}, PmTarget::Npm, {"update"}, 1, false, "npm update"},
        {A{A::UpdateAll{}}, PmTarget::Pnpm, {"update"}, 1, true, "pnpm update"},
        {A{A::UpdateAll{}}, PmTarget::Bun, {"update"}, 1, true, "bun update"},
        {A{A::Run{"dev", {"--port", "3000"}}}, PmTarget::Npm, {"run", "dev", "--", "--port", "3000"}, 5, false,
         "npm run dev -- --port 3000"},
        {A{A::Run{"dev", {"--port", "3000"}}}, PmTarget::Pnpm, {"run", "dev", "--port", "3000"}, 4, false,
         "pnpm run dev --port 3000"},
        {A{A::Run{"dev", {}}}, PmTarget::Npm, {"run", "dev"}, 2, false, "npm run dev"},
        {A{A::Test{{"--watch"}}}, PmTarget::YarnClassic, {"test", "--watch"}, 2, false, "yarn test --watch"},
        {A{A::Pin{"react", "18.2.0", true}}, PmTarget::Npm, {"install", "react@18.2.0", "--save-exact", "-D"}, 1, true,
         "npm install"},
        {A{A::Pin{"react", "18.2.0", false}}, PmTarget::YarnBerry, {"add", "react@18.2.0", "--exact"}, 1, true,
         "yarn add"},
        {A{A::Pin{"react", "18.2.0", true}}, PmTarget::Bun, {"add", "react@18.2.0", "--exact", "-d"}, 1, true,
         "bun add"},
        {A{A::Remove{{"-g", "lodash"}}}, PmTarget::Npm, {"uninstall", "-g", "lodash"}, 1, true, "npm uninstall"},
        {A{A::Why{"react"}}, PmTarget::Npm, {"ls", "react", "--all", "--json"}, 4, false, "npm ls react --all --json"},
        {A{A::Why{"react"}}, PmTarget::Pnpm, {"why", "react", "--json"}, 3, false, "pnpm why react --json"},
        {A{A::Raw{{"exec", "tsc"}}}, PmTarget::Pnpm, {"exec", "tsc"}, 2, false, "pnpm exec tsc"},
        {A{A::Install{}}, PmTarget::YarnBerry, {"install"}, 1, false, "yarn install"},
    };
    for (const auto& c : cases) {
        const PmCommand cmd = command_for(c.action, c.target);
        SCOPED_TRACE(c.display);
        EXPECT_EQ(cmd.argv, c.argv);
        EXPECT_EQ(cmd.verb_len, c.verb_len);
        EXPECT_EQ(cmd.updates_package_json, c.updates_package_json);
        EXPECT_EQ(cmd.display(), c.display);
    }
}

// The flags the managers share reach the target in its own spelling; a flag
// it lacks, or one nobody translates, is refused with a reason, never
// dropped (a dropped --dry-run installs for real, a dropped -g installs into
// the project).
TEST(PmTranslate, SharedFlagsAreTranslatedAndTheRestRefused) {
    struct Case {
        Words user;
        PmTarget target;
        Words argv;
    };
    // Some rows change more than a flag's spelling: a frozen install on npm becomes the verb ci,
    // and a global add on classic yarn puts global before add. Input may use another manager's
    // spelling, so --immutable comes out as --frozen-lockfile for classic yarn.
    const std::vector<Case> translated = {
        {{"add", "--dry-run", "left-pad"}, PmTarget::Npm, {"install", "--dry-run", "left-pad"}},
        {{"add", "--dry-run", "left-pad"}, PmTarget::Bun, {"add", "--dry-run", "left-pad"}},
        {{"add", "-g", "typescript"}, PmTarget::Npm, {"install", "--global", "typescript"}},
        {{"add", "-g", "typescript"}, PmTarget::Pnpm, {"add", "--global", "typescript"}},
        {{"add", "--global", "typescript"}, PmTarget::YarnClassic, {"global", "add", "typescript"}},
        {{"add", "-g", "typescript"}, PmTarget::Bun, {"add", "--global", "typescript"}},
        {{"install", "--frozen-lockfile"}, PmTarget::Npm, {"ci"}},
        {{"install", "--frozen-lockfile"}, PmTarget::YarnBerry, {"install", "--immutable"}},
        {{"install", "--immutable"}, PmTarget::YarnClassic, {"install", "--frozen-lockfile"}},
        {{"install", "--frozen-lockfile"}, PmTarget::Pnpm, {"install", "--frozen-lockfile"}},
        {{"install", "--frozen-lockfile"}, PmTarget::Bun, {"install", "--frozen-lockfile"}},
        {{"add", "-E", "-D", "react"}, PmTarget::Npm, {"install", "--save-exact", "-D", "react"}},
        {{"add", "--exact", "react"}, PmTarget::YarnBerry, {"add", "--exact", "react"}},
        {{"add", "--save-optional", "fsevents"}, PmTarget::Bun, {"add", "--optional", "fsevents"}},
        {{"add", "-O", "fsevents"}, PmTarget::Pnpm, {"add", "--save-optional", "fsevents"}},
        {{"add", "--peer", "react"}, PmTarget::Npm, {"install", "--save-peer", "react"}},
        {{"add", "--save-peer", "react"}, PmTarget::YarnClassic, {"add", "--peer", "react"}},
        {{"install", "--ignore-scripts", "--prod"}, PmTarget::Npm, {"install", "--ignore-scripts", "--omit=dev"}},
        {{"install", "--ignore-scripts"}, PmTarget::YarnBerry, {"install", "--mode=skip-build"}},
        {{"install", "--production"}, PmTarget::Pnpm, {"install", "--prod"}},
    };
    for (const auto& c : translated) {
        const auto action = parse_user_intent(c.user);
        SCOPED_TRACE(::testing::PrintToString(c.user));
        // Asked first because the argv from command_for counts only when nothing was refused.
        EXPECT_EQ(refused_flag(action, c.target), std::nullopt);
        EXPECT_EQ(command_for(action, c.target).argv, c.argv);
    }

    struct Refusal {
        Words user;
        PmTarget target;
        std::string message;
    };
    // The refusals differ in wording by cause: the target lacks the flag, the flag does not fit
    // the action, -D has no packages, or the translator does not know the flag. The message
    // repeats the flag as typed, so --production is not reported as --prod.
    const std::vector<Refusal> refused = {
        {{"add", "--dry-run", "left-pad"}, PmTarget::Pnpm, "--dry-run has no equivalent in pnpm"},
        {{"add", "--dry-run", "left-pad"}, PmTarget::YarnClassic, "--dry-run has no equivalent in yarn (classic)"},
        {{"add", "-g", "typescript"}, PmTarget::YarnBerry, "-g has no equivalent in yarn (Berry)"},
        {{"install", "--production"}, PmTarget::YarnBerry, "--production has no equivalent in yarn (Berry)"},
        {{"add", "--frozen-lockfile", "react"}, PmTarget::Npm, "--frozen-lockfile does not apply to adding packages"},
        {{"install", "-g"}, PmTarget::Npm, "-g does not apply to installing without packages"},
        {{"add", "-D"}, PmTarget::Pnpm, "-D (--save-dev) needs the packages to add"},
        {{"add", "--registry", "https://npm.example.com", "left-pad"}, PmTarget::Npm,
         "--registry is not a flag `tolvex pm` can translate; to pass it as it is, run npm itself "
         "(`tolvex exec npm ...`)"},
        {{"install", "--force"}, PmTarget::Bun,
         "--force is not a flag `tolvex pm` can translate; to pass it as it is, run bun itself "
         "(`tolvex exec bun ...`)"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(::testing::PrintToString(c.user));
        EXPECT_EQ(refused_flag(parse_user_intent(c.user), c.target), std::optional<std::string>(c.message));
    }
}

} // namespace
} // namespace tolvex::pm
