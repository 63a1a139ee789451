/*
 * Checks how a unit's lifecycle, pending record and health are read, changed and written. Reading
 * is tested at two levels: json::read returns an error for bad input, while
 * persistence::tolerant_field, used by the embedded_ helpers, keeps the record and puts Unknown in
 * place of what it cannot read. Writing is tested with json::OrderedValue, which keeps the order
 * in which members were written, and json::Value, which sorts keys. The expected strings pin exact
 * bytes, so renaming a member or changing its order shows up here. The health part also fixes the
 * rules for adding, removing and filtering signals.
 */
#include "core/units/lifecycle.hpp"

#include "support/values.hpp"

#include <gtest/gtest.h>

namespace tolvex::units {
namespace {

// Dereferences the parse result without a check, so it is only for literals known to be well
// formed. The constants below call it during static initialization, outside any test.
UnitId uid(std::string_view text) {
    return *UnitId::parse(text);
}

// Two different ids are needed to show where signals are matched by kind alone and where the unit
// counts as well.
const UnitId kPeerA = uid("aaaaaaaa-0000-4000-8000-000000000001");
const UnitId kPeerB = uid("bbbbbbbb-0000-4000-8000-000000000002");

// A lifecycle as the unit record reads it: through the tolerant member reader.
Lifecycle embedded_lifecycle(std::string_view text) {
    // Input that does not decode still gives a successful result holding Unknown, so the
    // expectation fails only if the tolerant reader itself reports an error.
    auto r = persistence::tolerant_field<Lifecycle>(test::json_of(text));
    EXPECT_TRUE(r);
    return *r;
}

Health embedded_health(std::string_view text) {
    auto r = persistence::tolerant_field<Health>(test::json_of(text));
    EXPECT_TRUE(r);
    return *r;
}

UnitFailure disk_full_failure() {
    auto f = UnitFailure(FailureKind::other("disk full"));
    // A fixed time keeps the failure the same on each run of the tests.
    f.occurred_at = test::utc_of("2025-03-01T09:30:12Z");
    return f;
}

// --- Pending ---------------------------------------------------------------

TEST(UnitsLifecycle, PendingReasonDecodeTable) {
    struct Case {
        const char* json;
        PendingReason reason;
    };
    // Names match by exact case, and an unrecognized name reads as Unknown. The object form with a
    // null payload is accepted as well.
    const Case cases[] = {
        {R"("NotStarted")", PendingReason::NotStarted},
        {R"("NotInstalled")", PendingReason::NotInstalled},
        {R"("AwaitingHelperApproval")", PendingReason::AwaitingHelperApproval},
        {R"("Unknown")", PendingReason::Unknown},
        {R"("notstarted")", PendingReason::Unknown},
        {R"("Sleeping")", PendingReason::Unknown},
        {R"({"NotInstalled": null})", PendingReason::NotInstalled},
    };
    for (const auto& c : cases) {
        auto r = json::read<PendingReason>(test::json_of(c.json));
        ASSERT_TRUE(r) << c.json;
        EXPECT_EQ(*r, c.reason) << c.json;
    }
    // These have the wrong shape, not merely an unknown name: another JSON type, two keys, or a
    // payload that is not null. Read on its own, the reason is refused.
    for (const char* bad : {"7", "null", R"({"A": null, "B": null})", R"({"NotStarted": 1})"}) {
        EXPECT_FALSE(json::read<PendingReason>(test::json_of(bad))) << bad;
    }
}

TEST(UnitsLifecycle, PendingRecordReadsTolerantReasonAndStrictRest) {
    // A complete remediation, with its two optional members given as null, so that a failure below
    // cannot come from this part.
    const std::string remedy =
        R"({"Instruction": {"label": "Install", "explanation": "Run it", "suggested_command": null, "learn_more_url": null}})";
    // The reason never fails the record.
    for (const char* reason : {R"("Sleeping")", R"("notstarted")", R"("Unknown")", "7", "null",
                               R"({"A": null, "B": null})"}) {
        // The extra member since is not part of the record. It must be ignored when reading and,
        // as checked below, must not come back when writing.
        const std::string text = std::string(R"({"reason": )") + reason +
                                 R"(, "user_message": "Soon.", "remediations": [)" + remedy +
                                 R"(], "since": 1})";
        auto p = json::read<UnitPending>(test::json_of(text));
        ASSERT_TRUE(p) << text << ": " << p.error().display();
        // Inside the record even 7, null and the two-key object end as Unknown, although the test
        // above shows that a direct read refuses them.
        EXPECT_EQ(p->reason, PendingReason::Unknown);
        EXPECT_EQ(p->user_message, "Soon.");
        EXPECT_EQ(p->remediations.size(), 1u);
        EXPECT_EQ(json::to_compact(json::write<json::OrderedValue>(*p)).find("since"),
                  std::string::npos);
    }

    struct Bad {
        std::string json;
        std::string error;
    };
    // Only the reason is forgiving. Leaving out remediations or giving null does not mean an empty
    // list, and leaving out the reason itself is an error too. The array form needs exactly three
    // elements, so two are reported as too short and four as too long.
    const Bad bad[] = {
        {R"({"reason": "NotStarted", "user_message": "x"})", "missing field `remediations`"},
        {R"({"reason": "NotStarted", "user_message": "x", "remediations": null})",
         "invalid type: null, expected a sequence"},
        {R"({"reason": "NotStarted", "user_message": 5, "remediations": []})",
         "invalid type: integer `5`, expected a string"},
        {R"({"remediations": []})", "missing field `reason`"},
        {R"(["NotInstalled", "Not installed yet."])",
         "invalid length 2, expected struct UnitPending with 3 elements"},
        {R"(["NotInstalled", "Not installed yet.", [], 1])",
         "invalid length 4, expected fewer elements in array"},
        {R"("NotStarted")", R"(invalid type: string "NotStarted", expected struct UnitPending)"},
    };
    for (const auto& b : bad) {
        auto p = json::read<UnitPending>(test::json_of(b.json));
        ASSERT_FALSE(p) << b.json;
        EXPECT_EQ(p.error().display(), b.error) << b.json;
    }
    // One remediation of an unknown variant fails the whole record.
    EXPECT_FALSE(json::read<UnitPending>(test::json_of(
        R"({"reason": "NotStarted", "user_message": "x", "remediations": [)" + remedy +
        R"(, {"Teleport": {}}]})")));

    // The array form has no keys, so its order is fixed: reason, message, remediations. Reordering
    // the members would change what such input means.
    auto arr = json::read<UnitPending>(test::json_of(R"(["NotInstalled", "Not installed yet.", []])"));
    ASSERT_TRUE(arr);
    EXPECT_EQ(arr->reason, PendingReason::NotInstalled);
    EXPECT_EQ(arr->user_message, "Not installed yet.");
    EXPECT_TRUE(arr->remediations.empty());
}

TEST(UnitsLifecycle, PendingDefaultWritingAndWithRemediations) {
    // The first text keeps the written order of the members. The second is sorted by key, which
    // puts remediations before user_message.
    EXPECT_EQ(json::to_compact(json::write<json::OrderedValue>(UnitPending{})),
              R"({"reason":"NotStarted","user_message":"Not started yet.","remediations":[]})");
    EXPECT_EQ(json::to_compact(json::write<json::Value>(UnitPending{})),
              R"({"reason":"NotStarted","remediations":[],"user_message":"Not started yet."})");

    Remediation::Instruction one{"One", "first", std::nullopt, std::nullopt};
    Remediation::Instruction two{"Two", "second", std::nullopt, std::nullopt};
    Remediation::Instruction three{"Three", "third", std::nullopt, std::nullopt};
    auto p = UnitPending{PendingReason::AwaitingHelperApproval, "Waiting.", {one, two}}
                 .with_remediations({three});
    // The new list replaces the old one and is not appended to it: two remediations went in, and
    // only the third is left. Reason and message stay as they were.
    ASSERT_EQ(p.remediations.size(), 1u);
    EXPECT_EQ(p.remediations[0].label(), "Three");
    EXPECT_EQ(p.reason, PendingReason::AwaitingHelperApproval);
    EXPECT_EQ(p.user_message, "Waiting.");
    // An empty list clears the remediations. The record is moved from here, so p must not be used
    // after this line.
    EXPECT_TRUE(std::move(p).with_remediations({}).remediations.empty());
}

// --- Lifecycle -------------------------------------------------------------

TEST(UnitsLifecycle, DecodeTableThroughTheTolerantReader) {
    struct Case {
        const char* json;
        const char* variant;
    };
    // Only variants without data may be written as a bare name, so Pending and Active as plain
    // strings are unreadable. The restart count must be an integer that fits 32 unsigned bits:
    // 4294967295 is the largest, so 4294967296 fails, as do -1 and 2.0. An unrecognized phase name
    // is accepted and so is an extra member, but a phase of the wrong type or a missing since
    // makes the whole lifecycle unreadable.
    const Case cases[] = {
        {R"("Idle")", "Idle"},
        {R"({"Idle": null})", "Idle"},
        {R"("Unknown")", "Unknown"},
        {R"({"Pending": {"reason": "NotStarted", "user_message": "x", "remediations": []}})",
         "Pending"},
        {R"({"Active": {"phase": "Ready", "since": "2025-03-01T09:30:12.250Z", "restarts": 0}})",
         "Active"},
        {R"({"Active": {"phase": "Warming", "since": "2025-03-01T09:30:12Z", "restarts": 3, "pid": 7}})",
         "Active"},
        // Each of these fails the lifecycle reader: the record keeps Unknown.
        {R"("Pending")", "Unknown"},
        {R"("Active")", "Unknown"},
        {R"("idle")", "Unknown"},
        {R"({"Idle": {}})", "Unknown"},
        {R"({"Hibernating": null})", "Unknown"},
        {R"({"Idle": null, "Unknown": null})", "Unknown"},
        {R"({})", "Unknown"},
        {R"(3)", "Unknown"},
        {R"(["Idle"])", "Unknown"},
        {R"({"Active": {"phase": "Ready", "restarts": 0}})", "Unknown"},
        {R"({"Active": {"phase": "Ready", "since": "2025-03-01T09:30:12Z", "restarts": -1}})",
         "Unknown"},
        {R"({"Active": {"phase": "Ready", "since": "2025-03-01T09:30:12Z", "restarts": 4294967296}})",
         "Unknown"},
        {R"({"Active": {"phase": "Ready", "since": "2025-03-01T09:30:12Z", "restarts": 2.0}})",
         "Unknown"},
        {R"({"Active": {"phase": 1, "since": "2025-03-01T09:30:12Z", "restarts": 0}})", "Unknown"},
        {R"({"Failed": {"id": "x"}})", "Unknown"},
        {R"({"Abandoned": {"total_attempts": 3}})", "Unknown"},
    };
    // Only the variant name is compared here; the member values of an Active are checked below.
    for (const auto& c : cases) {
        EXPECT_EQ(embedded_lifecycle(c.json).variant_name(), c.variant) << c.json;
    }

    auto warming = embedded_lifecycle(
        R"({"Active": {"phase": "Warming", "since": "2025-03-01T09:30:12Z", "restarts": 3}})");
    ASSERT_TRUE(warming.is<Lifecycle::Active>());
    // The unrecognized phase turns into Unknown on its own, while restarts and since keep what the
    // text said. An unknown phase therefore does not cost the unit its Active state.
    EXPECT_EQ(warming.get_if<Lifecycle::Active>()->phase, Phase::Unknown);
    EXPECT_EQ(warming.get_if<Lifecycle::Active>()->restarts, 3u);
    EXPECT_EQ(warming.get_if<Lifecycle::Active>()->since, test::utc_of("2025-03-01T09:30:12Z"));

    // A repeated key in the text keeps its last value (the value is parsed first).
    auto twice = embedded_lifecycle(
        R"({"Active": {"phase": "Ready", "since": "2025-03-01T09:30:12Z", "restarts": 1, "restarts": 2}})");
    // The JSON value is built before the lifecycle is read from it. By then the second restarts
    // has overwritten the first, so the reader sees only the 2.
    EXPECT_EQ(twice.get_if<Lifecycle::Active>()->restarts, 2u);

    // Strictly read, the old bare "Pending" is an error, not a value.
    EXPECT_EQ(json::read<Lifecycle>(test::json_of(R"("Pending")")).error().display(),
              "invalid type: unit variant, expected newtype variant");
}

TEST(UnitsLifecycle, PhasesReadLeniently) {
    // Every phase in kAllPhases has to survive a write and a read, so a phase added to that list
    // is tested without a new line here.
    for (Phase phase : kAllPhases) {
        auto back = json::read<Phase>(json::write<json::Value>(phase));
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, phase);
    }
    EXPECT_EQ(*json::read<Phase>(test::json_of(R"("ready")")), Phase::Unknown);
    EXPECT_EQ(*json::read<Phase>(test::json_of(R"({"Stopping": null})")), Phase::Stopping);
    // An unknown name is forgiven, but null is not a name at all and is refused.
    EXPECT_FALSE(json::read<Phase>(test::json_of("null")));
}

TEST(UnitsLifecycle, ActiveWritesTimestampsAndKeyOrders) {
    struct Case {
        const char* since;
        const char* written;
    };
    // Fractions are written with 0, 3, 6 or 9 digits, the shortest of these that loses nothing. So
    // .25 becomes .250, .2505 becomes .250500, and a single nanosecond needs all nine. An offset
    // is converted to UTC: 11:30:12+02:00 is written as 09:30:12Z.
    const Case cases[] = {
        {"2025-03-01T09:30:12Z", "2025-03-01T09:30:12Z"},
        {"2025-03-01T09:30:12.25Z", "2025-03-01T09:30:12.250Z"},
        {"2025-03-01T09:30:12.2505Z", "2025-03-01T09:30:12.250500Z"},
        {"2025-03-01T09:30:12.250500001Z", "2025-03-01T09:30:12.250500001Z"},
        {"2025-03-01T09:30:12.000000001Z", "2025-03-01T09:30:12.000000001Z"},
        {"2025-03-01T11:30:12+02:00", "2025-03-01T09:30:12Z"},
    };
    for (const auto& c : cases) {
        // The restart count is the largest value 32 unsigned bits can hold, so this also shows
        // that it passes through without loss.
        const std::string text = std::string(R"({"Active": {"phase": "Ready", "since": ")") +
                                 c.since + R"(", "restarts": 4294967295}})";
        auto lc = json::read<Lifecycle>(test::json_of(text));
        ASSERT_TRUE(lc) << text << ": " << lc.error().display();
        EXPECT_EQ(json::to_compact(json::write<json::OrderedValue>(*lc)),
                  std::string(R"({"Active":{"phase":"Ready","since":")") + c.written +
                      R"(","restarts":4294967295}})");
        // Sorting by key moves restarts in front of since, so the two written forms differ in
        // order but not in content.
        EXPECT_EQ(json::to_compact(json::write<json::Value>(*lc)),
                  std::string(R"({"Active":{"phase":"Ready","restarts":4294967295,"since":")") +
                      c.written + R"("}})");
    }
}

