/*
 * Writes log files, failure snapshots and ledger lines straight into a served app's data
 * directory, then asks the daemon's log and failure methods for them and compares the answers. The
 * fixtures use fixed times counted from one base instant, so merge order, time limits and segment
 * names are known in advance. Helpers build and write lines on one side and reduce answers to
 * message texts or short references on the other. Units are registered where a test depends on the
 * edges between them; elsewhere a bare id and its directory are enough. Clearing comes after the
 * queries that need the stored data.
 */
#include "core/app/app.hpp"
#include "core/base/json.hpp"
#include "core/logs/segments.hpp"
#include "core/logs/snapshots.hpp"
#include "core/logs/types.hpp"
#include "core/units/failure_ledger.hpp"
#include "core/units/registry/handle.hpp"
#include "served_app.hpp"
#include "support/stderr_capture.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace tolvex::daemon {
namespace {

namespace fs = std::filesystem;
using logs::LogContext;
using logs::LogEntry;
using logs::LogLevel;
using testing::idle_unit;
using testing::ServedApp;
using testing::rpc_answer_text;
using units::UnitId;

// 2024-01-01T00:00:00Z.
constexpr std::int64_t kLogBaseNanos = 1'704'067'200'000'000'000;

// The factor is widened to 64 bits before the multiplication: second 3 already gives 3,000,000,000
// nanoseconds, more than a 32-bit int can hold.
UtcTime at_second(int second) {
    return UtcTime::from_unix_nanos(kLogBaseNanos + std::int64_t{second} * 1'000'000'000);
}

// The same instant as text, so that a filter bound matches the stored timestamp of the line at
// that second.
std::string rfc3339_at(int second) { return at_second(second).to_rfc3339(); }

// One stored line of `unit` at `second`.
std::string log_line(const Uuid& unit, int second, std::string message, LogLevel level = LogLevel::Info,
                     std::optional<LogContext> context = std::nullopt) {
    auto entry = LogEntry::make(level, unit, "unit", logs::LogStream::Stdout, logs::LogOrigin::Process,
                                std::move(message));
    // Replaces the timestamp of the new entry, so the order of lines depends on the test's numbers
    // and not on the clock.
    entry.timestamp = at_second(second);
    entry.context = std::move(context);
    return entry.to_json_line();
}

// Creates missing parent directories and replaces a file that is already there. The ending follows
// every line, the last one too, and an empty list still leaves an empty file behind. Binary mode
// writes "\r\n" exactly as given.
void write_lines(const fs::path& file, const std::vector<std::string>& lines, std::string_view ending = "\n") {
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    for (const auto& line : lines) {
        out << line << ending;
    }
}

// The messages of an answer's entries, in order; "null" for a null answer.
std::vector<std::string> messages_of(const Result<json::Value, ClientError>& answer) {
    // A failed answer is recorded as a test failure and then also yields "null", so the caller can
    // go on. An empty array gives an empty vector instead, which keeps "nothing found" apart from
    // a null answer.
    EXPECT_TRUE(answer) << rpc_answer_text(answer);
    if (!answer || answer->is_null()) {
        return {"null"};
    }
    std::vector<std::string> out;
    for (const auto& entry : *answer) {
        out.push_back(entry["message"].get<std::string>());
    }
    return out;
}

// Only the entries of `units`, in order.
std::vector<std::string> messages_of_units(const Result<json::Value, ClientError>& answer,
                                           const std::set<Uuid>& units) {
    std::vector<std::string> out;
    for (const auto& entry : answer.value()) {
        // The string check comes first because the daemon's own entries have a null project_id,
        // which could not be parsed as a UUID. Filtering by id keeps such entries from disturbing
        // the expected lists.
        if (entry["project_id"].is_string() && units.contains(Uuid::parse(entry["project_id"].get<std::string>()).value())) {
            out.push_back(entry["message"].get<std::string>());
        }
    }
    return out;
}

json::Value log_params(std::string_view text) { return json::parse(text).value(); }

// Marks m3 and m7 below, the two lines that the context_kind filter has to find.
LogContext progress_context() { return LogContext{LogContext::Progress{"install", 50.0F}}; }

// One unit's log is spread over two segments and a current file, and the query must join them in
// time order, skip blank and damaged lines and accept either line ending. The second half checks
// the exact refusals for bad parameters.
TEST(LogQueryHandlers, UnitQueriesApplyFiltersAndLimitsOverCurrentAndSegments) {
    test::StderrCapture err;
    ServedApp s;
    ASSERT_TRUE(s.ready());
    const fs::path logs_dir = s.data_dir() / "logs";
    const Uuid unit = Uuid::new_v4();
    const fs::path dir = logs_dir / unit.to_string();
    // An older segment (m1..m4 and a damaged line), a newer one (m5), and the
    // current file (m6..m8, CRLF line ends, a blank and a damaged line).
    write_lines(dir / logs::segment_filename(at_second(4)),
                {log_line(unit, 1, "m1"), log_line(unit, 2, "m2", LogLevel::Warn), "{broken",
                 log_line(unit, 3, "m3", LogLevel::Info, progress_context()), log_line(unit, 4, "m4")});
    // Each segment is named after the second of its last line: 4 for m1 to m4, 5 for m5.
    write_lines(dir / logs::segment_filename(at_second(5)), {log_line(unit, 5, "m5", LogLevel::Error)});
    write_lines(dir / "current.jsonl",
                {log_line(unit, 6, "m6"), "", "not json", log_line(unit, 7, "m7", LogLevel::Fatal, progress_context()),
                 log_line(unit, 8, "m8", LogLevel::Debug)},
                "\r\n");
    // A unit "directory" that is a plain file cannot be listed for segments.
    const Uuid unlistable = Uuid::new_v4();
    write_lines(logs_dir / unlistable.to_string(), {});

    const std::vector<std::string> all = {"m1", "m2", "m3", "m4", "m5", "m6", "m7", "m8"};
    // The filter text is spliced into the request as written, so a case can leave the key out, set
    // it to null or give an empty object.
    struct Case {
        std::string filters;
        std::vector<std::string> messages;
    };
    // The limit keeps the newest entries but returns them oldest first: 4 gives m5 to m8. A limit
    // of 0 still gives one entry, and the largest 64-bit value must not overflow. Level filtering
    // runs before the cut: Warn leaves m2, m5 and m7, and a limit of 2 then leaves m5 and m7. The
    // lower time bound is inclusive and the upper one exclusive, so 3 to 6 gives m3 to m5 and 3 to
    // 3 gives nothing. The context kind is matched with its case.
    const std::vector<Case> cases = {
        {"", all},
        {R"("filters":null)", all},
        {R"("filters":{})", all},
        {R"("filters":{"max_entries":4})", {"m5", "m6", "m7", "m8"}},
        {R"("filters":{"max_entries":0})", {"m8"}},
        {R"("filters":{"max_entries":18446744073709551615})", all},
        {R"("filters":{"level_min":"Warn"})", {"m2", "m5", "m7"}},
        {R"("filters":{"level_min":"Warn","max_entries":2})", {"m5", "m7"}},
        {R"("filters":{"since":")" + rfc3339_at(3) + R"(","until":")" + rfc3339_at(6) + R"("})", {"m3", "m4", "m5"}},
        {R"("filters":{"since":")" + rfc3339_at(3) + R"(","until":")" + rfc3339_at(3) + R"("})", {}},
        {R"("filters":{"context_kind":"Progress"})", {"m3", "m7"}},
        {R"("filters":{"context_kind":"progress"})", {}},
        {R"("filters":{"level_min":null,"since":null,"until":null,"context_kind":null,"max_entries":null})", all},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filters);
        // The comma is added only when filter text follows; a trailing one after the id would make
        // the parameters invalid JSON.
        const std::string sep = c.filters.empty() ? "" : ",";
        const auto params = log_params(R"({"id":")" + unit.to_string() + "\"" + sep + c.filters + "}");
        EXPECT_EQ(messages_of(s.request("query_unit_logs", params)), c.messages);
    }
    // The id in its other text forms names the same directory.
    std::string plain = unit.to_string();
    std::erase(plain, '-');
    EXPECT_EQ(messages_of(s.request("query_unit_logs", json::Value::object({{"id", "{" + unit.to_string() + "}"}}))),
              all);
    EXPECT_EQ(messages_of(s.request("query_unit_logs", json::Value::object({{"id", plain}}))), all);
    // A unit that never logged has nothing; one whose load fails answers null.
    EXPECT_EQ(rpc_answer_text(s.request("query_unit_logs", json::Value::object({{"id", Uuid::new_v4().to_string()}}))),
              "[]");
    EXPECT_EQ(rpc_answer_text(s.request("query_unit_logs", json::Value::object({{"id", unlistable.to_string()}}))),
              "null");

