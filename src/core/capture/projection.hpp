#pragma once

// The log projection: browser console output and uncaught errors, as the
// capture store keeps them, also become ordinary log entries of their
// project (origin Browser), so that they show up in its log stream and log
// files beside the dev server's own output.

#include "core/capture/event.hpp"
#include "core/capture/store.hpp"
#include "core/logs/types.hpp"
#include "core/runtime/channel.hpp"
#include "core/runtime/executor.hpp"

#include <optional>

namespace tolvex::capture {

// The entry for one stored event, or none:
//   - only origin BrowserConsole is projected;
//   - ConsoleMessage: the payload's string "message" (no entry when it is
//     missing or not a string), level from the string "level": "error" ->
//     Error, "warn" -> Warn, "debug" -> Debug (exact spelling), else Info;
//   - Error: the string "message", or the text "error", at level Error;
//   - any other kind gives none.
// The entry has a fresh v7 id, the current time (not the event's), the
// event's project id, no project name, stream Stdout, no context, repeat
// count or framework.
std::optional<logs::LogEntry> project(const BrowserNetworkEvent& event);

// Subscribes to `store`'s broadcast now and starts the projection task on
// `executor`: each projected entry is offered to `log_tx` without waiting
// (dropped when the queue is full or closed); missed events after a lag are
// skipped; the task ends when the broadcast closes. The returned handle may
// be dropped (the task then runs detached) or used to abort it.
rt::JoinHandle<void> spawn_log_projection(const rt::Executor& executor, const EventStoreHandle& store,
                                          rt::Sender<logs::LogEntry> log_tx);

} // namespace tolvex::capture
