#pragma once

// The methods the daemon's request loop serves itself, by exact name: those
// that need the connection rather than one answer (the subscriptions, which
// take the connection over). The loop looks a method up here before the
// handler table (handlers.hpp).

#include "core/daemon/server/connection.hpp"

namespace tolvex::daemon {

const InlineMethods& daemon_inline_methods();

} // namespace tolvex::daemon
