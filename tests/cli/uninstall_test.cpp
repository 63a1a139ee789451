// The uninstall's pieces against a temporary HOME and a temporary machine
// root (the built program sees it in a private mount namespace): the inventory, the helper conclusions and closing lines, the removal
// of each kind of item, the orphan clean-up, and the removal run.

#include "cli/commands/uninstall/discovery.hpp"
#include "cli/commands/uninstall/helper.hpp"
#include "cli/commands/uninstall/inventory.hpp"
#include "cli/commands/uninstall/removal.hpp"
#include "cli/commands/uninstall/uninstall.hpp"
#include "core/certs/rebuild_lock.hpp"
#include "core/daemon/daemon_test_util.hpp"
#include "core/helper_protocol/wire.hpp"
#include "mem_stream.hpp"
#include "run_tolvex.hpp"
#include "support/scoped_env.hpp"
#include "support/tmp_dir.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX has the program declare this itself. posix_spawn gets it below, so that the child inherits
// the test's environment.
extern char** environ;

namespace tolvex::commands::uninstall {
namespace {

namespace fs = std::filesystem;
using namespace inventory;
using helper::HelperState;
using helper::RegisteredCase;
using removal::ClearanceRoute;
using removal::HelperClearance;
using removal::SettledProbes;

// Makes the missing parents and replaces a file that is there. The stream is a temporary, closed
// at the end of its statement, so the text is on disk before the next line runs.
void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// Tolvex's project registry: what marks a data directory as Tolvex's.
const std::string kProjectsDoc = R"({"schema_version": 1, "data": {"projects": []}})";

// The views refer to the artifacts' labels, so the artifacts must be kept while the result is in
// use.
std::vector<std::string_view> labels(const std::vector<Artifact>& items) {
    std::vector<std::string_view> out;
    for (const Artifact& a : items) {
        out.push_back(a.label);
    }
    return out;
}

// A temporary machine: HOME, a data directory in it, and a root for the
// machine-wide places. Commands given to the runner are recorded; "sudo" is
// dropped and the rest really runs, as a sudo that says yes would.
class UninstallMachine : public ::testing::Test {
protected:
    // Root and home lie side by side in one temporary directory, so a removal in one does not
    // reach the other. The data directory starts empty, without any of the documents that mark it
    // as Tolvex's; a test that wants it removed writes projects.json first.
    UninstallMachine() {
        places_.root = tmp_ / "root";
        places_.home = tmp_ / "home";
        data_ = places_.home / ".tolvex";
        fs::create_directories(places_.root);
        fs::create_directories(data_);
    }
    RemovalContext context(Sudo& sudo) {
        // Resolved anew at each call, so a test may replace the data directory by a link between
        // two removals. The runner captures this fixture and must not outlive it.
        return RemovalContext{ResolvedPath::resolve(data_), places_, &sudo, [this](const std::vector<std::string>& argv) {
                                  // Recorded before it runs, and with its "sudo", so a command
                                  // that fails is in the list too.
                                  ran_.push_back(argv);
                                  std::vector<std::string> rest(argv.begin() + (argv[0] == "sudo" ? 1 : 0), argv.end());
                                  // These two would act on the real machine's certificates and
                                  // services. They are answered with success and not run.
                                  if (rest == certs::locked_ca_rebuild() || rest[0] == "systemctl") {
                                      return true;
                                  }
                                  return run_quiet(rest);
                              },
                              std::nullopt, false, {}};
    }
    // Sudo asks this callback whether access can be had. The counter tells a test how often it was
    // asked, and the string is the command that the advice to re-run names.
    Sudo yes_sudo() {
        return Sudo([this] { ++probes_; return true; }, std::string("tolvex uninstall"));
    }
    Sudo refused_sudo() {
        return Sudo([this] { ++probes_; return false; }, std::string("tolvex uninstall"));
    }
    // Builds a new context for each removal, while the Sudo is the caller's: the answer it
    // remembers carries over from one artifact to the next.
    Outcome remove(const Artifact& artifact, Sudo& sudo) {
        RemovalContext ctx = context(sudo);
        return remove_artifact(artifact, ctx);
    }

