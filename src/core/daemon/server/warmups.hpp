#pragma once

// Fetching ahead of time what a later project start needs from the network:
// the catalogue of published Wrangler versions, and the package manager a
// project runs with. Each warm-up is a detached task: nobody awaits, counts
// or cancels it, and it reports nothing to a client; its only traces are the
// files and installs it leaves and the lines the package-manager supply
// logs itself.

#include "core/base/uuid.hpp"
#include "core/daemon/server/shared.hpp"
#include "core/runtime/awaitable_fwd.hpp"
#include "core/runtime/blocking_fwd.hpp"

#include <memory>

namespace tolvex::rt {
class Clock;
} // namespace tolvex::rt

namespace tolvex::wrangler {
class WranglerCatalog;
} // namespace tolvex::wrangler

namespace tolvex::projects {
class ManagedToolInstaller;
} // namespace tolvex::projects

namespace tolvex::app {
struct PackageManagerPrefetch;
} // namespace tolvex::app

namespace tolvex::daemon {

// Refreshes `catalog` when it was never fetched or was fetched more than a
// day ago (recording the attempt; a failed fetch keeps the old catalogue
// and logs nothing). Returns at once. `pool` and `clock` must outlive the
// task.
void warm_wrangler_catalog(const rt::Executor& ex, wrangler::WranglerCatalog catalog, rt::BlockingPool& pool,
                           const rt::Clock& clock);

// Supplies the package manager the project declares through `installer`,
// without progress; the supply logs its own failures and the outcome is
// dropped. Returns at once.
void warm_project_package_manager(const rt::Executor& ex, app::PackageManagerPrefetch inputs,
                                  std::shared_ptr<projects::ManagedToolInstaller> installer);

// Whether any registered project is a Cloudflare Worker.
bool has_worker_project(const app::Tolvex& tolvex);

// With the application lock held: the catalogue warm-up when a Worker is
// registered, and the package-manager warm-up of `project` when its Node.js
// version resolves to an installed runtime. For the handler that adds a
// project, once it is registered.
void warm_after_project_added(const app::Tolvex& tolvex, const Uuid& project);

// When the daemon begins serving: the catalogue warm-up when a Worker is
// registered, then the package-manager warm-up of every registered project
// that has inputs for one, in registry order. Takes the application lock
// for each decision only.
rt::Awaitable<void> warm_when_serving(SharedApp app);

} // namespace tolvex::daemon
