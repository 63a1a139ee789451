// `tolvex logs` and the start report through the built program: against a
// scripted stand-in on the data directory's socket, whose fixed answers pin
// the command's texts and its handling of odd or failing answers, and
// against a real daemon for a follow that outlives the daemon. The real
// daemon's answers to the log and snapshot queries are followed through the
// commands in logs_daemon_e2e_test.cpp.

#include "cli/roster_fixture.hpp"
#include "core/app/wire.hpp"
#include "core/base/json.hpp"
#include "core/logs/types.hpp"
#include "core/stacks/info.hpp"
#include "core/units/failure_record.hpp"
#include "core/units/registry/outcome.hpp"
#include "core/units/wire.hpp"
#include "scripted_daemon.hpp"
#include "support/fake_daemon.hpp"

#include <dirent.h>

#include <atomic>

namespace tolvex::e2e {
namespace {

using cli::testing::bare;
using cli::testing::nid;
using cli::testing::project;
using cli::testing::service;
using test::FakeReply;
using test::FakeRequest;
using units::UnitKind;

// The name as it stands in captured output, with no escape codes around it; the pseudo-terminal
// test below spells out the styled form for itself.
const std::string kBoldWebName = "web";

// Builds an entry of unit 1 with a fixed time, so that whole output lines can be compared. Keep
// `second` within 0 to 59: here it is added to the time and would carry into the minute, while
// printed_line() writes the bare number into the seconds field, so the two agree only in that
// range.
logs::LogEntry web_line(std::string message, int second = 0) {
    auto entry = logs::LogEntry::make(logs::LogLevel::Info, nid(1), "web", logs::LogStream::Stdout,
                                      logs::LogOrigin::Process, std::move(message));
    entry.timestamp = UtcTime::parse_rfc3339("2026-05-01T10:00:00Z").value() + std::chrono::seconds(second);
    return entry;
}

// "[2026-05-01 10:00:{second}] web              | {message}\n"
std::string printed_line(const std::string& message, int second = 0) {
    return fmt::format("[2026-05-01 10:00:{:02}] web              | {}\n", second, message);
}

// Uses the product's own JSON writer, so a scripted answer has the same shape as the entry type
// the tests compare against.
json::Value entries_json(const std::vector<logs::LogEntry>& entries) { return json::write<json::Value>(entries); }

// Gives each test a unit list before its first command, so that selectors such as `web` or
// `project:web` can be resolved. Tests script the remaining answers themselves and may replace one
// midway by calling answer() again.
class LogsE2e : public ScriptedDaemonE2e {
protected:
    void SetUp() override {
        ScriptedDaemonE2e::SetUp();
        // The list is turned into JSON here, once. A test that changes listing_ afterwards must
        // answer `list_units` again, or the commands still see the old units.
        answer("list_units", json::write<json::Value>(listing_));
    }

