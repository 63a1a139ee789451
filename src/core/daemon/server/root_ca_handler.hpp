#pragma once

// The handler row that exports the reverse proxy's local root certificate.

#include "core/daemon/server/handlers.hpp"

namespace tolvex::daemon::handlers::infra {

// Fetches the root from Caddy's admin API (20 attempts, 250 ms apart),
// writes it to <data>/caddy/root-ca.crt and, unless params.reconcile is
// false, has the helper reconcile the system store's copy (a refusal is only
// logged). Null, or -32000 with "infrastructure not available: caddy binary
// not found" / "... proxy actor unavailable", the last fetch error's text,
// or "IO error: {}". The application lock is held only up to the snapshot.
rt::Awaitable<RpcResponse> export_root_ca_certificate(HandlerContext ctx);

} // namespace tolvex::daemon::handlers::infra
