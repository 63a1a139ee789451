// The lifecycle, status, infra and settings commands through the built
// program. `status` and `infra status|stop` run against a real daemon; the
// rest against a scripted stand-in listening on the data directory's socket,
// since the daemon does not serve their methods yet.

#include "cli/roster_fixture.hpp"
#include "core/app/wire.hpp"
#include "core/base/json.hpp"
#include "core/daemon/orchestration.hpp"
#include "core/settings/settings.hpp"
#include "core/units/failure_copy.hpp"
#include "core/units/failure_record.hpp"
#include "core/units/wire.hpp"
#include "scripted_daemon.hpp"
#include "support/fake_daemon.hpp"
#include "support/self_signed_root.hpp"

namespace tolvex::e2e {
namespace {

using cli::testing::bare;
using cli::testing::nid;
using cli::testing::project;
using cli::testing::service;
using test::FakeReply;
using test::FakeRequest;
using units::Lifecycle;
using units::UnitKind;

// Expected spelling of the name when output goes to a file or pipe, without escapes. The
// pseudo-terminal test further down writes the bold codes out itself.
const std::string kBoldWeb = "web";

// ---------------------------------------------------------------------------
// Against the real daemon

TEST_F(DaemonE2e, StatusAndInfraAgainstTheRealDaemon) {
    // The whole table is compared, padding included. Column widths follow the longest cell: STATE
    // is as wide as "needs-setup", so a longer state or name in any row shifts the expected text
    // of the other rows too.
    auto table = tolvex(on_data({"status"}));
    ASSERT_EQ(table.status, 0) << table.err;
    // dnsmasq and Caddy are installed for the tests, so the DNS resolver and
    // the reverse proxy are units; the tunnel program's Download and Install
    // units rest idle until its first install (nothing is pending on a
    // machine that never shared). Two rows share a name, so the table shows
    // the ids.
    const std::string dim_dash = "\u2014";
    // Without the system install the helper needs setting up, from the
    // first look on: not "pending" under "All units healthy.".
    EXPECT_EQ(table.out,
              " NAME           KIND      STATE        HEALTH   LAST FAILURE  ID\n"
              " DNS resolver   infra     stopped      nominal  " + dim_dash +
                  "             00000000000000000000000000000001\n"
                  " Reverse proxy  infra     stopped      nominal  " + dim_dash +
                  "             00000000000000000000000000000002\n"
                  " System helper  infra     needs-setup  nominal  " + dim_dash +
                  "             00000000000000000000000000000003\n"
                  " Tolvex daemon  daemon    running      nominal  " + dim_dash +
                  "             00000000000000000000000000000005\n"
                  " cloudflared    download  stopped      " + dim_dash + "        " + dim_dash +
                  "             17d86d54\n"
                  " cloudflared    install   stopped      " + dim_dash + "        " + dim_dash +
                  "             3b85b775\n");

    auto listed = tolvex(on_data({"status", "--json"}));
    ASSERT_EQ(listed.status, 0) << listed.err;
    // Parsed as ordered_json because the check on the first key below needs the keys in printed
    // order; plain nlohmann::json would sort them.
    const auto entries = nlohmann::ordered_json::parse(listed.out);
    // The count is asserted, not just expected, because the lines below index entries 0 to 5, and
    // indexing a const array past its end is undefined.
    ASSERT_EQ(entries.size(), 6U) << listed.out;
    EXPECT_EQ(entries[0]["name"], "DNS resolver");
    EXPECT_EQ(entries[1]["name"], "Reverse proxy");
    EXPECT_EQ(entries[2]["name"], "System helper");
    EXPECT_EQ(entries[3]["name"], "Tolvex daemon");
    EXPECT_EQ(entries[4]["kind"], "download");
    EXPECT_EQ(entries[5]["kind"], "install");
    EXPECT_EQ(entries[4]["state"], "stopped");
    EXPECT_EQ(entries[5]["state"], "stopped");
    EXPECT_EQ(entries[0].begin().key(), "id");

    // A selector that matches nothing is an error with exit status 1, not an empty table, and the
    // message repeats the selector as typed.
    auto missing = tolvex(on_data({"status", "nothing"}));
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "Error: No unit matches \"nothing\". Run `tolvex status` to see every unit.\n");

    auto helper = tolvex(on_data({"status", "helper"}));
    ASSERT_EQ(helper.status, 0) << helper.err;
    // rfind with position 0 is a starts-with test. The word "helper" is enough to select "System
    // helper", and the text after "state: " is left open here.
    EXPECT_EQ(helper.out.rfind("System helper (System helper)\n  state: ", 0), 0U)
        << helper.out;

    // The short form covers just the resolver and the proxy; the helper and the daemon, which
    // `status` lists, have no line here.
    auto infra = tolvex(on_data({"infra", "status"}));
    ASSERT_EQ(infra.status, 0) << infra.err;
    EXPECT_EQ(infra.out, "Infrastructure\n"
                         "  DNS (dnsmasq):   stopped\n"
                         "  Proxy (Caddy):   stopped\n");
    // Both programs are already stopped at this point, as the check above shows, so this also pins
    // that stopping twice succeeds and reports "stopped" rather than an error.
    auto stopped = tolvex(on_data({"infra", "stop", "--json"}));
    ASSERT_EQ(stopped.status, 0) << stopped.err;
    EXPECT_EQ(stopped.out, "{\"status\": \"stopped\"}\n");

