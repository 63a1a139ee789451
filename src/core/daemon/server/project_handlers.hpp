#pragma once

// The handler rows about the registered projects: listing and describing
// them, registering a directory and unregistering a project, re-reading one
// from disk, scanning a folder for candidates, a project's custom icon, and
// which projects run and how.
//
// Each reads its parameters before it locks the application object. Adding
// and removing hold the lock through the whole change, the unit registry
// requests and the route push included, so no other handler sees a
// half-registered or half-removed project; the others hold it only for
// in-memory work and the small file reads and writes they make.

#include "core/app/wire.hpp"
#include "core/daemon/server/handlers.hpp"

#include <vector>

namespace tolvex::daemon::handlers::project_registry {

// ProjectView records with their display addresses, in registry order; a
// projects.json rewritten by another program is reloaded first.
rt::Awaitable<RpcResponse> list_projects(HandlerContext ctx);

// One ProjectView (param `id`); -32050 "project not found: {id}". Does not
// reload projects.json.
rt::Awaitable<RpcResponse> get_project(HandlerContext ctx);

// Registers the directory `path`: framework, git remote and appearance
// detected, saved to projects.json, its unit registered, routes pushed.
// {"id": new id}; -32000 "project error: {}" for an unrecognised, missing
// or already registered directory (nothing changed) or a failed save (the
// project stays registered in memory); -32000 "unit registry snapshot: {}"
// and "register project unit {id}: {}" when its unit cannot be made.
rt::Awaitable<RpcResponse> add_project(HandlerContext ctx);

// Unregisters the project `id`, stopping it first when it runs: the
// registry is saved before anything of the project is deleted, so a failed
// save puts the record back and deletes nothing (-32000 "project error: IO
// error: {}"). Then the per-project stores are reclaimed, its unit and its
// data directory deleted (failures ignored) and the routes pushed. Answers
// the removed record; -32000 "project error: project not found in
// registry: {id}" for an unknown id.
rt::Awaitable<RpcResponse> remove_project(HandlerContext ctx);

// Re-reads the project from its directory and saves. Null; -32050 for an
// unknown id; -32000 "project error: {}" or "appearance error: {}".
rt::Awaitable<RpcResponse> refresh_project(HandlerContext ctx);

// The direct subdirectories of `dir` a framework recognises, sorted;
// -32000 "project error: {}".
rt::Awaitable<RpcResponse> scan_directory(HandlerContext ctx);

// Stores the image at `path` as the project's icon (params `id`, then
// `path`). Null; -32050; -32000 "appearance error: {}" or "project error:
// {}".
rt::Awaitable<RpcResponse> set_custom_icon(HandlerContext ctx);
// Drops the project's own icon. Null; -32050; -32000 "project error: {}".
rt::Awaitable<RpcResponse> clear_custom_icon(HandlerContext ctx);

// The dev-server state ("Stopped", "Starting", "Running", "Stopping",
// "Errored") of a running project; null when it does not run or is unknown.
rt::Awaitable<RpcResponse> project_state(HandlerContext ctx);
// Whether the project runs (false for an unknown id).
rt::Awaitable<RpcResponse> is_project_running(HandlerContext ctx);
// One RunningProjectInfo per running project; the machine's network address
// is looked up once, and only when some project is served to the network.
rt::Awaitable<RpcResponse> running_projects(HandlerContext ctx);
// Its records, for a caller that holds the application lock.
std::vector<app::RunningProjectInfo> running_project_infos(const app::Tolvex& tolvex);
// Worker name -> whether its project runs, over the Worker projects that
// have a name.
rt::Awaitable<RpcResponse> cloudflare_worker_running_map(HandlerContext ctx);

} // namespace tolvex::daemon::handlers::project_registry
