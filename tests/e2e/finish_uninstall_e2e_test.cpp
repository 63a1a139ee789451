// `tolvex _finish-uninstall` through the built program, as the desktop
// application starts it after quitting: a temporary HOME and machine root,
// stand-in `systemctl`, `pgrep` and a recording `sudo` first on the PATH. It
// says nothing on its terminal; the uninstall log and marker carry the result.

#include "core/platform/instructions.hpp"
#include "e2e_fixture.hpp"

#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace tolvex::e2e {
namespace {

void put(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

class FinishUninstallE2e : public DaemonE2e {
protected:
    void SetUp() override {
        DaemonE2e::SetUp();
        sys_ = root_ / "sys";
        home_ = root_ / "home";
        logs_ = home_ / ".local/state/tolvex/logs";
        // No helper unit (the stand-in systemctl fails every call) and no
        // helper process; sudo must never be reached.
        put(root_ / "bin" / "pgrep", "#!/bin/sh\nexit 1\n");
        put(root_ / "bin" / "sudo", "#!/bin/sh\necho \"sudo $*\" >> " + (root_ / "sudo.log").string() + "\nexit 1\n");
        fs::permissions(root_ / "bin" / "pgrep", fs::perms::owner_all);
        fs::permissions(root_ / "bin" / "sudo", fs::perms::owner_all);
        // What an installation leaves: a data directory, the application
        // tree, and a root in the system store that only the privileged
        // helper may take away.
        put(data_ / "config.json", R"({"schema_version": 1, "data": {"tld": "test"}})");
        put(data_ / "shims" / "node", "#!/bin/sh\n# tolvex-shim\n");
        put(sys_ / "opt/tolvex/resources/bin/tolvex", "app");
        put(sys_ / "usr/local/share/ca-certificates/tolvex/tolvex-local-ca-1.crt", "pem");
    }
    Ran finish(std::vector<std::string> args) {
        args.insert(args.begin(), "_finish-uninstall");
        return tolvex(on_data(std::move(args)), {}, {}, sys_);
    }
    nlohmann::json marker() const { return nlohmann::json::parse(slurp(logs_ / "last-uninstall.json")); }
    std::string log() const { return slurp(logs_ / "uninstall.log"); }

    fs::path sys_;
    fs::path home_;
    fs::path logs_;
};

TEST_F(FinishUninstallE2e, WithoutHomeItFailsBeforeLoggingAnything) {
    RunOptions options;
    options.env = {{"PATH", (root_ / "bin").string() + ":/usr/bin:/bin"}, {"TMPDIR", root_.string()}};
    options.machine_root = sys_;
    for (const std::string home : {"", "unset"}) {
        if (home.empty()) {
            options.env["HOME"] = "";
        } else {
            options.env.erase("HOME");
        }
        const Ran ran =
            cli::testing::run_tolvex(on_data({"_finish-uninstall", "--helper-handoff", "absent"}), options);
        EXPECT_EQ(ran.status, 1) << home;
        EXPECT_EQ(ran.err, "Error: HOME is not set — refusing to finish a destructive removal.\n") << home;
        EXPECT_EQ(ran.out, "");
    }
    EXPECT_FALSE(fs::exists(root_ / "Tolvex")) << "no log or marker in the temporary directory";
    EXPECT_FALSE(fs::exists(home_ / ".local"));
    EXPECT_TRUE(fs::exists(data_ / "config.json"));
}

// The application unregistered the helper and exited before this started:
// everything goes, the log and marker directory with it, and the items the
// helper removes are left to it.
TEST_F(FinishUninstallE2e, ACompleteRemovalTakesTheMarkerDirectoryWithIt) {
    // The system tree on a file system of its own, apart from the home's.
    test::PrivateTmpfs opt((sys_ / "opt").string());
    ASSERT_TRUE(opt.ok()) << "needs root";
    put(sys_ / "opt/tolvex/resources/bin/tolvex", "app");
    pid_t gone = -1;
    char arg0[] = "/bin/true";
    char* argv[] = {arg0, nullptr};
    ASSERT_EQ(::posix_spawn(&gone, arg0, nullptr, nullptr, argv, environ), 0);
    ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);

    const auto started = std::chrono::steady_clock::now();
    const Ran ran = finish({"--await-pid", std::to_string(gone), "--helper-handoff", "confirmed"});
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s) << "an exited process is not waited for";
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.out, "") << "everything goes to the log";
    EXPECT_EQ(ran.err, "");

    EXPECT_FALSE(fs::exists(data_));
    EXPECT_FALSE(fs::exists(sys_ / "opt/tolvex"));
    EXPECT_FALSE(fs::exists(home_ / ".local/share/Trash")) << "the system tree is removed, not put in the trash";
    EXPECT_FALSE(fs::exists(home_ / ".local/state/tolvex")) << "no finished marker is written into a removed directory";
    EXPECT_TRUE(fs::exists(sys_ / "usr/local/share/ca-certificates/tolvex/tolvex-local-ca-1.crt"));
    EXPECT_FALSE(fs::exists(root_ / "sudo.log")) << slurp(root_ / "sudo.log");
}

