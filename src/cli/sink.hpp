#pragma once

// The one way the command line writes what a command prints, on standard
// output or standard error (or a stream a test passes).
//
// Each text goes out whole and is flushed at once, so that a failure shows
// where it happens rather than in a flush nobody checks. The first failure
// is kept: the entry reports it ("failed to write output") and exits with
// status 1, since output nobody received is no success. A reader that has
// gone away (a pipe closed early: `tolvex logs | head`) ends the program at
// once and quietly, as the default SIGPIPE would; the command line ignores
// that signal only so that its daemon socket writes fail as errors.
//
// It is also the one place that decides what a terminal is given: every
// text passes through terminal::for_terminal, so text from outside that a
// command put into its lines arrives as visible escapes, and Tolvex's own
// styling is written only to a terminal and never under NO_COLOR.
//
// Safe from any thread: stdio locks the stream for each call.

#include "core/base/error.hpp"

#include <cstdio>
#include <optional>
#include <string_view>

namespace tolvex::output {

// Writes all of `text`, as for_terminal shows it on `stream`, to `stream`
// and flushes it. False when it could not
// be written; the first such failure is kept for take_write_failure. A
// closed pipe does not return: the process ends as if killed by SIGPIPE.
bool write(std::FILE* stream, std::string_view text);

// `write` to standard output and to standard error.
inline bool print(std::string_view text) { return write(stdout, text); }
inline bool eprint(std::string_view text) { return write(stderr, text); }

// For the bytes a command was asked for (an object's data, a stored
// value): written unchanged where `stream` is no terminal, so that a pipe
// or a file gets them byte for byte, and as `write` writes text where it is.
bool write_payload(std::FILE* stream, std::string_view bytes);

// A redraw of the line a progress drawing holds on a terminal: the line
// clears ("\r\x1b[2K") it starts with are the drawing's own, what follows is
// shown as `write` shows it, within the one line (a line break or tab as
// its escape). A failure only loses the drawing.
void write_redraw(std::FILE* stream, std::string_view text);

// The last words of a process that ends at once (a usage error): `text` as
// `write` shows it on descriptor `fd`; a failure is ignored, the exit
// status stays what was decided.
void write_last(int fd, std::string_view text);

// The answer to a shell's completion function, which reads it as data (its
// own quoting, NUL-ended records): written to standard output unchanged.
// Nothing in it is shown as it is: the completion quotes every candidate
// for the shell, and help as a field.
void write_for_shell(std::string_view answer);

// The first write failure since the process started (or since the last
// call), forgotten by this call: "failed to write output", caused by the
// system's error.
std::optional<AnyError> take_write_failure();

// For output that never ends on its own (a log follow): when a write has
// failed, reports it on standard error as the entry would and ends the
// process with status 1 at once. Returns when nothing has failed.
void end_if_write_failed();

} // namespace tolvex::output
