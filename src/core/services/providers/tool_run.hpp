#pragma once

// Running the initialisation tools of a provider (initdb, mariadb-install-db,
// the seeding clients) to their end: exactly the given environment, optional
// text on standard input, both outputs collected, and a time limit past which
// the tool's whole process group is killed, so that a hung tool cannot hold
// an installation for good.

#include "core/base/error.hpp"
#include "core/base/result.hpp"
#include "core/environment/compose.hpp"
#include "core/process/child.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvex::services::providers {

// How long one tool run may take.
inline constexpr std::chrono::milliseconds kInitToolTimeLimit = std::chrono::seconds(300);

// Runs `program` with `args` and exactly `env`'s variables; `stdin_text`
// (small: it is written before the start) becomes its standard input,
// otherwise it reads /dev/null. Err is the spawn error, or TimedOut when the
// limit passed (the group is killed first).
Result<process::CompletedRun, IoError> run_init_tool(const std::filesystem::path& program,
                                                     std::vector<std::string> args,
                                                     const environment::ChildEnv& env,
                                                     const std::filesystem::path& cwd,
                                                     std::optional<std::string_view> stdin_text,
                                                     std::chrono::milliseconds limit);

// "exit status: N" or "signal: N".
std::string exit_status_text(const process::ChildStatus& status);
bool exited_successfully(const process::ChildStatus& status);

// Standard error as the failure reasons quote it: decoded as UTF-8 with bad
// bytes replaced, surrounding white space trimmed.
std::string trimmed_stderr(const process::CompletedRun& run);

// "{tool} did not finish within {seconds} s"
std::string tool_time_limit_reason(std::string_view tool, std::chrono::milliseconds limit);

} // namespace tolvex::services::providers
