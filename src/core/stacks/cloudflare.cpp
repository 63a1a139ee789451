/*
 * Turns the service and queue names in a list of Worker entries into a directed graph without
 * cycles, then splits that graph into clusters and picks an entrypoint and a name for a cluster.
 * Everything rests on derive_wiring: detect_clusters calls it once and cuts the result into
 * topologies, which derived_entrypoint and derived_stack_name then read together with a map of
 * names. Sorted maps and sets carry the data between steps, which is what fixes the order of the
 * results. No state is kept between calls.
 */
#include "core/stacks/cloudflare.hpp"

#include <algorithm>
#include <deque>
#include <set>

namespace tolvex::stacks {

namespace {

using units::UnitId;

// Whether `target` can be reached from `start` through `accepted`.
bool reaches(const std::map<UnitId, std::vector<UnitId>>& accepted, const UnitId& start, const UnitId& target) {
    std::set<UnitId> seen;
    std::vector<UnitId> stack{start};
    while (!stack.empty()) {
        const UnitId at = stack.back();
        stack.pop_back();
        // Tested before the lookup in `accepted`, so a start equal to the target is reached even
        // without edges.
        if (at == target) {
            return true;
        }
        if (!seen.insert(at).second) {
            continue;
        }
        if (auto next = accepted.find(at); next != accepted.end()) {
            stack.insert(stack.end(), next->second.begin(), next->second.end());
        }
    }
    return false;
}

} // namespace

std::vector<StackEdge> derive_wiring(const std::vector<WorkerEntry>& workers) {
    std::vector<const WorkerEntry*> sorted;
    for (const auto& w : workers) {
        sorted.push_back(&w);
    }
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return a->id < b->id; });
    std::map<std::string, UnitId> by_name;
    for (const auto* w : sorted) {
        // emplace keeps the first entry of a name, and the sort above makes that the smallest id:
        // with ids 3 and 7 both named "api", "api" resolves to 3.
        by_name.emplace(w->name, w->id);
    }

    // Ordered by (from, to), which is also the order cycles are removed in.
    std::map<std::pair<UnitId, UnitId>, units::EdgeKind> recorded;
    for (const auto& w : workers) {
        for (const auto& service : w.service_targets) {
            auto target = by_name.find(service);
            // A service that no entry is named after gives no edge, and neither does a Worker
            // bound to itself.
            if (target != by_name.end() && target->second != w.id) {
                recorded[{w.id, target->second}] = units::EdgeKind::ServiceBinding;
            }
        }
    }
    std::map<std::string, std::set<UnitId>> producers;
    std::map<std::string, std::set<UnitId>> consumers;
    for (const auto& w : workers) {
        if (!w.has_queues) {
            continue;
        }
        for (const auto& q : w.produced_queues) {
            producers[q].insert(w.id);
        }
        for (const auto& q : w.consumed_queues) {
            consumers[q].insert(w.id);
        }
    }
    for (const auto& [queue, from_set] : producers) {
        auto to_set = consumers.find(queue);
        if (to_set == consumers.end()) {
            continue;
        }
        for (const auto& from : from_set) {
            for (const auto& to : to_set->second) {
                if (from != to) {
                    // emplace leaves a pair that is already recorded alone, so the service pass
                    // has to run first for its kind to win. A second queue between the same two
                    // Workers adds nothing.
                    recorded.emplace(std::pair{from, to}, units::EdgeKind::QueuePair);
                }
            }
        }
    }

    std::vector<StackEdge> out;
    std::map<UnitId, std::vector<UnitId>> accepted;
    for (const auto& [pair, kind] : recorded) {
        // An edge closes a cycle when its source can already be reached from its target. With
        // A->B, B->C and C->A, the first two are accepted; for C->A the walk from A finds C, so
        // that edge is dropped.
        if (reaches(accepted, pair.second, pair.first)) {
            continue;
        }
        accepted[pair.first].push_back(pair.second);
        out.push_back(StackEdge{pair.first, pair.second, kind});
    }
    return out;
}

std::vector<DerivedTopology> detect_clusters(const std::vector<WorkerEntry>& workers) {
    const auto wiring = derive_wiring(workers);
    std::map<UnitId, std::set<UnitId>> neighbours;
    for (const auto& w : workers) {
        neighbours[w.id];
    }
    for (const auto& e : wiring) {
        // Stored in both directions so that the walk ignores who calls whom: with A->C and B->C,
        // starting at A must still find B through C.
        neighbours[e.from].insert(e.to);
        neighbours[e.to].insert(e.from);
    }
    std::set<UnitId> visited;
    std::vector<DerivedTopology> clusters;
    // The map runs in ascending id order, so the first unvisited node is the smallest of its
    // component, and that orders the clusters.
    for (const auto& [node, _] : neighbours) {
        if (visited.contains(node)) {
            continue;
        }
        std::set<UnitId> component;
        std::deque<UnitId> queue{node};
        while (!queue.empty()) {
            const UnitId at = queue.front();
            queue.pop_front();
            // A node can be queued by several neighbours before its turn comes; only the first
            // visit counts.
            if (!component.insert(at).second) {
                continue;
            }
            visited.insert(at);
            for (const auto& next : neighbours[at]) {
                if (!component.contains(next)) {
                    queue.push_back(next);
                }
            }
        }
        if (component.size() < 2) {
            continue;
        }
        DerivedTopology topology;
        topology.members.assign(component.begin(), component.end());
        for (const auto& e : wiring) {
            if (component.contains(e.from) && component.contains(e.to)) {
                topology.edges.push_back(e);
            }
        }
        clusters.push_back(std::move(topology));
    }
    return clusters;
}

std::optional<UnitId> derived_entrypoint(const DerivedTopology& topology, const std::map<UnitId, std::string>& names) {
    if (topology.members.empty()) {
        return std::nullopt;
    }
    std::set<UnitId> consumed;
    for (const auto& e : topology.edges) {
        consumed.insert(e.to);
    }
    std::vector<UnitId> candidates;
    for (const auto& m : topology.members) {
        if (!consumed.contains(m)) {
            candidates.push_back(m);
        }
    }
    // Edges without a cycle, as derive_wiring returns them, leave at least one candidate. This
    // covers a topology built elsewhere in which every member is called.
    if (candidates.empty()) {
        return topology.members.front();
    }
    std::stable_sort(candidates.begin(), candidates.end(), [&](const UnitId& a, const UnitId& b) {
        auto na = names.find(a);
        auto nb = names.find(b);
        const bool has_a = na != names.end();
        const bool has_b = nb != names.end();
        if (has_a != has_b) {
            return has_a;
        }
        // Equal names compare as neither smaller, so the stable sort leaves those candidates in
        // member order.
        if (has_a) {
            return na->second < nb->second;
        }
        return a < b;
    });
    return candidates.front();
}

std::string derived_stack_name(const DerivedTopology& topology, const std::map<UnitId, std::string>& names) {
    // The fallback also applies when the chosen entrypoint has no name. Names of other members are
    // not tried, even if they have one.
    if (auto entry = derived_entrypoint(topology, names)) {
        if (auto name = names.find(*entry); name != names.end()) {
            return name->second;
        }
    }
    return "cloudflare";
}

std::vector<UnitId> consumers_of(std::string_view queue, const std::vector<WorkerEntry>& workers) {
    std::set<UnitId> out;
    for (const auto& w : workers) {
        if (w.has_queues && std::find(w.consumed_queues.begin(), w.consumed_queues.end(), queue) !=
                                w.consumed_queues.end()) {
            out.insert(w.id);
        }
    }
    return {out.begin(), out.end()};
}

} // namespace tolvex::stacks
