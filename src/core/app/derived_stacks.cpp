/*
 * Turns the Wrangler configurations of the registered Worker projects into clusters and measures
 * the unit registry's stacks against them. The configurations are parsed through a mutex-guarded
 * cache, reduced to names, service bindings and queues, and grouped by stacks::detect_clusters.
 * The divergence check and the reconciliation both start from this chain, but only the
 * reconciliation changes the registry. The running map goes another way: it refreshes names stored
 * on the projects themselves and does not touch the cache.
 */
#include "core/app/derived_stacks.hpp"

#include "core/app/app.hpp"
#include "core/app/parts.hpp"
#include "core/app/data_dir.hpp"
#include "core/app/stacks.hpp"
#include "core/projects/registry.hpp"
#include "core/units/registry/handle.hpp"
#include "core/wrangler/config.hpp"
#include "core/wrangler/project_reader.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <map>

namespace tolvex::app {

namespace {

using units::UnitId;

constexpr std::string_view kCloudflareWorker = "cloudflare-worker";

// A stack holds its members as Membership edges on its own unit. The targets are not checked
// against the registry here, so a caller that needs registered members has to filter them.
std::set<UnitId> membership_targets(const units::Unit& stack) {
    std::set<UnitId> out;
    for (const auto& edge : stack.depends_on) {
        if (edge.kind == units::EdgeKind::Membership) {
            out.insert(edge.target);
        }
    }
    return out;
}

std::vector<units::cmd::DerivedEdge> derived_edges(const std::vector<stacks::StackEdge>& edges) {
    std::vector<units::cmd::DerivedEdge> out;
    for (const auto& e : edges) {
        out.push_back(units::cmd::DerivedEdge{e.from, e.to, e.kind});
    }
    return out;
}

// The size stands beside the time so that a rewrite which keeps the modification time still shows
// when the length differs.
struct FileStamp {
    projects::MtimeStamp mtime;
    std::uint64_t size = 0;
};

// The modification time and size of `file` (links followed); none when its
// metadata cannot be read or the time lies before the epoch.
std::optional<FileStamp> file_stamp(const std::filesystem::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) {
        return std::nullopt;
    }
    // The seconds are known not to be negative here, and the nanosecond part stays below
    // 1,000,000,000, so it fits 32 bits.
    return FileStamp{{static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::uint32_t>(st.st_mtim.tv_nsec)},
                     static_cast<std::uint64_t>(st.st_size)};
}

} // namespace

std::vector<WorkerConfig> cloudflare_workers(const Tolvex& tolvex) {
    WranglerConfigCache& cache = *tolvex.parts().wrangler_config_cache;
    // Held through the file reads and the final sweep, so that two calls cannot mix their lookups
    // and updates. The cache sits behind a pointer, which is why it can change although `tolvex`
    // is const.
    std::lock_guard lock(cache.mutex);
    std::set<Uuid> seen;
    std::vector<WorkerConfig> out;
    for (const auto& project : tolvex.projects().projects) {
        if (project.framework_id != kCloudflareWorker) {
            continue;
        }
        const auto file = wrangler::find_config_file(project.path);
        if (!file) {
            continue;
        }
        // Taken before the file is parsed. If the file is rewritten in between, the new content is
        // stored under the old stamp and the next call parses it again; a stamp taken afterwards
        // could keep old content under the new one.
        const auto stat = file_stamp(*file);
        if (!stat) {
            continue;
        }
        // Counted as seen before parsing, so a file that fails to parse keeps its older entry
        // through the sweep at the end. A project whose file is missing or has no stamp never gets
        // here and loses its entry.
        seen.insert(project.id);
        if (auto cached = cache.entries.find(project.id);
            cached != cache.entries.end() && cached->second.mtime == stat->mtime && cached->second.size == stat->size) {
            out.push_back(WorkerConfig{project.id, cached->second.config});
            continue;
        }
        // A file that no longer reads or parses leaves the older entry
        // alone; the Worker is left out of this list.
        auto config = wrangler::parse_wrangler_config(*file);
        if (!config) {
            continue;
        }
        // The cache takes its copy first, because the next line moves the configuration out.
        cache.entries.insert_or_assign(project.id, WranglerConfigCache::Entry{stat->mtime, stat->size, *config});
        out.push_back(WorkerConfig{project.id, std::move(*config)});
    }
    std::erase_if(cache.entries, [&](const auto& entry) { return !seen.contains(entry.first); });
    return out;
}

