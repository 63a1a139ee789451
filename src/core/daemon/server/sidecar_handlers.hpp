#pragma once

// The handler rows about the Worker sidecar of a running Worker project:
// calling a Durable Object (a method or a request), describing a Durable
// Object class, reading or driving its alarm, and asking beforehand whether
// the sidecar can be placed into a project at all.
//
// Every parameter is checked before anything else. The application lock is
// held only to look the run's sidecar endpoint up (or to clone the project,
// the settings and the home directory for the verdict); the sidecar itself
// is called after it is released, by a client made for that one call.

#include "core/base/json_fwd.hpp"
#include "core/base/uuid.hpp"
#include "core/daemon/server/handlers.hpp"

#include <chrono>
#include <cstdint>
#include <string>

namespace tolvex::daemon::handlers::sidecar {

// -32059: the project runs without the sidecar, or does not run.
inline constexpr std::int32_t kCodeSidecarInactive = -32059;
// -32060: the call to the sidecar failed.
inline constexpr std::int32_t kCodeSidecarFailed = -32060;

// The bounds of one call into a sidecar: the whole exchange (connect, send,
// answer and body), and the largest answer body read.
struct SidecarCallLimits {
    std::chrono::milliseconds timeout{60'000};
    std::uint64_t max_body = 16ull * 1024 * 1024;
};

// One call into the sidecar of the project's current run: the answer's JSON
// value, or the error response for `ctx.request_id` (-32059 "the sidecar is
// not active for this project"; -32060 for every failure of the exchange,
// in one line: a refusal of the input (400, 422) as the sidecar's reason,
// another HTTP status outside 2xx as "sidecar {status}: {reason}").
rt::Awaitable<Result<json::Value, RpcResponse>> call_sidecar(const HandlerContext& ctx, const Uuid& project_id,
                                                             std::string route, json::Value body,
                                                             SidecarCallLimits limits);
inline rt::Awaitable<Result<json::Value, RpcResponse>> call_sidecar(const HandlerContext& ctx,
                                                                    const Uuid& project_id, std::string route,
                                                                    json::Value body) {
    SidecarCallLimits limits;
    return call_sidecar(ctx, project_id, std::move(route), std::move(body), limits);
}

// {ok, summary, threw, value}: a Durable Object's method called, or a
// request sent to it ("call" of kind "rpc" or "fetch").
rt::Awaitable<RpcResponse> sidecar_invoke_do(HandlerContext ctx);
// The sidecar's description of a Durable Object class, unchanged.
rt::Awaitable<RpcResponse> sidecar_describe_do(HandlerContext ctx);
// {alarm_at, ok, ran, reason, scheduled_at, summary, supported, threw,
// value}: a Durable Object's alarm read, set, deleted or run.
rt::Awaitable<RpcResponse> sidecar_do_alarm(HandlerContext ctx);
// {injectable, message, reason}; -32050 for a project that is not
// registered. Contacts no sidecar.
rt::Awaitable<RpcResponse> sidecar_injectability(HandlerContext ctx);

} // namespace tolvex::daemon::handlers::sidecar
