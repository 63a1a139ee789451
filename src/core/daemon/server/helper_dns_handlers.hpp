#pragma once

// The handler rows about the privileged helper and the DNS resolver's
// self-test.

#include "core/daemon/server/handlers.hpp"

namespace tolvex::daemon::handlers::helper_dns {

// params {"status": "NotRegistered" | "Enabled" | "RequiresApproval" |
// "NotFound"}: stores the registration status, then evaluates the "System
// helper" unit at once; null. A status of another name: -32602.
rt::Awaitable<RpcResponse> push_helper_status(HandlerContext ctx);

// The helper diagnostics record (the previous probe's once one ran).
rt::Awaitable<RpcResponse> helper_diagnostics(HandlerContext ctx);

// params {"hostname"}: the self-test against dnsmasq on 127.0.0.1 at the DNS
// unit's port (5354 without a DNS manager).
rt::Awaitable<RpcResponse> dns_test_resolve(HandlerContext ctx);

} // namespace tolvex::daemon::handlers::helper_dns
