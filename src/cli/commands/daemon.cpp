/*
 * Runs the daemon in the foreground and offers the commands that start, inspect and stop one from
 * another process. The two sides meet through the data directory: run takes the lock and writes
 * the pid file there, and the commands read the pid and derive the socket path from the same
 * directory. Inside run the order carries the design: lock, boot, bind the application to its
 * hosts, build the server, listen for signals, then serve. From the start of boot, run no longer
 * returns to its caller but ends the process itself.
 */
#include "cli/commands/daemon.hpp"

#include "cli/commands/login_agent.hpp"
#include "cli/entry.hpp"
#include "cli/render/style.hpp"
#include "cli/sink.hpp"
#include "core/daemon/data_dir_layout.hpp"
#include "core/platform/instructions.hpp"
#include "core/app/boot.hpp"
#include "core/app/data_dir.hpp"
#include "core/base/json.hpp"
#include "core/base/stderr_sink.hpp"
#include "core/daemon/server/app_teardown.hpp"
#include "core/daemon/server/project_host.hpp"
#include "core/daemon/server/server.hpp"
#include "core/daemon/server/share.hpp"
#include "core/process/child.hpp"
#include "core/process/restart_marker.hpp"
#include "core/runtime/blocking.hpp"
#include "core/runtime/broadcast.hpp"
#include "core/runtime/channel.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/mutex.hpp"
#include "core/units/registry/handle.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>

namespace tolvex::commands::daemon {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace lifecycle = tolvex::daemon;
using lifecycle::StopOutcome;

namespace {

// Ends the daemon after boot has started: the error as the entry sequence
// prints it, then exit status 1 without waiting for the runtime's tasks.
[[noreturn]] void fail_after_boot(AnyError error) {
    (void)cli::finish_command(Err(std::move(error)), false, stdout, stderr);
    // _Exit does not flush stdio buffers, so without these two calls the error just printed could
    // be lost.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(1);
}

// The signal listener: the first of SIGTERM, SIGINT and SIGHUP asks for the
// shutdown (SIGTERM also for the fast teardown). The handlers stay installed
// afterwards, so a later signal is held by the set, never delivered.
rt::Awaitable<void> listen_for_signals(std::shared_ptr<asio::signal_set> signals,
                                       tolvex::daemon::DaemonServer* server, tolvex::daemon::ShutdownSender tx) {
    // With redirect_error a cancelled wait comes back as a code instead of an exception, and the
    // listener then ends without asking for a shutdown.
    boost::system::error_code ec;
    const int signal = co_await signals->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        co_return;
    }
    if (signal == SIGTERM) {
        eprint_line("[tolvex-daemon] Received SIGTERM (fast teardown)");
        // Asked for before the shutdown message goes out, so the request is already in place when
        // the server learns that it must stop.
        server->request_fast_teardown();
    } else if (signal == SIGINT) {
        eprint_line("[tolvex-daemon] Received SIGINT");
    } else {
        eprint_line("[tolvex-daemon] Received SIGHUP");
    }
    tx.send(tolvex::daemon::ShutdownMessage{});
}

// Installs the three handlers in order; the first that fails names the error.
Result<std::shared_ptr<asio::signal_set>, AnyError> install_signal_handlers(const rt::Executor& ex) {
    // Shared, because both run and the listener coroutine hold the set. The listener finishes
    // after one signal; the copy in run keeps the handlers installed after that.
    auto signals = std::make_shared<asio::signal_set>(ex);
    const std::pair<int, std::string_view> wanted[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}};
    for (const auto& [number, name] : wanted) {
        boost::system::error_code ec;
        // The overload with an error code does not throw, which lets the loop name the signal that
        // failed.
        signals->add(number, ec);
        if (ec) {
            return Err(AnyError::message(fmt::format("failed to install {} handler", name)));
        }
    }
    return signals;
}

// A missing pid becomes 0, which keeps the hand-written JSON lines in start valid: the pid stands
// there as a bare number.
std::string pid_text(std::optional<std::uint32_t> pid) { return std::to_string(pid.value_or(0)); }

} // namespace