    // The prefix and suffix are the fixed parts of a refusal. The parser's own wording may stand
    // between them and is not compared.
    struct Refusal {
        std::string method;
        std::string params;
        std::string prefix;
        std::string suffix;
    };
    const std::string id = R"("id":")" + unit.to_string() + "\"";
    const std::vector<Refusal> refusals = {
        {"query_unit_logs", "{}", "[-32602] missing param: id", ""},
        {"query_unit_logs", R"({"id":42})", "[-32602] missing param: id", ""},
        {"query_unit_logs", R"({"id":"nope"})", "[-32602] invalid UUID for id: ", ""},
        {"query_unit_logs", "{" + id + R"(,"filters":"x"})", "[-32602] query_unit_logs: filters is malformed: ",
         " (omit it to apply no filters)"},
        {"query_unit_logs", "{" + id + R"(,"filters":{"level_min":"Loud"}})",
         "[-32602] query_unit_logs: filters is malformed: ", " (omit it to apply no filters)"},
        {"query_unit_logs", "{" + id + R"(,"filters":{"since":"yesterday"}})",
         "[-32602] query_unit_logs: filters is malformed: ", " (omit it to apply no filters)"},
        {"query_all_logs", R"({"filters":{"max_entries":-1}})", "[-32602] query_all_logs: filters is malformed: ",
         " (omit it to apply no filters)"},
        // A filter no reader takes is refused, not skipped into every entry.
        {"query_unit_logs", "{" + id + R"(,"filters":{"unknown":1,"level_min":null}})",
         "[-32602] query_unit_logs: unknown field `unknown` in `filters`, expected one of `context_kind`, "
         "`level_min`, `max_entries`, `since`, `until`",
         ""},
        {"query_all_logs", R"({"filters":{"search":"m1"}})",
         "[-32602] query_all_logs: unknown field `search` in `filters`, expected one of ", ""},
        {"search_logs", "{}", "[-32602] missing param: query", ""},
        {"search_logs", R"({"query":null})", "[-32602] missing param: query", ""},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.method + " " + r.params);
        const auto text = rpc_answer_text(s.request(r.method, log_params(r.params)));
        EXPECT_TRUE(text.starts_with(r.prefix)) << text;
        EXPECT_TRUE(text.ends_with(r.suffix)) << text;
        // Without a suffix the text may stop right after the prefix or go on. With one, the strict
        // comparison demands some detail between the two, so a message that drops the reason
        // fails.
        if (r.suffix.empty()) {
            EXPECT_GE(text.size(), r.prefix.size());
        } else {
            EXPECT_GT(text.size(), r.prefix.size() + r.suffix.size()) << text;
        }
    }
}

