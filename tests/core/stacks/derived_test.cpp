/*
 * Tests the rules that turn Worker entries into stacks and the rules a stack name must pass.
 * Bindings and queues become dependency edges, linked Workers become clusters, and a cluster is
 * named after one of its Workers where names are known. The helpers build entries with small
 * numeric ids, so that expected orders and tie-breaks can be read from the numbers. Results are
 * compared as whole lists, which makes their order part of what is checked.
 */
#include "core/stacks/cloudflare.hpp"
#include "core/stacks/name.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tolvex::stacks {
namespace {

using units::EdgeKind;
using units::UnitId;

UnitId worker_id(std::uint64_t n) {
    return UnitId(Uuid::from_u64_pair(0x1000, n));
}

WorkerEntry worker(std::uint64_t n, std::string name, std::vector<std::string> services = {},
                   std::vector<std::string> produces = {}, std::vector<std::string> consumes = {}) {
    WorkerEntry w;
    w.name = std::move(name);
    w.id = worker_id(n);
    w.service_targets = std::move(services);
    // Read before the two moves below, which leave the source vectors in an unspecified state;
    // producing or consuming alone is enough to set the flag.
    w.has_queues = !produces.empty() || !consumes.empty();
    w.produced_queues = std::move(produces);
    w.consumed_queues = std::move(consumes);
    return w;
}

TEST(StackNames, RefusalsAndAcceptedForms) {
    const std::vector<std::string> existing{"web", "Ünïcode"};
    struct Case {
        const char* proposed;
        std::string outcome;
    };
    // Trimming covers the ideographic space, so the fourth name counts as empty. A colon alone
    // does not refuse a name: "web:v2" passes because "web" is no kind word. Clashes with existing
    // names ignore case beyond ASCII, and eight hex digits are too short for a unit id.
    const std::vector<Case> cases = {
        {"  web2 \t", "web2"},
        {"web:v2", "web:v2"},
        {"", "a stack needs a name"},
        {" \u3000 ", "a stack needs a name"},
        {"Stack:", "\"Stack:\" is just the kind word \"stack\" and a colon, which selects nothing — a stack named this "
                   "could never be addressed by name."},
        {"project: api", "\"project: api\" starts with \"project:\", which selects a kind — a stack named this could "
                         "never be addressed by name. Try \"api\"."},
        {"5f0c6f1e-8d4b-4c2a-9a37-1f2e3d4c5b6a", "\"5f0c6f1e-8d4b-4c2a-9a37-1f2e3d4c5b6a\" is shaped like a unit id, "
                                                 "which is always read as one — a stack named this could never be "
                                                 "addressed by name."},
        {"5f0c6f1e", "5f0c6f1e"},
        {"WEB", "\"WEB\" is already the name of another stack"},
        {"ÜNÏCODE", "\"ÜNÏCODE\" is already the name of another stack"},
    };
    for (const auto& c : cases) {
        auto result = validate_stack_name(c.proposed, existing);
        EXPECT_EQ(result ? *result : result.error().display(), c.outcome) << c.proposed;
    }
}

TEST(DerivedStacks, WiringKeepsOneAcyclicEdgePerPair) {
    // 1 and 2 bind each other; 3 produces to a queue 2 consumes and also
    // binds 2 (the binding wins); 4 produces and consumes its own queue; 5
    // binds a Worker nobody registered.
    const std::vector<WorkerEntry> workers = {
        worker(2, "b", {"a"}, {}, {"jobs"}),
        worker(1, "a", {"b"}),
        worker(3, "c", {"b"}, {"jobs"}),
        worker(4, "d", {}, {"self"}, {"self"}),
        worker(5, "e", {"ghost"}),
    };
    // 2 → 1 would close a cycle with 1 → 2 and is dropped; worker 4's queue to itself and worker
    // 5's unknown target give no edge.
    const std::vector<StackEdge> expected = {
        {worker_id(1), worker_id(2), EdgeKind::ServiceBinding},
        {worker_id(3), worker_id(2), EdgeKind::ServiceBinding},
    };
    EXPECT_EQ(derive_wiring(workers), expected);
    // The order of registration must not decide which half of a cycle survives.
    auto reversed = workers;
    std::reverse(reversed.begin(), reversed.end());
    EXPECT_EQ(derive_wiring(reversed), expected);

    // The edge runs from producer to consumer, here 7 to 6, whichever id is smaller.
    const auto queue_only = derive_wiring({worker(7, "p", {}, {"q"}), worker(6, "c", {}, {}, {"q"})});
    EXPECT_EQ(queue_only, (std::vector<StackEdge>{{worker_id(7), worker_id(6), EdgeKind::QueuePair}}));
}

TEST(DerivedStacks, ClustersEntrypointsAndNames) {
    // A name carried twice belongs to the smaller id: 3 binds "api", which is 1.
    const std::vector<WorkerEntry> workers = {
        worker(1, "api"), worker(2, "api"), worker(3, "front", {"api"}), worker(4, "lonely"),
        worker(5, "Web", {"x"}), worker(6, "x"), worker(7, "api2", {"x"}),
    };
    const auto clusters = detect_clusters(workers);
    // Worker 2 is shadowed by 1 and worker 4 has no link, so neither appears in a cluster.
    ASSERT_EQ(clusters.size(), 2u);
    EXPECT_EQ(clusters[0].members, (std::vector<UnitId>{worker_id(1), worker_id(3)}));
    EXPECT_EQ(clusters[1].members, (std::vector<UnitId>{worker_id(5), worker_id(6), worker_id(7)}));

    std::map<UnitId, std::string> names;
    for (const auto& w : workers) {
        names.emplace(w.id, w.name);
    }
    // 3 binds 1 and nothing binds 3, which makes it the entry.
    EXPECT_EQ(derived_entrypoint(clusters[0], names), worker_id(3));
    EXPECT_EQ(derived_stack_name(clusters[0], names), "front");
    // "Web" sorts before "api2" byte by byte.
    EXPECT_EQ(derived_stack_name(clusters[1], names), "Web");
    EXPECT_EQ(derived_stack_name(clusters[1], {}), "cloudflare");
    EXPECT_EQ(derived_entrypoint(DerivedTopology{}, names), std::nullopt);

    // A queue listed twice still yields its Worker once, ids come out ascending, and producer 10
    // is not a consumer.
    EXPECT_EQ(consumers_of("jobs", {worker(9, "c", {}, {}, {"jobs", "jobs"}), worker(8, "d", {}, {}, {"jobs"}),
                                    worker(10, "p", {}, {"jobs"})}),
              (std::vector<UnitId>{worker_id(8), worker_id(9)}));
    EXPECT_TRUE(consumers_of("none", workers).empty());
}

} // namespace
} // namespace tolvex::stacks
