#include "core/daemon/failure_reply.hpp"

#include "core/base/json.hpp"
#include "core/base/utf8.hpp"

namespace tolvex::daemon {

RpcError rpc_error_for_failure(const units::UnitFailure& failure,
                               const std::filesystem::path& daemon_log_path) {
    RpcError error;
    error.code = failure.kind.rpc_code();
    error.message = failure.user_message;
    // A path that is not UTF-8 cannot be a JSON string: the error then
    // carries no envelope, but keeps its code and message.
    if (is_valid_utf8(daemon_log_path.native())) {
        error.data = to_json<json::Value>(units::WireFailureEnvelope{failure, daemon_log_path});
    } else {
        error.data = json::Value(nullptr);
    }
    return error;
}

} // namespace tolvex::daemon
