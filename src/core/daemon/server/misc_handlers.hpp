#pragma once

// The handler rows about the daemon itself. None touches the application
// object's state; check_update only reads where the manifest comes from.

#include "core/daemon/server/handlers.hpp"

namespace tolvex::daemon::handlers::misc {

// Null at once.
rt::Awaitable<RpcResponse> ping(HandlerContext ctx);

// {protocol_version, daemon_version, pid}.
rt::Awaitable<RpcResponse> server_info(HandlerContext ctx);

// Null at once; the request loop stops the daemon once this answer is
// written, so the client always reads it first.
rt::Awaitable<RpcResponse> shutdown(HandlerContext ctx);

// The verified release manifest {artifacts, expires_at, latest_version,
// schema_version}, fetched afresh. Any failure of fetching, verifying or
// reading it is a NetworkFailure unit failure for the manifest's URL,
// carrying the HTTP status when the host answered with an error status.
rt::Awaitable<RpcResponse> check_update(HandlerContext ctx);

} // namespace tolvex::daemon::handlers::misc
