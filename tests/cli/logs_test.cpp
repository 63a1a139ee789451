/*
 * Checks the helpers behind the `tolvex logs` command by calling them directly with hand-made
 * entries, snapshot references and a stream held in memory. Typed arguments go through
 * build_filters into a filter record, and should_show then applies such a record, with an optional
 * search text, to one entry. parse_snapshot_address sorts the --snapshot text into an id or a deep
 * link, and pick_snapshot_by_id looks an id prefix up in a list of references. Refusals are
 * compared as whole messages, so a change of wording in the command has to be made here too. The
 * follow test depends on the order in which the observer's events arrive.
 */
#include "cli/commands/logs.hpp"
#include "mem_stream.hpp"
#include "roster_fixture.hpp"
#include "support/shown.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tolvex::commands::logs {
namespace {

using ::tolvex::logs::LogContext;
using ::tolvex::logs::LogEntry;
using ::tolvex::logs::LogLevel;
using cli::testing::nid;

UtcTime at_text(std::string_view text) { return UtcTime::parse_rfc3339(text).value(); }

// A nullopt stands for an option the user did not type. A test of `until` alone therefore passes
// three of them first.
cli::LogsArgs filter_args(std::optional<std::string> level, std::optional<std::string> context,
                          std::optional<std::string> since = std::nullopt,
                          std::optional<std::string> until = std::nullopt) {
    cli::LogsArgs args;
    args.level = std::move(level);
    args.context = std::move(context);
    args.since = std::move(since);
    args.until = std::move(until);
    return args;
}

TEST(LogsFilters, ArgumentsBecomeTheFilterRecordOrTheirError) {
    // The level is a minimum and is matched without regard to case. The context word is mapped to
    // the name of a kind, so "error" becomes "StructuredError".
    auto warn = build_filters(filter_args("WARN", "error"));
    ASSERT_TRUE(warn) << warn.error().display();
    EXPECT_EQ(warn->level_min, LogLevel::Warn);
    EXPECT_EQ(warn->context_kind, "StructuredError");
    // Options that were not typed leave their fields empty; no default bound or entry limit is
    // filled in.
    EXPECT_FALSE(warn->since || warn->until || warn->max_entries);

    // The level is lowercased before it is looked up, so "Loud" comes back as "loud". The context
    // is taken as typed, so "Error" is refused although "error" is known. A time without an offset
    // is refused as too short, not read as local time.
    const std::pair<cli::LogsArgs, std::string> refused[] = {
        {filter_args("Loud", std::nullopt), "unknown --level: loud"},
        {filter_args(std::nullopt, "Error"), "unknown --context: Error"},
        {filter_args(std::nullopt, "http"), "unknown --context: http"},
        {filter_args(std::nullopt, std::nullopt, "yesterday"), "--since: invalid character at 1: expected a digit"},
        {filter_args(std::nullopt, std::nullopt, std::nullopt, "2026-05-01T10:00:00"), "--until: premature end of input"},
    };
    for (const auto& [args, message] : refused) {
        auto built = build_filters(args);
        ASSERT_FALSE(built) << message;
        EXPECT_EQ(built.error().display(), message);
    }

    // One instant typed with two offsets gives one bound.
    auto local = build_filters(filter_args(std::nullopt, "queue", "2026-05-01T10:00:00+02:00"));
    // 10:00 at two hours ahead of UTC is 08:00Z, so the offset has to be applied before the bound
    // is stored.
    auto utc = build_filters(filter_args(std::nullopt, "queue", "2026-05-01T08:00:00Z"));
    ASSERT_TRUE(local && utc);
    EXPECT_EQ(local->since, utc->since);
    EXPECT_EQ(local->context_kind, "QueueDelivery");
}

TEST(LogsFilters, ShouldShowAppliesTheFiltersAndTheSearch) {
    auto entry = LogEntry::make(LogLevel::Error, nid(1), "web", ::tolvex::logs::LogStream::Stderr,
                                ::tolvex::logs::LogOrigin::Process, "Listening on PORT 5173");
    // The time is fixed so that the bounds further down can fall exactly on it.
    entry.timestamp = at_text("2026-05-01T10:00:00Z");
    entry.context = LogContext{LogContext::StructuredError{"crash", {}}};
    app::QueryUnitLogsFilters none;
    EXPECT_TRUE(should_show(entry, std::nullopt, none));
    // The search finds a part of the message without regard to case: "port 51" is in "Listening on
    // PORT 5173".
    EXPECT_TRUE(should_show(entry, std::string("port 51"), none));
    EXPECT_FALSE(should_show(entry, std::string("ready"), none));

    // Fatal ranks above Error, so this entry falls below the minimum.
    auto fatal = *build_filters(filter_args("fatal", std::nullopt));
    EXPECT_FALSE(should_show(entry, std::nullopt, fatal));
    auto progress = *build_filters(filter_args(std::nullopt, "progress"));
    EXPECT_FALSE(should_show(entry, std::nullopt, progress));
    // `since` is inclusive, `until` exclusive.
    auto from = *build_filters(filter_args(std::nullopt, "error", "2026-05-01T12:00:00+02:00"));
    // 12:00 at +02:00 is 10:00Z, the entry's own time. With both rules, an entry on the border of
    // two adjoining ranges shows up in just one of them.
    EXPECT_TRUE(should_show(entry, std::nullopt, from));
    auto before = *build_filters(filter_args(std::nullopt, std::nullopt, std::nullopt, "2026-05-01T10:00:00Z"));
    EXPECT_FALSE(should_show(entry, std::nullopt, before));
}

TEST(LogsTexts, EmptyAnswersAndTheStackNote) {
    const std::filesystem::path data = "/home/u/.tolvex";
    // A null target means no unit was chosen, so the answer names none.
    EXPECT_EQ(empty_answer(nullptr, data), "No log entries.");
    const LogTarget web{"web", units::UnitId(nid(1)), units::UnitKind::Project};
    EXPECT_EQ(empty_answer(&web, data), "No log entries for web.");
    // A target of the daemon kind gets a second sentence, whose path is built from the data
    // directory passed in.
    const LogTarget daemon{"Tolvex daemon", units::UnitId(nid(2)), units::UnitKind::Daemon};
    EXPECT_EQ(empty_answer(&daemon, data), "No log entries for Tolvex daemon. The daemon writes its own output to "
                                           "/home/u/.tolvex/daemon.log, not to a unit log.");

    // The escapes colour "note:" yellow and make the stack's name bold, and each is closed before
    // the plain text goes on.
    const std::string head = "\x1b[33mnote:\x1b[39m \x1b[1mshop\x1b[0m is a stack — showing logs from the ";
    const std::vector<std::string> three{"shop", "web", "db"};
    EXPECT_EQ(test::shown(expansion_note("shop", three)), head + "3 units it covers (shop, web, db).");
    // Of seven names the first five are written out and the rest are counted, 7 - 5 = 2. The
    // number before "units" stays the full count, with the stack's own name in it.
    const std::vector<std::string> seven{"shop", "a", "b", "c", "d", "e", "f"};
    EXPECT_EQ(test::shown(expansion_note("shop", seven)), head + "7 units it covers (shop, a, b, c, d, +2 more).");
}

TEST(LogsSnapshots, AddressesAreIdPrefixesOrDeepLinks) {
    using Id = SnapshotAddress::Id;
    using Link = SnapshotAddress::DeepLink;
    const auto ten = at_text("2026-05-01T10:00:00Z");
    // Blanks around the text are dropped. A deep link cannot simply be split at its first or last
    // colon, since both "project:web" and the timestamp contain some. The link holds the instant
    // and a normalised text that keeps the typed offset: 12:00:00.5+02:00 is 10:00:00.5Z, hence
    // ten plus 500 ms, written with ".500", and Z is written as "+00:00".
    const std::pair<std::string, SnapshotAddress> accepted[] = {
        {"  0190a1b2  ", {Id{"0190a1b2"}}},
        {"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b", {Id{"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b"}}},
        {"web:2026-05-01T10:00:00Z", {Link{"web", ten, "2026-05-01T10:00:00+00:00"}}},
        {"project:web:2026-05-01T12:00:00.5+02:00", {Link{"project:web", ten + std::chrono::milliseconds(500),
                                                          "2026-05-01T12:00:00.500+02:00"}}},
    };
    for (const auto& [text, address] : accepted) {
        auto parsed = parse_snapshot_address(text);
        ASSERT_TRUE(parsed) << text << ": " << parsed.error().display();
        EXPECT_EQ(*parsed, address) << text;
    }

    // Seven hex digits are refused where the eight of "0190a1b2" are accepted above. Blank text
    // has a message of its own, and other text is quoted back.
    const std::pair<std::string, std::string> refused[] = {
        {"   ", "--snapshot needs a snapshot id or a <selector>:<timestamp> deep-link"},
        {"web:yesterday", "--snapshot didn't understand \"web:yesterday\".\nGive it a snapshot id (run `tolvex logs "
                          "snapshots` to see them), or a <selector>:<timestamp> deep-link like "
                          "`web:2026-05-01T10:00:00Z`."},
        {"0190a1b", "--snapshot didn't understand \"0190a1b\".\nGive it a snapshot id (run `tolvex logs snapshots` to "
                    "see them), or a <selector>:<timestamp> deep-link like `web:2026-05-01T10:00:00Z`."},
    };
    for (const auto& [text, message] : refused) {
        auto parsed = parse_snapshot_address(text);
        ASSERT_FALSE(parsed) << text;
        EXPECT_EQ(parsed.error().display(), message);
    }
}

// The unit id and the first part of the path come from the same number, so they agree. The capture
// time is the same in each reference, which leaves `dir` and the unit to tell an original from a
// copy.
units::SnapshotRef snapshot_of(Uuid id, std::uint64_t unit, std::string_view dir, std::string kind = "Crashed") {
    units::SnapshotRef ref;
    ref.snapshot_id = id;
    ref.unit_id = units::UnitId(nid(unit));
    ref.captured_at = at_text("2026-05-01T10:00:00Z");
    ref.failure_kind = std::move(kind);
    ref.relative_path = fmt::format("{}/{}/x.jsonl", nid(unit).to_string(), dir);
    return ref;
}

TEST(LogsSnapshots, PickingByIdPrefersTheOriginalOverItsCopies) {
    const auto shared = Uuid::parse("0190a1b2-0000-7000-8000-000000000001").value();
    const auto sibling = Uuid::parse("0190a1b2-0000-7000-8000-000000000002").value();
    const auto other = Uuid::parse("77777777-0000-7000-8000-000000000003").value();
    // The copy a dependent keeps is listed first.
    const std::vector<units::SnapshotRef> listed{snapshot_of(shared, 2, "root_cause"), snapshot_of(shared, 1, "snapshots"),
                                                 snapshot_of(other, 3, "snapshots")};
    // Two rows match the prefix but carry one id, so this is a single snapshot and not an
    // ambiguity. Returning the first match would give unit 2's copy and fail here.
    auto original = pick_snapshot_by_id("0190a1b2", listed);
    ASSERT_TRUE(original) << original.error().display();
    EXPECT_EQ(original->unit_id, units::UnitId(nid(1)));
    EXPECT_EQ(pick_snapshot_by_id("77777777", listed)->snapshot_id, other);

    auto missing = pick_snapshot_by_id("12345678", listed);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(),
              "No snapshot id starts with \"12345678\". Run `tolvex logs snapshots` to see what exists.");