// The directory is taken by value so that the coroutine frame owns it across every suspension.
rt::Awaitable<Result<void, AnyError>> run(fs::path data_dir, bool at_login) {
    // Judged before the lock, the pid file or anything else is written,
    // and made private.
    if (auto judged = app::AppDataDir::create(data_dir); !judged) {
        co_return Err(AnyError::message(judged.error().message()));
    }
    // A daemon that has just crashed holds the lock while the kernel tears
    // it down: its successor, started by the very next command, waits for it.
    auto locked = lifecycle::acquire_singleton_lock_after_exit(data_dir, std::chrono::seconds(3));
    // Two layers to tell apart: an outer error means the lock could not be tried properly, while
    // an empty optional inside a success means another daemon holds it. The second case is a
    // normal exit.
    if (!locked) {
        co_return Err(AnyError::message(
            fmt::format("failed to acquire daemon singleton lock: {}", locked.error().display())));
    }
    if (!*locked) {
        eprint_line("[tolvex-daemon] Another daemon already holds the singleton lock; exiting");
        co_return Result<void, AnyError>{};
    }
    // Held until the process ends.
    const lifecycle::DaemonLock lock = std::move(**locked);
    // Must follow the lock. Before it, the pid file and socket could belong to a live daemon, and
    // removing them would cut clients off from it.
    lifecycle::cleanup(data_dir);
    if (auto written = lifecycle::write_pid_file(data_dir); !written) {
        co_return Err(AnyError(std::move(written).error()));
    }

    // The runtime pieces live as long as the process: every way out from
    // here ends it without unwinding.
    const rt::Executor ex = tolvex::daemon::executor_without_strands(co_await asio::this_coro::executor);
    // Pool, clock and, further down, the server are raw allocations that are not deleted:
    // background tasks keep pointers to them until the process ends.
    auto* pool = new rt::BlockingPool(4);
    const auto* clock = new rt::RealClock();
    app::BootOptions options;
    options.data_dir = data_dir;
    options.executor = ex;
    options.pool = pool;
    options.clock = clock;
    // Project units run through a host that reaches the application object
    // once it exists.
    auto project_host = std::make_shared<tolvex::daemon::AppProjectHost>();
    // Boot needs the project units before there is an application object to give them. The host is
    // passed in unbound here and bound right after boot, so nothing may rely on it reaching the
    // application until then.
    options.project_units = tolvex::daemon::daemon_project_units(
        project_host, data_dir, projects::death_monitor::MonitorContext{ex, clock, {pool, {}}});
    auto booted = co_await app::boot(std::move(options));
    if (!booted) {
        fail_after_boot(AnyError(std::move(booted).error()));
    }
    // Application, mutex and host travel together from here on; the server and its teardown get
    // copies that share the same object and the same lock.
    tolvex::daemon::SharedApp shared{std::make_shared<app::Tolvex>(std::move(*booted)),
                                     std::make_shared<rt::Mutex>(), project_host};
    // Both bindings come before the server is built and run, so that a request it serves finds the
    // hosts already connected.
    project_host->bind(shared);
    tolvex::daemon::bind_share_host(shared);
    const auto log_tx = shared.object->log_sender();

    tolvex::daemon::DaemonServerOptions server_options;
    server_options.socket_path = lifecycle::socket_path_for(data_dir);
    server_options.daemon_log_path = data_dir / lifecycle::kLogFileName;
    server_options.app = shared;
    server_options.teardown = std::make_shared<tolvex::daemon::AppTeardown>(shared);
    server_options.at_login = at_login;
    auto* server = new tolvex::daemon::DaemonServer(std::move(server_options), log_tx, *pool);

    // Installed after the server exists, because the listener needs its pointer and its shutdown
    // sender.
    auto signals = install_signal_handlers(ex);
    if (!signals) {
        fail_after_boot(std::move(signals).error());
    }
    // The listener runs as its own task; run goes on at once and is told of a signal through the
    // server's shutdown channel.
    rt::spawn(ex, listen_for_signals(*signals, server, server->shutdown_sender()));

    std::vector<units::UnitId> pending;
    std::optional<units::RegistryHandle> registry;
    {
        // The inner scope releases the application mutex before the server starts. Holding it
        // across the long wait in server->run() would block everything else that locks the
        // application.
        auto guard = co_await shared.mutex->lock();
        pending = restart_marker::take(shared.object->data_dir().pending_restart_path());
        registry = shared.object->registry();
    }
    // The restart of recorded units is handed over before serving begins. It gets its own registry
    // handle, so it does not depend on the guard released above.
    server->spawn_pending_restart(ex, std::move(pending), *registry);

    // Suspends here for the daemon's whole working life, until a shutdown or a serving error.
    auto served = co_await server->run();
    if (!served) {
        fail_after_boot(AnyError(std::move(served).error()));
    }
    // The singleton lock is still held at this point, so the files removed are this daemon's own
    // and not those of a successor.
    lifecycle::cleanup(data_dir);
    eprint_line("[tolvex-daemon] Exited cleanly");
    std::fflush(stdout);
    std::fflush(stderr);
    // Ends without running destructors, so the lock is let go by the process ending and not by
    // leaving this scope.
    std::_Exit(0);
}

