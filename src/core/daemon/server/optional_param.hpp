#pragma once

// Reading an optional member of a request's params as a value of any type
// that has a JSON reader. Kept apart from params.hpp: it needs the JSON
// layer itself.

#include "core/base/json.hpp"
#include "core/daemon/server/params.hpp"

#include <optional>
#include <string_view>
#include <utility>

namespace tolvex::daemon {

// Absent or null: none. Otherwise the member read as T; a member that does
// not read gives "{method}: {key} is malformed: {reader's message} ({hint})"
// (-32602, id 0 like every params helper).
template <class T>
Result<std::optional<T>, RpcResponse> extract_optional_param(const json::Value& params, std::string_view method,
                                                             std::string_view key, std::string_view hint) {
    const json::Value* member = optional_member(params, key);
    if (member == nullptr) {
        return std::optional<T>();
    }
    auto decoded = json::read<T>(*member);
    if (!decoded) {
        return Err(malformed_param(method, key, decoded.error().display(), hint));
    }
    return std::optional<T>(std::move(*decoded));
}

} // namespace tolvex::daemon
