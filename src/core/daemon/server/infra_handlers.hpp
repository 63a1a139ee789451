#pragma once

// The handler rows about the shared infrastructure: the reverse proxy (the
// root-certificate export is in root_ca_handler.hpp), the command shims and the machine-wide
// command-line program, and the state and teardown of the DNS resolver and
// the proxy as a whole. Errors are -32000 with the error's own text and no
// data.

#include "core/daemon/server/handlers.hpp"

namespace tolvex::daemon::handlers::infra {

// The state of both components, never failing: the application lock is held
// only for a read that never waits (a DNS manager busy elsewhere reads as
// "Stopped"), and the proxy actor is asked afterwards.
rt::Awaitable<RpcResponse> infrastructure_state(HandlerContext ctx);

// Stops the reverse proxy, then DNS (5 s each), with the application object
// locked throughout; null, or error -32000 with the application error's text.
rt::Awaitable<RpcResponse> release_global_resources(HandlerContext ctx);

// Stops the proxy and DNS, then has the helper remove the resolver file, the
// trusted root certificate and (release builds only) the machine-wide
// program, each step whatever the others gave, the application object locked
// throughout. Never an error: the summary tells each step's outcome.
rt::Awaitable<RpcResponse> uninstall_all(HandlerContext ctx);

// The proxy's routes as clients see them ([] without a proxy or when its
// actor does not answer).
rt::Awaitable<RpcResponse> proxy_routes(HandlerContext ctx);

// Makes the last document Caddy accepted the desired one again:
// {reverted}, false when there is none. The application stays locked
// throughout.
rt::Awaitable<RpcResponse> revert_proxy_to_last_good(HandlerContext ctx);

// The proxy's diagnostics; without an answering actor they describe the
// files on disk only. Never fails.
rt::Awaitable<RpcResponse> proxy_diagnostics(HandlerContext ctx);

// Writes the configuration the actor's routes call for to caddy/config.json
// without sending the proxy anything; {"config_path"}. Locked throughout.
rt::Awaitable<RpcResponse> prepare_proxy_config(HandlerContext ctx);

// Has the helper give the `caddy` directory back to the daemon's user when
// another owns it; null, or the helper's error.
rt::Awaitable<RpcResponse> retry_chown_caddy_data(HandlerContext ctx);

// The shims and shell-profile state of the login shell.
rt::Awaitable<RpcResponse> system_shim_status(HandlerContext ctx);
// Installs the shims and the profile block; the resulting state, or "shim
// error: {}".
rt::Awaitable<RpcResponse> install_system_shims(HandlerContext ctx);
// Removes the shims and the profile block (a profile that cannot be found or
// rewritten is left as it is); null, or "shim error: {}".
rt::Awaitable<RpcResponse> remove_system_shims(HandlerContext ctx);

// Have the helper install (or refresh) and remove the machine-wide program;
// null, or the helper's error. A development build refuses without asking
// the helper.
rt::Awaitable<RpcResponse> reconcile_installed_cli(HandlerContext ctx);
rt::Awaitable<RpcResponse> remove_installed_cli(HandlerContext ctx);

} // namespace tolvex::daemon::handlers::infra
