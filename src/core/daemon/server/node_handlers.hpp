#pragma once

// The handler rows about the installed Node.js runtimes and the releases
// that can be installed. Network and disk work runs on the blocking pool
// without the application lock, except the listing and the removal, which
// hold it while they read or delete on disk.

#include "core/daemon/server/handlers.hpp"

namespace tolvex::daemon::handlers::nodes {

rt::Awaitable<RpcResponse> list_installed_nodes(HandlerContext ctx);
rt::Awaitable<RpcResponse> list_installed_nodes_with_backfill(HandlerContext ctx);
rt::Awaitable<RpcResponse> list_available_nodes(HandlerContext ctx);
rt::Awaitable<RpcResponse> list_available_lts_nodes(HandlerContext ctx);
rt::Awaitable<RpcResponse> fetch_node_eol_dates(HandlerContext ctx);
rt::Awaitable<RpcResponse> node_release_installed_size(HandlerContext ctx);
rt::Awaitable<RpcResponse> node_disk_usage(HandlerContext ctx);
rt::Awaitable<RpcResponse> remove_node(HandlerContext ctx);

} // namespace tolvex::daemon::handlers::nodes
