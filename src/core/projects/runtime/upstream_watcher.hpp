#pragma once

// The upstream watcher of one run of a project's dev server: it follows the
// address the dev server announces (another port, HTTPS) and re-points what
// stands in front of it: the capture middleware and the project's route.
// Only the latest announcement is handled; it ends when the watch closes.

#include "core/base/uuid.hpp"
#include "core/process/types.hpp"
#include "core/projects/runtime/host.hpp"
#include "core/runtime/executor.hpp"
#include "core/runtime/watch.hpp"

#include <memory>
#include <optional>

namespace tolvex::projects::upstream_watcher {

// Handles the current announcement and every later one until the watch
// closes.
rt::Awaitable<void> follow(std::shared_ptr<ProjectHost> host, Uuid project,
                           rt::WatchReceiver<std::optional<process::DetectedUpstream>> upstream);

// Starts follow() and detaches it.
void spawn(const rt::Executor& executor, std::shared_ptr<ProjectHost> host, Uuid project,
           rt::WatchReceiver<std::optional<process::DetectedUpstream>> upstream);

} // namespace tolvex::projects::upstream_watcher