    // Units 1 and 2 share the name "web" but differ in kind, which makes the bare name ambiguous.
    // The order is deliberately not by name, so the sorting of the JSON status list can be told
    // from the order given here.
    std::vector<daemon::ListedUnit> listing_{project(1, "web"), service(2, "web"), bare(3, UnitKind::Stack, "shop"),
                                             service(4, "db"), bare(5, UnitKind::Daemon, "Tolvex daemon")};
};

// Covers one-shot queries: one unit, all units, a stack and the daemon's own entry. It checks both
// what is printed and what was asked of the daemon, which shows which options are handled on which
// side.
TEST_F(LogsE2e, QueriesAreFilteredSearchedAndCutToTheirTail) {
    answer("query_unit_logs", entries_json({web_line("GET / 200", 1), web_line("GET /a 500", 2),
                                            web_line("get /b 500", 3), web_line("ready", 4)}));
    // The search ignores case and comes before the tail: "GeT" matches the entries at seconds 1, 2
    // and 3, and a tail of 2 keeps 2 and 3. Cutting first would leave "get /b 500" and "ready",
    // and so only one match. The entries are of level Info and are still printed under WARN, since
    // the command leaves level filtering to the daemon.
    auto tail = tolvex(on_data({"logs", "web", "-s", "GeT", "-t", "2", "--level", "WARN"}));
    EXPECT_EQ(tail.status, 0) << tail.err;
    EXPECT_EQ(tail.out, printed_line("GET /a 500", 2) + printed_line("get /b 500", 3));
    // The bare name picks the project over the service of that name.
    EXPECT_EQ(tail.err,
              "note: Treating " + kBoldWebName + " as a project. For the other, use service:web.\n");
    // The whole parameter object is compared below, so it also pins that only the level travels in
    // the request; the search text and the tail length are not sent.
    app::QueryUnitLogsFilters warn;
    warn.level_min = logs::LogLevel::Warn;
    // sent() keeps the requests of every run within a test, so an index counts from the test's
    // start. The size is asserted first because indexing an empty list would be undefined.
    ASSERT_EQ(sent("query_unit_logs").size(), 1U);
    EXPECT_EQ(sent("query_unit_logs")[0].params,
              json::Value::object({{"filters", json::write<json::Value>(warn)}, {"id", nid(1).to_string()}}));

    const std::vector<logs::LogEntry> all{web_line("one"), web_line("two", 1)};
    answer("query_all_logs", entries_json(all));
    // Without a selector the query goes to all units with default filters. The expected text is
    // built from an ordered value because the comparison is on exact text, where the order of keys
    // matters.
    auto listed = tolvex(on_data({"--json", "logs"}));
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out, json::to_pretty(json::write<json::OrderedValue>(all)) + "\n");
    EXPECT_EQ(sent("query_all_logs")[0].params,
              json::Value::object({{"filters", json::write<json::Value>(app::QueryUnitLogsFilters{})}}));

    // A stack's logs are those of the units it drives.
    stacks::StackInfo shop;
    shop.id = units::UnitId(nid(3));
    shop.name = "shop";
    // The closure holds the stack itself, a listed unit and one absent from the list. The note
    // counts all three and falls back to the full id for unit 9, which has no known name.
    shop.closure = {units::UnitId(nid(3)), units::UnitId(nid(1)), units::UnitId(nid(9))};
    answer("get_stack_info", json::write<json::Value>(shop));
    answer("query_unit_logs", json::Value::array());
    auto stack = tolvex(on_data({"logs", "shop"}));
    EXPECT_EQ(stack.status, 0) << stack.err;
    EXPECT_EQ(stack.out, "No log entries for shop.\n");
    EXPECT_EQ(stack.err, "note: shop is a stack — showing logs from the 3 units it covers "
                         "(shop, web, " + nid(9).to_string() + ").\n");
    EXPECT_EQ(sent("get_stack_info")[0].params, json::Value::object({{"stack_id", nid(3).to_string()}}));
    // A stack that covers nothing but itself gets no note, as there are no other units to explain.
    shop.closure = {units::UnitId(nid(3))};
    answer("get_stack_info", json::write<json::Value>(shop));
    EXPECT_EQ(tolvex(on_data({"logs", "shop"})).err, "");

    // The kind prefix is split from a name that contains a space. The empty answer set above still
    // applies, and for this unit the message adds where the daemon's output really goes.
    auto own = tolvex(on_data({"logs", "daemon:Tolvex daemon"}));
    EXPECT_EQ(own.out, "No log entries for Tolvex daemon. The daemon writes its own output to " +
                           (data_ / "daemon.log").string() + ", not to a unit log.\n");
}

// Three ways to fail: an error reply, an answer without logs, and arguments refused before any log
// query. Each exits with 1, prints nothing to standard output and explains itself on standard
// error.
TEST_F(LogsE2e, AFailingQueryOrBadArgumentsEndTheCommand) {
    fake_->on("query_all_logs", [](const FakeRequest& r) { return FakeReply::error(r, -32000, "log I/O error: disk"); });
    auto failed = tolvex(on_data({"logs"}));
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.out, "");
    EXPECT_EQ(failed.err, "Error: log I/O error: disk\n");

