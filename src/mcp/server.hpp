#pragma once

// The MCP server's tools: each is a thin bridge that opens its own
// connection to the daemon (starting it when none runs), sends one request
// (two when a project or unit is looked up first) and hands the daemon's
// answer back as JSON text. The server keeps no state between calls, so a
// daemon restarted between two calls is always seen at once.
//
// The JSON-RPC session on standard input and output is stdio.hpp.

#include "core/base/json.hpp"
#include "core/base/result.hpp"
#include "core/daemon/client.hpp"
#include "core/daemon/listing.hpp"
#include "core/runtime/executor.hpp"
#include "core/units/selector.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvex::mcp {

inline constexpr std::int32_t kInvalidParams = -32602;
inline constexpr std::int32_t kInternalError = -32603;

// An error answered to `tools/call`: JSON-RPC code, message and, for
// ambiguous selectors only, {"candidates": [...]}.
struct McpError {
    std::int32_t code = kInternalError;
    std::string message;
    std::optional<json::Value> data;

    static McpError invalid_params(std::string message) { return {kInvalidParams, std::move(message), {}}; }
    static McpError internal(std::string message) { return {kInternalError, std::move(message), {}}; }

    friend bool operator==(const McpError&, const McpError&) = default;
};

// A successful tool result: one text item holding the rendered JSON.
struct ToolResult {
    std::string text;
    friend bool operator==(const ToolResult&, const ToolResult&) = default;
};

// {"content":[{"type":"text","text":...}],"isError":false}
json::Value to_wire(const ToolResult& result);

using ToolOutcome = Result<ToolResult, McpError>;

// The value pretty-printed (two-space indentation, keys in byte order);
// null is "null".
ToolOutcome json_result(const json::Value& value);

// The user-facing text of every daemon-client failure.
McpError map_client_error(const daemon::ClientError& error);

// A selector's name part as a lower-case hyphenated UUID when it is one and
// the selector has no kind word (or, for projects, the word `project`).
std::optional<std::string> project_uuid_fast_path(const units::UnitSelector& selector);
std::optional<std::string> unit_uuid_fast_path(const units::UnitSelector& selector);

class TolvexMcp;

// One registered tool. `input_schema` is shared by the tools of one
// parameter record.
struct Tool {
    using Handler = std::function<rt::Awaitable<ToolOutcome>(const TolvexMcp&, json::Value arguments)>;
    std::string name;
    std::string description;
    json::Value input_schema;
    Handler handler;
};

class TolvexMcp {
public:
    // Contacts nothing. `options` are the waits of reaching a daemon (tests
    // shorten them).
    explicit TolvexMcp(std::filesystem::path data_dir, daemon::ClientOptions options = {});
    // A server offering `tools` instead of the catalogue (tests of the
    // session's own handling of tools).
    TolvexMcp(std::filesystem::path data_dir, daemon::ClientOptions options, std::vector<Tool> tools);

    const std::filesystem::path& data_dir() const noexcept { return data_dir_; }

    // The catalogue in registration order, built afresh.
    static std::vector<Tool> tool_router();
    // (name, description) of every tool, in byte order of name.
    static std::vector<std::pair<std::string, std::string>> registered_tools();

    // The registered tool of exactly that name.
    const Tool* get_tool(std::string_view name) const;
    // The tools sorted by name (the listing order).
    const std::vector<Tool>& tools() const noexcept { return tools_; }

    // The `initialize` result for a client asking for `requested` revision.
    static json::Value get_info(const std::optional<std::string>& requested);

    // A fresh connection for one tool call: connect or start the daemon,
    // probe its protocol (never restarting it), then a new connection.
    rt::Awaitable<Result<daemon::DaemonClient, daemon::ClientError>> connect() const;

    rt::Awaitable<Result<json::Value, McpError>> call_rpc_value(std::string method, json::Value params) const;
    rt::Awaitable<ToolOutcome> call_rpc(std::string method, json::Value params) const;
    // Progress notifications are consumed and dropped; the final result is
    // rendered.
    rt::Awaitable<ToolOutcome> call_streaming_rpc(std::string method, json::Value params) const;

    // The project `selector` names, as its id text. `exact_only` turns off
    // name-prefix matching.
    static rt::Awaitable<Result<std::string, McpError>> resolve_project_id_with(daemon::DaemonClient& client,
                                                                               std::string selector,
                                                                               bool exact_only);
    static rt::Awaitable<Result<std::string, McpError>> resolve_unit_id(daemon::DaemonClient& client,
                                                                       std::string selector);

    // Connect, resolve the project on that connection, set params.id, send.
    rt::Awaitable<ToolOutcome> call_rpc_for_project_with(std::string method, json::Value params,
                                                         std::string selector, bool exact_only) const;
    rt::Awaitable<ToolOutcome> call_rpc_for_project(std::string method, json::Value params,
                                                    std::string selector) const;
    rt::Awaitable<ToolOutcome> call_streaming_rpc_for_project(std::string method, json::Value params,
                                                              std::string selector) const;

    // The tools whose handlers do more than forward.
    rt::Awaitable<ToolOutcome> project_for_path(std::string path) const;
    // Every project's record, or the one `selector` names, each with its
    // "status" (the state word `status --json` gives its unit) and "port"
    // (its dev server's while one runs, else null).
    rt::Awaitable<ToolOutcome> project_list() const;
    rt::Awaitable<ToolOutcome> project_info(std::string selector) const;
    // The stop, answered by the project's record as project_info gives it.
    rt::Awaitable<ToolOutcome> stop_project(std::string selector) const;
    rt::Awaitable<ToolOutcome> logs(std::optional<std::string> unit, std::optional<std::string> search,
                                    std::optional<std::uint32_t> limit) const;

private:
    rt::Awaitable<ToolOutcome> call_for_project(std::string method, json::Value params, std::string selector,
                                                bool exact_only, bool streaming) const;

    std::filesystem::path data_dir_;
    daemon::ClientOptions options_;
    std::vector<Tool> tools_;
};

// Each project record of `projects` (the daemon's project list) with its
// "status" and "port" from its unit's row in `units` ("unknown" and null
// without one).
json::Value projects_with_state(json::Value projects, std::span<const daemon::ListedUnit> units);

// The member of the daemon's project list whose `path` holds `path` most
// deeply (compared component by component), or null.
json::Value project_containing(const json::Value& projects, const std::filesystem::path& path);

// A path as the client wrote it, a relative one taken from this server's
// working directory (the assistant's own project, as a command run there
// takes it; the daemon's directory is no client's), dots resolved.
std::filesystem::path client_path(const std::string& text);

// client_path through its symbolic links as far as they exist: the form a
// project is registered under.
std::filesystem::path client_real_path(const std::string& text);

// The logs tool's filters object: {"max_entries": limit} with a limit and no
// search, else {}.
json::Value logs_filters(const std::optional<std::string>& search, std::optional<std::uint32_t> limit);
// A query's answer filtered by `search` (case-insensitive, on `message`)
// and trimmed to the `limit` newest entries; anything but an array unchanged.
json::Value filter_log_entries(json::Value entries, const std::optional<std::string>& search,
                               std::optional<std::uint32_t> limit);

} // namespace tolvex::mcp
