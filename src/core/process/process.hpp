#pragma once

// ManagedProcess: the one way the system runs a child program (dev servers,
// backing services, the DNS server, the reverse proxy, share tunnels).
//
//   ManagedProcess proc = ManagedProcess(std::move(config), unit_id, "web", log_tx,
//                                        logs::LogOrigin::Process)
//                             .with_ledger(ledger);
//   auto pid = co_await proc.start();     // returns once spawned
//   auto watches = proc.watches();        // follow state, readiness, settle
//   co_await proc.stop();
//
// One run has five tasks of its own, spawned by start on the caller's
// executor: a capture pump per output stream, the exit watcher, the readiness
// watcher and the port verifier. They share the run's state through the
// cells and watch channels held here (never through the ManagedProcess
// itself), so the object may be moved while they run; stop, or destroying
// the object, aborts them. With a drain set attached (with_drains), the
// pumps are not aborted when the run ends: they are handed to the set and
// read on to the end of what the child wrote (run_drains.hpp).
//
// Signals always go to the child's whole process group. The group leader is
// observed without being reaped, and reaped only once no group signal can
// follow (at the end of stop, when the object is destroyed, or when the
// next run starts), so that a group signal never reaches a reused id.
//
// Threads: start and stop need exclusive access (one owner calls them, one
// at a time); every const member may be called from any thread.

#include "core/logs/types.hpp"
#include "core/process/capture.hpp"
#include "core/process/child.hpp"
#include "core/process/readiness.hpp"
#include "core/process/run_drains.hpp"
#include "core/process/types.hpp"
#include "core/runtime/channel.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/executor.hpp"
#include "core/runtime/watch.hpp"
#include "core/units/id.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tolvex::process_ledger {
class ProcessLedger;
} // namespace tolvex::process_ledger

namespace tolvex::process {

// What a caller keeps to follow one run: the state, the readiness and the
// capture-settled flag.
struct ProcessWatches {
    rt::WatchReceiver<ProcessState> state;
    rt::WatchReceiver<ReadinessState> readiness;
    rt::WatchReceiver<bool> settled;
};

class ManagedProcess {
public:
    // A process in state Stopped; nothing is spawned, logged or recorded.
    // Its output lines become entries of `unit_id` named `label` with
    // `origin`.
    ManagedProcess(ProcessConfig config, units::UnitId unit_id, std::string label, LogSender log_tx,
                   logs::LogOrigin origin);
    ManagedProcess(ManagedProcess&&) noexcept;
    ManagedProcess& operator=(ManagedProcess&&) = delete;
    ManagedProcess(const ManagedProcess&) = delete;
    ManagedProcess& operator=(const ManagedProcess&) = delete;
    // Without a stop: SIGKILL to the group of a child still recorded, the
    // group forgotten in the ledger, the tasks aborted (the pumps handed to
    // the drain set). Waits for nothing.
    ~ManagedProcess();

    // Attaches the ledger in which each run's process group is recorded
    // (replacing one attached before).
    ManagedProcess with_ledger(std::shared_ptr<process_ledger::ProcessLedger> ledger) &&;
    // Attaches the set that each ended run's capture pumps are handed to, so
    // that its last lines are stored; the owner finishes the set when it
    // stops. Without one, the pumps end with the run's other tasks.
    ManagedProcess with_drains(std::shared_ptr<RunDrains> drains) &&;
    // Runs every timer of this process on `clock` (tests); the clock must
    // outlive the process and the tasks of its runs.
    ManagedProcess with_clock(const rt::Clock& clock) &&;

    // The framework stamped on the child's output lines.
    void set_framework(std::optional<logs::Framework> framework);

    ProcessState state() const;
    // Stores the state and publishes it on the state watch (under one lock).
    void set_state(ProcessState state) const;

    // Begins a run: refuses with AlreadyRunning while Starting or Running.
    // Otherwise it first ends what a previous run left: its tasks are
    // aborted and waited for, its group gets SIGKILL and is forgotten in the
    // ledger. Then it marks the run Starting, resets the run's values,
    // spawns the child in its own group held before its program runs,
    // records it in the ledger (on disk before the program runs, so before
    // the pid is returned or logged), lets it run and launches the run's
    // tasks.
    // Returns the child's pid (also its group id); readiness is decided
    // later (see watches()). SpawnError when the inherited descriptors name a
    // child number twice or the spawn fails; the state is then Errored.
    rt::Awaitable<Result<std::uint32_t, ProcessError>> start();

    // Ends the run: NotRunning when Stopped or Stopping. Errored: SIGKILL to
    // the old group, no wait. Starting or Running: Stopping, SIGTERM to the
    // group, up to stop_grace for the exit, then SIGKILL and up to 500 ms
    // more, and in every case a final SIGKILL to the group; then the tasks
    // are aborted and waited for, the group forgotten in the ledger, and the
    // state Stopped.
    rt::Awaitable<Result<void, ProcessError>> stop();

    // The last lines of both streams in the order taken in, joined by "\n".
    std::string output_tail() const;
    // The last standard-error lines, joined by "\n".
    std::string stderr_tail() const;
    // How the last run ended; none until the exit is recorded.
    std::optional<CapturedExit> exit_info() const;

    // Receivers that have seen the current values.
    ProcessWatches watches() const;
    rt::WatchReceiver<ProcessState> subscribe_state() const;
    rt::WatchReceiver<ReadinessState> subscribe_readiness() const;
    rt::WatchReceiver<bool> subscribe_settled() const;
    rt::WatchReceiver<std::optional<std::string>> subscribe_ready_line() const;
    rt::WatchReceiver<std::optional<DetectedUpstream>> subscribe_upstream() const;

    ProcessConfig& config();
    const ProcessConfig& config() const;
    units::UnitId unit_id() const;
    const std::string& label() const;
    logs::LogOrigin origin() const;
    std::optional<logs::Framework> framework() const;
    // The pid (and group id) of the current run's child.
    std::optional<std::uint32_t> pid() const;
    std::optional<rt::MonoTime> started_at() const;
    // Handles of the current run's tasks (none after a stop).
    std::size_t task_count() const;

private:
    struct Inner;
    explicit ManagedProcess(std::unique_ptr<Inner> inner);

    std::unique_ptr<Inner> inner_;
};

} // namespace tolvex::process
