/*
 * Exercises dependency edges, the dependency graph and the containment graph through small graphs
 * built from numbered ids, comparing exact results and error texts. Edges are first checked as
 * JSON, then stored, queried, removed and sorted into start and stop orders. Proposed changes go
 * through the validate calls, which report an error or success and leave adding the edge or parent
 * link to the caller. Validation of a new dependency also reads the containment graph, so several
 * tests fill both graphs before asking.
 */
#include "core/units/graph.hpp"

#include "core/base/json.hpp"

#include "support/values.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace tolvex::units {
namespace {

// Ids whose byte order is their number's order.
UnitId id(std::uint64_t n) {
    // The number fills the high 64 bits and the low half stays zero, so id(2) prints as
    // 00000000-0000-0002-0000-000000000000, the text that the error messages below are compared
    // with.
    return UnitId(Uuid::from_u64_pair(n, 0));
}

// Used where a test cares which ids come back but not in what order.
std::vector<UnitId> sorted(std::vector<UnitId> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// Means no pending edges. The pending calls take two sets of the same type, additions first and
// removals second, so swapping them compiles but changes the result.
const EdgeSet kNone;

TEST(UnitsEdge, ReadsBothFormsAndWritesTargetFirst) {
    const std::string t = "67e55044-10b1-426f-9247-bb680e5fe0c8";
    const auto target = *UnitId::parse(t);
    struct Case {
        std::string json;
        EdgeKind kind;
    };
    // A bare string and an object without a kind both give ServiceDependency. Key order does not
    // matter and extra keys such as note are ignored. Kind names are case-sensitive:
    // servicebinding is read as Unknown, just like a name that does not exist, rather than being
    // rejected.
    const Case cases[] = {
        {"\"" + t + "\"", EdgeKind::ServiceDependency},
        {R"({"target": ")" + t + "\"}", EdgeKind::ServiceDependency},
        {R"({"target": ")" + t + R"(", "kind": "Membership", "note": [1]})", EdgeKind::Membership},
        {R"({"kind": "QueuePair", "target": ")" + t + "\"}", EdgeKind::QueuePair},
        {R"({"target": ")" + t + R"(", "kind": "Wormhole"})", EdgeKind::Unknown},
        {R"({"target": ")" + t + R"(", "kind": "servicebinding"})", EdgeKind::Unknown},
    };
    for (const auto& c : cases) {
        auto edge = json::read<DependencyEdge>(test::json_of(c.json));
        ASSERT_TRUE(edge) << c.json << ": " << edge.error().display();
        EXPECT_EQ(*edge, (DependencyEdge{target, c.kind})) << c.json;
    }
    // A missing kind has a default, but a kind that is present as null or a number is an error.
    // Whatever the cause, the reader reports the same message, because neither of the two accepted
    // forms matched.
    for (const std::string& bad : {std::string(R"({"kind": "Membership"})"),
                                  R"({"target": ")" + t + R"(", "kind": null})",
                                  R"({"target": ")" + t + R"(", "kind": 3})",
                                  std::string(R"({"target": "x"})"), std::string(R"("x")"),
                                  std::string("5"), std::string("null"), "[\"" + t + "\"]"}) {
        auto edge = json::read<DependencyEdge>(test::json_of(bad));
        ASSERT_FALSE(edge) << bad;
        EXPECT_EQ(edge.error().display(),
                  "data did not match any variant of untagged enum DependencyEdgeRepr");
    }
    // Compared as exact text, so both the key order and the compact spacing are part of the
    // expectation.
    const DependencyEdge edge{target, EdgeKind::ServiceBinding};
    EXPECT_EQ(json::to_compact(json::write<json::OrderedValue>(edge)),
              R"({"target":")" + t + R"(","kind":"ServiceBinding"})");
    for (EdgeKind kind : kAllEdgeKinds) {
        auto back = json::read<EdgeKind>(json::write<json::Value>(kind));
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, kind);
    }
    // A kind may also be written as an object with the name as its single key and null as its
    // value; null by itself is not a kind.
    EXPECT_EQ(*json::read<EdgeKind>(test::json_of(R"({"QueuePair": null})")), EdgeKind::QueuePair);
    EXPECT_FALSE(json::read<EdgeKind>(test::json_of("null")));
}

