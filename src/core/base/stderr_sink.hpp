#pragma once

// The one way background code writes a line to standard error.
//
// Background tasks that cannot report to a caller write one line with a
// bracketed area prefix ("[persistence] ...", "[Tolvex] ..."). Each line goes
// out with a single write(2) of line + "\n", so lines written by different
// threads (or processes sharing the descriptor) never interleave; a partial
// write or EINTR is continued, other write errors are ignored (there is
// nowhere left to report them).
//
// In a command's own process standard error is a person's: the command line
// routes these lines to its one writer (route_stderr_lines) before it runs
// anything, so they are shown as every other text it prints. Without a route
// (the daemon, whose standard error is its log file) they go to descriptor
// 2 as they are.
//
// Tests capture these lines instead of the real descriptor 2 through
// set_stderr_sink_for_testing (tests/support/stderr_capture.hpp wraps it).

#include <functional>
#include <string_view>

namespace tolvex {

// Writes `line` followed by "\n". Thread-safe; `line` should not itself end
// in a newline.
void eprint_line(std::string_view line);

// Writes "{area_prefix} {message}" as one line, the prefix as the bracketed
// text it appears as ("[persistence]").
void eprint_area(std::string_view area_prefix, std::string_view message);

// Routes every following eprint_line to `hook` (which receives the line
// without its "\n") instead of descriptor 2; an empty function restores the
// real output. Returns the previous hook (empty when there was none), so that
// captures can nest. The hook may be called from any thread, concurrently.
using StderrHook = std::function<void(std::string_view)>;
StderrHook set_stderr_sink_for_testing(StderrHook hook);

// Sends every following eprint_line that no test captures to `writer`
// (which receives the line without its "\n"); an empty function writes to
// descriptor 2 again. For the command line's entry only.
void route_stderr_lines(StderrHook writer);

} // namespace tolvex
