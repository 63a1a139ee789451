#pragma once

// The daemon's socket server (DaemonServer), and how registry events reach a connection that subscribed to unit events:
// every event becomes the params of one "units.event" notification line.
//
// A connection keeps a table of the units it has announced (id -> display
// name and kind): a Snapshot line replaces it, Registered and Unregistered
// events add and remove entries, and every other event is sent only for a
// unit in the table (it takes its display name and kind from there).
//
// Plain functions over values: no I/O, no state of their own.

#include "core/base/error.hpp"
#include "core/base/result.hpp"
#include "core/daemon/lifecycle.hpp"
#include "core/daemon/server/shared.hpp"
#include "core/units/event.hpp"
#include "core/units/id.hpp"
#include "core/units/kind.hpp"
#include "core/units/unit_table.hpp"
#include "core/units/unit.hpp"
#include "core/units/wire.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

// Declared only: the server's header stays free of the async runtime's
// headers (callers that await run() include core/runtime/executor.hpp).
namespace boost::asio {
class any_io_executor;
template <typename T, typename Executor>
class awaitable;
class thread_pool;
} // namespace boost::asio

namespace tolvex::rt {
template <class T>
class JoinHandle;
} // namespace tolvex::rt

namespace tolvex::units {
class RegistryHandle;
} // namespace tolvex::units

namespace tolvex::daemon {

struct QueueDrainOptions;

class PeerAuthenticator;

// ---------------------------------------------------------------------------
// The server
//
// DaemonServer is the serving half of `tolvex daemon run`. run() binds
// `tolvex.sock` (replacing a stale file, mode 0600 before the first client is
// accepted), accepts connections until the shutdown signal comes or the
// executable on disk changes, and then tears the daemon down in a fixed,
// time-bounded order:
//   1. wait at most 2 s for the open connections ("[tolvex-daemon] Waiting
//      for {} connection(s) to finish...");
//   2. arm the watchdog: 8 s after a SIGTERM (fast teardown), 90 s otherwise;
//      when it fires it prints "[tolvex-daemon] graceful shutdown exceeded
//      {}s deadline; forcing exit" and calls the exit hook (exit status 1);
//   3. with the application object locked, run the application's teardown
//      (ServerTeardown), told whether to kill children at once and whether
//      this is an upgrade restart (a `shutdown` request with
//      restart_for_upgrade, or a changed executable);
//   4. disarm the watchdog, delete the socket file, return.
// Each connection runs the peer check and the request loop (connection.hpp)
// in a task of its own; a connection never affects another.

// The teardown steps that need the application object. Runs with the
// application mutex held (when there is one); never fails toward the server.
class ServerTeardown {
public:
    virtual ~ServerTeardown() = default;
    // `fast`: kill every recorded child process group at once first.
    // `upgrade`: record the running units for the next daemon. Then stop
    // everything the application object runs, in its order.
    virtual boost::asio::awaitable<void, boost::asio::any_io_executor> run(bool fast, bool upgrade) = 0;
};

struct DaemonServerOptions {
    // Where tolvex.sock is bound (at most 107 bytes: a longer path fails at
    // bind with "File name too long (os error 36)").
    std::filesystem::path socket_path;
    // The data directory's daemon.log, quoted by handlers.
    std::filesystem::path daemon_log_path;
    SharedApp app;
    // The application's teardown; none: nothing but the server stops.
    std::shared_ptr<ServerTeardown> teardown;
    // The peer check; by default the daemon's own uid.
    std::shared_ptr<PeerAuthenticator> peer_auth;
    // The executable whose modification time is watched; by default the
    // one /proc/self/exe names at construction.
    std::optional<std::filesystem::path> executable;
    // What the watchdog calls; by default the process ends with status 1.
    std::function<void()> exit_hook;
    // This daemon was started by the login agent: run() brings the shared
    // infrastructure up in the background (at_login.hpp) unless units are
    // being restored after an upgrade.
    bool at_login = false;
    // The waits of the teardown (tests shorten them).
    std::chrono::milliseconds connection_drain = std::chrono::seconds(2);
    std::chrono::milliseconds fast_watchdog = std::chrono::seconds(8);
    std::chrono::milliseconds watchdog = kTeardownBound;
    // The queue-drain task's period and sidecar requests (queue_drain.hpp);
    // none: the defaults. Tests replace them.
    std::shared_ptr<const QueueDrainOptions> queue_drain;
};

class DaemonServer {
public:
    // Reads the executable's modification time now. `log` is the daemon's
    // log queue (copied); peer checks run on `pool`, which must outlive the
    // server's run().
    DaemonServer(DaemonServerOptions options, const DaemonLogSender& log, boost::asio::thread_pool& pool);
    ~DaemonServer();
    DaemonServer(const DaemonServer&) = delete;
    DaemonServer& operator=(const DaemonServer&) = delete;