TEST(UnitsGraph, EdgesReplaceTheirKindAndQueriesFilterByKind) {
    DependencyGraph g;
    g.add_edge(id(1), id(2), EdgeKind::ServiceBinding);
    // A pair of units holds one edge at a time: the second add overwrites the kind, and id(2) is
    // still listed once.
    g.add_edge(id(1), id(2), EdgeKind::ServiceDependency);
    EXPECT_EQ(g.dependencies_of(id(1)), std::vector<UnitId>{id(2)});
    EXPECT_EQ(g.edge_kind(id(1), id(2)), EdgeKind::ServiceDependency);

    // Membership is stored as an edge but is not a start dependency, so sorting from id(10) does
    // not pull in id(11).
    g.add_edge(id(10), id(11), EdgeKind::Membership);
    EXPECT_EQ(g.membership_targets(id(10)), std::vector<UnitId>{id(11)});
    EXPECT_TRUE(g.dependency_targets(id(10)).empty());
    EXPECT_EQ(g.topo_sort_for_start({id(10)}), std::vector<UnitId>{id(10)});

    // QueuePair does count as a dependency. After this, dependencies_of returns targets of both
    // kinds, while the two filtered queries split them.
    g.add_edge(id(10), id(12), EdgeKind::QueuePair);
    EXPECT_EQ(sorted(g.dependencies_of(id(10))), (std::vector<UnitId>{id(11), id(12)}));
    EXPECT_EQ(g.dependency_targets(id(10)), std::vector<UnitId>{id(12)});
    EXPECT_EQ(g.dependents_of(id(12)), std::vector<UnitId>{id(10)});

    // Unseen ids are not errors.
    EXPECT_TRUE(g.dependencies_of(id(99)).empty());
    EXPECT_TRUE(g.dependents_of(id(99)).empty());
    g.remove_edge(id(98), id(99));
    g.remove_unit(id(99));
    // A root the graph has never seen is still returned, so callers can pass units that have no
    // edges.
    EXPECT_EQ(g.topo_sort_for_start({id(99)}), std::vector<UnitId>{id(99)});
}

TEST(UnitsGraph, RemoveUnitDropsEdgesBothWays) {
    DependencyGraph g;
    g.add_edge(id(1), id(2), EdgeKind::ServiceDependency);
    g.add_edge(id(2), id(3), EdgeKind::ServiceDependency);
    g.add_edge(id(2), id(4), EdgeKind::Membership);
    // The unit has one incoming and two outgoing edges. Its removal must clear both directions of
    // the lookup, or id(3) and id(4) would go on listing a dependent that is gone.
    g.remove_unit(id(2));
    EXPECT_TRUE(g.dependencies_of(id(1)).empty());
    EXPECT_TRUE(g.dependencies_of(id(2)).empty());
    EXPECT_TRUE(g.dependents_of(id(2)).empty());
    EXPECT_TRUE(g.dependents_of(id(3)).empty());
    EXPECT_TRUE(g.dependents_of(id(4)).empty());
    EXPECT_FALSE(g.is_reachable_with_pending(id(1), id(3), kNone, kNone));
}

TEST(UnitsGraph, StartAndStopOrders) {
    // Each edge pair is source then target, and the source depends on the target, so targets come
    // first in the start order.
    struct Case {
        const char* what;
        std::vector<std::pair<int, int>> edges;
        std::vector<int> roots;
        std::vector<int> start;
    };
    // The orders match a depth-first walk that takes roots as given, takes targets by ascending id
    // and emits a unit after its targets. In the diamond, 1 leads to 2, 2 leads to 4, so 4 and 2
    // come out, then 3, then 1. Adding the edges in reverse changes nothing. In the stored cycle
    // the walk from 2 meets 1 again and skips it, giving 2, 1. A repeated root is emitted once.
    const Case cases[] = {
        {"chain", {{1, 2}, {2, 3}}, {1}, {3, 2, 1}},
        // B (2) has a lower id than C (3).
        {"diamond", {{1, 2}, {1, 3}, {2, 4}, {3, 4}}, {1}, {4, 2, 3, 1}},
        {"diamond, targets added in reverse", {{1, 3}, {1, 2}, {3, 4}, {2, 4}}, {1}, {4, 2, 3, 1}},
        {"shared dependency", {{1, 3}, {2, 3}}, {1, 2}, {3, 1, 2}},
        {"shared dependency, other root order", {{1, 3}, {2, 3}}, {2, 1}, {3, 2, 1}},
        {"stored cycle", {{1, 2}, {2, 1}}, {1}, {2, 1}},
        {"root without edges", {}, {7}, {7}},
        {"repeated root", {{1, 2}}, {1, 1}, {2, 1}},
    };
    for (const auto& c : cases) {
        DependencyGraph g;
        for (auto [s, t] : c.edges) {
            g.add_edge(id(s), id(t), EdgeKind::ServiceDependency);
        }
        std::vector<UnitId> roots;
        for (int r : c.roots) {
            roots.push_back(id(r));
        }
        std::vector<UnitId> want;
        for (int u : c.start) {
            want.push_back(id(u));
        }
        EXPECT_EQ(g.topo_sort_for_start(roots), want) << c.what;
        // Stop order is the exact mirror of start order, even between unrelated units, so one
        // expected list serves both.
        std::reverse(want.begin(), want.end());
        EXPECT_EQ(g.topo_sort_for_stop(roots), want) << c.what;
    }
}

