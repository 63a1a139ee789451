#pragma once

// `tolvex _finish-uninstall`: finishes a removal the desktop application
// started, once that application has quit (it cannot remove its own tree or
// data while it runs). It waits for the application's process, runs the
// uninstall's removal without any prompt and without administrator access,
// and leaves the outcome in the uninstall marker for the next run to show.
// Runs with no terminal: everything goes to the uninstall log.

#include "cli/cli.hpp"
#include "cli/commands/uninstall/removal.hpp"
#include "core/app_update/marker.hpp"
#include "core/base/error.hpp"
#include "core/base/result.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/executor.hpp"

#include <chrono>
#include <filesystem>

namespace tolvex::commands::finish_uninstall {

struct Environment {
    // Point standard output and error at the uninstall log.
    bool redirect_output = true;
    // How long the application's process may take to exit.
    rt::Duration await_timeout = std::chrono::seconds(120);
    // The machine root the removal works below ("/" outside tests).
    std::filesystem::path root = "/";
};

// What the application is told about the removal: kept for a retry while
// the helper is still registered or an application tree is still in place,
// else removed, with or without warnings.
uninstall_marker::UninstallOutcome classify_outcome(const uninstall::removal::RemovalReport& report);

// Fails only when HOME is unset or empty; every other outcome is recorded
// in the log and the marker.
rt::Awaitable<Result<void, AnyError>> execute(cli::FinishUninstallArgs args, std::filesystem::path data_dir,
                                              Environment env);
// The same with the real environment.
inline rt::Awaitable<Result<void, AnyError>> execute(cli::FinishUninstallArgs args, std::filesystem::path data_dir) {
    Environment env;
    return execute(std::move(args), std::move(data_dir), std::move(env));
}

} // namespace tolvex::commands::finish_uninstall
