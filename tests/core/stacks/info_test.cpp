/*
 * Tests what is read out of a snapshot of the unit table: the sorted stack summaries, the start
 * closure of one stack, and its full info with members and edges. The snapshot tests build their
 * table in memory with ids from small numbers, and put in edges to units that are not there.
 * Origins and service refs come in as separate maps beside the table and are joined to it by id.
 * The JSON forms are checked by writing and reading back.
 */
#include "core/stacks/info.hpp"

#include "core/base/json.hpp"
#include "core/units/unit_table.hpp"
#include "core/units/unit.hpp"

#include <gtest/gtest.h>

namespace tolvex::stacks {
namespace {

using units::DependencyEdge;
using units::EdgeKind;
using units::Health;
using units::Lifecycle;
using units::Phase;
using units::Unit;
using units::UnitFailure;
using units::UnitId;
using units::UnitKind;

UnitId uid(std::uint64_t n) {
    return UnitId(Uuid::from_u64_pair(0, n));
}

Unit unit(std::uint64_t n, UnitKind kind, std::string name, std::vector<DependencyEdge> edges = {},
          Lifecycle lifecycle = Lifecycle::idle(), Health health = Health::nominal()) {
    Unit u;
    u.id = uid(n);
    u.kind = kind;
    u.display_name = std::move(name);
    u.depends_on = std::move(edges);
    u.lifecycle = std::move(lifecycle);
    u.health = std::move(health);
    return u;
}

DependencyEdge member(std::uint64_t n) {
    return DependencyEdge{uid(n), EdgeKind::Membership};
}

units::UnitTable table(std::vector<Unit> units) {
    units::UnitTable out;
    for (auto& u : units) {
        // The key is copied out first, since `u` is handed over by the same call and the order in
        // which its arguments are evaluated is not fixed.
        const UnitId id = u.id;
        out.insert_or_assign(id, std::move(u));
    }
    return out;
}

UnitFailure crash() {
    return UnitFailure(units::FailureKind::other("boom"));
}

TEST(StackSummaries, AggregateOriginAndOrder) {
    const auto ready = Lifecycle::active(Phase::Ready, UtcTime{}, 0);
    const auto starting = Lifecycle::active(Phase::Starting, UtcTime{}, 0);
    const auto degraded = Health::degraded({units::DegradationSignal::LinkedServiceDown{uid(9)}});
    // Member 99 is gone; the "dep" edge of "Alpha" names no member.
    const auto units = table({
        unit(1, UnitKind::Stack, "alpha", {member(10), member(11), member(99)}),
        unit(2, UnitKind::Stack, "Alpha", {member(12), {uid(10), EdgeKind::ServiceDependency}}),
        unit(4, UnitKind::Stack, "same"),
        unit(3, UnitKind::Stack, "same", {member(13)}),
        unit(10, UnitKind::Project, "web", {}, ready),
        unit(11, UnitKind::Service, "db", {}, starting, Health::unknown()),
        unit(12, UnitKind::Project, "api", {}, Lifecycle::abandoned(crash(), 3), degraded),
        unit(13, UnitKind::Project, "broken", {}, Lifecycle::failed(crash())),
    });
    // Stacks without an entry count as Manual, and the entry for 77, which matches no unit, adds
    // no summary.
    const StackOrigins origins = {{uid(2), StackOrigin::CloudflareDerived}, {uid(77), StackOrigin::Unknown}};

    const auto summaries = list_stack_summaries(units, origins);
    ASSERT_EQ(summaries.size(), 4u);
    // The aggregate reads total, running, degraded, failed. Unit 12 is abandoned, which counts as
    // failed, and its health sets degraded, giving {1, 0, true, true}. "Alpha" comes first because
    // upper case sorts before lower case.
    EXPECT_EQ(summaries[0], (StackSummary{uid(2).uuid(), "Alpha", StackOrigin::CloudflareDerived, {1, 0, true, true}}));
    // Two of the three membership edges resolve, as 99 is missing. Ready counts as running while
    // Starting does not, and unknown health is not degraded, hence {2, 1, false, false}.
    EXPECT_EQ(summaries[1], (StackSummary{uid(1).uuid(), "alpha", StackOrigin::Manual, {2, 1, false, false}}));
    // Equal names are ordered by id, so 3 precedes 4.
    EXPECT_EQ(summaries[2], (StackSummary{uid(3).uuid(), "same", StackOrigin::Manual, {1, 0, false, true}}));
    EXPECT_EQ(summaries[3], (StackSummary{uid(4).uuid(), "same", StackOrigin::Manual, {0, 0, false, false}}));

    EXPECT_EQ(json::to_compact(json::write<json::OrderedValue>(summaries[3])),
              R"({"id":")" + uid(4).to_string() +
                  R"(","name":"same","aggregate":{"total":0,"running":0,"degraded":false,"failed":false},)"
                  R"("origin":"Manual"})");
    EXPECT_EQ(*json::read<StackSummary>(json::write<json::Value>(summaries[0])), summaries[0]);
}

