#pragma once

// The handler rows about the captured traffic and browser events of a
// project: a page of its history, one event, emptying it, and mapping a
// captured stack frame back to its source. The application lock is held
// only to clone the handles they need.

#include "core/daemon/server/handlers.hpp"

namespace tolvex::daemon::handlers::network {

// Newest first; filters `origins`, `kinds`, `tab_id`, `search`,
// `before_seq`, and `limit` (1..1000, 200 by default) from the params
// object. A filter of the wrong form is refused -32602 naming its key.
rt::Awaitable<RpcResponse> query_network_events(HandlerContext ctx);
// The event, or null.
rt::Awaitable<RpcResponse> get_network_event(HandlerContext ctx);
// How many events were removed.
rt::Awaitable<RpcResponse> clear_network_events(HandlerContext ctx);
// The source position behind `file` (a script's path or URL), `line` and
// `column` (1-based; 0, absent or not a non-negative integer read as 1),
// through the source map the running project's dev server serves; null when
// the project is not running or no map maps the position.
rt::Awaitable<RpcResponse> resolve_source_frame(HandlerContext ctx);

} // namespace tolvex::daemon::handlers::network