    EXPECT_EQ(tolvex(on_data({"daemon", "stop"})).status, 0);
}

// A build from source has no signed release to update to: `update` and
// `install app` say so and how it updates, in the same words, with no word
// of the network, and look nowhere.
TEST_F(DaemonE2e, UpdateOfASourceBuildSaysHowItUpdates) {
    // Just the first list has to name its type: it fixes the element type of the whole braced
    // list, and the remaining lists convert to it.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"update"}, {"update", "--check"}, {"install", "app"}, {"install", "app", "--force"}}) {
        auto refused = tolvex(on_data(args));
        EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
        // One exact text serves all four commands, so neither `--check` nor `--force` may change
        // the answer or add to it.
        EXPECT_EQ(refused.err,
                  "Error: This Tolvex was built from source, and `tolvex update` and `tolvex install app` install "
                  "signed releases only. To update it, pull the source and run `sudo ./scripts/install-system` again "
                  "(or `./scripts/tolvex`, which builds what changed).\n");
    }
}

// A service's install on a machine that cannot reach the release host says
// what to do next, through the real daemon.
TEST_F(DaemonE2e, ServiceInstallThatCannotReachItsHostSaysWhatToDo) {
    auto failed = tolvex(on_data({"service", "install", "redis@7"}));
    EXPECT_EQ(failed.status, 1) << failed.out << failed.err;
    // The error text tells the two situations apart. Without "catalog fetch failed: " the failure
    // was not the one under test, so the network advice cannot be expected and the test is skipped
    // instead of failed.
    if (failed.err.find("catalog fetch failed: ") == std::string::npos) {
        GTEST_SKIP() << "this machine reached the release host: " << failed.err;
    }
    // Just the end is compared, because the text between the prefix and the advice describes the
    // network error and differs between machines. The advice repeats the requested service,
    // "redis@7", so that it can be copied as it stands.
    EXPECT_TRUE(failed.err.ends_with("\n  Check your network connection, then run `tolvex service install redis@7` "
                                     "again.\n"))
        << failed.err;
}

// The refusals of `node install` that come before any network access reach
// the user as the daemon's error.
TEST_F(DaemonE2e, NodeInstallRefusesAVersionItCannotRead) {
    // The list holds string literals, so each turn builds a std::string; that is what lets the
    // expected message be joined with +. "abc" is no version at all, while "lts/iron" looks like
    // an alias, and both are refused with the text echoed unchanged.
    for (const std::string version : {"abc", "lts/iron"}) {
        auto refused = tolvex(on_data({"node", "install", version}));
        EXPECT_EQ(refused.status, 1) << refused.out;
        EXPECT_EQ(refused.err, "Error: failed to parse version string: " + version + "\n");
    }
    EXPECT_EQ(tolvex(on_data({"daemon", "stop"})).status, 0);
}

// The steps build on each other: "dev" stored by the first `set` is expected in the answer to the
// second one, and again after the refused value. Moving or dropping a step changes what the later
// ones must see.
TEST_F(DaemonE2e, SettingsShowAndSetThroughTheRealDaemon) {
    auto shown = tolvex(on_data({"settings", "show"}));
    ASSERT_EQ(shown.status, 0) << shown.err;
    EXPECT_EQ(shown.out, "  TLD:                     test\n"
                         "  Auto-start:              no\n"
                         "  Default Node version:    (not set)\n"
                         "  Port range start:        8787\n"
                         "  Default pkg manager:     (not set)\n"
                         "  Preferred browser:       (system default)\n");
    // Bare, as the README shows it, the command shows them too.
    auto bare = tolvex(on_data({"settings"}));
    EXPECT_EQ(bare.status, 0) << bare.err;
    EXPECT_EQ(bare.out, shown.out);

    auto set = tolvex(on_data({"settings", "set", "tld", "dev"}));
    ASSERT_EQ(set.status, 0) << set.err;
    EXPECT_EQ(set.out, kGreenOk + " Setting tld updated\n");
    // Reads the stored file directly rather than asking the daemon again, which shows that the
    // change is already on disk when the command returns.
    EXPECT_EQ(settings::AppSettings::load(data_ / "config.json").tld, "dev");

    // The flag stands before the command here and after it in other tests; both places work. With
    // it, `set` prints the whole settings object instead of the confirmation line, so the tld from
    // the previous step shows up as well.
    auto json_set = tolvex(on_data({"--json", "settings", "set", "auto-start", "true"}));
    ASSERT_EQ(json_set.status, 0) << json_set.err;
    const auto stored = nlohmann::ordered_json::parse(json_set.out);
    EXPECT_EQ(stored["tld"], "dev");
    EXPECT_EQ(stored["auto_start"], true);
    EXPECT_EQ(stored.begin().key(), "tld");

    // The daemon refuses what the command line cannot check itself.
    auto refused = tolvex(on_data({"settings", "set", "tld", "Dev"}));
    EXPECT_EQ(refused.status, 1);
    // A refusal leaves standard output empty, so a script reading it does not mistake the error
    // for a result.
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "Error: settings error: invalid TLD \"Dev\": must contain only "
                           "lowercase letters, digits, and hyphens\n");
    auto after = tolvex(on_data({"--json", "settings", "show"}));
    ASSERT_EQ(after.status, 0) << after.err;
    // "Dev" was refused as a whole and not lowercased: the value from the earlier step is still
    // the stored one.
    EXPECT_EQ(nlohmann::ordered_json::parse(after.out)["tld"], "dev");
    EXPECT_EQ(tolvex(on_data({"--json", "settings"})).out, after.out);

    EXPECT_EQ(tolvex(on_data({"daemon", "stop"})).status, 0);
}

