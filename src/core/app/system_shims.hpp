#pragma once

// The command shims and the shell-profile block, reported, installed and
// removed on behalf of the user's shell. The daemon does not run in that
// shell, so PATH, HOME and SHELL come from the captured login-shell
// environment rather than from the daemon's own process. Called with the
// application lock held; blocking file I/O.

#include "core/app/app.hpp"
#include "core/app/errors.hpp"
#include "core/base/result.hpp"
#include "core/shims/profile.hpp"
#include "core/shims/shims.hpp"

namespace tolvex::environment {
struct ResolvedEnvironment;
} // namespace tolvex::environment

namespace tolvex::app {

// PATH and HOME of the login-shell environment; SHELL as captured, else the
// daemon's own, else empty.
shims::ShellFacts login_shell_facts(const environment::ResolvedEnvironment& env);

// Never fails.
shims::ShimStatus system_shim_status(const Tolvex& tolvex);

// Installs the shims and converges the profile block. Shim: the shim
// error's own text ("could not determine home directory" without HOME).
Result<shims::InstallOutcome, AppError> install_system_shims(const Tolvex& tolvex);

// Removes the shims (an error is Shim), then the managed blocks of the
// user's profiles when the home can be found; the profiles' problems are
// ignored.
Result<void, AppError> remove_system_shims(const Tolvex& tolvex);

} // namespace tolvex::app