TEST(UnitsGraph, LongChainsDoNotExhaustTheStack) {
    constexpr std::uint64_t kLength = 100'000;
    DependencyGraph deps;
    ContainmentGraph containment;
    // Each unit depends on the next and is also its parent, which makes id(1) the top of both
    // chains. The loop ends one short of kLength because each step also touches i + 1. A walk that
    // recursed once per unit would need about 100,000 nested calls here.
    for (std::uint64_t i = 1; i < kLength; ++i) {
        deps.add_edge(id(i), id(i + 1), EdgeKind::ServiceDependency);
        containment.set_parent(id(i + 1), id(i));
    }
    const auto order = deps.topo_sort_for_start({id(1)});
    ASSERT_EQ(order.size(), kLength);
    EXPECT_EQ(order.front(), id(kLength));
    EXPECT_EQ(order.back(), id(1));
    EXPECT_TRUE(deps.is_reachable_with_pending(id(1), id(kLength), kNone, kNone));
    EXPECT_FALSE(deps.is_reachable_with_pending(id(kLength), id(1), kNone, kNone));

    // Closing the chain from its far end forces a search over its full length. The ancestor rule
    // does not get in the way, since id(kLength) is the lowest descendant and not an ancestor of
    // id(1).
    auto r = deps.validate_add_with_pending(id(kLength), id(1), EdgeKind::ServiceDependency, true,
                                            containment, kNone, kNone);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), GraphError::cycle());
    EXPECT_TRUE(containment.is_ancestor(id(1), id(kLength)));
    // The lookup knows no kinds, so the kind rule has nothing to reject and the result comes from
    // the walk up the parents.
    EXPECT_EQ(containment.validate_set_parent(id(1), id(kLength), KindLookup([](const UnitId&) {
                  return std::optional<UnitKind>();
              })).error(),
              GraphError::cycle());
}

TEST(UnitsGraph, ValidateAddChecksInOrderWithPendingEdges) {
    DependencyGraph g;
    ContainmentGraph c;
    const auto a = id(1), b = id(2);

    // The target is also passed as unregistered, so this shows that the self-edge check comes
    // first.
    auto r = g.validate_add_with_pending(a, a, EdgeKind::ServiceDependency, false, c, kNone, kNone);
    EXPECT_EQ(r.error(), GraphError::self_edge());

    // Unregistered target wins over the cycle it would also close.
    g.add_edge(b, a, EdgeKind::ServiceDependency);
    r = g.validate_add_with_pending(a, b, EdgeKind::ServiceDependency, false, c, kNone, kNone);
    EXPECT_EQ(r.error(), GraphError::dependency_on_unknown_unit(b));
    EXPECT_EQ(r.error().display(),
              "dependency target 00000000-0000-0002-0000-000000000000 is not registered");

    r = g.validate_add_with_pending(a, b, EdgeKind::ServiceDependency, true, c, kNone, kNone);
    EXPECT_EQ(r.error().display(), "cycle: adding this edge would create a cycle");
    // The edge B -> A is being removed: no cycle.
    EXPECT_TRUE(g.validate_add_with_pending(a, b, EdgeKind::ServiceDependency, true, c, kNone,
                                            EdgeSet{{b, a}}));
    // Membership edges close cycles too.
    DependencyGraph members;
    members.add_edge(b, a, EdgeKind::Membership);
    EXPECT_FALSE(members.validate_add_with_pending(a, b, EdgeKind::ServiceDependency, true, c,
                                                   kNone, kNone));

    // No edge, but B -> A is being added.
    DependencyGraph empty;
    // With nothing stored, the pending addition alone closes the loop, so a batch of additions
    // cannot hide a cycle among themselves.
    r = empty.validate_add_with_pending(a, b, EdgeKind::ServiceDependency, true, c,
                                        EdgeSet{{b, a}}, kNone);
    EXPECT_EQ(r.error(), GraphError::cycle());
    // Reachable only through a chain of pending additions.
    EXPECT_TRUE(empty.is_reachable_with_pending(b, a, EdgeSet{{b, id(3)}, {id(3), a}}, kNone));
    // A pending edge from A to id(3) gives no path from B back to A, so the new edge is accepted.
    EXPECT_TRUE(empty.validate_add_with_pending(a, b, EdgeKind::ServiceDependency, true, c,
                                                EdgeSet{{a, id(3)}}, kNone));
}

