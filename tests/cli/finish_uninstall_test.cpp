// The finishing half of an in-app uninstall: what the marker says for each
// removal report, and an application that never quits.

#include "cli/commands/finish_uninstall.hpp"

#include "core/base/json.hpp"
#include "core/runtime/test_util.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/tmp_dir.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <csignal>
#include <spawn.h>
#include <sys/wait.h>

// POSIX leaves the declaration of environ to the program. It is handed to posix_spawn so that the
// child gets this process's environment.
extern char** environ;

namespace tolvex::commands::finish_uninstall {
namespace {

namespace fs = std::filesystem;
using uninstall::IncompleteReason;
using uninstall::helper::HelperState;
using uninstall::helper::RegisteredCase;
using uninstall::removal::RemovalReport;
using uninstall_marker::UninstallOutcome;
using Kind = UninstallOutcome::Kind;

// Each report holds the paths left behind, the helper's state and an optional reason for being
// incomplete. With nothing left and the helper cleared, any incomplete reason only lowers the
// result to a warning, even RootUnavailable. A path left behind or a helper still registered makes
// it KeptForRetry, and only that kind carries a reason text.
TEST(FinishUninstallOutcome, FirstMatchingConditionWins) {
    const std::string helper_line =
        "Kept /opt/tolvex so the helper can still be stopped — re-run `tolvex uninstall` to finish removing it.";
    // Two paths are left, yet the expected reason names just the first, both in the sentence and
    // in the command it suggests.
    const std::vector<fs::path> left{"/opt/tolvex", "/opt/tolvex.old"};
    const struct {
        RemovalReport report;
        Kind kind;
        std::string reason;
    } cases[] = {
        {{{}, HelperState::not_registered(), std::nullopt}, Kind::Removed, ""},
        {{{}, HelperState::cleared(true), IncompleteReason::Other}, Kind::RemovedWithWarnings, ""},
        {{{}, HelperState::cleared(false), IncompleteReason::RootUnavailable}, Kind::RemovedWithWarnings, ""},
        {{left, HelperState::cleared(false), std::nullopt}, Kind::KeptForRetry,
         "/opt/tolvex could not be removed. Run `sudo rm -rf /opt/tolvex` to finish removing Tolvex."},
        // The helper comes before a tree left behind.
        {{left, HelperState::still_registered(RegisteredCase::AppKept), IncompleteReason::HelperRegistered},
         Kind::KeptForRetry, helper_line},
        {{{}, HelperState::still_registered(RegisteredCase::NoClearer), IncompleteReason::HelperRegistered},
         Kind::KeptForRetry,
         uninstall::helper::resolve(HelperState::still_registered(RegisteredCase::NoClearer)).guidance.front()},
    };
    for (const auto& c : cases) {
        const UninstallOutcome outcome = classify_outcome(c.report);
        EXPECT_EQ(outcome.kind, c.kind) << c.reason;
        EXPECT_EQ(outcome.reason, c.reason);
    }
}

// Confirmed and Failed both take the App route with the job and the process marked as seen; they
// differ in success and in the outcome attached. Absent has a route of its own and sets nothing
// else.
TEST(FinishUninstallHandoff, WhatTheAppReportedBecomesTheClearance) {
    using uninstall::removal::ClearanceRoute;
    using uninstall::removal::HelperClearance;
    const auto confirmed = HelperClearance::from_handoff(cli::HelperHandoff::Confirmed);
    EXPECT_EQ(confirmed.route, ClearanceRoute::App);
    EXPECT_TRUE(confirmed.succeeded && confirmed.job_seen && confirmed.process_seen);
    EXPECT_FALSE(confirmed.outcome);
    const auto failed = HelperClearance::from_handoff(cli::HelperHandoff::Failed);
    EXPECT_EQ(failed.route, ClearanceRoute::App);
    EXPECT_FALSE(failed.succeeded);
    EXPECT_TRUE(failed.job_seen && failed.process_seen);
    // The outcome carries HelperRegistered, the same reason the reports above pair with a helper
    // that is still registered.
    EXPECT_EQ(failed.outcome, uninstall::Outcome::problem("the app could not unregister the privileged helper",
                                                          IncompleteReason::HelperRegistered));
    const auto absent = HelperClearance::from_handoff(cli::HelperHandoff::Absent);
    EXPECT_EQ(absent.route, ClearanceRoute::Absent);
    // The flags are joined with "or", so a single one being set, or an outcome being present,
    // fails the check.
    EXPECT_FALSE(absent.succeeded || absent.job_seen || absent.process_seen || absent.outcome);
}

// The application never quits: after the wait nothing is removed and the
// in-progress marker stands.
TEST(FinishUninstallCommand, AnAppThatOutlivesTheWaitLeavesEverythingInPlace) {
    test::TmpDir tmp;
    test::ScopedEnv home("HOME", (tmp / "home").string());
    // The marker and the log are read back below from tolvex/logs under this directory, so the
    // override keeps them out of the user's real state.
    test::ScopedEnv state("XDG_STATE_HOME", (tmp / "state").string());
    test::write_text(tmp / "data" / "config.json", R"({"schema_version": 1, "data": {"tld": "test"}})");

    // A real child process plays the application. Its 30 seconds of sleep far outlast the one
    // second wait set below, so the timeout is what ends the wait.
    pid_t app = -1;
    char arg0[] = "/bin/sleep";
    char arg1[] = "30";
    // posix_spawn takes pointers to non-const characters, hence the local arrays, and the list
    // must end with a null pointer.
    char* argv[] = {arg0, arg1, nullptr};
    ASSERT_EQ(::posix_spawn(&app, arg0, nullptr, nullptr, argv, environ), 0);

    cli::FinishUninstallArgs args;
    args.await_pid = static_cast<std::uint32_t>(app);
    // Even a confirmed helper handoff must not lead to any removal while the application runs.
    args.helper_handoff = cli::HelperHandoff::Confirmed;
    Environment env;
    env.redirect_output = false;
    env.await_timeout = std::chrono::seconds(1);
    env.root = tmp / "sys";
    boost::asio::io_context io;
    const auto result = rt::testing::run_to_end(io, execute(args, tmp / "data", env));
    // Signal 0 delivers nothing and only asks whether the pid exists. It must come before the
    // SIGKILL and the waitpid, which reaps the child. The expectations wait until after both, so a
    // failing one leaves no stray process.
    const bool still_running = ::kill(app, 0) == 0;
    ::kill(app, SIGKILL);
    ::waitpid(app, nullptr, 0);

    // Running out of time counts as a completed command, not as an error; the report is in the
    // marker and the log.
    EXPECT_TRUE(result);
    EXPECT_TRUE(still_running) << "the application is only observed, never signalled";
    EXPECT_TRUE(fs::exists(tmp / "data" / "config.json"));
    const fs::path logs = tmp / "state/tolvex/logs";
    const auto marker = json::parse(test::read_text(logs / "last-uninstall.json"));
    ASSERT_TRUE(marker);
    // A null finishedAt and a null outcome are what an in-progress marker looks like, and the log
    // tail is still empty.
    EXPECT_TRUE((*marker)["finishedAt"].is_null());
    EXPECT_TRUE((*marker)["outcome"].is_null());
    EXPECT_EQ((*marker)["logTail"], "");
    const std::string log = test::read_text(logs / "uninstall.log");
    EXPECT_NE(log.find(fmt::format("] waiting for app pid {}\n", app)), std::string::npos) << log;
    EXPECT_NE(log.find(fmt::format("] app pid {} was still running after 1s — removing nothing. The in-progress "
                                   "marker stands as the report.\n",
                                   app)),
              std::string::npos)
        << log;
    // No outcome line may be logged, since nothing was finished that could be classified.
    EXPECT_EQ(log.find("outcome:"), std::string::npos);
}

} // namespace
} // namespace tolvex::commands::finish_uninstall
