#include "core/daemon/server/params.hpp"

#include "core/base/json.hpp"

#include <string>

namespace tolvex::daemon {

Result<std::optional<Uuid>, RpcResponse> extract_optional_uuid(const json::Value& params, std::string_view method,
                                                               std::string_view key, std::string_view hint) {
    if (!params.is_object()) {
        return std::optional<Uuid>();
    }
    auto found = params.find(key);
    if (found == params.end() || found->is_null()) {
        return std::optional<Uuid>();
    }
    if (found->is_string()) {
        if (auto parsed = Uuid::parse(found->get_ref<const std::string&>())) {
            return std::optional<Uuid>(*parsed);
        }
    }
    return Err(RpcResponse::error_response(0, kCodeInvalidParams,
                                           std::string(method) + ": " + std::string(key) + " must be a uuid string (" +
                                               std::string(hint) + ")"));
}

} // namespace tolvex::daemon
