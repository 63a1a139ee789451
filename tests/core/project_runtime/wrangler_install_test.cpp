// A Wrangler of one version for one runtime: found where it is, or
// installed into the runtime's tool tree through the managed installer.

#include "core/projects/runtime/wrangler_install.hpp"
#include "support/io_threads.hpp"
#include "support/tmp_dir.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <fstream>

namespace tolvex::projects {
namespace {

// Lays out the one file by which an installation is recognised in these tests,
// node_modules/.bin/wrangler below the given directory. The script is looked for but not run, so
// it gets no execute permission.
void place_wrangler_launcher(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir / "node_modules/.bin");
    std::ofstream(dir / "node_modules/.bin/wrangler") << "#!/bin/sh\n";
}

// Refuses, fails like npm, or installs by placing the launcher.
class ScriptedWranglerInstaller final : public ManagedToolInstaller {
public:
    // Answered by resolve_version(), so a refusal ends the attempt before install() is called.
    std::optional<ToolNotInstallable> refusal;
    // Answered by install(), after the version has been resolved.
    std::optional<ToolInstallError> failure;
    bool place_launcher = true;
    // Counts the questions to the registry, refused ones included. A count of zero proves that a
    // copy was found without asking.
    int resolves = 0;

    rt::Awaitable<Result<std::string, ToolNotInstallable>> resolve_version(std::string, std::vector<std::string>,
                                                                           node::NodeVersion,
                                                                           pm::VersionWant want) override {
        ++resolves;
        if (refusal) {
            co_return Err(*refusal);
        }
        co_return want.text;
    }
    // The fake never claims to have a copy, so a version that is found must have been found by its
    // files on disk.
    bool has_install(const std::filesystem::path&) const override { return false; }
    rt::Awaitable<Result<void, ToolInstallError>> install(const node::InstalledNode&, std::map<std::string, std::string>,
                                                          std::string, std::string, std::filesystem::path dir,
                                                          ProgressReporter&) override {
        // A failure returns before anything is created, so a failed case leaves no directory
        // behind for the next case, which asks for the same version.
        if (failure) {
            co_return Err(*failure);
        }
        if (place_launcher) {
            place_wrangler_launcher(dir);
        } else {
            // The installer reports success here but leaves a directory without a launcher, which
            // the caller has to notice by itself.
            std::filesystem::create_directories(dir);
        }
        co_return Result<void, ToolInstallError>{};
    }
};

struct ManagedWranglerInstall : ::testing::Test {
    ::tolvex::test::TmpDir dir;
    node::InstalledNode runtime{node::NodeVersion{22, 0, 0}, dir / "runtimes/v22.0.0"};
    environment::ResolvedEnvironment env;
    ScriptedWranglerInstaller installer;

    Result<wrangler::WranglerInstallation, wrangler::WranglerError> install(const std::string& version) {
        // Each call builds a new manager over the same two directories, so what one call knows
        // about another comes from the disk. The first directory holds the older layout, the
        // second the tool trees of the runtimes.
        auto manager = wrangler::WranglerManager::create(dir / "data/wrangler", dir / "data/tools/node");
        // An ASSERT macro returns without a value and cannot be used in a function that returns a
        // result, so this check is an EXPECT.
        EXPECT_TRUE(manager.has_value());
        boost::asio::io_context io;
        ::tolvex::test::IoThreads runners(io, 1);
        return runners.run(start_support::install_managed_wrangler(*manager, version, runtime, env, installer));
    }
};

TEST_F(ManagedWranglerInstall, ValidCopiesAreUsedWithoutTheRegistry) {
    const auto own = dir / "data/tools/node/v22.0.0/wrangler/4.173.1";
    place_wrangler_launcher(own);
    auto found = install("4.173.1");
    ASSERT_TRUE(found.has_value()) << found.error().display();
    EXPECT_EQ(found->path, own);

    // The older layout has a "v" before the version and no level for the runtime: v4.100.0 here,
    // against v22.0.0/wrangler/4.173.1 in the tool tree.
    place_wrangler_launcher(dir / "data/wrangler/v4.100.0");
    auto legacy = install("4.100.0");
    ASSERT_TRUE(legacy.has_value()) << legacy.error().display();
    EXPECT_EQ(legacy->path, dir / "data/wrangler/v4.100.0");
    // The count covers both lookups above, since the installer belongs to the fixture.
    EXPECT_EQ(installer.resolves, 0);
}

TEST_F(ManagedWranglerInstall, MissingVersionIsInstalledIntoTheRuntimesTreeOrFailsWithWhy) {
    auto installed = install("4.173.1");
    ASSERT_TRUE(installed.has_value()) << installed.error().display();
    EXPECT_EQ(installed->path, dir / "data/tools/node/v22.0.0/wrangler/4.173.1");
    EXPECT_EQ(installed->version, "4.173.1");

    struct Case {
        const char* what;
        std::optional<ToolNotInstallable> refusal;
        std::optional<ToolInstallError> failure;
        bool place_launcher;
        std::string display;
    };
    // A refusal is shown by its code and not by its sentence. An npm failure with an exit code
    // reads "exited with 1: boom", and one without a code reads "failed: killed". In the last case
    // the install succeeds, and the error names the launcher path that is missing.
    const Case cases[] = {
        {"unreachable", ToolNotInstallable{"Tolvex could not reach the npm registry", "RegistryUnreachable"}, std::nullopt,
         true, "failed to install wrangler: wrangler 4.119.0 is not installable: RegistryUnreachable"},
        {"npm exit 1", std::nullopt, ToolInstallError{"npm failed", true, 1, "boom"}, true,
         "failed to install wrangler: npm install exited with 1: boom"},
        {"npm without code", std::nullopt, ToolInstallError{"npm failed", true, std::nullopt, "killed"}, true,
         "failed to install wrangler: npm install failed: killed"},
        {"nothing runnable", std::nullopt, std::nullopt, false,
         "wrangler entry point not found at: " +
             (dir / "data/tools/node/v22.0.0/wrangler/4.119.0/node_modules/.bin/wrangler").string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // All three settings are written in every round because the installer is shared; otherwise
        // the refusal of the first case would hide the failures after it.
        installer.refusal = c.refusal;
        installer.failure = c.failure;
        installer.place_launcher = c.place_launcher;
        // This version differs from the 4.173.1 installed above. That one would be found on disk,
        // and the scripted failures would never be reached.
        auto failed = install("4.119.0");
        ASSERT_FALSE(failed.has_value());
        EXPECT_EQ(failed.error().display(), c.display);
    }
}

} // namespace
} // namespace tolvex::projects