// Three units log in turn, so a correct answer has to interleave their directories by time and
// cannot simply append one after another.
TEST(LogQueryHandlers, AllUnitsAndSearchMergeEveryUnitDirectoryByTime) {
    test::StderrCapture err;
    ServedApp s;
    ASSERT_TRUE(s.ready());
    const fs::path logs_dir = s.data_dir() / "logs";
    const std::vector<Uuid> units = {Uuid::new_v4(), Uuid::new_v4(), Uuid::new_v4()};
    // Unit u writes "u<u>-<i>" at second 3*i + u: the three interleave.
    for (int u = 0; u < 3; ++u) {
        std::vector<std::string> lines;
        for (int i = 0; i < 10; ++i) {
            // Only i == 4 carries the search phrase, so each unit has exactly one match, at
            // seconds 12, 13 and 14.
            const std::string text = i == 4 ? "say Hello Wörld " : "line ";
            lines.push_back(log_line(units[u], 3 * i + u, text + "u" + std::to_string(u) + "-" + std::to_string(i)));
        }
        write_lines(logs_dir / units[u].to_string() / "current.jsonl", lines);
    }
    // Neither a directory named otherwise nor a file named like a unit counts.
    const Uuid stray = Uuid::new_v4();
    // Both strays hold valid log lines, so they could only be left out because of where they lie,
    // not because they fail to parse.
    write_lines(logs_dir / "not-a-unit" / "current.jsonl", {log_line(stray, 1, "stray")});
    write_lines(logs_dir / Uuid::new_v4().to_string(), {log_line(stray, 1, "stray file")});
    const std::set<Uuid> mine(units.begin(), units.end());

    // The limit counts per unit here, not over the whole answer: 5 from each of three units gives
    // 15 entries, numbers 5 to 9 of each.
    const auto five = s.request("query_all_logs", log_params(R"({"filters":{"max_entries":5}})"));
    ASSERT_TRUE(five) << rpc_answer_text(five);
    const std::vector<std::string> newest_five = {"line u0-5", "line u1-5", "line u2-5", "line u0-6", "line u1-6",
                                                  "line u2-6", "line u0-7", "line u1-7", "line u2-7", "line u0-8",
                                                  "line u1-8", "line u2-8", "line u0-9", "line u1-9", "line u2-9"};
    EXPECT_EQ(messages_of_units(five, mine), newest_five);
    const auto every = s.request("query_all_logs");
    EXPECT_EQ(messages_of_units(every, mine).size(), 30u);
    // The stray lines carry an id that is not in `mine`, so the filtered count above would not
    // show them. The whole answer is walked instead.
    for (const auto& entry : every.value()) {
        EXPECT_NE(entry["message"], "stray");
        EXPECT_NE(entry["message"], "stray file");
    }
    // The lines were written at level Info, below Error, so none of them may remain.
    const auto warn_only = s.request("query_all_logs", log_params(R"({"filters":{"level_min":"Error"}})"));
    EXPECT_TRUE(messages_of_units(warn_only, mine).empty());

    // Case and full Unicode folded; only the message is searched.
    const auto found = s.request("search_logs", json::Value::object({{"query", "HELLO WÖRLD"}}));
    // Compared without the unit filter: no entry from any other source may match the phrase
    // either.
    EXPECT_EQ(messages_of(found),
              (std::vector<std::string>{"say Hello Wörld u0-4", "say Hello Wörld u1-4", "say Hello Wörld u2-4"}));
    EXPECT_EQ(messages_of(s.request("search_logs", json::Value::object({{"query", "zq-not-logged"}}))),
              std::vector<std::string>{});
    // An empty query is valid and matches every message, unlike a missing or null one, which is
    // refused.
    const auto empty_query = s.request("search_logs", json::Value::object({{"query", ""}}));
    EXPECT_EQ(messages_of_units(empty_query, mine).size(), 30u);
}

