#pragma once

// `tolvex completions [SHELL]`: connects a shell to dynamic completion,
// either by printing its registration script or, for bash and zsh, by
// writing (or removing) the completion line of the managed block in the
// user's shell profile. Never talks to the daemon.

#include "cli/cli.hpp"
#include "core/base/error.hpp"
#include "core/base/result.hpp"

#include <cstdio>
#include <optional>

namespace tolvex::commands::completions {

// `shell_env` is the SHELL variable (none when unset).
Result<void, AnyError> execute(const cli::CompletionsArgs& args, bool json, const char* shell_env,
                               std::FILE* out = stdout);

} // namespace tolvex::commands::completions
