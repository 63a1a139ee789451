// `install-shims` and `uninstall-shims` as a user runs them, in a temporary
// HOME.

#include "run_tolvex.hpp"
#include "core/shims/profile.hpp"
#include "support/files.hpp"
#include "support/tmp_dir.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>

namespace tolvex::cli::testing {
namespace {

namespace fs = std::filesystem;

// Runs the built program against a temporary home. GoogleTest creates a new fixture object for
// each test, so home_ starts out empty every time and what one test installs is not seen by the
// next.
class ShimCommands : public ::testing::Test {
protected:
    // PATH is passed explicitly, which keeps run_tolvex from adding the test's own, because the
    // install output depends on whether the shim directories are on it. The home is also the
    // working directory, and the empty last field leaves standard input at /dev/null.
    Ran tolvex(const std::vector<std::string>& args, const std::string& path = "/usr/bin:/bin") const {
        return run_tolvex(args, {{{"HOME", home_.path().string()}, {"SHELL", "/usr/bin/zsh"}, {"PATH", path}},
                                 home_.path(),
                                 {}});
    }
    std::string shims() const { return (home_ / ".tolvex" / "shims").string(); }
    // The shims directory receives node, npm and npx, while tpm goes here, so both directories
    // have to be on PATH.
    std::string aliases() const { return (home_ / ".tolvex" / "bin").string(); }

    test::TmpDir home_;
};

TEST_F(ShimCommands, InstallOnAFreshMachineSaysHowToReachTheShims) {
    auto ran = tolvex({"install-shims"});
    ASSERT_EQ(ran.status, 0) << ran.err;
    // The suggested command names ~/.zshenv, in line with the SHELL that the fixture sets to zsh.
    const std::string expected =
        "ok Installed shims:\n"
        "  → " + shims() + "/node\n"
        "  → " + shims() + "/npm\n"
        "  → " + shims() + "/npx\n"
        "  → " + aliases() + "/tpm\n"
        "\n  Add " + shims() + " and " + aliases() + " to your PATH:\n"
        "  echo 'export PATH=\"" + shims() + ":" + aliases() + ":$PATH\"' >> ~/.zshenv\n"
        "\n  Or re-run with --patch-profile to patch your shell profile automatically.\n";
    EXPECT_EQ(ran.out, expected);
    EXPECT_TRUE(fs::exists(home_ / ".tolvex" / "shims" / "npx"));
    // A plain install only prints advice; it does not create this profile.
    EXPECT_FALSE(fs::exists(home_ / ".zshrc"));

    // Runs over the shims of the first install, so installing again must succeed as well.
    ran = tolvex({"install-shims", "--patch-profile"});
    ASSERT_EQ(ran.status, 0) << ran.err;
    const auto patched = [&](const char* name) {
        return "  ok Patched " + (home_ / name).string() + "\n";
    };
    // The three lines have to follow one another in this order and be followed directly by the
    // restart hint; the leading newline makes sure that the first one starts a line.
    EXPECT_NE(ran.out.find("\n" + patched(".profile") + patched(".bashrc") + patched(".zshenv") +
                           "  Restart your shell or run: exec $SHELL\n"),
              std::string::npos)
        << ran.out;
}

TEST_F(ShimCommands, InstallJsonWithTheDirectoriesAlreadyOnPath) {
    auto ran = tolvex({"--json", "install-shims"}, shims() + ":" + aliases() + ":/usr/bin:/bin");
    ASSERT_EQ(ran.status, 0) << ran.err;
    const auto doc = nlohmann::json::parse(ran.out);
    // Comparing parsed documents ignores key order and blanks. The layout is checked separately by
    // the 17 leading characters below, which end just before the alias_dir value.
    EXPECT_EQ(doc, nlohmann::json::parse(R"({"alias_dir":")" + aliases() +
                                         R"(","installed_shims":["node","npm","npx","tpm"],"patched_profile":null,"patched_profiles":[],)"
                                         R"("path_configured":true,"shim_dir":")" +
                                         shims() + R"("})"));
    EXPECT_EQ(ran.out.substr(0, 17), "{\n  \"alias_dir\": ");

    // Already on PATH: the text form ends after the shims.
    ran = tolvex({"install-shims"}, shims() + ":" + aliases() + ":/usr/bin:/bin");
    EXPECT_EQ(ran.out.find("PATH"), std::string::npos) << ran.out;
}

