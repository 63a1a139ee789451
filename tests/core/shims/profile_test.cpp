// The managed block of the shell profiles: added at the end (at the top of
// `~/.bashrc`), rewritten in place, removed, with the user's own lines
// untouched.

#include "core/shims/profile.hpp"

#include "support/scoped_env.hpp"
#include "support/tmp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace tolvex::shims {
namespace {

namespace fs = std::filesystem;

std::string profile_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

const std::string kOpen = "# >>> tolvex (https://tolvex.dev) >>>";
const std::string kClose = "# <<< tolvex <<<";

TEST(ProfileBlock, PatchingAddsTheBlockOnceAtTheEnd) {
    test::TmpDir tmp;
    const fs::path profile = tmp / ".zshrc";
    const std::vector<fs::path> dirs = {"/d/shims", "/d/bin"};
    const std::string block = "\n" + kOpen + "\nexport PATH=\"/d/shims:/d/bin:$PATH\"\n" + kClose + "\n";

    // A missing profile is created, marked so, and goes with the block.
    EXPECT_EQ(patch_profile_at(profile, dirs).value(), profile);
    EXPECT_EQ(profile_text(profile), "\n" + kOpen + "\n" + std::string(kCreatedLine) +
                                         "\nexport PATH=\"/d/shims:/d/bin:$PATH\"\n" + kClose + "\n");
    EXPECT_EQ(patch_profile_at(profile, dirs).value(), std::nullopt);
    EXPECT_TRUE(profile_block_is_current(profile, dirs));
    EXPECT_FALSE(profile_block_is_current(profile, {"/other"}));
    ASSERT_TRUE(set_completions_at(profile, CompletionShell::Zsh));
    EXPECT_EQ(unpatch_profile_at(profile).value(), profile);
    EXPECT_FALSE(fs::exists(profile));
    // Nor does a profile the user had go, though only the block was in it.
    std::ofstream(profile) << "";
    ASSERT_TRUE(patch_profile_at(profile, dirs));
    EXPECT_EQ(profile_text(profile), block);
    ASSERT_TRUE(unpatch_profile_at(profile));
    EXPECT_TRUE(fs::exists(profile));
    EXPECT_EQ(profile_text(profile), "");

    // After a last line without a line break, the block's opening line
    // break ends that line.
    std::ofstream(profile, std::ios::trunc) << "export A=1";
    ASSERT_TRUE(patch_profile_at(profile, dirs));
    EXPECT_EQ(profile_text(profile), "export A=1" + block);

    // A moved data directory rewrites the block, which moves to the end;
    // the line break before it stays with the user's line.
    std::ofstream(profile, std::ios::app) << "# after\n";
    ASSERT_TRUE(patch_profile_at(profile, {"/e/shims", "/e/bin"}));
    EXPECT_EQ(profile_text(profile), "export A=1\n# after\n\n" + kOpen + "\nexport PATH=\"/e/shims:/e/bin:$PATH\"\n" +
                                         kClose + "\n");
}

// Adding the block and removing it again gives back every byte of the
// profile: its line ends, a missing final line break, and lines that only
// mention a marker.
TEST(ProfileBlock, RemovingTheBlockRestoresTheProfileByteForByte) {
    const std::vector<std::string> profiles = {
        "",
        "abc",
        "abc\n",
        "a\r\nb\r\n",
        "a\r\nb",
        "a\n\n",
        "x\n# Tolvex CLI is great\nexport PATH=\"/mine:$PATH\"\n",
        "echo '" + kOpen + "'\nx # Added by Tolvex (https://tolvex.dev)\n" + kClose + " and more\n",
    };
    test::TmpDir tmp;
    // The block ends one and opens the other.
    for (const char* name : {".zshrc", ".bashrc"}) {
        const fs::path profile = tmp / name;
        for (const auto& before : profiles) {
            SCOPED_TRACE(name + before);
            std::ofstream(profile, std::ios::binary | std::ios::trunc) << before;
            ASSERT_TRUE(patch_profile_at(profile, {"/d/shims", "/d/bin"}));
            ASSERT_TRUE(set_completions_at(profile, CompletionShell::Bash));
            EXPECT_TRUE(profile_is_patched(profile));
            ASSERT_EQ(unpatch_profile_at(profile).value(), profile);
            EXPECT_EQ(profile_text(profile), before);
            EXPECT_FALSE(profile_is_patched(profile));
            EXPECT_EQ(unpatch_profile_at(profile).value(), std::nullopt);
        }
    }
    // The user's lines after the block stay theirs, line breaks included.
    const fs::path profile = tmp / ".zshrc";
    std::ofstream(profile, std::ios::binary | std::ios::trunc) << "abc";
    ASSERT_TRUE(patch_profile_at(profile, {"/d/shims", "/d/bin"}));
    std::ofstream(profile, std::ios::binary | std::ios::app) << "more\r\n";
    ASSERT_TRUE(unpatch_profile_at(profile));
    EXPECT_EQ(profile_text(profile), "abc\nmore\r\n");
}

TEST(ProfileBlock, CompletionLineIsSetAndRemovedBesideThePathLine) {
    test::TmpDir tmp;
    const fs::path profile = tmp / ".zshrc";
    std::ofstream(profile) << "user\n";
    ASSERT_TRUE(patch_profile_at(profile, {"/d/shims", "/d/bin"}));
    ASSERT_TRUE(set_completions_at(profile, CompletionShell::Zsh));
    EXPECT_EQ(profile_text(profile),
              "user\n\n" + kOpen + "\nexport PATH=\"/d/shims:/d/bin:$PATH\"\n"
              "command -v tolvex >/dev/null 2>&1 && (( $+functions[compdef] )) && source <(COMPLETE=zsh tolvex)\n" +
                  kClose + "\n");
    EXPECT_EQ(parse_block(profile_text(profile)),
              (ManagedBlock{std::vector<fs::path>{"/d/shims", "/d/bin"}, CompletionShell::Zsh}));

    ASSERT_TRUE(set_completions_at(profile, std::nullopt));
    EXPECT_EQ(profile_text(profile), "user\n\n" + kOpen + "\nexport PATH=\"/d/shims:/d/bin:$PATH\"\n" + kClose + "\n");

    // Removing the PATH line keeps a completion-only block; without a
    // completion line the block goes.
    ASSERT_TRUE(set_completions_at(profile, CompletionShell::Bash));
    test::ScopedEnv home("HOME", tmp.path().string());
    test::ScopedEnv shell("SHELL", "/usr/bin/zsh");
    ASSERT_TRUE(unpatch_shims_from_profiles());
    EXPECT_EQ(profile_text(profile),
              "user\n\n" + kOpen + "\ncommand -v tolvex >/dev/null 2>&1 && source <(COMPLETE=bash tolvex)\n" + kClose + "\n");
    ASSERT_TRUE(set_completions_at(profile, std::nullopt));
    EXPECT_EQ(profile_text(profile), "user\n");
}

TEST(ProfileBlock, LegacyLinesAndUnterminatedBlocksAreCleanedUp) {
    struct Case {
        std::string before;
        std::string stripped;
    };
    const std::vector<Case> cases = {
        {"a\n# Added by Tolvex (https://tolvex.dev)\n   export PATH=\"/old:$PATH\"\n\nb\n", "a\nb\n"},
        {"a\n# Tolvex CLI\nalias x=y\n", "a\nalias x=y\n"},
        {"a\r\n\n" + kOpen + "\r\nexport PATH=\"/x:$PATH\"\r\n" + kClose + "\r\n\r\nb", "a\r\n\r\nb"},
        // Without a closing marker only the opening line goes.
        {"a\n" + kOpen + "\nkeep me\n", "a\nkeep me\n"},
        {"only text", "only text"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(strip_tolvex_blocks(c.before), c.stripped) << c.before;
    }
    EXPECT_TRUE(has_legacy_marker("x\n# Tolvex CLI\r\n"));
    EXPECT_FALSE(has_legacy_marker("x # Tolvex CLI"));

    test::TmpDir tmp;
    const fs::path profile = tmp / ".profile";
    std::ofstream(profile) << cases[0].before;
    ASSERT_TRUE(patch_profile_at(profile, {"/d/shims", "/d/bin"}));
    EXPECT_EQ(profile_text(profile), "a\nb\n\n" + kOpen + "\nexport PATH=\"/d/shims:/d/bin:$PATH\"\n" + kClose + "\n");
}

// A `~/.bashrc` that returns early when not interactive: the block opens the
// file, wherever an earlier version left it, and stays put once there.
TEST(ProfileBlock, TheBashrcBlockStandsAboveTheEarlyReturn) {
    const std::string guard = "# ~/.bashrc\ncase $- in\n    *i*) ;;\n      *) return;;\nesac\nalias ll='ls -l'\n";
    const std::string block = kOpen + "\nexport PATH=\"/d/shims:/d/bin:$PATH\"\n" + kClose + "\n";
    test::TmpDir tmp;
    const fs::path profile = tmp / ".bashrc";
    for (const std::string& before : {guard, guard + "\n" + block}) {
        std::ofstream(profile, std::ios::trunc) << before;
        EXPECT_EQ(patch_profile_at(profile, {"/d/shims", "/d/bin"}).value(), profile);
        EXPECT_EQ(profile_text(profile), block + guard);
        EXPECT_TRUE(profile_block_is_current(profile, {"/d/shims", "/d/bin"}));
        EXPECT_EQ(patch_profile_at(profile, {"/d/shims", "/d/bin"}).value(), std::nullopt);
    }
    // Below the early return the block counts as missing.
    std::ofstream(profile, std::ios::trunc) << guard << "\n" << block;
    EXPECT_FALSE(profile_block_is_current(profile, {"/d/shims", "/d/bin"}));
}

TEST(ProfileChoice, EveryShellsProfilesCarryThePath) {
    test::TmpDir tmp;
    const fs::path home = tmp.path();
    struct Case {
        std::vector<const char*> present;
        std::vector<fs::path> profiles;
    };
    const std::vector<Case> cases = {
        {{}, {home / ".profile", home / ".bashrc", home / ".zshenv"}},
        {{".profile"}, {home / ".profile", home / ".bashrc", home / ".zshenv"}},
        {{".bash_login"}, {home / ".bash_login", home / ".bashrc", home / ".zshenv"}},
        {{".bash_login", ".profile"}, {home / ".bash_login", home / ".profile", home / ".bashrc", home / ".zshenv"}},
        {{".bash_profile", ".bash_login"}, {home / ".bash_profile", home / ".bashrc", home / ".zshenv"}},
    };
    for (const auto& c : cases) {
        for (const char* name : {".profile", ".bash_profile", ".bash_login"}) {
            fs::remove(home / name);
        }
        for (const char* name : c.present) {
            std::ofstream(home / name) << "";
        }
        EXPECT_EQ(path_profiles(home), c.profiles) << c.present.size();
        EXPECT_EQ(path_profile_for_shell(home, "/bin/bash"), c.profiles.front());
    }
    EXPECT_EQ(path_profile_for_shell(home, "/usr/bin/zsh"), home / ".zshenv");
    EXPECT_EQ(path_profile_for_shell(home, "/bin/sh"), home / ".profile");
}

TEST(ProfileBlock, DirectoriesWithShellCharactersRoundTrip) {
    const std::vector<fs::path> dirs = {"/home/a$b/\"q\"/`c`\\d/shims", "/plain/bin"};
    const ManagedBlock wanted{dirs, std::nullopt};
    const std::string text = render_block(wanted);
    EXPECT_NE(text.find("export PATH=\"/home/a\\$b/\\\"q\\\"/\\`c\\`\\\\d/shims:/plain/bin:$PATH\""), std::string::npos);
    EXPECT_EQ(parse_block(text), wanted);
    EXPECT_EQ(plan_patch(text, wanted).kind, EditPlan::Kind::Unchanged);
}

TEST(ProfileBlock, RewritesKeepALinkedProfileALink) {
    test::TmpDir tmp;
    fs::create_directories(tmp / "dotfiles");
    std::ofstream(tmp / "dotfiles/bashrc") << "mine\n";
    ::chmod((tmp / "dotfiles/bashrc").c_str(), 0640);
    fs::create_symlink(tmp / "dotfiles/bashrc", tmp / ".bashrc");
    ASSERT_TRUE(patch_profile_at(tmp / ".bashrc", {"/d/shims", "/d/bin"}));
    ASSERT_TRUE(patch_profile_at(tmp / ".bashrc", {"/e/shims", "/e/bin"})); // a rewrite
    EXPECT_TRUE(fs::is_symlink(tmp / ".bashrc"));
    EXPECT_NE(profile_text(tmp / "dotfiles/bashrc").find("/e/shims"), std::string::npos);
    ASSERT_EQ(unpatch_profile_at(tmp / ".bashrc").value(), tmp / ".bashrc");
    EXPECT_TRUE(fs::is_symlink(tmp / ".bashrc"));
    EXPECT_EQ(profile_text(tmp / "dotfiles/bashrc"), "mine\n");
    struct stat st {};
    ASSERT_EQ(::stat((tmp / "dotfiles/bashrc").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(unpatch_profile_at(tmp / ".bashrc").value(), std::nullopt);
    EXPECT_EQ(unpatch_profile_at(tmp / "missing").value(), std::nullopt);
}

TEST(ProfileChoice, FollowsTheShellName) {
    test::TmpDir tmp;
    const fs::path home = tmp.path();
    EXPECT_EQ(resolve_shell_profile(home, ""), home / ".zshrc");
    std::ofstream(home / ".bashrc") << "";
    EXPECT_EQ(resolve_shell_profile(home, ""), home / ".bashrc");
    EXPECT_EQ(resolve_shell_profile(home, "/bin/bash"), home / ".bashrc");
    std::ofstream(home / ".bash_profile") << "";
    EXPECT_EQ(resolve_shell_profile(home, "/bin/bash"), home / ".bash_profile");
    EXPECT_EQ(resolve_shell_profile(home, "zsh"), home / ".zshrc");
    EXPECT_EQ(resolve_shell_profile(home, "/usr/bin/zsh"), home / ".zshrc");
    EXPECT_EQ(resolve_shell_profile(home, "ksh"), home / ".profile");
    EXPECT_EQ(resolve_shell_profile(home, "/usr/local/bin/fish"), home / ".profile");
    EXPECT_EQ(resolve_shell_profile(home, "/bin/sh"), home / ".profile");
    EXPECT_EQ(parse_completion_shell("zsh"), CompletionShell::Zsh);
    EXPECT_EQ(parse_completion_shell("Zsh"), std::nullopt);

    test::ScopedEnv no_home("HOME", std::nullopt);
    const auto detected = detect_shell_profile();
    ASSERT_FALSE(detected);
    EXPECT_EQ(detected.error().display(), "could not determine home directory");
    EXPECT_EQ(profile_for_shell(CompletionShell::Bash), std::nullopt);
}

TEST(ProfileCleanup, UnpatchAllVisitsEveryProfile) {
    test::TmpDir tmp;
    const std::string block = "\n" + kOpen + "\nexport PATH=\"/d:$PATH\"\n" + kClose + "\n";
    for (const char* name : {".zshrc", ".zshenv", ".bash_profile", ".bash_login", ".profile"}) {
        std::ofstream(tmp / name) << "keep\n" << block;
    }
    std::ofstream(tmp / ".bashrc") << "untouched\n";
    test::ScopedEnv home("HOME", tmp.path().string());
    const auto changed = unpatch_all_shell_profiles();
    ASSERT_TRUE(changed);
    EXPECT_EQ(*changed, (std::vector<fs::path>{tmp / ".zshrc", tmp / ".zshenv", tmp / ".bash_profile",
                                               tmp / ".bash_login", tmp / ".profile"}));
    for (const char* name : {".zshrc", ".zshenv", ".bash_profile", ".bash_login", ".profile"}) {
        EXPECT_EQ(profile_text(tmp / name), "keep\n") << name;
    }
    EXPECT_EQ(profile_text(tmp / ".bashrc"), "untouched\n");
}

TEST(ProfileConvergence, PreSplitShimsGoOnlyOnceTheBlockIsConfirmed) {
    test::TmpDir tmp;
    const fs::path data = tmp / "data";
    const fs::path home = tmp / "home";
    fs::create_directories(data / "bin");
    fs::create_directories(home);
    std::ofstream(data / "bin/node") << "old shim";
    const ShellFacts facts{path_env::PathList::parse_with_home("/usr/bin", home), home, "/usr/bin/zsh"};

    const auto without_profile = install_and_configure_with(data, false, facts);
    ASSERT_TRUE(without_profile);
    EXPECT_EQ(without_profile->pre_split_removed, 0u);
    EXPECT_TRUE(fs::exists(data / "bin/node"));

    const auto with_profile = install_and_configure_with(data, true, facts);
    ASSERT_TRUE(with_profile);
    EXPECT_EQ(with_profile->profiles_written,
              (std::vector<fs::path>{home / ".profile", home / ".bashrc", home / ".zshenv"}));
    EXPECT_EQ(with_profile->pre_split_removed, 1u);
    EXPECT_FALSE(fs::exists(data / "bin/node"));
    EXPECT_TRUE(with_profile->status.profile_configured);

    const ShellFacts homeless{facts.path, std::nullopt, "/usr/bin/zsh"};
    const auto refused = install_and_configure_with(data, true, homeless);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ShimError::Kind::HomeNotFound);
    EXPECT_TRUE(fs::exists(data / "shims/node")); // the shims stay installed
}

TEST(ShimLayoutMigration, MovesShimsWhenTheProfileCarriesTheBlock) {
    test::TmpDir tmp;
    const fs::path data = tmp / "data";
    const fs::path home = tmp / "home";
    fs::create_directories(data / "bin");
    fs::create_directories(home);
    for (const char* name : {"node", "npm", "npx"}) {
        std::ofstream(data / "bin" / name) << "pre-split";
    }
    std::ofstream(home / ".zshrc") << "# Added by Tolvex (https://tolvex.dev)\nexport PATH=\"" << (data / "bin").string()
                                   << ":$PATH\"\n";
    test::ScopedEnv home_env("HOME", home.string());
    test::ScopedEnv shell_env("SHELL", "/usr/bin/zsh");
    const FileShimOps ops;
    EXPECT_EQ(ops.detect_shell_profile().value(), home / ".zshrc");
    EXPECT_TRUE(ops.profile_is_patched(home / ".zshrc"));
    migrations::v9_shim_layout::run_all(data, ops);
    EXPECT_FALSE(ops.legacy_shims_present(data));
    EXPECT_TRUE(fs::exists(data / "shims/npx"));
    EXPECT_EQ(profile_text(home / ".zshrc"), "\n" + kOpen + "\nexport PATH=\"" + (data / "shims").string() + ":" +
                                                 (data / "bin").string() + ":$PATH\"\n" + kClose + "\n");
}

} // namespace
} // namespace tolvex::shims