    test::TmpDir tmp_;
    Places places_;
    fs::path data_;
    // Argument lists in the order they were run; a test clears it when it needs a fresh start.
    std::vector<std::vector<std::string>> ran_;
    int probes_ = 0;
};

// The paths /r, /h and /xc need not exist: the list is worked out from the places and the mode.
TEST(UninstallInventory, OrderAndLabelsByMode) {
    Places places;
    places.root = "/r";
    places.home = "/h";
    places.xdg_cache_home = "/xc";
    const std::vector<std::string_view> head{"CLI copy (data dir)", "CA certificate (system certificate store)",
                                             "CA certificate (browsers' databases; ~/.pki/nssdb and the "
                                             "profiles themselves stay)",
                                             "login agent (tolvex-daemon.service)", "DNS resolver files",
                                             "shell profile block"};
    // Nothing of the desktop platform's own folders is listed here.
    const std::vector<std::string_view> tail{"data files (~/.local/share/tolvex)", "caches (/xc/tolvex)"};
    // Both modes share the six entries in front and the two behind. Only the middle differs.
    auto expect = [&](std::vector<std::string_view> middle) {
        std::vector<std::string_view> all = head;
        all.insert(all.end(), middle.begin(), middle.end());
        all.insert(all.end(), tail.begin(), tail.end());
        return all;
    };
    // With the data kept, three entries take Tolvex's programs out of the data directory one by
    // one; otherwise a single entry takes the directory as a whole.
    const auto keep = build_inventory("/h/.tolvex", places, RemovalMode::KeepData);
    EXPECT_EQ(labels(keep), expect({"exec shims", "alias shims + CLI copy", "shim fallback script"}));
    const auto all = build_inventory("/h/.tolvex", places, RemovalMode::Everything);
    EXPECT_EQ(labels(all), expect({"data directory"}));
    // Six shared entries fill 0 to 5, so the data directory is 6 and the two behind it are 7 and
    // 8. The cache follows xdg_cache_home, which is set, and the data files fall back to a path in
    // the home.
    EXPECT_EQ(all[6].target, ArtifactTarget(PathTarget{"/h/.tolvex"}));
    EXPECT_EQ(all[7].target, ArtifactTarget(PathTarget{"/h/.local/share/tolvex"}));
    EXPECT_EQ(all[8].target, ArtifactTarget(PathTarget{"/xc/tolvex"}));
    // Entry 1 is the system's certificate store and 4 the resolver files: both belong to the
    // machine, not to the user.
    EXPECT_TRUE(all[1].privileged && all[4].privileged);
    // The browsers' databases and the login agent are the user's own.
    EXPECT_EQ(all[2].target, ArtifactTarget(BrowserTrust{}));
    EXPECT_EQ(all[3].target, ArtifactTarget(LoginAgent{}));
    EXPECT_FALSE(all[2].privileged || all[3].privileged);

    // These wait until the helper is gone; the run with a helper that stays, further down, shows
    // them kept.
    const auto gated = gated_artifacts(places);
    // Then what the system install added besides the application tree.
    EXPECT_EQ(labels(gated), (std::vector<std::string_view>{"settings (~/.config/tolvex)", "CLI symlink (/usr/local/bin)",
                                                             "installed CLI (/usr/local/lib/tolvex)",
                                                             "helper socket unit", "helper service unit",
                                                             "login agent unit", "helper logs",
                                                             "helper socket directory", "tolvex group"}));
    // The root, /r, goes in front of each machine path, which is what lets the other tests work on
    // a temporary machine.
    EXPECT_EQ(gated[1].target, ArtifactTarget(CliSymlink{"/r/usr/local/bin/tolvex"}));
    EXPECT_EQ(gated[2].target, ArtifactTarget(PathTarget{"/r/usr/local/lib/tolvex"}));
    EXPECT_EQ(gated[3].target, ArtifactTarget(PathTarget{"/r/etc/systemd/system/tolvex-helper.socket"}));
    EXPECT_EQ(gated[4].target, ArtifactTarget(PathTarget{"/r/etc/systemd/system/tolvex-helper.service"}));
    EXPECT_EQ(gated[5].target, ArtifactTarget(PathTarget{"/r/usr/lib/systemd/user/tolvex-daemon.service"}));
    EXPECT_EQ(gated[6].target, ArtifactTarget(PathTarget{"/r/var/log/tolvex"}));
    EXPECT_EQ(gated[7].target, ArtifactTarget(PathTarget{"/r/run/tolvex"}));
    EXPECT_EQ(gated[8].target, ArtifactTarget(SystemGroup{"tolvex"}));
    // The settings lie in the user's home, so they are the one entry here that needs no
    // administrator access.
    for (const auto& artifact : gated) {
        EXPECT_EQ(artifact.privileged, !artifact.label.starts_with("settings ("))
            << artifact.label;
    }
}

TEST(UninstallInventory, WhichLinkTargetsAreTolvexs) {
    Places places;
    places.root = "/";
    struct Case {
        const char* target;
        bool owned;
    } cases[] = {
        {"/home/u/.tolvex/bin/tolvex", true},
        {"/home/u/.tolvex", true},
        {"/home/u/.tolvex-other/bin/tolvex", false},
        {"/usr/local/lib/tolvex/bin/tolvex", true},
        {"/opt/tolvex/resources/bin/tolvex", true},
        {"/Volumes/x/Tolvex.app/Contents/Resources/bin/tolvex", true},
        {"/usr/bin/env", false},
        {"/opt/tolvex-old/bin/tolvex", false},
    };
    // Paths are compared by whole components: "/home/u/.tolvex-other" and "/opt/tolvex-old" begin
    // with the same letters as an owned directory and are still not owned. The data directory
    // itself counts, as does an application bundle on another volume.
    for (const Case& c : cases) {
        EXPECT_EQ(dest_is_tolvex_owned(c.target, "/home/u/.tolvex", places), c.owned) << c.target;
    }
    // A slash at the end makes no difference, but a directory inside the install is not the
    // install.
    EXPECT_TRUE(discovery::is_standard_install_location("/opt/tolvex/", places));
    EXPECT_FALSE(discovery::is_standard_install_location("/opt/tolvex/resources", places));
}

// The function only combines its two arguments, so the table needs no helper. Rows 2 to 4 share a
// finished teardown: quiet probes give cleared(false), {false, true} gives cleared(true), and
// {true, false} means still registered. Rows 9 and 10 carry the same problem and differ in the
// second field alone, which turns "not registered" into "application kept".
TEST(UninstallHelper, ConclusionsFromClearanceAndProbes) {
    struct Case {
        HelperClearance clearance;
        SettledProbes probes;
        HelperState state;
    } cases[] = {
        {{std::nullopt, false, false, ClearanceRoute::Absent, false}, {}, HelperState::not_registered()},
        {{std::nullopt, false, true, ClearanceRoute::Absent, false},
         {false, true},
         HelperState::still_registered(RegisteredCase::NoClearer)},
        {{Outcome::done(), true, false, ClearanceRoute::LaunchctlTeardown, true}, {}, HelperState::cleared(false)},
        {{Outcome::done(), true, true, ClearanceRoute::LaunchctlTeardown, true},
         {false, true},
         HelperState::cleared(true)},
        {{Outcome::done(), true, false, ClearanceRoute::LaunchctlTeardown, true},
         {true, false},
         HelperState::still_registered(RegisteredCase::JobStopped)},
        {{std::nullopt, true, false, ClearanceRoute::LaunchctlTeardown, false},
         {},
         HelperState::still_registered(RegisteredCase::NotStopped)},
        {{std::nullopt, true, true, ClearanceRoute::App, true}, {true, false},
         HelperState::still_registered(RegisteredCase::AppKept)},
        {{std::nullopt, true, true, ClearanceRoute::App, true}, {}, HelperState::cleared(false)},
        {{std::nullopt, false, false, ClearanceRoute::App, true}, {}, HelperState::not_registered()},
        {{Outcome::problem("x", IncompleteReason::Other), false, false, ClearanceRoute::App, false},
         {},
         HelperState::not_registered()},
        {{Outcome::problem("x", IncompleteReason::Other), true, false, ClearanceRoute::App, false},
         {},
         HelperState::still_registered(RegisteredCase::AppKept)},
    };
    // The rows have no names, so a failure is told by its number, counted from 0.
    int i = 0;
    for (const Case& c : cases) {
        EXPECT_EQ(removal::conclude(c.clearance, c.probes), c.state) << "case " << i;
        ++i;
    }
}

TEST(UninstallHelper, ResolutionsAndClosingLines) {
    // The state is turned into three things: whether the helper is cleared, the outcome to print
    // for its step, and the lines of advice.
    const auto still = helper::resolve(HelperState::still_registered(RegisteredCase::NotStopped));
    EXPECT_FALSE(still.cleared);
    EXPECT_EQ(still.outcome, Outcome::problem("the privileged helper is still registered and could not be stopped",
                                              IncompleteReason::RootUnavailable));
    // ASSERT, because the three lines are read by index.
    ASSERT_EQ(still.guidance.size(), 3U);
    EXPECT_EQ(still.guidance[0], "Couldn't stop the helper — it needs administrator access, and it's still registered.");
    EXPECT_EQ(still.guidance[1], "Remove it by hand: sudo systemctl disable --now tolvex-helper.socket "
                                 "tolvex-helper.service; then re-run `tolvex uninstall` to finish.");
    EXPECT_EQ(still.guidance[2],
              "Where systemd does not run, stop the helper by hand instead: sudo pkill -x tolvex-helper");
    // Nothing to unregister counts as kept, not as a problem, so it does not spoil the result of
    // the run.
    EXPECT_EQ(helper::resolve(HelperState::not_registered()).outcome, Outcome::kept("helper was not registered"));
    // The unit is gone and only a process lingers. The user is told about it but has nothing to
    // do.
    EXPECT_EQ(helper::resolve(HelperState::cleared(true)).guidance,
              std::vector<std::string>{"A helper process is still exiting; it'll stop on its own — no action needed."});
    EXPECT_EQ(helper::resolve(HelperState::still_registered(RegisteredCase::AppKept)).guidance[1],
              "Or stop it by hand: sudo systemctl disable --now tolvex-helper.socket tolvex-helper.service");

    using M = RemovalMode;
    // Still registered: the one sentence, whatever else went wrong.
    EXPECT_EQ(helper::summary_message(HelperState::still_registered(RegisteredCase::JobStopped), M::Everything,
                                      IncompleteReason::RootUnavailable, std::nullopt, {"/opt/tolvex"}),
              std::vector<std::string>{"Tolvex's data was removed, but the system install and its privileged helper "
                                       "were kept — follow the steps above to stop the helper and finish removing "
                                       "it."});
    EXPECT_EQ(helper::summary_message(HelperState::not_registered(), M::Everything, std::nullopt, std::nullopt, {}),
              std::vector<std::string>{"Tolvex has been completely removed."});
    // Same state as above; the mode alone changes the sentence.
    EXPECT_EQ(helper::summary_message(HelperState::not_registered(), M::KeepData, std::nullopt, std::nullopt, {}),
              std::vector<std::string>{"Tolvex has been removed. Your data is still there."});
    // A step that went wrong rules out "completely removed", even though the helper is cleared.
    // The process still exiting gets a line of its own.
    EXPECT_EQ(helper::summary_message(HelperState::cleared(true), M::Everything, IncompleteReason::Other, std::nullopt,
                                      {}),
              (std::vector<std::string>{
                  "Tolvex has been removed, but some steps had warnings. Review the output above.",
                  "(A helper process is still exiting; it'll stop on its own.)"}));
    // No step gave a reason here, yet the directory left behind is enough to change the sentence,
    // and the command to finish names that directory.
    EXPECT_EQ(helper::summary_message(HelperState::not_registered(), M::Everything, std::nullopt, std::nullopt,
                                      {"/opt/tolvex.old"}),
              std::vector<std::string>{"Tolvex's data and privileged helper were removed, but /opt/tolvex.old could "
                                       "not be removed. Run `sudo rm -rf /opt/tolvex.old` to finish."});
}

TEST_F(UninstallMachine, PathsAndTheDataDirectoryGuard) {
    Sudo sudo = yes_sudo();
    EXPECT_EQ(remove({PathTarget{tmp_ / "nothing"}, "x", false}, sudo), Outcome::kept("not found"));
    EXPECT_EQ(probes_, 0) << "a missing item never asks for administrator access";

    const std::string refusal = "it does not look like a Tolvex data directory";
    // The home directory itself, "/", and a directory without the markers.
    for (const fs::path& dir : {places_.home, fs::path("/"), data_}) {
        RemovalContext ctx = context(sudo);
        // Target and data directory are made the same path, because that is the case the guard
        // watches over.
        ctx.data_dir = ResolvedPath::resolve(dir);
        const Outcome outcome = remove_artifact({PathTarget{dir}, "data directory", false}, ctx);
        EXPECT_TRUE(outcome.is_problem()) << dir;
        EXPECT_NE(outcome.reason.find(refusal), std::string::npos) << outcome.reason;
    }
    EXPECT_TRUE(fs::exists(data_));

    // One document of Tolvex's is enough to mark the directory, and as it holds nothing else it
    // goes completely.
    write(data_ / "projects.json", kProjectsDoc);
    EXPECT_EQ(remove({PathTarget{data_}, "data directory", false}, sudo), Outcome::done());
    EXPECT_FALSE(fs::exists(data_));

    // A linked data directory loses its link, never what it points to,
    // and the outcome names that directory.
    const fs::path real = tmp_ / "elsewhere";
    write(real / "projects.json", "{}");
    // The name is free since the removal above; creating the link would throw otherwise.
    fs::create_directory_symlink(real, data_);
    EXPECT_EQ(remove({PathTarget{data_}, "data directory", false}, sudo),
              Outcome::kept("removed the link " + data_.string() + "; the directory it points to, " + real.string() +
                            ", stays with everything in it"));
    // symlink_status looks at the link itself and not at what it leads to, so this proves that the
    // link is gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(data_)));
    EXPECT_TRUE(fs::exists(real / "projects.json"));
    // The user's own files were removed directly, without a command being run.
    EXPECT_TRUE(ran_.empty());
}

// A file of /proc cannot be unlinked, not even by root: the failure that
// sends a removal to administrator access.
TEST_F(UninstallMachine, APathThatResistsRemovalEscalatesOnce) {
    const Artifact stuck{PathTarget{"/proc/self/status"}, "installed CLI (/usr/local/lib/tolvex)", true};
    // A run that may not ask for access. What it cannot remove is kept, not a problem, and the
    // text leaves it to a later run.
    Sudo never = Sudo::never();
    const Outcome kept = remove(stuck, never);
    EXPECT_EQ(kept.kind, Outcome::Kind::Kept);
    EXPECT_TRUE(kept.reason.starts_with("needs root — permission denied: ")) << kept.reason;
    EXPECT_TRUE(kept.reason.ends_with("; a later run from a terminal finishes it")) << kept.reason;
    EXPECT_TRUE(ran_.empty());

    // Asked and refused, the same path is a problem with a reason of its own, so the run can say
    // that administrator access was lacking.
    Sudo refused = refused_sudo();
    const Outcome problem = remove(stuck, refused);
    EXPECT_EQ(problem.because, IncompleteReason::RootUnavailable);
    EXPECT_TRUE(problem.reason.ends_with(" — re-run `tolvex uninstall` from a terminal")) << problem.reason;

    Sudo sudo = yes_sudo();
    // The command is really run by the fixture, and it fails because the file cannot be unlinked:
    // this is the outcome when access was granted and did not help.
    EXPECT_EQ(remove(stuck, sudo), Outcome::problem("failed to remove (even with sudo)", IncompleteReason::Other));
    EXPECT_EQ(ran_.back(), (std::vector<std::string>{"sudo", "rm", "-rf", "/proc/self/status"}));

    // The system tree the user cannot remove is removed with administrator
    // access, never put into the user's trash.
    places_.xdg_data_home = tmp_ / "xdg";
    // The temporary xdg directory is where a trash would be made, so the check at the end can see
    // that none was.
    const Outcome tree = remove({TrashBundle{"/proc/self/status"}, "application bundle", false}, sudo);
    EXPECT_EQ(tree, Outcome::problem("failed to remove (even with sudo)", IncompleteReason::Other));
    EXPECT_EQ(ran_.back(), (std::vector<std::string>{"sudo", "rm", "-rf", "/proc/self/status"}));
    // The refusing Sudo from above again: the bundle is not marked as privileged, but it comes to
    // the same need for access once the plain removal fails.
    const Outcome stays = remove({TrashBundle{"/proc/self/status"}, "application bundle", false}, refused);
    EXPECT_EQ(stays.because, IncompleteReason::RootUnavailable);
    EXPECT_TRUE(stays.reason.starts_with("couldn't remove it (")) << stays.reason;
    EXPECT_TRUE(stays.reason.ends_with("), and it is root-owned — re-run `tolvex uninstall` from a terminal"))
        << stays.reason;
    EXPECT_FALSE(fs::exists(tmp_ / "xdg" / "Trash"));
}

// Where a directory on the way to one of the machine's paths can be written
// by others (a /usr/local a group may write), whoever may write there can
// turn the way into anyone's files: each path is left, naming the
// directory, and nothing is handed to root; the way made root's and this
// user's alone again, each goes.
TEST_F(UninstallMachine, AMachinePathOnAWayOthersMayWriteIsLeftAndNamed) {
    const fs::path usr_local = places_.system("/usr/local");
    const fs::path etc = places_.system("/etc");
    // Something real is put in each place, so "left" cannot be mistaken for "not found".
    write(places_.system(kInstalledCliDir) / "bin" / "tolvex", "#!/bin/sh\n");
    fs::create_directories(places_.system(kCliSymlink).parent_path());
    fs::create_symlink(places_.system("/usr/local/lib/tolvex/bin/tolvex"), places_.system(kCliSymlink));
    write(places_.system(kCaStoreDir) / "tolvex-local-ca-0a1b.crt", "PEM");
    write(places_.system(kResolverDir) / "tolvex-test.conf", "# Tolvex — auto-generated resolver for .test domains\n");
    // "stays" is what must survive the first attempt, and "open" is the directory on the way to it
    // that is made writable for others.
    struct Row {
        Artifact artifact;
        fs::path stays;
        fs::path open;
    };
    // The open directory is not the one that holds the item: the link lies in /usr/local/bin, but
    // it is /usr/local that is opened. The whole way must be looked at, not just the last step.
    const std::vector<Row> rows{
        {{PathTarget{places_.system(kInstalledCliDir)}, "installed CLI", true}, places_.system(kInstalledCliDir),
         usr_local},
        {{CliSymlink{places_.system(kCliSymlink)}, "CLI symlink", true}, places_.system(kCliSymlink), usr_local},
        {{KeychainTrust{}, "c", true}, places_.system(kCaStoreDir) / "tolvex-local-ca-0a1b.crt", usr_local},
        {{ResolverFiles{}, "r", true}, places_.system(kResolverDir) / "tolvex-test.conf", etc},
    };
    Sudo sudo = yes_sudo();
    for (const Row& row : rows) {
        fs::permissions(row.open, fs::perms(0777));
        const Outcome left = remove(row.artifact, sudo);
        // The message has to name the very directory that is open, so that the user knows which
        // one to close.
        EXPECT_EQ(left, Outcome::problem("left: " + row.open.string() + " can be written by other users, who can put "
                                         "there what leads to files that are not yours",
                                         IncompleteReason::Other))
            << row.artifact.label;
        // The first row has removed /usr/local/lib/tolvex by the time the second runs, so the link
        // leads nowhere. A plain exists() would follow it and call it missing.
        EXPECT_TRUE(fs::exists(fs::symlink_status(row.stays))) << row.artifact.label;
        // The message is built only when the check fails, so front() is not called on an empty
        // list.
        EXPECT_TRUE(ran_.empty()) << row.artifact.label << ": " << ran_.front().front();

        // Nothing but the mode changes between the two attempts, so the mode is what decides.
        fs::permissions(row.open, fs::perms(0755));
        EXPECT_EQ(remove(row.artifact, sudo), Outcome::done()) << row.artifact.label;
        EXPECT_FALSE(fs::exists(fs::symlink_status(row.stays))) << row.artifact.label;
        // The next row expects an empty list before its second attempt, and removing the
        // certificate records commands.
        ran_.clear();
    }
}

// Four states of one path in turn: absent, a link of Tolvex's, a link of someone else's, and a
// plain file.
TEST_F(UninstallMachine, CliSymlinkCases) {
    Sudo sudo = yes_sudo();
    const fs::path link = places_.system(kCliSymlink);
    fs::create_directories(link.parent_path());
    const CliSymlink target{link};
    EXPECT_EQ(remove({target, "l", true}, sudo), Outcome::kept("not found"));

    // The file it points to was not created here. Ownership is judged by where the link leads, so
    // a broken link of Tolvex's goes too.
    fs::create_symlink(places_.system("/usr/local/lib/tolvex/bin/tolvex"), link);
    EXPECT_EQ(remove({target, "l", true}, sudo), Outcome::done());
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));

