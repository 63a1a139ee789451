/*
 * Checks which shell, home and PATH are taken from a resolved environment, then installs, queries
 * and removes shims in temporary homes. Two environments are kept apart: the one handed to
 * boot_with, which installation follows, and the test process's own, set through ScopedEnv, which
 * removal follows. Profile files are read back to see whether they mention the shim directory
 * below data_.
 */
#include "core/app/system_shims.hpp"

#include "app_test_util.hpp"
#include "core/base/utf8.hpp"
#include "core/environment/records.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"

#include <gtest/gtest.h>

namespace tolvex::app {
namespace {

namespace fs = std::filesystem;

TEST(SystemShimFacts, ShellFromTheCaptureThenTheDaemon) {
    struct Case {
        environment::VarMap captured;
        environment::VarMap daemon;
        const char* expected;
    };
    // A captured SHELL wins over the daemon's; with neither, the shell is an empty string and not
    // a failure.
    const Case cases[] = {
        {{{"SHELL", "/bin/zsh"}}, {{"SHELL", "/bin/bash"}}, "/bin/zsh"},
        {{}, {{"SHELL", "/bin/bash"}}, "/bin/bash"},
        {{}, {}, ""},
    };
    for (const auto& c : cases) {
        environment::ResolvedEnvironment env;
        env.captured = c.captured;
        env.daemon = c.daemon;
        // HOME and PATH are given on the daemon side alone. In the first case SHELL comes from the
        // capture and these two from the daemon, so the fallback is decided for each variable and
        // not for the whole environment.
        env.daemon["HOME"] = "/home/u";
        env.daemon["PATH"] = "/opt/one/bin:/opt/two/bin";
        const shims::ShellFacts facts = login_shell_facts(env);
        EXPECT_EQ(facts.shell, c.expected);
        EXPECT_EQ(facts.home, fs::path("/home/u"));
        EXPECT_EQ(facts.path.render(), "/opt/one/bin:/opt/two/bin");
    }
}

class SystemShims : public test::BootedApp {
protected:
    // Boots with a daemon environment of exactly `vars` (no login shell).
    Tolvex boot_with(environment::VarMap vars) {
        auto opts = options();
        // The provider holds its own copy of `vars`, since it is stored in the options and must
        // not refer to this call's parameter.
        opts.environment->daemon_environment_provider = [vars] { return vars; };
        auto booted = boot_now(std::move(opts));
        if (!booted) {
            ADD_FAILURE() << booted.error().display();
            // Without a booted application there is nothing to return, and the ASSERT macros
            // cannot be used in a function that returns a value.
            throw std::runtime_error("boot failed");
        }
        return std::move(*booted);
    }
};

TEST_F(SystemShims, InstallNeedsTheLoginHome) {
    auto tolvex = boot_with({{"PATH", "/usr/bin:/bin"}, {"SHELL", "/bin/bash"}});
    auto installed = install_system_shims(tolvex);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().kind(), AppError::Kind::Shim);
    EXPECT_EQ(installed.error().display(), "shim error: could not determine home directory");
    // The status still answers without a home.
    EXPECT_FALSE(system_shim_status(tolvex).profile_configured);
    stop(tolvex);
}

TEST_F(SystemShims, InstallFollowsTheLoginShellAndRemoveUndoesIt) {
    const fs::path home = tmp_ / "home";
    fs::create_directories(home);
    // The daemon's own process knows nothing of this home or shell.
    test::ScopedEnv own_home("HOME", (tmp_ / "elsewhere").string());
    test::ScopedEnv own_shell("SHELL", std::nullopt);
    auto tolvex = boot_with({{"PATH", "/usr/bin:/bin"}, {"HOME", home.string()}, {"SHELL", "/bin/bash"}});

    EXPECT_FALSE(system_shim_status(tolvex).shims_installed);
    auto installed = install_system_shims(tolvex);
    ASSERT_TRUE(installed) << installed.error().display();
    // The home starts out empty, so missing profiles are created. The order counts in this
    // comparison, and .zshenv is expected although the login shell is bash.
    EXPECT_EQ(installed->profiles_written,
              (std::vector<fs::path>{home / ".profile", home / ".bashrc", home / ".zshenv"}));
    for (const fs::path& profile : installed->profiles_written) {
        EXPECT_NE(test::read_text(profile).find(lossy_path(data_ / "shims")), std::string::npos) << profile;
    }
    const shims::ShimStatus status = system_shim_status(tolvex);
    EXPECT_TRUE(status.shims_installed);
    EXPECT_TRUE(status.profile_configured);

    // Removal finds the profile through the user's own HOME and SHELL.
    {
        // Outside this block HOME is "elsewhere" and SHELL is unset, which would not lead removal
        // to the files just written.
        test::ScopedEnv user_home("HOME", home.string());
        test::ScopedEnv user_shell("SHELL", "/bin/bash");
        ASSERT_TRUE(remove_system_shims(tolvex));
    }
    EXPECT_FALSE(system_shim_status(tolvex).shims_installed);
    for (const fs::path& profile : installed->profiles_written) {
        EXPECT_EQ(test::read_text(profile).find(lossy_path(data_ / "shims")), std::string::npos) << profile;
    }
    stop(tolvex);
}

TEST_F(SystemShims, RemoveSucceedsWithoutAProfile) {
    const fs::path home = tmp_ / "empty-home";
    fs::create_directories(home);
    test::ScopedEnv own_home("HOME", home.string());
    test::ScopedEnv own_shell("SHELL", "/bin/zsh");
    auto tolvex = boot_with({{"PATH", "/usr/bin:/bin"}, {"HOME", home.string()}});
    EXPECT_TRUE(remove_system_shims(tolvex));
    // Removal must not create a profile merely to find nothing in it.
    EXPECT_TRUE(fs::is_empty(home));
    {
        // Unlike installation, removal succeeds even with no home to look in. The outer HOME comes
        // back when this block ends.
        test::ScopedEnv no_home("HOME", std::nullopt);
        EXPECT_TRUE(remove_system_shims(tolvex));
    }
    stop(tolvex);
}

} // namespace
} // namespace tolvex::app
