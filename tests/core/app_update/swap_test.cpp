/*
 * Drives the exchange of a live application tree for a prepared one and checks the reported
 * outcome, the log and the trees left behind. Most cases use an in-memory set of paths whose
 * operations can be told to fail; a helper runs the swap coroutine over it on a fresh io_context
 * and returns the outcome with the collected log. One case repeats the swap on real directories
 * with a signed program. The other tests cover the paths derived from a root, the JSON markers
 * that record a swap or an uninstall, the moving aside of a long log, and the matching of a
 * command line to an application tree.
 */
#include "core/app_update/marker.hpp"
#include "core/app_update/swap.hpp"

#include "core/base/json.hpp"
#include "core/release/code_signer.hpp"
#include "core/runtime/test_util.hpp"
#include "support/files.hpp"
#include "support/minisign_signer.hpp"
#include "support/scoped_env.hpp"
#include "support/tmp_dir.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tolvex::app_update {
namespace {

namespace fs = std::filesystem;
using swap::SwapOutcome;
using swap::SwapStep;

// A file system of named trees whose renames and removals can be made to
// fail a given number of times.
class FakeFs : public swap::SwapFs {
public:
    // A path is in the set exactly while its tree exists. Contents are not modelled, so exists and
    // is_dir give the same answer, and a test can compare the whole set to see what a swap left.
    std::set<fs::path> trees;
    // Keyed by the exact (from, to) pair and holding the failures still to hand out. With 2, the
    // first two calls answer EBUSY and the third moves the tree; a count of 0 behaves like no
    // entry.
    std::map<std::pair<fs::path, fs::path>, int> rename_failures;
    std::set<fs::path> remove_fails;
    // When set, verify_identity refuses whichever path it is given, with this text and status -1.
    std::optional<std::string> reject;
    // Mutable because the interface's operations are const. An attempt is recorded before its
    // result is known, so failed renames are listed too, by last path component: "rename
    // tolvex.new tolvex".
    mutable std::vector<std::string> ops;