Result<void, AnyError> start(const fs::path& data_dir, bool json, std::FILE* out) {
    if (lifecycle::is_daemon_running(data_dir)) {
        const auto pid = pid_text(lifecycle::read_pid_file(data_dir));
        // The JSON is a fixed format string, where doubled braces print as single ones: pid 4312
        // gives {"status": "already_running", "pid": 4312}.
        output::write(out, json ? fmt::format("{{\"status\": \"already_running\", \"pid\": {}}}\n", pid)
                                : fmt::format("{} Daemon already running (pid {})\n", render::green("ok"),
                                              render::bold(pid)));
        // The notice about documents set aside is for people; leaving it out with JSON keeps the
        // output a single object.
        if (!json) {
            output::write(out, tolvex::daemon::set_aside_notice(tolvex::daemon::set_aside_documents(data_dir)));
        }
        return {};
    }
    if (auto started = lifecycle::ensure_daemon_running(data_dir); !started) {
        return Err(AnyError::message("Failed to start daemon: " + started.error().display()));
    }
    // Read after the start has succeeded, since the daemon writes this file itself while coming
    // up.
    const auto pid = pid_text(lifecycle::read_pid_file(data_dir));
    output::write(out, json ? fmt::format("{{\"status\": \"started\", \"pid\": {}}}\n", pid)
                            : fmt::format("{} Daemon started (pid {})\n", render::green("ok"), render::bold(pid)));
    if (!json) {
        // The start may have set aside what it could not read.
        output::write(out, tolvex::daemon::set_aside_notice(tolvex::daemon::set_aside_documents(data_dir)));
    }
    return {};
}

Result<void, AnyError> status(const fs::path& data_dir, bool json, std::FILE* out) {
    const bool running = lifecycle::is_daemon_running(data_dir);
    // Read independently of the running check. JSON reports whatever pid was found, or null,
    // whereas the text shows a pid just for a running daemon.
    const auto pid = lifecycle::read_pid_file(data_dir);
    const auto socket = lifecycle::socket_path_for(data_dir);
    if (json) {
        json::OrderedValue object = json::OrderedValue::object();
        object["pid"] = pid ? json::OrderedValue(*pid) : json::OrderedValue(nullptr);
        object["running"] = running;
        object["socket"] = socket.string();
        output::write(out, json::to_compact(object) + "\n");
        return {};
    }
    std::string text;
    if (running) {
        text += fmt::format("Daemon: {} (pid {})\n", render::green("running"), render::bold(pid_text(pid)));
        text += fmt::format("Socket: {}\n", socket.string());
    } else {
        text += fmt::format("Daemon: {}\n", render::dim("stopped"));
    }
    if (login_agent_registered()) {
        text += fmt::format("Supervision: {} (starts at login; stopping lasts until you log in again)\n",
                            render::dim("systemd"));
    } else {
        text += fmt::format("Supervision: {} {}\n", render::dim("on demand"),
                            platform::instructions().supervision_on_demand);
    }
    output::write(out, text);
    return {};
}

