#pragma once

// `tolvex daemon`: the daemon role (`daemon run`) and the commands that
// start, stop and inspect a daemon from the command line through its files
// in the data directory (daemon.pid, daemon.lock, tolvex.sock).
//
// The daemon is supervised either on demand (a client started it) or by the
// login agent, the systemd user unit tolvex-daemon.service; `status` and
// `stop` say which.

#include "core/base/error.hpp"
#include "core/base/result.hpp"
#include "core/base/json_fwd.hpp"
#include "core/daemon/lifecycle.hpp"
#include "core/runtime/executor.hpp"

#include <cstdio>
#include <filesystem>
#include <string_view>

namespace tolvex::commands::daemon {

// The daemon role, in this order: secures the data directory ("failed to
// create data dir {}: {}"); takes the singleton lock (when another daemon
// holds it: "[tolvex-daemon] Another daemon already holds the singleton
// lock; exiting" on standard error and success); removes a stale pid file
// and socket; writes daemon.pid; boots the application object; builds the
// socket server; installs the SIGTERM, SIGINT and SIGHUP handlers (each for
// the rest of the process: a second signal is ignored; failing to install
// one is fatal, "failed to install SIGTERM handler", ...); starts the units
// a previous daemon recorded before an upgrade restart; serves until
// shutdown; then removes daemon.pid and tolvex.sock, writes "[tolvex-daemon]
// Exited cleanly" and ends the process with status 0 at once.
//
// A failure before boot is returned. Once boot has started, background
// tasks exist that would keep the runtime alive, so a failure from there on
// is printed as the entry sequence prints errors and the process ends with
// status 1.
rt::Awaitable<Result<void, AnyError>> run(std::filesystem::path data_dir, bool at_login);

// Reports a running daemon ("ok Daemon already running (pid N)") or starts
// one in the background ("ok Daemon started (pid N)"); with `json` the fixed
// lines {"status": "already_running", "pid": N} and {"status": "started",
// "pid": N}. A failure to start: "Failed to start daemon: {}".
Result<void, AnyError> start(const std::filesystem::path& data_dir, bool json, std::FILE* out = stdout);

// Whether a daemon runs, its pid and socket, and how it is supervised; with
// `json` one compact object {"pid","running","socket"}. Never fails.
Result<void, AnyError> status(const std::filesystem::path& data_dir, bool json, std::FILE* out = stdout);

// Stops the daemon (its shutdown request, then signals) and reports the
// outcome; never fails.
rt::Awaitable<Result<void, AnyError>> stop(std::filesystem::path data_dir, bool json, std::FILE* out = stdout,
                                          std::FILE* err = stderr);

// Whether the login agent is enabled for this user (login_agent::state()
// is Enabled).
bool login_agent_registered();

// {"login_agent_registered": bool, "pid": N (absent when not running),
// "status": "not_running" | "stopped" | "still_running"}.
json::OrderedValue stop_status_json(const tolvex::daemon::StopOutcome& outcome, bool login_agent);

} // namespace tolvex::commands::daemon