    // Serves until shutdown and tears down (see above). Fails only when the
    // socket cannot be bound or its mode cannot be set (the I/O error).
    // Runs on the calling task's executor; call once.
    boost::asio::awaitable<Result<void, IoError>, boost::asio::any_io_executor> run();

    // Whether the executable's modification time or identity (device and
    // inode: a replaced file) differs from the one read at construction;
    // false when either cannot be read.
    bool binary_changed() const;

    // A sender of the shutdown signal (the signal task sends on it).
    ShutdownSender shutdown_sender() const;

    // Asks for the fast teardown (SIGTERM): call before sending the
    // shutdown signal. Only ever turns on.
    void request_fast_teardown() noexcept;

    // Starts restoring the units the previous daemon recorded before an
    // upgrade restart (restore_units_after_upgrade), detached on `ex`; with
    // no ids nothing starts. Called before run().
    void spawn_pending_restart(const boost::asio::any_io_executor& ex, std::vector<units::UnitId> ids,
                               const units::RegistryHandle& registry);

    // Starts the at-login infrastructure task (at_login.hpp), detached on `ex`.
    // run() calls it when `at_login` is set and no units are being restored.
    void spawn_at_login_infra(const boost::asio::any_io_executor& ex);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The executor under the strands `ex` runs on. A task spawned on a strand
// over another strand never runs beside its parent; the daemon's long-lived
// tasks are spawned on this one instead.
boost::asio::any_io_executor executor_without_strands(const boost::asio::any_io_executor& ex);

// Spawns the watchdog on `ex`: after `limit` it prints "[tolvex-daemon]
// graceful shutdown exceeded {}s deadline; forcing exit" (whole seconds) and
// calls `exit_hook`. Aborting the handle before then disarms it.
rt::JoinHandle<void> arm_shutdown_watchdog(const boost::asio::any_io_executor& ex, std::chrono::milliseconds limit,
                                           std::function<void()> exit_hook);

// Starts the units of `ids` through the registry, one after the other in
// that order. Each failure is logged "[daemon] self-upgrade restart of unit
// {} failed: {}" (Warn) and the rest still run; at the end "[daemon]
// restored {}/{} unit(s) after self-upgrade" (Info).
boost::asio::awaitable<void, boost::asio::any_io_executor> restore_units_after_upgrade(
    std::vector<units::UnitId> ids, units::RegistryHandle registry, DaemonLogSender log);

// Records, for the next daemon, the units of `snapshot` that are Active (any
// phase), or Pending while a start of this daemon's waits (`waiting`: the
// registry's pending starts), and of a kind that is restarted after an
// upgrade (Service, Project, InfraDns, InfraProxy, HelperBootstrap,
// TunnelShare), in the map's order. A unit registered as not started yet is
// no run of anyone's. With none nothing is written (an existing marker
// stays); a write error is dropped.
void write_restart_marker_for_running_units(const units::UnitTable& snapshot, const std::set<units::UnitId>& waiting,
                                            const std::filesystem::path& marker_path);

// ---------------------------------------------------------------------------
// Unit events

struct AnnouncedUnit {
    std::string display_name;
    units::UnitKind kind = units::UnitKind::Unknown;

    friend bool operator==(const AnnouncedUnit&, const AnnouncedUnit&) = default;
};

using AnnouncedUnits = std::unordered_map<units::UnitId, AnnouncedUnit>;

struct SnapshotLine {
    // The whole notification, compact, ending in "\n".
    std::string line;
    // A fresh table covering every unit of the snapshot.
    AnnouncedUnits announced;
};

// The Snapshot event of `units` (the registry's current units): nil unit id,
// empty display name, kind Unknown (a snapshot names no unit; readers accept
// any kind for it).
SnapshotLine build_snapshot_line(const std::vector<units::Unit>& units);

// One registry event as a wire event, or none when it is about a unit this
// connection has not announced. Registered/Unregistered update `announced`.
std::optional<units::WireUnitEvent> project_to_wire(const units::UnitEvent& event,
                                                    AnnouncedUnits& announced);

// {"jsonrpc":"2.0","method":"units.event","params":event} compact, plus "\n".
std::string unit_event_line(const units::WireUnitEvent& event);

} // namespace tolvex::daemon
