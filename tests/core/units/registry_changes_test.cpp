// Configuration changes through the registry: pending edges, the port walk,
// validation findings and cancellable dry runs.

#include "core/runtime/cancel.hpp"
#include "core/units/registry/handle.hpp"
#include "support/fake_clock.hpp"

#include "registry_test_util.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tolvex::units {
namespace {

using test::drive;
using test::make_unit;
using test::new_id;

// Applies wait for the test when gated; every unit holds the ports given to
// it; dry runs wait until released.
class ChangeController final : public UnitController {
public:
    // The test keeps the sending end and the coroutines wait on the receiving end. The receiver
    // sits behind a shared_ptr because the operations are const, and constness does not reach
    // through the pointer.
    ChangeController() {
        auto [tx, rx] = rt::unbounded_channel<int>();
        release_tx = std::move(tx);
        release_rx = std::make_shared<rt::Receiver<int>>(std::move(rx));
    }
    rt::Awaitable<ControllerResult> start(UnitId) const override { co_return ControllerResult{}; }
    rt::Awaitable<ControllerResult> stop(UnitId) const override { co_return ControllerResult{}; }
    // Waits whatever `gated` says, so a dry run ends by a sent value or by cancellation. The
    // single made-up failure lets a test tell a finished run from an empty one.
    rt::Awaitable<std::vector<UnitFailure>> dry_run_change(UnitId, ConfigChange) const override {
        (void)co_await release_rx->recv();
        co_return std::vector<UnitFailure>{UnitFailure(FailureKind::other("would fail"))};
    }
    // A unit without an entry in `ports` holds no ports, which is not an error.
    rt::Awaitable<PortMap> ports_for(UnitId id) const override {
        auto it = ports.find(id);
        co_return it == ports.end() ? PortMap{} : it->second;
    }
    rt::Awaitable<ControllerResult> apply_change(UnitId, ConfigChange) const override {
        // Counted before the gate, so a call that is still waiting already shows up in `applied`.
        ++applied;
        if (gated) {
            (void)co_await release_rx->recv();
        }
        co_return ControllerResult{};
    }

    // Read when apply_change runs: clearing it later does not free a call that is already waiting,
    // which needs a value from release_tx.
    bool gated = false;
    mutable int applied = 0;
    std::map<UnitId, PortMap> ports;
    // One sent value frees one waiting call.
    rt::UnboundedSender<int> release_tx;
    std::shared_ptr<rt::Receiver<int>> release_rx;
};

struct RegistryChanges : ::testing::Test {
    // Declared first and therefore destroyed last, after the handle, the joins and the channel
    // that were set up on it.
    boost::asio::io_context io;
    ::tolvex::test::FakeClock clock;
    std::shared_ptr<ChangeController> ctl = std::make_shared<ChangeController>();
    std::optional<RegistryHandle> reg;
    RegistryJoins joins;
    std::optional<rt::Receiver<CascadeEvent>> cascade_rx;

    void SetUp() override {
        auto [h, j] = RegistryHandle::spawn_with_seed(io.get_executor(), {}, clock);
        reg.emplace(std::move(h));
        joins = std::move(j);
        // One controller object serves the three kinds, so `applied` and `ports` cover units of
        // all of them.
        for (UnitKind kind : {UnitKind::Service, UnitKind::Project, UnitKind::Stack}) {
            ASSERT_TRUE(drive(io, reg->register_controller(kind, ctl))->has_value());
        }
        auto [tx, rx] = rt::unbounded_channel<CascadeEvent>();
        cascade_rx.emplace(std::move(rx));
        ASSERT_TRUE(drive(io, reg->set_cascade_sink(tx))->has_value());
    }
    void TearDown() override { test::drive_void(io, reg->shutdown()); }

