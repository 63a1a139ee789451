#pragma once

// The handler rows about the app-wide settings document, the dev-server
// frameworks and the corporate root certificates.

#include "core/daemon/server/handlers.hpp"

namespace tolvex::daemon::handlers::settings {

// The settings document.
rt::Awaitable<RpcResponse> get_settings(HandlerContext ctx);

// Replaces the whole document (param `settings`) and saves config.json; a
// changed top-level domain, HTTPS switch or corporate-root detection takes
// effect at once. The application lock is held throughout, so no other
// handler sees the new settings before their effects were requested. Null;
// -32602 "invalid settings: {}"; -32000 "settings error: {}" for an invalid
// TLD (nothing changed) or a failed save (the new settings stay in memory,
// nothing further is applied).
rt::Awaitable<RpcResponse> update_settings(HandlerContext ctx);

// [{default_port, display_name, id}] in recognition order.
rt::Awaitable<RpcResponse> list_frameworks(HandlerContext ctx);

// {detected_count, subjects} of the corporate roots in use.
rt::Awaitable<RpcResponse> corporate_ca_status(HandlerContext ctx);

// Detects the corporate roots again (or, with detection off, drops them and
// their bundle), then answers as corporate_ca_status.
rt::Awaitable<RpcResponse> rescan_corporate_cas(HandlerContext ctx);

} // namespace tolvex::daemon::handlers::settings