TEST(UnitsGraph, AncestorMayNotDependOnDescendant) {
    DependencyGraph g;
    ContainmentGraph c;
    const auto stack = id(1), service = id(2), project = id(3);
    // set_parent takes the child first. The stack ends up two levels above the service, so the
    // ancestor check has to follow more than the direct parent.
    c.set_parent(service, project);
    c.set_parent(project, stack);
    // Membership is exempt from the ancestor rule: a stack may list a unit it contains, but may
    // not depend on it.
    EXPECT_TRUE(g.validate_add_with_pending(stack, service, EdgeKind::Membership, true, c, kNone,
                                            kNone));
    auto r = g.validate_add_with_pending(stack, service, EdgeKind::ServiceDependency, true, c,
                                         kNone, kNone);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), GraphError::ancestor_depends_on_descendant(stack, service));
    EXPECT_EQ(r.error().display(),
              "ancestor 00000000-0000-0001-0000-000000000000 cannot depend on its "
              "descendant 00000000-0000-0002-0000-000000000000");
    // The other direction is a plain dependency.
    EXPECT_TRUE(g.validate_add_with_pending(service, stack, EdgeKind::ServiceDependency, true, c,
                                            kNone, kNone));
}

TEST(UnitsGraph, ParentLinksAndTheKindRule) {
    ContainmentGraph c;
    const auto child = id(1), parent = id(2), other = id(3);
    std::unordered_map<UnitId, UnitKind> kinds{
        {child, UnitKind::Service}, {parent, UnitKind::Download}, {other, UnitKind::Install}};

    EXPECT_EQ(c.validate_set_parent(child, child, kinds).error().display(),
              "self-edge: a unit cannot depend on or contain itself");
    auto r = c.validate_set_parent(child, parent, kinds);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(),
              "kind Service cannot be parented to a Download (allowed parent kinds: [Project, Stack])");
    // For a kind mismatch the error carries the proposed parent, not the child.
    EXPECT_EQ(r.error().unit(), parent);

    kinds[child] = UnitKind::Download;
    kinds[parent] = UnitKind::Install;
    EXPECT_TRUE(c.validate_set_parent(child, parent, kinds));

    // A Project has no allowed parent kinds, so the list in the message is empty.
    kinds[child] = UnitKind::Project;
    kinds[parent] = UnitKind::Stack;
    EXPECT_EQ(c.validate_set_parent(child, parent, kinds).error().display(),
              "kind Project cannot be parented to a Stack (allowed parent kinds: [])");
    kinds[child] = UnitKind::Stack;
    EXPECT_FALSE(c.validate_set_parent(child, parent, kinds));
    // With the parent's kind unknown the kind rule is skipped, so the same Stack child that was
    // just refused now passes.
    kinds.erase(parent);
    EXPECT_TRUE(c.validate_set_parent(child, parent, kinds));

    // C is P's parent: making P the parent of C closes a loop.
    c.set_parent(parent, child);
    // The parent's kind is still missing from the map, so the kind rule cannot answer first and
    // the cycle is what gets reported.
    EXPECT_EQ(c.validate_set_parent(child, parent, kinds).error(), GraphError::cycle());

    EXPECT_EQ(GraphError::parent_not_registered(parent).display(),
              "parent 00000000-0000-0002-0000-000000000000 is not registered");
}

TEST(UnitsGraph, ContainmentMovesAndRemovals) {
    ContainmentGraph c;
    const auto child = id(1), p1 = id(2), p2 = id(3), sibling = id(4);
    c.set_parent(child, p1);
    c.set_parent(sibling, p1);
    // Setting a new parent moves the child: it must also leave the old parent's list, where only
    // the sibling remains.
    c.set_parent(child, p2);
    EXPECT_EQ(c.children_of(p1), std::vector<UnitId>{sibling});
    EXPECT_EQ(c.children_of(p2), std::vector<UnitId>{child});
    EXPECT_EQ(c.parent_of(child), p2);

    // Removing a parent leaves its children in place without a parent; they are not removed with
    // it.
    c.remove_unit(p1);
    EXPECT_EQ(c.parent_of(sibling), std::nullopt);
    EXPECT_TRUE(c.children_of(p1).empty());

    c.clear_parent(child);
    EXPECT_EQ(c.parent_of(child), std::nullopt);
    EXPECT_TRUE(c.children_of(p2).empty());
    // Clearing a parent that is already gone does nothing.
    c.clear_parent(child);

    // A stored parent loop must not hang the upward walks.
    c.set_parent(id(10), id(11));
    c.set_parent(id(11), id(10));
    // The walk goes from id(10) to id(11) and back without meeting id(12), so it must notice the
    // repeat and answer false.
    EXPECT_FALSE(c.is_ancestor(id(12), id(10)));
    // Hanging a unit outside the loop under one inside it closes no new cycle, and the empty kind
    // map keeps the kind rule out of the result.
    EXPECT_TRUE(c.validate_set_parent(id(12), id(10), std::unordered_map<UnitId, UnitKind>{}));
}

} // namespace
} // namespace tolvex::units