    // null: the daemon could read no log source at all.
    answer("query_unit_logs", nullptr);
    auto unreadable = tolvex(on_data({"logs", "project:web"}));
    EXPECT_EQ(unreadable.status, 1);
    EXPECT_EQ(unreadable.out, "");
    EXPECT_EQ(unreadable.err, "Error: the logs of web could not be read\n");

    // Each row pairs arguments with the exact error text. The second argument labels a failed
    // check, so a row needs at least two.
    const std::vector<std::pair<std::vector<std::string>, std::string>> refused{
        {{"logs", "--context", "Error"}, "Error: unknown --context: Error\n"},
        {{"logs", "--level", "loud"}, "Error: unknown --level: loud\n"},
        {{"logs", "wbe"}, "Error: No unit matches \"wbe\". Run `tolvex status` to see every unit.\n"},
        {{"logs", "--snapshot", ""}, "Error: --snapshot needs a snapshot id or a <selector>:<timestamp> deep-link\n"},
    };
    for (const auto& [args, err] : refused) {
        auto ran = tolvex(on_data(args));
        EXPECT_EQ(ran.status, 1) << args[1];
        EXPECT_EQ(ran.out, "");
        EXPECT_EQ(ran.err, err);
    }
    // The single request of each kind comes from the two runs at the top of the test, so none of
    // the refused commands got as far as querying logs.
    EXPECT_EQ(sent("query_all_logs").size(), 1U);
    EXPECT_EQ(sent("query_unit_logs").size(), 1U);
}

// What a `tolvex logs -f` run in the background printed before it was ended.
struct Followed {
    // Both streams are read back after the process has been reaped, so they hold all it wrote.
    std::string out;
    std::string err;
};

// Splits at newlines and leaves out a last piece that has none: "a\nb" gives just "a". That keeps
// a half-written line of an interrupted process out of the result. Blank lines are kept as empty
// strings.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (auto nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}

