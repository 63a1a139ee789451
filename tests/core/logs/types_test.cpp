/*
 * Checks how log entries turn into JSON and back, and how terminal escape sequences are stripped
 * from text. Entries are built by `make` or `infra`, or decoded from a line, then written again
 * and compared, so a change in key order, defaults or error wording shows up here. `with` wraps
 * extra members in a minimal valid line, `keys_in_order` reads back the order that was written,
 * and `rich_entry` supplies an entry with its optional fields set. No test depends on the outcome
 * of another.
 */
#include "core/logs/types.hpp"

#include "core/base/json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvex::logs {
namespace {

using json::OrderedValue;
using json::Value;

const Uuid kTypesUnit = Uuid::from_literal("6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b");

// Parses into `OrderedValue` because it keeps members as they stand in the text. `Value` iterates
// its keys alphabetically, as the round-trip test shows, and would hide a wrong order.
std::vector<std::string> keys_in_order(const std::string& line) {
    auto parsed = OrderedValue::parse(line);
    std::vector<std::string> keys;
    for (auto it = parsed.begin(); it != parsed.end(); ++it) keys.push_back(it.key());
    return keys;
}

// The order in which a line carries its members. Members without a value are still written, as
// null, so the same list holds for a bare entry and a full one.
const std::vector<std::string> kDeclaredKeys = {
    "id",      "timestamp", "project_id",   "project_name", "stream",   "origin",
    "level",   "context",   "message",      "repeat_count", "framework"};

TEST(LogsEntry, UnitLineHasElevenKeysInOrderWithNulls) {
    auto e = LogEntry::make(LogLevel::Warn, kTypesUnit, "api", LogStream::Stderr, LogOrigin::Process,
                            "listening");
    const std::string line = e.to_json_line();
    EXPECT_EQ(keys_in_order(line), kDeclaredKeys);
    auto v = Value::parse(line);
    EXPECT_EQ(v["project_id"], kTypesUnit.to_string());
    EXPECT_EQ(v["project_name"], "api");
    EXPECT_EQ(v["stream"], "Stderr");
    EXPECT_EQ(v["origin"], "Process");
    EXPECT_EQ(v["level"], "Warn");
    // The key list compared above already proves that these members are present, so null here
    // means a written null and not a missing key.
    EXPECT_TRUE(v["context"].is_null());
    EXPECT_TRUE(v["repeat_count"].is_null());
    EXPECT_TRUE(v["framework"].is_null());
    // Entries made in the process get time-ordered version 7 ids; a decoded line without an id
    // gets a version 4 one instead.
    EXPECT_EQ(e.id.version(), 7);
    // A log file holds one entry per line, so a raw line feed inside the JSON would split the
    // entry in two.
    EXPECT_EQ(line.find('\n'), std::string::npos);
}

TEST(LogsEntry, InfraLineHasNullProject) {
    auto e = LogEntry::infra(LogLevel::Info, LogStream::Stdout, LogOrigin::Tolvex, "boot");
    auto v = Value::parse(e.to_json_line());
    EXPECT_EQ(keys_in_order(e.to_json_line()), kDeclaredKeys);
    EXPECT_TRUE(v["project_id"].is_null());
    EXPECT_TRUE(v["project_name"].is_null());
    EXPECT_EQ(v["origin"], "Tolvex");
}

// A version 7 id starts with a millisecond timestamp, and many of these ids fall within the same
// millisecond. Strict order therefore needs something beyond the time to separate neighbours;
// equal or swapped ids fail the test.
TEST(LogsEntry, IdsIncreaseInCreationOrder) {
    Uuid previous = LogEntry::infra(LogLevel::Info, LogStream::Stdout, LogOrigin::Tolvex, "a").id;
    for (int i = 0; i < 1000; ++i) {
        const Uuid next = LogEntry::infra(LogLevel::Info, LogStream::Stdout, LogOrigin::Tolvex, "b").id;
        ASSERT_LT(previous, next);
        previous = next;
    }
}

// The members `timestamp`, `stream` and `message` are enough for a line. Because the missing id is
// filled in at random, decoding the same line twice gives two entries that differ, and such an id
// says nothing about creation time.
TEST(LogsEntry, MinimalLineGetsDefaultsAndAFreshRandomIdEachTime) {
    const std::string line =
        R"({"timestamp":"2024-05-01T10:20:30Z","stream":"Stdout","message":"hi"})";
    auto a = LogEntry::from_json_line(line);
    auto b = LogEntry::from_json_line(line);
    ASSERT_TRUE(a) << a.error().display();
    ASSERT_TRUE(b);
    EXPECT_EQ(a->id.version(), 4);
    EXPECT_NE(a->id, b->id);
    EXPECT_EQ(a->origin, LogOrigin::Process);
    EXPECT_EQ(a->level, LogLevel::Info);
    EXPECT_FALSE(a->project_id);
    EXPECT_FALSE(a->project_name);
    EXPECT_FALSE(a->context);
    EXPECT_FALSE(a->repeat_count);
    EXPECT_FALSE(a->framework);
    EXPECT_EQ(a->message, "hi");
}

// One row of the decode table. `error` is compared with the whole display text; `*` stands for a
// failure whose wording is left open.
struct DecodeCase {
    const char* name;
    std::string line;
    // Empty: the line must decode.
    std::string error;
};

// `members` is raw JSON text without a leading comma: `"level":null` yields a line ending in
// `"message":"m","level":null}`. A member that repeats `timestamp`, `stream` or `message` would
// make a duplicate field, so rows that alter those spell out the line or replace text in it.
std::string with(const std::string& members) {
    return R"({"timestamp":"2024-05-01T10:20:30Z","stream":"Stdout","message":"m")" +
           (members.empty() ? std::string() : "," + members) + "}";
}

TEST(LogsEntry, DecodeTable) {
    // Missing and null are different things here: `id`, `origin` and `level` have defaults when
    // absent but refuse null, while the optional members accept it. When several required members
    // are missing, the first in declared order is named, so a line with just a message complains
    // about `timestamp`. The numeric rows sit one past the limit: 65536 for u16 and 4294967296 for
    // u32. In the lower-case stream row both calls of `with` give equal text, so a position found
    // in one holds in the other.
    const std::vector<DecodeCase> cases = {
        {"null id", with(R"("id":null)"), "invalid type: null, expected a formatted UUID string"},
        {"null origin", with(R"("origin":null)"), "invalid type: null, expected string or map"},
        {"null level", with(R"("level":null)"), "invalid type: null, expected string or map"},
        {"null optionals", with(R"("project_id":null,"project_name":null,"context":null,"repeat_count":null,"framework":null)"), ""},
        {"missing message", R"({"timestamp":"2024-05-01T10:20:30Z","stream":"Stdout"})",
         "missing field `message`"},
        {"missing timestamp first", R"({"message":"m"})", "missing field `timestamp`"},
        {"missing stream", R"({"timestamp":"2024-05-01T10:20:30Z","message":"m"})",
         "missing field `stream`"},
        {"duplicate level", with(R"("level":"Info","level":"Warn")"), "duplicate field `level`"},
        {"extra key", with(R"("added_later":{"x":[1,2]})"), ""},
        {"lower-case level", with(R"("level":"info")"),
         "unknown variant `info`, expected one of `Trace`, `Debug`, `Info`, `Warn`, `Error`, `Fatal`"},
        {"unknown framework", with(R"("framework":"Angular")"),
         "unknown variant `Angular`, expected one of `Wrangler`, `Vite`, `NextJs`, `Astro`, "
         "`SvelteKit`, `Remix`, `Nuxt`"},
        {"lower-case stream", with("").replace(with("").find("Stdout"), 6, "stdout"),
         "unknown variant `stdout`, expected `Stdout` or `Stderr`"},
        {"upper-case method",
         with(R"("context":{"HttpRequest":{"method":"GET","path":"/","status":200}})"),
         "unknown variant `GET`, expected one of `Get`, `Post`, `Put`, `Patch`, `Delete`, `Head`, "
         "`Options`"},
        {"status too large",
         with(R"("context":{"HttpRequest":{"method":"Get","path":"/","status":65536}})"),
         "invalid value: integer `65536`, expected u16"},
        {"missing status", with(R"("context":{"HttpRequest":{"method":"Get","path":"/"}})"),
         "missing field `status`"},
        {"repeat count too large", with(R"("repeat_count":4294967296)"),
         "invalid value: integer `4294967296`, expected u32"},
        {"negative repeat count", with(R"("repeat_count":-1)"),
         "invalid value: integer `-1`, expected u32"},
        {"bare-string context", with(R"("context":"Progress")"),
         "invalid type: unit variant, expected struct variant"},
        {"unknown context variant", with(R"("context":{"Mystery":{}})"),
         "unknown variant `Mystery`, expected one of `LifecycleEvent`, `StructuredError`, "
         "`Progress`, `WranglerBindings`, `HttpRequest`, `QueueDelivery`"},
        {"bare NotSupported mode",
         with(R"("context":{"WranglerBindings":{"rows":[{"env_var":"A","resource":"r","mode":"NotSupported","binding_type":"Ai"}]}})"),
         "invalid type: unit variant, expected struct variant"},
        {"bare Other binding type",
         with(R"("context":{"WranglerBindings":{"rows":[{"env_var":"A","resource":"r","mode":"Local","binding_type":"Other"}]}})"),
         "invalid type: unit variant, expected newtype variant"},
        {"binding row missing mode",
         with(R"("context":{"WranglerBindings":{"rows":[{"env_var":"A","resource":"r","binding_type":"Ai"}]}})"),
         "missing field `mode`"},
        {"not an object", "\"text\"", "invalid type: string \"text\", expected struct LogEntry"},
        {"short array", R"(["0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b","2024-05-01T10:20:30Z"])",
         "invalid length 2, expected struct LogEntry with 11 elements"},
        {"bad timestamp", R"({"timestamp":"yesterday","stream":"Stdout","message":"m"})", "*"},
        {"not json", "{\"timestamp\":", "*"},
    };
    for (const auto& c : cases) {
        auto r = LogEntry::from_json_line(c.line);
        if (c.error.empty()) {
            // The streamed text is evaluated only when the check fails, so `error()` is not called
            // on a successful result.
            EXPECT_TRUE(r) << c.name << ": " << r.error().display();
        } else {
            // Has to be an assertion that leaves the test, since the comparison below reads the
            // error, which a successful result does not have.
            ASSERT_FALSE(r) << c.name;
            if (c.error != "*") {
                EXPECT_EQ(r.error().display(), c.error) << c.name;
            }
        }
    }
}

// Origin is lenient where level, stream and framework are strict: a name it does not know decodes
// instead of failing. The name itself is lost, so "Telescope" comes back out as "Unknown".
TEST(LogsEntry, UnknownOriginReadsAsUnknownAndIsWrittenBackSo) {
    for (const char* name : {"Telescope", "Unknown"}) {
        auto r = LogEntry::from_json_line(with(std::string(R"("origin":")") + name + "\""));
        ASSERT_TRUE(r) << r.error().display();
        EXPECT_EQ(r->origin, LogOrigin::Unknown);
        EXPECT_EQ(Value::parse(r->to_json_line())["origin"], "Unknown");
    }
}

// Unknown members are tolerated on reading but not carried in the entry, so reading and rewriting
// a line loses them.
TEST(LogsEntry, ExtraKeyIsDroppedOnRewrite) {
    auto r = LogEntry::from_json_line(with(R"("added_later":1)"));
    ASSERT_TRUE(r);
    EXPECT_EQ(keys_in_order(r->to_json_line()), kDeclaredKeys);
}

// Times are normalised to UTC: 12:20:30 at +02:00 becomes 10:20:30Z. A fraction of zero is left
// out even if the input spelled it as .000, and .25 is padded to the three digits .250.
TEST(LogsEntry, TimestampOffsetIsConvertedAndZeroFractionOmitted) {
    auto r = LogEntry::from_json_line(
        R"({"timestamp":"2024-05-01T12:20:30.000+02:00","stream":"Stdout","message":"m"})");
    ASSERT_TRUE(r);
    EXPECT_EQ(Value::parse(r->to_json_line())["timestamp"], "2024-05-01T10:20:30Z");
    auto frac = LogEntry::from_json_line(
        R"({"timestamp":"2024-05-01T10:20:30.25Z","stream":"Stdout","message":"m"})");
    ASSERT_TRUE(frac);
    EXPECT_EQ(Value::parse(frac->to_json_line())["timestamp"], "2024-05-01T10:20:30.250Z");
}

TEST(LogsEntry, ContextDefaultsAndNumbers) {
    auto http = LogEntry::from_json_line(
        with(R"("context":{"HttpRequest":{"method":"Get","path":"/a","status":404}})"));
    ASSERT_TRUE(http);
    // `req` refers into `http`, which must stay alive and keep this context while it is used.
    // `std::get` throws if the context holds another alternative.
    const auto& req = std::get<LogContext::HttpRequest>(http->context->value);
    EXPECT_FALSE(req.duration_ms);
    // Taken by value because the parsed document is a temporary that ends with this statement.
    auto written = Value::parse(http->to_json_line())["context"]["HttpRequest"];
    // Presence is checked apart from null: an absent duration is written out as an explicit null.
    EXPECT_TRUE(written.contains("duration_ms"));
    EXPECT_TRUE(written["duration_ms"].is_null());

    auto progress =
        LogEntry::from_json_line(with(R"("context":{"Progress":{"phase":"build","percent":50}})"));
    ASSERT_TRUE(progress);
    // The integer 50 is accepted for a floating-point member, and it is written back with a
    // fraction, as 50.0.
    EXPECT_EQ(std::get<LogContext::Progress>(progress->context->value).percent, 50.0F);
    EXPECT_EQ(Value::parse(progress->to_json_line())["context"]["Progress"]["percent"].dump(),
              "50.0");

    // `NotSupported` with an empty object is valid and means that no reason was given, whereas the
    // bare string "NotSupported" is refused in the decode table.
    auto mode = LogEntry::from_json_line(with(
        R"("context":{"WranglerBindings":{"rows":[{"env_var":"A","resource":"r","mode":{"NotSupported":{}},"binding_type":{"Other":"Browser Rendering"}}]}})"));
    ASSERT_TRUE(mode) << mode.error().display();
    const auto& row = std::get<LogContext::WranglerBindings>(mode->context->value).rows.at(0);
    EXPECT_EQ(row.mode, BindingMode::not_supported(std::nullopt));
    EXPECT_EQ(row.binding_type, BindingTypeTag::other_type("Browser Rendering"));
    // Writing and reading once more must lose nothing, including the difference between no reason
    // and some reason.
    auto back = LogEntry::from_json_line(mode->to_json_line());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, *mode);
}