// A query for a stack reads the stack itself, its members and what those depend on, merged by
// time. Queries for other ids read one directory.
TEST(LogQueryHandlers, AStackReadsItsStartClosureMergedAndCut) {
    test::StderrCapture err;
    ServedApp s;
    ASSERT_TRUE(s.ready());
    // Units are built from the bottom up because an edge needs the id of the unit it points to.
    // "db" is not a member of the stack and is reached only through the dependency of "api".
    const auto db = idle_unit(units::UnitKind::Service, "db");
    const auto api = idle_unit(units::UnitKind::Project, "api", {{db.id, units::EdgeKind::ServiceDependency}});
    const auto web = idle_unit(units::UnitKind::Project, "web");
    const auto stack = idle_unit(units::UnitKind::Stack, "shop",
                                       {{api.id, units::EdgeKind::Membership}, {web.id, units::EdgeKind::Membership}});
    for (const auto& u : {db, api, web, stack}) {
        ASSERT_TRUE(s.wait(s.tolvex().registry().register_unit(u)));
    }
    // The registry logs to the current files of the units it knows: the
    // test's lines go to segments, and the queries keep to their time.
    const fs::path logs_dir = s.data_dir() / "logs";
    // The segment is named for second 100, later than any line the test puts in it.
    auto write_unit = [&](const Uuid& id, const std::string& name, std::vector<int> seconds) {
        std::vector<std::string> lines;
        for (int second : seconds) {
            lines.push_back(log_line(id, second, name + std::to_string(second)));
        }
        write_lines(logs_dir / id.to_string() / logs::segment_filename(at_second(100)), lines);
    };
    write_unit(stack.id.uuid(), "shop", {1});
    write_unit(web.id.uuid(), "web", {2, 6});
    write_unit(api.id.uuid(), "api", {3, 5});
    // Two identical lines at the same second: the merge must keep both and not treat the second as
    // a duplicate.
    write_unit(db.id.uuid(), "db", {4, 4});
    const Uuid unknown = Uuid::new_v4();
    write_unit(unknown, "gone", {7});

    // Lines the registry writes while the test runs carry the present time, far past this bound,
    // and so drop out of the answers.
    const std::string until = R"("until":")" + rfc3339_at(100) + "\"";
    auto query = [&](const Uuid& id, std::string more) {
        return messages_of(s.request("query_unit_logs", log_params(R"({"id":")" + id.to_string() +
                                                                   R"(","filters":{)" + until + more + "}}")));
    };
    EXPECT_EQ(query(stack.id.uuid(), ""),
              (std::vector<std::string>{"shop1", "web2", "api3", "db4", "db4", "api5", "web6"}));
    // Each source gives its newest 3, the merge keeps the newest 3 of all.
    EXPECT_EQ(query(stack.id.uuid(), R"(,"max_entries":3)"), (std::vector<std::string>{"db4", "api5", "web6"}));
    // A member is read alone, and so is an id the registry does not know.
    EXPECT_EQ(query(api.id.uuid(), ""), (std::vector<std::string>{"api3", "api5"}));
    EXPECT_EQ(query(unknown, ""), std::vector<std::string>{"gone7"});
}