    fs::create_symlink("/usr/bin/env", link);
    EXPECT_EQ(remove({target, "l", true}, sudo), Outcome::kept("not a Tolvex symlink"));
    // Removed first, because writing through the link would open /usr/bin/env.
    fs::remove(link);

    // Only a link is Tolvex's at this path; a real file there was put by someone else and stays.
    write(link, "#!/bin/sh\n");
    EXPECT_EQ(remove({target, "l", true}, sudo), Outcome::kept("present but not a symlink"));
    EXPECT_TRUE(fs::exists(link));
}

TEST_F(UninstallMachine, ResolverFilesAndRootsNeedAdministratorAccessOnce) {
    const fs::path dir = places_.system(kResolverDir);
    // The first line says who made the file. The other one has neither that line nor the tolvex-
    // name, and it must live through the removal.
    write(dir / "tolvex-test.conf", "# Tolvex — auto-generated resolver for .test domains\n[Resolve]\n");
    write(dir / "other.conf", "# written by another tool\n[Resolve]\n");
    const fs::path root_ca = places_.system(kCaStoreDir) / "tolvex-local-ca-0a1b.crt";
    write(root_ca, "PEM");

    Sudo refused = refused_sudo();
    EXPECT_EQ(remove({ResolverFiles{}, "r", true}, refused),
              Outcome::problem("the /etc/resolver entries stay — re-run `tolvex uninstall` from a terminal",
                               IncompleteReason::RootUnavailable));
    EXPECT_EQ(remove({KeychainTrust{}, "c", true}, refused),
              Outcome::problem("the certificate stays in the system's certificate store — re-run `tolvex uninstall` "
                               "from a terminal",
                               IncompleteReason::RootUnavailable));
    // Two artifacts were refused in this run and the callback was asked once: the user is not
    // bothered a second time.
    EXPECT_EQ(probes_, 1) << "the answer is remembered for the run";

    Sudo never = Sudo::never();
    EXPECT_EQ(remove({ResolverFiles{}, "r", true}, never),
              Outcome::kept("needs root — the /etc/resolver entries stay; a later run from a terminal finishes it"));
    // Covers the refused run and the one that may not ask: neither handed a command to the runner.
    EXPECT_TRUE(ran_.empty());

    // A new Sudo, since the refused one remembers its answer.
    Sudo sudo = yes_sudo();
    EXPECT_EQ(remove({ResolverFiles{}, "r", true}, sudo), Outcome::done());
    EXPECT_FALSE(fs::exists(dir / "tolvex-test.conf"));
    EXPECT_TRUE(fs::exists(dir / "other.conf")) << "another tool's file stays";
    // other.conf is still there, and it does not count as found.
    EXPECT_EQ(remove({ResolverFiles{}, "r", true}, sudo), Outcome::kept("none found"));

    EXPECT_EQ(remove({KeychainTrust{}, "c", true}, sudo), Outcome::done());
    EXPECT_FALSE(fs::exists(places_.system(kCaStoreDir)));
    // The last two commands are read by their place from the end, so there must be two.
    ASSERT_GE(ran_.size(), 2u);
    std::vector<std::string> rebuild{"sudo"};
    // The expected command comes from the same function that the fixture's runner recognises, so
    // it is compared here without being run.
    std::ranges::copy(certs::locked_ca_rebuild(), std::back_inserter(rebuild));
    EXPECT_EQ(ran_[ran_.size() - 2], rebuild) << "the rebuild waits for the machine's turn";
    // rmdir and not rm -rf: it takes the store's directory only when it is empty, so certificates
    // of other tools would keep it.
    EXPECT_EQ(ran_.back(), (std::vector<std::string>{"sudo", "rmdir", places_.system(kCaStoreDir).string()}));
    EXPECT_EQ(remove({KeychainTrust{}, "c", true}, sudo), Outcome::kept("certificate was not present or trusted"));
}

