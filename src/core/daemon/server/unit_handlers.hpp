#pragma once

// The handler rows that list the units and drive one unit: its lifecycle
// verbs, dry runs of a start or of a configuration change, change
// validation, the graph questions about its failure, and the dismissal or
// acknowledgement of that failure.
//
// The handlers decide nothing about units: every decision is the registry
// actor's. A handler reads its parameters ("missing param: unit_id",
// "invalid unit_id: {text}", -32602), takes the registry handle out of the
// application object and asks one question. A unit failure is answered
// with its kind's code and {"failure", "daemon_log_path"}; a registry error
// with -32000 and its display text ("registry actor unavailable (channel
// closed)" when the actor is gone). Results are written with sorted keys.
//
// The application lock is held across the registry's answer by list_units,
// dry_run_start, dismiss_failure and acknowledge_failure only; the others
// hold it while cloning the handle, and cancel_dry_run never takes it.

#include "core/daemon/server/handlers.hpp"

namespace tolvex::daemon::handlers::unit_ops {

// The unit listing; extra params are ignored.
rt::Awaitable<RpcResponse> list_units(HandlerContext ctx);

// {"unit_id"}: null once the registry carried out the verb, or its failure.
rt::Awaitable<RpcResponse> start_unit(HandlerContext ctx);
rt::Awaitable<RpcResponse> stop_unit(HandlerContext ctx);
rt::Awaitable<RpcResponse> restart_unit(HandlerContext ctx);
rt::Awaitable<RpcResponse> retry_unit(HandlerContext ctx);

// {"unit_id"}: "Started", "Retried", "AlreadyRunning" or "InProgress".
rt::Awaitable<RpcResponse> drive_unit_to_running(HandlerContext ctx);

// The seven counters of the registry, the live streams and the in-flight
// dry runs.
rt::Awaitable<RpcResponse> debug_metrics(HandlerContext ctx);

// {"unit_id"}: the failures a start now would meet ([] when none).
rt::Awaitable<RpcResponse> dry_run_start(HandlerContext ctx);

// {"unit_id", "request_id" (a UUID of the client's), "change"}: the failures
// the change would meet. Registered under the request id while it waits, so
// that cancel_dry_run on another connection ends it with -32800 "Request
// was cancelled"; refused with -32000 while 256 are in flight.
rt::Awaitable<RpcResponse> dry_run_change(HandlerContext ctx);

// {"request_id"}: null, whether or not such a dry run was in flight.
rt::Awaitable<RpcResponse> cancel_dry_run(HandlerContext ctx);

// {"unit_id", "change"}: the findings of the graph and of the unit's
// controller.
rt::Awaitable<RpcResponse> validate_change(HandlerContext ctx);

// {"unit_id"}: the units degraded by this one, by display name, then id.
rt::Awaitable<RpcResponse> affected_units(HandlerContext ctx);

// {"unit_id"}: the chain of upstream failures that led to this unit's.
rt::Awaitable<RpcResponse> failure_chain(HandlerContext ctx);

// {"unit_id"}: null. Forgets the recorded failure and leaves the lifecycle.
rt::Awaitable<RpcResponse> dismiss_failure(HandlerContext ctx);

// {"unit_id"}: null. A Failed or Abandoned unit goes back to Idle; any other
// unit is left as it is.
rt::Awaitable<RpcResponse> acknowledge_failure(HandlerContext ctx);

} // namespace tolvex::daemon::handlers::unit_ops