    // Uses EXPECT because ASSERT returns without a value and so cannot be used in a function that
    // returns one.
    Unit add(UnitKind kind, std::string name) {
        Unit u = make_unit(kind, std::move(name));
        EXPECT_TRUE(drive(io, reg->register_unit(u))->has_value());
        return u;
    }
    // Starts the operation and hands back a slot that stays empty until it completes, so a test
    // can act while the change is still in flight.
    template <class T>
    std::shared_ptr<std::optional<T>> launch(rt::Awaitable<T> op) {
        return test::launch(io, std::move(op));
    }
    // Takes a new snapshot on each call, so it shows what has been committed so far.
    Unit unit(const UnitId& id) { return drive(io, reg->snapshot())->value().at(id); }
};

using test::reason_of;

// The edge a to b is held at the controller and not yet committed when b to a is asked for.
// Checking committed edges alone would let both through and close a cycle.
TEST_F(RegistryChanges, EdgesInFlightTakePartInCycleChecks) {
    Unit a = add(UnitKind::Service, "a");
    Unit b = add(UnitKind::Service, "b");
    ctl->gated = true;
    auto first = launch(reg->apply_change(a.id, ConfigChange::AddDependency{b.id}));
    // Proves that the first change is still in flight; otherwise the refusal below would show
    // nothing about pending edges.
    EXPECT_FALSE(first->has_value());
    // An answer arrives although the gate is closed, so the refusal comes before the controller is
    // asked to apply anything.
    auto second = drive(io, reg->apply_change(b.id, ConfigChange::AddDependency{a.id}));
    ASSERT_FALSE(second->has_value());
    EXPECT_EQ(reason_of(second->error()), "graph validation: cycle: adding this edge would create a cycle");
    // Validation sees the same pending edge, but reports the cycle as a finding inside a
    // successful answer.
    auto findings = drive(io, reg->validate_change(b.id, ConfigChange::AddDependency{a.id}))->value();
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_TRUE(findings[0].kind.is<FailureKind::DependencyCycle>());

    ctl->release_tx.send(0);
    test::settle(io);
    ASSERT_TRUE(first->has_value() && (*first)->has_value());
    // The edge enters the unit's record once the controller has answered.
    ASSERT_EQ(unit(a.id).depends_on.size(), 1u);
    EXPECT_EQ(unit(a.id).depends_on[0].kind, EdgeKind::ServiceDependency);
}

// The first round deletes the target b while the change waits, the second deletes the source a. In
// both the controller succeeds and the change must still fail, because one end of the edge no
// longer exists.
TEST_F(RegistryChanges, EdgeToAUnitDeletedWhileTheChangeRanIsNotCommitted) {
    for (const bool delete_target : {true, false}) {
        Unit a = add(UnitKind::Service, "a");
        Unit b = add(UnitKind::Service, "b");
        ctl->gated = true;
        auto applied = launch(reg->apply_change(a.id, ConfigChange::AddDependency{b.id}));
        ASSERT_FALSE(applied->has_value());
        const UnitId gone = delete_target ? b.id : a.id;
        const UnitId stays = delete_target ? a.id : b.id;
        ASSERT_TRUE(drive(io, reg->delete_unit(gone))->has_value());
        // Subscribed after the deletion, so the check at the end looks at what the finished change
        // emits and not at earlier events.
        auto events = reg->subscribe();

        ctl->release_tx.send(0);
        test::settle(io);
        ASSERT_TRUE(applied->has_value());
        ASSERT_FALSE(applied->value().has_value());
        EXPECT_EQ(reason_of(applied->value().error()), "unit not registered");
        // The unit's own record and the graph queries are both checked, as an edge left in either
        // would point at a deleted unit.
        EXPECT_TRUE(unit(stays).depends_on.empty());
        EXPECT_TRUE(drive(io, reg->dependencies_of(stays))->value().empty());
        EXPECT_TRUE(drive(io, reg->dependents_of(stays))->value().empty());
        EXPECT_FALSE(events.try_recv().has_value()) << "no DependencyAdded for an edge never made";
        ctl->gated = false;
    }
}

// The removed id was never registered, yet the call succeeds and both the event subscribers and
// the cascade sink hear of it.
TEST_F(RegistryChanges, RemovingAMissingDependencyStillAnnouncesIt) {
    Unit a = add(UnitKind::Service, "a");
    const UnitId gone = new_id();
    auto events = reg->subscribe();
    EXPECT_TRUE(drive(io, reg->apply_change(a.id, ConfigChange::RemoveDependency{gone}))->has_value());
    auto e = events.try_recv();
    ASSERT_TRUE(e.has_value());
    EXPECT_TRUE(std::holds_alternative<UnitEvent::DependencyRemoved>(e->value));
    auto cascade = cascade_rx->try_recv();
    ASSERT_TRUE(cascade.has_value());
    const auto* removed = std::get_if<CascadeEvent::EdgeRemoved>(&cascade->value);
    ASSERT_NE(removed, nullptr);
    // There is no stored edge to take a kind from, and the announcement carries ServiceDependency.
    EXPECT_EQ(removed->kind, EdgeKind::ServiceDependency);

    // Removing a member whose edge is not a membership changes nothing.
    Unit stack = add(UnitKind::Stack, "s");
    ASSERT_TRUE(drive(io, reg->apply_change(stack.id, ConfigChange::AddMember{a.id}))->has_value());
    // Membership is stored as an edge in the stack's own depends_on, not on the member.
    EXPECT_EQ(unit(stack.id).depends_on[0].kind, EdgeKind::Membership);
    EXPECT_TRUE(drive(io, reg->apply_change(stack.id, ConfigChange::RemoveMember{a.id}))->has_value());
    EXPECT_TRUE(unit(stack.id).depends_on.empty());
}

TEST_F(RegistryChanges, PortHeldByAnotherUnitIsRefusedWithoutAskingTheController) {
    Unit a = add(UnitKind::Project, "a");
    Unit b = add(UnitKind::Project, "b");
    // The conflict is visible through ports_for alone; nothing in b's record mentions the port.
    ctl->ports[b.id] = {{"http", 5173}};
    auto r = drive(io, reg->apply_change(a.id, ConfigChange::SetPort{"http", 5173}));
    ASSERT_FALSE(r->has_value());
    const auto* in_use = r->error().kind.get_if<FailureKind::PortInUse>();
    ASSERT_NE(in_use, nullptr);
    EXPECT_EQ(in_use->by, b.id);
    // Port 5173 is refused with the count still 0; the free port 5174 below brings it to 1.
    EXPECT_EQ(ctl->applied, 0);
    auto findings = drive(io, reg->validate_change(a.id, ConfigChange::SetPort{"http", 5173}))->value();
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_TRUE(findings[0].kind.is<FailureKind::PortInUse>());
    EXPECT_TRUE(drive(io, reg->apply_change(a.id, ConfigChange::SetPort{"http", 5174}))->has_value());
    EXPECT_EQ(ctl->applied, 1);
}

TEST_F(RegistryChanges, ValidationFindings) {
    Unit web = add(UnitKind::Project, "web");
    Unit db = add(UnitKind::Service, "db");
    // The same change as below, while db has no failure: no findings. It shows that the later
    // finding comes from the reported failure.
    EXPECT_TRUE(drive(io, reg->validate_change(web.id, ConfigChange::AddDependency{db.id}))->value().empty());
    ASSERT_TRUE(drive(io, reg->report_failure(db.id, UnitFailure(FailureKind::port_in_use_by("h", 1, new_id()))))
                    ->has_value());
    auto findings = drive(io, reg->validate_change(web.id, ConfigChange::AddDependency{db.id}))->value();
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].user_message,
              "db is currently failed. Adding this dependency means this unit won't start until db recovers.");

    auto members = drive(io, reg->validate_change(web.id, ConfigChange::AddMember{new_id()}))->value();
    // Validation does not stop at the first problem: web is not a stack, and the proposed member
    // is not registered either.
    ASSERT_EQ(members.size(), 2u);
    EXPECT_EQ(reason_of(members[0]), "only a stack can have members; this unit is a Project");
    EXPECT_EQ(members[0].kind.get_if<FailureKind::InvalidStackMembership>()->reason,
              "only a stack can have members; this unit is a Project");
    EXPECT_EQ(members[1].kind.get_if<FailureKind::InvalidStackMembership>()->reason,
              "the member unit is not registered");
    // An unknown subject is an error of the call itself, unlike the unknown member above, which is
    // a finding.
    EXPECT_EQ(drive(io, reg->validate_change(new_id(), ConfigChange::SetPort{"h", 1}))->error().kind(),
              RegistryError::Kind::UnitNotFound);
}

