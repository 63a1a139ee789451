// The log line of a failed tool install and the managed-copy preference.

#include "core/projects/runtime/start_support.hpp"
#include "support/io_threads.hpp"
#include "support/tmp_dir.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

namespace tolvex::projects {
namespace {

using frameworks::PackageManager;

TEST(ProjectStartSupport, InstallFailureIsLoggedWithoutProjectAndDroppedWhenTheQueueIsFull) {
    // One slot is the smallest queue that accepts the first line and has no room for the second.
    auto [tx, rx] = rt::channel<logs::LogEntry>(1);
    start_support::log_install_failure(tx, "shop", PackageManager::Pnpm, "registry down");
    // The queue is full now: the second line is lost, and the call returns.
    start_support::log_install_failure(tx, "shop", PackageManager::Pnpm, "again");
    auto entry = rx.try_recv();
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->message, "[toolchain] could not install pnpm for shop: registry down");
    EXPECT_EQ(entry->level, logs::LogLevel::Warn);
    EXPECT_EQ(entry->stream, logs::LogStream::Stderr);
    EXPECT_EQ(entry->origin, logs::LogOrigin::Tolvex);
    // The project's name appears only in the message text. The entry itself carries no project id,
    // so code that filters the log by id will not match this line.
    EXPECT_EQ(entry->project_id, std::nullopt);
    // An empty queue here shows that "again" was dropped for good, not held back until the first
    // entry was read.
    EXPECT_FALSE(rx.try_recv().has_value());
}

TEST(ProjectStartSupport, OnlyAVersionInstalledForAReasonIsPreferred) {
    // The preference carries the version passed as the third argument. The 8.15.0 in the reason is
    // what runs now and does not reach the result.
    EXPECT_EQ(start_support::preference_for({pm::ObeyReason::Kind::Running, "8.15.0"}, PackageManager::Pnpm, "9.1.0"),
              std::optional<toolchain::PreferredManaged>(toolchain::PreferredManaged{"pnpm", "9.1.0"}));
    // The reason's version text is empty here and a preference still comes back, so the kind of
    // reason decides and not its text.
    EXPECT_EQ(start_support::preference_for({pm::ObeyReason::Kind::CorepackShim, ""}, PackageManager::Yarn, "4.5.0"),
              std::optional<toolchain::PreferredManaged>(toolchain::PreferredManaged{"yarn", "4.5.0"}));
    // When the reason is that nothing is installed, there is no other copy to be preferred over,
    // and the result is empty although a version was passed.
    EXPECT_EQ(start_support::preference_for({pm::ObeyReason::Kind::NotInstalled, ""}, PackageManager::Pnpm, "9.1.0"),
              std::nullopt);
}

// Records the reports of a supply.
class RecordingProgress final : public ProgressReporter {
public:
    rt::Awaitable<void> report(std::string message) override {
        // Messages are kept in the order they arrive and pile up over several supplies, so a test
        // that looks at one later supply has to clear them first.
        messages.push_back(std::move(message));
        co_return;
    }
    std::vector<std::string> messages;
};

// An installer that resolves the wanted text itself (or refuses with a
// fixed text) and installs by creating the directory.
class FakeToolInstaller final : public ManagedToolInstaller {
public:
    // When set, resolve_version() answers with this text and a fixed code, and the supply ends
    // before install() is reached.
    std::optional<std::string> refusal;
    // One entry for each install() call, in order, which lets a test tell a fresh install from a
    // copy that was found.
    std::vector<std::filesystem::path> installed;

    rt::Awaitable<Result<std::string, ToolNotInstallable>> resolve_version(std::string, std::vector<std::string>,
                                                                           node::NodeVersion,
                                                                           pm::VersionWant want) override {
        if (refusal) {
            co_return Err(ToolNotInstallable{*refusal, "RegistryUnreachable"});
        }
        // The wanted text comes back unchanged: a declared "4.5.0" resolves to "4.5.0", and a want
        // of "latest" stays "latest", which is why that word shows up as an installed version in
        // the last test.
        co_return want.text;
    }
    // The answer comes from the disk and not from the installed list, so a directory made by one
    // supply is found by the next one in the same test.
    bool has_install(const std::filesystem::path& dir) const override { return std::filesystem::exists(dir); }
    rt::Awaitable<Result<void, ToolInstallError>> install(const node::InstalledNode&, std::map<std::string, std::string>,
                                                          std::string, std::string, std::filesystem::path dir,
                                                          ProgressReporter&) override {
        std::filesystem::create_directories(dir);
        installed.push_back(dir);
        co_return Result<void, ToolInstallError>{};
    }
};

// Supplies package managers to a project in a temporary tree. The directory is declared first
// because later members build their paths from it, and members are initialised in the order of
// declaration.
struct PackageManagerSupply : ::testing::Test {
    ::tolvex::test::TmpDir dir;
    node::InstalledNode node{node::NodeVersion{22, 0, 0}, dir / "node"};
    environment::ResolvedEnvironment env;
    settings::AppSettings app;
    // The fixture holds both ends: supply() hands out the sender, and a test reads the receiver
    // afterwards.
    std::pair<rt::Sender<logs::LogEntry>, rt::Receiver<logs::LogEntry>> log = rt::channel<logs::LogEntry>(16);
    std::filesystem::path data = dir / "data";
    std::optional<std::filesystem::path> home;
    Project project;
    RecordingProgress progress;
    FakeToolInstaller installer;

