#pragma once

// The application's side of stacks derived from Worker wiring: which Worker
// projects there are, what a derived stack should hold now, whether it has
// drifted from that, and the reconciliation that creates and deletes derived
// stacks. Call with the application lock held.

#include "core/base/uuid.hpp"
#include "core/runtime/executor.hpp"
#include "core/stacks/cloudflare.hpp"
#include "core/units/id.hpp"

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tolvex::units {
class UnitTable;
} // namespace tolvex::units

namespace tolvex::wrangler {
struct WranglerConfig;
} // namespace tolvex::wrangler

namespace tolvex::app {

class Tolvex;

// The registered Cloudflare Worker projects whose Wrangler configuration is
// found and parses, with that configuration, in registration order
// (blocking reads of small files).
std::vector<std::pair<Uuid, wrangler::WranglerConfig>> cloudflare_worker_configs(const Tolvex& tolvex);

// The registered Cloudflare Worker projects whose Wrangler configuration is
// found and parses, in registration order. Reads projects.json and the
// configurations (blocking file I/O, small files).
std::vector<stacks::WorkerEntry> cloudflare_workers(const Tolvex& tolvex);

// Of the clusters the Workers form now, the one sharing the most members
// with `members` (ties: more members, then the smaller smallest id); an empty
// topology when none shares a member.
stacks::DerivedTopology desired_derived_topology(const Tolvex& tolvex, const std::set<units::UnitId>& members);

// Whether derived stack `id` no longer holds the members, or the
// ServiceBinding and QueuePair edges among them, that the desired topology
// describes. False when the stack is not in `units`.
bool stack_config_diverged(const Tolvex& tolvex, const units::UnitId& id, const units::UnitTable& units);

// Deletes derived stacks left with fewer than two members, then creates a
// derived stack for every cluster no derived stack shares a member with.
// Reports nothing; a failed step skips what depends on it.
rt::Awaitable<void> reconcile_cloudflare_stacks(const Tolvex& tolvex);

// Worker name -> whether its project runs, over the Worker projects in
// registry order (a name two projects share takes the later one's flag).
// First brings each Worker project's recorded name up to date with its
// configuration file: cleared when the file is gone, read again when its
// modification time differs from the recorded one (or either is unknown).
// Changes the records in memory only.
std::map<std::string, bool> cloudflare_worker_running_map(Tolvex& tolvex);

} // namespace tolvex::app