// Follows one unit in text and then all units in JSON. The scripted subscription numbers its live
// entries, so the output tells which connection an entry came through.
TEST_F(LogsE2e, AFollowPrintsItsBacklogThenLiveEntriesAcrossAReconnect) {
    std::vector<logs::LogEntry> backlog;
    for (int i = 0; i < 60; ++i) {
        backlog.push_back(web_line(fmt::format("line {}", i), i % 60));
    }
    answer("query_unit_logs", entries_json(backlog));
    // Shared by the handler and the test body, which sets it anew before the second follow. The
    // handler's copy of the pointer keeps the counter alive for as long as the handler is.
    auto subscriptions = std::make_shared<std::atomic<int>>(0);
    fake_->on("subscribe_logs", [subscriptions](const FakeRequest& r) {
        const int n = (*subscriptions)++;
        auto reply = FakeReply::result(r, nullptr);
        reply.lines.push_back(test::notification_line("logs.entry", web_line(fmt::format("live {}", n)).to_json_value()));
        // Not a log entry, so the follow has to skip it. The exact checks on standard error and on
        // the JSON line count below show that it does so without a word.
        reply.lines.push_back(test::notification_line("logs.entry", json::Value("not an entry")));
        // The first subscription breaks right after its entry.
        reply.close = n == 0;
        return reply;
    });

    // Runs a follow in the background until `last` shows up in its output, then interrupts it,
    // since a follow does not end by itself. Both runs write to the same two file names, so the
    // texts are returned as copies.
    auto follow = [&](std::vector<std::string> args, const std::string& last) {
        RunOptions options;
        options.env = env();
        const auto out = root_ / "follow.out";
        const auto err = root_ / "follow.err";
        const pid_t pid = cli::testing::spawn_tolvex(on_data(std::move(args)), options, out, err);
        // The result is kept and checked only after the process was interrupted and reaped, so a
        // timeout leaves no follow running behind the test.
        const bool seen = eventually([&] { return slurp(out).find(last) != std::string::npos; });
        ::kill(pid, SIGINT);
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(seen) << slurp(out) << slurp(err);
        return Followed{slurp(out), slurp(err)};
    };

    auto text = follow({"logs", "project:web", "-f"}, "live 1");
    std::string expected;
    for (int i = 10; i < 60; ++i) {
        expected += printed_line(fmt::format("line {}", i), i);
    }
    // The live entries carry the time they were made.
    EXPECT_EQ(text.out.substr(0, expected.size()), expected);
    // The search starts past the backlog, which proves that the live entry was printed after it
    // and not in between.
    EXPECT_NE(text.out.find("| live 0\n", expected.size()), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("| live 1\n"), std::string::npos) << text.out;
    EXPECT_EQ(text.err, "tolvex: daemon unavailable — reconnecting (starting it if needed, attempt 1)…\n"
                        "tolvex: reconnected to the daemon.\n");
    // One subscription from the first connection, which was closed after "live 0", and one from
    // the reconnect that brought "live 1".
    const auto subscribed = sent("subscribe_logs");
    ASSERT_EQ(subscribed.size(), 2U);
    EXPECT_EQ(subscribed[0].params, json::Value::object({{"unit_id", nid(1).to_string()}}));

    // In JSON one compact object a line; the tail is taken before the
    // search, which live entries pass too.
    *subscriptions = 8;
    answer("query_all_logs", entries_json(backlog));
    auto json = follow({"--json", "logs", "-f", "-t", "3", "-s", "8"}, "live 8");
    const auto lines = lines_of(json.out);
    ASSERT_EQ(lines.size(), 2U) << json.out;
    EXPECT_EQ(lines[0], backlog[58].to_json_line());
    EXPECT_NE(lines[1].find("\"message\":\"live 8\""), std::string::npos);
    EXPECT_EQ(sent("subscribe_logs").back().params, json::Value::object());
}

// Describes a snapshot of `unit` stored under the subdirectory `dir`. `captured` changes only the
// captured_at field; the time inside the file name stays fixed, so a test that passes another time
// must not rely on the two agreeing.
units::SnapshotRef snapshot_ref(const std::string& id, std::uint64_t unit, std::string_view dir,
                                std::string_view captured = "2026-05-01T10:00:00Z") {
    units::SnapshotRef ref;
    ref.snapshot_id = Uuid::parse(id).value();
    ref.unit_id = units::UnitId(nid(unit));
    ref.captured_at = UtcTime::parse_rfc3339(captured).value();
    ref.failure_kind = "Crashed";
    ref.relative_path = fmt::format("{}/{}/20260501T100000Z--Crashed--{}.jsonl", nid(unit).to_string(), dir, id);
    return ref;
}

