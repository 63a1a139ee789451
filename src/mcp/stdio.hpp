#pragma once

// The MCP session: newline-delimited JSON-RPC 2.0, one message per line, on
// standard input and output. The server offers tools only: `initialize`,
// `ping`, `tools/list` and `tools/call`; notifications from the client are
// taken and ignored. Standard output carries protocol lines and nothing
// else.
//
// Every request is answered and the session serves on: a line that is not
// JSON, a request of an unknown method, a call of an unknown tool, a tool
// that fails or throws, and a request other than `ping` before `initialize`
// each get their error response. Tool calls run concurrently, each answered
// when it ends. A line longer than the daemon's bound on a request line is
// answered -32600 and ends the session (what follows it cannot be framed).
// Reads and writes block threads of the session's own, so a paused client
// loses no answer, even when input and output are one socket or terminal.

#include "core/base/error.hpp"
#include "core/base/json.hpp"
#include "core/base/result.hpp"
#include "core/runtime/executor.hpp"
#include "mcp/server.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace tolvex::mcp {

inline constexpr std::int32_t kParseError = -32700;
inline constexpr std::int32_t kInvalidRequest = -32600;
inline constexpr std::int32_t kMethodNotFound = -32601;

class Session {
public:
    explicit Session(const TolvexMcp& server) : server_(server) {}

    // What one input line asks for.
    struct Step {
        // An answer to write now (a response line without its line feed).
        std::optional<std::string> reply;
        // A `tools/call` to run; its response line is what it yields.
        std::function<rt::Awaitable<std::string>()> call;
    };

    // One line of input.
    Step accept(std::string_view line);

    bool initialized() const noexcept { return initialized_; }

private:
    const TolvexMcp& server_;
    bool initialized_ = false;
};

// A JSON-RPC error response line.
std::string error_line(const json::Value& id, std::int32_t code, std::string message,
                       std::optional<json::Value> data = std::nullopt);

// Serves one session on file descriptors `in` and `out` until the client
// closes `in` (or `out`) and every call in flight has been answered. Fails
// only on a line over the bound.
rt::Awaitable<Result<void, AnyError>> serve(const TolvexMcp& server, int in, int out);

// `tolvex mcp`: the server for `data_dir` on standard input and output.
rt::Awaitable<Result<void, AnyError>> run_stdio(std::filesystem::path data_dir);

} // namespace tolvex::mcp
