// The cascade supervisor and its policy: what the dependents of a failing,
// recovering or unlinked unit undergo, carried out against a real registry.

#include "core/units/cascade/policy.hpp"
#include "core/units/cascade/supervisor.hpp"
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
using test::ScriptedController;
using ::testing::HasSubstr;
using A = CascadeAction;
using LSD = DegradationSignal::LinkedServiceDown;

using test::crash;

SnapshotRef snapshot_ref(const UnitId& unit, std::string path) {
    return SnapshotRef{Uuid::new_v4(), unit, UtcTime{}, "Crashed", std::move(path)};
}

// Runs the registry and the supervisor on one io_context that the test steps by hand through drive
// and settle. A reported failure travels from the registry through the cascade queue to the
// supervisor, whose actions go back to the registry as requests and may raise further events. A
// test therefore reads the outcome only after settle has let the whole chain run out.
struct Cascade : ::testing::Test {
    // First member, hence destroyed last, after the handles and tasks that run on it.
    boost::asio::io_context io;
    ::tolvex::test::FakeClock clock;
    std::shared_ptr<ScriptedController> ctl = std::make_shared<ScriptedController>();
    std::shared_ptr<const CascadePolicy> policy = std::make_shared<TolvexCascadePolicy>();
    // Counts the events the supervisor has finished, also those that ended in an error. It is
    // shared because the supervisor's task holds it too.
    std::shared_ptr<std::atomic<std::uint64_t>> handled = std::make_shared<std::atomic<std::uint64_t>>(0);
    // Optional so that a test can shut the registry down itself and clear the handle, which
    // TearDown respects.
    std::optional<RegistryHandle> reg;
    RegistryJoins joins;
    // A second sender of the supervisor's queue, for events the registry
    // does not produce by itself.
    std::optional<rt::UnboundedSender<CascadeEvent>> inject;
    std::optional<rt::Receiver<logs::LogEntry>> log_rx;
    rt::JoinHandle<void> supervisor;

    void SetUp() override {
        auto [h, j] = RegistryHandle::spawn_with_seed(io.get_executor(), RegistrySeed{}, clock);
        reg.emplace(std::move(h));
        joins = std::move(j);
        for (UnitKind kind : {UnitKind::Service, UnitKind::Project, UnitKind::InfraDns, UnitKind::InfraProxy}) {
            ASSERT_TRUE(drive(io, reg->register_controller(kind, ctl))->has_value());
        }
        auto [cascade_tx, cascade_rx] = rt::unbounded_channel<CascadeEvent>();
        auto [log_tx, lrx] = rt::channel<logs::LogEntry>(64);
        log_rx.emplace(std::move(lrx));
        // A copy: the registry gets another one below, and the local sender ends with SetUp. The
        // queue thus closes only when both the registry and `inject` have let go.
        inject.emplace(cascade_tx);
        ASSERT_TRUE(drive(io, reg->set_cascade_sink(cascade_tx))->has_value());
        supervisor = rt::spawn(io.get_executor(),
                               run_cascade_supervisor(*reg, std::move(cascade_rx), policy, log_tx, handled));
    }
    // The supervisor ends when its queue has no sender left, so the registry is shut down and
    // `inject` dropped before io is settled; with either still holding a sender, the final check
    // would fail.
    void TearDown() override {
        if (reg) {
            test::drive_void(io, reg->shutdown());
        }
        inject.reset();
        joins = RegistryJoins{};
        test::settle(io);
        EXPECT_TRUE(supervisor.is_finished()) << "the supervisor outlives its queue";
    }

    // Returns the unit as it was built, not as the registry holds it; later changes are read
    // through unit().
    Unit add(UnitKind kind, std::string name, std::vector<DependencyEdge> deps = {}) {
        Unit u = make_unit(kind, std::move(name));
        u.depends_on = std::move(deps);
        EXPECT_TRUE(drive(io, reg->register_unit(u))->has_value());
        return u;
    }
    // `at` throws for an id that is not registered, so this suits only units known to be present.
    Unit unit(const UnitId& id) { return drive(io, reg->snapshot())->value().at(id); }
    // Settling carries the cascade to its end, including the events that the actions themselves
    // cause. A failed ASSERT in here leaves only this helper, and the calling test goes on.
    void fail(const UnitId& id, UnitFailure f = crash()) {
        ASSERT_TRUE(drive(io, reg->report_failure(id, std::move(f)))->has_value());
        test::settle(io);
    }
    // Reporting a start serves two ends: it recovers a failed unit, and it makes a fresh one
    // Active.
    void recover(const UnitId& id) {
        ASSERT_TRUE(drive(io, reg->report_started(id))->has_value());
        test::settle(io);
    }
    std::vector<std::string> log_lines() {
        std::vector<std::string> out;
        while (auto e = log_rx->try_recv()) {
            out.push_back(e->message);
        }
        return out;
    }
};

