/*
 * Starts background fetches so that a later project start can find the Wrangler catalogue and the
 * project's package manager already there. The decision what to warm is made against the
 * application object under its lock; the tasks then run on inputs of their own, without the lock.
 * Adding a project and beginning to serve both end in the same two spawning functions.
 */
#include "core/daemon/server/warmups.hpp"

#include "core/app/app.hpp"
#include "core/app/parts.hpp"
#include "core/app/project_toolchain.hpp"
#include "core/projects/registry.hpp"
#include "core/projects/runtime/managed_tools.hpp"
#include "core/projects/runtime/npm_tools.hpp"
#include "core/projects/runtime/start_support.hpp"
#include "core/runtime/executor.hpp"
#include "core/runtime/mutex.hpp"
#include "core/wrangler/catalog.hpp"
#include "core/wrangler/manager.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

namespace tolvex::daemon {

namespace {

constexpr std::string_view kWorkerFramework = "cloudflare-worker";

// The catalogue is taken by value because this coroutine outlives the call that spawned it. `pool`
// and `clock` remain references.
rt::Awaitable<void> refresh_stale_catalog(wrangler::WranglerCatalog catalog, rt::BlockingPool& pool,
                                          const rt::Clock& clock) {
    // get() refreshes only a catalogue that is stale and keeps the old one
    // when the fetch fails.
    (void)co_await catalog.get(pool, clock);
}

rt::Awaitable<void> supply_quietly(app::PackageManagerPrefetch inputs,
                                   std::shared_ptr<projects::ManagedToolInstaller> installer) {
    // `silent`, `inputs` and `installer` all live in this coroutine's frame, so what the supply
    // borrows from them lasts until it has finished.
    projects::SilentProgress silent;
    const environment::ResolvedEnvironment& env = *inputs.environment;
    const projects::start_support::PmSupplyInputs supply{inputs.project,  inputs.node, env,         inputs.settings,
                                                         inputs.logs,     inputs.data_dir, inputs.home};
    (void)co_await projects::start_support::supply_package_manager(supply, silent, *installer, false);
}

void warm_catalog_of(const app::Tolvex& tolvex) {
    const app::TolvexParts& parts = tolvex.parts();
    warm_wrangler_catalog(parts.executor, tolvex.wrangler_manager().catalog(), *parts.pool, *parts.clock);
}

void warm_package_manager_of(const app::Tolvex& tolvex, const Uuid& project) {
    // A project without inputs is passed over silently: no installer is made and no task is
    // spawned.
    if (auto inputs = app::package_manager_prefetch(tolvex, project)) {
        warm_project_package_manager(tolvex.parts().executor, std::move(*inputs),
                                     projects::npm_tool_installer(tolvex.parts().pool));
    }
}

} // namespace

void warm_wrangler_catalog(const rt::Executor& ex, wrangler::WranglerCatalog catalog, rt::BlockingPool& pool,
                           const rt::Clock& clock) {
    rt::spawn(ex, refresh_stale_catalog(std::move(catalog), pool, clock));
}

void warm_project_package_manager(const rt::Executor& ex, app::PackageManagerPrefetch inputs,
                                  std::shared_ptr<projects::ManagedToolInstaller> installer) {
    rt::spawn(ex, supply_quietly(std::move(inputs), std::move(installer)));
}

bool has_worker_project(const app::Tolvex& tolvex) {
    const auto& all = tolvex.projects().projects;
    return std::any_of(all.begin(), all.end(),
                       [](const projects::Project& p) { return p.framework_id == kWorkerFramework; });
}

void warm_after_project_added(const app::Tolvex& tolvex, const Uuid& project) {
    // Any registered Worker counts, not just the added project. Adding a plain project beside an
    // existing Worker asks for the catalogue again, which fetches nothing while it is fresh.
    if (has_worker_project(tolvex)) {
        warm_catalog_of(tolvex);
    }
    warm_package_manager_of(tolvex, project);
}

rt::Awaitable<void> warm_when_serving(SharedApp app) {
    if (!app.object || !app.mutex) {
        co_return;
    }
    // The ids are copied in one locked step and the lock is then taken anew for each project, so
    // client requests can get in between. With three projects it is taken four times.
    std::vector<Uuid> ids;
    {
        auto guard = co_await app.mutex->lock();
        if (has_worker_project(*app.object)) {
            warm_catalog_of(*app.object);
        }
        for (const auto& project : app.object->projects().projects) {
            ids.push_back(project.id);
        }
    }
    for (const auto& id : ids) {
        auto guard = co_await app.mutex->lock();
        // The projects may have changed since the ids were copied, so only the id is carried over
        // and the inputs are gathered afresh under this lock.
        warm_package_manager_of(*app.object, id);
    }
}

} // namespace tolvex::daemon
