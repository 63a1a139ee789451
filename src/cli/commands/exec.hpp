#pragma once

// `tolvex exec`, `npm`, `npx` and `pm`: run a JavaScript tool in the current
// directory with the Node.js runtime and package manager the project there
// resolves to. No daemon is involved; on success the process image is
// replaced by the tool, so these return only failures (or, for `pm 22` and
// `pm --about`, success after printing).
//
// The command shims call back into these for every `node`, `npm` and `npx`,
// so they stay cheap and count their nesting (TOLVEX_EXEC_DEPTH) so that a
// shim that keeps re-entering itself ends.

#include "cli/cli.hpp"
#include "core/base/error.hpp"
#include "core/base/result.hpp"
#include "core/process/exec_plan.hpp"

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvex::commands::exec {

// TOLVEX_NODE_VERSION as set (untrimmed), or none when it is unset, not
// UTF-8 or only white space.
std::optional<std::string> env_node_version();

// The failure text when nothing could be run. `stepped_aside` is the reason
// when the plan stepped aside, `managed` whether it ran a managed runtime,
// `not_found` whether the program was found nowhere (or its interpreter was
// missing); `error` is what the replacement reported.
std::string failure_text(std::string_view program, const std::optional<::tolvex::exec::StepAsideReason>& stepped_aside,
                         bool managed, bool not_found, const ::tolvex::exec::ExecError& error);

// Plans and replaces this process with `program`; returns only a failure.
AnyError run(std::string program, std::vector<std::string> args, std::optional<std::string> node_version,
             const std::filesystem::path& data_dir);

Result<void, AnyError> execute(cli::ExecArgs args, const std::filesystem::path& data_dir);

} // namespace tolvex::commands::exec

namespace tolvex::commands::npm {
// `exec npm` with the same arguments and --node-version.
Result<void, AnyError> execute(cli::RunArgs args, const std::filesystem::path& data_dir);
} // namespace tolvex::commands::npm

namespace tolvex::commands::npx {
// `exec npx` with the same arguments and --node-version.
Result<void, AnyError> execute(cli::RunArgs args, const std::filesystem::path& data_dir);
} // namespace tolvex::commands::npx

namespace tolvex::commands::pm {
// Explains (--about) or runs the project's package manager with the
// arguments translated into its dialect.
Result<void, AnyError> execute(cli::PmArgs args, const std::filesystem::path& data_dir, std::FILE* out = stdout,
                               std::FILE* err = stderr);
} // namespace tolvex::commands::pm