TEST(StackOrigins, ReadsUnknownNamesAsUnknown) {
    struct Case {
        const char* text;
        StackOrigin origin;
    };
    // An origin may stand as a bare string or as the single key of an object holding null; a
    // string that is no known name reads as Unknown instead of failing.
    for (const auto& c : std::vector<Case>{{R"("Manual")", StackOrigin::Manual},
                                           {R"({"CloudflareDerived":null})", StackOrigin::CloudflareDerived},
                                           {R"("Imported")", StackOrigin::Unknown}}) {
        auto read = json::read<StackOrigin>(*json::parse(c.text));
        ASSERT_TRUE(read) << c.text;
        EXPECT_EQ(*read, c.origin) << c.text;
    }
    // A number has neither form, so here the read itself fails.
    EXPECT_FALSE(json::read<StackOrigin>(*json::parse("3")));
}

TEST(StackClosure, BreadthFirstOnceEachOverRegisteredUnits) {
    // s -> a, b (members); a -> c; b -> c, s (a cycle back); c -> gone.
    const auto units = table({
        unit(1, UnitKind::Stack, "s", {member(2), member(3)}),
        unit(2, UnitKind::Project, "a", {{uid(4), EdgeKind::ServiceDependency}}),
        unit(3, UnitKind::Project, "b", {{uid(4), EdgeKind::ServiceBinding}, {uid(1), EdgeKind::QueuePair}}),
        unit(4, UnitKind::Service, "c", {{uid(99), EdgeKind::ServiceDependency}}),
    });
    // The walk takes 1, then its members 2 and 3, then 4. Unit 4 is reached from both 2 and 3 but
    // listed once, the edge back to 1 adds nothing, and 99 is left out because the table lacks it.
    EXPECT_EQ(start_closure(uid(1), units), (std::vector<UnitId>{uid(1), uid(2), uid(3), uid(4)}));
    // The root must be a stack: a project gives an empty closure even though it has a dependency.
    EXPECT_TRUE(start_closure(uid(2), units).empty());
    EXPECT_TRUE(start_closure(uid(99), units).empty());
}

TEST(StackInfoFromSnapshot, MembersEdgesClosureAndServiceRefs) {
    const auto units = table({
        unit(1, UnitKind::Stack, "s", {member(2), member(3), member(98), member(5)}),
        unit(2, UnitKind::Project, "web", {{uid(3), EdgeKind::ServiceDependency}, {uid(4), EdgeKind::ServiceDependency}}),
        unit(3, UnitKind::Service, "db"),
        unit(4, UnitKind::Service, "cache"),
        unit(5, UnitKind::Service, "queue"),
    });
    const std::map<UnitId, std::string> refs = {{uid(3), "postgres@16"}, {uid(2), "not-a-service@1"}};
    auto info = stack_info_from_snapshot(uid(1), units, {{uid(1), StackOrigin::CloudflareDerived}}, true, refs);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->name, "s");
    // 98 is not in the table: it drops out of the members and the total, yet its edge is kept
    // below.
    ASSERT_EQ(info->members.size(), 3u);
    EXPECT_EQ(info->members[0].service_ref, std::nullopt);
    EXPECT_EQ(info->members[1].service_ref, "postgres@16");
    EXPECT_EQ(info->members[2].service_ref, std::nullopt);
    EXPECT_EQ(info->aggregate.total, 3u);
    // The stack's own edges (the dangling one too), then web's edge to db;
    // web's edge to cache leaves the members and is not shown.
    EXPECT_EQ(info->edges, (std::vector<StackEdge>{{uid(1), uid(2), EdgeKind::Membership},
                                                   {uid(1), uid(3), EdgeKind::Membership},
                                                   {uid(1), uid(98), EdgeKind::Membership},
                                                   {uid(1), uid(5), EdgeKind::Membership},
                                                   {uid(2), uid(3), EdgeKind::ServiceDependency}}));
    // Members 2, 3 and 5 come before 4, which lies one step further down, through web.
    EXPECT_EQ(info->closure, (std::vector<UnitId>{uid(1), uid(2), uid(3), uid(5), uid(4)}));
    EXPECT_EQ(info->origin, StackOrigin::CloudflareDerived);
    EXPECT_TRUE(info->diverged);

    auto round = json::read<StackInfo>(json::write<json::Value>(*info));
    ASSERT_TRUE(round) << round.error().display();
    EXPECT_EQ(*round, *info);

    EXPECT_FALSE(stack_info_from_snapshot(uid(2), units, {}, false, {}));
    EXPECT_FALSE(stack_info_from_snapshot(uid(99), units, {}, false, {}));
    EXPECT_EQ(stack_info_from_snapshot(uid(1), units, {}, false, {})->origin, StackOrigin::Manual);
}

} // namespace
} // namespace tolvex::stacks