    void SetUp() override {
        std::filesystem::create_directories(dir / "node/bin");
        std::filesystem::create_directories(dir / "bin");
        std::filesystem::create_directories(dir / "app");
        std::filesystem::create_directories(data);
        // PATH names only the test's own bin directory. It stays empty until put_yarn_on_path()
        // fills it, so a manager installed on the machine does not change the outcome.
        env.daemon["PATH"] = (dir / "bin").string();
        project.id = Uuid::new_v4();
        project.name = "shop";
        project.path = dir / "app";
    }
    // The temporary stream is closed at the end of the statement, so the text is on disk before a
    // supply reads it.
    void write_manifest(const std::string& text) { std::ofstream(project.path / "package.json") << text; }
    // A yarn on PATH that reports `version`.
    void put_yarn_on_path(const std::string& version) {
        const auto path = dir / "bin/yarn";
        // Opening the stream truncates the file, so a second call replaces the earlier yarn. The
        // script names its shell by an absolute path and therefore does not depend on the narrow
        // PATH.
        std::ofstream(path) << "#!/bin/sh\necho " << version << "\n";
        ::chmod(path.c_str(), 0755);
    }
    // Runs one supply to its end and returns the outcome. The io_context is new for each call,
    // while the directories, the reporter, the installer and the log live in the fixture and carry
    // over from call to call.
    start_support::PmSupplyOutcome supply(bool install_default = false) {
        boost::asio::io_context io;
        ::tolvex::test::IoThreads runners(io, 1);
        return runners.run(start_support::supply_package_manager(
            start_support::PmSupplyInputs{project, node, env, app, log.first, data, home}, progress, installer,
            install_default));
    }
};

TEST_F(PackageManagerSupply, NpmProjectsAreSkippedWithoutAReport) {
    // Neither a packageManager field nor a lock file names another manager, so there is nothing to
    // supply.
    write_manifest(R"({"name":"shop"})");
    EXPECT_EQ(supply(), start_support::PmSupplyOutcome{start_support::PmSupplyOutcome::Skipped{}});
    EXPECT_TRUE(progress.messages.empty());
}

// Three supplies run on the same tree, and each depends on what the one before left on disk.
TEST_F(PackageManagerSupply, DeclaredYarnIsInstalledOnceAndPreferredOnlyOverAnotherVersion) {
    write_manifest(R"({"name":"shop","packageManager":"yarn@4.5.0"})");
    using Outcome = start_support::PmSupplyOutcome;
    EXPECT_EQ(supply(), (Outcome{Outcome::Installed{"4.5.0", std::nullopt, PackageManager::Yarn}}));
    EXPECT_EQ(progress.messages,
              (std::vector<std::string>{"Resolving yarn from the npm registry...", "Installing yarn 4.5.0..."}));
    ASSERT_EQ(installer.installed.size(), 1U);
    // The path is built from the runtime's version, the tool and the tool's version, so another
    // Node version would get a yarn of its own.
    EXPECT_EQ(installer.installed[0], data / "tools/node/v22.0.0/yarn/4.5.0");

    // A yarn 1 on PATH: the managed 4.5.0 is there now and is preferred.
    put_yarn_on_path("1.22.22");
    progress.messages.clear();
    EXPECT_EQ(supply(), (Outcome{Outcome::AlreadyInstalled{toolchain::PreferredManaged{"yarn", "4.5.0"}}}));
    // The version is resolved even though the copy exists, because the version is part of the
    // directory to look for. Only the second message, the one about installing, is gone.
    EXPECT_EQ(progress.messages, (std::vector<std::string>{"Resolving yarn from the npm registry..."}));
    EXPECT_EQ(installer.installed.size(), 1U);

    // The declared version on PATH: nothing to supply.
    put_yarn_on_path("4.5.0");
    // The managed 4.5.0 is still on disk, but the yarn on PATH already has the declared version,
    // so no preference is returned.
    EXPECT_EQ(supply(), Outcome{Outcome::Skipped{}});
}

TEST_F(PackageManagerSupply, UnresolvableVersionFailsWithTheLoggedText) {
    write_manifest(R"({"name":"shop","packageManager":"pnpm@9.1.0"})");
    installer.refusal = "Tolvex could not reach the npm registry";
    using Outcome = start_support::PmSupplyOutcome;
    EXPECT_EQ(supply(), Outcome{Outcome::Failed{"Tolvex could not reach the npm registry"}});
    auto entry = log.second.try_recv();
    ASSERT_TRUE(entry.has_value());
    // The text in the outcome and the text in the log are the same. The log line only adds the
    // prefix with the tool and the project.
    EXPECT_EQ(entry->message, "[toolchain] could not install pnpm for shop: Tolvex could not reach the npm registry");
    EXPECT_TRUE(installer.installed.empty());
}

TEST_F(PackageManagerSupply, MissingManagerWithoutDeclarationIsInstalledOnlyWhenAsked) {
    write_manifest(R"({"name":"shop"})");
    // The lock file alone points to pnpm. The manifest declares no manager and so gives no version
    // to ask for.
    std::ofstream(project.path / "pnpm-lock.yaml") << "lockfileVersion: '9.0'\n";
    using Outcome = start_support::PmSupplyOutcome;
    EXPECT_EQ(supply(false), Outcome{Outcome::Skipped{}});
    // The same project is now supplied because install_default is true. With no declared version
    // the want is "latest", which the fake installer returns as it is.
    EXPECT_EQ(supply(true), (Outcome{Outcome::Installed{"latest", std::nullopt, PackageManager::Pnpm}}));
}

} // namespace
} // namespace tolvex::projects
