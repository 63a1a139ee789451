#pragma once

// The daemon server's background task that infers icons and colours for
// projects that have none yet, and the snapshot a front end redraws its
// whole view from.

#include "core/app/project_view.hpp"
#include "core/app/wire.hpp"
#include "core/base/json_fwd.hpp"
#include "core/base/result.hpp"
#include "core/daemon/server/handlers.hpp"
#include "core/daemon/server/shared.hpp"
#include "core/node/records.hpp"
#include "core/runtime/awaitable_fwd.hpp"
#include "core/services/manager.hpp"
#include "core/services/runtime/running_service.hpp"
#include "core/settings/settings.hpp"
#include "core/shims/shims.hpp"
#include "core/stacks/info.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tolvex::daemon {

// Everything a front end shows, in one answer. Written as an object with
// the nine keys below, each always present (node_shim_status null when
// there is none).
struct RefreshSnapshot {
    std::vector<app::ProjectView> projects;
    std::vector<app::RunningProjectInfo> running;
    settings::AppSettings settings;
    app::InfrastructureState infra;
    std::vector<services::RunningServiceInfo> services;
    // Framework id -> display name.
    std::map<std::string, std::string> framework_names;
    std::vector<node::InstalledNode> installed_nodes;
    std::optional<shims::ShimStatus> node_shim_status;
    std::vector<stacks::StackSummary> stacks;
};

// Fails only as a member does (a project path that is not UTF-8).
Result<json::Value, std::string> write_refresh_snapshot(const RefreshSnapshot& snapshot);

// The `refresh_snapshot` row (params ignored). Everything but the proxy's
// state is read under one hold of the application lock, after projects.json
// is reloaded when it changed; the proxy actor is asked once the lock is
// released. Partial failures make the answer smaller (no runtimes, no
// stacks, a Stopped proxy); only a member that cannot be written fails it
// (-32000 "serialization error: {}").
rt::Awaitable<RpcResponse> refresh_snapshot(HandlerContext ctx);

// Runs once per daemon start. After 500 ms (ended at once by a shutdown),
// takes the projects whose appearance was never inferred, logs "[daemon]
// appearance backfill: processing {n} project(s)" and, for each in turn
// until a shutdown arrives, infers an icon and colour from its directory
// without holding the lock. A project where nothing was found is left as it
// is (tried again at the next start); otherwise the result is applied and
// the registry saved under the lock ("[daemon] appearance backfill: persist
// failed for {id}: {error}" when saving fails).
rt::Awaitable<void> run_appearance_backfill(SharedApp app, ShutdownReceiver shutdown, DaemonLogSender log);

} // namespace tolvex::daemon
