#pragma once

// The daemon's method table: the unary methods, by exact name.
//
// The request loop (connection.hpp) checks a request, serves the methods it
// serves itself (long-running ones and subscriptions), and looks every other
// method up here. The handler receives a HandlerContext, runs on the
// connection's task and yields exactly one response, whose id is the
// request's; the loop writes it and reads the next line only afterwards.
//
// Each row names the members its method's params may carry; the loop refuses
// a request carrying any other before the handler runs (method_params.hpp).
//
// The table is built once, on first use, from fixed rows, and never changes;
// reading it needs no lock. Its keys are a subset of the method catalogue
// (daemon/daemon.hpp); the families of handlers add their rows here.

#include "core/base/uuid.hpp"
#include "core/daemon/protocol.hpp"
#include "core/daemon/server/method_params.hpp"
#include "core/daemon/server/shared.hpp"
#include "core/runtime/executor.hpp"
#include "core/runtime/mutex.hpp"

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace tolvex::daemon {

// What a handler receives. `params` and `daemon_log_path` are borrowed from
// the request loop, which outlives the handler's task.
struct HandlerContext {
    // The shared application object; the handler locks it itself, for short
    // reads and clones. The loop never holds the lock while a handler runs.
    SharedApp app;
    // The request's params: an object, or null when absent or null.
    const json::Value& params;
    // The data directory's daemon.log, quoted in unit-failure errors.
    const std::filesystem::path& daemon_log_path;
    std::uint64_t request_id = 0;
};

using HandlerFn = rt::Awaitable<RpcResponse> (*)(HandlerContext);

// A row of the table: the handler and the members its params may carry.
struct HandlerRow {
    HandlerRow(HandlerFn handler, MethodParams params) : handler(handler), params(std::move(params)) {}
    HandlerFn handler;
    MethodParams params;
};

// The table: method name -> handler and its members.
const std::unordered_map<std::string_view, HandlerRow>& handler_table();

// The handler of `method`, or null when the table has none.
HandlerFn find_handler(std::string_view method);

// The members `method` of the table may carry, or null when it has none.
const MethodParams* find_handler_params(std::string_view method);

// The application lock, or the -32000 answer of a server that has no
// application object.
rt::Awaitable<Result<rt::MutexGuard, RpcResponse>> lock_app(const HandlerContext& ctx);

// The opening of a handler about one thing named by a UUID parameter: the
// member `key` read first (its error answered with the request's id), then
// the application lock.
struct UuidUnderLock {
    Uuid id;
    rt::MutexGuard guard;
};
rt::Awaitable<Result<UuidUnderLock, RpcResponse>> uuid_then_lock(const HandlerContext& ctx, std::string_view key);

} // namespace tolvex::daemon