// While other members keep the machine-wide install, of what the members
// share only the caller's own entries go: its local roots in the system
// store (named by its uid) and the resolver drop-ins that record it as
// their owner. Asked for the machine-wide install, every one goes.
TEST_F(UninstallMachine, WhileOthersKeepTheInstallOnlyTheCallersOwnRootsAndDropInsGo) {
    const uid_t me = ::getuid();
    // A number that is certain to differ from the caller's; no such user need exist.
    const uid_t other = me + 1;
    const fs::path resolvers = places_.system(kResolverDir);
    const fs::path store = places_.system(kCaStoreDir);
    // Writes a drop-in as the helper would: the marker line, the owner's line if there is one,
    // then the domain. Without an owner that line is left out, which stands for a file that
    // records nobody.
    const auto drop_in = [](std::string_view tld, std::optional<uid_t> owner) {
        return std::string(helper_protocol::kDropInMarker) + " ." + std::string(tld) + " domains\n" +
               (owner ? helper_protocol::drop_in_owner_line(*owner) + "\n" : std::string()) +
               "[Resolve]\nDomains=~" + std::string(tld) + "\n";
    };
    struct Row {
        fs::path file;
        std::string text;
        bool mine;
    };
    // The third certificate tests the end of the number: for uid 1000 its name reads uid10000,
    // which begins like the caller's own but belongs to another user. The one without a uid, and
    // the drop-in without an owner, are nobody's own and stay as well.
    const std::vector<Row> rows = {
        {store / fmt::format("tolvex-local-ca-0a1b-uid{}.crt", me), "PEM", true},
        {store / fmt::format("tolvex-local-ca-2c3d-uid{}.crt", other), "PEM", false},
        {store / fmt::format("tolvex-local-ca-4e5f-uid{}0.crt", me), "PEM", false},
        {store / "tolvex-local-ca-6a7b.crt", "PEM", false},
        {resolvers / "tolvex-test.conf", drop_in("test", me), true},
        {resolvers / "tolvex-web.conf", drop_in("web", other), false},
        {resolvers / "tolvex-old.conf", drop_in("old", std::nullopt), false},
    };
    for (const bool machine_wide : {false, true}) {
        for (const Row& row : rows) {
            // Written again for the second pass, because the first one has removed the caller's
            // own.
            write(row.file, row.text);
        }
        Sudo sudo = yes_sudo();
        for (const Artifact& artifact : {Artifact{ResolverFiles{}, "r", true}, Artifact{KeychainTrust{}, "c", true}}) {
            RemovalContext ctx = context(sudo);
            // The single switch between the two passes; artifacts and files are the same.
            ctx.own_only = !machine_wide;
            EXPECT_EQ(remove_artifact(artifact, ctx), Outcome::done()) << artifact.label;
        }
        for (const Row& row : rows) {
            // A file is expected to stay only in the first pass and only if it is not the
            // caller's. In the machine-wide pass the right side is false for each row.
            EXPECT_EQ(fs::exists(row.file), !machine_wide && !row.mine)
                << row.file << (machine_wide ? " (machine-wide)" : " (own only)");
        }
    }
}

// The system tree is removed outright, never moved into the user's trash:
// on the home's own file system, and on another one (a home of its own),
// where a rename cannot take it and a copy would stay behind in the home.
TEST_F(UninstallMachine, TheSystemTreeIsRemovedOutrightAndNothingLandsInTheTrash) {
    Sudo sudo = yes_sudo();
    places_.xdg_data_home = tmp_ / "xdg";
    // mkdtemp writes the final name over the X's, so this must be an array and not a pointer to a
    // literal.
    char pattern[] = "/dev/shm/tx-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path shm = pattern;
    // Runs at the end of the test, also when an ASSERT leaves early, because this directory is
    // outside tmp_. The error_code form does not throw, as a destructor must not.
    struct Cleanup {
        fs::path dir;
        ~Cleanup() {
            std::error_code ec;
            fs::remove_all(dir, ec);
        }
    } cleanup{shm};
    struct stat here {};
    struct stat there {};
    ASSERT_EQ(::stat(tmp_.path().c_str(), &here), 0);
    ASSERT_EQ(::stat(shm.c_str(), &there), 0);
    std::vector<fs::path> trees{tmp_ / "opt" / "tolvex"};
    // Different device numbers mean different file systems, where a rename from one to the other
    // fails. Only then does the second tree test something new.
    if (here.st_dev != there.st_dev) {
        trees.push_back(shm / "tolvex");
    } else {
        // Reported as a failure and not passed over, so that a machine where half of the test
        // cannot run does not look like a pass.
        ADD_FAILURE() << "/dev/shm is on the test directory's file system here: no tree on another one";
    }
    for (const fs::path& tree : trees) {
        // The tree also gets a link inside it, so the removal has to cope with more than plain
        // files.
        write(tree / "resources" / "bin" / "tolvex", "x");
        ::symlink("tolvex", (tree / "resources" / "bin" / "link").c_str());
        EXPECT_EQ(remove({TrashBundle{tree}, "application bundle", false}, sudo), Outcome::done()) << tree;
        EXPECT_FALSE(fs::exists(tree)) << tree;
        // A second removal finds nothing, and that is no problem.
        EXPECT_EQ(remove({TrashBundle{tree}, "application bundle", false}, sudo), Outcome::kept("not found"));
    }
    EXPECT_FALSE(fs::exists(tmp_ / "xdg" / "Trash")) << "nothing went to the user's trash";
    EXPECT_TRUE(ran_.empty()) << "no administrator access was needed";
}

TEST_F(UninstallMachine, PreferencesAndProfileBlocks) {
    Sudo sudo = yes_sudo();
    places_.xdg_config_home = tmp_ / "config";
    // Asked before the directory exists, to show that the settings are looked for and not assumed.
    EXPECT_EQ(remove({AppDefaults{"com.brisvandel.Tolvex"}, "p", false}, sudo), Outcome::kept("not found"));
    // An empty settings file is enough: the tolvex directory goes as a whole, whatever is in it.
    write(tmp_ / "config" / "tolvex" / "settings.toml", "");
    EXPECT_EQ(remove({AppDefaults{"com.brisvandel.Tolvex"}, "p", false}, sudo), Outcome::done());
    EXPECT_FALSE(fs::exists(tmp_ / "config" / "tolvex"));

    // HOME in the environment is set as well as the fixture's places, so that a lookup by either
    // way ends in the temporary home and not in that of the person running the tests.
    test::ScopedEnv home("HOME", places_.home.string());
    // The block runs from its opening line to its closing line; the alias in front is the user's.
    write(places_.home / ".zshrc", "alias ll='ls -l'\n# >>> tolvex (https://tolvex.dev) >>>\nexport "
                                   "PATH=\"/x:$PATH\"\n# <<< tolvex <<<\n");
    EXPECT_EQ(remove({ShellProfileBlock{}, "s", false}, sudo), Outcome::done());
    // Both marker lines contain the word, so its absence shows that they went together with what
    // was between them.
    EXPECT_EQ(cli::testing::slurp(places_.home / ".zshrc").find("tolvex"), std::string::npos);
    EXPECT_TRUE(cli::testing::slurp(places_.home / ".zshrc").starts_with("alias ll='ls -l'"));
    // Removing it twice does no harm: the second time there is no block to find.
    EXPECT_EQ(remove({ShellProfileBlock{}, "s", false}, sudo), Outcome::kept("no shell profile entries found"));
}

// Starts `program` (a copy of /bin/sh under the name to test) in its own
// process group, so that the scan does not take it for part of this test.
pid_t start_as(const fs::path& program, const std::string& names) {
    // The path is also the process's name, which is what the scan looks at. The ":" at the end
    // gives the shell something to do after sleep, so it stays and does not turn into sleep
    // itself. The last word only becomes $0 of the script: it shows on the command line and has no
    // effect.
    std::vector<std::string> words{program.string(), "-c", "sleep 30; :", names};
    // Points into the strings above, which must stay unchanged until the process is started; the
    // list ends with a null pointer.
    std::vector<char*> argv;
    for (std::string& w : words) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    // Group 0 makes the child the leader of a new group numbered by its own pid. end_of relies on
    // that when it signals -pid to reach the shell and its sleep together.
    posix_spawnattr_t attr;
    ::posix_spawnattr_init(&attr);
    ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    ::posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = -1;
    EXPECT_EQ(::posix_spawn(&pid, argv[0], nullptr, &attr, argv.data(), environ), 0);
    ::posix_spawnattr_destroy(&attr);
    return pid;
}

