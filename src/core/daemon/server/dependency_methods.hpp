#pragma once

// The daemon's dependency methods, served by the request loop itself because
// they stream progress on the caller's connection:
//
//   install_package_manager        {id}            the project's yarn or pnpm
//                                                   installed when missing:
//                                                   {installed, tool, version}
//                                                   or {installed: false}
//   project_dependencies           {id}            the dependency rows
//   project_outdated_count         {id}            the number of outdated rows,
//                                                   null without package.json
//   update_dependencies_to_wanted  {id, packages}  `update` of those packages
//   update_dependencies_to_latest  {id, packages, dev}
//                                                   `add name@latest`, the
//                                                   production list first
//   pin_dependency                 {id, name}      the installed version saved
//                                                   as an exact requirement
//
// The three changing methods answer with the project's rows after the change
// and share one update lock: while a change of a project runs (from the
// moment it is admitted until its answer has been written) every other change
// of that project, on any connection, is refused at once with -32051 "An
// update is already in progress for this project". The package manager's
// output reaches the client line by line as progress notifications, followed
// by "Refreshing dependencies..." after a successful change; the answer is
// always the last line.

#include "core/base/error.hpp"
#include "core/base/result.hpp"
#include "core/base/uuid.hpp"
#include "core/daemon/protocol.hpp"
#include "core/daemon/server/connection.hpp"
#include "core/daemon/server/shared.hpp"
#include "core/daemon/server/stream.hpp"
#include "core/dependencies/error.hpp"
#include "core/dependencies/manager.hpp"
#include "core/pm/invocation.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

namespace tolvex::daemon {

// What a dependency change works with, gathered under the application lock.
struct DependencyChange {
    std::filesystem::path project_dir;
    // The project's Node.js child environment.
    std::map<std::string, std::string> env;
    pm::PmInvocation invocation;
    dependencies::DependencyManager manager;
    // Queues one progress text for the client; never waits, never fails.
    std::function<void(std::string)> progress;
};

using DependencyChangeFn =
    std::function<rt::Awaitable<Result<void, dependencies::DependencyError>>(DependencyChange)>;

// Runs `change` for the project under the update lock, its progress streamed
// as notifications of `progress`, and answers request `id` with the refreshed
// rows or the refusal or failure. Refusals, before anything runs: -32051 for
// a project being changed, -32050 "project not found: {id}", -32000 with the
// application error's text when the project's Node.js environment or package
// manager cannot be determined. A failed change or listing answers -32000
// with the dependency error's text. Gives the write half back, or the I/O
// error that ends the connection (the answer could not be written, or
// "dependency progress writer task failed: {}").
rt::Awaitable<Result<WriteHalf, IoError>> with_update_lock_and_progress(WriteHalf writer, SharedApp app,
                                                                        std::uint64_t id, Uuid project,
                                                                        ProgressMethod progress,
                                                                        DependencyChangeFn change);

rt::Awaitable<InlineOutcome> handle_install_package_manager(InlineCall call);
rt::Awaitable<InlineOutcome> handle_project_dependencies(InlineCall call);
rt::Awaitable<InlineOutcome> handle_project_outdated_count(InlineCall call);
rt::Awaitable<InlineOutcome> handle_update_dependencies_to_wanted(InlineCall call);
rt::Awaitable<InlineOutcome> handle_update_dependencies_to_latest(InlineCall call);
rt::Awaitable<InlineOutcome> handle_pin_dependency(InlineCall call);

} // namespace tolvex::daemon
