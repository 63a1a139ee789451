#pragma once

// The handler rows that stop running projects, start the projects marked for
// automatic start, read or end a project's public share, and bring the whole
// development environment up or down with a report of every step.

#include "core/daemon/server/handlers.hpp"

namespace tolvex::daemon::handlers::projects {

// Stops the project's dev server (param `id`) and tells the unit registry
// that its unit stopped. Null; -32052 "project not running: {id}" (also for
// an unknown id).
rt::Awaitable<RpcResponse> stop_project(HandlerContext ctx);

// Stops every running project (a failure does not stop the others and is
// not answered), tells the unit registry each stopped, then stops the
// reverse proxy and the DNS resolver, 5 seconds each. The application lock
// is held throughout. Null, or -32000 with the proxy's (else the DNS's)
// error.
rt::Awaitable<RpcResponse> stop_all(HandlerContext ctx);

// Starts, one after the other, the registered projects whose `auto_start`
// is on and that do not run, each through the project-start pipeline
// without progress. Always an array of {error, id, success}, in registry
// order.
rt::Awaitable<RpcResponse> start_auto(HandlerContext ctx);

// {sharing, url}: sharing while the running project has a share in any
// phase; the public URL once one is known. Never fails after reading `id`.
rt::Awaitable<RpcResponse> share_status(HandlerContext ctx);

// Forgets the project's share units (each reported stopped, deleted from
// the registry, its directory removed), then takes the share off the
// running project and stops its tunnel; the project keeps running. Null;
// -32052 "project not running: {id}" or "project not shared: {id}".
rt::Awaitable<RpcResponse> stop_share(HandlerContext ctx);

} // namespace tolvex::daemon::handlers::projects

namespace tolvex::daemon::handlers::lifecycle {

// The UpReport: the "System helper" step, then (when it is ok) the DNS
// resolver and the reverse proxy started through the unit registry, then,
// unless a step failed, the automatic starts. Never an error response.
rt::Awaitable<RpcResponse> up(HandlerContext ctx);

// The DownReport: every project stopped and the proxy and DNS released (as
// stop_all), then the reverse proxy and the DNS resolver units stopped
// through the unit registry, in that order. Never an error response.
rt::Awaitable<RpcResponse> down(HandlerContext ctx);

} // namespace tolvex::daemon::handlers::lifecycle
