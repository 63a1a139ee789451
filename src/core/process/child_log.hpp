#pragma once

// Plain, append-only text logs for the detached helper processes of the
// system that run without a terminal and outside the daemon's log pipeline
// (the self-update swap, the finisher of an in-app uninstall).
//
// One entry per line, "[{time}] {message}\n", the time in RFC 3339 UTC with
// the offset written "+00:00". A log past 256 KiB is moved aside, when it is
// next opened, to one old generation: its path with the extension replaced
// by "log.old" (update.log -> update.log.old). Everything here is
// synchronous and keeps no state; nothing stops the process that logs.

#include "core/base/error.hpp"
#include "core/base/result.hpp"
#include "core/base/time.hpp"
#include "core/process/child.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace tolvex::child_log {

// Larger logs (strictly) are rotated on open.
inline constexpr std::uintmax_t kRotateAbove = 256 * 1024;
// log_tail reads at most this many bytes from the end.
inline constexpr std::uintmax_t kTailBytes = 4096;

// The old generation's path: `log` with its extension replaced by "log.old".
std::filesystem::path old_generation_path(const std::filesystem::path& log);

// Creates the parent directories (0777 before the umask), rotates a log
// larger than 256 KiB (a failed rename is ignored) and opens the log for
// appending, creating it (0666 before the umask). The descriptor is
// close-on-exec.
Result<UniqueFd, IoError> open_log(const std::filesystem::path& path);

// The line log_line writes for `message` at `now`, newline included.
std::string format_line(std::string_view message, const UtcTime& now);

// Writes one line "[{now UTC}] {message}\n" to `fd` in one write.
Result<void, IoError> log_line(int fd, std::string_view message);

// The end of the log as text for a report: at most the last 4096 bytes
// (without the partial first line when the file is larger), invalid UTF-8
// replaced, secrets masked. "" on any failure.
std::string log_tail(const std::filesystem::path& path);

// Makes `fd` the process's standard output, then its standard error; the
// first failure is returned (descriptor 2 is not touched when 1 failed).
Result<void, IoError> redirect_process_output(int fd);

} // namespace tolvex::child_log