// How the process ended: the signal, or 0 when it is still alive (then it
// is ended here).
int end_of(pid_t pid) {
    int status = 0;
    // With WNOHANG, 0 means the process has not ended. It is then killed with its group and waited
    // for, so that no zombie is left.
    if (::waitpid(pid, &status, WNOHANG) == 0) {
        ::kill(-pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return 0;
    }
    ::kill(-pid, SIGKILL);
    // The group is signalled even if the shell is dead, as its sleep may still be running. The
    // result is the signal that ended the shell, or -1 if it left by itself.
    return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
}

TEST_F(UninstallMachine, OrphansAreFoundByProgramAndDataDirectory) {
    // First without any process that fits, to show that the result further down is due to the ones
    // started here.
    EXPECT_EQ(kill_orphaned_processes(ResolvedPath::resolve(data_)), Outcome::kept("no orphaned processes found"));
    const fs::path bin = tmp_ / "bin";
    fs::create_directories(bin);
    for (const char* name : {"caddy", "dnsmasq", "vi"}) {
        // A copy of the shell passes for the program whose name it bears, so neither caddy nor
        // dnsmasq has to be installed.
        fs::copy_file("/bin/sh", bin / name);
    }
    // Four combinations: the right program with the data directory's path, the same with the path
    // behind an option, the wrong program with the right path, and the right program with another
    // directory. Both conditions must hold for a process to be ended.
    const pid_t caddy = start_as(bin / "caddy", (data_ / "caddy" / "config.json").string());
    const pid_t dnsmasq = start_as(bin / "dnsmasq", "--conf-file=" + (data_ / "dns.conf").string());
    const pid_t editor = start_as(bin / "vi", (data_ / "caddy" / "config.json").string());
    const pid_t other = start_as(bin / "caddy", (tmp_ / "other" / "caddy").string());
    ::usleep(100 * 1000);
    // The pause before this lets the processes get going, and the one after it lets the killed
    // ones finish dying, since end_of looks without waiting.
    EXPECT_EQ(kill_orphaned_processes(ResolvedPath::resolve(data_)), Outcome::done());
    ::usleep(100 * 1000);
    // The signal is SIGKILL, the one a process cannot catch or ignore.
    EXPECT_EQ(end_of(caddy), SIGKILL);
    EXPECT_EQ(end_of(editor), 0) << "an editor open on a file of the data directory survives";
    EXPECT_EQ(end_of(other), 0) << "a caddy of another directory survives";
    EXPECT_EQ(end_of(dnsmasq), SIGKILL) << "dnsmasq names its configuration as --conf-file=<path>";
}

TEST_F(UninstallMachine, RemovalRunWithNoHelperRemovesEverything) {
    // Without this document the guard would refuse the directory and the run would not be a
    // complete one.
    write(data_ / "projects.json", kProjectsDoc);
    write(data_ / "shims" / "node", "#!/bin/sh\n# tolvex-shim\n");
    write(places_.home / ".cache" / "tolvex" / "x", "");
    write(places_.home / ".local" / "state" / "tolvex" / "logs" / "uninstall.log", "");
    fs::create_directories(places_.system("/usr/local/lib/tolvex/bin"));
    fs::create_directories(places_.system("/usr/local/bin"));
    fs::create_symlink(places_.system("/usr/local/lib/tolvex/bin/tolvex"), places_.system(kCliSymlink));
    // What the system install adds for the helper.
    write(places_.system("/etc/systemd/system/tolvex-helper.socket"), "");
    write(places_.system("/etc/systemd/system/tolvex-helper.service"), "");
    // A unit of another program beside Tolvex's two; the last line checks that it is still there.
    write(places_.system("/etc/systemd/system/other.service"), "");
    write(places_.system("/var/log/tolvex/helper.jsonl"), "");
    write(places_.system("/run/tolvex/helper.sock"), "");
    test::ScopedEnv home("HOME", places_.home.string());

    Sudo sudo = yes_sudo();
    // The first member is empty: no attempt was made to clear a helper, as there is none.
    removal::RemovalInput input{{}, ResolvedPath::resolve(data_), places_, &sudo, {}, RemovalMode::Everything, false,
                                std::nullopt, {}};
    // Takes the fixture's recording runner, so the run does not reach the real machine's services.
    input.run = context(sudo).run;
    removal::RemovalDeps deps;
    // Neither probe finds anything, so the helper counts as not registered and the gated items may
    // go.
    deps.prober = [] { return helper::HelperProber([] { return false; }, [] { return false; }); };
    // The daemon and the orphan scan are replaced, because they would look at processes outside
    // the temporary machine.
    deps.stop_daemon = [](const fs::path&) -> rt::Awaitable<Outcome> { co_return Outcome::kept("daemon not running"); };
    deps.kill_orphans = [](const fs::path&) { return Outcome::kept("no orphaned processes found"); };
    cli::testing::MemStream out;
    const removal::RemovalReport report = daemon::testing::run(removal::run_removal(input, deps, out.file()));
    EXPECT_EQ(report.helper_state, HelperState::not_registered());
    // An empty value means that no step reported a problem.
    EXPECT_FALSE(report.worst);
    EXPECT_TRUE(report.app_bundles_left.empty());
    const std::string text = out.text();
    // The helper's line comes first, since what happened to it decides about later steps. "-"
    // marks something kept and "✓" something done.
    EXPECT_TRUE(text.starts_with("  - Unregistered privileged helper  (helper was "
                                 "not registered)\n"))
        << text;
    for (const char* done : {"data directory", "caches (~/.cache/tolvex)", "CLI symlink (/usr/local/bin)",
                             "installed CLI (/usr/local/lib/tolvex)", "helper socket unit", "helper service unit",
                             "helper logs", "helper socket directory", "logs (~/.local/state/tolvex/logs)"}) {
        // The label must be followed directly by the line's end, so a step with a remark in
        // brackets would not match.
        EXPECT_NE(text.find(std::string("✓ ") + done + "\n"), std::string::npos) << done << text;
    }
    for (const fs::path& gone : {data_, places_.home / ".cache" / "tolvex", places_.home / ".local" / "state" / "tolvex",
                                 places_.system("/usr/local/lib/tolvex"), places_.system(kCliSymlink),
                                 places_.system("/etc/systemd/system/tolvex-helper.socket"),
                                 places_.system("/etc/systemd/system/tolvex-helper.service"),
                                 places_.system("/var/log/tolvex"), places_.system("/run/tolvex")}) {
        // Looks at the path itself, so a link left behind with its target gone would still be
        // noticed.
        EXPECT_FALSE(fs::exists(fs::symlink_status(gone))) << gone;
    }
    EXPECT_TRUE(fs::exists(places_.system("/etc/systemd/system/other.service")));
}

// The opposite of the run above: the helper could not be stopped, so what it still needs must stay
// in place.
TEST_F(UninstallMachine, RemovalRunKeepsTheAppAndGatedItemsWhileTheHelperStays) {
    // Stands for the system install; its directory is expected in the report below.
    write(places_.system("/opt/tolvex/resources/bin/tolvex"), "");
    fs::create_directories(places_.system("/usr/local/lib/tolvex"));
    write(places_.home / ".local" / "state" / "tolvex" / "logs" / "uninstall.log", "");
    test::ScopedEnv home("HOME", places_.home.string());
    Sudo sudo = refused_sudo();
    // What an earlier attempt to stop the helper left behind: a problem, no teardown done. With a
    // probe that still finds the helper this has to end as NotStopped.
    HelperClearance clearance{
        Outcome::problem("could not escalate to sudo to stop the helper", IncompleteReason::RootUnavailable), true,
        false, ClearanceRoute::LaunchctlTeardown, false};
    removal::RemovalInput input{clearance, ResolvedPath::resolve(data_), places_, &sudo, {}, RemovalMode::KeepData, false,
                                std::nullopt, {}};
    removal::RemovalDeps deps;
    deps.prober = [] { return helper::HelperProber([] { return true; }, [] { return false; }); };
    // Shortens the wait between looks at a helper that stays registered, so the test does not sit
    // through the real one.
    deps.settle_pause = std::chrono::milliseconds(1);
    deps.stop_daemon = [](const fs::path&) -> rt::Awaitable<Outcome> { co_return Outcome::kept("daemon not running"); };
    deps.kill_orphans = [](const fs::path&) { return Outcome::kept("no orphaned processes found"); };
    cli::testing::MemStream out;
    const removal::RemovalReport report = daemon::testing::run(removal::run_removal(input, deps, out.file()));
    EXPECT_EQ(report.helper_state, HelperState::still_registered(RegisteredCase::NotStopped));
    // The helper's refusal becomes the reason for the whole run.
    EXPECT_EQ(report.worst, IncompleteReason::RootUnavailable);
    // The report gives the install directory, not the file that was written inside it.
    EXPECT_EQ(report.app_bundles_left, std::vector<fs::path>{places_.system("/opt/tolvex")});
    const std::string text = out.text();
    EXPECT_NE(text.find("(kept — the privileged helper is still registered)"), std::string::npos) << text;
    // A gated item gives its own reason and says what to do first; it is not counted as failed.
    EXPECT_NE(text.find("installed CLI (/usr/local/lib/tolvex)  (kept — re-run `tolvex uninstall` after "
                        "clearing the helper)"),
              std::string::npos);
    // The cause from the clearance is printed on a line of its own, indented, so it is not lost
    // behind the general sentence.
    EXPECT_NE(text.find("    could not escalate to sudo to stop the helper\n"), std::string::npos);
    EXPECT_TRUE(fs::exists(places_.system("/usr/local/lib/tolvex")));
    // The complete run above removes this directory; here it stays.
    EXPECT_TRUE(fs::exists(places_.home / ".local" / "state" / "tolvex" / "logs"));
    EXPECT_TRUE(fs::exists(data_)) << "the data directory stays with --keep-data";
}

// --- the command, through the built program --------------------------------

class UninstallCommand : public UninstallMachine {
protected:
    // The directory with the scripts comes first on the PATH that tolvex() hands to the program,
    // so they are found before the real tools.
    UninstallCommand() {
        fs::create_directories(tmp_ / "bin");
        // systemctl: the helper unit exists while its file does; sudo: runs
        // the command, or refuses when the test says so; pgrep finds nothing.
        script("systemctl", "echo \"systemctl $*\" >> " + log() + "\n[ \"$1\" = cat ] && exec test -e " +
                                places_.system("/etc/systemd/system/tolvex-helper.service").string() + "\nexit 0\n");
        // Logged before anything else, so refused calls are on record too. The file "refuse" makes
        // it fail. The forms -n and -v are answered with success without running a command, and
        // what remains is run as the current user.
        script("sudo", "echo \"sudo $*\" >> " + log() + "\n[ -e " + (tmp_ / "refuse").string() +
                           " ] && exit 1\n[ \"$1\" = -n ] || [ \"$1\" = -v ] && exit 0\nexec \"$@\"\n");
        // Status 1 is how pgrep says that no process matched.
        script("pgrep", "exit 1\n");
    }
    void script(const std::string& name, const std::string& body) {
        write(tmp_ / "bin" / name, "#!/bin/sh\n" + body);
        // Sets the mode to read, write and execute for the owner; without the last the program
        // could not start the script.
        fs::permissions(tmp_ / "bin" / name, fs::perms::owner_all);
    }
    // Both scripts append to this one file, so it holds their calls in order.
    std::string log() const { return (tmp_ / "calls.log").string(); }
    // Runs the built program on the fixture's data directory. Without an input the program gets no
    // prepared answer; an empty home is passed on as an empty HOME and is not replaced by the
    // usual one.
    cli::testing::Ran tolvex(const std::vector<std::string>& args, std::optional<std::string> input = std::nullopt,
                             std::optional<std::string> home = std::nullopt) {
        std::optional<fs::path> stdin_path;
        if (input) {
            // The answer is read from a file, which each call that has one writes anew.
            stdin_path = tmp_ / "answer";
            write(*stdin_path, *input);
        }
        std::vector<std::string> all{"--data-dir", data_.string()};
        all.insert(all.end(), args.begin(), args.end());
        return cli::testing::run_tolvex(all,
                                        {{{"HOME", home.value_or(places_.home.string())},
                                          {"PATH", (tmp_ / "bin").string() + ":/usr/bin:/bin"}},
                                         tmp_.path(),
                                         stdin_path,
                                         places_.root});
    }
};

TEST_F(UninstallCommand, RefusalsAndTheConfirmation) {
    write(data_ / "projects.json", kProjectsDoc);
    // An empty HOME counts as one that is not set. The refusal comes before the prompt, as the
    // empty output shows, although the right answer is waiting.
    auto ran = tolvex({"uninstall"}, "uninstall\n", "");
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.err, "Error: HOME is not set — refusing to run a destructive uninstall.\n");
    EXPECT_EQ(ran.out, "");
    // A capital letter, another word, and an input that ends at once: each of them aborts.
    for (const char* answer : {"Uninstall\n", "yes\n", ""}) {
        ran = tolvex({"uninstall", "--keep-data"}, std::string(answer));
        EXPECT_EQ(ran.status, 1) << answer;
        EXPECT_EQ(ran.err, "Error: Aborted.\n") << answer;
        // Nothing follows the prompt on the output, so no step had begun.
        EXPECT_TRUE(ran.out.ends_with("Type 'uninstall' to confirm: ")) << ran.out;
        EXPECT_TRUE(ran.out.starts_with("Warning: This will remove Tolvex, keeping your "
                                        "data.\n  Kept: " +
                                        data_.string() + "\n"))
            << ran.out;
    }
    EXPECT_TRUE(fs::exists(data_ / "projects.json"));

    // Blanks around the word are dropped, though its letters must match exactly.
    ran = tolvex({"uninstall"}, "  uninstall \n");
    EXPECT_EQ(ran.status, 0) << ran.err;
    // The line break after the prompt is the program's own, as nobody pressed Enter here.
    EXPECT_NE(ran.out.find("to confirm: \nUninstalling Tolvex...\n\n"), std::string::npos) << ran.out;
    EXPECT_TRUE(ran.out.ends_with("\nTolvex has been completely removed.\n")) << ran.out;
    EXPECT_FALSE(fs::exists(data_));
}