// The references of a list_snapshots answer as "unit:dir:snapshot".
std::vector<std::string> refs_of(const Result<json::Value, ClientError>& answer,
                                 const std::map<std::string, std::string>& names) {
    EXPECT_TRUE(answer) << rpc_answer_text(answer);
    std::vector<std::string> out;
    // A failed answer was recorded above; the empty array lets the loop pass without touching a
    // missing value.
    for (const auto& ref : answer.value_or(json::Value::array())) {
        const std::string path = ref["relative_path"].get<std::string>();
        const std::string dir = logs::is_root_cause_copy(path) ? "root_cause" : "snapshots";
        // The lookup throws for an id the test did not name, so an unexpected reference cannot go
        // unnoticed.
        out.push_back(names.at(ref["unit_id"].get<std::string>()) + ":" + dir + ":" +
                      names.at(ref["snapshot_id"].get<std::string>()));
    }
    return out;
}

// Follows one failure through its whole life: the copies on disk, listing by scope, reading by
// snapshot id, the ledger lines and finally clearing. Clearing one unit must not harm what another
// unit keeps.
TEST(FailureHandlers, SnapshotsAreListedOncePerScopeReadAndClearedWithTheLedger) {
    test::StderrCapture err;
    ServedApp s;
    ASSERT_TRUE(s.ready());
    // Unit a failed (snapshot s1) and its dependent b inherited the copy;
    // b later failed on its own (s2). The stack starts b before a.
    const auto a = idle_unit(units::UnitKind::Service, "a");
    const auto b = idle_unit(units::UnitKind::Project, "b", {{a.id, units::EdgeKind::ServiceDependency}});
    const auto stack = idle_unit(units::UnitKind::Stack, "st", {{b.id, units::EdgeKind::Membership}});
    const auto c = idle_unit(units::UnitKind::Project, "c");
    for (const auto& u : {a, b, stack, c}) {
        ASSERT_TRUE(s.wait(s.tolvex().registry().register_unit(u)));
    }
    const fs::path logs_dir = s.data_dir() / "logs";
    const Uuid s1 = Uuid::new_v7();
    const Uuid s2 = Uuid::new_v7();
    // The unit, capture time, failure kind and snapshot id are all given by the path. The damaged
    // line in the middle has to be skipped when the snapshot is read.
    write_lines(logs_dir / logs::snapshot_relative_path(a.id.uuid(), at_second(10), "Crashed", s1),
                {log_line(a.id.uuid(), 8, "booting"), "{damaged", log_line(a.id.uuid(), 9, "Boom")});
    // The inherited copy has the same snapshot id and lines of unit a, but lies under b's root
    // cause directory.
    write_lines(logs_dir / logs::root_cause_relative_path(b.id.uuid(), at_second(10), "Crashed", s1),
                {log_line(a.id.uuid(), 8, "booting"), log_line(a.id.uuid(), 9, "Boom")});
    write_lines(logs_dir / logs::snapshot_relative_path(b.id.uuid(), at_second(20), "Other", s2),
                {log_line(b.id.uuid(), 19, "b gave up")});
    // Not snapshot names: ignored.
    write_lines(logs_dir / a.id.to_string() / "snapshots" / "notes.jsonl", {log_line(a.id.uuid(), 1, "x")});
    // This name has a time and a kind but no snapshot id.
    write_lines(logs_dir / a.id.to_string() / "snapshots" / "20240101T000000Z--Crashed.jsonl", {});
    const std::map<std::string, std::string> names = {{a.id.to_string(), "a"}, {b.id.to_string(), "b"},
                                                      {s1.to_string(), "s1"}, {s2.to_string(), "s2"}};

    auto list = [&](json::Value params) { return refs_of(s.request("list_snapshots", std::move(params)), names); };
    auto on_unit = [](const units::Unit& u) { return json::Value::object({{"unit_id", u.id.to_string()}}); };
    // Newest capture first: s2 at second 20, then both copies of s1 at second 10. With no unit
    // given, copies are not folded together.
    const std::vector<std::string> everything = {"b:snapshots:s2", "a:snapshots:s1", "b:root_cause:s1"};
    const std::vector<std::string> every_sorted_by_unit_order = list(json::Value::object());
    // Equal capture times: a's and b's copies of s1 may come in either order.
    EXPECT_EQ(std::multiset<std::string>(every_sorted_by_unit_order.begin(), every_sorted_by_unit_order.end()),
              std::multiset<std::string>(everything.begin(), everything.end()));
    EXPECT_EQ(every_sorted_by_unit_order.front(), "b:snapshots:s2");
    EXPECT_EQ(list(log_params(R"({"unit_id":null})")).size(), 3u);
    EXPECT_EQ(list(on_unit(a)), std::vector<std::string>{"a:snapshots:s1"});
    EXPECT_EQ(list(on_unit(b)), (std::vector<std::string>{"b:snapshots:s2", "b:root_cause:s1"}));
    // In a stack's scope s1 is listed once: a's own snapshot stands for it and b's inherited copy
    // is left out. Asking for b alone, as above, does show that copy.
    EXPECT_EQ(list(on_unit(stack)), (std::vector<std::string>{"b:snapshots:s2", "a:snapshots:s1"}));
    EXPECT_EQ(list(on_unit(c)), std::vector<std::string>{});
    EXPECT_EQ(rpc_answer_text(s.request("list_snapshots", log_params(R"({"unit_id":42})"))),
              "[-32602] list_snapshots: unit_id must be a uuid string (omit it to list every unit)");
    const auto one = s.request("list_snapshots", on_unit(a)).value();
    EXPECT_EQ(one[0]["captured_at"], rfc3339_at(10));
    EXPECT_EQ(one[0]["failure_kind"], "Crashed");
    EXPECT_EQ(one[0]["relative_path"], logs::snapshot_relative_path(a.id.uuid(), at_second(10), "Crashed", s1));

    // The unit is an optional hint. A unit without the snapshot, a text that is no UUID, a number
    // and no unit at all still lead to the same lines, so a bad hint is not an error.
    auto read = [&](const Uuid& snapshot, json::Value unit) {
        auto params = json::Value::object({{"snapshot_id", snapshot.to_string()}});
        if (!unit.is_null()) {
            params["unit_id"] = std::move(unit);
        }
        return messages_of(s.request("query_snapshot", std::move(params)));
    };
    const std::vector<std::string> s1_lines = {"booting", "Boom"};
    EXPECT_EQ(read(s1, a.id.to_string()), s1_lines);
    EXPECT_EQ(read(s1, c.id.to_string()), s1_lines);
    EXPECT_EQ(read(s1, "not a uuid"), s1_lines);
    EXPECT_EQ(read(s1, 7), s1_lines);
    EXPECT_EQ(read(s1, json::Value()), s1_lines);
    EXPECT_EQ(read(s2, b.id.to_string()), std::vector<std::string>{"b gave up"});
    // An unknown snapshot answers null, while a missing snapshot_id parameter is refused.
    EXPECT_EQ(read(Uuid::new_v7(), a.id.to_string()), std::vector<std::string>{"null"});
    EXPECT_EQ(rpc_answer_text(s.request("query_snapshot", json::Value::object())),
              "[-32602] missing param: snapshot_id");

    // The ledger: missing first, then lines of a, b and a damaged one.
    auto failures = [&](const units::Unit& u) {
        std::vector<std::string> out;
        const auto answer = s.request("list_failures", on_unit(u));
        EXPECT_TRUE(answer) << rpc_answer_text(answer);
        for (const auto& entry : answer.value_or(json::Value::array())) {
            EXPECT_EQ(entry["unit_id"], u.id.to_string());
            out.push_back(entry["failure"]["user_message"].get<std::string>());
        }
        return out;
    };
    EXPECT_EQ(failures(a), std::vector<std::string>{});
    auto ledger_line = [](const units::Unit& u, std::string reason) {
        return units::to_ledger_line(
            units::LedgerEntry{u.id, units::UnitFailure(units::FailureKind::other(std::move(reason)))});
    };
    // The third line is an object cut off before its closing brace. It names unit a, yet must
    // neither count as a failure nor stop the reader before "second".
    write_lines(s.data_dir() / "units" / "failures.jsonl",
                {ledger_line(a, "first"), ledger_line(b, "of b"), "{\"unit_id\":\"" + a.id.to_string() + "\"",
                 ledger_line(a, "second")});
    // The message for the user adds a full stop to the stored reason: "first" becomes "first.".
    EXPECT_EQ(failures(a), (std::vector<std::string>{"first.", "second."}));
    EXPECT_EQ(failures(c), std::vector<std::string>{});
    // Searching backwards from position 0 can match only at the start, so a result of 0 means the
    // text begins with this prefix.
    EXPECT_EQ(rpc_answer_text(s.request("list_failures", log_params(R"({"unit_id":"x"})"))).rfind(
                  "[-32602] invalid UUID for unit_id: ", 0),
              0u);

    // Clearing a: its ledger lines and both its directories go; b's copy of
    // s1 stays and is still found.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(rpc_answer_text(s.request("clear_unit_failures", on_unit(a))), "null");
    }
    EXPECT_EQ(failures(a), std::vector<std::string>{});
    // The line of b lay between those of a, so clearing has to remove single lines and not the
    // whole ledger.
    EXPECT_EQ(failures(b), std::vector<std::string>{"of b."});
    EXPECT_FALSE(fs::exists(logs_dir / a.id.to_string() / "snapshots"));
    EXPECT_EQ(list(on_unit(a)), std::vector<std::string>{});
    // The unit hint now points to a directory without the snapshot; the lines come from b's root
    // cause copy.
    EXPECT_EQ(read(s1, a.id.to_string()), s1_lines);
    EXPECT_EQ(rpc_answer_text(s.request("clear_unit_failures", json::Value::object({{"unit_id", Uuid::new_v4().to_string()}}))),
              "null");
    EXPECT_EQ(rpc_answer_text(s.request("clear_unit_failures", json::Value::object())),
              "[-32602] missing param: unit_id");
}

