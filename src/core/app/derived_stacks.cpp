#include "core/app/derived_stacks.hpp"

#include "core/app/app.hpp"
#include "core/app/data_dir.hpp"
#include "core/app/stacks.hpp"
#include "core/projects/registry.hpp"
#include "core/units/registry/handle.hpp"
#include "core/wrangler/config.hpp"

#include <algorithm>
#include <map>

namespace tolvex::app {

namespace {

using units::UnitId;

constexpr std::string_view kCloudflareWorker = "cloudflare-worker";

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

} // namespace

std::vector<std::pair<Uuid, wrangler::WranglerConfig>> cloudflare_worker_configs(const Tolvex& tolvex) {
    std::vector<std::pair<Uuid, wrangler::WranglerConfig>> out;
    for (const auto& project : tolvex.projects().projects) {
        if (project.framework_id != kCloudflareWorker) {
            continue;
        }
        const auto file = wrangler::find_config_file(project.path);
        if (!file) {
            continue;
        }
        auto config = wrangler::parse_wrangler_config(*file);
        if (!config) {
            continue;
        }
        out.emplace_back(project.id, std::move(*config));
    }
    return out;
}

std::vector<stacks::WorkerEntry> cloudflare_workers(const Tolvex& tolvex) {
    std::vector<stacks::WorkerEntry> out;
    for (const auto& [id, config] : cloudflare_worker_configs(tolvex)) {
        stacks::WorkerEntry entry;
        entry.name = config.name;
        entry.id = UnitId(id);
        for (const auto& binding : config.services) {
            entry.service_targets.push_back(binding.service);
        }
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
    const stacks::DerivedTopology* best = nullptr;
    std::size_t best_shared = 0;
    const auto clusters = stacks::detect_clusters(cloudflare_workers(tolvex));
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
        if (unit == nullptr) {
            continue;
        }
        for (const auto& edge : unit->depends_on) {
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

rt::Awaitable<void> reconcile_cloudflare_stacks(const Tolvex& tolvex) {
    const auto& registry = tolvex.registry();
    auto snapshot = co_await registry.snapshot();
    if (!snapshot) {
        co_return;
    }
    const auto origins = co_await registry.stack_origins();
    std::vector<std::set<UnitId>> derived_members;
    for (const auto& [id, origin] : origins) {
        if (origin != stacks::StackOrigin::CloudflareDerived) {
            continue;
        }
        const units::Unit* stack = snapshot->get(id);
        if (stack == nullptr) {
            continue;
        }
        std::set<UnitId> members;
        for (const auto& target : membership_targets(*stack)) {
            if (snapshot->contains(target)) {
                members.insert(target);
            }
        }
        if (members.size() < 2) {
            (void)co_await delete_stack(tolvex, id);
            continue;
        }
        derived_members.push_back(std::move(members));
    }

    const auto workers = cloudflare_workers(tolvex);
    if (workers.size() < 2) {
        co_return;
    }
    std::map<UnitId, std::string> names;
    for (const auto& w : workers) {
        names.emplace(w.id, w.name);
    }
    const auto clusters = stacks::detect_clusters(workers);
    if (clusters.empty()) {
        co_return;
    }
    std::set<std::string> taken;
    for (const auto& [id, unit] : *snapshot) {
        if (unit.kind == units::UnitKind::Stack) {
            taken.insert(unit.display_name);
        }
    }
    const auto overrides = co_await registry.derived_name_overrides();
    for (const auto& cluster : clusters) {
        const bool covered = std::any_of(derived_members.begin(), derived_members.end(), [&](const auto& members) {
            return std::any_of(cluster.members.begin(), cluster.members.end(),
                               [&](const UnitId& m) { return members.contains(m); });
        });
        if (covered) {
            continue;
        }
        const std::string base = stacks::derived_stack_name(cluster, names);
        const auto entrypoint = stacks::derived_entrypoint(cluster, names);
        std::string name = unique_stack_name(base, taken);
        if (entrypoint) {
            if (auto remembered = overrides.find(*entrypoint); remembered != overrides.end()) {
                const std::string candidate = unique_stack_name(remembered->second, taken);
                if (candidate == remembered->second) {
                    name = candidate;
                }
            }
        }
        taken.insert(name);
        auto created = co_await create_stack(tolvex, name, cluster.members);
        if (!created) {
            continue;
        }
        (void)co_await registry.record_stack_origin(*created, stacks::StackOrigin::CloudflareDerived);
        if (entrypoint) {
            (void)co_await registry.set_derived_anchor(*created, *entrypoint, base);
        }
        co_await registry.add_derived_wiring(derived_edges(cluster.edges));
    }
}

} // namespace tolvex::app