TEST_F(UninstallCommand, TheHelperUnitIsTornDownWithAdministratorAccessOnly) {
    const fs::path units = places_.system("/etc/systemd/system");
    // This file is what the systemctl script looks for, so the helper counts as installed while it
    // exists.
    write(units / "tolvex-helper.service", "[Service]\n");
    write(units / "tolvex-helper.socket", "[Socket]\n");
    // Makes the sudo script fail from here until the file is removed.
    write(tmp_ / "refuse", "");
    auto ran = tolvex({"--json", "uninstall", "--force"});
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.err, "");
    // The progress lines come before the document on the same output, so its start is found by a
    // brace alone on a line. The +1 below steps over the line break in front of it.
    const auto json_at = ran.out.find("\n{\n");
    ASSERT_NE(json_at, std::string::npos) << ran.out;
    const auto doc = nlohmann::json::parse(ran.out.substr(json_at + 1));
    EXPECT_EQ(doc["incomplete_because"], "root_unavailable");
    EXPECT_EQ(doc["helper_cleared"], false);
    EXPECT_NE(ran.out.find("✗ Unregistered privileged helper (the privileged helper is still "
                           "registered and could not be stopped)"),
              std::string::npos)
        << ran.out;
    // A refused teardown must leave the unit, or the second run would have nothing to tear down.
    EXPECT_TRUE(fs::exists(units / "tolvex-helper.service"));

    fs::remove(tmp_ / "refuse");
    // The same command on what the first run left: an incomplete uninstall can be finished by
    // running it again.
    ran = tolvex({"--json", "uninstall", "--force"});
    EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
    const auto doc2 = nlohmann::json::parse(ran.out.substr(ran.out.find("\n{\n") + 1));
    EXPECT_EQ(doc2["helper_cleared"], true);
    EXPECT_EQ(doc2["removed"], true);
    EXPECT_FALSE(fs::exists(units / "tolvex-helper.service"));
    EXPECT_FALSE(fs::exists(units / "tolvex-helper.socket"));
    // Both units are disabled in one call, and it went through sudo.
    EXPECT_NE(cli::testing::slurp(log()).find(
                  "sudo systemctl disable --now tolvex-helper.socket tolvex-helper.service\n"),
              std::string::npos);
    EXPECT_NE(ran.out.find("✓ Unregistered privileged helper\n"), std::string::npos) << ran.out;
    // The teardown removed the unit files before their own steps, which say so.
    for (const char* unit : {"helper socket unit", "helper service unit"}) {
        EXPECT_NE(ran.out.find(std::string("✓ ") + unit + "\n"), std::string::npos) << unit << "\n" << ran.out;
    }
}

TEST_F(UninstallCommand, AHomeDataDirectoryIsRefusedAndNothingIsRemoved) {
    // The home holds things that resemble a data directory: a config.json and a bin/tolvex.
    // Neither is enough.
    write(places_.home / "notes.txt", "mine");
    write(places_.home / "config.json", "{}");
    write(places_.home / "bin" / "tolvex", "");
    write(places_.home / ".zshrc", "# >>> tolvex (https://tolvex.dev) >>>\n# <<< tolvex <<<\n");
    // Not through tolvex(), which would add --data-dir; here the directory has to come from the
    // environment.
    const auto ran = cli::testing::run_tolvex({"uninstall", "--force"},
                                              {{{"HOME", places_.home.string()},
                                                {"TOLVEX_DATA_DIR", places_.home.string()},
                                                {"PATH", (tmp_ / "bin").string() + ":/usr/bin:/bin"}},
                                               tmp_.path(),
                                               std::nullopt,
                                               places_.root});
    // Refused as a whole before the first step: an error status and no output, unlike a wrong
    // directory elsewhere, where the other steps still run.
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.err, "Error: refusing to remove " + places_.home.string() +
                           ": it does not look like a Tolvex data directory\n");
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(cli::testing::slurp(places_.home / "notes.txt"), "mine");
    EXPECT_TRUE(fs::exists(places_.home / "bin" / "tolvex"));
    // The profile block is genuine and would be removed in a normal run, so its presence shows
    // that no step ran at all.
    EXPECT_NE(cli::testing::slurp(places_.home / ".zshrc"), "");
}