// JSON has no infinity, so null is written in its place. `percent` is not optional, so the reader
// refuses that null: the line stays valid JSON but no longer decodes as an entry.
TEST(LogsEntry, NonFinitePercentIsWrittenAsNullWhichDoesNotReadBack) {
    auto e = LogEntry::infra(LogLevel::Info, LogStream::Stdout, LogOrigin::Tolvex, "p");
    e.context = LogContext{LogContext::Progress{"x", std::numeric_limits<float>::infinity()}};
    const auto line = e.to_json_line();
    EXPECT_TRUE(Value::parse(line)["context"]["Progress"]["percent"].is_null());
    EXPECT_FALSE(LogEntry::from_json_line(line));
}

// The strings mix multi-byte UTF-8, quotes, a backslash, a tab, a line feed, another control
// character and DEL, so that each kind of escaping is exercised. The space after `\x01` matters: a
// hex escape takes every hex digit that follows, and the `a` of "and" is one.
LogEntry rich_entry() {
    LogEntry e = LogEntry::make(LogLevel::Error, kTypesUnit, "wörker \"main\"", LogStream::Stderr,
                                LogOrigin::Caddy, "line\twith\ncontrol \x01 and \x7f \\ chars ✓");
    e.repeat_count = 3;
    e.framework = Framework::SvelteKit;
    // The rows differ in mode and in binding type, which covers a mode with a reason as well as
    // named and free-text binding types.
    e.context = LogContext{LogContext::WranglerBindings{{
        BindingRow{"KV", "cache", BindingMode::local(), BindingTypeTag::named(BindingTypeTag::Kind::KvNamespace)},
        BindingRow{"AI", "ai", BindingMode::not_supported("remote only"), BindingTypeTag::named(BindingTypeTag::Kind::Ai)},
        BindingRow{"BR", "browser", BindingMode::not_connected(), BindingTypeTag::other_type("Browser Rendering")},
    }}};
    return e;
}

