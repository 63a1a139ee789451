/*
 * Turns unit requests into questions for the unit registry, and its answers into JSON-RPC
 * responses. Parameters are read before the application lock is taken, so a malformed request is
 * refused without waiting for it. Most handlers then go through clone_registry, which gives the
 * lock up before the registry is awaited; the others keep the guard in their own frame until the
 * answer is in. The reading helpers hand back either a value or a finished error response, which
 * the handler returns unchanged. dry_run_change and cancel_dry_run meet in the table of pending
 * dry runs, under the request id the client chose.
 */
#include "core/daemon/server/unit_handlers.hpp"

#include "core/app/unit_listing.hpp"
#include "core/base/json.hpp"
#include "core/daemon/server/dry_run.hpp"
#include "core/daemon/server/params.hpp"
#include "core/daemon/server/response.hpp"
#include "core/runtime/cancel.hpp"
#include "core/runtime/mutex.hpp"
#include "core/units/change.hpp"
#include "core/units/registry/handle.hpp"
#include "core/units/registry/outcome.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tolvex::daemon::handlers::unit_ops {

namespace {

using units::RegistryHandle;
using units::UnitId;

// The code the Language Server Protocol gives a cancelled request. It lets a client tell a dry run
// that was cancelled from one the registry could not carry out, which gets kCodeGeneric.
constexpr std::int32_t kCodeRequestCancelled = -32800;

// For errors of the registry call itself. A failed lifecycle verb goes through
// unit_failure_response instead, which also carries the daemon's log path.
RpcResponse registry_error(const HandlerContext& ctx, const units::RegistryError& error) {
    return RpcResponse::error_response(ctx.request_id, kCodeGeneric, error.display());
}

// The registry handle, cloned under the application lock; the lock is
// released before anything is asked.
rt::Awaitable<Result<RegistryHandle, RpcResponse>> clone_registry(const HandlerContext& ctx) {
    auto guard = co_await lock_app(ctx);
    if (!guard) {
        co_return Err(std::move(guard).error());
    }
    // The result is built while the guard is still alive; the guard then goes with this
    // coroutine's locals, so a slow registry answer does not keep other requests from the
    // application object.
    co_return ctx.app.object->registry();
}

rt::Awaitable<Result<UnitId, RpcResponse>> read_unit(const HandlerContext& ctx) {
    // parse_unit_id sees the parameters alone, so its error response cannot know which request it
    // answers; with_request_id fills that in.
    auto unit = parse_unit_id(ctx.params);
    if (!unit) {
        co_return Err(with_request_id(std::move(unit).error(), ctx.request_id));
    }
    co_return UnitId(*unit);
}

// The `change` member: present (null included) and readable as a change.
Result<units::ConfigChange, RpcResponse> read_change(const HandlerContext& ctx) {
    // Parameters sent as an array are refused with the same message as an object without the
    // member. A null `change` passes this check, and json::read decides whether it is one.
    if (!ctx.params.is_object() || !ctx.params.contains("change")) {
        return Err(RpcResponse::error_response(ctx.request_id, kCodeInvalidParams, "missing 'change' parameter"));
    }
    auto change = json::read<units::ConfigChange>(ctx.params.at("change"));
    if (!change) {
        return Err(RpcResponse::error_response(ctx.request_id, kCodeInvalidParams,
                                               "invalid change: " + change.error().display()));
    }
    return std::move(*change);
}

// `request_id`: any string that parses as a UUID, kept as sent.
Result<std::string, RpcResponse> read_request_id(const HandlerContext& ctx) {
    auto text = extract_string(ctx.params, "request_id");
    if (!text) {
        return Err(with_request_id(std::move(text).error(), ctx.request_id));
    }
    // The parse is only a check and its value is dropped. Registering and cancelling are both
    // given the client's own text, so a client should repeat the id exactly as it first sent it.
    if (!Uuid::parse(*text)) {
        return Err(RpcResponse::error_response(ctx.request_id, kCodeInvalidParams,
                                               "invalid request_id (must be a UUID): " + *text));
    }
    return std::move(*text);
}

// Shared by both kinds of dry run. An empty list of failures is a success and is answered as [].
// Whatever is not Failures is answered as cancelled, so an alternative added to DryRunOutcome
// needs its own branch here.
RpcResponse findings_response(const HandlerContext& ctx, const units::RegistryResult<units::DryRunOutcome>& outcome) {
    if (!outcome) {
        return registry_error(ctx, outcome.error());
    }
    if (const auto* found = std::get_if<units::DryRunOutcome::Failures>(&outcome->value)) {
        return RpcResponse::success(ctx.request_id, json::write<json::Value>(found->failures));
    }
    return RpcResponse::error_response(ctx.request_id, kCodeRequestCancelled, "Request was cancelled");
}

// A lifecycle verb: the unit read, the handle cloned, the verb's outcome.
template <class Verb>
rt::Awaitable<RpcResponse> run_verb(const HandlerContext& ctx, Verb verb) {
    auto unit = co_await read_unit(ctx);
    if (!unit) {
        co_return std::move(unit).error();
    }
    auto registry = co_await clone_registry(ctx);
    if (!registry) {
        co_return std::move(registry).error();
    }
    // The handle and the id are locals of this coroutine, so they last across the suspension even
    // if the verb's awaitable still refers to the handle.
    const units::ControllerResult done = co_await verb(*registry, *unit);
    if (!done) {
        co_return unit_failure_response(ctx.request_id, done.error(), ctx.daemon_log_path);
    }
    co_return RpcResponse::ok(ctx.request_id);
}

// A question whose answer is written as it is: the unit read, the handle
// cloned, the answer or the registry's error.
template <class Ask>
rt::Awaitable<RpcResponse> ask_about_unit(const HandlerContext& ctx, Ask ask) {
    auto unit = co_await read_unit(ctx);
    if (!unit) {
        co_return std::move(unit).error();
    }
    auto registry = co_await clone_registry(ctx);
    if (!registry) {
        co_return std::move(registry).error();
    }
    auto answer = co_await ask(*registry, *unit);
    if (!answer) {
        co_return registry_error(ctx, answer.error());
    }
    // Any answer that json::write can turn into a json::Value fits here, so a further question
    // about a unit needs only a lambda.
    co_return RpcResponse::success(ctx.request_id, json::write<json::Value>(*answer));
}

// A request that keeps the application object locked until the registry
// has answered: nothing else changes the object while the unit's failure
// is cleared.
template <class Ask>
rt::Awaitable<RpcResponse> clear_under_lock(const HandlerContext& ctx, Ask ask) {
    auto unit = co_await read_unit(ctx);
    if (!unit) {
        co_return std::move(unit).error();
    }
    // The guard lives until this coroutine ends, so the registry is awaited with the lock held and
    // other requests that need the lock wait as well. Whatever produces the answer must not itself
    // wait for the application lock, or neither side would go on.
    auto guard = co_await lock_app(ctx);
    if (!guard) {
        co_return std::move(guard).error();
    }
    const units::RegistryResult<> done = co_await ask(ctx.app.object->registry(), *unit);
    if (!done) {
        co_return registry_error(ctx, done.error());
    }
    co_return RpcResponse::ok(ctx.request_id);
}

} // namespace

