#pragma once

// The tasks behind live binding-data feeds (see subscriptions.hpp).
//
// File-watched feeds (every kind but queue_deliveries) read the Workers dev
// server's state with the inspection operations, on the blocking pool, at
// start, after a change under the watched directories (coalesced over the
// debounce window) while the project runs, and when the project starts
// running, and once more at a tick after each of these reads (a commit can
// become visible after its file events). A read is sent only when its data
// differs from the last snapshot sent (or a status came after that one), so
// reads caused by file events that changed nothing send nothing. They say
// worker_stopped when it stops and live_idle after a quiet spell without new
// data.
// Directories of the watch set that do not exist yet are looked for again at
// every tick, since the dev server makes them only when it starts.
//
// Store-backed feeds (queue_deliveries) read the deliveries of the console
// history of the subscribed project and of the queue's consumer projects,
// again after a new delivery of one of them, and say worker_stopped or
// not_recording as the projects stop or stop recording.

#include "core/bindings/local.hpp"
#include "core/bindings/subscriptions.hpp"
#include "core/runtime/blocking.hpp"
#include "core/runtime/clock.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace tolvex::wrangler {
struct WranglerConfig;
} // namespace tolvex::wrangler

namespace tolvex::bindings {

// The binding of a query's `binding_name` in the configuration.
const wrangler::D1Binding* lookup_d1_binding(const wrangler::WranglerConfig& config, std::string_view name);
const wrangler::DurableObjectBinding* lookup_do_binding(const wrangler::WranglerConfig& config,
                                                        std::string_view name);
const wrangler::WorkflowBinding* lookup_workflow_binding(const wrangler::WranglerConfig& config,
                                                         std::string_view name);

// The directories whose changes a file-watched feed follows, below the
// project's state root.
std::vector<std::filesystem::path> query_watch_paths(const std::filesystem::path& project,
                                                     const wrangler::WranglerConfig& config,
                                                     const BindingDataQuery& query);

// The snapshot data of a file-watched query ({"kind", fields...}). A
// binding the configuration does not list is NoLocalData naming it; state
// not written yet is an empty snapshot of the kind. Blocks.
Result<json::OrderedValue, BindingsError> query_snapshot_blocking(const std::filesystem::path& project,
                                                                 const wrangler::WranglerConfig& config,
                                                                 const BindingDataQuery& query);

// The same on the blocking pool; an exception of the read is IoError
// "subscription query panic: {}".
rt::Awaitable<Result<json::OrderedValue, BindingsError>> query_snapshot(
    rt::BlockingPool& pool, std::filesystem::path project, std::shared_ptr<const wrangler::WranglerConfig> config,
    BindingDataQuery query);

// The projects whose deliveries a queue_deliveries feed shows: the
// subscribed one first, then the queue's consumers, without repeats.
std::vector<Uuid> store_sources(const Uuid& project, const BindingDataQuery& query, const SubscriptionDeps& deps);

enum class FeedGate { Live, WorkerStopped, NotRecording };
FeedGate feed_gate(std::string_view project_id, const std::vector<Uuid>& sources, const SubscriptionDeps& deps);

// Starts each new feed as a task on `ex`, reading on `pool`, timed by `clock`.
FeedStarter live_feed_starter(rt::Executor ex, rt::BlockingPool& pool, const rt::Clock& clock);

} // namespace tolvex::bindings
