/*
 * Drives a unit registry through its handle and checks what registration, dependency edits, parent
 * changes and removal do to the stored units, the query answers and the event stream. Each test
 * begins with a registry built from an empty seed, changes it through the handle, then compares a
 * fresh snapshot or query with the expected state. Where events matter, the test subscribes just
 * before the calls of interest and drains the receiver afterwards, so the point of subscription
 * decides which names appear. The last test swaps in a second registry built from a filled seed.
 */
#include "core/units/registry/handle.hpp"

#include "registry_test_util.hpp"

#include <gtest/gtest.h>

#include <variant>

namespace tolvex::units {
namespace {

using test::drive;
using test::drive_void;
using test::make_unit;
using test::new_id;

// Member order matters: io is declared first and so destroyed last, after the handle and joins
// that were made from its executor.
struct RegistryFixture : ::testing::Test {
    boost::asio::io_context io;
    std::optional<RegistryHandle> handle;
    RegistryJoins joins;

    void SetUp() override { start({}); }
    // Dereferences the handle, so start must have run. If a test replaced the registry, this stops
    // the replacement.
    void TearDown() override { drive_void(io, handle->shutdown()); }

    // Can be called again within a test. It overwrites both handle and joins, so the caller shuts
    // the previous registry down first.
    void start(RegistrySeed seed) {
        auto [h, j] = RegistryHandle::spawn_with_seed(io.get_executor(), std::move(seed), test::real_clock());
        handle.emplace(std::move(h));
        joins = std::move(j);
    }
    // The outer dereference unwraps what drive returns and leaves the registry's own result, so a
    // test can inspect a refusal as well as a success.
    RegistryResult<> reg(Unit u) { return *drive(io, handle->register_unit(std::move(u))); }
    UnitMap units() { return drive(io, handle->snapshot())->value(); }
};

using RegistryRegistration = RegistryFixture;

// Drains the receiver without waiting, stopping at the first empty read. Events are consumed, so a
// second call on the same receiver yields only what arrived in between.
std::vector<std::string> event_names(rt::BroadcastReceiver<UnitEvent>& rx) {
    std::vector<std::string> names;
    while (auto e = rx.try_recv()) {
        std::visit(
            [&](const auto& v) {
                using V = std::decay_t<decltype(v)>;
                // V has lost its const and reference, without which no comparison here would
                // match. An event type missing from this list adds no name, so a new one needs its
                // own line to be noticed by the tests.
                if constexpr (std::is_same_v<V, UnitEvent::Registered>) names.push_back("Registered");
                if constexpr (std::is_same_v<V, UnitEvent::Unregistered>) names.push_back("Unregistered");
                if constexpr (std::is_same_v<V, UnitEvent::DependencyAdded>) names.push_back("DependencyAdded");
                if constexpr (std::is_same_v<V, UnitEvent::DependencyRemoved>) names.push_back("DependencyRemoved");
                if constexpr (std::is_same_v<V, UnitEvent::LifecycleChanged>) names.push_back("LifecycleChanged");
                if constexpr (std::is_same_v<V, UnitEvent::HealthChanged>) names.push_back("HealthChanged");
                if constexpr (std::is_same_v<V, UnitEvent::FailureRecorded>) names.push_back("FailureRecorded");
            },
            e->value);
    }
    return names;
}

TEST_F(RegistryRegistration, RegistersWithEdgesAndAnswersQueries) {
    // Subscribing before the first registration is what lets both Registered events be seen.
    auto events = handle->subscribe();
    Unit db = make_unit(UnitKind::Service, "db");
    Unit web = make_unit(UnitKind::Project, "web");
    web.depends_on.push_back({db.id, EdgeKind::ServiceDependency});
    // db goes first because a dependency target has to be registered before the unit that names
    // it.
    ASSERT_TRUE(reg(db).has_value());
    ASSERT_TRUE(reg(web).has_value());

    const auto all = units();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all.at(web.id), web);
    EXPECT_EQ(drive(io, handle->dependents_of(db.id))->value(), std::vector<UnitId>{web.id});
    EXPECT_EQ(drive(io, handle->dependencies_of(web.id))->value(), std::vector<UnitId>{db.id});
    // Only web is asked for, yet db is included and placed ahead of it, since web depends on db.
    EXPECT_EQ(drive(io, handle->topo_sort_for_start({web.id}))->value(), (std::vector<UnitId>{db.id, web.id}));

