/*
 * Maps unit failures and application errors to JSON-RPC error responses, the application path
 * handing over to the unit path when the error wraps a unit failure.
 */
#include "core/daemon/server/response.hpp"

#include "core/daemon/failure_reply.hpp"

namespace tolvex::daemon {

RpcResponse unit_failure_response(std::uint64_t id, const units::UnitFailure& failure,
                                  const std::filesystem::path& daemon_log_path) {
    // Code 0 and the empty message are placeholders; the next assignment replaces the whole error,
    // keeping the id.
    RpcResponse response = RpcResponse::error_response(id, 0, {});
    response.error = rpc_error_for_failure(failure, daemon_log_path);
    return response;
}

RpcResponse app_error_response(std::uint64_t id, const app::AppError& error,
                               const std::filesystem::path& daemon_log_path) {
    if (const auto* failure = error.failure()) {
        return unit_failure_response(id, *failure, daemon_log_path);
    }
    // Empty when the error has no code of its own; the generic one then applies.
    auto code = error.rpc_error_code();
    return RpcResponse::error_response(id, code ? *code : kCodeGeneric, error.display());
}

RpcResponse with_request_id(RpcResponse response, std::uint64_t id) {
    response.id = id;
    return response;
}

} // namespace tolvex::daemon