rt::Awaitable<Result<void, AnyError>> stop(fs::path data_dir, bool json, std::FILE* out, std::FILE* err) {
    // Allows up to five seconds for a graceful stop; the outcome then drives both the cleanup of
    // leftover processes and the report.
    const StopOutcome outcome = co_await lifecycle::stop_daemon_gracefully(data_dir, std::chrono::seconds(5));
    // What the daemon did not stop of its own children (it had crashed, had
    // to be killed, or a server outlasted its teardown) is left in its
    // ledger: it stops with this command, not at the next daemon's boot, and
    // before the command says the daemon stopped.
    bool reaped = false;
    // A daemon that may still be alive may still be using its children, so its ledger is left
    // alone.
    if (outcome.kind != StopOutcome::Kind::StillRunning) {
        if (auto layout = app::AppDataDir::open(data_dir)) {
            reaped = co_await lifecycle::reap_groups_left_behind(data_dir, layout->running_pgids_path());
        }
    }
    if (reaped && !json) {
        output::write(out, render::dim("Stopped the processes the last daemon left running.") + "\n");
    }
    if (json) {
        output::write(out, json::to_compact(stop_status_json(outcome, login_agent_registered())) + "\n");
        co_return Result<void, AnyError>{};
    }
    // Built ahead of the switch because a graceful and an escalated stop end with the same line.
    const std::string stopped = fmt::format("{} Daemon stopped (was pid {})\n", render::green("ok"), outcome.pid);
    switch (outcome.kind) {
    case StopOutcome::Kind::NotRunning:
        output::write(out, render::dim("Daemon is not running.") + "\n");
        break;
    case StopOutcome::Kind::Stopped:
        output::write(out, stopped);
        break;
    case StopOutcome::Kind::Escalated:
        // The escalation goes to the error stream, so standard output reads the same as after a
        // graceful stop.
        output::write(err, "Daemon did not stop gracefully; escalated to SIGTERM/SIGKILL.\n");
        output::write(out, stopped);
        break;
    case StopOutcome::Kind::StillRunning:
        output::write(out, fmt::format("{} Daemon may still be running (pid {}); could not verify termination\n",
                                       render::yellow("warning:"), outcome.pid));
        // Returns before the login note, which would suggest that the daemon is known to have
        // stopped.
        co_return Result<void, AnyError>{};
    }
    if (login_agent_registered()) {
        output::write(out, render::dim("It will start again at your next login. To stop that too, run: "
                                       "systemctl --user disable tolvex-daemon.service") +
                               "\n");
    }
    co_return Result<void, AnyError>{};
}

// Any state other than Enabled counts as not registered.
bool login_agent_registered() { return login_agent::state() == login_agent::State::Enabled; }

json::OrderedValue stop_status_json(const StopOutcome& outcome, bool login_agent) {
    json::OrderedValue object = json::OrderedValue::object();
    object["login_agent_registered"] = login_agent;
    if (outcome.kind != StopOutcome::Kind::NotRunning) {
        object["pid"] = outcome.pid;
    }
    // An escalated stop is reported as plain "stopped". With pid 812 and the agent enabled the
    // object is {"login_agent_registered":true,"pid":812,"status":"stopped"}.
    switch (outcome.kind) {
    case StopOutcome::Kind::NotRunning:
        object["status"] = "not_running";
        break;
    case StopOutcome::Kind::Stopped:
    case StopOutcome::Kind::Escalated:
        object["status"] = "stopped";
        break;
    case StopOutcome::Kind::StillRunning:
        object["status"] = "still_running";
        break;
    }
    return object;
}

} // namespace tolvex::commands::daemon
