#pragma once

// Entry point of the `tolvex` program in every role: answers a completion
// request, pre-processes and parses the arguments, runs the command through
// the router on the process's one runtime and turns the outcome into the
// exit status and, on failure, the error text on standard error.

#include "core/base/error.hpp"
#include "core/base/result.hpp"

#include <cstdio>

namespace tolvex::cli {

struct Cli;

int run(int argc, char** argv);

// How many threads run the runtime for `cli`: every processor for the daemon
// role, at most two for any other command.
unsigned worker_threads_for(const Cli& cli);

// The exit status of a finished command: 0 on success; otherwise 1 after
// writing "Error: {}" and one "  Caused by: {}" line per cause to `err`,
// or nothing more for a failure that was already reported (SilentExit).
// Output that could not be written (output::take_write_failure) fails a
// command that succeeded, or whose own report was that lost output, with
// "failed to write output".
int finish_command(const Result<void, AnyError>& outcome, bool json, std::FILE* out, std::FILE* err);

} // namespace tolvex::cli
