#pragma once

// Running a helper program to its end with both of its outputs collected:
// for programs whose failure is explained only on standard error.

#include "core/process/child.hpp"

#include <string>

namespace tolvex::process {

struct CapturedRun {
    ChildStatus status;
    std::string stdout_text;
    std::string stderr_text;
};

// run_to_completion, except that standard error is collected as well, each
// stream under the output cap, both within the time limit.
rt::Awaitable<Result<CapturedRun, IoError>> run_capturing_stderr(ChildCommand command, RunLimits limits = {});

} // namespace tolvex::process