TEST(UnitsLifecycle, EveryVariantRoundTrips) {
    // One value of each variant, with details other than the defaults where a variant has any: a
    // fraction of a second, a dated failure, an attempt count.
    const Lifecycle values[] = {
        Lifecycle::pending(UnitPending{}),
        Lifecycle::active(Phase::Initializing, test::utc_of("2025-03-01T09:30:12.5Z"), 2),
        Lifecycle::idle(),
        Lifecycle::failed(disk_full_failure()),
        Lifecycle::abandoned(disk_full_failure(), 5),
        Lifecycle::unknown(),
    };
    for (const auto& lc : values) {
        // The ordered form is turned into a plain value before it is read, so both ways of writing
        // are checked with the same reader.
        for (const auto& written : {json::write<json::Value>(lc),
                                    json::Value(json::to_sorted(json::write<json::OrderedValue>(lc)))}) {
            auto back = json::read<Lifecycle>(written);
            ASSERT_TRUE(back) << written.dump() << ": " << back.error().display();
            EXPECT_EQ(*back, lc) << written.dump();
        }
    }
    EXPECT_EQ(json::to_compact(json::write<json::Value>(Lifecycle::idle())), R"("Idle")");
    // The keys are collected by walking the ordered value, which gives them in the order they were
    // written.
    const auto abandoned = json::write<json::OrderedValue>(Lifecycle::abandoned(disk_full_failure(), 5));
    std::vector<std::string> keys;
    for (auto it = abandoned["Abandoned"].begin(); it != abandoned["Abandoned"].end(); ++it) {
        keys.push_back(it.key());
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"last_failure", "total_attempts"}));
}

