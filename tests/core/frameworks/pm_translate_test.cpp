#include "core/pm/translate.hpp"

#include <gtest/gtest.h>

namespace tolvex::pm {
namespace {

using A = CanonicalAction;

TEST(PmTranslate, UserIntent) {
    EXPECT_EQ(parse_user_intent({}), A{A::Install{}});
    EXPECT_EQ(parse_user_intent({"add", "-D", "typescript"}), (A{A::Add{{"typescript"}, true}}));
    EXPECT_EQ(parse_user_intent({"install", "--frozen-lockfile"}), A{A::Install{}});
    EXPECT_EQ(parse_user_intent({"i", "react", "--save-dev", "--exact"}), (A{A::Add{{"react"}, true}}));
    EXPECT_EQ(parse_user_intent({"update", "--latest"}), (A{A::Raw{{"update", "--latest"}}}));
    EXPECT_EQ(parse_user_intent({"upgrade"}), A{A::UpdateAll{}});
    EXPECT_EQ(parse_user_intent({"update", "react", "vite"}), (A{A::Update{{"react", "vite"}}}));
    EXPECT_EQ(parse_user_intent({"run", "dev", "--", "--port", "3000"}), (A{A::Run{"dev", {"--port", "3000"}}}));
    EXPECT_EQ(parse_user_intent({"run"}), (A{A::Raw{{"run"}}}));
    EXPECT_EQ(parse_user_intent({"test", "--", "--watch"}), (A{A::Test{{"--watch"}}}));
    EXPECT_EQ(parse_user_intent({"remove", "-g", "lodash"}), (A{A::Remove{{"-g", "lodash"}}}));
    EXPECT_EQ(parse_user_intent({"init", "-y"}), A{A::Init{}});
    EXPECT_EQ(parse_user_intent({"Install"}), (A{A::Raw{{"Install"}}}));
    EXPECT_EQ(strip_double_dash({"--", "--", "x"}), (Words{"--", "x"}));
}

TEST(PmTranslate, CommandsPerTarget) {
    struct Case {
        A action;
        PmTarget target;
        Words argv;
        std::size_t verb_len;
        bool updates_package_json;
        std::string display;
    };
    const Case cases[] = {
        {A{A::Add{{"typescript"}, true}}, PmTarget::Bun, {"add", "-d", "typescript"}, 2, true, "bun add -d"},
        {A{A::Add{{"react"}, true}}, PmTarget::Pnpm, {"add", "-D", "react"}, 2, true, "pnpm add -D"},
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

} // namespace
} // namespace tolvex::pm
