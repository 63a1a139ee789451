#pragma once

// The JSON-RPC error with which the daemon answers a request that ended in a
// unit failure.

#include "core/daemon/protocol.hpp"
#include "core/units/failure.hpp"

#include <filesystem>

namespace tolvex::daemon {

// code = failure.kind.rpc_code(), message = user_message, data = the envelope
// {"daemon_log_path", "failure"} as a generic value (sorted keys), or null
// when the log path is not UTF-8 text.
RpcError rpc_error_for_failure(const units::UnitFailure& failure,
                               const std::filesystem::path& daemon_log_path);

} // namespace tolvex::daemon