rt::Awaitable<RpcResponse> list_units(HandlerContext ctx) {
    auto guard = co_await lock_app(ctx);
    if (!guard) {
        co_return std::move(guard).error();
    }
    // app::list_units is given the application object itself and not a cloned handle, so the guard
    // has to stay alive across this await.
    auto rows = co_await app::list_units(*ctx.app.object);
    if (!rows) {
        co_return RpcResponse::error_response(ctx.request_id, kCodeGeneric, rows.error().display());
    }
    co_return RpcResponse::success(ctx.request_id, json::write<json::Value>(*rows));
}

// The handler owns `ctx` by value and awaits run_verb to its end, which keeps the reference
// run_verb holds valid across every suspension. The lambda captures nothing and only returns the
// registry's awaitable; run_verb awaits it.
rt::Awaitable<RpcResponse> start_unit(HandlerContext ctx) {
    co_return co_await run_verb(ctx, [](const RegistryHandle& r, UnitId id) { return r.start_unit(id); });
}

rt::Awaitable<RpcResponse> stop_unit(HandlerContext ctx) {
    co_return co_await run_verb(ctx, [](const RegistryHandle& r, UnitId id) { return r.stop_unit(id); });
}

rt::Awaitable<RpcResponse> restart_unit(HandlerContext ctx) {
    co_return co_await run_verb(ctx, [](const RegistryHandle& r, UnitId id) { return r.restart_unit(id); });
}