// Each of the six context variants appears at least once, and values sit at their limits where
// that matters. An entry must survive the compact line, the generic value and the pretty form.
TEST(LogsEntry, RoundTripsInEveryForm) {
    std::vector<LogEntry> entries;
    entries.push_back(rich_entry());
    auto lifecycle = LogEntry::infra(LogLevel::Debug, LogStream::Stdout, LogOrigin::Helper, "x");
    // The payload nests an array and an object, lists its keys out of alphabetical order and mixes
    // integer, fraction, null and boolean.
    lifecycle.context = LogContext{LogContext::LifecycleEvent{
        "ready", JsonPayload(Value::parse(R"({"b":[1,2.5,null],"a":{"z":true}})"))}};
    entries.push_back(lifecycle);
    auto err = LogEntry::infra(LogLevel::Fatal, LogStream::Stderr, LogOrigin::Service, "");
    // A payload that is itself JSON null must stay a payload and not turn into a missing field.
    // The empty message is covered by the same entry.
    err.context = LogContext{LogContext::StructuredError{"Boom", JsonPayload(Value(nullptr))}};
    entries.push_back(err);
    auto queue = LogEntry::infra(LogLevel::Trace, LogStream::Stdout, LogOrigin::Browser, "q");
    queue.context = LogContext{LogContext::QueueDelivery{"jobs", 3, 5, 40}};
    // This is 10:20:30.123456789 on 2024-05-01 UTC; all nine digits have to survive.
    queue.timestamp = UtcTime::from_unix_nanos(1714558830123456789);
    entries.push_back(queue);
    auto http = LogEntry::infra(LogLevel::Info, LogStream::Stdout, LogOrigin::Process, "h");
    // 65535 is the largest status that fits; the decode table refuses 65536.
    http.context = LogContext{LogContext::HttpRequest{HttpMethod::Patch, "/a\"b\u00e9", 65535, 7}};
    // The fraction is one microsecond, so its leading zeros must not be dropped.
    http.timestamp = UtcTime::from_unix_nanos(1714558830000001000);
    entries.push_back(http);
    auto http_no_duration = http;
    http_no_duration.context =
        LogContext{LogContext::HttpRequest{HttpMethod::Get, "/", 200, std::nullopt}};
    entries.push_back(http_no_duration);
    auto queue_no_duration = queue;
    queue_no_duration.context =
        LogContext{LogContext::QueueDelivery{"q\n", 0, 4294967295U, std::nullopt}};
    entries.push_back(queue_no_duration);
    auto progress = LogEntry::infra(LogLevel::Info, LogStream::Stdout, LogOrigin::Dns, "p");
    progress.context = LogContext{LogContext::Progress{"dl", 0.1F}};
    entries.push_back(progress);

    for (const auto& e : entries) {
        const auto line = e.to_json_line();
        // The hand-written line is the library's compact dump, byte for byte.
        EXPECT_EQ(line, json::to_compact(to_json<OrderedValue>(e)));
        EXPECT_EQ(line.find('\n'), std::string::npos);
        auto from_line = LogEntry::from_json_line(line);
        ASSERT_TRUE(from_line) << from_line.error().display() << "\n" << line;
        EXPECT_EQ(*from_line, e);

        // The generic value lists its keys alphabetically, unlike the line, so decoding it below
        // also shows that reading does not depend on member order.
        const Value generic = e.to_json_value();
        std::vector<std::string> keys;
        for (auto it = generic.begin(); it != generic.end(); ++it) keys.push_back(it.key());
        EXPECT_EQ(keys, (std::vector<std::string>{"context", "framework", "id", "level", "message",
                                                  "origin", "project_id", "project_name",
                                                  "repeat_count", "stream", "timestamp"}));
        auto from_value = LogEntry::from_json_value(generic);
        ASSERT_TRUE(from_value);
        EXPECT_EQ(*from_value, e);

        // The line reader also accepts the pretty form.
        auto from_pretty = LogEntry::from_json_line(e.to_json_pretty());
        ASSERT_TRUE(from_pretty);
        EXPECT_EQ(*from_pretty, e);
    }
    // `back()` must stay the progress entry, so new entries belong before it. 0.1F widened to
    // double would print as 0.10000000149011612; the writer has to use the shortest text for a
    // float.
    EXPECT_NE(entries.back().to_json_line().find("\"percent\":0.1}"), std::string::npos);
}