// ---------------------------------------------------------------------------
// Against a scripted daemon

json::Value listing_json(const std::vector<daemon::ListedUnit>& rows) {
    // Goes through the same writer as the daemon's own types, so the scripted reply follows a
    // change of ListedUnit without any hand-written JSON to update.
    return json::write<json::Value>(rows);
}

// Builds the line by which a daemon announces that a unit moved to `next`. The previous state is
// written as idle and the name and kind as project "web", whatever id is passed, so a sequence
// such as Starting then Ready shows idle as the earlier state in both lines. Tests built on it can
// check reactions to the new state, not to the transition.
std::string event_line(units::UnitId id, Lifecycle next) {
    const units::WireUnitEvent event{id, "web", UnitKind::Project,
                                     units::WireUnitEventPayload{units::WireUnitEventPayload::LifecycleChanged{
                                         Lifecycle::idle(), std::move(next)}}};
    return test::notification_line("units.event", json::write<json::Value>(event));
}

// Starts each test with a scripted daemon that already answers list_units, since the commands
// resolve their selectors against that listing. A test changes the units either by passing new
// rows to list() or by editing listing_ and calling list(listing_) again.
class FakeE2e : public ScriptedDaemonE2e {
protected:
    void SetUp() override {
        // The base class goes first because list() registers its answer on the inherited fake_.
        ScriptedDaemonE2e::SetUp();
        list(listing_);
    }

    // The rows are taken by value on purpose: list(listing_) passes the member itself, and the
    // copy makes it harmless to move the argument back into that member.
    void list(std::vector<daemon::ListedUnit> rows) {
        listing_ = std::move(rows);
        // The handler keeps its own copy of the rows. Editing listing_ alone therefore changes
        // nothing in the daemon's answer until list() is called again.
        fake_->on("list_units", [rows = listing_](const FakeRequest& r) { return FakeReply::result(r, listing_json(rows)); });
    }
    // Tests rely on both the positions and the ids: listing_[0] is project "web" with id 1, and
    // listing_[4] is service "db" with id 5, so new rows belong at the end. The name "web" occurs
    // twice, as project and as service, to make an unqualified selector need a choice.
    std::vector<daemon::ListedUnit> listing_{project(1, "web"), service(2, "web"),
                                             bare(3, UnitKind::InfraProxy, "Reverse proxy"),
                                             bare(4, UnitKind::Stack, "shop"), service(5, "db")};
};

TEST_F(FakeE2e, SelectorsAreResolvedRefusedOrExplained) {
    // "web" fits the project and the service. The project wins, and the note about the other one
    // goes to standard error so that standard output holds just the result.
    auto started = tolvex(on_data({"start", "web", "--no-wait"}));
    EXPECT_EQ(started.status, 0) << started.err;
    EXPECT_EQ(started.out, kGreenOk + " Started " + kBoldWeb + "\n");
    EXPECT_EQ(started.err, "note: Treating " + kBoldWeb + " as a project. For the other, use service:web.\n");
    const auto starts = sent("start_project");
    ASSERT_EQ(starts.size(), 1U);
    // The id is the project's, nid(1), and `host` is sent as an explicit false rather than left
    // out.
    EXPECT_EQ(starts[0].params, json::Value::object({{"host", false}, {"id", nid(1).to_string()}}));

    // Each row pairs a command line with its complete error text. Several are refused although the
    // selector does match a unit: "caddy" finds the proxy listed as "Reverse proxy", and "shop"
    // finds the stack, but the command or its flag does not apply to that kind.
    const std::vector<std::pair<std::vector<std::string>, std::string>> refused{
        {{"start", "infra:proxy"},
         "Error: `tolvex start` drives projects, services and stacks — not a infra. For infrastructure, use `tolvex "
         "infra`.\n"},
        {{"stop", "caddy"}, "Error: caddy is a infra, which `tolvex stop` does not drive. Try `tolvex infra stop`.\n"},
        {{"start", "webb"}, "Error: Nothing to start matches \"webb\". Did you mean web?\nRun `tolvex status` to see every unit.\n"},
        {{"start", "shop", "--host"}, "Error: --host binds a dev server to the local network; it means nothing for a stack.\n"},
        {{"start", "service:web", "--no-wait"},
         "Error: --no-wait skips following a dev server to its settled state; a service start already reports what it "
         "reached.\n"},
    };
    for (const auto& [args, err] : refused) {
        auto ran = tolvex(on_data(args));
        EXPECT_EQ(ran.status, 1) << args[1];
        EXPECT_EQ(ran.out, "");
        EXPECT_EQ(ran.err, err);
    }
    // The recorded requests add up over the whole test, so the 1 is the successful start at the
    // top, and none of the refused commands added to it.
    EXPECT_EQ(sent("start_project").size(), 1U);
    EXPECT_TRUE(sent("stop_unit").empty());
    EXPECT_TRUE(sent("start_service").empty());
}

