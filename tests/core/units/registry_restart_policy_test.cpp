#include "core/units/registry/restart_policy.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <string>
#include <utility>

namespace tolvex::units {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Instant = RestartPolicy::Instant;

const UnitId kPolicyUnit = *UnitId::parse("11111111-1111-4111-8111-111111111111");
const UnitId kOther = *UnitId::parse("22222222-2222-4222-8222-222222222222");
const Instant kT0 = Instant() + std::chrono::hours(1);

const FailureKind kCrashed = FailureKind::crashed(1, {}, "");

RestartDecision retry(std::int64_t delay_ms, std::uint32_t attempt) {
    return {RestartDecision::Retry{milliseconds(delay_ms), attempt}};
}
RestartDecision give_up(std::uint32_t attempts) {
    return {RestartDecision::GiveUp{attempts}};
}

Unit unit_of(const UnitId& id, UnitKind kind) {
    Unit u;
    u.id = id;
    u.kind = kind;
    u.lifecycle = Lifecycle::active(Phase::Ready, UtcTime(), 1);
    return u;
}

std::map<UnitId, Unit> units_with(const UnitId& id, UnitKind kind) {
    return {{id, unit_of(id, kind)}};
}

// One FailureKind of every alternative, with default fields.
template <std::size_t... I>
std::vector<FailureKind> every_failure_kind(std::index_sequence<I...>) {
    return {FailureKind(std::variant_alternative_t<I, FailureKind::Variant>{})...};
}

TEST(UnitsRestartPolicy, ScheduleOfEveryUnitKindUntilGiveUpAndAfter) {
    const std::vector<RestartDecision> kDefault = {retry(1000, 1), retry(2000, 2), retry(4000, 3),
                                                   retry(8000, 4), give_up(5),     retry(1000, 1)};
    const std::vector<RestartDecision> kDownload = {retry(1000, 1), retry(4000, 2), give_up(3),
                                                    retry(1000, 1)};
    const std::vector<RestartDecision> kProject = {retry(0, 1), retry(1000, 2), retry(4000, 3),
                                                   give_up(4), retry(0, 1)};
    const RestartDecision kHelper = {RestartDecision::NotRetried{UnitKind::HelperBootstrap}};
    const std::vector<std::pair<UnitKind, std::vector<RestartDecision>>> cases = {
        {UnitKind::Project, kProject},
        {UnitKind::Download, kDownload},
        {UnitKind::Install, kDownload},
        {UnitKind::HelperBootstrap, {kHelper, kHelper}},
        {UnitKind::Service, kDefault},
        {UnitKind::Stack, kDefault},
        {UnitKind::InfraDns, kDefault},
        {UnitKind::InfraProxy, kDefault},
        {UnitKind::TunnelShare, kDefault},
        {UnitKind::Daemon, kDefault},
        {UnitKind::Unknown, kDefault},
    };
    ASSERT_EQ(cases.size(), kAllUnitKinds.size());
    for (const auto& [kind, expected] : cases) {
        SCOPED_TRACE(std::string(unit_kind_name(kind)));
        RestartPolicy policy;
        for (std::size_t i = 0; i < expected.size(); ++i) {
            SCOPED_TRACE("failure " + std::to_string(i + 1));
            EXPECT_EQ(policy.record_failure(kPolicyUnit, kCrashed, kind), expected[i]);
            // The count is the attempt just retried; giving up (or never
            // retrying) leaves nothing behind.
            const auto* r = expected[i].get_if<RestartDecision::Retry>();
            EXPECT_EQ(policy.attempt_count(kPolicyUnit), r != nullptr ? r->attempt : 0u);
        }
        // Another unit's count is its own.
        EXPECT_EQ(policy.attempt_count(kOther), 0u);
    }
}

TEST(UnitsRestartPolicy, NeverRetriedFailureKindsLeaveTheCountAlone) {
    const std::set<std::string> never = {
        "PortInUse",      "ReadinessTimeout", "InitFailed",      "BinaryMissing",
        "ConfigInvalid",  "DependencyDown",   "ChecksumMismatch", "InstallFailed",
        "InsufficientDiskSpace", "SignatureInvalid", "PathTraversal", "ExitedBeforeReady"};
    const auto kinds = every_failure_kind(std::make_index_sequence<FailureKind::kCount>());
    std::size_t seen_never = 0;
    for (const FailureKind& kind : kinds) {
        const std::string name(kind.variant_name());
        SCOPED_TRACE(name);
        RestartPolicy policy;
        // Earlier crashes of a project: the count stands at 2.
        policy.record_failure(kPolicyUnit, kCrashed, UnitKind::Project);
        policy.record_failure(kPolicyUnit, kCrashed, UnitKind::Project);
        policy.record_ready(kPolicyUnit, kT0);

        const RestartDecision decision = policy.record_failure(kPolicyUnit, kind, UnitKind::Project);
        if (never.contains(name)) {
            ++seen_never;
            EXPECT_FALSE(is_retried_failure_kind(kind));
            EXPECT_EQ(decision, RestartDecision{RestartDecision::NotRetried{kind}});
            EXPECT_EQ(policy.attempt_count(kPolicyUnit), 2u);
            // The entry, ready mark included, is untouched: the tick still forgives it.
            EXPECT_EQ(policy.tick(kT0 + seconds(30), units_with(kPolicyUnit, UnitKind::Project)),
                      std::vector<UnitId>{kPolicyUnit});
        } else {
            EXPECT_TRUE(is_retried_failure_kind(kind));
            EXPECT_EQ(decision, retry(4000, 3));
            EXPECT_EQ(policy.attempt_count(kPolicyUnit), 3u);
        }
    }
    EXPECT_EQ(seen_never, never.size());
}

TEST(UnitsRestartPolicy, ForgivenessAfterTheStablePeriod) {
    struct Case {
        UnitKind kind;
        Instant::duration ready_for;
        bool forgiven;
    };
    const std::vector<Case> cases = {
        {UnitKind::Project, seconds(29), false},
        {UnitKind::Project, seconds(30), true},
        {UnitKind::Service, seconds(59), false},
        {UnitKind::Service, seconds(60), true},
        {UnitKind::Download, seconds(30), false},
        {UnitKind::InfraDns, seconds(600), true},
        // A clock reading before the ready mark counts as no time at all.
        {UnitKind::Project, -seconds(60), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(unit_kind_name(c.kind)) + " ready for " +
                     std::to_string(std::chrono::duration_cast<seconds>(c.ready_for).count()) + " s");
        RestartPolicy policy;
        policy.record_failure(kPolicyUnit, kCrashed, c.kind);
        policy.record_failure(kPolicyUnit, kCrashed, c.kind);
        policy.record_ready(kPolicyUnit, kT0);
        const auto units = units_with(kPolicyUnit, c.kind);
        EXPECT_EQ(policy.tick(kT0 + c.ready_for, units),
                  c.forgiven ? std::vector<UnitId>{kPolicyUnit} : std::vector<UnitId>{});
        EXPECT_EQ(policy.attempt_count(kPolicyUnit), c.forgiven ? 0u : 2u);
        if (c.forgiven) {
            // The next failure is a first attempt again.
            EXPECT_EQ(policy.record_failure(kPolicyUnit, kCrashed, c.kind).get_if<RestartDecision::Retry>()->attempt,
                      1u);
        }
    }
}

TEST(UnitsRestartPolicy, OnlyAnUninterruptedReadyRegisteredUnitIsForgiven) {
    const auto units = units_with(kPolicyUnit, UnitKind::Service);
    const Instant later = kT0 + std::chrono::hours(1);

    RestartPolicy policy;
    policy.record_failure(kPolicyUnit, kCrashed, UnitKind::Service);
    // Never ready.
    EXPECT_TRUE(policy.tick(later, units).empty());

    // Ready, then stopped.
    policy.record_ready(kPolicyUnit, kT0);
    policy.record_left_ready(kPolicyUnit);
    EXPECT_TRUE(policy.tick(later, units).empty());

    // Ready, then failed again: the failure clears the mark.
    policy.record_ready(kPolicyUnit, kT0);
    policy.record_failure(kPolicyUnit, kCrashed, UnitKind::Service);
    EXPECT_TRUE(policy.tick(later, units).empty());
    EXPECT_EQ(policy.attempt_count(kPolicyUnit), 2u);

    // Ready again, but no longer registered: the entry waits.
    policy.record_ready(kPolicyUnit, kT0);
    EXPECT_TRUE(policy.tick(later, {}).empty());
    EXPECT_EQ(policy.attempt_count(kPolicyUnit), 2u);

    // Two units forgiven at once come back in ascending order.
    policy.record_failure(kOther, kCrashed, UnitKind::Project);
    policy.record_ready(kOther, kT0);
    auto both = units;
    both.emplace(kOther, unit_of(kOther, UnitKind::Project));
    EXPECT_EQ(policy.tick(later, both), (std::vector<UnitId>{kPolicyUnit, kOther}));
    EXPECT_TRUE(policy.restart_state().empty());

    // Ready without an entry creates none; forget drops an entry.
    policy.record_ready(kPolicyUnit, kT0);
    EXPECT_EQ(policy.attempt_count(kPolicyUnit), 0u);
    EXPECT_TRUE(policy.restart_state().empty());
    policy.record_failure(kPolicyUnit, kCrashed, UnitKind::Service);
    policy.forget(kPolicyUnit);
    EXPECT_EQ(policy.attempt_count(kPolicyUnit), 0u);
    EXPECT_EQ(policy.record_failure(kPolicyUnit, kCrashed, UnitKind::Service), retry(1000, 1));
}

TEST(UnitsRestartPolicy, CountsSurviveTheSnapshotButReadyMarksDoNot) {
    RestartPolicy before;
    before.record_failure(kPolicyUnit, kCrashed, UnitKind::Service);
    before.record_failure(kPolicyUnit, kCrashed, UnitKind::Service);
    before.record_failure(kOther, kCrashed, UnitKind::Project);
    before.record_ready(kOther, kT0);

    const RestartState saved = before.restart_state();
    EXPECT_EQ(saved, (RestartState{{kPolicyUnit, {2}}, {kOther, {1}}}));
    const auto text = json::to_compact(write_restart_state<json::OrderedValue>(saved));
    EXPECT_EQ(text, R"({"11111111-1111-4111-8111-111111111111":{"counter":2},)"
                    R"("22222222-2222-4222-8222-222222222222":{"counter":1}})");
    auto read = read_restart_state(*json::parse(text));
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(*read, saved);

    RestartPolicy after = RestartPolicy::from_restart_state(*read);
    EXPECT_EQ(after.attempt_count(kPolicyUnit), 2u);
    EXPECT_EQ(after.record_failure(kPolicyUnit, kCrashed, UnitKind::Service), retry(4000, 3));
    // The ready mark was not carried over: the project must report ready again.
    const auto units = units_with(kOther, UnitKind::Project);
    EXPECT_TRUE(after.tick(kT0 + std::chrono::hours(1), units).empty());
    after.record_ready(kOther, kT0);
    EXPECT_EQ(after.tick(kT0 + seconds(30), units), std::vector<UnitId>{kOther});
}

TEST(UnitsRestartPolicy, StoredCountsAtOrPastTheLimitGiveUp) {
    const std::uint32_t max = std::numeric_limits<std::uint32_t>::max();
    RestartPolicy policy =
        RestartPolicy::from_restart_state({{kPolicyUnit, {10}}, {kOther, {max}}});
    EXPECT_EQ(policy.record_failure(kPolicyUnit, kCrashed, UnitKind::Project), give_up(11));
    // The top of the range does not wrap around to a first attempt.
    EXPECT_EQ(policy.record_failure(kOther, kCrashed, UnitKind::Service), give_up(max));
    EXPECT_TRUE(policy.restart_state().empty());
}

TEST(UnitsRestartPolicy, RestartStateIsReadStrictly) {
    const std::string id = "11111111-1111-4111-8111-111111111111";
    struct Case {
        std::string text;
        std::string error; // empty: reads as {id: {counter 3}}
    };
    const std::vector<Case> cases = {
        {R"({")" + id + R"(": {"counter": 3}})", ""},
        {R"({")" + id + R"(": {"counter": 3, "ready_since": 12}})", ""},
        {R"({")" + id + R"(": [3]})", ""},
        {R"({"11111111111141118111111111111111": {"counter": 3}})", ""},
        {R"({")" + id + R"(": {}})", "missing field `counter`"},
        {R"({")" + id + R"(": {"counter": -1}})", "invalid value: integer `-1`, expected u32"},
        {R"({")" + id + R"(": {"counter": 4294967296}})",
         "invalid value: integer `4294967296`, expected u32"},
        {R"({")" + id + R"(": {"counter": 3.0}})", "invalid type: floating point `3.0`, expected u32"},
        {R"({")" + id + R"(": 3})", "invalid type: integer `3`, expected struct AttemptStateOnDisk"},
        {R"({"nope": {"counter": 3}})",
         R"(invalid value: string "nope", expected a formatted UUID string)"},
        {R"([])", "invalid type: sequence, expected a map"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto value = json::parse(c.text);
        ASSERT_TRUE(value);
        auto read = read_restart_state(*value);
        if (c.error.empty()) {
            ASSERT_TRUE(read) << read.error().display();
            EXPECT_EQ(*read, (RestartState{{kPolicyUnit, {3}}}));
        } else {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error().display(), c.error);
        }
    }
}

} // namespace
} // namespace tolvex::units