// --- Health ----------------------------------------------------------------

DegradationSignal linked(const UnitId& id) {
    return DegradationSignal::LinkedServiceDown{id};
}
DegradationSignal dns(const UnitId& id) {
    return DegradationSignal::DnsDown{id};
}
DegradationSignal update(std::string v) {
    return DegradationSignal::UpdateAvailable{std::move(v)};
}
DegradationSignal disk() {
    // These are 100 MiB available against a threshold of 200 MiB.
    return DegradationSignal::DiskSpaceLow{104857600, 209715200};
}
DegradationSignal stalled() {
    return DegradationSignal::PersistenceStalled{test::utc_of("2025-03-01T09:00:00Z")};
}
DegradationSignal flap() {
    // Three flaps in a window of 60 whole seconds, with no nanoseconds.
    return DegradationSignal::RecentFlap{3, WireDuration{60, 0}};
}
DegradationSignal config_failed() {
    // The two times differ, so a mix-up of attempted_at, which comes first, and last_good_at,
    // which comes last, would show in the written text.
    return DegradationSignal::ConfigApplyFailed{test::utc_of("2025-03-01T09:30:12Z"), "bad block",
                                                test::utc_of("2025-03-01T09:00:00Z")};
}

// Adding a signal keeps one entry per kind, and the first one stays: 1.3.0 does not replace 1.2.0,
// and a second linked service is dropped even though its id differs. The first signal turns
// Nominal or Unknown into Degraded. A Critical stays Critical and collects new kinds as extras,
// unless its main signal or an extra already has that kind.
TEST(UnitsHealth, OperationsTable) {
    // The operation runs while the table is being built, so each row already holds its result next
    // to the expected health.
    struct Case {
        const char* what;
        Health got;
        Health want;
    };
    // Built directly, because with_signal would refuse the second linked signal. Both are needed
    // to show that matching by id removes one and leaves the other.
    const Health degraded_abd = Health::degraded({linked(kPeerA), linked(kPeerB), dns(kPeerA)});
    // Taking away the last signal gives Nominal, but an Unknown stays Unknown. When a Critical
    // loses its main signal, the extras make a Degraded; no extra moves up to be the new main
    // signal. The matching form requires both kind and unit id to agree, so an UpdateAvailable,
    // which carries no unit id, is not removed by it, and neither is a DnsDown that names another
    // unit.
    const Case cases[] = {
        {"nominal plus update", Health::nominal().with_signal(update("1.2.0")),
         Health::degraded({update("1.2.0")})},
        {"unknown plus update", Health::unknown().with_signal(update("1.2.0")),
         Health::degraded({update("1.2.0")})},
        {"first of a kind wins", Health::degraded({update("1.2.0")}).with_signal(update("1.3.0")),
         Health::degraded({update("1.2.0")})},
        {"linked A then B", Health::degraded({linked(kPeerA)}).with_signal(linked(kPeerB)),
         Health::degraded({linked(kPeerA)})},
        {"degraded appends", Health::degraded({linked(kPeerA)}).with_signal(disk()),
         Health::degraded({linked(kPeerA), disk()})},
        {"critical grows extras", Health::critical(stalled()).with_signal(disk()),
         Health::critical(stalled(), {disk()})},
        {"critical same kind", Health::critical(stalled()).with_signal(stalled()),
         Health::critical(stalled())},
        {"critical extra same kind", Health::critical(stalled(), {disk()}).with_signal(disk()),
         Health::critical(stalled(), {disk()})},
        {"remove last signal", Health::degraded({update("1.2.0")}).without_signal(SignalKind::UpdateAvailable),
         Health::nominal()},
        {"remove from unknown", Health::unknown().without_signal(SignalKind::UpdateAvailable),
         Health::unknown()},
        {"remove from nominal", Health::nominal().without_signal(SignalKind::DnsDown),
         Health::nominal()},
        {"remove critical main", Health::critical(stalled(), {disk()}).without_signal(SignalKind::PersistenceStalled),
         Health::degraded({disk()})},
        {"remove critical main alone", Health::critical(stalled()).without_signal(SignalKind::PersistenceStalled),
         Health::nominal()},
        {"remove critical extra", Health::critical(stalled(), {disk()}).without_signal(SignalKind::DiskSpaceLow),
         Health::critical(stalled())},
        {"matching linked A", degraded_abd.without_signal_matching(SignalKind::LinkedServiceDown, kPeerA),
         Health::degraded({linked(kPeerB), dns(kPeerA)})},
        {"matching dns A", degraded_abd.without_signal_matching(SignalKind::DnsDown, kPeerA),
         Health::degraded({linked(kPeerA), linked(kPeerB)})},
        {"matching kind without id", Health::degraded({update("1")}).without_signal_matching(SignalKind::UpdateAvailable, kPeerA),
         Health::degraded({update("1")})},
        {"matching critical main", Health::critical(dns(kPeerA), {disk()}).without_signal_matching(SignalKind::DnsDown, kPeerA),
         Health::degraded({disk()})},
        {"matching other unit", Health::critical(dns(kPeerA)).without_signal_matching(SignalKind::DnsDown, kPeerB),
         Health::critical(dns(kPeerA))},
        {"survivors of nominal", Health::nominal().filter_lifecycle_survivors(), Health::unknown()},
        {"survivors of unknown", Health::unknown().filter_lifecycle_survivors(), Health::unknown()},
        {"no survivors", Health::degraded({flap(), disk()}).filter_lifecycle_survivors(),
         Health::unknown()},
        {"critical survivors", Health::critical(config_failed(), {disk(), dns(kPeerA)}).filter_lifecycle_survivors(),
         Health::degraded({config_failed(), dns(kPeerA)})},
        {"critical main dropped", Health::critical(stalled(), {linked(kPeerA), DegradationSignal()}).filter_lifecycle_survivors(),
         Health::degraded({linked(kPeerA), DegradationSignal()})},
    };
    // In the survivor rows, flap, disk and stalled signals are dropped, while linked, DNS, failed
    // configuration and default-constructed ones stay. If nothing is left the result is Unknown,
    // not Nominal. A Critical comes back as Degraded even when its main signal survives, and that
    // signal then stands first in the list.
    for (const auto& c : cases) {
        EXPECT_EQ(c.got, c.want) << c.what << ": got "
                                 << json::to_compact(json::write<json::Value>(c.got));
    }
}

