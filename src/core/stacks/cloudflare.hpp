#pragma once

// Stacks derived from the wiring of Cloudflare Worker projects: one Worker
// calling another through a service binding, or producing to a queue that
// another consumes. Pure functions over what the caller read from each
// project's Wrangler configuration; every result depends only on the
// configurations and the ids, never on the order of the entries.

#include "core/stacks/info.hpp"
#include "core/units/id.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tolvex::stacks {

// What the wiring reads of one Worker project's configuration.
struct WorkerEntry {
    // The configuration's `name`.
    std::string name;
    // The `service` of each service binding, in file order.
    std::vector<std::string> service_targets;
    // Whether the configuration has a `queues` section.
    bool has_queues = false;
    // The `queue` of each producer and of each consumer, in file order.
    std::vector<std::string> produced_queues;
    std::vector<std::string> consumed_queues;
    units::UnitId id;
};

// One cluster of wired Workers: at least two members in ascending id order,
// and the wiring edges among them in derive_wiring's order.
struct DerivedTopology {
    std::vector<units::UnitId> members;
    std::vector<StackEdge> edges;

    friend bool operator==(const DerivedTopology&, const DerivedTopology&) = default;
};

// Caller to callee (ServiceBinding) and producer to consumer (QueuePair),
// never a project to itself, one edge per ordered pair (a service binding
// wins over a queue pair), in ascending (from, to) order, with every edge
// that would close a directed cycle left out. A Worker name carried by two
// projects belongs to the one with the smaller id.
std::vector<StackEdge> derive_wiring(const std::vector<WorkerEntry>& workers);

// The connected components of two or more wired Workers, by their smallest
// member id.
std::vector<DerivedTopology> detect_clusters(const std::vector<WorkerEntry>& workers);

// The member nothing in the cluster calls or feeds (several: the one whose
// Worker name sorts first, named before unnamed, then by id); the first
// member when every member is called; none without members.
std::optional<units::UnitId> derived_entrypoint(const DerivedTopology& topology,
                                                const std::map<units::UnitId, std::string>& names);

// The entrypoint's Worker name, or "cloudflare".
std::string derived_stack_name(const DerivedTopology& topology, const std::map<units::UnitId, std::string>& names);

// The projects consuming `queue`, each once, in ascending id order.
std::vector<units::UnitId> consumers_of(std::string_view queue, const std::vector<WorkerEntry>& workers);

} // namespace tolvex::stacks
