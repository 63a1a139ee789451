#pragma once

// Reading a request's parameters. A helper reads `params` by key (on a value
// that is no object every key counts as absent) and gives either the value or
// a complete -32602 error response. The helpers do not know the request id:
// their responses carry id 0, and the caller sets the request's id before
// answering.

#include "core/base/json_fwd.hpp"
#include "core/base/result.hpp"
#include "core/base/uuid.hpp"
#include "core/daemon/protocol.hpp"

#include <filesystem>
#include <optional>
#include <string_view>

namespace tolvex::daemon {

// A string member holding a UUID in any standard text form. "missing param:
// {key}" when absent, null or no string; "invalid UUID for {key}: {why}"
// when it does not parse.
Result<Uuid, RpcResponse> extract_uuid(const json::Value& params, std::string_view key);

// extract_uuid of "unit_id", except that a text that does not parse gives
// "invalid unit_id: {the text sent}".
Result<Uuid, RpcResponse> parse_unit_id(const json::Value& params);

// Any string member, the empty one included. "missing param: {key}" when
// absent, null or no string.
Result<std::string, RpcResponse> extract_string(const json::Value& params, std::string_view key);

// A string member naming a file system path, which must be absolute: a
// relative one would be taken from the daemon's working directory, which is
// no client's (and stored so, it would mean another directory at each
// start). "missing param: {key}" as extract_string; "{key} must be an
// absolute path, got \"{text}\"" otherwise.
Result<std::filesystem::path, RpcResponse> extract_absolute_path(const json::Value& params, std::string_view key);

// Absent or null: none. A string holding a UUID (any of its text forms): that
// UUID. Anything else: "{method}: {key} must be a uuid string ({hint})".
Result<std::optional<Uuid>, RpcResponse> extract_optional_uuid(const json::Value& params, std::string_view method,
                                                               std::string_view key, std::string_view hint);

// The member `key` when present and not null; none otherwise (and on params
// that are no object).
const json::Value* optional_member(const json::Value& params, std::string_view key);

// The -32602 answer to an optional member that does not read as its type:
// "{method}: {key} is malformed: {why} ({hint})". extract_optional_param
// (optional_param.hpp) gives it.
RpcResponse malformed_param(std::string_view method, std::string_view key, std::string_view why,
                            std::string_view hint);

} // namespace tolvex::daemon
