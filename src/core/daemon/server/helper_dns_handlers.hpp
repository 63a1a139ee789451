#pragma once

// The handler rows about the DNS resolver, the privileged helper and the
// captured login-shell environment. Each holds the application lock only to
// clone what it needs (push_helper_status also to publish the status) and
// awaits DNS, helper and capture work without it.

#include "core/daemon/server/handlers.hpp"

namespace tolvex::daemon::handlers::helper_dns {

// params {"status": "NotRegistered" | "Enabled" | "RequiresApproval" |
// "NotFound"}: publishes the registration status (watchers wake only when
// it changed), then evaluates the "System helper" unit at once; null.
// -32602 "missing or non-string `status` param", or "unknown helper status
// {quoted text}" for any other name, before anything changes.
rt::Awaitable<RpcResponse> push_helper_status(HandlerContext ctx);

// The helper diagnostics record: the previous probe's (refreshed in the
// background) once one ran, else a probe's now. Never fails.
rt::Awaitable<RpcResponse> helper_diagnostics(HandlerContext ctx);

// The DNS manager's diagnostics record, read under its lock; -32000 "DNS
// manager not available" without one.
rt::Awaitable<RpcResponse> dns_diagnostics(HandlerContext ctx);

// params {"hostname"}: the self-test of the trimmed name against dnsmasq on
// 127.0.0.1 at the DNS manager's port. -32602 "missing or empty `hostname`
// param" first, then -32000 "DNS manager not available". A failed lookup is
// no error: the record carries it.
rt::Awaitable<RpcResponse> dns_test_resolve(HandlerContext ctx);

// A new login-shell capture (after one already running), then the
// environment diagnostics; a failed capture shows as degraded.
rt::Awaitable<RpcResponse> environment_refresh(HandlerContext ctx);

// The environment diagnostics of the current capture; starts none.
rt::Awaitable<RpcResponse> environment_diagnostics(HandlerContext ctx);

} // namespace tolvex::daemon::handlers::helper_dns