// Sets or clears the immutable flag of `file`; false where the file system
// or the process's rights do not allow it.
bool set_immutable(const fs::path& file, bool on) {
    // Read access is enough here, because the flags are changed through ioctl and not by writing
    // to the file.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    int flags = 0;
    // The present flags are read first and one bit is changed, since setting them replaces the
    // whole set. The descriptor is closed whether or not either call worked.
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return done;
}

// Clearing must answer null even when a directory cannot be removed, go on with the other
// directory and leave a warning in the log.
TEST(FailureHandlers, ASnapshotDirectoryThatStaysIsAWarningNotAFailure) {
    test::StderrCapture err;
    ServedApp s;
    ASSERT_TRUE(s.ready());
    const Uuid unit = Uuid::new_v4();
    const fs::path logs_dir = s.data_dir() / "logs";
    const fs::path kept = logs_dir / logs::snapshot_relative_path(unit, at_second(1), "Crashed", Uuid::new_v7());
    write_lines(kept, {log_line(unit, 1, "kept")});
    write_lines(logs_dir / logs::root_cause_relative_path(unit, at_second(2), "Crashed", Uuid::new_v7()),
                {log_line(unit, 2, "copy")});
    // Done after the file is written, as an immutable file accepts no writes. It cannot be deleted
    // either, even by root, so its directory has to stay.
    if (!set_immutable(kept, true)) {
        GTEST_SKIP() << "no immutable files here";
    }
    const auto cleared = s.request("clear_unit_failures", json::Value::object({{"unit_id", unit.to_string()}}));
    // Lifted before the checks, so the file can be deleted again whatever they find.
    set_immutable(kept, false);
    EXPECT_EQ(rpc_answer_text(cleared), "null");
    EXPECT_TRUE(fs::exists(kept));
    // The failure on the snapshots directory did not keep the root cause directory from being
    // removed.
    EXPECT_FALSE(fs::exists(logs_dir / unit.to_string() / "root_cause"));
    // The warning reaches the daemon's log.
    const std::string warning = "[clear_failures] snapshots cleanup failed for unit " + unit.to_string() + " (" +
                                (logs_dir / unit.to_string() / "snapshots").string() + "): ";
    json::Value found;
    // Repeats the search until the warning shows up, since it may not be stored yet when the
    // answer arrives. The last result stays in `found` for the checks below and for the failure
    // text.
    EXPECT_TRUE(testing::eventually([&] {
        found = s.request("search_logs", json::Value::object({{"query", "[clear_failures]"}})).value();
        return found.size() == 1;
    })) << json::to_compact(found);
    // The expectation above does not end the test, so this guards the access to the first entry
    // when nothing was found.
    if (found.size() == 1) {
        const std::string message = found[0]["message"].get<std::string>();
        // Only the start is compared, because the system's own error text follows the colon.
        EXPECT_TRUE(message.starts_with(warning)) << message;
        EXPECT_EQ(found[0]["level"], "Warn");
        EXPECT_EQ(found[0]["origin"], "Tolvex");
        EXPECT_EQ(found[0]["stream"], "Stderr");
        // The warning names the unit in its text, but the entry belongs to the daemon and to no
        // unit.
        EXPECT_TRUE(found[0]["project_id"].is_null());
    }
}

} // namespace
} // namespace tolvex::daemon