std::vector<stacks::WorkerEntry> worker_views(const std::vector<WorkerConfig>& workers) {
    std::vector<stacks::WorkerEntry> out;
    out.reserve(workers.size());
    for (const auto& worker : workers) {
        const wrangler::WranglerConfig& config = worker.config;
        stacks::WorkerEntry entry;
        entry.name = config.name;
        entry.id = UnitId(worker.project_id);
        for (const auto& binding : config.services) {
            entry.service_targets.push_back(binding.service);
        }
        // A queues section with no producers and no consumers still sets has_queues, which keeps
        // it apart from a missing section.
        if (config.queues) {
            entry.has_queues = true;
            for (const auto& p : config.queues->producers) {
                entry.produced_queues.push_back(p.queue);
            }
            for (const auto& c : config.queues->consumers) {
                entry.consumed_queues.push_back(c.queue);
            }
        }
        out.push_back(std::move(entry));
    }
    return out;
}

stacks::DerivedTopology desired_derived_topology(const Tolvex& tolvex, const std::set<UnitId>& members) {
    // Points into `clusters` below, so that vector has to stay alive and unchanged until the
    // return copies the topology.
    const stacks::DerivedTopology* best = nullptr;
    std::size_t best_shared = 0;
    const auto clusters = stacks::detect_clusters(worker_views(cloudflare_workers(tolvex)));
    // For a stack holding {1, 3}, the clusters {1, 2} and {3, 4, 5} share one member each, so the
    // larger one wins; for {1, 2, 3} the first shares two and wins despite its size. An empty
    // cluster shares nothing and is skipped, so front() below has an element to read.
    for (const auto& cluster : clusters) {
        const auto shared = static_cast<std::size_t>(std::count_if(
            cluster.members.begin(), cluster.members.end(), [&](const UnitId& m) { return members.contains(m); }));
        if (shared == 0) {
            continue;
        }
        // Members are sorted, so front() is the smallest id.
        const bool better = best == nullptr || shared > best_shared ||
                            (shared == best_shared && (cluster.members.size() > best->members.size() ||
                                                       (cluster.members.size() == best->members.size() &&
                                                        cluster.members.front() < best->members.front())));
        if (better) {
            best = &cluster;
            best_shared = shared;
        }
    }
    return best != nullptr ? *best : stacks::DerivedTopology{};
}

// Compares members first and edges second, both as sets, so order and duplicates do not count. A
// stack of {A, B} whose cluster has become {A, B, C} differs at the first comparison. When no
// cluster shares a member, the desired set is empty and a stack that has members counts as
// diverged.
bool stack_config_diverged(const Tolvex& tolvex, const UnitId& id, const units::UnitTable& units) {
    const units::Unit* stack = units.get(id);
    if (stack == nullptr) {
        return false;
    }
    const auto members = membership_targets(*stack);
    const auto desired = desired_derived_topology(tolvex, members);
    if (members != std::set<UnitId>(desired.members.begin(), desired.members.end())) {
        return true;
    }
    std::set<std::tuple<UnitId, UnitId, units::EdgeKind>> current_edges;
    for (const auto& member : members) {
        const units::Unit* unit = units.get(member);
        // A member without a unit adds no edges, though it did count in the membership comparison
        // above.
        if (unit == nullptr) {
            continue;
        }
        for (const auto& edge : unit->depends_on) {
            // Other edge kinds, and bindings that lead out of the stack, are ignored: the desired
            // topology is compared on wiring between members alone.
            if ((edge.kind == units::EdgeKind::ServiceBinding || edge.kind == units::EdgeKind::QueuePair) &&
                members.contains(edge.target)) {
                current_edges.emplace(member, edge.target, edge.kind);
            }
        }
    }
    std::set<std::tuple<UnitId, UnitId, units::EdgeKind>> desired_edges;
    for (const auto& e : desired.edges) {
        desired_edges.emplace(e.from, e.to, e.kind);
    }
    return current_edges != desired_edges;
}

// Works in two passes: the first brings each Worker project's stored name and modification time up
// to date, the second builds the map from the stored names. A project without a name is left out.
std::map<std::string, bool> cloudflare_worker_running_map(Tolvex& tolvex) {
    const wrangler::WranglerFileReader reader;
    std::vector<projects::Project>& all = tolvex.projects_mut().projects;
    for (auto& project : all) {
        if (project.framework_id != kCloudflareWorker) {
            continue;
        }
        const auto file = reader.find_config_file(project.path);
        if (!file) {
            // Both fields go together: the missing name drops the project from the map, and the
            // missing time makes a file that appears later count as changed.
            project.wrangler_name.reset();
            project.wrangler_config_mtime.reset();
            continue;
        }
        const auto stamp = file_stamp(*file);
        // An unset stored time equals no stamp, so a project not yet read falls through to the
        // computation below.
        if (stamp && project.wrangler_config_mtime == stamp->mtime) {
            continue;
        }
        // With neither a readable stamp nor a stored time there is nothing to compare, and the
        // stored name stays. If a time was stored, the name is computed anew.
        if (!stamp && !project.wrangler_config_mtime) {
            continue;
        }
        auto [name, mtime] = projects::compute_wrangler_name_and_mtime(project.framework_id, project.path, reader);
        project.wrangler_name = std::move(name);
        project.wrangler_config_mtime = mtime;
    }
    std::map<std::string, bool> out;
    for (const auto& project : all) {
        if (project.framework_id == kCloudflareWorker && project.wrangler_name) {
            out.insert_or_assign(*project.wrangler_name, tolvex.parts().running.contains(project.id));
        }
    }
    return out;
}