// A directory that is no data directory (a mistyped --data-dir) keeps its
// own bin/, libexec/ and shims/ in both modes; a linked data directory given
// with a trailing slash loses the link only, never what it points to.
TEST_F(UninstallCommand, OnlyADataDirectoryLosesWhatIsInsideIt) {
    const fs::path projects = places_.home / "projects";
    // Takes the directory as text, so that a slash at the end reaches the program as it was typed.
    const auto run = [&](const std::string& dir, std::vector<std::string> args) {
        std::vector<std::string> all{"--data-dir", dir};
        all.insert(all.end(), args.begin(), args.end());
        return cli::testing::run_tolvex(all,
                                        {{{"HOME", places_.home.string()},
                                          {"PATH", (tmp_ / "bin").string() + ":/usr/bin:/bin"}},
                                         tmp_.path(),
                                         std::nullopt,
                                         places_.root});
    };
    for (const bool keep_data : {true, false}) {
        // The names are those of Tolvex's layout and the contents are not; bin/tolvex holds the
        // word "mine".
        for (const char* file : {"bin/mytool", "bin/tolvex", "libexec/helper", "shims/x", "src/main.c"}) {
            write(projects / file, "mine");
        }
        std::vector<std::string> args{"uninstall", "--force"};
        if (keep_data) {
            args.push_back("--keep-data");
        }
        const auto ran = run(projects.string(), args);
        for (const char* file : {"bin/mytool", "bin/tolvex", "libexec/helper", "shims/x", "src/main.c"}) {
            EXPECT_EQ(cli::testing::slurp(projects / file), "mine") << file << (keep_data ? " (--keep-data)" : "");
        }
        // Both texts are required in both modes: the directory inside is refused, and the reason
        // names the one around it.
        EXPECT_NE(ran.out.find("refusing to remove " + (projects / "bin").string()), std::string::npos) << ran.out;
        EXPECT_NE(ran.out.find(projects.string() + " does not look like a Tolvex data directory"), std::string::npos)
            << ran.out;
        // Being refused must not lead to a second try with administrator access.
        EXPECT_EQ(cli::testing::slurp(log()).find("rm -rf"), std::string::npos);
    }

    const fs::path real = places_.home / "realdata";
    write(real / "config.json", "{}");
    write(real / "projects.json", "[]");
    fs::create_directory_symlink(real, data_.parent_path() / ".linked");
    // With a slash at the end the system follows the link, so the path names the target. The slash
    // has to be dropped for the link itself to be found and removed.
    const auto ran = run((data_.parent_path() / ".linked").string() + "/", {"uninstall", "--force"});
    EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
    EXPECT_FALSE(fs::exists(fs::symlink_status(data_.parent_path() / ".linked")));
    EXPECT_EQ(cli::testing::slurp(real / "config.json"), "{}");
    EXPECT_EQ(cli::testing::slurp(real / "projects.json"), "[]");
    EXPECT_EQ(cli::testing::slurp(log()).find("rm -rf"), std::string::npos);
}

// The data directory named through a link and "..": the kernel goes to the
// parent of the link's target, so that is the directory the daemon made and
// the only one the uninstall may touch; the directory that the same words
// name by text (a user's own, with a config.json) stays whole.
TEST_F(UninstallCommand, ALinkBeforeDotDotNamesTheDirectoryTheKernelNames) {
    const fs::path home = places_.home;
    fs::create_directories(home / "deep" / "sub");
    // The link leads one level deeper than where it lies, which is what makes the two readings of
    // ".." differ.
    fs::create_directory_symlink(home / "deep" / "sub", home / "lnk");
    const fs::path real = home / "deep" / "victim";
    write(real / "daemon.lock", "");
    write(real / "projects.json", R"({"schema_version": 1, "data": {"projects": []}})");
    write(real / "runtimes" / "node" / "v22" / "bin" / "node", "");
    const fs::path look_alike = home / "victim";
    // Has a config.json, but not one of Tolvex's, and it is the directory that shortening the path
    // as text would give.
    write(look_alike / "config.json", R"({"name": "mine"})");
    write(look_alike / "notes", "mine");

    // As text, lnk/../victim shortens to victim in the home. The kernel goes from lnk to deep/sub,
    // up to deep, and then to deep/victim. Joining paths this way does not shorten them, so the
    // program gets the ".." as it stands.
    const std::string given = (home / "lnk" / ".." / "victim").string();
    // Answers the prompt instead of using --force, because the prompt's text is checked below.
    write(tmp_ / "answer", "uninstall\n");
    const auto ran = cli::testing::run_tolvex({"--data-dir", given, "uninstall"},
                                              {{{"HOME", home.string()},
                                                {"PATH", (tmp_ / "bin").string() + ":/usr/bin:/bin"}},
                                               tmp_.path(),
                                               tmp_ / "answer",
                                               places_.root});
    EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
    EXPECT_EQ(cli::testing::slurp(look_alike / "notes"), "mine");
    EXPECT_EQ(cli::testing::slurp(look_alike / "config.json"), R"({"name": "mine"})");
    EXPECT_FALSE(fs::exists(real)) << ran.out;
    // Only the directory at the end of the way goes; the link and what it leads to were just
    // passed through.
    EXPECT_TRUE(fs::is_directory(home / "deep" / "sub"));
    EXPECT_TRUE(fs::is_symlink(home / "lnk"));
    // The prompt names the directory that goes.
    EXPECT_NE(ran.out.find("Data directory: " + real.string() + ""), std::string::npos) << ran.out;
    // The escape byte begins the styling that follows a printed name, so this finds the look-alike
    // only where a path ends with it.
    EXPECT_EQ(ran.out.find(look_alike.string() + "\x1b"), std::string::npos) << ran.out;
}