// Goes from listing snapshots to reading one by a short id or by unit and time, then through the
// ways a lookup can fail. The command looks the snapshot up in the list first, so changing the
// `list_snapshots` answer changes what can be found.
TEST_F(LogsE2e, SnapshotsAreListedAndReadByIdOrDeepLink) {
    const std::string id = "0190a1b2-0000-7000-8000-000000000001";
    // Both references carry the same id, and the one under "root_cause" comes first. A lookup that
    // took the first match would ask for unit 4 instead of unit 1.
    const std::vector<units::SnapshotRef> refs{snapshot_ref(id, 4, "root_cause"), snapshot_ref(id, 1, "snapshots")};
    answer("list_snapshots", json::write<json::Value>(refs));
    auto listed = tolvex(on_data({"--json", "logs", "snapshots", "project:web"}));
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out, json::to_pretty(json::write<json::OrderedValue>(refs)) + "\n");
    EXPECT_EQ(sent("list_snapshots")[0].params, json::Value::object({{"unit_id", nid(1).to_string()}}));
    auto table = tolvex(on_data({"logs", "snapshots"}));
    EXPECT_EQ(table.status, 0) << table.err;
    EXPECT_NE(table.out.find("0190a1b2"), std::string::npos) << table.out;
    EXPECT_EQ(sent("list_snapshots")[1].params, json::Value::object());

    answer("query_snapshot", entries_json({web_line("booting"), web_line("Boom: port taken", 1)}));
    // The id may be a prefix with blanks around it, and the request carries the full id. "ignored"
    // is no level name, yet the run succeeds: the level is not checked when a snapshot is read,
    // unlike in the refused `--level loud` above.
    auto read = tolvex(on_data({"logs", "--snapshot", " 0190a1b2 ", "-s", "boom", "--level", "ignored"}));
    EXPECT_EQ(read.status, 0) << read.err;
    EXPECT_EQ(read.out, printed_line("Boom: port taken", 1));
    // The original, not the copy a dependent keeps.
    EXPECT_EQ(sent("query_snapshot")[0].params,
              json::Value::object({{"snapshot_id", id}, {"unit_id", nid(1).to_string()}}));

    // For a snapshot, null counts as empty and the command succeeds, whereas null from a unit log
    // query is an error.
    answer("query_snapshot", nullptr);
    // Times are compared as instants: 12:00 at +02:00 is 10:00 UTC, the time of capture. The link
    // has colons in both its selector and its time, so it cannot simply be cut at the first one.
    auto empty = tolvex(on_data({"logs", "--snapshot", "project:web:2026-05-01T12:00:00+02:00"}));
    EXPECT_EQ(empty.status, 0) << empty.err;
    EXPECT_EQ(empty.out, "Snapshot is empty (after search filter).\n");
    auto empty_json = tolvex(on_data({"--json", "logs", "--snapshot", "project:web:2026-05-01T10:00:00Z"}));
    EXPECT_EQ(empty_json.out, "[]\n");

    // Half a second off is already a miss, so the match is exact. The error repeats the time as
    // typed but lists the available ones in UTC with milliseconds, ready to be used in a link.
    answer("list_snapshots", json::write<json::Value>(std::vector{
                                 snapshot_ref(id, 1, "snapshots", "2026-05-01T10:00:00.5Z")}));
    auto missed = tolvex(on_data({"logs", "--snapshot", "project:web:2026-05-01T12:00:00+02:00"}));
    EXPECT_EQ(missed.status, 1);
    EXPECT_EQ(missed.err, "Error: No snapshot for project:web at 2026-05-01T12:00:00+02:00. Available:\n"
                          "  2026-05-01T10:00:00.500Z\n");
    // With no snapshots at all the message depends on how one was asked for: a link names the
    // unit, an id prefix points to the listing command.
    answer("list_snapshots", json::Value::array());
    auto none = tolvex(on_data({"logs", "--snapshot", "project:web:2026-05-01T10:00:00Z"}));
    EXPECT_EQ(none.err, "Error: project:web has no captured snapshots.\n");
    auto unknown = tolvex(on_data({"logs", "--snapshot", "0190a1b2"}));
    EXPECT_EQ(unknown.err,
              "Error: No snapshot id starts with \"0190a1b2\". Run `tolvex logs snapshots` to see what exists.\n");

    fake_->on("list_snapshots", [](const FakeRequest& r) { return FakeReply::error(r, -32000, "no logs"); });
    auto broken = tolvex(on_data({"logs", "snapshots"}));
    EXPECT_EQ(broken.status, 1);
    EXPECT_EQ(broken.err, "Error: no logs\n");
}