TEST(UnitsHealth, WritesBothKeyOrdersAndLeavesOutEmptyExtras) {
    // One main signal and one extra are enough for both orders to differ at two levels. Written in
    // order, signal comes before extras and reason before last_good_at; sorted by key, both pairs
    // swap.
    const auto critical = Health::critical(config_failed(), {disk()});
    EXPECT_EQ(
        json::to_compact(json::write<json::OrderedValue>(critical)),
        R"({"Critical":{"signal":{"ConfigApplyFailed":{"attempted_at":"2025-03-01T09:30:12Z","reason":"bad block","last_good_at":"2025-03-01T09:00:00Z"}},"extras":[{"DiskSpaceLow":{"available_bytes":104857600,"threshold_bytes":209715200}}]}})");
    EXPECT_EQ(
        json::to_compact(json::write<json::Value>(critical)),
        R"({"Critical":{"extras":[{"DiskSpaceLow":{"available_bytes":104857600,"threshold_bytes":209715200}}],"signal":{"ConfigApplyFailed":{"attempted_at":"2025-03-01T09:30:12Z","last_good_at":"2025-03-01T09:00:00Z","reason":"bad block"}}}})");
    // With no extras the key is left out altogether, so a reader has to accept a Critical without
    // it.
    EXPECT_EQ(json::to_compact(json::write<json::Value>(Health::critical(stalled()))),
              R"({"Critical":{"signal":{"PersistenceStalled":{"since":"2025-03-01T09:00:00Z"}}}})");
    // The window is an object of seconds and nanoseconds, and sorting reaches into it too: nanos
    // comes before secs in the second text.
    EXPECT_EQ(json::to_compact(json::write<json::OrderedValue>(Health::degraded({flap()}))),
              R"({"Degraded":{"signals":[{"RecentFlap":{"flaps":3,"window":{"secs":60,"nanos":0}}}]}})");
    EXPECT_EQ(json::to_compact(json::write<json::Value>(Health::degraded({flap()}))),
              R"({"Degraded":{"signals":[{"RecentFlap":{"flaps":3,"window":{"nanos":0,"secs":60}}}]}})");
    EXPECT_EQ(json::to_compact(json::write<json::Value>(Health::nominal())), R"("Nominal")");

    // The Degraded value holds a signal from each helper above and a default-constructed one, so
    // each of them has to survive writing and reading. The two Critical values cover the forms
    // with and without extras.
    const Health all[] = {
        Health::unknown(), Health::nominal(),
        Health::degraded({linked(kPeerA), flap(), update("2.0"), dns(kPeerB), config_failed(), disk(),
                          stalled(), DegradationSignal()}),
        Health::critical(stalled(), {disk(), linked(kPeerB)}), Health::critical(disk())};
    for (const auto& h : all) {
        for (const auto& written : {json::write<json::Value>(h),
                                    json::Value(json::to_sorted(json::write<json::OrderedValue>(h)))}) {
            auto back = json::read<Health>(written);
            ASSERT_TRUE(back) << written.dump();
            EXPECT_EQ(*back, h) << written.dump();
        }
    }
}

