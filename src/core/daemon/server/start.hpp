#pragma once

// The project-start pipeline: the daemon's direct start of one registered
// project's dev server, answered with one response as soon as the dev server
// has been spawned and its unit reported as starting (readiness comes later,
// through unit events). Every start a client asks for goes this way
// (`start`, `restart`, `up`'s auto-start, a share of a stopped project, the
// MCP tools); the fallback page's start brings the same linked services up
// with projects::start_linked_services before it drives the project's unit,
// whose controller takes that step too. In order:
// validate, settle the toolchain (installing what is missing), bring the
// project's linked services up (a service that cannot start fails the start
// with its own reason), start the dev server (once more after a
// fresh login-shell capture when a tool was not found and PATH changed),
// push the project's route, record the requester's claim, open a run, start
// its death, upstream and readiness monitors, report the unit starting.

#include "core/app/errors.hpp"
#include "core/base/uuid.hpp"
#include "core/daemon/protocol.hpp"
#include "core/daemon/server/connection.hpp"
#include "core/daemon/server/shared.hpp"
#include "core/daemon/server/writer.hpp"
#include "core/projects/runtime/linked_services.hpp"
#include "core/projects/runtime/managed_tools.hpp"
#include "core/units/registry/error.hpp"
#include "core/units/registry/handle.hpp"

#include <cstdint>
#include <string>
#include <utility>

namespace tolvex::daemon {

// Step messages as progress notifications on the requesting connection (the
// start pipeline's, the package-manager supply's).
class SocketStartProgress final : public projects::ProgressReporter {
public:
    SocketStartProgress(WriteHalf& writer, const ProgressMethod& method) : socket_(writer, method) {}
    rt::Awaitable<void> report(std::string message) override { co_await socket_.report(std::move(message)); }

private:
    SocketProgress socket_;
};

// The error response of a failed validation or toolchain step: for a
// Node.js error the code of its failure kind (-32000 when it has none) and
// its own text; otherwise the application error's code and text.
RpcResponse resolve_error_response(std::uint64_t id, const app::AppError& error);

// One pass of the pipeline; the response carries `request_id` and a null
// result on success. `progress` receives the step messages in order.
rt::Awaitable<RpcResponse> start_project_core(SharedApp app, std::uint64_t request_id, Uuid project,
                                              units::Requester requester, bool host,
                                              projects::ProgressReporter& progress);

// The socket entry: reads `id` (required UUID) and `host` (only the JSON
// value true counts) from the request's params and runs the pipeline with
// the step messages as progress notifications under `progress`. The
// response comes back with the write half.
rt::Awaitable<std::pair<RpcResponse, WriteHalf>> do_start_project(WriteHalf writer, SharedApp app,
                                                                  std::uint64_t request_id, const json::Value& params,
                                                                  const ProgressMethod& progress);

// The inline methods `start_project` and `restart_project`.
rt::Awaitable<InlineOutcome> handle_start_project(InlineCall call);
rt::Awaitable<InlineOutcome> handle_restart_project(InlineCall call);

} // namespace tolvex::daemon