rt::Awaitable<RpcResponse> retry_unit(HandlerContext ctx) {
    co_return co_await run_verb(ctx, [](const RegistryHandle& r, UnitId id) { return r.retry_unit(id); });
}

// The same steps as run_verb, written out because success has something to say here: the name of
// the DriveResult's alternative as a JSON string, where run_verb answers null.
rt::Awaitable<RpcResponse> drive_unit_to_running(HandlerContext ctx) {
    auto unit = co_await read_unit(ctx);
    if (!unit) {
        co_return std::move(unit).error();
    }
    auto registry = co_await clone_registry(ctx);
    if (!registry) {
        co_return std::move(registry).error();
    }
    const units::DriveResult driven = co_await registry->drive_unit_to_running(*unit);
    if (!driven) {
        co_return unit_failure_response(ctx.request_id, driven.error(), ctx.daemon_log_path);
    }
    co_return RpcResponse::success(ctx.request_id, json::Value(std::string(units::variant_name(*driven))));
}

rt::Awaitable<RpcResponse> debug_metrics(HandlerContext ctx) {
    auto registry = co_await clone_registry(ctx);
    if (!registry) {
        co_return std::move(registry).error();
    }
    // The counters are read through the handle without a question to the registry. Each one is
    // loaded on its own while the daemon goes on working, so the numbers in one answer may belong
    // to slightly different moments.
    const units::RegistryCounters& counters = registry->counters();
    json::Value metrics = json::Value::object();
    metrics["cascade_events_emitted_total"] = counters.cascade_events_emitted.load();
    metrics["dropped_inherited_copies_total"] = counters.dropped_inherited_copies.load();
    metrics["dropped_snapshot_captures_total"] = counters.dropped_snapshot_captures.load();
    metrics["dropped_synthetic_log_entries_total"] = counters.dropped_synthetic_log_entries.load();
    // This count and the two lag totals come from outside the registry: the table of pending dry
    // runs and the live streams keep them.
    metrics["pending_dry_run_count"] = static_cast<std::uint64_t>(dry_run::pending_count());
    metrics["subscribe_logs_lagged_total"] = LAGGED_DROPS_LOGS_TOTAL.load();
    metrics["subscribe_unit_events_lagged_total"] = LAGGED_DROPS_UNIT_EVENTS_TOTAL.load();
    co_return RpcResponse::success(ctx.request_id, std::move(metrics));
}

rt::Awaitable<RpcResponse> dry_run_start(HandlerContext ctx) {
    auto unit = co_await read_unit(ctx);
    if (!unit) {
        co_return std::move(unit).error();
    }
    auto guard = co_await lock_app(ctx);
    if (!guard) {
        co_return std::move(guard).error();
    }
    // No request id is read and nothing is registered as pending, so cancel_dry_run cannot end
    // this dry run.
    const auto outcome = co_await ctx.app.object->registry().dry_run_start(*unit);
    co_return findings_response(ctx, outcome);
}