// An ambiguous selector shows every match in text and is refused in JSON;
// the JSON list is sorted by name, the table keeps the daemon's order.
TEST_F(LogsE2e, StatusOfSeveralUnitsAndTheJsonViews) {
    // A failure without a snapshot and with one remediation of each kind, so the JSON view further
    // down has to write both shapes as well as the fields left unset.
    units::UnitFailure failure(units::FailureKind::other("boom"));
    failure.user_message = "web broke";
    failure.remediations = {units::Remediation::Action{"Retry", units::InternalAction::RetryUnit{units::UnitId(nid(1))}, false},
                            units::Remediation::Instruction{"Check the port", "Another program listens.", "lsof -i :3000", std::nullopt}};
    listing_[0].unit.lifecycle = units::Lifecycle::failed(failure);
    answer("list_units", json::write<json::Value>(listing_));
    auto both = tolvex(on_data({"status", "web"}));
    EXPECT_EQ(both.status, 0) << both.err;
    // The units are printed one after the other with a blank line between them, the project first
    // as in the list.
    const auto split = both.out.find("\n\nweb (Service)\n");
    ASSERT_NE(split, std::string::npos) << both.out;
    // rfind() with position 0 can match only at the start, so this is a test for a prefix.
    EXPECT_EQ(both.out.rfind("web (Project)\n  state: failed\n", 0), 0U)
        << both.out;
    // No failure shown has a snapshot: nothing to shorten ids against.
    EXPECT_TRUE(sent("list_snapshots").empty());
    // A JSON reader expects a single object, so the ambiguity is reported as an error object on
    // standard output, with exit status 1.
    auto refused = tolvex(on_data({"--json", "status", "web"}));
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(nlohmann::json::parse(refused.out)["error"], "ambiguous_selector");

    auto sorted = tolvex(on_data({"--json", "status"}));
    ASSERT_EQ(sorted.status, 0) << sorted.err;
    std::vector<std::string> names;
    for (const auto& entry : nlohmann::json::parse(sorted.out)) {
        names.push_back(entry["name"].get<std::string>());
    }
    // The order is by character code, which puts the capital T before the lower-case names.
    EXPECT_EQ(names, (std::vector<std::string>{"Tolvex daemon", "db", "shop", "web", "web"}));

    units::AffectedUnitRef dependent{units::UnitId(nid(3)), "shop", UnitKind::Stack};
    answer("affected_units", json::write<json::Value>(std::vector{dependent}));
    auto detail = tolvex(on_data({"--json", "status", "project:web"}));
    ASSERT_EQ(detail.status, 0) << detail.err;
    // Parsed with key order kept, and such values compare equal only if their keys come in the
    // same order, so the checks below pin the order of the fields as well.
    const auto object = nlohmann::ordered_json::parse(detail.out);
    EXPECT_EQ(object["remediations"], nlohmann::ordered_json::parse(R"([
        {"type": "action", "label": "Retry", "action": {"type": "retry_unit", "unit_id": ")" + nid(1).to_string() + R"("},
         "destructive": false},
        {"type": "instruction", "label": "Check the port", "explanation": "Another program listens.",
         "suggested_command": "lsof -i :3000", "learn_more_url": null}])"));
    EXPECT_EQ(object["affected_units"],
              nlohmann::ordered_json::parse(R"([{"id": ")" + nid(3).to_string() + R"(", "name": "shop", "kind": "stack"}])"));
    // The failure has no snapshot; the field is written as null rather than left out.
    EXPECT_EQ(object["log_snapshot"], nullptr);
}

