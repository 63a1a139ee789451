#pragma once

// The handler rows about the shared infrastructure (DNS resolver and reverse
// proxy) as a whole.

#include "core/daemon/server/handlers.hpp"

namespace tolvex::daemon::handlers::infra {

// The state of both components, never failing: the application lock is held
// only for a read that never waits (a DNS manager busy elsewhere reads as
// "Stopped"), and the proxy actor is asked afterwards.
rt::Awaitable<RpcResponse> infrastructure_state(HandlerContext ctx);

// Stops the reverse proxy, then DNS (5 s each), with the application object
// locked throughout; null, or error -32000 with the application error's text.
rt::Awaitable<RpcResponse> release_global_resources(HandlerContext ctx);

} // namespace tolvex::daemon::handlers::infra
