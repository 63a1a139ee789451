#pragma once

// Turning a handler's outcome into its one response. Every response built
// here has jsonrpc "2.0" and exactly one of result and error.

#include "core/app/errors.hpp"
#include "core/daemon/protocol.hpp"
#include "core/units/failure.hpp"

#include <cstdint>
#include <filesystem>

namespace tolvex::daemon {

// The error response of a unit failure: the failure kind's code, its user
// message, and `data` = {"failure", "daemon_log_path"} (null when the
// envelope cannot be written; never omitted).
RpcResponse unit_failure_response(std::uint64_t id, const units::UnitFailure& failure,
                                  const std::filesystem::path& daemon_log_path);

// The error response of an application error: its code (-32050 not found or
// unsupported framework, -32051 already running, -32052 not running or not
// shared, -32000 otherwise) and its display text, no data. A UnitFailure
// goes through unit_failure_response, so its record stays in `data`.
RpcResponse app_error_response(std::uint64_t id, const app::AppError& error,
                               const std::filesystem::path& daemon_log_path);

// `response` answering request `id` (the parameter helpers build theirs
// with id 0).
RpcResponse with_request_id(RpcResponse response, std::uint64_t id);

} // namespace tolvex::daemon