// Three kinds of damage: 0xff, which occurs nowhere in UTF-8, a lead byte without its
// continuation, and an encoded surrogate. Both writers must replace them with the same characters.
// The line reads back, but not as an equal entry, so only success is checked.
TEST(LogsEntry, InvalidUtf8IsReplacedAlikeByBothWriters) {
    auto e = LogEntry::make(LogLevel::Info, kTypesUnit, "n\xff", LogStream::Stdout, LogOrigin::Process,
                            "bad \xc3 \xed\xa0\x80 end");
    const auto line = e.to_json_line();
    EXPECT_EQ(line, json::to_compact(to_json<OrderedValue>(e)));
    EXPECT_TRUE(LogEntry::from_json_line(line));
}

// Only the payload of `b` is changed after the copy. If the two entries shared it, the 2 would
// show up in `a` as well.
TEST(LogsEntry, CopiesAreDeep) {
    auto a = rich_entry();
    auto lifecycle = LogContext{LogContext::LifecycleEvent{"e", JsonPayload(Value::parse("[1]"))}};
    a.context = lifecycle;
    LogEntry b = a;
    std::get<LogContext::LifecycleEvent>(b.context->value).details = JsonPayload(Value(2));
    EXPECT_EQ(std::get<LogContext::LifecycleEvent>(a.context->value).details.value(),
              Value::parse("[1]"));
}