// A failing service degrades the projects linked to it, one signal per
// service; its recovery removes its signal and withdraws a failure it
// triggered; a removed link removes the signal too.
TEST_F(Cascade, LinkedServiceDownFollowsTheServices) {
    Unit db = add(UnitKind::Service, "db");
    Unit cache = add(UnitKind::Service, "cache");
    Unit web = add(UnitKind::Project, "web",
                   {{db.id, EdgeKind::ServiceDependency}, {cache.id, EdgeKind::ServiceBinding}});

    fail(db.id);
    EXPECT_EQ(unit(web.id).health, Health::degraded({LSD{db.id}}));
    EXPECT_TRUE(unit(web.id).lifecycle.is<Lifecycle::Idle>()) << "a linked project is degraded, not failed";

    // The repeated failure of db adds no second signal, since one with its id is already there.
    fail(db.id);
    fail(cache.id);
    EXPECT_EQ(unit(web.id).health, Health::degraded({LSD{db.id}, LSD{cache.id}}));

    // A failure of the project that the database set off.
    UnitFailure down{FailureKind{FailureKind::DependencyDown{db.id}}};
    // The trigger ties this failure to db. Recovery withdraws a failure whose trigger names the
    // recovering unit; one that the project caused itself would stay.
    down.trigger = FailureTrigger::UpstreamFailure{db.id};
    fail(web.id, down);
    ASSERT_TRUE(unit(web.id).lifecycle.is<Lifecycle::Failed>());

    recover(db.id);
    Unit after = unit(web.id);
    // Signals are matched by service id, so db's recovery leaves the one for cache.
    EXPECT_EQ(after.health, Health::degraded({LSD{cache.id}}));
    EXPECT_TRUE(after.lifecycle.is<Lifecycle::Idle>());
    EXPECT_FALSE(after.last_failure.has_value());

    // Only the event is sent; web's edge to cache stays in the registry. The signal is withdrawn
    // on the strength of the event alone.
    ASSERT_TRUE(inject->send(CascadeEvent{CascadeEvent::EdgeRemoved{web.id, cache.id, EdgeKind::ServiceBinding}}));
    test::settle(io);
    EXPECT_EQ(unit(web.id).health, Health::nominal());
    EXPECT_TRUE(log_lines().empty());
}

