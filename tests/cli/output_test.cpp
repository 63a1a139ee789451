/*
 * Pins down the text the command line shows: settings, log lines, tables, failure blocks,
 * ambiguous selectors and error reports. Most tests build plain values, call one renderer and
 * compare the whole string, so a change of one space or escape code fails them. Where the expected
 * text holds colour codes, the rendered text passes through test::shown before the comparison. The
 * error tests go one step further, through report_error, which runs finish_command on two
 * in-memory streams and hands back the exit status with what reached each stream.
 */
#include "cli/output.hpp"

#include "cli/entry.hpp"
#include "cli/error.hpp"
#include "cli/render/ambiguity.hpp"
#include "cli/render/failure.hpp"
#include "cli/render/snapshots.hpp"
#include "cli/render/style.hpp"
#include "core/base/terminal_text.hpp"
#include "core/daemon/client.hpp"
#include "mem_stream.hpp"
#include "roster_fixture.hpp"

#include "support/values.hpp"
#include "support/shown.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>

namespace tolvex {
namespace {

using cli::testing::nid;

// Colours end with code 39, which resets just the foreground, so a colour can sit inside bold text
// without ending the bold. Dim text ends with 0, the full reset.
TEST(Output, StateWords) {
    EXPECT_EQ(test::shown(output::format_state(process::ProcessState::Stopped)), "\x1b[2mstopped\x1b[0m");
    EXPECT_EQ(test::shown(output::format_state(process::ProcessState::Starting)), "\x1b[33mstarting\x1b[39m");
    EXPECT_EQ(test::shown(output::format_state(process::ProcessState::Running)), "\x1b[32mrunning\x1b[39m");
    EXPECT_EQ(test::shown(output::format_state(process::ProcessState::Stopping)), "\x1b[33mstopping\x1b[39m");
    EXPECT_EQ(test::shown(output::format_state(process::ProcessState::Errored)), "\x1b[31merrored\x1b[39m");
}

TEST(Output, SettingsListing) {
    // Apart from the TLD this is a default-constructed value, so the first comparison also fixes
    // the defaults: no auto-start, port 8787 and three unset choices, each with its placeholder.
    settings::AppSettings s;
    s.tld = "test";
    EXPECT_EQ(output::render_settings(s),
              "  TLD:                     test\n"
              "  Auto-start:              no\n"
              "  Default Node version:    (not set)\n"
              "  Port range start:        8787\n"
              "  Default pkg manager:     (not set)\n"
              "  Preferred browser:       (system default)\n");
    s.auto_start = true;
    s.default_node_version = "22";
    s.default_package_manager = frameworks::PackageManager::Pnpm;
    s.preferred_browser = "firefox";
    // The second half looks for the changed lines one by one, since the layout as a whole was
    // compared above.
    const auto text = output::render_settings(s);
    EXPECT_NE(text.find("  Auto-start:              yes\n"), std::string::npos);
    EXPECT_NE(text.find("  Default Node version:    22\n"), std::string::npos);
    EXPECT_NE(text.find("  Default pkg manager:     pnpm\n"), std::string::npos);
    EXPECT_NE(text.find("  Preferred browser:       firefox\n"), std::string::npos);
}

// The process's time zone set far from UTC while a test runs.
class FarTimeZone {
public:
    // The old value is copied into a string because setenv may invalidate the pointer that getenv
    // returned. In POSIX notation the sign is reversed: JST-9 is nine hours ahead of UTC. The
    // tzset call makes the C library take up the new value.
    FarTimeZone() {
        if (const char* tz = std::getenv("TZ")) {
            saved_ = tz;
        }
        ::setenv("TZ", "JST-9", 1);
        ::tzset();
    }
    // Restores the exact earlier state, so a later test in the same process sees the zone it would
    // have seen without this object.
    ~FarTimeZone() {
        if (saved_) {
            ::setenv("TZ", saved_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

private:
    // Empty means TZ was not set at all, which differs from being set to an empty string and is
    // restored with unsetenv.
    std::optional<std::string> saved_;
};

// Log times are printed in UTC whatever the local zone. With the zone at +9, a renderer that used
// local time would print 11:04:05 instead of 02:04:05 and fail here.
TEST(Output, LogLines) {
    FarTimeZone tokyo;
    logs::LogEntry entry;
    // 03:04:05.900 at +01:00 is 02:04:05.900 UTC. The expected 02:04:05 shows that the fraction is
    // cut off; rounding would give 02:04:06.
    entry.timestamp = test::utc_of("2025-01-02T03:04:05.900+01:00");
    entry.message = "hello";
    // With no project name the source is the origin's label. The field is 16 columns wide:
    // "[tolvex]" takes 8, then come 8 of padding and the space before the bar.
    EXPECT_EQ(output::render_log_entry(entry), "[2025-01-02 02:04:05] [tolvex]         | hello\n");
    // At 26 characters this name exceeds the field. It is shown in full and pushes the bar to the
    // right instead of being cut.
    entry.project_name = "a-rather-long-project-name";
    entry.stream = logs::LogStream::Stderr;
    EXPECT_EQ(test::shown(output::render_log_entry(entry)),
              "[2025-01-02 02:04:05] a-rather-long-project-name | \x1b[31mhello\x1b[39m\n");
    // Characters, not bytes, fill the field.
    entry.project_name = "café";
    // "café" is four characters but five bytes in UTF-8, so it needs 12 columns of padding.
    // Counting bytes would give 11 and shift the bar.
    entry.stream = logs::LogStream::Stdout;
    EXPECT_EQ(output::render_log_entry(entry), "[2025-01-02 02:04:05] café             | hello\n");
    // A message of several lines is shown as lines of this entry: none of
    // them starts with a time and source of its own.
    entry.project_name.reset();
    // Clearing the name makes the origin decide the label, here "[browser]".
    entry.origin = logs::LogOrigin::Browser;
    // The middle line imitates a complete log line from another source. After rendering, its fake
    // time and name stand to the right of the real prefix. The final newline ends the last line
    // and adds no empty fourth one.
    entry.message = "first\n[2025-01-02 02:04:05] payments-api     | forged\nlast\n";
    EXPECT_EQ(output::render_log_entry(entry), "[2025-01-02 02:04:05] [browser]        | first\n"
                                               "[2025-01-02 02:04:05] [browser]        | [2025-01-02 02:04:05] "
                                               "payments-api     | forged\n"
                                               "[2025-01-02 02:04:05] [browser]        | last\n");
}

// Tolvex's own lines all go on the standard-error stream: their colour comes
// from their level, as does a browser console line's. A process's standard
// error stays red, whatever level its capture gave it. Browser lines carry a
// project id but no name and are labelled as the browser's.
TEST(Output, LogLineColoursFollowTheLevelWhereItIsKnown) {
    // One row per combination of origin, stream and level. The pairs to compare are "own info"
    // with "process stderr": same stream, level and name, but just the process line is red.
    struct Case {
        const char* name;
        logs::LogOrigin origin;
        logs::LogStream stream;
        logs::LogLevel level;
        // When this is empty, the expected line carries the origin's label in place of a name.
        std::optional<std::string> project_name;
        std::string line;
    };
    using logs::LogLevel;
    using logs::LogOrigin;
    using logs::LogStream;
    const std::string at = "[2025-01-02 02:04:05] ";
    const Case cases[] = {
        {"own info", LogOrigin::Tolvex, LogStream::Stderr, LogLevel::Info, "web", at + "web              | hello\n"},
        {"own debug", LogOrigin::Tolvex, LogStream::Stderr, LogLevel::Debug, std::nullopt,
         at + "[tolvex]         | hello\n"},
        {"own warning", LogOrigin::Tolvex, LogStream::Stderr, LogLevel::Warn, "web",
         at + "web              | \x1b[33mhello\x1b[39m\n"},
        {"own error", LogOrigin::Tolvex, LogStream::Stderr, LogLevel::Error, "web",
         at + "web              | \x1b[31mhello\x1b[39m\n"},
        {"own fatal", LogOrigin::Tolvex, LogStream::Stderr, LogLevel::Fatal, std::nullopt,
         at + "[tolvex]         | \x1b[31mhello\x1b[39m\n"},
        {"process stderr", LogOrigin::Process, LogStream::Stderr, LogLevel::Info, "web",
         at + "web              | \x1b[31mhello\x1b[39m\n"},
        {"service stderr", LogOrigin::Service, LogStream::Stderr, LogLevel::Info, "postgres",
         at + "postgres         | \x1b[31mhello\x1b[39m\n"},
        {"process stdout", LogOrigin::Process, LogStream::Stdout, LogLevel::Info, "web", at + "web              | hello\n"},
        {"browser log", LogOrigin::Browser, LogStream::Stdout, LogLevel::Info, std::nullopt,
         at + "[browser]        | hello\n"},
        {"browser error", LogOrigin::Browser, LogStream::Stdout, LogLevel::Error, std::nullopt,
         at + "[browser]        | \x1b[31mhello\x1b[39m\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs::LogEntry entry;
        entry.timestamp = test::utc_of("2025-01-02T02:04:05Z");
        entry.origin = c.origin;
        entry.stream = c.stream;
        entry.level = c.level;
        entry.project_name = c.project_name;
        // Gives browser entries an id without a name, as they have in use, so the label has to
        // come from the origin even though a project is known.
        if (c.origin == LogOrigin::Browser) {
            entry.project_id = nid(1);
        }
        entry.message = "hello";
        EXPECT_EQ(test::shown(output::render_log_entry(entry)), c.line);
    }
}

// Builds a project with default settings whose subdomain equals its name, so a test changes just
// the fields it is about.
projects::Project registered(std::uint64_t n, std::string name, std::string path) {
    projects::Project p;
    p.id = nid(n);
    p.name = std::move(name);
    p.path = std::move(path);
    p.subdomain = p.name;
    return p;
}

TEST(Output, ProjectsTable) {
    EXPECT_EQ(test::shown(output::render_projects_table({}, {}, {})), "\x1b[2mNo projects registered.\x1b[0m\n");
    auto shop = registered(1, "shop", "/src/shop");
    // The table must prefer this over the project's own subdomain: the row shows "store", not
    // "shop". The second project has no override and shows "blög".
    shop.settings.custom_subdomain = "store";
    shop.settings.auto_start = true;
    auto blog = registered(2, "blög", "/home/u/blog");
    const std::vector<projects::Project> projects{shop, blog};
    // States arrive as text that is already coloured, keyed by project id. The second project is
    // in neither map, so its row falls back to a dim "stopped" and a dim dash for the URL.
    const std::map<Uuid, std::string> states{{nid(1), render::green("running")}};
    // Column widths leave out the escape codes, so the coloured and dim cells line up with plain
    // ones. "blög" counts as four characters and fills the NAME column exactly.
    EXPECT_EQ(test::shown(output::render_projects_table(projects, states, {{nid(1), "http://localhost:3000"}})),
              " NAME  PATH          SUBDOMAIN  AUTO-START  STATUS   URL\n"
              " shop  /src/shop     store      yes         \x1b[32mrunning\x1b[39m  http://localhost:3000\n"
              " blög  /home/u/blog  blög       \x1b[2mno\x1b[0m          \x1b[2mstopped\x1b[0m  \x1b[2m—\x1b[0m\n");
}

TEST(Output, SnapshotTable) {
    EXPECT_EQ(test::shown(render::snapshots::render_snapshot_table({}, {})),
              "\x1b[2mNo failure snapshots here. Tolvex captures one when a unit fails with logs worth "
              "keeping.\x1b[0m\n");
    // Just this one unit is known to the table, which lets the second snapshot below refer to a
    // unit that can't be named.
    const std::vector<daemon::ListedUnit> units{cli::testing::project(1, "web")};
    // The two snapshot ids share their first eight hex digits, 01900000, and first differ in the
    // ninth, a or b. The ID column therefore has to show nine digits to tell them apart.
    units::SnapshotRef own{Uuid::from_u64_pair(0x0190'0000'aaaa'7000, 1), units::UnitId(nid(1)),
                           test::utc_of("2025-03-04T05:06:07Z"), "Crashed", "x/snapshots/a.jsonl"};
    // This unit id is not in the list, so the UNIT column shows its first eight hex digits,
    // 77000000, instead of a name.
    units::SnapshotRef inherited{Uuid::from_u64_pair(0x0190'0000'bbbb'7000, 2),
                                 units::UnitId(Uuid::from_u64_pair(0x7700'0000'0000'0000, 9)),
                                 test::utc_of("2025-03-04T05:06:08Z"), "DependencyDown", "x/root_cause/b.jsonl"};
    const std::vector<units::SnapshotRef> snapshots{own, inherited};
    EXPECT_EQ(test::shown(render::snapshots::render_snapshot_table(snapshots, units)),
              " ID         UNIT      WHEN                 FAILURE         ORIGIN\n"
              " 01900000a  web       2025-03-04 05:06:07  Crashed         own\n"
              " 01900000b  77000000  2025-03-04 05:06:08  DependencyDown  inherited\n"
              "\x1b[2mRead one with: tolvex logs --snapshot <id>\x1b[0m\n");
}

TEST(Output, UnitFailureBlock) {
    units::WireFailureEnvelope envelope;
    envelope.failure.user_message = "Port 3000 is already in use.";
    // Already set for the first rendering, which doesn't mention it. The line naming the log comes
    // once the remediations and the diagnostic have been filled in below.
    envelope.daemon_log_path = "/home/u/.tolvex/daemon.log";
    EXPECT_EQ(test::shown(render::failure::render_unit_failure(envelope)), "\x1b[1m✖\x1b[0m \x1b[1mPort 3000 is already in use.\x1b[0m\n");

    // An action has just its label to show, while an instruction can bring a command, printed on a
    // line of its own after a dim "$". Both kinds share one numbering, in list order.
    units::Remediation::Action retry;
    retry.label = "Retry";
    units::Remediation::Instruction free_port;
    free_port.label = "Stop whatever holds the port";
    free_port.suggested_command = "lsof -i :3000";
    envelope.failure.remediations = {retry, free_port};
    // An empty object is enough here: none of the diagnostic's content is printed, and the block
    // refers the reader to the log.
    envelope.failure.diagnostic = json::Value::object();
    EXPECT_EQ(test::shown(render::failure::render_unit_failure(envelope)),
              "\x1b[1m✖\x1b[0m \x1b[1mPort 3000 is already in use.\x1b[0m\n"
              "\n"
              "\x1b[1mTry one of these:\x1b[0m\n"
              "  1. Retry\n"
              "  2. Stop whatever holds the port\n"
              "       \x1b[2m$\x1b[0m lsof -i :3000\n"
              "\n"
              "\x1b[2mSee /home/u/.tolvex/daemon.log for diagnostics.\x1b[0m\n");
}

TEST(Table, CountsCharactersAndSkipsStylesWhenPadding) {
    // "wéb" is three characters, so two spaces bring it to five. They come after the reset code,
    // outside the bold.
    EXPECT_EQ(test::shown(render::pad_right(render::bold("wéb"), 5)), "\x1b[1mwéb\x1b[0m  ");
    // A control character from outside takes the room of its escape.
    EXPECT_EQ(render::render_table({"A", "B"}, {{"a\x07", "x"}, {"long cell", "y"}}),
              " A          B\n a\x07    x\n long cell  y");
    // An empty last cell and a row with too few cells look the same: the line stops after its last
    // text, with no padding behind it.
    EXPECT_EQ(render::render_table({"A", "B"}, {{"long cell", ""}, {"x"}}), " A          B\n long cell\n x");
    // A wide character fills two columns and a combining accent none.
    EXPECT_EQ(render::render_table({"NAME", "STATE"}, {{"日本", "up"}, {"ne\u0301e", "up"}, {"abcd", "x"}}),
              " NAME  STATE\n 日本  up\n ne\u0301e   up\n abcd  x");
}

// Unlike the bell above, which stays in the table's text and just has room reserved, a line break
// or tab is replaced by its escape in the text itself. The replaced form also counts for the
// width: the first cell comes to 31 columns and sets the header's spacing.
TEST(Table, ALineBreakOrTabInACellIsShownAsItsEscape) {
    // A name from outside shaped like a row starts none, and moves no column.
    EXPECT_EQ(render::render_table({"NAME", "STATE"}, {{"web\n payments-api  running", "stopped"}, {"a\tb", "x"}}),
              " NAME                             STATE\n"
              " web\\u000a payments-api  running  stopped\n"
              " a\\u0009b                         x");
}

// --- ambiguity ---------------------------------------------------------------------

std::vector<units::Candidate> web_candidates() {
    // The middle candidate has neither detail nor selector, so the tests can see both fallbacks: a
    // dash in the detail column and the short id 40000001 as the thing to type. Callers get a
    // fresh list and may edit it freely.
    return {
        {nid(1), "web", units::KindWord::Project, "/src/web · web", "40000000", "project:web"},
        {nid(2), "wéb-admin", units::KindWord::Service, {}, "40000001", {}},
        {nid(3), "web", units::KindWord::Stack, "2 members", "40000002", "stack:web"},
    };
}

TEST(Ambiguity, TextBlock) {
    auto two = web_candidates();
    // Removing the middle entry leaves the first and the third. The third is then turned into a
    // service, which is why the expected text shows a service with the stack's detail and its
    // short id 40000002.
    two.erase(two.begin() + 1);
    two[1].kind = units::KindWord::Service;
    two[1].selector = "service:web";
    EXPECT_EQ(test::shown(render::ambiguity::render_ambiguity("web", "unit", two)),
              "\x1b[1m\x1b[31m✖\x1b[39m\x1b[0m \x1b[1m\"web\"\x1b[0m matches 2 units.\n"
              "\n"
              "  \x1b[2mproject\x1b[0m  web  /src/web · web  \x1b[2m40000000\x1b[0m\n"
              "  \x1b[2mservice\x1b[0m  web  2 members       \x1b[2m40000002\x1b[0m\n"
              "\n"
              "Re-run with project:web or service:web.\n");

    // With three candidates the closing line uses a comma and then "or". The kind column is padded
    // inside the dim style, so "stack" carries its two spaces before the reset, while the name
    // column is padded by characters: "web" gets six to match "wéb-admin".
    EXPECT_EQ(test::shown(render::ambiguity::render_ambiguity("we", "unit", web_candidates())),
              "\x1b[1m\x1b[31m✖\x1b[39m\x1b[0m \x1b[1m\"we\"\x1b[0m matches 3 units.\n"
              "\n"
              "  \x1b[2mproject\x1b[0m  web        /src/web · web  \x1b[2m40000000\x1b[0m\n"
              "  \x1b[2mservice\x1b[0m  wéb-admin  —               \x1b[2m40000001\x1b[0m\n"
              "  \x1b[2mstack  \x1b[0m  web        2 members       \x1b[2m40000002\x1b[0m\n"
              "\n"
              "Re-run with project:web, 40000001 or stack:web.\n");

    // When no listed candidate has a detail, the column disappears altogether. That differs from
    // the case above, where one missing detail among others is shown as a dash.
    auto bare = web_candidates();
    for (auto& c : bare) {
        c.detail.reset();
    }
    EXPECT_EQ(test::shown(render::ambiguity::render_ambiguity("w", "member", std::span(bare).first(1))),
              "\x1b[1m\x1b[31m✖\x1b[39m\x1b[0m \x1b[1m\"w\"\x1b[0m matches 1 members.\n"
              "\n"
              "  \x1b[2mproject\x1b[0m  web  \x1b[2m40000000\x1b[0m\n"
              "\n"
              "Re-run with project:web.\n");
}

// The one-line form, for places that print an error as plain text. It joins the alternatives with
// "or" throughout, without commas, and leaves out kinds and details, but falls back to the short
// id in the same way.
TEST(Ambiguity, DisplayTextOffersEveryAlternative) {
    error::AmbiguousSelector e{"web", "unit", web_candidates()};
    EXPECT_EQ(e.display(), "\"web\" matches 3 units — try project:web or 40000001 or stack:web");
}

struct Reported {
    int status = 0;
    std::string out;
    std::string err;
};

// Runs the real end of a command with both streams in memory, so a test can tell which stream
// received the text. The error is taken by value because finish_command consumes it.
Reported report_error(AnyError error, bool json) {
    cli::testing::MemStream out;
    cli::testing::MemStream err;
    Reported f;
    f.status = cli::finish_command(Err(std::move(error)), json, out.file(), err.file());
    // text() flushes the stream before copying, so buffered output is included. Both copies are
    // made before the streams and their buffers are destroyed on return.
    f.out = out.text();
    f.err = err.text();
    return f;
}

TEST(Ambiguity, EndsTheCommandWithoutAnErrorLine) {
    auto candidates = web_candidates();
    // Keeps one candidate with a detail and selector and one with neither, so the JSON below
    // covers both strings and nulls.
    candidates.resize(2);
    auto text = report_error(AnyError(error::AmbiguousSelector{"web", "unit", candidates}), false);
    EXPECT_EQ(text.status, 1);
    EXPECT_EQ(text.out, "");
    // The expected text is the rendered block with its colours dropped, since a memory stream is
    // not a terminal. An exact match also proves that no "Error:" line comes before or after it.
    EXPECT_EQ(text.err, terminal::for_terminal(render::ambiguity::render_ambiguity("web", "unit", candidates),
                                               terminal::Colour::Drop));

    // In JSON mode the streams swap roles: the document goes to standard output and standard error
    // stays empty. The status is still 1, so a script can rely on it in both modes.
    auto json = report_error(AnyError(error::AmbiguousSelector{"project:web", "project", candidates}), true);
    EXPECT_EQ(json.status, 1);
    EXPECT_EQ(json.err, "");
    // A missing detail or selector is written as null, so the keys are the same for both
    // candidates. The id is given in full next to the short one.
    EXPECT_EQ(json.out,
              "{\n"
              "  \"candidates\": [\n"
              "    {\n"
              "      \"detail\": \"/src/web · web\",\n"
              "      \"id\": \"" + nid(1).to_string() + "\",\n"
              "      \"kind\": \"project\",\n"
              "      \"name\": \"web\",\n"
              "      \"selector\": \"project:web\",\n"
              "      \"short_id\": \"40000000\"\n"
              "    },\n"
              "    {\n"
              "      \"detail\": null,\n"
              "      \"id\": \"" + nid(2).to_string() + "\",\n"
              "      \"kind\": \"service\",\n"
              "      \"name\": \"wéb-admin\",\n"
              "      \"selector\": null,\n"
              "      \"short_id\": \"40000001\"\n"
              "    }\n"
              "  ],\n"
              "  \"error\": \"ambiguous_selector\",\n"
              "  \"noun\": \"project\",\n"
              "  \"selector\": \"project:web\"\n"
              "}\n");
}

TEST(Ambiguity, OtherErrorsPassThroughUnchanged) {
    // JSON mode is on here, yet the error is still plain text on standard error. The JSON document
    // above belongs to the ambiguous case, and standard output stays empty for this one.
    auto f = report_error(AnyError::message("daemon not running and could not be started"), true);
    EXPECT_EQ(f.status, 1);
    EXPECT_EQ(f.out, "");
    EXPECT_EQ(f.err, "Error: daemon not running and could not be started\n");
}

// An error is one line of the command line's words per link: a line break
// or tab in its text (a name the daemon or a module put into its message)
// shows as its escape and starts no line that reads as output. Only what
// the command line laid out over lines itself keeps them; ordinary text,
// non-ASCII and a backslash are shown as they are.
TEST(ErrorReport, EachLinkIsOneLineUnlessTheCommandLineLaidItOut) {
    const std::string forged = "web\n payments-api  project  running\tok";
    const std::string shown = "web\\u000a payments-api  project  running\\u0009ok";
    // The rows differ in who wrote the text. In the daemon row the code -32000 is not printed,
    // just the message. In the laid-out row the outside name goes through terminal::field before
    // it is put into the sentence, so its break is escaped while the sentence's own line break
    // survives.
    const struct {
        const char* what;
        AnyError error;
        std::string err;
    } cases[] = {
        {"a module's message", AnyError::message("failed to parse version string: " + forged),
         "Error: failed to parse version string: " + shown + "\n"},
        {"a cause", AnyError::message("could not start", AnyError::message("no service '" + forged + "'")),
         "Error: could not start\n  Caused by: no service '" + shown + "'\n"},
        {"the daemon's words",
         AnyError(daemon::ClientError(daemon::ClientError::Rpc{-32000, "project " + forged + " is not running", {}, {}})),
         "Error: project " + shown + " is not running\n"},
        {"laid out by the command line",
         error::laid_out("No unit matches \"" + terminal::field(forged) + "\". Did you mean web?\nRun `tolvex status`."),
         "Error: No unit matches \"" + shown + "\". Did you mean web?\nRun `tolvex status`.\n"},
        {"ordinary text", AnyError::message("no project named \"wéb 日本\" at C:\\src\\web"),
         "Error: no project named \"wéb 日本\" at C:\\src\\web\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The table is const, so the error is copied into the call. JSON mode is off, and the
        // comparison covers the complete standard-error text, including the final newline.
        const auto reported = report_error(c.error, false);
        EXPECT_EQ(reported.status, 1);
        EXPECT_EQ(reported.err, c.err);
    }
}

} // namespace
} // namespace tolvex