// The daemon names a project by its id; a refusal of a start, stop or
// restart names it as the user knows it.
TEST_F(FakeE2e, ARefusalNamesTheProjectAsTheUserKnowsIt) {
    // In the default listing "shop" is a stack. This one makes it the name of project 1 alone, so
    // the selector leads to the project methods scripted below.
    list({project(1, "shop"), service(5, "db")});
    const std::string id = nid(1).to_string();
    // The message carries the raw id, as the expected rows below carry the name in its place. The
    // three methods answer with three different codes, so the replacement must work for each of
    // them and not for one code alone.
    fake_->on("stop_project", [id](const FakeRequest& r) { return FakeReply::error(r, -32052, "project not running: " + id); });
    fake_->on("start_project",
              [id](const FakeRequest& r) { return FakeReply::error(r, -32051, "project already running: " + id); });
    fake_->on("restart_project", [id](const FakeRequest& r) { return FakeReply::error(r, -32050, "project not found: " + id); });
    const std::vector<std::pair<std::vector<std::string>, std::string>> rows{
        {{"stop", "shop", "--yes"}, "Error: project not running: shop\n"},
        {{"start", "shop", "--no-wait"}, "Error: project already running: shop\n"},
        {{"restart", "shop", "--no-wait"}, "Error: project not found: shop\n"},
    };
    // The error comes from the answer to the request itself; `--no-wait` keeps the start and the
    // restart from depending on an event stream that this test does not script.
    for (const auto& [args, err] : rows) {
        const Ran ran = tolvex(on_data(args));
        EXPECT_EQ(ran.status, 1) << args[0];
        EXPECT_EQ(ran.err, err) << args[0];
    }
}

TEST_F(FakeE2e, TwoProjectsOfOneNameAreReportedAsAnAmbiguity) {
    // Both units are projects, so preferring one kind over another, which settles "web" in the
    // default listing, cannot decide here, and neither can a "project:" prefix.
    list({project(1, "web"), project(2, "web")});
    auto text = tolvex(on_data({"start", "web"}));
    EXPECT_EQ(text.status, 1);
    EXPECT_NE(text.err.find("\"web\" matches 2 units.\n"), std::string::npos) << text.err;
    // The ambiguity has its own report listing the choices and does not use the usual "Error:"
    // prefix.
    EXPECT_EQ(text.err.find("Error:"), std::string::npos);
    // With `--json` the report moves to standard output as an object, while the exit status stays
    // 1. Callers can tell this case from others by the "error" member.
    auto json = tolvex(on_data({"--json", "start", "web"}));
    EXPECT_EQ(json.status, 1);
    const auto object = nlohmann::json::parse(json.out);
    EXPECT_EQ(object["error"], "ambiguous_selector");
    EXPECT_EQ(object["noun"], "unit");
    EXPECT_EQ(object["selector"], "web");
    EXPECT_EQ(object["candidates"].size(), 2U);
    // Neither run may pick one of the candidates, so no start was sent at all.
    EXPECT_TRUE(sent("start_project").empty());
}

TEST_F(FakeE2e, AFollowedStartReportsReadyOrTheFailureItEndedIn) {
    const units::UnitId web{nid(1)};
    // Starting is a step on the way, which the command must wait through; Ready is the state that
    // ends the wait with success.
    std::vector<std::string> events{event_line(web, Lifecycle::active(units::Phase::Starting, UtcTime{}, 0)),
                                    event_line(web, Lifecycle::active(units::Phase::Ready, UtcTime{}, 0))};
    // The handler refers to `events` instead of copying it, so assigning a new list further down
    // changes what the next subscription replays without registering again. The vector must
    // therefore outlive both runs.
    fake_->on("subscribe_unit_events", [&events](const FakeRequest& r) {
        auto reply = FakeReply::result(r, nullptr);
        // The subscription's own answer stays first and the event lines follow it in the same
        // reply, so the client sees the whole history right after subscribing.
        reply.lines.insert(reply.lines.end(), events.begin(), events.end());
        return reply;
    });
    auto ready = tolvex(on_data({"start", "project:web"}));
    EXPECT_EQ(ready.status, 0) << ready.err;
    EXPECT_EQ(ready.out, kGreenOk + " Started " + kBoldWeb + "\n");

    // The captured output has two lines, "listening" and "boom", to show that each is indented
    // separately in the report. The user message is overwritten so that the expected text does not
    // depend on the wording the failure would get by default.
    units::UnitFailure crash(units::FailureKind::crashed(1, {}, "listening\nboom"));
    crash.user_message = "web crashed";
    events = {event_line(web, Lifecycle::active(units::Phase::Starting, UtcTime{}, 0)),
              event_line(web, Lifecycle::abandoned(crash, 5))};
    // Abandoned ends the wait as a failure. The 5 given to Lifecycle::abandoned comes back as
    // "gave up after 5 attempts", and the whole report goes to standard error.
    auto abandoned = tolvex(on_data({"restart", "project:web"}));
    EXPECT_EQ(abandoned.status, 1);
    EXPECT_EQ(abandoned.out, "");
    EXPECT_EQ(abandoned.err, "failed web -- web crashed\n"
                             "  last output:\n"
                             "    listening\n"
                             "    boom\n"
                             "  gave up after 5 attempts.\n");
    EXPECT_EQ(sent("restart_project").size(), 1U);
}