    bool exists(const fs::path& p) const override { return trees.contains(p); }
    bool is_dir(const fs::path& p) const override { return trees.contains(p); }
    Result<void, IoError> rename(const fs::path& from, const fs::path& to) const override {
        ops.push_back("rename " + from.filename().string() + " " + to.filename().string());
        // The interface is const but a rename must change the set and the counts. The cast is
        // sound as long as the FakeFs object itself is not declared const, as in the tests below.
        auto self = const_cast<FakeFs*>(this);
        // The injected failure comes before the look for the source and leaves the trees as they
        // were, so a retry meets the same state as the first attempt.
        if (auto it = self->rename_failures.find({from, to}); it != self->rename_failures.end() && it->second > 0) {
            --it->second;
            return Err(IoError::from_errno(EBUSY));
        }
        if (!trees.contains(from)) {
            return Err(IoError::from_errno(ENOENT));
        }
        self->trees.erase(from);
        // A set holds a path once, so a rename onto a present tree succeeds here. What was moved
        // when is checked through `ops`.
        self->trees.insert(to);
        return {};
    }
    Result<void, IoError> remove_dir_all(const fs::path& p) const override {
        ops.push_back("remove " + p.filename().string());
        if (remove_fails.contains(p)) {
            return Err(IoError::from_errno(EACCES));
        }
        // Erasing an absent path changes nothing and still reports success, which lets the
        // clean-up of a missing prepared tree pass.
        const_cast<FakeFs*>(this)->trees.erase(p);
        return {};
    }
    Result<void, CodeIdentityRejection> verify_identity(const fs::path&) const override {
        if (reject) {
            return Err(CodeIdentityRejection{*reject, -1});
        }
        return {};
    }
};

// Gives live /opt/tolvex, prepared /opt/tolvex.new and retired /opt/tolvex.old. The fake handles
// them as entries of its set and touches no such directory.
const AppUpdatePaths kPaths = AppUpdatePaths::rooted_at("/opt/tolvex", "/logs");

struct Run {
    SwapOutcome outcome;
    std::string log;
};

// The log sink holds a reference to the local string, which is sound because run_to_end hands back
// the outcome only once the coroutine has produced it. The default policy skips the wait for the
// application to exit.
Run run_swap(FakeFs& fs, swap::QuitPolicy policy = swap::QuitPolicy::no_wait()) {
    boost::asio::io_context io;
    std::string log;
    auto outcome = rt::testing::run_to_end(
        io, swap::swap_prepared_update(fs, [&](std::string_view b) { log.append(b); }, kPaths, policy));
    return {outcome, log};
}

// Matches from the "] " that closes a line's prefix to the newline, so the message must be the
// whole rest of the line: "swap complete" is not found in "] swap complete later".
bool has_line(const std::string& log, std::string_view message) {
    return log.find("] " + std::string(message) + "\n") != std::string::npos;
}

TEST(AppUpdatePaths, SiblingsOfTheLiveTree) {
    EXPECT_EQ(kPaths.prepared, "/opt/tolvex.new");
    EXPECT_EQ(kPaths.retired, "/opt/tolvex.old");
    EXPECT_EQ(kPaths.log_path(), "/logs/swap-update.log");
    // For a root ending in .app the two siblings are built differently: .new goes after the
    // extension, .old before it, so the retired tree still ends in .app.
    const auto app = AppUpdatePaths::rooted_at("/Applications/Tolvex.app", "/l");
    EXPECT_EQ(app.prepared, "/Applications/Tolvex.app.new");
    EXPECT_EQ(app.retired, "/Applications/Tolvex.old.app");
    EXPECT_EQ(AppUpdatePaths::production().live, "/opt/tolvex");
}

TEST(AppUpdatePaths, LogsDirectoryFollowsTheStateHome) {
    {
        // An empty HOME counts as having no home, and the logs go below the temporary directory.
        // Each block limits its overrides to one case.
        test::ScopedEnv home("HOME", "");
        EXPECT_EQ(default_logs_dir(), fs::temp_directory_path() / "Tolvex");
    }
    {
        test::ScopedEnv home("HOME", "/home/u");
        test::ScopedEnv state("XDG_STATE_HOME", "/state");
        EXPECT_EQ(default_logs_dir(), "/state/tolvex/logs");
    }
    {
        test::ScopedEnv home("HOME", "/home/u");
        // A state home that is not absolute is passed over, as the XDG base directory rules ask,
        // and the default below HOME is used instead.
        test::ScopedEnv state("XDG_STATE_HOME", "relative");
        EXPECT_EQ(default_logs_dir(), "/home/u/.local/state/tolvex/logs");
    }
}

// Each block builds its own fake, so no tree, failure count or recorded operation passes from one
// ending to the next.
TEST(AppUpdateSwap, PromotesAndReportsEachWayItCanEnd) {
    {
        FakeFs fs;
        fs.trees = {kPaths.live, kPaths.prepared};
        auto r = run_swap(fs);
        EXPECT_EQ(r.outcome.kind, SwapOutcome::Kind::Swapped);
        // The prepared tree was renamed away and the retired one removed. The set cannot tell
        // which program now stands at the live path; the order of renames checked further down
        // does.
        EXPECT_EQ(fs.trees, (std::set<fs::path>{kPaths.live}));
        EXPECT_TRUE(has_line(r.log, "prepared bundle re-verified"));
        EXPECT_TRUE(has_line(r.log, "swap complete"));
    }
    {
        // Nothing prepared: the clean-up of the missing tree counts as done.
        FakeFs fs;
        fs.trees = {kPaths.live};
        auto r = run_swap(fs);
        EXPECT_EQ(r.outcome.kind, SwapOutcome::Kind::Aborted);
        EXPECT_EQ(r.outcome.at, SwapStep::PreparedMissing);
        EXPECT_TRUE(has_line(r.log, "aborted at prepared-missing: no prepared bundle at /opt/tolvex.new"));
        EXPECT_EQ(r.log.find("left the prepared bundle"), std::string::npos);
    }
    {
        // A tree that fails its signature check is never promoted.
        FakeFs fs;
        fs.trees = {kPaths.live, kPaths.prepared};
        fs.reject = "code identity check failed for /opt/tolvex.new (OSStatus -1)";
        auto r = run_swap(fs);
        EXPECT_EQ(r.outcome.kind, SwapOutcome::Kind::Aborted);
        EXPECT_EQ(r.outcome.at, SwapStep::Verify);
        // The rejection's text reaches the outcome unaltered, since users of the outcome get their
        // explanation from `reason`.
        EXPECT_EQ(r.outcome.reason, *fs.reject);
        // The refused tree is deleted, not kept for another try, while the live one has not been
        // moved.
        EXPECT_EQ(fs.trees, (std::set<fs::path>{kPaths.live}));
        for (const auto& op : fs.ops) {
            EXPECT_FALSE(op.starts_with("rename")) << op;
        }
    }
    {
        // An earlier swap stopped between its renames: restore, retire, promote.
        FakeFs fs;
        fs.trees = {kPaths.retired, kPaths.prepared};
        auto r = run_swap(fs);
        EXPECT_EQ(r.outcome.kind, SwapOutcome::Kind::Swapped);
        // Restoring first puts the run on the same footing as an ordinary swap: the old tree is
        // live again, is retired again, and can serve as the fallback if the promotion fails.
        EXPECT_EQ(fs.ops, (std::vector<std::string>{"rename tolvex.old tolvex", "rename tolvex tolvex.old",
                                                    "rename tolvex.new tolvex", "remove tolvex.old"}));
    }
    {
        // Two busy renames, then success about 200 ms later.
        FakeFs fs;
        fs.trees = {kPaths.live, kPaths.prepared};
        fs.rename_failures[{kPaths.prepared, kPaths.live}] = 2;
        const auto start = std::chrono::steady_clock::now();
        auto r = run_swap(fs);
        EXPECT_EQ(r.outcome.kind, SwapOutcome::Kind::Swapped);
        // The bound sits a little under the expected 200 ms to allow for timer rounding. There is
        // no upper bound, so a slow machine does not fail the test.
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(190));
    }
    {
        // The promotion fails: the old tree goes back.
        FakeFs fs;
        fs.trees = {kPaths.live, kPaths.prepared};
        // One failure more than in the case above uses up the attempts. The live tree has already
        // been moved to the retired path by then, which is why something has to go back.
        fs.rename_failures[{kPaths.prepared, kPaths.live}] = 3;
        auto r = run_swap(fs);
        EXPECT_EQ(r.outcome.kind, SwapOutcome::Kind::RolledBack);
        EXPECT_EQ(r.outcome.relaunch_target(kPaths), kPaths.live);
        // Unlike a refused signature, a rollback keeps the prepared tree on disk.
        EXPECT_EQ(fs.trees, (std::set<fs::path>{kPaths.live, kPaths.prepared}));
    }
    {
        // And the rollback fails too: stranded, the old tree at the retired path.
        FakeFs fs;
        fs.trees = {kPaths.live, kPaths.prepared};
        fs.rename_failures[{kPaths.prepared, kPaths.live}] = 3;
        // The rollback is a rename of its own pair, with its own count, so it can be made to fail
        // independently of the promotion.
        fs.rename_failures[{kPaths.retired, kPaths.live}] = 3;
        auto r = run_swap(fs);
        EXPECT_EQ(r.outcome.kind, SwapOutcome::Kind::Stranded);
        EXPECT_EQ(r.outcome.recovery, kPaths.retired);
        // Nothing stands at the live path now, so a relaunch has to use the retired tree.
        EXPECT_EQ(r.outcome.relaunch_target(kPaths), kPaths.retired);
        EXPECT_TRUE(fs.trees.contains(kPaths.retired));
        EXPECT_NE(r.log.find("STRANDED: couldn't move the new app into place: "), std::string::npos);

        // Its marker names the recovery path, the retired path.
        auto m = marker::SwapMarker::in_progress(kPaths, std::nullopt, "0.12.0").finish(r.outcome, "tail");
        auto parsed = json::parse(m.to_text());
        ASSERT_TRUE(parsed);
        EXPECT_EQ((*parsed)["outcome"]["kind"], "stranded");
        // The outcome object spells its keys with underscores and the top level uses camel case.
        // Readers of the marker depend on both spellings.
        EXPECT_EQ((*parsed)["outcome"]["recovery_path"], (*parsed)["retiredPath"]);
    }
    {
        // Nothing installed and a failing promotion: nothing to roll back.
        FakeFs fs;
        fs.trees = {kPaths.prepared};
        fs.rename_failures[{kPaths.prepared, kPaths.live}] = 3;
        auto r = run_swap(fs);
        EXPECT_EQ(r.outcome.kind, SwapOutcome::Kind::Aborted);
        // With no live tree there was no retire step, so the failed promotion ends as Aborted, not
        // RolledBack, and the step tells it apart from the earlier aborts.
        EXPECT_EQ(r.outcome.at, SwapStep::PromotePrepared);
    }
}

