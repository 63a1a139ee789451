#pragma once

// Running the user's login shell once, bounded in time and output.

#include "core/environment/records.hpp"
#include "core/runtime/awaitable_fwd.hpp"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

namespace tolvex::environment {

// Each stream keeps at most this much.
inline constexpr std::size_t kShellOutputCap = 4 * 1024 * 1024;

// A shell run that ended by itself.
struct ShellRun {
    std::string stdout_bytes;
    // Decoded lossily.
    std::string stderr_text;
    // None when a signal ended the shell.
    std::optional<int> exit_code;
    std::chrono::nanoseconds elapsed{0};
    bool stdout_truncated = false;
    bool stderr_truncated = false;
};

using ShellOutcome = std::variant<ShellRun, DegradedReason>;

// Runs `shell` ["-o" "sourcetrace"] "-i" "-l" "-c" `script` with exactly
// `env`, standard input from /dev/null, as the leader of a new session (so
// it has no controlling terminal and its whole group can be killed). Past
// `time_allowed` the group is killed and the answer is TimedOut, counted
// from the start to the moment the shell was given up; a start or wait
// failure is SpawnFailed. An abandoned run kills the shell's group.
rt::Awaitable<ShellOutcome> run_capture(std::filesystem::path shell, std::string script, VarMap env,
                                        std::chrono::milliseconds time_allowed, bool source_trace);

// The login shell of the real user's database entry; none without an entry,
// with an empty shell, or with a shell named exactly "nologin" or "false".
std::optional<std::filesystem::path> login_shell_from_passwd();

// Whether the shell can trace the files it reads (zsh's sourcetrace).
bool supports_source_trace(const std::filesystem::path& shell);

} // namespace tolvex::environment