TEST_F(FakeE2e, StacksServicesAndTheNetworkAddress) {
    // The outcome arrives as a bare string, "AlreadyRunning", and is turned into words for both
    // forms of output. For a stack this counts as done, not as a failure.
    answer("drive_unit_to_running", "AlreadyRunning");
    auto text = tolvex(on_data({"start", "shop"}));
    EXPECT_EQ(text.out, kGreenOk + " shop is already running\n");
    auto json = tolvex(on_data({"start", "shop", "--json"}));
    EXPECT_EQ(json.out, "{\n  \"outcome\": \"is already running\",\n  \"stack\": \"shop\"\n}\n");
    EXPECT_EQ(sent("drive_unit_to_running")[0].params, json::Value::object({{"unit_id", nid(4).to_string()}}));

    // Claimed by a running stack, but with standard input not a terminal
    // nothing is asked.
    listing_[4].claimed_by_running_stacks = {units::UnitId(nid(4))};
    // Registers the edited row; without this call the daemon would go on serving "db" as unclaimed
    // and the test would not touch the claim at all.
    list(listing_);
    auto stopped = tolvex(on_data({"stop", "db", "--json"}));
    EXPECT_EQ(stopped.status, 0) << stopped.err;
    EXPECT_EQ(stopped.out, "{\n  \"kind\": \"service\",\n  \"status\": \"stopped\",\n  \"unit\": \"db\"\n}\n");
    // The request names the service "db@16", while the user typed "db" and the output says "db"
    // too. The short name is for people and the full one is for the daemon.
    EXPECT_EQ(sent("stop_service")[0].params, json::Value::object({{"name", "db@16"}}));

    app::RunningProjectInfo info;
    info.project_id = nid(1);
    // A port without a LAN address is the state just after a start. The command then warns and
    // still reports the start, because the server itself is up.
    info.port = 5173;
    answer("running_projects", json::write<json::Value>(std::vector{info}));
    auto pending = tolvex(on_data({"start", "project:web", "--host", "--no-wait"}));
    EXPECT_EQ(pending.out, kGreenOk + " Started " + kBoldWeb + "\n   warning Network URL not yet available\n");
    info.lan_ip = "192.168.1.20";
    answer("running_projects", json::write<json::Value>(std::vector{info}));
    auto lan = tolvex(on_data({"start", "project:web", "--host", "--no-wait"}));
    EXPECT_EQ(lan.out, kGreenOk + " Started " + kBoldWeb + "\n   network http://192.168.1.20:5173\n");
    EXPECT_EQ(sent("start_project")[0].params, json::Value::object({{"host", true}, {"id", nid(1).to_string()}}));
}

// On a terminal (a pseudo-terminal from `script`), stopping a unit that a
// running stack claims asks first; "n" leaves it running.
TEST_F(FakeE2e, StoppingAClaimedUnitOnATerminalAsksFirst) {
    // The claim names id 4, the stack "shop" in the listing, which is where the name in the
    // question comes from.
    listing_[4].claimed_by_running_stacks = {units::UnitId(nid(4))};
    list(listing_);
    const auto answer_path = root_ / "answer";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the child process opens the file.
    std::ofstream(answer_path) << "n\n";
    const auto log = root_ / "typescript";
    RunOptions options;
    options.env = env();
    options.stdin_path = answer_path;
    // `script -c` takes the command as a single string for a shell, so the data directory is
    // written into it here instead of being added by on_data().
    const std::string command = std::string(test::kTolvexPath) + " --data-dir " + data_.string() + " stop db";
    // The last argument replaces the program to run: `script` is started, and it runs tolvex on a
    // pseudo-terminal. -q leaves out its own messages, -e passes on the command's exit status, and
    // the terminal's output is recorded in the log file.
    const pid_t pid = cli::testing::spawn_tolvex({"-qec", command, log.string()}, options, root_ / "script.out",
                                                 root_ / "script.err", "/usr/bin/script");
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Read after waitpid, when `script` has ended and the log is complete.
    const auto screen = slurp(log);
    EXPECT_NE(screen.find("db is still used by running stack shop. Stop it anyway? [y/N] "), std::string::npos)
        << screen;
    // On a terminal the output is styled, so the escape codes are part of the expected text: a dim
    // bullet and the unit name in bold.
    EXPECT_NE(screen.find("\x1b[2m•\x1b[0m Left \x1b[1mdb\x1b[0m running."), std::string::npos) << screen;
    EXPECT_TRUE(sent("stop_service").empty());
}

TEST_F(FakeE2e, TheJsonDetailOfAFailedUnit) {
    // The port is held by unit 2, which the listing has as service "web", so the failure points at
    // a unit that exists.
    units::UnitFailure failure(units::FailureKind::port_in_use_by("dev-server", 3000, units::UnitId(nid(2))));
    listing_[0].unit.lifecycle = Lifecycle::failed(failure);
    list(listing_);
    // The detail view asks for the affected units separately, so that query needs an answer. It is
    // empty here, and the key is still expected in the output below.
    answer("affected_units", json::Value::array());
    auto ran = tolvex(on_data({"--json", "status", "project:web"}));
    ASSERT_EQ(ran.status, 0) << ran.err;
    const auto detail = nlohmann::ordered_json::parse(ran.out);
    EXPECT_EQ(detail["state"], "failed");
    // The expected time, reason and short text are taken from the same failure object, so the test
    // does not depend on the clock or on the wording.
    EXPECT_EQ(detail["since"], failure.occurred_at.to_rfc3339());
    EXPECT_EQ(detail["reason"], failure.user_message);
    EXPECT_EQ(detail["last_failure"], units::render_short(failure.kind));
    std::vector<std::string> keys;
    for (auto it = detail.begin(); it != detail.end(); ++it) {
        keys.push_back(it.key());
    }
    // Pins the exact set of keys and their order. The comparison works because ordered_json keeps
    // the keys as printed; adding a member to the detail means adding it here at its place.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "kind", "state", "since", "reason", "remediations",
                                              "affected_units", "log_snapshot", "last_failure", "url"}));
    EXPECT_EQ(sent("affected_units")[0].params, json::Value::object({{"unit_id", nid(1).to_string()}}));
}

