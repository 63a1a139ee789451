#include "cli/unit_wait.hpp"

#include "core/daemon/client.hpp"
#include "core/daemon/daemon_test_util.hpp"
#include "core/units/wire.hpp"
#include "roster_fixture.hpp"
#include "support/fake_daemon.hpp"
#include "support/tmp_dir.hpp"

#include <gtest/gtest.h>

namespace tolvex::unit_wait {
namespace {

using cli::testing::nid;
using units::Lifecycle;
using units::Phase;
using units::UnitId;
using Payload = units::WireUnitEventPayload;

const UnitId kWeb{nid(1)};
const UnitId kApi{nid(2)};
const UnitId kOther{nid(3)};

// One record each (a new record draws a new id and time).
const units::UnitFailure& crash() {
    static const units::UnitFailure failure(units::FailureKind::crashed(1, {}, "boom"));
    return failure;
}
const units::UnitFailure& port_in_use() {
    static const units::UnitFailure failure(units::FailureKind::port_in_use_by("http", 3000, kOther));
    return failure;
}

Lifecycle active(Phase phase) {
    return Lifecycle::active(phase, UtcTime{}, 0);
}

units::WireUnitEvent changed(UnitId id, Lifecycle next) {
    return {id, "web", units::UnitKind::Project, Payload{Payload::LifecycleChanged{Lifecycle::idle(), std::move(next)}}};
}

units::WireUnitEvent snapshot(std::vector<std::pair<UnitId, Lifecycle>> states) {
    Payload::Snapshot s;
    for (auto& [id, lifecycle] : states) {
        units::Unit unit;
        unit.id = id;
        unit.lifecycle = lifecycle;
        s.units.push_back(std::move(unit));
    }
    return {kOther, "", units::UnitKind::Unknown, Payload{std::move(s)}};
}

using Label = std::optional<std::pair<UnitId, std::string>>;

TEST(FollowState, SettlesOnReadyStoppedAndFinalFailures) {
    FollowState state({kWeb, kApi});
    // Idle before ever becoming active: still waiting to be started.
    EXPECT_EQ(state.observe(changed(kWeb, Lifecycle::idle())), (Label{{kWeb, "stopped"}}));
    EXPECT_FALSE(state.outcomes().contains(kWeb));
    EXPECT_EQ(state.observe(changed(kWeb, active(Phase::Starting))), (Label{{kWeb, "starting"}}));
    EXPECT_EQ(state.observe(changed(kWeb, active(Phase::Ready))), (Label{{kWeb, "running"}}));
    EXPECT_EQ(state.outcomes().at(kWeb), StartOutcome{StartOutcome::Ready{}});
    // Later events of a settled unit report nothing and change nothing.
    EXPECT_EQ(state.observe(changed(kWeb, Lifecycle::idle())), Label{});
    EXPECT_EQ(state.outcomes().at(kWeb), StartOutcome{StartOutcome::Ready{}});

    // A crash leaves the decision to what follows; giving up settles it.
    EXPECT_EQ(state.observe(changed(kApi, Lifecycle::failed(crash()))), (Label{{kApi, "failed"}}));
    EXPECT_FALSE(state.outcomes().contains(kApi));
    EXPECT_EQ(state.observe(changed(kApi, Lifecycle::abandoned(crash(), 3))), (Label{{kApi, "abandoned"}}));
    EXPECT_EQ(state.outcomes().at(kApi), (StartOutcome{StartOutcome::Failed{crash(), true, 3U}}));
    EXPECT_TRUE(state.all_settled());
    // Units that are not followed are ignored.
    EXPECT_EQ(state.observe(changed(kOther, active(Phase::Ready))), Label{});
}

TEST(FollowState, FinalFailureKindsAndStopsAfterActivity) {
    FollowState state({kWeb, kApi});
    state.observe(changed(kWeb, Lifecycle::failed(port_in_use())));
    EXPECT_EQ(state.outcomes().at(kWeb), (StartOutcome{StartOutcome::Failed{port_in_use(), false, std::nullopt}}));
    state.observe(changed(kApi, active(Phase::Initializing)));
    state.observe(changed(kApi, Lifecycle::idle()));
    EXPECT_EQ(state.outcomes().at(kApi), StartOutcome{StartOutcome::Stopped{}});
}

// A unit removed while it starts never reaches a state of its own: its
// removal settles it, whether its start was seen or not; another unit's
// removal settles nothing.
TEST(FollowState, AFollowedUnitsRemovalSettlesIt) {
    FollowState state({kWeb, kApi});
    const auto removed = [](UnitId id) {
        return units::WireUnitEvent{id, "web", units::UnitKind::Project, Payload{Payload::Unregistered{}}};
    };
    state.observe(changed(kWeb, active(Phase::Starting)));
    EXPECT_EQ(state.observe(removed(kOther)), Label{});
    EXPECT_TRUE(state.outcomes().empty());
    state.observe(removed(kWeb));
    state.observe(removed(kApi));
    EXPECT_EQ(state.outcomes().at(kWeb), StartOutcome{StartOutcome::Removed{}});
    EXPECT_EQ(state.outcomes().at(kApi), StartOutcome{StartOutcome::Removed{}});
    EXPECT_TRUE(state.all_settled());
}

TEST(FollowState, ASnapshotSettlesOnlyUnitsWhoseStartWasSeen) {
    FollowState state({kWeb, kApi});
    // The snapshot sent on subscribing shows the states from before the start.
    EXPECT_EQ(state.observe(snapshot({{kWeb, Lifecycle::failed(port_in_use())}, {kApi, Lifecycle::idle()}})), Label{});
    EXPECT_TRUE(state.outcomes().empty());
    state.observe(changed(kWeb, active(Phase::Starting)));
    state.observe(snapshot({{kWeb, active(Phase::Ready)}, {kApi, active(Phase::Ready)}}));
    EXPECT_EQ(state.outcomes().at(kWeb), StartOutcome{StartOutcome::Ready{}});
    EXPECT_FALSE(state.outcomes().contains(kApi));

    auto outcomes = state.finish(StartOutcome{StartOutcome::Disconnected{}});
    EXPECT_EQ(outcomes.at(kWeb), StartOutcome{StartOutcome::Ready{}});
    EXPECT_EQ(outcomes.at(kApi), StartOutcome{StartOutcome::Disconnected{}});
}

TEST(FollowState, LabelsFollowTheLifecycle) {
    units::UnitPending needs_setup;
    needs_setup.remediations.push_back(units::Remediation::Instruction{"Install it", "", {}, {}});
    const std::pair<Lifecycle, std::string> cases[] = {
        {Lifecycle::pending(units::UnitPending{}), "pending"},
        {Lifecycle::pending(needs_setup), "needs-setup"},
        {active(Phase::Reloading), "reloading"},
        {active(Phase::Stopping), "stopping"},
        {active(Phase::Unknown), "unknown"},
        {Lifecycle::unknown(), "unknown"},
    };
    for (const auto& [lifecycle, label] : cases) {
        FollowState state({kWeb});
        EXPECT_EQ(state.observe(changed(kWeb, lifecycle)), (Label{{kWeb, label}})) << label;
    }
}

// --- over a connection -----------------------------------------------------------

std::string event_line(const units::WireUnitEvent& event) {
    return test::notification_line("units.event", json::write<json::Value>(event));
}

struct Follow {
    Outcomes outcomes;
    std::vector<std::pair<UnitId, std::string>> phases;
};

Follow follow(const std::filesystem::path& data_dir, std::vector<UnitId> ids, std::chrono::nanoseconds limit) {
    Follow f;
    f.outcomes = daemon::testing::run(
        [](std::filesystem::path dir, std::vector<UnitId> ids, std::chrono::nanoseconds limit,
           Follow* out) -> rt::Awaitable<Outcomes> {
            auto follower = co_await UnitFollower::attach(dir);
            if (!follower) {
                co_return Outcomes{};
            }
            PhaseCallback on_phase = [out](const UnitId& id, const std::string& label) {
                out->phases.emplace_back(id, label);
            };
            co_return co_await UnitFollower::wait_all(std::move(*follower), std::move(ids), limit,
                                                      std::move(on_phase));
        }(data_dir, std::move(ids), limit, &f));
    return f;
}

TEST(UnitFollower, FollowsEventsUntilTheStreamEnds) {
    test::TmpDir dir;
    test::FakeDaemon fake(dir / "tolvex.sock");
    fake.on("subscribe_unit_events", [](const test::FakeRequest& request) {
        auto reply = test::FakeReply::result(request, nullptr);
        reply.lines.push_back(event_line(snapshot({{kWeb, Lifecycle::idle()}})));
        reply.lines.push_back(test::notification_line("logs.entry", json::Value::object()));
        reply.lines.push_back(test::notification_line("units.event", json::Value("garbled")));
        reply.lines.push_back(event_line(changed(kWeb, active(Phase::Starting))));
        reply.lines.push_back(event_line(changed(kWeb, active(Phase::Ready))));
        reply.close = true;
        return reply;
    });
    auto f = follow(dir.path(), {kWeb, kApi}, std::chrono::seconds(60));
    EXPECT_EQ(f.outcomes.at(kWeb), StartOutcome{StartOutcome::Ready{}});
    EXPECT_EQ(f.outcomes.at(kApi), StartOutcome{StartOutcome::Disconnected{}});
    EXPECT_EQ(f.phases, (std::vector<std::pair<UnitId, std::string>>{{kWeb, "starting"}, {kWeb, "running"}}));
    // A plain connection: no version probe before the subscription.
    EXPECT_EQ(fake.methods(), std::vector<std::string>{"subscribe_unit_events"});
}

TEST(UnitFollower, GivesUpAtTheLimit) {
    test::TmpDir dir;
    test::FakeDaemon fake(dir / "tolvex.sock");
    fake.on("subscribe_unit_events",
            [](const test::FakeRequest& request) { return test::FakeReply::result(request, nullptr); });
    const auto limit = std::chrono::milliseconds(300);
    auto f = follow(dir.path(), {kWeb}, limit);
    const auto* timed_out = std::get_if<StartOutcome::TimedOut>(&f.outcomes.at(kWeb).value);
    ASSERT_NE(timed_out, nullptr);
    EXPECT_GE(timed_out->elapsed, limit);
}

TEST(UnitFollower, ReturnsAtOnceWithNothingToFollow) {
    test::TmpDir dir;
    test::FakeDaemon fake(dir / "tolvex.sock");
    fake.on("subscribe_unit_events",
            [](const test::FakeRequest& request) { return test::FakeReply::result(request, nullptr); });
    // A limit no test run reaches: only an immediate return passes.
    auto f = follow(dir.path(), {}, std::chrono::hours(1));
    EXPECT_TRUE(f.outcomes.empty());
}

TEST(UnitFollower, AttachingWithoutADaemonFails) {
    test::TmpDir dir;
    auto attached = daemon::testing::run(
        [](std::filesystem::path d) -> rt::Awaitable<bool> { co_return (co_await UnitFollower::attach(d)).has_value(); }(
            dir.path()));
    EXPECT_FALSE(attached);
    EXPECT_FALSE(std::filesystem::exists(dir / "tolvex.sock"));
}

} // namespace
} // namespace tolvex::unit_wait
