// `tolvex completions` as a user runs it, in a temporary HOME.

#include "cli/commands/completions.hpp"
#include "mem_stream.hpp"
#include "run_tolvex.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/tmp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

namespace tolvex::cli::testing {
namespace {

namespace fs = std::filesystem;

// Runs the completions command against a fresh temporary home for each test and checks exit
// status, exact output and what is left on disk. Most runs go through the fixture's helper, which
// sets HOME to that directory and SHELL to a chosen value, so the profile being edited is the
// .zshrc inside it. The last test calls the command body directly to reach a flag combination the
// command line refuses. Tests that patch first write a one-line profile, then compare it byte for
// byte after removal.
class CompletionsCommand : public ::testing::Test {
protected:
    // Passing nullopt leaves SHELL out of the map, which is how the undetectable-shell case is set
    // up. The zsh default is why runs that name no shell still act on .zshrc.
    Ran tolvex(const std::vector<std::string>& args, std::optional<std::string> shell = "/usr/bin/zsh") const {
        std::map<std::string, std::string> env{{"HOME", home_.path().string()}};
        if (shell) {
            env["SHELL"] = *shell;
        }
        return run_tolvex(args, {env, home_.path(), {}});
    }
    std::string zshrc() const { return (home_ / ".zshrc").string(); }

    test::TmpDir home_;
};

TEST_F(CompletionsCommand, PrintsTheRegistrationScriptAndTouchesNoFile) {
    auto ran = tolvex({"completions", "zsh"});
    EXPECT_EQ(ran.status, 0) << ran.err;
    // With COMPLETE set and no arguments the program prints its registration script itself, so the
    // expected text comes from there and not from a copy kept in this test.
    const auto script = run_tolvex({}, {{{"COMPLETE", "zsh"}}, home_.path(), {}});
    EXPECT_EQ(ran.out, script.out);
    // Equality alone would also hold if both outputs were empty.
    EXPECT_NE(ran.out.find("compdef"), std::string::npos);
    // --json leaves it as it is; the shell comes from SHELL when not named.
    EXPECT_EQ(tolvex({"--json", "completions"}, "/bin/bash").out, run_tolvex({}, {{{"COMPLETE", "bash"}}, {}, {}}).out);
    EXPECT_TRUE(fs::is_empty(home_.path()));
}

TEST_F(CompletionsCommand, ShellsWithoutProfileSupportAreToldWhatToAdd) {
    auto ran = tolvex({"completions", "fish", "--patch-profile"});
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.err, "Error: Tolvex can write the completion line for bash and zsh. For fish, add this to its "
                       "startup file yourself:\n\n  COMPLETE=fish tolvex | source\n\n");
    // Removal is refused for such a shell just as patching is, with the same advice.
    ran = tolvex({"completions", "elvish", "--remove"});
    EXPECT_EQ(ran.status, 1);
    EXPECT_NE(ran.err.find("For elvish, add this to its startup file yourself:\n\n  COMPLETE=elvish tolvex\n"),
              std::string::npos)
        << ran.err;
    EXPECT_TRUE(fs::is_empty(home_.path()));

    ran = tolvex({"completions"}, std::nullopt);
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.err, "Error: could not tell which shell you are running — name one:\n  tolvex completions zsh\n");
}

TEST_F(CompletionsCommand, PatchingTwiceWritesTheProfileOnce) {
    test::write_text(home_ / ".zshrc", "# mine\n");
    auto ran = tolvex({"completions", "--patch-profile"});
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.out, "ok Completion for zsh added to " + zshrc() +
                           "\n• Open a new shell, or run: source " + zshrc() + "\n");
    const std::string patched = test::read_text(home_ / ".zshrc");
    EXPECT_NE(patched.find("source <(COMPLETE=zsh tolvex)"), std::string::npos) << patched;
    // Equal text cannot show that the second run left the file alone. A replacement by rename
    // would give the path a new inode even with the same bytes.
    struct stat before {};
    ASSERT_EQ(::stat(zshrc().c_str(), &before), 0);

    ran = tolvex({"completions", "zsh", "--patch-profile"});
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.out, "ok Completion for zsh is already set up in " + zshrc() + "\n");
    struct stat after {};
    ASSERT_EQ(::stat(zshrc().c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(test::read_text(home_ / ".zshrc"), patched);

    ran = tolvex({"completions", "--remove"});
    EXPECT_EQ(ran.out, "ok Completion removed from " + zshrc() + "\n");
    EXPECT_EQ(test::read_text(home_ / ".zshrc"), "# mine\n");
}

TEST_F(CompletionsCommand, RemovingFromACleanProfileChangesNothing) {
    test::write_text(home_ / ".zshrc", "# mine\n");
    auto ran = tolvex({"completions", "--remove"});
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.out, "• No Tolvex completion line in " + zshrc() + "\n");
    // The status stays "removed" even when there was nothing to remove; only "changed" tells the
    // two cases apart.
    ran = tolvex({"--json", "completions", "--remove"});
    EXPECT_EQ(ran.out, R"({"changed":false,"profile":")" + zshrc() + R"(","shell":"zsh","status":"removed"})" "\n");
    EXPECT_EQ(test::read_text(home_ / ".zshrc"), "# mine\n");

    fs::remove(home_ / ".zshrc");
    // A directory at the profile's path cannot be read or written as a file, so patching has to
    // fail, with nothing on stdout.
    fs::create_directories(home_ / ".zshrc");
    ran = tolvex({"completions", "zsh", "--patch-profile"});
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.out, "");
}

// The command line refuses the two flags together; a caller that sets both
// still gets the removal.
TEST_F(CompletionsCommand, RemoveWinsOverPatchProfileInTheBody) {
    test::write_text(home_ / ".zshrc", "# mine\n");
    ASSERT_EQ(tolvex({"completions", "zsh", "--patch-profile"}).status, 0);
    // The direct call below does not get the helper's environment map, so HOME must be set in the
    // test process itself.
    test::ScopedEnv home("HOME", home_.path().string());
    MemStream out;
    // Both flags are true. The patch run above put the line in place, so "changed" is true here,
    // and the profile going back to its first text shows that removal won.
    auto done = commands::completions::execute(CompletionsArgs{Shell::Zsh, true, true}, true, "/usr/bin/zsh", out.file());
    ASSERT_TRUE(done) << done.error().display();
    EXPECT_EQ(out.text(), R"({"changed":true,"profile":")" + zshrc() + R"(","shell":"zsh","status":"removed"})" "\n");
    EXPECT_EQ(test::read_text(home_ / ".zshrc"), "# mine\n");
}

} // namespace
} // namespace tolvex::cli::testing
