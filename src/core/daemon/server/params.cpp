#include "core/daemon/server/params.hpp"

#include "core/base/json.hpp"

#include <string>

namespace tolvex::daemon {

namespace {

RpcResponse missing_param(std::string_view key) {
    return RpcResponse::error_response(0, kCodeInvalidParams, "missing param: " + std::string(key));
}

// The member `key` when it is a string.
const std::string* string_member(const json::Value& params, std::string_view key) {
    if (!params.is_object()) {
        return nullptr;
    }
    auto found = params.find(key);
    if (found == params.end() || !found->is_string()) {
        return nullptr;
    }
    return &found->get_ref<const std::string&>();
}

} // namespace

Result<Uuid, RpcResponse> extract_uuid(const json::Value& params, std::string_view key) {
    const std::string* text = string_member(params, key);
    if (text == nullptr) {
        return Err(missing_param(key));
    }
    auto parsed = Uuid::parse(*text);
    if (!parsed) {
        return Err(RpcResponse::error_response(
            0, kCodeInvalidParams, "invalid UUID for " + std::string(key) + ": " + parsed.error().display()));
    }
    return *parsed;
}

Result<Uuid, RpcResponse> parse_unit_id(const json::Value& params) {
    const std::string* text = string_member(params, "unit_id");
    if (text == nullptr) {
        return Err(missing_param("unit_id"));
    }
    auto parsed = Uuid::parse(*text);
    if (!parsed) {
        return Err(RpcResponse::error_response(0, kCodeInvalidParams, "invalid unit_id: " + *text));
    }
    return *parsed;
}

Result<std::string, RpcResponse> extract_string(const json::Value& params, std::string_view key) {
    const std::string* text = string_member(params, key);
    if (text == nullptr) {
        return Err(missing_param(key));
    }
    return *text;
}

Result<std::filesystem::path, RpcResponse> extract_absolute_path(const json::Value& params, std::string_view key) {
    const std::string* text = string_member(params, key);
    if (text == nullptr) {
        return Err(missing_param(key));
    }
    std::filesystem::path path(*text);
    if (!path.is_absolute()) {
        return Err(RpcResponse::error_response(
            0, kCodeInvalidParams, std::string(key) + " must be an absolute path, got " + json::to_compact(json::Value(*text))));
    }
    return path;
}

Result<std::optional<Uuid>, RpcResponse> extract_optional_uuid(const json::Value& params, std::string_view method,
                                                               std::string_view key, std::string_view hint) {
    const json::Value* member = optional_member(params, key);
    if (member == nullptr) {
        return std::optional<Uuid>();
    }
    if (member->is_string()) {
        if (auto parsed = Uuid::parse(member->get_ref<const std::string&>())) {
            return std::optional<Uuid>(*parsed);
        }
    }
    return Err(RpcResponse::error_response(0, kCodeInvalidParams,
                                           std::string(method) + ": " + std::string(key) + " must be a uuid string (" +
                                               std::string(hint) + ")"));
}

const json::Value* optional_member(const json::Value& params, std::string_view key) {
    if (!params.is_object()) {
        return nullptr;
    }
    auto found = params.find(key);
    if (found == params.end() || found->is_null()) {
        return nullptr;
    }
    return &*found;
}

RpcResponse malformed_param(std::string_view method, std::string_view key, std::string_view why,
                            std::string_view hint) {
    return RpcResponse::error_response(0, kCodeInvalidParams,
                                       std::string(method) + ": " + std::string(key) + " is malformed: " +
                                           std::string(why) + " (" + std::string(hint) + ")");
}

} // namespace tolvex::daemon
