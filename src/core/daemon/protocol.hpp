#pragma once

// The JSON-RPC records of the daemon socket.
//
// Only the error object is here so far: unit failures are turned into it
// (units/failure.hpp, rpc_error_for_failure).

#include "core/base/json.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace tolvex::daemon {

// The error object of a response: {"code", "message", "data"}, where "data"
// is written only when present.
struct RpcError {
    std::int32_t code = 0;
    std::string message;
    // Structured detail; for a unit failure the failure record and the
    // daemon's log path.
    std::optional<json::Value> data;

    friend bool operator==(const RpcError&, const RpcError&) = default;
};

} // namespace tolvex::daemon