// A start whose unit events cannot be followed is reported as started, with
// a note that it was not seen to come up; with --no-wait there is no note.
TEST_F(LogsE2e, AStartThatCouldNotBeFollowedSaysSo) {
    // The connection drops in place of an answer, so the command never learns how the start went.
    // The start itself was accepted, which is why the exit status stays 0.
    fake_->on("subscribe_unit_events", [](const FakeRequest&) { return FakeReply::hang_up(); });
    const std::string note = "note: could not confirm that " + kBoldWebName +
                             " came up — check: tolvex status web\n";
    auto text = tolvex(on_data({"start", "project:web"}));
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(text.out, kGreenOk + " Started " + kBoldWebName + "\n");
    EXPECT_EQ(text.err, note);

    answer("running_projects", json::Value::array());
    // The note goes to standard error under --json too, so standard output holds nothing but the
    // JSON value.
    auto json = tolvex(on_data({"--json", "restart", "project:web"}));
    EXPECT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(json.out, "null\n");
    EXPECT_EQ(json.err, note);

    // The subscription would still be cut off here. The silence shows that without waiting nothing
    // is left to confirm.
    auto unwatched = tolvex(on_data({"start", "project:web", "--no-wait"}));
    EXPECT_EQ(unwatched.status, 0) << unwatched.err;
    EXPECT_EQ(unwatched.err, "");
}

// Builds the notification line for a state change of the project. The state before is fixed at
// idle, and only the new one varies.
std::string unit_event_line(units::UnitId id, units::Lifecycle next) {
    const units::WireUnitEvent event{id, "web", UnitKind::Project,
                                     units::WireUnitEventPayload{units::WireUnitEventPayload::LifecycleChanged{
                                         units::Lifecycle::idle(), std::move(next)}}};
    return test::notification_line("units.event", json::write<json::Value>(event));
}

// On a terminal (a pseudo-terminal from `script`) a followed start turns a
// spinner with the phase it saw; under --json it draws none.
TEST_F(LogsE2e, TheStartSpinnerIsDrawnOnATerminalButNotForJson) {
    const units::UnitId web{nid(1)};
    // Starting gives the spinner a phase to show, and Ready ends the wait, without which the
    // command would go on following.
    const std::vector<std::string> events{
        unit_event_line(web, units::Lifecycle::active(units::Phase::Starting, UtcTime{}, 0)),
        unit_event_line(web, units::Lifecycle::active(units::Phase::Ready, UtcTime{}, 0))};
    fake_->on("subscribe_unit_events", [events](const FakeRequest& r) {
        auto reply = FakeReply::result(r, nullptr);
        // The events go behind the subscription's own result, so the command sees its request
        // confirmed before the first change arrives.
        reply.lines.insert(reply.lines.end(), events.begin(), events.end());
        return reply;
    });
    answer("running_projects", json::Value::array());
    // Runs the command under `script`, which gives it a terminal and records what it draws.
    // `flags` is pasted into the command line as it is, so it must be empty or begin with a space.
    auto on_terminal = [&](const std::string& flags) {
        const auto log = root_ / "typescript";
        RunOptions options;
        options.env = env();
        const std::string command =
            std::string(test::kTolvexPath) + " --data-dir " + data_.string() + flags + " start project:web";
        // With -e, `script` exits with the status of the command it ran, so the check below is
        // about tolvex. The command is one string read by a shell, so its paths must not contain
        // blanks.
        const pid_t pid = cli::testing::spawn_tolvex({"-qec", command, log.string()}, options, root_ / "script.out",
                                                     root_ / "script.err", "/usr/bin/script");
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << slurp(log);
        return slurp(log);
    };
    const auto text = on_terminal("");
    // The carriage return ends a spinner frame: the next one is drawn over it on the same line.
    EXPECT_NE(text.find(" web — starting\r"), std::string::npos) << text;
    EXPECT_NE(text.find("\x1b[32mok\x1b[39m Started \x1b[1mweb\x1b[0m"), std::string::npos) << text;
    const auto json = on_terminal(" --json");
    // Looks for the name and dash without any phase, so a frame of any phase would be caught.
    EXPECT_EQ(json.find("web — "), std::string::npos) << json;
    EXPECT_NE(json.find("null"), std::string::npos) << json;
}

// ---------------------------------------------------------------------------
// Against the real daemon

