#pragma once

// The inputs of one project start, copied out of the application object
// while its lock is held, so that settling the toolchain runs without it.

#include "core/app/app.hpp"
#include "core/app/errors.hpp"
#include "core/base/result.hpp"
#include "core/base/uuid.hpp"
#include "core/projects/runtime/start_resolution.hpp"

namespace tolvex::projects::start_support {

// A copy of the project, the tool its framework runs itself, the
// dev-command plan, the Node.js manager with the installed runtimes, the
// settings, the log sender, the login-shell environment, the data directory
// and the home directory. ProjectNotFound for an unknown id;
// ProjectAlreadyRunning when the project runs; UnsupportedFramework (its
// framework id) when no framework has the project's; Node when the
// installed runtimes cannot be listed. Reads the project's manifest.
Result<StartInputs, app::AppError> start_inputs(const app::Tolvex& tolvex, const Uuid& project_id);

} // namespace tolvex::projects::start_support