struct StripCase {
    const char* name;
    std::string in;
    std::string out;
};

// Once an escape is present, the remaining control characters go too, apart from the line feed. A
// line feed inside a CSI sequence is kept, and the sequence goes on after it: `a`, ESC `[`, LF,
// `1m`, `b` gives "a\nb". Inside OSC, DCS and APC strings it is dropped with the rest. CAN and SUB
// break off a sequence, and one that is unfinished at the end of the text is discarded.
TEST(LogsEntry, StripAnsiTable) {
    // The split literal before `"b"` in the DEL row is needed, as the hex escape would otherwise
    // take in the `b`.
    const std::vector<StripCase> cases = {
        {"colour", "\x1b[31mred\x1b[0m\tand\r\nnext", "redand\nnext"},
        {"unfinished csi", "ok\x1b[38;5", "ok"},
        {"osc with st", "a\x1b]0;title\nmore\x1b\\b", "ab"},
        {"osc with bel", "\x1b]8;;http://x\x07link\x1b]8;;\x07", "link"},
        {"dcs keeps no lf", "x\x1bPq\n#0;2\x1b\\y", "xy"},
        {"apc", "1\x1b_hidden\n\x1b\\2", "12"},
        {"lf inside csi kept", "a\x1b[\n1mb", "a\nb"},
        {"charset escape", "\x1b(Bplain", "plain"},
        {"can ends sequence", "\x1b[12\x18rest", "rest"},
        {"sub ends string", "\x1b]0;t\x1arest", "rest"},
        {"del and c0 dropped", "\x1b[0ma\x7f\x01\x08" "b", "ab"},
        {"multibyte kept", "\x1b[1m✓ gebaut\x1b[22m", "✓ gebaut"},
        {"invalid utf8 replaced", "\x1b[1m\xff", "\xef\xbf\xbd"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(strip_ansi(c.in).view(), c.out) << c.name;
        EXPECT_EQ(strip_ansi_owned(c.in), c.out) << c.name;
    }
}

// Text without an escape is passed through untouched, so the tab, the carriage return and 0x01
// stay, although the table above drops them. The borrowed result points into `text`, which must
// outlive it.
TEST(LogsEntry, StripAnsiWithoutEscapeBorrowsAndKeepsControls) {
    const std::string text = "a\tb\rc\x01";
    auto stripped = strip_ansi(text);
    EXPECT_TRUE(stripped.is_borrowed());
    EXPECT_EQ(stripped.view().data(), text.data());
    // A short string is stored inside the string object, so moving it would change the address
    // even if nothing was copied. With a heap buffer, an equal address proves that the string was
    // handed through.
    std::string owned = "plain text, long enough to live on the heap: 0123456789";
    const char* buffer = owned.data();
    std::string back = strip_ansi_owned(std::move(owned));
    EXPECT_EQ(back.data(), buffer);
}

// Comparisons follow severity, so reordering the enumerators would change the outcome of any
// comparison between levels.
TEST(LogsEntry, LevelsAreOrdered) {
    EXPECT_LT(LogLevel::Trace, LogLevel::Debug);
    EXPECT_LT(LogLevel::Warn, LogLevel::Error);
    EXPECT_LT(LogLevel::Error, LogLevel::Fatal);
}

TEST(LogsEntry, LogErrorTexts) {
    EXPECT_EQ(LogError::io(IoError::from_errno(2)).display(),
              "log I/O error: No such file or directory (os error 2)");
    // The display puts a prefix before the text of the wrapped error, while `cause()` gives the
    // wrapped error without that prefix.
    const auto e = LogError::serialization(AnyError(json::DecodeError::missing_field("message")));
    EXPECT_EQ(e.display(), "log serialization error: missing field `message`");
    ASSERT_NE(e.cause(), nullptr);
    EXPECT_EQ(e.cause()->display(), "missing field `message`");
}

} // namespace
} // namespace tolvex::logs