    const auto stranger = new_id();
    // The unknown id is left out of the answer and does not turn the query into an error.
    const auto kinds = drive(io, handle->kinds_of({db.id, stranger, web.id}))->value();
    EXPECT_EQ(kinds, (KindMap{{db.id, UnitKind::Service}, {web.id, UnitKind::Project}}));
    // The edge web brought along at registration is not announced as a separate DependencyAdded.
    EXPECT_EQ(event_names(events), (std::vector<std::string>{"Registered", "Registered"}));
}

TEST_F(RegistryRegistration, RefusalsLeaveTheRegistryUnchanged) {
    Unit a = make_unit(UnitKind::Service, "a");
    ASSERT_TRUE(reg(a).has_value());
    const auto ghost = new_id();

    Unit self = make_unit(UnitKind::Service, "self");
    self.depends_on.push_back({self.id, EdgeKind::ServiceDependency});
    Unit orphan = make_unit(UnitKind::Service, "orphan");
    orphan.parent = ghost;
    Unit dangling = make_unit(UnitKind::Service, "dangling");
    // The valid edge to a comes before the bad one, so a registry that added edges one by one and
    // gave up at ghost would leave a dependent behind on a.
    dangling.depends_on.push_back({a.id, EdgeKind::ServiceDependency});
    dangling.depends_on.push_back({ghost, EdgeKind::ServiceDependency});
    Unit bad_parent = make_unit(UnitKind::Project, "nested project");
    bad_parent.parent = a.id; // a project cannot live under a service

    // An empty text means that only the error kind is checked, not the wording.
    struct Case {
        Unit unit;
        std::string text;
    } cases[] = {
        {a, "unit already registered: " + a.id.to_string()},
        {self, "graph error: self-edge: a unit cannot depend on or contain itself"},
        {orphan, "graph error: parent " + ghost.to_string() + " is not registered"},
        {dangling, "graph error: dependency target " + ghost.to_string() + " is not registered"},
        {bad_parent, ""},
    };
    for (auto& c : cases) {
        auto r = reg(c.unit);
        ASSERT_FALSE(r.has_value()) << c.unit.display_name;
        if (!c.text.empty()) {
            EXPECT_EQ(r.error().display(), c.text);
        } else {
            EXPECT_EQ(r.error().kind(), RegistryError::Kind::Graph);
        }
    }
    EXPECT_EQ(units().size(), 1u);
    // No edge of the refused unit was left behind.
    EXPECT_TRUE(drive(io, handle->dependents_of(a.id))->value().empty());
}

TEST_F(RegistryRegistration, AddDependencyRefusesCyclesAndUnknownUnits) {
    Unit a = make_unit(UnitKind::Service, "a");
    Unit b = make_unit(UnitKind::Service, "b");
    b.depends_on.push_back({a.id, EdgeKind::ServiceDependency});
    ASSERT_TRUE(reg(a).has_value());
    ASSERT_TRUE(reg(b).has_value());

    // b already depends on a, so a depending on b would close the loop a, b, a.
    auto cycle = *drive(io, handle->add_dependency(a.id, b.id));
    ASSERT_FALSE(cycle.has_value());
    EXPECT_EQ(cycle.error().display(), "graph error: cycle: adding this edge would create a cycle");
    const auto ghost = new_id();
    EXPECT_EQ(drive(io, handle->add_dependency(ghost, a.id))->error(), RegistryError::unit_not_found(ghost));

    // Adding an existing edge again succeeds and keeps a single entry.
    auto events = handle->subscribe();
    // Subscribed after both registrations, the receiver sees only this call. The repeat is
    // announced even though depends_on stays at one entry.
    ASSERT_TRUE(drive(io, handle->add_dependency(b.id, a.id))->has_value());
    EXPECT_EQ(units().at(b.id).depends_on.size(), 1u);
    EXPECT_EQ(event_names(events), std::vector<std::string>{"DependencyAdded"});

    drive_void(io, handle->remove_dependency(b.id, a.id));
    EXPECT_TRUE(units().at(b.id).depends_on.empty());
    EXPECT_TRUE(drive(io, handle->dependents_of(a.id))->value().empty());
    // Removing an edge that is not there is still announced.
    drive_void(io, handle->remove_dependency(b.id, a.id));
    // One event comes from the real removal and one from the repeat; DependencyAdded was already
    // drained above.
    EXPECT_EQ(event_names(events), (std::vector<std::string>{"DependencyRemoved", "DependencyRemoved"}));
}

TEST_F(RegistryRegistration, UnregisterStripsEdgesAndParentsOfOthers) {
    Unit project = make_unit(UnitKind::Project, "web");
    Unit db = make_unit(UnitKind::Service, "db");
    db.parent = project.id;
    Unit api = make_unit(UnitKind::Project, "api");
    // Gives project both kinds of link to lose: db is its child and api depends on it.
    api.depends_on.push_back({project.id, EdgeKind::ServiceDependency});
    ASSERT_TRUE(reg(project).has_value());
    ASSERT_TRUE(reg(db).has_value());
    ASSERT_TRUE(reg(api).has_value());
    EXPECT_EQ(drive(io, handle->children_of(project.id))->value(), std::vector<UnitId>{db.id});

    auto events = handle->subscribe();
    ASSERT_TRUE(drive(io, handle->unregister_unit(project.id))->has_value());
    const auto left = units();
    EXPECT_FALSE(left.contains(project.id));
    EXPECT_FALSE(left.at(db.id).parent.has_value());
    EXPECT_TRUE(left.at(api.id).depends_on.empty());
    EXPECT_EQ(drive(io, handle->parent_of(db.id))->value(), std::nullopt);
    // The single DependencyRemoved is for api's edge and precedes Unregistered. Clearing db's
    // parent produces no event of its own.
    EXPECT_EQ(event_names(events), (std::vector<std::string>{"DependencyRemoved", "Unregistered"}));

    EXPECT_EQ(drive(io, handle->unregister_unit(project.id))->error(), RegistryError::unit_not_found(project.id));
    EXPECT_EQ(drive(io, handle->delete_unit(project.id))->error(), RegistryError::unit_not_found(project.id));
}

TEST_F(RegistryRegistration, SetParentChecksBothEndsAndTheKindRule) {
    Unit project = make_unit(UnitKind::Project, "web");
    Unit db = make_unit(UnitKind::Service, "db");
    ASSERT_TRUE(reg(project).has_value());
    ASSERT_TRUE(reg(db).has_value());
    const auto ghost = new_id();
    // The child is the first argument and the parent the second. Whichever end is unknown, the
    // error carries that id.
    EXPECT_EQ(drive(io, handle->set_parent(ghost, project.id))->error(), RegistryError::unit_not_found(ghost));
    EXPECT_EQ(drive(io, handle->set_parent(db.id, ghost))->error(), RegistryError::unit_not_found(ghost));
    // Both units exist here, so the refusal comes from the kind rule: a project cannot sit under a
    // service.
    EXPECT_EQ(drive(io, handle->set_parent(project.id, db.id))->error().kind(), RegistryError::Kind::Graph);
    ASSERT_TRUE(drive(io, handle->set_parent(db.id, project.id))->has_value());
    EXPECT_EQ(units().at(db.id).parent, project.id);
    drive_void(io, handle->clear_parent(db.id));
    EXPECT_EQ(units().at(db.id).parent, std::nullopt);
}

TEST_F(RegistryRegistration, RecordedFailuresAreReattached) {
    // SetUp has already started an empty registry, which must stop before start replaces its
    // handle.
    drive_void(io, handle->shutdown());
    Unit plain = make_unit(UnitKind::Service, "plain");
    Unit keeps = make_unit(UnitKind::Service, "keeps");
    const UnitFailure own(FailureKind::other("own"));
    keeps.last_failure = own;
    const UnitFailure ledger(FailureKind::other("from the ledger"));
    const auto later = new_id();

    RegistrySeed seed;
    seed.units = {{plain.id, plain}, {keeps.id, keeps}};
    // later has a recorded failure but no unit in the seed, so the registry has to hold the
    // failure until that id is registered.
    seed.latest_failures = {{plain.id, ledger}, {keeps.id, ledger}, {later, ledger}};
    start(std::move(seed));

    auto all = units();
    EXPECT_EQ(all.at(plain.id).last_failure, ledger);
    // A failure the unit already carries wins over the recorded one; plain had none and so took
    // the ledger's.
    EXPECT_EQ(all.at(keeps.id).last_failure, own);
    // A unit registered later picks up its recorded failure too.
    ASSERT_TRUE(reg(make_unit(UnitKind::Service, "later", later)).has_value());
    EXPECT_EQ(units().at(later).last_failure, ledger);
}

} // namespace
} // namespace tolvex::units