// What makes a directory a Tolvex data directory, and what its removal
// takes: only what Tolvex writes there, with the rest left and listed.
TEST_F(UninstallCommand, OnlyTolvexsOwnEntriesGoAndOnlyFromADataDirectory) {
    const fs::path home = places_.home;
    const auto run = [&](const fs::path& dir) {
        return cli::testing::run_tolvex({"--data-dir", dir.string(), "uninstall", "--force"},
                                        {{{"HOME", home.string()},
                                          {"PATH", (tmp_ / "bin").string() + ":/usr/bin:/bin"}},
                                         tmp_.path(),
                                         std::nullopt,
                                         places_.root});
    };
    // One example of each marking document, in the envelope of a version and its data. The
    // settings count through keys such as "tld", the others through "projects" and "units".
    const std::string settings_doc = R"({"schema_version": 1, "data": {"tld": "test", "port_range_start": 21000}})";
    const std::string projects_doc = R"({"schema_version": 1, "data": {"projects": []}})";
    const std::string registry_doc = R"({"schema_version": 2, "data": {"units": {}}})";

    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;
        bool is_data_dir;
    };
    // Read the rows in pairs. A projects.json with {"projects": ["a"]} is not Tolvex's and one
    // with {"projects": []} is: the key is the same, the contents decide. In the same way "data"
    // with "apiKey" fails where "tld" passes, and a directory named units needs its registry.json.
    const std::vector<Case> cases = {
        // Not a data directory: a project, a thesis, near misses.
        {"a project with its own config.json",
         {{"config.json", R"({"name": "myapp", "port": 3000})"}, {"src/index.js", "x"}},
         false},
        {"a plain file named units", {{"units", "x"}, {"thesis.tex", "x"}}, false},
        {"an empty config.json object", {{"config.json", "{}"}}, false},
        {"projects.json of another program", {{"projects.json", R"({"projects": ["a"]})"}}, false},
        {"units/ without the registry", {{"units/readme", "x"}}, false},
        // The envelope around what is not Tolvex's proves nothing.
        {"another program's settings in the envelope",
         {{"config.json", R"({"schema_version": 1, "data": {"apiKey": "k-123", "endpoint": "https://x"}})"}},
         false},
        {"another program's file of a newer version", {{"config.json", R"({"schema_version": 7, "data": {"a": 1}})"}},
         false},
        {"daemon.lock as a directory", {{"daemon.lock/x", "x"}}, false},
        // Other programs keep an empty daemon.lock too.
        {"another program's daemon.lock", {{"daemon.lock", ""}, {"bin/run", "x"}, {"logs/x.log", "x"}}, false},
        // Each of Tolvex's own documents alone is enough.
        {"Tolvex's config.json", {{"config.json", settings_doc}}, true},
        {"Tolvex's projects.json", {{"projects.json", projects_doc}}, true},
        {"Tolvex's unit registry", {{"units/registry.json", registry_doc}}, true},
        // So is each in the older form without the envelope, which the
        // loader reads and migrates.
        {"settings of bare keys", {{"config.json", R"({"tld": "test", "port_range_start": 21000})"}}, true},
        {"a bare registry", {{"projects.json", R"({"projects": []})"}}, true},
        {"a bare unit registry", {{"units/registry.json", R"({"units": {}})"}}, true},
        // A member Tolvex does not know beside one it reads unmarks nothing.
        {"a registry in the envelope with a member of the user's",
         {{"projects.json", R"({"schema_version": 1, "data": {"projects": [], "owner": "me"}})"}},
         true},
        {"a bare unit registry with a member of the user's", {{"units/registry.json", R"({"units": {}, "jobs": []})"}},
         true},
    };
    for (const Case& c : cases) {
        const fs::path dir = home / "case";
        // The directory is used again for each row, and a refused one keeps its files, which would
        // mark or spoil the next.
        fs::remove_all(dir);
        for (const auto& [file, text] : c.files) {
            write(dir / file, text);
        }
        const auto ran = run(dir);
        // Zero in both outcomes: a data directory that is refused is reported in its step and does
        // not fail the command.
        EXPECT_EQ(ran.status, 0) << c.name << ran.out << ran.err;
        if (c.is_data_dir) {
            EXPECT_FALSE(fs::exists(dir)) << c.name << ran.out;
            continue;
        }
        EXPECT_NE(ran.out.find("refusing to remove " + dir.string() + ": it does not look like a Tolvex data directory"),
                  std::string::npos)
            << c.name << ran.out;
        // A refusal must leave the contents as they were, not just the names.
        for (const auto& [file, text] : c.files) {
            EXPECT_EQ(cli::testing::slurp(dir / file), text) << c.name << " " << file;
        }
    }

    // A data directory that also holds the user's own files loses only
    // what holds Tolvex's contents (documents, their temporary and set-aside
    // copies, the daemon's files, Tolvex's directories) and says what it
    // left: inside bin/, logs/, projects/ and the other directories of
    // Tolvex's names, each child is judged by what it is.
    const fs::path data = home / "mixed";
    // The units' own directories bear an id of this form; compare projects/p among the user's
    // files, which does not and stays.
    const std::string unit = "0b7c6a52-35f4-4a5e-9d43-8f1e2a6c9d10";
    // The start of an ELF program. The literal is split because the E would otherwise be read as
    // part of the hex number. 7 bytes and 57 zeros make 64, the size of a 64-bit header.
    const std::string elf = std::string("\x7f" "ELF\x02\x01\x01", 7) + std::string(57, '\0');
    const std::vector<std::pair<std::string, std::string>> ours = {
        {"daemon.lock", ""},
        {"daemon.pid", "4242\n"},
        {"daemon.log", "[tolvex-daemon] Listening\n"},
        {"daemon.log.old", ""},
        {"environment.json", R"({"schema_version": 1, "data": {}})"},
        {"running-pgids.json", "[]"},
        {"ca-certificates.pem", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n"},
        {".config.json.123-4.tmp", ""},
        {"config.json.corrupt-1765000000", "{"},
        {"projects.json.future-1765000000", ""},
        {"projects.json.future-1765000000.outcome", R"({"read":false,"detail":"x"})"},
        {"bin/tolvex", elf},
        {"bin/tpm", "#!/bin/sh\n# tolvex-shim\nexec tolvex pm \"$@\"\n"},
        {"shims/node", "#!/bin/sh\n# tolvex-shim\n"},
        {"runtimes/node/v22.1.0/bin/node", ""},
        {"node/v20.11.1/bin/node", ""},
        {"services/postgres/16.4/bin/postgres", ""},
        {"services/registry.json", "{}"},
        {"logs/" + unit + "/current.jsonl", ""},
        {"tools/node/v22.1.0/wrangler/package.json", "{}"},
        {"apps/cloudflared/cloudflared", ""},
        {"wrangler/v3.1.0/package.json", "{}"},
        {"caddy/config.json", "{}"},
        {"projects/" + unit + "/events.db", ""},
        {"reports/tolvex-report-0a1b.tar.gz", ""},
        {"units/" + unit + "/state", ""},
    };
    for (const auto& [file, text] : ours) {
        write(data / file, text);
    }
    // These two mark the directory as Tolvex's; without them the run would refuse it and leave
    // everything.
    write(data / "config.json", settings_doc);
    write(data / "units" / "registry.json", registry_doc);
    // The user's own, beside Tolvex's and inside Tolvex's directories.
    const std::vector<std::pair<std::string, std::string>> theirs = {
        {"notes.txt", "mine"},
        {"my-scripts/deploy.sh", "mine"},
        {"config.json.bak", "mine"},
        {"config.json.corrupt-1765000000.outcome", "mine"},
        {"bin/deploy.sh", "mine"},
        {"bin/tolvex-notes", "mine"},
        {"logs/app.log", "mine"},
        {"node/x", "mine"},
        {"tools/t", "mine"},
        {"projects/p/readme", "mine"},
        {"services/api/src/index.js", "mine"},
        {"caddy/Caddyfile", "mine"},
    };
    for (const auto& [file, text] : theirs) {
        write(data / file, text);
    }
    const auto ran = run(data);
    EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
    std::set<std::string> left;
    for (const auto& entry : fs::recursive_directory_iterator(data)) {
        // Directories are passed over: a file that stays keeps the ones above it.
        if (!entry.is_directory()) {
            left.insert(fs::relative(entry.path(), data).string());
        }
    }
    std::set<std::string> want;
    for (const auto& [file, text] : theirs) {
        want.insert(file);
        EXPECT_EQ(cli::testing::slurp(data / file), text) << file;
    }
    // Equal sets show both things at once: nothing of the user's is missing and nothing of
    // Tolvex's is left.
    EXPECT_EQ(left, want);
    // The names are sorted and the first ten are given: the user's files make twelve entries, so
    // services/api and tools/t become "2 more". A directory that is wholly the user's is named
    // once, as my-scripts, and not file by file.
    EXPECT_NE(ran.out.find(data.string() + " stays with what Tolvex did not put there: bin/deploy.sh, "
                                           "bin/tolvex-notes, caddy/Caddyfile, config.json.bak, "
                                           "config.json.corrupt-1765000000.outcome, logs/app.log, my-scripts, "
                                           "node/x, notes.txt, projects/p and 2 more"),
              std::string::npos)
        << ran.out;
}

// `--keep-data` takes Tolvex's programs and shims out of bin/ and leaves a
// user's own tool there (the directory is on PATH, so users put tools in
// it), naming it.
TEST_F(UninstallCommand, KeepingTheDataKeepsTheUsersOwnProgramsInBin) {
    write(data_ / "projects.json", R"({"schema_version": 1, "data": {"projects": []}})");
    // The four bytes that begin an ELF file are enough for it to be taken as a program.
    write(data_ / "bin" / "tolvex", std::string("\x7f" "ELF", 4));
    write(data_ / "bin" / "tpm", "#!/bin/sh\n# tolvex-shim\n");
    // A shell script like the shim above it, but without the "# tolvex-shim" line, and that line
    // makes the difference.
    write(data_ / "bin" / "mytool", "#!/bin/sh\necho mine\n");
    write(data_ / "shims" / "node", "#!/bin/sh\n# tolvex-shim\n");
    write(data_ / "libexec" / "tolvex-shim-fallback", "#!/bin/sh\n# tolvex-shim\n");
    const auto ran = tolvex({"uninstall", "--force", "--keep-data"});
    EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
    EXPECT_EQ(cli::testing::slurp(data_ / "bin" / "mytool"), "#!/bin/sh\necho mine\n");
    EXPECT_FALSE(fs::exists(data_ / "bin" / "tolvex"));
    EXPECT_FALSE(fs::exists(data_ / "bin" / "tpm"));
    // These two held nothing but shims, so the directories go as well, while bin stays for the
    // sake of mytool.
    EXPECT_FALSE(fs::exists(data_ / "shims"));
    EXPECT_FALSE(fs::exists(data_ / "libexec"));
    // The data itself, which this mode is meant to keep.
    EXPECT_TRUE(fs::exists(data_ / "projects.json"));
    EXPECT_NE(ran.out.find((data_ / "bin").string() + " stays with what Tolvex did not put there: bin/mytool"),
              std::string::npos)
        << ran.out;
}

// A data directory named through a link loses the link; the directory it
// points to keeps Tolvex's data, and the run says so and names it.
TEST_F(UninstallCommand, ALinkedDataDirectoryNamesTheDirectoryItKeeps) {
    const fs::path real = places_.home / "real-data";
    write(real / "config.json", R"({"schema_version": 1, "data": {"tld": "test"}})");
    write(real / "projects.json", R"({"schema_version": 1, "data": {"projects": []}})");
    write(real / "runtimes" / "node" / "v22.1.0" / "bin" / "node", "");
    // The fixture has made an ordinary directory here; the link needs the name.
    fs::remove_all(data_);
    // Once without and once with a slash at the end. Each pass makes the link again, since the run
    // before removed it, while the real directory serves both.
    for (const std::string suffix : {"", "/"}) {
        SCOPED_TRACE("link given as \"" + suffix + "\"");
        fs::create_directory_symlink(real, data_);
        const auto ran = cli::testing::run_tolvex(
            {"--data-dir", data_.string() + suffix, "--json", "uninstall", "--force"},
            {{{"HOME", places_.home.string()}, {"PATH", (tmp_ / "bin").string() + ":/usr/bin:/bin"}},
             tmp_.path(),
             std::nullopt,
             places_.root});
        EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
        EXPECT_FALSE(fs::exists(fs::symlink_status(data_)));
        EXPECT_TRUE(fs::exists(real / "config.json"));
        EXPECT_TRUE(fs::exists(real / "runtimes" / "node" / "v22.1.0" / "bin" / "node"));
        EXPECT_NE(ran.out.find("data directory  (removed the link " + data_.string() +
                               "; the directory it points to, " + real.string() + ", stays with everything in it)"),
                  std::string::npos)
            << ran.out;
        // Although --keep-data was not given, the closing line must not claim a complete removal,
        // because the data is still in the other directory.
        EXPECT_EQ(ran.out.find("completely removed"), std::string::npos) << ran.out;
        EXPECT_NE(ran.out.find("Your data is still there."), std::string::npos) << ran.out;
        const auto doc = nlohmann::json::parse(ran.out.substr(ran.out.find("\n{\n") + 1));
        // The document has to say the same as the closing line: the data was kept, whatever mode
        // was asked for.
        EXPECT_EQ(doc["kept_data"], true);
    }
}

} // namespace
} // namespace tolvex::commands::uninstall