// A report in which all three infrastructure steps succeeded and no project was started. The order
// matters to callers: it is the order of the printed lines, and one test replaces element 1, the
// resolver, and removes the last, the proxy.
daemon::UpReport healthy_up() {
    daemon::UpReport report;
    report.infrastructure = {daemon::UnitStepResult::succeeded("System helper", daemon::kHelperBootstrapUnitId),
                             daemon::UnitStepResult::succeeded("DNS resolver", daemon::kDnsUnitId),
                             daemon::UnitStepResult::succeeded("Reverse proxy", daemon::kProxyUnitId)};
    return report;
}

TEST_F(FakeE2e, UpPrintsItsReportAndTheTrustReminder) {
    answer("up", json::write<json::Value>(healthy_up()));
    answer("get_settings", json::write<json::Value>(settings::AppSettings{}));
    fs::create_directories(data_ / "caddy");
    test::write_self_signed_root(data_ / "caddy" / "root-ca.crt", "Test Root");
    const auto bundle = root_ / "bundle.pem";
    // Creates an empty bundle, standing for a trust store that does not know the root certificate
    // written above.
    std::ofstream(bundle) << "";
    const std::string report = "  started System helper\n"
                               "  started DNS resolver\n"
                               "  started Reverse proxy\n"
                               "  No projects configured for auto-start.\n";
    // The two variables point the certificate lookup at the test's own files, so the result does
    // not depend on what this machine already trusts.
    auto untrusted = tolvex(on_data({"up"}), {}, {{"SSL_CERT_FILE", bundle.string()}, {"SSL_CERT_DIR", root_.string()}});
    EXPECT_EQ(untrusted.status, 0) << untrusted.err;
    EXPECT_EQ(untrusted.out, report + "\n→  HTTPS is on, but your browser won't trust .test certificates yet.\n"
                                      "   Run `tolvex trust` (one-time; it needs sudo rights).\n");

    // The root is now in the bundle and nothing else has changed, so the reminder must disappear
    // while the report stays the same to the byte.
    fs::copy_file(data_ / "caddy" / "root-ca.crt", bundle, fs::copy_options::overwrite_existing);
    auto trusted = tolvex(on_data({"up"}), {}, {{"SSL_CERT_FILE", bundle.string()}, {"SSL_CERT_DIR", root_.string()}});
    EXPECT_EQ(trusted.out, report);

    auto failed = healthy_up();
    // The resolver becomes the failed step, and the proxy's step is then removed, giving a report
    // that ends at the failure. The output must end there as well, without the line about
    // auto-start.
    failed.infrastructure[1] = daemon::UnitStepResult::failed(
        "DNS resolver", daemon::kDnsUnitId, units::UnitFailure(units::FailureKind::other("no dnsmasq")));
    failed.infrastructure.pop_back();
    failed.infra_failed = true;
    answer("up", json::write<json::Value>(failed));
    auto broken = tolvex(on_data({"up"}), {}, {{"SSL_CERT_FILE", bundle.string()}});
    EXPECT_EQ(broken.status, 1);
    EXPECT_EQ(broken.out, "  started System helper\nfailed DNS resolver -- " +
                              failed.infrastructure[1].failure->user_message + "\n");
    // The failed step is shown among the steps on standard output; standard error gets just the
    // closing summary.
    EXPECT_EQ(broken.err, "Error: infrastructure start failed\n");

    // Without the system install no proxy serves certificates: no reminder
    // to trust them, and nothing failed.
    daemon::UpReport absent;
    // Builds the same three steps as healthy_up(), each marked as not installed. infra_failed is
    // left at its default, and the run is expected to exit with 0.
    for (const auto& [label, id] : {std::pair{"System helper", daemon::kHelperBootstrapUnitId},
                                    std::pair{"DNS resolver", daemon::kDnsUnitId},
                                    std::pair{"Reverse proxy", daemon::kProxyUnitId}}) {
        absent.infrastructure.push_back(
            daemon::UnitStepResult::not_installed_step(label, id, daemon::not_installed_failure(id)));
    }
    answer("up", json::write<json::Value>(absent));
    // The root certificate from the earlier steps is still in the data directory, and none.pem
    // does not exist, so that bundle cannot be what silences the reminder.
    auto bare = tolvex(on_data({"up"}), {}, {{"SSL_CERT_FILE", (root_ / "none.pem").string()}});
    EXPECT_EQ(bare.status, 0) << bare.err;
    EXPECT_EQ(bare.err, "");
    EXPECT_NE(bare.out.find("No projects configured for auto-start."), std::string::npos) << bare.out;
    EXPECT_EQ(bare.out.find("HTTPS is on"), std::string::npos) << bare.out;

    // A registry the daemon set aside is told after the report, with its
    // copy and how to put it back.
    const fs::path copy = data_ / "projects.json.corrupt-1700000000";
    // The text breaks off inside the project list, which makes it invalid JSON and yields the
    // "unparseable JSON" reason expected below. The scripted `up` answer is unchanged, so the
    // notice depends on this file in the data directory.
    std::ofstream(copy) << R"({"schema_version": 1, "data": {"projects": [)";
    auto aside = tolvex(on_data({"up"}), {}, {{"SSL_CERT_FILE", (root_ / "none.pem").string()}});
    EXPECT_EQ(aside.status, 0) << aside.err;
    EXPECT_NE(aside.out.find("No projects configured for auto-start.\n\n! " + (data_ / "projects.json").string() +
                             " was set aside and Tolvex went on without it: unparseable JSON: "),
              std::string::npos)
        << aside.out;
    // The advice stops the daemon before copying, and names the full path of both the set-aside
    // copy and the registry, so it can be pasted as it is.
    EXPECT_NE(aside.out.find("tolvex daemon stop; cp " + copy.string() + " " + (data_ / "projects.json").string()),
              std::string::npos)
        << aside.out;
}

