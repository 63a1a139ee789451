/*
 * Checks the exact terminal text of the up, down and status commands, colours included, on reports
 * and units built in memory with no daemon involved. Most tests fill a report, render it and
 * compare the whole result, so a change in spacing, order or wording shows up here. One also
 * merges the outcomes of waiting for projects into an up report before rendering it, as the lines
 * depend on both. Unit ids come from small numbers through nid, which lets a test refer to the
 * same unit in several places.
 */
#include "cli/commands/lifecycle_render.hpp"
#include "cli/commands/status.hpp"
#include "cli/commands/up.hpp"
#include "roster_fixture.hpp"
#include "support/shown.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace tolvex::commands {
namespace {

using cli::testing::bare;
using cli::testing::nid;
using cli::testing::project;
using units::Lifecycle;
using units::Remediation;
using units::UnitKind;

// Code 31 sets red and 39 restores only the default foreground colour, whereas the dashes below
// use 2 for dim and 0 to reset every attribute. The two endings are not interchangeable in the
// expected strings.
const std::string kFailed = "\x1b[31mfailed\x1b[39m";
const std::string kDashes = "\x1b[2m--\x1b[0m";

// The failure's own message wins over the fallback text passed as the third argument. The second
// remediation is empty and prints nothing but keeps its place in the count, so the list goes from
// 1 to 3. The command loses its own leading spaces and gets the list's indentation. With neither
// failure nor fallback the line ends in "failed to start".
TEST(LifecycleRender, FailureLineWithRemediationsAndWithoutAnything) {
    units::UnitFailure failure(units::FailureKind::other("boom"));
    failure.user_message = "DNS resolver could not start";
    failure.remediations = {Remediation::Instruction{"Install dnsmasq", "", "  apt-get install dnsmasq", {}},
                            Remediation::Instruction{"", "", {}, {}},
                            Remediation::Instruction{"Try again", "", {}, {}}};
    EXPECT_EQ(test::shown(lifecycle_render::render_unit_failure_line("DNS resolver", &failure, "ignored")),
              kFailed + " DNS resolver " + kDashes + " \x1b[31mDNS resolver could not start\x1b[39m\n"
                        "  what to try:\n"
                        "    1. Install dnsmasq\n"
                        "       \x1b[2mapt-get install dnsmasq\x1b[0m\n"
                        "    3. Try again\n");
    EXPECT_EQ(test::shown(lifecycle_render::render_unit_failure_line("web", nullptr, std::nullopt)),
              kFailed + " web " + kDashes + " \x1b[31mfailed to start\x1b[39m\n");
}

TEST(Up, FollowOutcomesChangeTheAutoStartLines) {
    daemon::UpReport report;
    const std::pair<std::uint64_t, const char*> projects[] = {{1, "web"}, {2, "api"}, {3, "docs"}, {4, "shop"}};
    for (const auto& [n, name] : projects) {
        report.autostart.push_back({nid(n), std::string(name), true, std::nullopt, std::nullopt});
    }
    // This entry has no name, no error and no outcome in the map below. It covers the fallbacks,
    // rendering as "unknown -- unknown error".
    report.autostart.push_back({nid(5), std::nullopt, false, std::nullopt, std::nullopt});
    units::UnitFailure crash(units::FailureKind::other("exit 1"));
    crash.user_message = "web crashed";
    crash.remediations = {Remediation::Instruction{"Install this project's dependencies", "", "npm install", {}}};
    using Outcome = unit_wait::StartOutcome;
    // The four outcomes are matched to report entries by unit id. The 1500 ms wait is shown as
    // "1s" because whole seconds are kept and the rest is dropped; rounding would give 2s.
    const unit_wait::Outcomes outcomes{
        {units::UnitId(nid(1)), Outcome{Outcome::Failed{crash, true, 3}}},
        {units::UnitId(nid(2)), Outcome{Outcome::TimedOut{std::chrono::milliseconds(1500)}}},
        {units::UnitId(nid(3)), Outcome{Outcome::Stopped{}}},
        {units::UnitId(nid(4)), Outcome{Outcome::Disconnected{}}},
    };
    // Changes the report in place, so it has to run before rendering. All four named entries
    // entered as successes; what follows shows which of them are turned into failures.
    up::apply_autostart_outcomes(report, outcomes);
    EXPECT_FALSE(report.autostart[0].success);
    // Running out of time is not a failure: the project may still come up, so it keeps its success
    // and gets the yellow "starting" line.
    EXPECT_TRUE(report.autostart[1].success);
    EXPECT_FALSE(report.autostart[3].success);
    EXPECT_EQ(test::shown(up::render_report(report)),
              "  " + kFailed + " web " + kDashes + " \x1b[31mweb crashed\x1b[39m\n"
              "  what to try:\n"
              "    1. Install this project's dependencies\n"
              "       \x1b[2mnpm install\x1b[0m\n"
              "  \x1b[33mstarting\x1b[39m api -- still starting after 1s\n"
              "  " + kFailed + " docs -- stopped while starting\n"
              "  " + kFailed + " shop -- the daemon stopped before it came up\n"
              "  " + kFailed + " unknown -- unknown error\n");

    daemon::DownReport down;
    // An error in stopping projects gets a line of its own, labelled "stop projects", since it
    // belongs to no single project.
    down.projects_error = "timed out";
    EXPECT_EQ(test::shown(down::render_report(down)), kFailed + " stop projects -- \x1b[31mtimed out\x1b[39m\n");
}

// Infrastructure that `up` found running says so, as a project does; only
// what it started says "started".
TEST(Up, InfrastructureFoundRunningIsNotCalledStarted) {
    daemon::UpReport report;
    for (const auto& [label, id, running] : {std::tuple{"System helper", daemon::kHelperBootstrapUnitId, true},
                                             std::tuple{"DNS resolver", daemon::kDnsUnitId, true},
                                             std::tuple{"Reverse proxy", daemon::kProxyUnitId, false}}) {
        report.infrastructure.push_back(daemon::UnitStepResult::succeeded(label, id));
        // The flag is set on the element just pushed, so it must follow the push_back. The step
        // counts as succeeded either way; the flag only changes the word from "started" to
        // "already running".
        report.infrastructure.back().already_running = running;
    }
    // The second argument lists projects that were running before. The report has no autostart
    // entry for web, so its line comes from that argument alone and lands after the
    // infrastructure.
    EXPECT_EQ(test::shown(up::render_report(report, {{nid(1), "web"}})), "  \x1b[32malready running\x1b[39m System helper\n"
                                                            "  \x1b[32malready running\x1b[39m DNS resolver\n"
                                                            "  \x1b[32mstarted\x1b[39m Reverse proxy\n"
                                                            "  \x1b[32malready running\x1b[39m web\n");
}

// Without the system install the three steps say they are not installed,
// with the install's command once, and the auto-started projects follow.
TEST(Up, NotInstalledStepsGiveTheInstructionOnceAndTheProjectsFollow) {
    daemon::UpReport report;
    for (const auto& [label, id] : {std::pair{"System helper", daemon::kHelperBootstrapUnitId},
                                    std::pair{"DNS resolver", daemon::kDnsUnitId},
                                    std::pair{"Reverse proxy", daemon::kProxyUnitId}}) {
        // Each step carries a failure built for its own id, and so its own explanation. The
        // renderer has to merge the shared remedy, or the same instruction would appear three
        // times.
        report.infrastructure.push_back(
            daemon::UnitStepResult::not_installed_step(label, id, daemon::not_installed_failure(id)));
    }
    report.autostart.push_back({nid(1), std::string("web"), true, std::nullopt, std::nullopt});
    const std::string text = test::shown(up::render_report(report));
    const std::string absent = "\x1b[33mnot installed\x1b[39m";
    EXPECT_TRUE(text.starts_with("  " + absent + " System helper " + kDashes +
                                 " Tolvex's system helper isn't installed: it comes with the system install.\n"
                                 "  " + absent + " DNS resolver " + kDashes +
                                 " Tolvex's DNS resolver isn't set up: it comes with the system install.\n"
                                 "  " + absent + " Reverse proxy " + kDashes +
                                 " Tolvex's reverse proxy isn't set up: it, with HTTPS and the certificates "
                                 "`tolvex trust` trusts, comes with the system install.\n"
                                 "  what to try:\n    1. Install Tolvex's system parts\n"))
        << text;
    // First and last position being equal means the heading occurs once; the prefix check above
    // has already shown that it is there.
    EXPECT_EQ(text.find("what to try"), text.rfind("what to try")) << text;
    EXPECT_NE(text.find("sudo ./scripts/install-system"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("  \x1b[32mstarted\x1b[39m web\n")) << text;
    // A part that is not installed is shown in yellow as a state, and must not bring in the red
    // "failed" word.
    EXPECT_EQ(text.find(kFailed), std::string::npos) << text;
    // With its address: the port that serves it.
    EXPECT_TRUE(test::shown(up::render_report(report, {}, {{nid(1), "http://localhost:3000"}}))
                    .ends_with("  \x1b[32mstarted\x1b[39m web → http://localhost:3000\n"));
}

// `down` names the projects it stopped, or says none was running.
TEST(Down, NamesTheProjectsItStopped) {
    daemon::DownReport down;
    // True with an empty list means that stopping went well and there was nothing to stop, which
    // gets its own sentence.
    down.projects_stopped = true;
    EXPECT_EQ(down::render_report(down), "  No projects were running.\n");
    // The second project has no name, so its line falls back to the full id.
    down.stopped = {{nid(1), std::string("web")}, {nid(2), std::nullopt}};
    down.infrastructure = {daemon::UnitStepResult::succeeded("Reverse proxy", daemon::kProxyUnitId)};
    EXPECT_EQ(test::shown(down::render_report(down)), "  \x1b[32mstopped\x1b[39m web\n"
                                         "  \x1b[32mstopped\x1b[39m " + nid(2).to_string() + "\n"
                                         "  \x1b[32mstopped\x1b[39m Reverse proxy\n");
}

// The name column holds 20 characters. The 21-character name is cut to 19 plus an ellipsis, while
// the one with exactly 20 is left whole, which pins the limit from both sides.
TEST(Status, TableCutsLongNamesAndShowsIdsOnlyWhenNamesCollide) {
    auto running = project(1, "twenty-one-characters");
    running.unit.lifecycle = Lifecycle::active(units::Phase::Ready, UtcTime{}, 0);
    running.unit.health = units::Health::nominal();
    auto stopped = bare(2, UnitKind::Stack, "exactly-twenty-chars");
    stopped.unit.lifecycle = Lifecycle::idle();
    const std::vector<daemon::ListedUnit> plain{running, stopped};
    EXPECT_EQ(test::shown(status::render_list(plain)),
              " NAME                  KIND     STATE    HEALTH   LAST FAILURE\n"
              " twenty-one-characte…  project  \x1b[32mrunning\x1b[39m  \x1b[32mnominal\x1b[39m  \x1b[2m—\x1b[0m\n"
              " exactly-twenty-chars  stack    \x1b[2mstopped\x1b[0m  \x1b[2m—\x1b[0m        \x1b[2m—\x1b[0m\n"
              "\n\x1b[2mAll units healthy.\x1b[0m\n");

    units::UnitPending pending;
    pending.remediations = {Remediation::Instruction{"Approve it", "", {}, {}}};
    auto waiting = bare(3, UnitKind::Service, "Web");
    waiting.unit.lifecycle = Lifecycle::pending(pending);
    // The names differ only in case, yet they count as colliding and bring in the ID column, so
    // the comparison ignores case.
    const std::vector<daemon::ListedUnit> colliding{project(1, "web"), waiting};
    const auto text = status::render_list(colliding);
    EXPECT_NE(text.find(" ID"), std::string::npos) << text;
    EXPECT_NE(test::shown(text).find("\x1b[33mneeds-setup\x1b[39m"), std::string::npos) << text;
    // A unit waiting for approval has not failed, but it is enough to withhold the healthy
    // summary.
    EXPECT_EQ(text.find("All units healthy."), std::string::npos) << text;
    // The JSON word uses an underscore where the table prints "needs-setup", so the two spellings
    // have to be kept apart.
    EXPECT_EQ(status::json_state_word(waiting.unit.lifecycle), "needs_setup");

    // An empty list prints neither the table header nor the blank line that otherwise comes before
    // the summary.
    EXPECT_EQ(test::shown(status::render_list({})), "\x1b[2mAll units healthy.\x1b[0m\n");
}

TEST(Status, DetailOfAnAbandonedProjectWithItsSnapshot) {
    auto row = project(1, "web");
    // This is a copy, so the edits below reach the row only through the assignment back to
    // row.details.
    auto details = *row.details.get_if<daemon::ProjectDetails>();
    details.framework_name = "Vite";
    details.effective_url = "https://web.test";
    details.allocated_port = 5173;
    details.node_version = "22.1.0";
    row.details = details;
    // The output has four lines, a to d, and the detail view shows the last three, so "a" is
    // missing from the expected text.
    units::UnitFailure crash(units::FailureKind::crashed(1, {}, "a\nb\nc\nd"));
    crash.user_message = "web crashed";
    crash.occurred_at = UtcTime::parse_rfc3339("2025-01-02T03:04:05Z").value();
    units::SnapshotRef snapshot;
    snapshot.snapshot_id = nid(7);
    snapshot.captured_at = crash.occurred_at;
    crash.log_snapshot = snapshot;
    // The crash has to be complete at this point, with its time and snapshot set, because the view
    // takes its "since" and snapshot lines from what is passed here. The 4 becomes "after 4
    // attempts".
    row.unit.lifecycle = Lifecycle::abandoned(crash, 4);
    // Another snapshot shares the first eight digits.
    const std::vector<Uuid> roster{nid(7), Uuid::from_u64_pair(0x4000'0000'1000'0000ULL, 1)};
    // The roster is what the snapshot id is shortened against. Both ids begin with 40000000 and
    // differ at the ninth digit, 0 against 1, so the suggested command needs nine digits,
    // 400000000, to name one snapshot.
    EXPECT_EQ(test::shown(status::render_detail(row, roster)),
              "\x1b[1mweb\x1b[0m (\x1b[2mProject\x1b[0m)\n"
              "  state: \x1b[1m\x1b[31mabandoned\x1b[39m\x1b[0m\n"
              "  since: 2025-01-02 03:04:05 (after 4 attempts)\n"
              "  reason: \x1b[31mweb crashed\x1b[39m\n"
              "  framework: Vite\n"
              "  url: https://web.test\n"
              "  port: 5173 (pending)\n"
              "  runtime: Node 22.1.0\n"
              "\n  last output:\n"
              "    \x1b[2mb\x1b[0m\n"
              "    \x1b[2mc\x1b[0m\n"
              "    \x1b[2md\x1b[0m\n"
              "\n  recent log snapshot: 2025-01-02 03:04:05\n"
              "    tolvex logs --snapshot 400000000\n");
}

} // namespace
} // namespace tolvex::commands