rt::Awaitable<void> reconcile_cloudflare_stacks(const Tolvex& tolvex) {
    const auto& registry = tolvex.registry();
    // Taken once for the whole pass. Stacks deleted or created below do not show in it, which is
    // why the covered members and the taken names are tracked separately. Without a snapshot the
    // pass ends before changing anything.
    auto snapshot = co_await registry.snapshot();
    if (!snapshot) {
        co_return;
    }
    const auto origins = co_await registry.stack_origins();

    // Derived stacks with fewer than two registered members go; the others
    // keep their members out of new clusters.
    std::vector<std::set<UnitId>> derived_members;
    for (const auto& [id, unit] : *snapshot) {
        // A stack with no recorded origin, or with another one, is left alone here; only its name
        // matters further down.
        const auto origin = origins.find(id);
        if (unit.kind != units::UnitKind::Stack || origin == origins.end() ||
            origin->second != stacks::StackOrigin::CloudflareDerived) {
            continue;
        }
        std::set<UnitId> members;
        for (const auto& target : membership_targets(unit)) {
            if (snapshot->contains(target)) {
                members.insert(target);
            }
        }
        if (members.size() < 2) {
            (void)co_await delete_stack(tolvex, id);
            continue;
        }
        // A stack naming A, B and C with only A registered counts one member and was deleted
        // above, which leaves A free for a new cluster in this same pass. With A and B registered
        // it stays, and both ids are held here.
        derived_members.push_back(std::move(members));
    }

    const auto workers = cloudflare_workers(tolvex);
    // This return has to come after the deletions, which are due even when no Worker is left.
    if (workers.size() < 2) {
        co_return;
    }
    std::map<UnitId, std::string> names;
    for (const auto& w : workers) {
        names.emplace(UnitId(w.project_id), w.config.name);
    }
    const auto clusters = stacks::detect_clusters(worker_views(workers));
    if (clusters.empty()) {
        co_return;
    }
    // Names of the stacks deleted above stay taken for this pass.
    std::set<std::string> taken;
    for (const auto& [id, unit] : *snapshot) {
        if (unit.kind == units::UnitKind::Stack) {
            taken.insert(unit.display_name);
        }
    }
    const auto overrides = co_await registry.derived_name_overrides();
    for (const auto& cluster : clusters) {
        // One shared member is enough: a derived stack over {A, B} keeps the cluster {B, C} from
        // getting its own stack. The existing stack is not altered to fit; stack_config_diverged
        // is what reports such a difference.
        const bool covered = std::any_of(derived_members.begin(), derived_members.end(), [&](const auto& members) {
            return std::any_of(cluster.members.begin(), cluster.members.end(),
                               [&](const UnitId& m) { return members.contains(m); });
        });
        if (covered) {
            continue;
        }
        const std::string base = stacks::derived_stack_name(cluster, names);
        const auto entrypoint = stacks::derived_entrypoint(cluster, names);
        // The name the user gave this entrypoint's stack, while it is free;
        // otherwise the base name, numbered when taken.
        std::string name = unique_stack_name(base, taken);
        if (entrypoint) {
            // unique_stack_name giving the remembered name back unchanged is the test for its
            // being free. If it is taken, the name made from `base` stands.
            if (auto remembered = overrides.find(*entrypoint);
                remembered != overrides.end() && unique_stack_name(remembered->second, taken) == remembered->second) {
                name = remembered->second;
            }
        }
        // Reserved before the creation, so two clusters with the same base name get different
        // names within one pass. The name stays reserved even when the creation fails.
        taken.insert(name);
        auto created = co_await create_stack(tolvex, name, cluster.members);
        // Without a new id there is nothing to record or wire. The origin recorded next is what
        // lets a later pass recognize the stack as derived and delete it when its members go.
        if (!created) {
            continue;
        }
        (void)co_await registry.record_stack_origin(*created, stacks::StackOrigin::CloudflareDerived);
        // The anchor gets the plain base name, not the numbered or remembered one that `name` may
        // hold.
        if (entrypoint) {
            (void)co_await registry.set_derived_anchor(*created, *entrypoint, base);
        }
        co_await registry.add_derived_wiring(derived_edges(cluster.edges));
    }
}

} // namespace tolvex::app