// The daemon goes at each of the queries `up` makes after its report (the
// addresses, the projects already running, the settings for the trust hint),
// or its stop took an auto-start: `up` ends at once, says the daemon stopped
// and asks nothing more of it.
TEST_F(FakeE2e, UpEndsAtOnceWhenTheDaemonGoesAtAnyOfItsQueries) {
    auto report = healthy_up();
    daemon::AutoStartResult web;
    web.project_id = nid(1);
    web.project_name = "web";
    web.success = true;
    // One successful auto-start gives `up` a reason to go on asking about projects after the
    // report.
    report.autostart.push_back(web);
    // Every later query has a working answer to begin with, so that each row gets as far as the
    // one at which its daemon goes.
    answer("get_settings", json::write<json::Value>(settings::AppSettings{}));
    answer("list_projects", json::Value::array());
    answer("running_projects", json::Value::array());
    // No follow: what `up` does after the report is what is looked at.
    refuse("subscribe_unit_events");
    struct Row {
        const char* what;
        // The query at which the daemon closes the connection; empty: none.
        std::string goes_at;
        // The auto-start's answer is the daemon's stop.
        bool stop_took_the_start;
    };
    const std::vector<Row> rows{
        {"the daemon goes at list_units", "list_units", false},
        {"the daemon goes at list_projects", "list_projects", false},
        {"the daemon goes at running_projects", "running_projects", false},
        {"the daemon goes at get_settings", "get_settings", false},
        {"the daemon's stop ended the auto-start", "", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Each row changes its own copy; otherwise the failed auto-start of one row would carry
        // over into any row placed after it.
        auto answered = report;
        if (row.stop_took_the_start) {
            answered.autostart[0].success = false;
            // The word "interrupted" must not reach the report: the failure is the daemon's own
            // stop, and the run is expected to say that the daemon stopped instead.
            answered.autostart[0].failure = units::UnitFailure(units::FailureKind::other("interrupted: the daemon is stopping"));
            answered.autostart[0].error = answered.autostart[0].failure->user_message;
        }
        answer("up", json::write<json::Value>(answered));
        // Puts the listing back after a row that hung up on list_units. The reset at the end of
        // the loop answers that method with an empty array, and this call replaces it with the
        // real rows.
        list(listing_);
        if (!row.goes_at.empty()) {
            fake_->on(row.goes_at, [](const FakeRequest&) { return FakeReply::hang_up(); });
        }
        // Requests add up over all rows, so this marks where the current run's requests begin.
        const std::size_t asked_before = fake_->requests().size();
        RunOptions options;
        options.env = env();
        // Started as a separate process so that the wait can be limited. If `up` kept waiting for
        // the lost daemon, the 20 seconds would run out and the row would fail instead of blocking
        // the whole test run.
        const pid_t pid = cli::testing::spawn_tolvex(on_data({"up"}), std::move(options), root_ / "up.out",
                                                     root_ / "up.err");
        const std::optional<int> status = exit_status_within(pid, 20s);
        ASSERT_TRUE(status.has_value()) << "`up` still waits on a daemon that went";
        const std::string out = slurp(root_ / "up.out");
        const std::string err = slurp(root_ / "up.err");
        EXPECT_EQ(*status, 1) << out << err;
        EXPECT_NE((out + err).find("the daemon stopped before"), std::string::npos) << out << err;
        EXPECT_EQ(out.find("interrupted"), std::string::npos) << out;
        // Nothing is asked after the daemon went.
        std::vector<std::string> asked;
        const auto requests = fake_->requests();
        for (std::size_t i = asked_before; i < requests.size(); ++i) {
            asked.push_back(requests[i].method);
        }
        // Searches backwards for the last request that belongs to the sequence under test;
        // server_info and subscribe_unit_events are passed over. If the daemon goes at
        // list_projects and a get_settings still followed, get_settings would be found here and
        // the comparison below would fail.
        const auto last = std::find_if(asked.rbegin(), asked.rend(), [](const std::string& m) {
            return m != "server_info" && m != "subscribe_unit_events";
        });
        // Checked before the iterator is used, since rend() must not be dereferenced.
        ASSERT_NE(last, asked.rend());
        // With no query named, the daemon's stop is already known from the answer to `up`, so `up`
        // itself must be the last request.
        EXPECT_EQ(*last, row.goes_at.empty() ? "up" : row.goes_at);
        if (!row.goes_at.empty()) {
            // Replaces the hang-up with a working answer, so that the next row gets past this
            // query to its own.
            answer(row.goes_at, row.goes_at == "get_settings" ? json::write<json::Value>(settings::AppSettings{})
                                                              : json::Value::array());
        }
    }
}

TEST_F(FakeE2e, SettingsAreCheckedBeforeAnythingIsSent) {
    answer("get_settings", json::write<json::Value>(settings::AppSettings{}));
    // 70000 is a number but lies above 65535, the highest port.
    auto port = tolvex(on_data({"settings", "set", "port-range-start", "70000"}));
    EXPECT_EQ(port.status, 1);
    EXPECT_EQ(port.err, "Error: Invalid port number: 70000\n");
    // Keys must match exactly in case, whereas the value "ON" is accepted further down. The
    // message lists all valid keys.
    auto key = tolvex(on_data({"settings", "set", "Auto-start", "on"}));
    EXPECT_EQ(key.err, "Error: Unknown setting: \"Auto-start\". Valid keys: tld, auto-start, default-node-version, "
                       "port-range-start, default-package-manager, preferred-browser, serve-at-login, "
                       "lazy-start-default\n");
    auto pm = tolvex(on_data({"settings", "set", "default-package-manager", "deno"}));
    EXPECT_EQ(pm.err, "Error: Invalid package manager: \"deno\". Valid values: npm, yarn, pnpm, bun\n");
    // The three refusals came from the command line alone, so the daemon was not asked to change
    // anything.
    EXPECT_TRUE(sent("update_settings").empty());

    auto on = tolvex(on_data({"settings", "set", "auto-start", "ON"}));
    EXPECT_EQ(on.status, 0) << on.err;
    EXPECT_EQ(on.out, kGreenOk + " Setting auto-start updated\n");
    const auto updates = sent("update_settings");
    ASSERT_EQ(updates.size(), 1U);
    // Only the changed member goes: the daemon applies it to its own copy.
    EXPECT_EQ(updates[0].params, json::Value::object({{"changes", json::Value::object({{"auto_start", true}})}}));

    // A value reset to none goes as null (the member is removed).
    ASSERT_EQ(tolvex(on_data({"settings", "set", "default-package-manager", "none"})).status, 0);
    const auto reset = sent("update_settings");
    ASSERT_EQ(reset.size(), 2U);
    // This is the second update of the test, hence index 1; the assertion on the count above
    // guards the access.
    EXPECT_EQ(reset[1].params,
              json::Value::object({{"changes", json::Value::object({{"default_package_manager", nullptr}})}}));
}

TEST_F(FakeE2e, InfraRetrySummariesAndDebugMetrics) {
    auto helper = bare(9, UnitKind::HelperBootstrap, "System helper");
    // The fixture derives the id from the number 9; it is replaced by the helper's fixed id, the
    // one the reports for this unit use.
    helper.unit.id = daemon::kHelperBootstrapUnitId;
    helper.unit.lifecycle = Lifecycle::active(units::Phase::Ready, UtcTime{}, 0);
    list({helper});
    // The first outcome of each pair is the resolver's, the second the proxy's. The closing line
    // depends on both: a Started makes it "recovered" even if the other is still InProgress, an
    // InProgress beside an AlreadyRunning makes it "still starting", and two AlreadyRunning make
    // it "already running".
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
        {{"AlreadyRunning", "AlreadyRunning"},
         "ready System helper\nalready running DNS resolver\n"
         "already running Reverse proxy\n" + kGreenOk + " Infrastructure already running\n"},
        {{"Started", "InProgress"},
         "ready System helper\nstarted DNS resolver\n"
         "starting Reverse proxy\n" + kGreenOk + " Infrastructure recovered\n"},
        {{"AlreadyRunning", "InProgress"},
         "ready System helper\nalready running DNS resolver\n"
         "starting Reverse proxy\n" + kGreenOk + " Infrastructure still starting\n"},
    };
    for (const auto& [outcomes, out] : cases) {
        // The counter is shared through a pointer so that it lives on with the handler and
        // survives copies of it. Each case gets a new one starting at 0.
        auto next = std::make_shared<std::size_t>(0);
        fake_->on("drive_unit_to_running", [next, outcomes](const FakeRequest& r) {
            // The first request takes outcome 0 and the second outcome 1, which works because the
            // resolver is driven before the proxy.
            return FakeReply::result(r, outcomes[(*next)++ % 2]);
        });
        auto ran = tolvex(on_data({"infra", "retry"}));
        EXPECT_EQ(ran.status, 0) << ran.err;
        EXPECT_EQ(ran.out, out);
    }

    // The proxy is not attempted once the resolver failed.
    fake_->on("drive_unit_to_running",
              [](const FakeRequest& r) { return FakeReply::error(r, -32000, "dnsmasq is not installed"); });
    auto failed = tolvex(on_data({"infra", "retry"}));
    EXPECT_EQ(failed.status, 1);
    // Unlike `up`, `infra retry` adds no summary on standard error; the failed step on standard
    // output and the exit status tell the result.
    EXPECT_EQ(failed.err, "");
    EXPECT_EQ(failed.out, "ready System helper\nfailed DNS resolver -- "
                          "dnsmasq is not installed\n");

    // The metrics are printed as received, indented by two spaces, without the command knowing any
    // of their names.
    answer("debug_metrics", json::Value::object({{"requests", 3}}));
    auto metrics = tolvex(on_data({"debug", "metrics"}));
    EXPECT_EQ(metrics.out, "{\n  \"requests\": 3\n}\n");
}

} // namespace
} // namespace tolvex::e2e
