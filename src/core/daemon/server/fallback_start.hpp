#pragma once

// Starting the fallback server with the daemon server: bound on 127.0.0.1 at
// a port the system picks, with a token minted for this run, which the
// reverse proxy is given together with the port.

#include "core/daemon/server/shared.hpp"
#include "core/runtime/executor.hpp"

namespace tolvex::daemon {

// Binds, logs the port, hands token and port to the reverse proxy (when the
// daemon has one) and spawns the server, which ends with the shutdown
// broadcast. A failed bind is logged at Warn and leaves the daemon without a
// fallback server.
rt::Awaitable<void> start_fallback_server(SharedApp app, ShutdownReceiver shutdown, DaemonLogSender log);

} // namespace tolvex::daemon