// Across a plain dependency the dependent fails with DependencyDown, one
// level per event, unless it already carries a failure, which it keeps
// through the upstream's failure and recovery alike.
TEST_F(Cascade, FailDependentNeverOverwritesAFailure) {
    const SnapshotRef own_log = snapshot_ref(new_id(), "a/snapshots/own.jsonl");
    const SnapshotRef inherited = snapshot_ref(new_id(), "a/root_cause/inherited.jsonl");
    struct Case {
        const char* name;
        std::optional<SnapshotRef> log_snapshot;
        std::optional<SnapshotRef> root_cause;
        std::optional<SnapshotRef> expected_root_cause;
    };
    const Case cases[] = {
        {"own log snapshot wins", own_log, inherited, own_log},
        {"inherited root cause passes on", std::nullopt, inherited, inherited},
        {"no snapshot", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Unit api = add(UnitKind::Service, "api");
        Unit worker = add(UnitKind::Service, "worker", {{api.id, EdgeKind::ServiceDependency}});
        Unit mailer = add(UnitKind::Service, "mailer", {{worker.id, EdgeKind::Unknown}});
        Unit broken = add(UnitKind::Service, "broken", {{api.id, EdgeKind::ServiceDependency}});
        UnitFailure own = UnitFailure(FailureKind::other("its own fault"));
        // Must come before api fails: only then does the cascade meet a dependent that already
        // carries a failure.
        fail(broken.id, own);

        UnitFailure upstream = crash();
        upstream.log_snapshot = c.log_snapshot;
        upstream.root_cause_snapshot = c.root_cause;
        fail(api.id, upstream);

        Unit w = unit(worker.id);
        ASSERT_TRUE(w.last_failure.has_value());
        EXPECT_EQ(w.last_failure->kind, FailureKind{FailureKind::DependencyDown{api.id}});
        EXPECT_EQ(w.last_failure->user_message, "Stopped because " + upstream.user_message);
        EXPECT_EQ(w.last_failure->trigger, FailureTrigger{FailureTrigger::UpstreamFailure{api.id}});
        // The dependent's root cause is the upstream's own log snapshot if there is one, else the
        // root cause the upstream had inherited. With both set it is own_log, with only the second
        // it is inherited, and with neither it stays empty.
        EXPECT_EQ(w.last_failure->root_cause_snapshot, c.expected_root_cause);
        // One level further, through the worker's own Failed event.
        Unit m = unit(mailer.id);
        ASSERT_TRUE(m.last_failure.has_value());
        // The trigger names the direct upstream, worker, and not api at the head of the chain.
        // Recovery relies on this, since a level is cleared by the one above it.
        EXPECT_EQ(m.last_failure->trigger, FailureTrigger{FailureTrigger::UpstreamFailure{worker.id}});

        EXPECT_EQ(unit(broken.id).last_failure->id, own.id) << "an existing failure is never replaced";

        // Recovery goes down the same way: api clears worker, whose failure was triggered by api,
        // and that clears mailer, whose trigger is worker. The failure of broken came from no
        // upstream, so nothing withdraws it.
        recover(api.id);
        EXPECT_TRUE(unit(worker.id).lifecycle.is<Lifecycle::Idle>());
        EXPECT_FALSE(unit(worker.id).last_failure.has_value());
        EXPECT_TRUE(unit(mailer.id).lifecycle.is<Lifecycle::Idle>()) << "the worker's clearing recovers it too";
        EXPECT_TRUE(unit(broken.id).lifecycle.is<Lifecycle::Failed>());
        EXPECT_EQ(unit(broken.id).last_failure->id, own.id);
    }
    EXPECT_TRUE(log_lines().empty());
}

// A failure passed down a chain of plain dependencies names its first cause
// once at every level, and a dependent whose process runs keeps its state:
// what a unit shows is what its process does.
TEST_F(Cascade, AChainedFailureIsSaidOnceAndARunningDependentKeepsRunning) {
    Unit helper = add(UnitKind::Service, "helper");
    Unit proxy = add(UnitKind::InfraProxy, "proxy", {{helper.id, EdgeKind::Unknown}});
    Unit idle = add(UnitKind::Project, "idle", {{proxy.id, EdgeKind::Unknown}});
    Unit running = add(UnitKind::Project, "running", {{proxy.id, EdgeKind::Unknown}});
    // Makes the unit Active before the failure arrives. Its sibling idle has the same kind of edge
    // to proxy but was never started, so the two outcomes below differ by lifecycle alone.
    recover(running.id);
    ASSERT_TRUE(unit(running.id).lifecycle.is<Lifecycle::Active>());

    fail(helper.id, UnitFailure(FailureKind::other("the helper is not running")));
    const Unit p = unit(proxy.id);
    ASSERT_TRUE(p.last_failure.has_value());
    // The helper's message is put behind "Stopped because ". The message for idle is built from
    // this sentence and comes out the same, without a second prefix.
    EXPECT_EQ(p.last_failure->user_message, "Stopped because the helper is not running.");
    const Unit i = unit(idle.id);
    ASSERT_TRUE(i.last_failure.has_value());
    EXPECT_EQ(i.last_failure->user_message, "Stopped because the helper is not running.");
    const Unit r = unit(running.id);
    EXPECT_TRUE(r.lifecycle.is<Lifecycle::Active>()) << "its dev server still serves";
    EXPECT_FALSE(r.last_failure.has_value());

    // The prefix is added only where it is missing, so applying the function again at the next
    // level changes nothing.
    EXPECT_EQ(stopped_because("Stopped because x."), "Stopped because x.");
    EXPECT_EQ(stopped_because("x."), "Stopped because x.");
    EXPECT_TRUE(log_lines().empty());
}

// A target missing from the event's snapshot (unregistered meanwhile) is
// skipped by every action instead of ending the event in an error, which
// would leave the later dependents untouched.
TEST_F(Cascade, ATargetThatIsGoneIsSkipped) {
    Unit db = add(UnitKind::Service, "db");
    Unit api = add(UnitKind::Project, "api", {{db.id, EdgeKind::ServiceDependency}});
    ASSERT_TRUE(drive(io, reg->unregister_unit(api.id))->has_value());
    const UnitId gone = api.id;
    // Read after the removal, so `gone` is missing from the map that apply_actions is given, while
    // the call still names it as the target.
    UnitMap snapshot = drive(io, reg->snapshot())->value();
    const std::vector<CascadeAction> every_action = {
        A{A::FailDependent{"Stopped because it crashed."}}, A{A::PushSignal{LSD{db.id}}},
        A{A::RemoveSignal{SignalKind::DnsDown}}, A{A::RemoveSignalMatching{SignalKind::LinkedServiceDown, db.id}},
        A{A::ClearUpstreamFailure{}}};
    auto applied = drive(io, apply_actions(*reg, every_action, gone, db.id, snapshot, policy, std::nullopt));
    EXPECT_TRUE(applied->has_value());
}

// A dependent deleted while the supervisor walks a failure's dependents (after
// it listed them, before it read their kinds or the snapshot) is skipped, and
// the dependents after it still fail. The supervisor runs on an io_context of
// its own, stepped apart from the registry's, so that the deletion lands
// between two of its requests.
TEST(CascadeWalk, ADependentDeletedMidWalkSparesNoneAfterIt) {
    struct Case {
        const char* name;
        // Requests of the walk the registry has answered before the deletion.
        int answered_before_delete;
    };
    // After one round the registry has answered with the list, which the supervisor has not yet
    // picked up; after three, two more answers have been given. The deletion thus hits two
    // different places of the walk.
    const Case cases[] = {
        {"deleted after the dependents were listed", 1},
        {"deleted after their kinds were read", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        boost::asio::io_context io;
        boost::asio::io_context walk_io;
        ::tolvex::test::FakeClock clock;
        auto [reg, joins] = RegistryHandle::spawn_with_seed(io.get_executor(), RegistrySeed{}, clock);
        ASSERT_TRUE(drive(io, reg.register_controller(UnitKind::Service, std::make_shared<ScriptedController>()))
                        ->has_value());
        auto [cascade_tx, cascade_rx] = rt::unbounded_channel<CascadeEvent>();
        auto [log_tx, log_rx] = rt::channel<logs::LogEntry>(64);
        // The registry holds the only sender: its shutdown ends the supervisor.
        ASSERT_TRUE(drive(io, reg.set_cascade_sink(std::move(cascade_tx)))->has_value());
        auto handled = std::make_shared<std::atomic<std::uint64_t>>(0);
        auto supervisor = rt::spawn(walk_io.get_executor(),
                                    run_cascade_supervisor(reg, std::move(cascade_rx),
                                                           std::make_shared<TolvexCascadePolicy>(), log_tx, handled));
        test::settle(walk_io);

        Unit api = make_unit(UnitKind::Service, "api");
        ASSERT_TRUE(drive(io, reg.register_unit(api))->has_value());
        for (const char* name : {"worker", "mailer", "indexer"}) {
            Unit u = make_unit(UnitKind::Service, name);
            u.depends_on = {{api.id, EdgeKind::ServiceDependency}};
            ASSERT_TRUE(drive(io, reg.register_unit(u))->has_value());
        }
        // Taken from the registry, as the walk follows its order and not necessarily the order of
        // registration. Deleting the first one leaves two behind it that a broken-off walk would
        // miss.
        const std::vector<UnitId> order = drive(io, reg.dependents_of(api.id))->value();
        ASSERT_EQ(order.size(), 3u);

        // Only `io` runs here, so the event waits in the queue and the walk has not begun.
        ASSERT_TRUE(drive(io, reg.report_failure(api.id, crash()))->has_value());
        // One request of the walk per round: the supervisor sends it, the
        // registry answers it.
        for (int i = 0; i < c.answered_before_delete; ++i) {
            // walk_io goes first: its step picks up the previous answer and sends the next
            // request, which the step of `io` then answers. After the loop the last answer is
            // still unread.
            test::settle(walk_io);
            test::settle(io);
        }
        // If the event were finished by now, the deletion would come too late and the test would
        // pass without proving anything.
        ASSERT_EQ(handled->load(), 0u) << "the walk ended before the deletion";
        ASSERT_TRUE(drive(io, reg.delete_unit(order.front()))->has_value());
        // The bound turns a walk that hangs into a failed check instead of an endless loop.
        for (int i = 0; i < 50 && handled->load() == 0; ++i) {
            test::settle(walk_io);
            test::settle(io);
        }
        ASSERT_GE(handled->load(), 1u);

        const UnitMap units = drive(io, reg.snapshot())->value();
        EXPECT_FALSE(units.contains(order.front()));
        for (std::size_t i = 1; i < order.size(); ++i) {
            const Unit& later = units.at(order[i]);
            ASSERT_TRUE(later.last_failure.has_value()) << later.display_name << " was spared";
            EXPECT_EQ(later.last_failure->kind, FailureKind{FailureKind::DependencyDown{api.id}});
        }
        EXPECT_FALSE(log_rx.try_recv().has_value()) << "the event ended in an error";

        test::drive_void(io, reg.shutdown());
        // Events raised by the dependents' own failures may still be queued, and a request needs a
        // step of both contexts, so the supervisor is given several rounds to finish.
        for (int i = 0; i < 50 && !supervisor.is_finished(); ++i) {
            test::settle(walk_io);
            test::settle(io);
        }
        EXPECT_TRUE(supervisor.is_finished()) << "the supervisor outlives its queue";
    }
}

// Requests that fail end the event with one warning; the supervisor keeps
// counting and ends when its queue closes.
TEST_F(Cascade, RegistryErrorsAreLoggedOncePerEvent) {
    // Requests the supervisor makes from here on are refused, while `inject` still keeps its queue
    // open.
    test::drive_void(io, reg->shutdown());
    // An empty `reg` keeps TearDown from shutting the registry down again.
    reg.reset();
    const std::uint64_t before = handled->load();
    ASSERT_TRUE(inject->send(CascadeEvent{CascadeEvent::Recovered{new_id()}}));
    ASSERT_TRUE(inject->send(CascadeEvent{CascadeEvent::Failed{new_id(), crash()}}));
    test::settle(io);
    EXPECT_EQ(handled->load(), before + 2);
    auto lines = log_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "[cascade] dispatch error: Unavailable");
}

// ---------------------------------------------------------------------------
// The policy

TEST(CascadePolicyTable, AnswersPerUnitAndEdgeKind) {
    const TolvexCascadePolicy policy;
    const UnitId up = new_id();
    const UnitId dep = new_id();
    UnitFailure failure = crash();
    const std::vector<CascadeAction> none;
    const std::vector<CascadeAction> linked = {A{A::PushSignal{LSD{up}}}};
    // Recovery takes back both things an upstream may have caused on a linked project: the signal
    // with its id, and a failure it triggered.
    const std::vector<CascadeAction> unlink = {A{A::RemoveSignalMatching{SignalKind::LinkedServiceDown, up}},
                                               A{A::ClearUpstreamFailure{}}};
    const std::vector<CascadeAction> dns = {A{A::PushSignal{DegradationSignal::DnsDown{up}}}};
    const std::vector<CascadeAction> undns = {A{A::RemoveSignal{SignalKind::DnsDown}}};
    const std::vector<CascadeAction> fail = {A{A::FailDependent{"Stopped because " + failure.user_message}}};
    const std::vector<CascadeAction> clear = {A{A::ClearUpstreamFailure{}}};
    using K = UnitKind;
    using E = EdgeKind;
    struct Row {
        K upstream;
        K dependent;
        E edge;
        const std::vector<CascadeAction>& on_failure;
        const std::vector<CascadeAction>& on_recovery;
    };
    // Membership yields nothing, for services and DNS alike. Otherwise the pair of kinds decides:
    // a DNS upstream degrades a project or the proxy but fails a service, a service or project
    // degrades a project, and the remaining pairs here fail the dependent. A project on InfraDns
    // gets DnsDown even over a queue edge.
    const Row rows[] = {
        {K::Service, K::Project, E::Membership, none, none},
        {K::Service, K::Stack, E::Membership, none, none},
        {K::InfraDns, K::InfraProxy, E::Membership, none, none},
        {K::Service, K::Project, E::ServiceDependency, linked, unlink},
        {K::Service, K::Project, E::Unknown, linked, unlink},
        {K::Service, K::Project, E::ServiceBinding, linked, unlink},
        {K::InfraDns, K::InfraProxy, E::ServiceDependency, dns, undns},
        {K::InfraDns, K::Project, E::QueuePair, dns, undns},
        {K::InfraDns, K::Service, E::ServiceDependency, fail, clear},
        {K::Project, K::Project, E::ServiceBinding, linked, unlink},
        {K::Project, K::Project, E::QueuePair, linked, unlink},
        {K::Service, K::Service, E::ServiceDependency, fail, clear},
        {K::Service, K::Service, E::Unknown, fail, clear},
        {K::InfraProxy, K::Project, E::ServiceDependency, fail, clear},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(::testing::Message() << unit_kind_name(r.upstream) << " <- " << unit_kind_name(r.dependent)
                                          << " by " << edge_kind_name(r.edge));
        EXPECT_EQ(policy.on_failure(r.upstream, up, failure, r.dependent, dep, r.edge), r.on_failure);
        EXPECT_EQ(policy.on_recovery(r.upstream, up, r.dependent, dep, r.edge), r.on_recovery);
        // Cutting an edge must take back the same things as a recovery, since the upstream's later
        // recovery no longer reaches a unit that is not its dependent.
        EXPECT_EQ(policy.on_edge_removed(r.upstream, up, r.dependent, dep, r.edge), r.on_recovery);
    }
}

TEST(CascadePolicyTable, PushesOneSignalPerVariantAndOneLinkPerService) {
    const TolvexCascadePolicy policy;
    const UnitId a = new_id();
    const UnitId b = new_id();
    const DegradationSignal disk{DegradationSignal::DiskSpaceLow{1, 2}};
    const DegradationSignal other_disk{DegradationSignal::DiskSpaceLow{3, 2}};
    const DegradationSignal dns_a{DegradationSignal::DnsDown{a}};
    const DegradationSignal dns_b{DegradationSignal::DnsDown{b}};
    struct Row {
        const char* name;
        Health health;
        DegradationSignal signal;
        Health expected;
    };
    // Signals are unique by variant, except that LinkedServiceDown is unique by service id. So
    // LSD{b} joins LSD{a}, whereas dns_b is dropped beside dns_a and the first one stays. Critical
    // health is left as it is, since a pushed signal would otherwise lower it to degraded.
    const Row rows[] = {
        {"nominal", Health::nominal(), LSD{a}, Health::degraded({LSD{a}})},
        {"unknown", Health::unknown(), dns_a, Health::degraded({dns_a})},
        {"same service", Health::degraded({LSD{a}}), LSD{a}, Health::degraded({LSD{a}})},
        {"another service", Health::degraded({LSD{a}, disk}), LSD{b}, Health::degraded({LSD{a}, disk, LSD{b}})},
        {"another dns unit", Health::degraded({dns_a}), dns_b, Health::degraded({dns_a})},
        {"payload ignored", Health::degraded({disk}), other_disk, Health::degraded({disk})},
        {"critical", Health::critical(disk), LSD{a}, Health::critical(disk)},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(push_signal_idempotent(r.health, r.signal, policy), r.expected);
    }
}

TEST(CascadePolicyTable, EdgeKindIsTheFirstEdgeOnTheUpstream) {
    const UnitId up = new_id();
    Unit dep = make_unit(UnitKind::Project, "web");
    // The first edge points elsewhere and must be passed over. Of the two on `up` the earlier one
    // counts, so the answer is Membership, for which the policy takes no action.
    dep.depends_on = {{new_id(), EdgeKind::QueuePair}, {up, EdgeKind::Membership}, {up, EdgeKind::ServiceBinding}};
    const UnitMap units = {{dep.id, dep}};
    EXPECT_EQ(edge_kind_in_snapshot(units, dep.id, up), EdgeKind::Membership);
    EXPECT_EQ(edge_kind_in_snapshot(units, dep.id, new_id()), std::nullopt);
    // An unregistered dependent gives no kind, the same answer as a missing edge.
    EXPECT_EQ(edge_kind_in_snapshot(units, new_id(), up), std::nullopt);
}

} // namespace
} // namespace tolvex::units