rt::Awaitable<RpcResponse> dry_run_change(HandlerContext ctx) {
    auto unit = co_await read_unit(ctx);
    if (!unit) {
        co_return std::move(unit).error();
    }
    // The remaining parameters are read before anything is registered, so a malformed request
    // never takes up one of the limited places. The order also settles which error is answered
    // when several are wrong: unit_id, then request_id, then change.
    auto request = read_request_id(ctx);
    if (!request) {
        co_return std::move(request).error();
    }
    auto change = read_change(ctx);
    if (!change) {
        co_return std::move(change).error();
    }
    // This one token goes both to the pending table and to the registry call below. That pairing
    // is what lets a cancel_dry_run on another connection, which knows only the request id, end
    // the wait here.
    rt::CancellationToken token;
    auto pending = dry_run::register_dry_run(std::move(*request), token);
    if (!pending) {
        // The error value is a number of dry runs, so a refusal at the limit reads "too many
        // in-flight dry-runs (256 outstanding); cancel some first".
        co_return RpcResponse::error_response(
            ctx.request_id, kCodeGeneric,
            "too many in-flight dry-runs (" + std::to_string(pending.error()) + " outstanding); cancel some first");
    }
    // The guard lives in this frame: whether the answer is written or the
    // connection's task is dropped, the entry goes with it.
    const dry_run::PendingDryRunGuard registered = std::move(*pending);
    // The entry is registered before the lock is awaited, so a cancel that arrives while this
    // request still waits for the application object already finds it.
    auto registry = co_await clone_registry(ctx);
    if (!registry) {
        co_return std::move(registry).error();
    }
    const auto outcome = co_await registry->dry_run_change(*unit, std::move(*change), token);
    co_return findings_response(ctx, outcome);
}

rt::Awaitable<RpcResponse> cancel_dry_run(HandlerContext ctx) {
    auto request = read_request_id(ctx);
    if (!request) {
        co_return std::move(request).error();
    }
    (void)dry_run::cancel_dry_run(*request);
    // An id that matches nothing is an ordinary race, since the dry run may have finished just
    // before the cancel arrived. The result is therefore dropped and the client gets null either
    // way.
    co_return RpcResponse::ok(ctx.request_id);
}

rt::Awaitable<RpcResponse> validate_change(HandlerContext ctx) {
    auto unit = co_await read_unit(ctx);
    if (!unit) {
        co_return std::move(unit).error();
    }
    auto change = read_change(ctx);
    if (!change) {
        co_return std::move(change).error();
    }
    auto registry = co_await clone_registry(ctx);
    if (!registry) {
        co_return std::move(registry).error();
    }
    // Findings are the answer and not an error: a change with problems still gets a success
    // response that lists them, and only a failed registry call becomes an error. No cancellation
    // token is passed.
    const auto findings = co_await registry->validate_change(*unit, std::move(*change));
    if (!findings) {
        co_return registry_error(ctx, findings.error());
    }
    co_return RpcResponse::success(ctx.request_id, json::write<json::Value>(*findings));
}

rt::Awaitable<RpcResponse> affected_units(HandlerContext ctx) {
    co_return co_await ask_about_unit(ctx, [](const RegistryHandle& r, UnitId id) { return r.affected_units(id); });
}

rt::Awaitable<RpcResponse> failure_chain(HandlerContext ctx) {
    co_return co_await ask_about_unit(ctx, [](const RegistryHandle& r, UnitId id) { return r.failure_chain(id); });
}

rt::Awaitable<RpcResponse> dismiss_failure(HandlerContext ctx) {
    co_return co_await clear_under_lock(ctx,
                                        [](const RegistryHandle& r, UnitId id) { return r.dismiss_failure(id); });
}

rt::Awaitable<RpcResponse> acknowledge_failure(HandlerContext ctx) {
    co_return co_await clear_under_lock(ctx,
                                        [](const RegistryHandle& r, UnitId id) { return r.acknowledge_failure(id); });
}

} // namespace tolvex::daemon::handlers::unit_ops