// The sockets the process `pid` holds open.
int open_sockets(pid_t pid) {
    int count = 0;
    const auto dir = fs::path("/proc") / std::to_string(pid) / "fd";
    // Errors are taken as codes because processes and descriptors come and go during polling: a
    // vanished process counts as 0, and a descriptor closed before its link is read gives an empty
    // path and is skipped.
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator(dir, ec)) {
        std::error_code link_ec;
        if (fs::read_symlink(fd.path(), link_ec).string().starts_with("socket:")) {
            ++count;
        }
    }
    return count;
}

long daemon_pid(const fs::path& data) {
    // Stays 0 if the file is missing or holds no number, so callers must check the result before
    // sending a signal: kill() with 0 would hit the test's own process group.
    long pid = 0;
    std::ifstream(data / "daemon.pid") >> pid;
    return pid;
}

// The lines of the follow's own ("tolvex: ..."); a daemon it starts may add
// its own start-up lines.
std::string follow_lines(const std::string& err) {
    // Built on lines_of(), so a line that was not finished when the follow ended is left out.
    std::string out;
    for (const auto& line : lines_of(err)) {
        if (line.starts_with("tolvex: ")) {
            out += line + "\n";
        }
    }
    return out;
}

// Kills the real daemon under a running follow until the follow reports a lost stream, then checks
// that it reconnects once and that the daemon it started is still there after the follow has gone.
TEST_F(DaemonE2e, ALogFollowRidesOutADaemonRestart) {
    RunOptions options;
    options.env = env();
    const auto out = root_ / "follow.out";
    const auto err = root_ / "follow.err";
    const pid_t follow = cli::testing::spawn_tolvex(on_data({"logs", "-f"}), options, out, err);
    // A daemon killed before the stream has subscribed is restarted by the
    // stream's own first connection, silently: a new daemon answers before
    // any reconnect line. Then kill again (the first kill nearly always
    // finds the stream subscribed). A lost stream says so before it starts
    // the next daemon.
    bool lost = false;
    for (int round = 0; round < 5 && !lost; ++round) {
        long pid = 0;
        // The command's own connection and the stream's.
        ASSERT_TRUE(eventually([&] {
            // Read again on each poll, as a restart writes a new number. The checks after it make
            // sure that the process to be killed is the daemon of this data directory and not a
            // leftover number in the file.
            pid = daemon_pid(data_);
            return pid > 1 && daemon::pid_is_daemon_of(data_, static_cast<std::uint32_t>(pid)) && answering() &&
                   open_sockets(follow) >= 2;
        })) << slurp(err);
        ::kill(static_cast<pid_t>(pid), SIGKILL);
        // Two outcomes end the wait: the follow reports the loss, or a daemon with another pid
        // answers without such a line. In the second case the loop goes round again.
        ASSERT_TRUE(eventually([&] {
            lost = slurp(err).find("reconnecting") != std::string::npos;
            return lost || (daemon_pid(data_) != pid && answering());
        })) << slurp(err);
    }
    // If the loss was never reported, this is false at once without waiting. It is asserted only
    // after the follow has been stopped and reaped.
    const bool back = lost && eventually([&] { return slurp(err).find("reconnected") != std::string::npos; });
    ::kill(follow, SIGINT);
    int status = 0;
    ::waitpid(follow, &status, 0);
    const auto said = follow_lines(slurp(err));
    ASSERT_TRUE(back) << slurp(err);
    EXPECT_EQ(said.rfind("tolvex: daemon unavailable — reconnecting (starting it if needed, attempt 1)…\n", 0), 0U)
        << said;
    const std::string reconnected = "tolvex: reconnected to the daemon.\n";
    EXPECT_TRUE(said.ends_with(reconnected)) << said;
    // The first occurrence is also the last line, so the follow reconnected exactly once. Further
    // attempt lines in between are allowed, as a restart may take more than one try.
    EXPECT_EQ(said.find(reconnected), said.size() - reconnected.size()) << said;
    EXPECT_TRUE(alive(static_cast<pid_t>(daemon_pid(data_)))) << slurp(err) << slurp(data_ / "daemon.log");
}

} // namespace
} // namespace tolvex::e2e
