#pragma once

// The handler row that replaces one project's settings whole.

#include "core/daemon/server/handlers.hpp"

namespace tolvex::daemon::handlers::projects {

// Params `id` and `settings` (the complete settings document as
// projects.json stores it). The stored icon and last run stay; outside a
// localhost mode the stored localhost port stays, inside one the requested,
// else the stored, else a free port of the pool is kept; an absent
// `serve_proxy_route` keeps the stored value. A changed subdomain, address
// mode or localhost port is checked against the other projects, and a newly
// requested localhost port against the programs listening on the machine,
// before anything is stored. Then the registry is saved, a running
// project's capture switches are replaced, the routes rebuilt when the
// address changed, and the project unit's edges on service units made to
// match its linked services. The application lock is held throughout.
//
// Null; -32602 "invalid settings: {}"; the unit-failure response of a taken
// subdomain or port or a port below 1024; -32000 "process error: {}" when no
// port is free, "project error: {}" for an unknown id or a failed save,
// "unit registry snapshot: {}"; -32050 when the project went away after
// saving.
rt::Awaitable<RpcResponse> update_project_settings(HandlerContext ctx);

} // namespace tolvex::daemon::handlers::projects