TEST(UnitsHealth, ReadingIsTolerantPerSignal) {
    // Two readable signals are placed around an unknown one, to show that the reader goes on after
    // a bad entry and keeps the order of the rest.
    const std::string good_a = R"({"DnsDown": {"dns_unit_id": "aaaaaaaa-0000-4000-8000-000000000001"}})";
    const std::string good_b = R"({"UpdateAvailable": {"new_version": "1.2.0"}})";
    auto h = embedded_health(R"({"Degraded": {"signals": [)" + good_a +
                             R"(, {"Solar": {"flares": 1}}, )" + good_b + R"(]}})");
    EXPECT_EQ(h, Health::degraded({dns(kPeerA), update("1.2.0")}));

    // Malformed signals are dropped from a list.
    h = embedded_health(
        R"({"Degraded": {"signals": [{"ConfigApplyFailed": {"attempted_at": "2025-03-01T09:30:12Z", "reason": "x"}}, {"LinkedServiceDown": {"service": "nope"}}, "DnsDown", )" +
        good_b + "]}}");
    // Three entries are dropped: the first lacks last_good_at, the second has neither the right
    // member nor a valid id, and the third is a bare name for a signal that carries data. Only the
    // update remains.
    EXPECT_EQ(h, Health::degraded({update("1.2.0")}));

    // A Critical cannot drop its main signal the way a list drops an entry. A substitute Other
    // signal takes its place, so the unit still shows as Critical instead of falling back to
    // Unknown.
    for (const char* signal : {R"({"Solar": {}})", "null"}) {
        h = embedded_health(std::string(R"({"Critical": {"signal": )") + signal + "}}");
        EXPECT_EQ(h, Health::critical(DegradationSignal::Other{"unrecognized signal from a newer Tolvex"}))
            << signal;
    }
    // An empty list read from text stays a Degraded without signals. Only removing the last signal
    // through without_signal turns a health into Nominal.
    EXPECT_EQ(embedded_health(R"({"Degraded": {"signals": []}})"), Health::degraded({}));
    EXPECT_EQ(embedded_health(R"({"Nominal": null})"), Health::nominal());

    // Shapes that make the health itself unreadable: the record keeps Unknown.
    for (const char* bad : {R"("Degraded")", R"("Critical")", R"({"Degraded": {"signals": null}})",
                            R"({"Degraded": {}})",
                            R"({"Critical": {"signal": {"Other": {"reason": "x"}}, "extras": null}})",
                            "5", "null", R"("nominal")", R"({"Nominal": {}})"}) {
        // Tolerance ends at the single signal. If the list is missing or null, or extras is null
        // and not simply left out, the health as a whole becomes Unknown.
        EXPECT_EQ(embedded_health(bad), Health::unknown()) << bad;
    }

    auto time = json::read<DegradationSignal>(test::json_of(
        R"({"ConfigApplyFailed": {"attempted_at": "2025-03-01T11:30:12+02:00", "reason": "r", "last_good_at": "2025-03-01T09:00:00Z"}})"));
    ASSERT_TRUE(time);
    // The time with an offset is written in UTC, and reading it back would give the same moment:
    // 11:30:12 at +02:00 is 09:30:12Z.
    EXPECT_EQ(json::to_compact(json::write<json::OrderedValue>(*time)),
              R"({"ConfigApplyFailed":{"attempted_at":"2025-03-01T09:30:12Z","reason":"r","last_good_at":"2025-03-01T09:00:00Z"}})");

    // Windows: object or pair; nanoseconds carry; an overflowing carry fails.
    auto pair = json::read<DegradationSignal>(test::json_of(R"({"RecentFlap": {"flaps": 2, "window": [1, 1500000000]}})"));
    ASSERT_TRUE(pair);
    // 1500000000 nanoseconds are one whole second and 500000000 nanoseconds, so the window of 1
    // second becomes 2 seconds and 500000000 nanoseconds.
    EXPECT_EQ(*pair, (DegradationSignal(DegradationSignal::RecentFlap{2, WireDuration{2, 500000000}})));
    // The seconds are already at the largest 64-bit unsigned value. The 1000000000 nanoseconds
    // carry one more second, which no longer fits, so reading must fail and not wrap round to
    // zero.
    auto overflow = json::read<DegradationSignal>(test::json_of(
        R"({"RecentFlap": {"flaps": 2, "window": {"secs": 18446744073709551615, "nanos": 1000000000}}})"));
    ASSERT_FALSE(overflow);
    EXPECT_EQ(overflow.error().display(), "overflow deserializing Duration");
    // The flap count has 32 unsigned bits as well, and 4294967296 is one more than they can hold.
    // The window is valid, so the failure comes from the count.
    EXPECT_FALSE(json::read<DegradationSignal>(test::json_of(R"({"RecentFlap": {"flaps": 4294967296, "window": [1, 0]}})")));
}

} // namespace
} // namespace tolvex::units