TEST_F(RegistryChanges, DryRunsCanBeCancelledBeforeAndDuring) {
    Unit web = add(UnitKind::Project, "web");
    rt::CancellationToken early;
    early.cancel();
    // No value has been sent to the controller, so this can end only because the token was
    // cancelled beforehand.
    auto before = drive(io, reg->dry_run_change(web.id, ConfigChange::SetPort{"h", 1}, early));
    EXPECT_EQ(before->value(), DryRunOutcome{DryRunOutcome::Cancelled{}});

    rt::CancellationToken later;
    auto during = launch(reg->dry_run_change(web.id, ConfigChange::SetPort{"h", 1}, later));
    EXPECT_FALSE(during->has_value());
    // Nothing is released here either: the cancellation alone ends the waiting run.
    later.cancel();
    test::settle(io);
    ASSERT_TRUE(during->has_value());
    EXPECT_EQ((*during)->value(), DryRunOutcome{DryRunOutcome::Cancelled{}});

    auto finished = launch(reg->dry_run_change(web.id, ConfigChange::SetPort{"h", 1}, rt::CancellationToken()));
    // A single value is sent. If the cancelled run still waited on the receiver it could take this
    // value and leave the new run hanging.
    ctl->release_tx.send(0);
    test::settle(io);
    ASSERT_TRUE(finished->has_value());
    const auto* failures = std::get_if<DryRunOutcome::Failures>(&(*finished)->value().value);
    ASSERT_NE(failures, nullptr);
    EXPECT_EQ(failures->failures.size(), 1u);
}

} // namespace
} // namespace tolvex::units