    // These ids differ in their last digit, so the prefix fits two snapshots and the error lists
    // both with time and failure kind.
    const std::vector<units::SnapshotRef> two{snapshot_of(shared, 1, "snapshots"),
                                              snapshot_of(sibling, 1, "snapshots", "PortInUse")};
    auto several = pick_snapshot_by_id("0190a1b2", two);
    ASSERT_FALSE(several);
    EXPECT_EQ(several.error().display(), "\"0190a1b2\" matches more than one snapshot:\n"
                                         "  0190a1b2-0000-7000-8000-000000000001  2026-05-01 10:00:00  Crashed\n"
                                         "  0190a1b2-0000-7000-8000-000000000002  2026-05-01 10:00:00  PortInUse");
}

TEST(LogsFollow, TheObserverSaysReconnectedOnceAfterALoss) {
    cli::testing::MemStream err;
    FollowObserver observer(err.file());
    // The first connection follows no loss, so it prints nothing.
    observer.on_connected();
    EXPECT_EQ(err.text(), "");
    // The reasons given to on_disconnected do not appear in the output; the attempt numbers do.
    // Two losses in a row still end in one "reconnected" line, and the second on_connected adds
    // nothing because no loss came before it.
    observer.on_disconnected("connection lost");
    observer.on_reconnecting(1);
    observer.on_disconnected("daemon not running and could not be started");
    observer.on_reconnecting(2);
    observer.on_connected();
    observer.on_connected();
    EXPECT_EQ(err.text(), "tolvex: daemon unavailable — reconnecting (starting it if needed, attempt 1)…\n"
                          "tolvex: daemon unavailable — reconnecting (starting it if needed, attempt 2)…\n"
                          "tolvex: reconnected to the daemon.\n");
}

} // namespace
} // namespace tolvex::commands::logs