TEST_F(ShimCommands, UninstallTwiceSucceedsAndTakesTheProfileEntryOnce) {
    // This file belongs to the user and is not among the ones the install patches, so its text has
    // to survive both commands.
    test::write_text(home_ / ".zshrc", "# mine\n");
    ASSERT_EQ(tolvex({"install-shims", "--patch-profile"}).status, 0);
    auto ran = tolvex({"uninstall-shims"});
    ASSERT_EQ(ran.status, 0) << ran.err;
    // The profiles are cleaned in the reverse of the order in which the install reports patching
    // them.
    EXPECT_EQ(ran.out, "ok Removed shims from " + shims() + " and " + aliases() +
                           "\n  ok Removed PATH entry from " + (home_ / ".zshenv").string() +
                           "\n  ok Removed PATH entry from " + (home_ / ".bashrc").string() +
                           "\n  ok Removed PATH entry from " + (home_ / ".profile").string() + "\n");
    EXPECT_EQ(test::read_text(home_ / ".zshrc"), "# mine\n");
    // The profiles made for the block go with it.
    for (const char* made : {".zshenv", ".bashrc", ".profile"}) {
        EXPECT_FALSE(fs::exists(home_ / made)) << made;
    }
    EXPECT_FALSE(fs::exists(home_ / ".tolvex" / "shims" / "node"));

    // Removing again is no error: the status stays 0 and only the lines about PATH entries are
    // gone.
    ran = tolvex({"uninstall-shims"});
    ASSERT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.out, "ok Removed shims from " + shims() + " and " + aliases() + "\n");
    ran = tolvex({"--json", "uninstall-shims"});
    ASSERT_EQ(ran.status, 0) << ran.err;
    // "removed" is true even though nothing was left to remove. The text is compared exactly, so
    // the indentation and the final newline count too.
    EXPECT_EQ(ran.out, "{\n  \"removed\": true,\n  \"unpatched_profile\": null,\n  \"unpatched_profiles\": []\n}\n");
}

// Profiles patched under two shells, an earlier version's `~/.zshrc` block
// among them, are all cleaned, whichever shell runs the uninstall.
TEST_F(ShimCommands, UninstallCleansTheProfileOfEveryShell) {
    test::write_text(home_ / ".zshrc", "# zsh\n");
    // The block is written directly, because the install command patches .zshenv and not .zshrc
    // under zsh.
    ASSERT_TRUE(::tolvex::shims::patch_profile_at(home_ / ".zshrc", {home_ / ".tolvex/shims", home_ / ".tolvex/bin"}));
    test::write_text(home_ / ".bashrc", "# bash\n");
    // Does the same as the fixture's tolvex, but with a SHELL chosen for each run.
    const auto with_shell = [this](const std::vector<std::string>& args, const std::string& shell) {
        return run_tolvex(args, {{{"HOME", home_.path().string()}, {"SHELL", shell}, {"PATH", "/usr/bin:/bin"}},
                                 home_.path(),
                                 {}});
    };
    ASSERT_EQ(with_shell({"install-shims", "--patch-profile"}, "/usr/bin/zsh").status, 0);
    ASSERT_EQ(with_shell({"install-shims", "--patch-profile"}, "/bin/bash").status, 0);
    // Without this check the comparison at the end would also pass if the install had never
    // touched .bashrc.
    ASSERT_NE(test::read_text(home_ / ".bashrc"), "# bash\n");
    auto ran = with_shell({"uninstall-shims"}, "/usr/bin/zsh");
    ASSERT_EQ(ran.status, 0) << ran.err;
    // Each profile is named once, although two installs with different shells ran before.
    EXPECT_EQ(ran.out, "ok Removed shims from " + shims() + " and " + aliases() +
                           "\n  ok Removed PATH entry from " + (home_ / ".zshrc").string() +
                           "\n  ok Removed PATH entry from " + (home_ / ".zshenv").string() +
                           "\n  ok Removed PATH entry from " + (home_ / ".bashrc").string() +
                           "\n  ok Removed PATH entry from " + (home_ / ".profile").string() + "\n");
    // The text that was there before the patch must come back exactly, with no blank line left
    // over from the block.
    EXPECT_EQ(test::read_text(home_ / ".zshrc"), "# zsh\n");
    EXPECT_EQ(test::read_text(home_ / ".bashrc"), "# bash\n");
}

TEST_F(ShimCommands, ProfileThatIsADirectoryFailsTheInstall) {
    // A directory in the place of the profile cannot be opened for writing, so the patch step
    // fails.
    fs::create_directories(home_ / ".zshenv");
    auto ran = tolvex({"install-shims", "--patch-profile"});
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.out, "");
    // Nothing may reach standard output on failure. rfind with position 0 tests for a prefix; the
    // rest of the message is left open.
    EXPECT_EQ(ran.err.rfind("Error: IO error: ", 0), 0U) << ran.err;
}

} // namespace
} // namespace tolvex::cli::testing
