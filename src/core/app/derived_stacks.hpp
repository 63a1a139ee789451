#pragma once

// The application's side of stacks derived from Worker wiring: which Worker
// projects there are with their Wrangler configurations, what a derived
// stack should hold now, whether it has drifted from that, the
// reconciliation that creates and deletes derived stacks, and which Worker
// names run. Call with the application lock held.

#include "core/base/uuid.hpp"
#include "core/projects/registry.hpp"
#include "core/runtime/executor.hpp"
#include "core/stacks/cloudflare.hpp"
#include "core/units/id.hpp"
#include "core/wrangler/config.hpp"

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace tolvex::units {
class UnitTable;
} // namespace tolvex::units

namespace tolvex::app {

class Tolvex;

// The parsed Wrangler configurations of the Worker projects, by project id,
// each valid while its file keeps the modification time and size it had
// when it was parsed. The lock is never held across an await.
struct WranglerConfigCache {
    struct Entry {
        projects::MtimeStamp mtime;
        std::uint64_t size = 0;
        wrangler::WranglerConfig config;
    };
    std::mutex mutex;
    std::map<Uuid, Entry> entries;
};

// One registered Worker project and its parsed configuration.
struct WorkerConfig {
    Uuid project_id;
    wrangler::WranglerConfig config;
};

// The registered projects of framework "cloudflare-worker" whose Wrangler
// configuration is found and parses, in registry order. A file is parsed
// again only when its modification time or size changed; the cache forgets
// the projects left out. Blocking file I/O (small files).
std::vector<WorkerConfig> cloudflare_workers(const Tolvex& tolvex);

// What cluster detection reads of each Worker, in the same order.
std::vector<stacks::WorkerEntry> worker_views(const std::vector<WorkerConfig>& workers);

// Of the clusters the Workers form now, the one sharing the most members
// with `members` (ties: more members, then the smaller smallest id); an empty
// topology when none shares a member.
stacks::DerivedTopology desired_derived_topology(const Tolvex& tolvex, const std::set<units::UnitId>& members);

// Whether derived stack `id` no longer holds the members, or the
// ServiceBinding and QueuePair edges among them, that the desired topology
// describes. False when the stack is not in `units`.
bool stack_config_diverged(const Tolvex& tolvex, const units::UnitId& id, const units::UnitTable& units);

// Each Worker name to whether a project of that name runs (a name two
// projects carry takes the later project's flag). Refreshes the cached
// Worker name of every Worker project whose configuration file changed, in
// memory only.
std::map<std::string, bool> cloudflare_worker_running_map(Tolvex& tolvex);

// Deletes derived stacks left with fewer than two registered members, then
// creates, names, anchors and wires a derived stack for every cluster no
// derived stack shares a member with. Reports nothing; a failed step skips
// what depends on it. Runs at the end of boot and after a project is added
// or removed.
rt::Awaitable<void> reconcile_cloudflare_stacks(const Tolvex& tolvex);

} // namespace tolvex::app