TEST(AppUpdateSwap, WaitsForTheApplicationToExit) {
    FakeFs fs;
    fs.trees = {kPaths.live, kPaths.prepared};
    // A child that outlives the wait.
    const pid_t app = ::fork();
    ASSERT_GE(app, 0);
    // The child becomes a 30 second sleep. If exec fails, _exit ends it at once without flushing
    // the output buffers copied from the parent or running on into the remaining tests.
    if (app == 0) {
        ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // The sleeper is killed and reaped right after the swap returns, before the checks, so it
    // neither runs on nor stays behind as a zombie.
    auto r = run_swap(fs, swap::QuitPolicy::wait_for_pid(static_cast<std::uint32_t>(app),
                                                         std::chrono::milliseconds(1200)));
    ::kill(app, SIGKILL);
    ::waitpid(app, nullptr, 0);
    EXPECT_EQ(r.outcome.kind, SwapOutcome::Kind::Aborted);
    // The wait of 1200 ms is reported in whole seconds, cut down to 1s.
    EXPECT_EQ(r.outcome.reason, "the app (pid " + std::to_string(app) + ") was still running after 1s");
    // Giving up on the wait also drops the prepared tree; the live one is as before.
    EXPECT_EQ(fs.trees, (std::set<fs::path>{kPaths.live}));

    // Not running: no request to quit, no wait.
    FakeFs idle;
    idle.trees = {kPaths.live, kPaths.prepared};
    // The quit policy allows five seconds, but with no application running the swap goes straight
    // on and the log has no request.
    auto asked = run_swap(idle, swap::QuitPolicy::ask_to_quit(std::chrono::seconds(5)));
    EXPECT_EQ(asked.outcome.kind, SwapOutcome::Kind::Swapped);
    EXPECT_EQ(asked.log.find("asking Tolvex.app to quit"), std::string::npos);
}

TEST(AppUpdateSwap, RealTreesAreRenamedAndTheOldOneRemoved) {
    test::TmpDir tmp;
    const auto paths = AppUpdatePaths::rooted_at(tmp / "tolvex", tmp / "logs");
    test::write_text(paths.live / "resources/bin/tolvex", "old");
    test::write_text(paths.prepared / "resources/bin/tolvex", "new");
    // Without a release signature beside the program the tree is refused.
    swap::RealSwapFs real;
    boost::asio::io_context io;
    std::string log;
    auto refused = rt::testing::run_to_end(
        io, swap::swap_prepared_update(real, [&](std::string_view b) { log.append(b); }, paths,
                                       swap::QuitPolicy::no_wait()));
    EXPECT_EQ(refused.kind, SwapOutcome::Kind::Aborted);
    EXPECT_EQ(refused.at, SwapStep::Verify);
    EXPECT_EQ(refused.reason, "could not read code signature at " + paths.prepared.string() + " (OSStatus -1)");
    EXPECT_EQ(test::read_text(paths.live / "resources/bin/tolvex"), "old");
    EXPECT_FALSE(fs::exists(paths.prepared));

    // Signed by a trusted key: promoted, the old tree gone.
    const auto key = test::MinisignKey::create();
    const release::MinisignCodeSigner signer({key.public_key_text()});
    // The refusal above deleted the prepared tree, so it is written again, this time with a
    // signature over exactly the program's bytes.
    test::write_text(paths.prepared / "resources/bin/tolvex", "new");
    test::write_text(paths.prepared / "resources/bin/tolvex.minisig", key.sign("new"));
    // A real rename cannot replace a directory that has something in it, so the swap has to clear
    // this leftover before it can retire the live tree.
    test::write_text(paths.retired / "stale", "from an earlier swap");
    // The signer is passed by address, so it is declared first and outlives this object.
    swap::RealSwapFs signed_fs(&signer);
    auto swapped = rt::testing::run_to_end(
        io, swap::swap_prepared_update(signed_fs, [&](std::string_view b) { log.append(b); }, paths,
                                       swap::QuitPolicy::no_wait()));
    EXPECT_EQ(swapped.kind, SwapOutcome::Kind::Swapped) << swapped.reason;
    EXPECT_EQ(test::read_text(paths.live / "resources/bin/tolvex"), "new");
    EXPECT_FALSE(fs::exists(paths.prepared));
    EXPECT_FALSE(fs::exists(paths.retired));
}

TEST(AppUpdateMarker, InProgressThenFinishedAndWrittenAtomically) {
    test::TmpDir tmp;
    const auto paths = AppUpdatePaths::rooted_at("/opt/tolvex", tmp / "logs");
    auto m = marker::SwapMarker::in_progress(paths, std::nullopt, "0.12.0");
    ASSERT_TRUE(marker::write_marker(paths, m));
    const auto text = test::read_text(tmp / "logs/last-swap-update.json");
    // The marker's text ends with the closing brace, without a newline.
    EXPECT_FALSE(text.ends_with("\n"));
    auto parsed = json::parse(text);
    ASSERT_TRUE(parsed);
    EXPECT_EQ((*parsed)["version"], 1);
    // A null finish time together with a null outcome is what marks a swap as still in progress;
    // `finish` fills in both.
    EXPECT_TRUE((*parsed)["finishedAt"].is_null());
    EXPECT_TRUE((*parsed)["outcome"].is_null());
    EXPECT_TRUE((*parsed)["fromVersion"].is_null());
    EXPECT_EQ((*parsed)["logTail"], "");
    EXPECT_EQ((*parsed)["retiredPath"], "/opt/tolvex.old");
    EXPECT_EQ((*parsed)["logPath"], (tmp / "logs/swap-update.log").string());
    // The first quote in the text opens "version", so that key is written first. Together with the
    // next check this pins the written order: sorted by name, "outcome" would come before
    // "toVersion".
    EXPECT_EQ(text.find("\"version\""), text.find('"'));
    EXPECT_LT(text.find("\"toVersion\""), text.find("\"outcome\""));

    // The finished marker is made from the one in progress and written over the same file, and the
    // unchanged attemptId ties the two together.
    auto done = m.finish(SwapOutcome::aborted(SwapStep::AwaitQuit, "slow"), "last lines");
    ASSERT_TRUE(marker::write_marker(paths, done));
    auto after = json::parse(test::read_text(tmp / "logs/last-swap-update.json"));
    ASSERT_TRUE(after);
    EXPECT_EQ((*after)["attemptId"], (*parsed)["attemptId"]);
    EXPECT_FALSE((*after)["finishedAt"].is_null());
    EXPECT_EQ((*after)["outcome"]["kind"], "aborted");
    EXPECT_EQ((*after)["outcome"]["step"], "await-quit");
    EXPECT_EQ((*after)["logTail"], "last lines");

    // A log past 256 KiB is moved aside before the next swap appends.
    test::write_text(paths.log_path(), std::string(300 * 1024, 'x'));
    auto fd = marker::open_log(paths);
    ASSERT_TRUE(fd);
    // The 300 KiB log went whole to the .old name, 307200 bytes, and the newly opened one starts
    // empty.
    EXPECT_EQ(fs::file_size(tmp / "logs/swap-update.log.old"), 300u * 1024);
    EXPECT_EQ(fs::file_size(paths.log_path()), 0u);

    // The uninstall's marker, kept for a retry.
    auto u = uninstall_marker::UninstallMarker::in_progress(true, tmp / "u");
    // The `true` given to in_progress comes back as keptData, and the outcome's kind is written as
    // kept_for_retry.
    ASSERT_TRUE(uninstall_marker::write_marker_in(
        tmp / "u", u.finish({uninstall_marker::UninstallOutcome::Kind::KeptForRetry, "helper busy"}, "")));
    auto un = json::parse(test::read_text(tmp / "u/last-uninstall.json"));
    ASSERT_TRUE(un);
    EXPECT_EQ((*un)["keptData"], true);
    EXPECT_EQ((*un)["outcome"]["kind"], "kept_for_retry");
    EXPECT_EQ((*un)["outcome"]["reason"], "helper busy");
    EXPECT_EQ((*un)["logPath"], (tmp / "u/uninstall.log").string());
}

TEST(AppUpdateProcess, RecognisesTheTreesExecutable) {
    const fs::path app = "/Applications/Tolvex.app";
    EXPECT_TRUE(app_process::argv_is_bundle_exec("/Applications/Tolvex.app/Contents/MacOS/Tolvex --flag", app));
    // Blanks in front are skipped, and a relative path counts when it is the program's place
    // inside the tree. The /Other case below shows that an absolute path has to lie under this
    // very tree.
    EXPECT_TRUE(app_process::argv_is_bundle_exec("  Contents/MacOS/Tolvex", app));
    // Doubled and trailing slashes make no difference to the match.
    EXPECT_TRUE(app_process::argv_is_bundle_exec("/Applications//Tolvex.app/Contents/MacOS/Tolvex/", app));
    EXPECT_FALSE(app_process::argv_is_bundle_exec("/Applications/Tolvex.app/Contents/MacOS/Helper", app));
    EXPECT_FALSE(app_process::argv_is_bundle_exec("/Other/Tolvex.app/Contents/MacOS/Tolvex", app));
    EXPECT_FALSE(app_process::argv_is_bundle_exec("   ", app));
    // An application root on this platform is never a running process.
    EXPECT_FALSE(app_process::is_bundle_running("/opt/tolvex"));
}

} // namespace
} // namespace tolvex::app_update
