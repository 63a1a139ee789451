#include "core/process/run_capture.hpp"

#include <utility>

namespace tolvex::process {

rt::Awaitable<Result<CapturedRun, IoError>> run_capturing_stderr(ChildCommand command, RunLimits limits) {
    limits.collect_stderr = true;
    limits.max_stderr_bytes = limits.max_output_bytes;
    CO_TRY_ASSIGN(auto run, co_await run_to_completion(std::move(command), limits));
    CapturedRun captured;
    captured.status = run.status;
    captured.stdout_text = std::move(run.stdout_text);
    captured.stderr_text = std::move(run.stderr_text);
    co_return captured;
}

} // namespace tolvex::process
