#pragma once

// The start of a registered project's dev server once its toolchain is
// settled: ports, the dev command, the Worker sidecar, the child
// environment, the process, the capture middleware in front of it, and the
// project's record among the running projects. The caller holds the
// application object's lock for the whole call (the spawn and the
// middleware's bind included); routes and the unit registry are the
// caller's.

#include "core/app/errors.hpp"
#include "core/base/result.hpp"
#include "core/base/uuid.hpp"
#include "core/projects/runtime/start_resolution.hpp"
#include "core/runtime/executor.hpp"

#include <cstdint>

namespace tolvex::app {

class Tolvex;

inline constexpr const char* kDaemonClosing = "the daemon is shutting down";

// ProjectNotFound, ProjectAlreadyRunning, UnsupportedFramework (its
// framework id), Process (no port, or no spawn), Framework ("invalid custom
// dev command", or the command builder's error: a tool not found is the
// caller's cue to capture the login environment again). After a failure no
// port stays reserved and no record exists. `host`: reachable from the
// local network. Answers the new record's run number. Once the teardown has
// begun it starts nothing and answers Other(kDaemonClosing).
rt::Awaitable<Result<std::uint64_t, AppError>> start_project_with_preresolved(Tolvex& tolvex, Uuid id,
                                                                     const projects::start_support::ResolvedRuntime& runtime,
                                                                     bool host);

} // namespace tolvex::app