// The application could not unregister the helper: nothing gated on it is
// touched, the data directory is kept as asked, and the marker tells the
// application why it has to retry.
TEST_F(FinishUninstallE2e, AHelperTheAppCouldNotUnregisterKeepsTheAppForARetry) {
    const Ran ran = finish({"--keep-data", "--helper-handoff", "failed"});
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.out, "");

    const std::string reason(platform::instructions().uninstall_helper_kept);
    const auto doc = marker();
    EXPECT_EQ(doc["outcome"], nlohmann::json({{"kind", "kept_for_retry"}, {"reason", reason}}));
    EXPECT_EQ(doc["keptData"], true);
    EXPECT_FALSE(doc["finishedAt"].is_null());
    EXPECT_EQ(doc["logPath"], (logs_ / "uninstall.log").string());

    const std::string text = log();
    EXPECT_NE(text.find("] finish-uninstall: data_dir=" + data_.string() +
                        " mode=KeepData handoff=Failed await_pid=none\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("    the app could not unregister the privileged helper\n"), std::string::npos);
    EXPECT_NE(text.find("programs (/opt/tolvex)  (kept — the privileged helper is still registered)"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("] outcome: KeptForRetry { reason: \"" + reason + "\" }\n"), std::string::npos) << text;
    EXPECT_NE(text.find("] relaunch skipped: no desktop application on this platform\n"), std::string::npos);

    EXPECT_TRUE(fs::exists(sys_ / "opt/tolvex/resources/bin/tolvex"));
    EXPECT_TRUE(fs::exists(data_ / "config.json"));
    EXPECT_FALSE(fs::exists(data_ / "shims")) << "the shims go either way";
    EXPECT_FALSE(fs::exists(root_ / "sudo.log"));
}

// The helper is gone but the application tree cannot be removed (its file
// system is read-only here, as a root-owned tree is to its user) and no
// administrator access is asked for: the tree stays, the marker names it,
// and nothing of it goes into the user's trash.
TEST_F(FinishUninstallE2e, AnAppTreeThatCannotBeRemovedIsNamedInTheMarker) {
    test::PrivateTmpfs opt((sys_ / "opt").string());
    ASSERT_TRUE(opt.ok()) << "needs root";
    put(sys_ / "opt/tolvex/resources/bin/tolvex", "app");
    ASSERT_TRUE(opt.make_read_only());
    const Ran ran = finish({"--helper-handoff", "absent"});
    EXPECT_EQ(ran.status, 0) << ran.err;

    const auto doc = marker();
    EXPECT_EQ(doc["outcome"],
              nlohmann::json({{"kind", "kept_for_retry"},
                              {"reason", "/opt/tolvex could not be removed. Run `sudo rm -rf /opt/tolvex` to finish "
                                         "removing Tolvex."}}));
    EXPECT_EQ(doc["keptData"], false);
    const std::string text = log();
    EXPECT_NE(text.find("mode=Everything handoff=Absent await_pid=none\n"), std::string::npos) << text;
    EXPECT_NE(text.find("(needs root — couldn't remove it ("), std::string::npos) << text;
    EXPECT_NE(text.find("), and it is root-owned; a later run from a terminal finishes it)"), std::string::npos)
        << text;
    EXPECT_TRUE(fs::exists(sys_ / "opt/tolvex/resources/bin/tolvex"));
    EXPECT_FALSE(fs::exists(home_ / ".local/share/Trash"));
    EXPECT_FALSE(fs::exists(data_));
    EXPECT_FALSE(fs::exists(root_ / "sudo.log"));
}

// A log that cannot be opened (a directory holds its name) leaves the
// output where it was; the removal still runs.
TEST_F(FinishUninstallE2e, WithoutALogTheRemovalStillRuns) {
    fs::create_directories(logs_ / "uninstall.log");
    const Ran ran = finish({"--helper-handoff", "absent"});
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_NE(ran.out.find("  ✓ data directory\n"), std::string::npos) << ran.out;
    EXPECT_FALSE(fs::exists(data_));
    EXPECT_FALSE(fs::exists(sys_ / "opt/tolvex"));
}

// A data directory that is the home directory would have its items taken
// from the home directory: nothing is removed, as `tolvex uninstall` refuses.
TEST_F(FinishUninstallE2e, AHomeDataDirectoryRemovesNothing) {
    put(home_ / "config.json", "{}");
    put(home_ / "shims" / "mine", "the user's own");
    const Ran ran =
        tolvex({"--data-dir", home_.string(), "_finish-uninstall", "--helper-handoff", "absent"}, {}, {}, sys_);
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_NE(log().find("] refusing to remove " + home_.string() +
                         ": it does not look like a Tolvex data directory — removing nothing. The in-progress marker "
                         "stands as the report.\n"),
              std::string::npos)
        << log();
    EXPECT_TRUE(marker()["outcome"].is_null());
    EXPECT_TRUE(fs::exists(home_ / "shims" / "mine"));
    EXPECT_TRUE(fs::exists(sys_ / "opt/tolvex"));
}

} // namespace
} // namespace tolvex::e2e
