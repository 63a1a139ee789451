#pragma once

// Capture of the user's login-shell environment: the login shell runs once,
// as an interactive login shell, and prints its whole environment between
// two random markers. The capture never fails: every problem becomes a
// degraded record, with which the rest of the system uses the daemon's own
// variables. It writes and logs nothing (the environment may hold secrets).

#include "core/environment/parse.hpp"
#include "core/environment/records.hpp"
#include "core/environment/shell.hpp"
#include "core/runtime/awaitable_fwd.hpp"

#include <string>

namespace tolvex::environment {

// 32 lower-case hexadecimal digits of a new random UUID.
std::string nonce();

// Whether the run's output holds the fenced variables.
bool yielded_markers(const ShellRun& run, const Fence& fence);

// One capture with `source`'s shell, variables and time limit: at most two
// shell runs (a traced run that printed no markers is repeated untraced).
rt::Awaitable<ResolvedEnvironment> capture(EnvironmentSource source);

} // namespace tolvex::environment
