#pragma once

// Running one package-manager command in a project (an update, an add at a
// version, a pin) with its output streamed line by line to the caller.
//
// The child gets exactly the given environment, standard input from
// /dev/null, and no time limit: an update runs until the manager exits.
// Every line, from either stream, reaches the callback (lossily decoded,
// escape sequences stripped, secrets masked) before the closing line
// "Update complete." or the failure.

#include "core/base/fd.hpp"
#include "core/base/result.hpp"
#include "core/dependencies/error.hpp"
#include "core/dependencies/manager.hpp"
#include "core/pm/invocation.hpp"
#include "core/pm/translate.hpp"
#include "core/runtime/channel.hpp"
#include "core/runtime/executor.hpp"

#include <filesystem>
#include <functional>
#include <map>
#include <string>

namespace tolvex::dependencies {

// The invocation's resolved executable, or ToolNotFound with its search.
Result<toolchain::ToolResolution, DependencyError> spawnable(const pm::PmInvocation& invocation);

using UpdateLineCallback = std::function<void(std::string)>;

// Chooses the command dialect (a yarn is asked for its version, else the
// project's declarations decide), translates `action`, announces
// "Running {program} {args}...", runs it in `project_dir` and forwards its
// output. Fails with ToolNotFound or InvalidName (a package name of an
// update or pin) before anything runs, UpdateFailed
// "{program} was not found." when the program does not exist, UpdateFailed
// "{program} {args} exited with code {n}" (-1 for a signal), or Io.
rt::Awaitable<Result<void, DependencyError>> run_update(DependencyManager manager, std::filesystem::path project_dir,
                                                        pm::PmInvocation invocation, pm::CanonicalAction action,
                                                        std::map<std::string, std::string> env,
                                                        UpdateLineCallback on_line);

// Starts the task that forwards one output stream of the child, line by
// line, to `tx`, until the stream ends or fails. Invalid UTF-8 is replaced,
// not a reason to stop: the stream is read to its end so that the child is
// never killed by a closed pipe. Lines sent after the reader went are
// dropped.
rt::JoinHandle<void> spawn_pm_capture_pump(const rt::Executor& ex, UniqueFd stream,
                                           rt::UnboundedSender<std::string> tx);

} // namespace tolvex::dependencies
