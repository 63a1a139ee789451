#include "core/process/process.hpp"

#include "core/logs/project_secrets.hpp"
#include "core/process/port_pool.hpp"
#include "core/process/process_ledger.hpp"
#include "core/runtime/select.hpp"

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <signal.h>

#include <set>

namespace tolvex::process {

namespace asio = boost::asio;
using logs::LogLevel;

namespace {

template <class T>
std::pair<SharedWatchSender<T>, rt::WatchReceiver<T>> shared_watch(T initial) {
    auto [tx, rx] = rt::watch(std::move(initial));
    return {std::make_shared<rt::WatchSender<T>>(std::move(tx)), std::move(rx)};
}

struct ExitCell {
    std::mutex mutex;
    std::optional<CapturedExit> value;
};

CapturedExit captured_exit(const Result<std::optional<ChildStatus>, IoError>& status, rt::Duration uptime) {
    CapturedExit exit;
    exit.uptime = uptime;
    if (status && status->has_value()) {
        const ChildStatus& s = **status;
        if (s.code) {
            exit.code = *s.code;
        } else if (s.signal) {
            exit.signal = signal_name_for(*s.signal);
        }
    }
    return exit;
}

// One per run: waits for the exit, records it, moves the state, waits
// briefly for the pumps to drain and raises the capture-settled flag. The
// leader is not reaped here: its group may still be signalled.
rt::Awaitable<void> exit_watcher(std::shared_ptr<ChildHandle> child, rt::MonoTime spawned_at,
                                 std::shared_ptr<StateCell> state, std::shared_ptr<ExitCell> exit,
                                 SharedWatchSender<bool> settled_tx, rt::Receiver<std::monostate> settle_rx,
                                 LogSender log_tx, units::UnitId unit_id, std::string label,
                                 const rt::Clock* clock) {
    co_await wait_for_exit(child);
    CapturedExit captured = captured_exit(child->peek_exit(), clock->monotonic_now() - spawned_at);
    {
        std::lock_guard lock(exit->mutex);
        exit->value = captured;
    }
    // Classified against the state at the moment of storing, so that a stop
    // that began meanwhile is seen.
    const ProcessState next =
        state->update([&captured](ProcessState before) { return classify_exit(captured, before); });

    co_await rt::select(settle_rx.recv(), clock->sleep_for(std::chrono::milliseconds(300)));
    settled_tx->send(true);

    if (next == ProcessState::Errored) {
        co_await send_process_line(log_tx, LogLevel::Warn, unit_id, label, "Process exited unexpectedly");
    }
}

// One per run: once the child is Running, checks that something accepts
// connections on the configured port, unless the child announced where it
// listens.
rt::Awaitable<void> port_verifier(SharedWatchSender<std::optional<DetectedUpstream>> upstream_tx,
                                  std::shared_ptr<StateCell> state, std::uint16_t port, LogSender log_tx,
                                  units::UnitId unit_id, std::string label, const rt::Clock* clock) {
    for (;;) {
        const ProcessState s = state->get();
        if (s == ProcessState::Running) {
            co_await clock->sleep_for(std::chrono::seconds(2));
            break;
        }
        if (s != ProcessState::Starting) {
            co_return;
        }
        co_await clock->sleep_for(std::chrono::milliseconds(250));
    }
    if (upstream_tx->borrow().has_value()) {
        co_return;
    }
    if (is_port_free_on(port, false)) {
        co_await send_process_line(
            log_tx, LogLevel::Warn, unit_id, label,
            fmt::format("Warning: dev server ready but could not verify port (allocated {} appears unused)", port));
        co_return;
    }
    auto r = co_await rt::select(connect_loopback(port), clock->sleep_for(std::chrono::seconds(2)));
    if (r.index() == 0 && std::get<0>(r).has_value()) {
        upstream_tx->send(DetectedUpstream{port, false});
        co_return;
    }
    co_await send_process_line(log_tx, LogLevel::Warn, unit_id, label,
                               fmt::format("Warning: port {} is occupied but not accepting connections", port));
}

// Waits until the state is Stopped (or its senders are gone).
rt::Awaitable<void> until_stopped(rt::WatchReceiver<ProcessState>& rx) {
    for (;;) {
        if (rx.borrow_and_update() == ProcessState::Stopped) {
            co_return;
        }
        auto changed = co_await rx.changed();
        if (!changed) {
            co_return;
        }
    }
}

} // namespace

struct ManagedProcess::Inner {
    Inner(ProcessConfig c, units::UnitId id, std::string l, LogSender tx, logs::LogOrigin o)
        : config(std::move(c)), log_tx(std::move(tx)), label(std::move(l)), unit_id(id), origin(o) {
        std::tie(upstream_tx, upstream_rx) = shared_watch<std::optional<DetectedUpstream>>(std::nullopt);
        std::tie(ready_line_tx, ready_line_rx) = shared_watch<std::optional<std::string>>(std::nullopt);
        std::tie(readiness_tx, readiness_rx) = shared_watch(ReadinessState::waiting());
        std::tie(settled_tx, settled_rx) = shared_watch(false);
    }

    ProcessConfig config;
    std::shared_ptr<StateCell> state = std::make_shared<StateCell>();
    LogSender log_tx;
    std::string label;
    SharedWatchSender<std::optional<DetectedUpstream>> upstream_tx;
    rt::WatchReceiver<std::optional<DetectedUpstream>> upstream_rx;
    SharedWatchSender<std::optional<std::string>> ready_line_tx;
    rt::WatchReceiver<std::optional<std::string>> ready_line_rx;
    SharedWatchSender<ReadinessState> readiness_tx;
    rt::WatchReceiver<ReadinessState> readiness_rx;
    CaptureTails tails;
    SharedWatchSender<bool> settled_tx;
    rt::WatchReceiver<bool> settled_rx;
    std::shared_ptr<ExitCell> exit = std::make_shared<ExitCell>();
    std::shared_ptr<process_ledger::ProcessLedger> ledger;
    std::shared_ptr<RunDrains> drains;
    units::UnitId unit_id;
    logs::LogOrigin origin;
    std::optional<logs::Framework> framework;
    const rt::Clock* clock = &rt::real_clock();
    std::optional<rt::Executor> executor;

    // The run's handles, which the const getters read from any thread while
    // start and stop change them: guarded by `run_mutex`.
    mutable std::mutex run_mutex;
    std::vector<rt::JoinHandle<void>> tasks;
    // With a drain set, the capture pumps are no task to abort: what the
    // child wrote before its run ended is in the pipes, and it is stored.
    std::vector<rt::JoinHandle<void>> pumps;
    std::shared_ptr<CaptureRelease> capture_release;
    // The child of the current (or last) run; its pid is `pid`.
    std::shared_ptr<ChildHandle> child;
    std::optional<rt::MonoTime> started_at;

    std::optional<std::uint32_t> pid() const {
        std::lock_guard lock(run_mutex);
        if (!child) {
            return std::nullopt;
        }
        return static_cast<std::uint32_t>(child->pid());
    }

    std::shared_ptr<ChildHandle> current_child() const {
        std::lock_guard lock(run_mutex);
        return child;
    }

    std::vector<rt::JoinHandle<void>> take_tasks() {
        std::lock_guard lock(run_mutex);
        return std::exchange(tasks, {});
    }

    std::shared_ptr<ChildHandle> take_child() {
        std::lock_guard lock(run_mutex);
        return std::exchange(child, nullptr);
    }

    void abort_tasks() {
        auto old = take_tasks();
        for (auto t = old.rbegin(); t != old.rend(); ++t) {
            t->abort();
        }
        release_pumps();
    }

    // Hands the run's pumps to the drain set (when it has one): they no
    // longer touch its tails or watches, and read on to the end of their
    // streams there, storing every line.
    void release_pumps() {
        std::vector<rt::JoinHandle<void>> old;
        std::shared_ptr<CaptureRelease> released;
        {
            std::lock_guard lock(run_mutex);
            old = std::exchange(pumps, {});
            released = std::exchange(capture_release, nullptr);
        }
        if (released) {
            released->release();
            drains->adopt(unit_id, std::move(old));
        }
    }

    // Aborts the run's tasks and waits until each has ended, so that none of
    // them can touch a state, tail or watch that a later run owns; pumps
    // handed to a drain set are released once the exit watcher has ended.
    // Newest first: the exit watcher waits on the pumps, and a pump that
    // ends on its abort wakes it; its own abort, queued on its strand before
    // that wake-up, is then seen first, so it cannot report the old run's
    // exit late.
    rt::Awaitable<void> abort_and_join_tasks() {
        auto old = take_tasks();
        for (auto t = old.rbegin(); t != old.rend(); ++t) {
            t->abort();
        }
        for (auto& t : old) {
            (void)co_await t.join();
        }
        release_pumps();
    }

    // Gives up the child: no signal will follow, so it may be reaped.
    void release(std::shared_ptr<ChildHandle> old) {
        if (old && executor) {
            reap_eventually(std::move(old), *executor);
        }
    }

    // The end of stop: the run's tasks aborted and ended, the group
    // forgotten in the ledger, the leader given up for reaping, the state
    // Stopped.
    rt::Awaitable<void> finish_run() {
        co_await abort_and_join_tasks();
        auto old = take_child();
        if (old && ledger) {
            co_await ledger->forget(static_cast<std::uint32_t>(old->pid()));
        }
        release(std::move(old));
        state->set(ProcessState::Stopped);
    }

    // What a run that ended on its own (or failed to spawn) left behind,
    // cleared before the next one begins: its tasks (a late exit report or
    // settle of the old run must not reach the new one), whatever still
    // lives in its group, and its ledger entry.
    rt::Awaitable<void> end_previous_run() {
        co_await abort_and_join_tasks();
        auto old = take_child();
        if (!old) {
            co_return;
        }
        // The leader is not reaped yet, so the group id is still that run's.
        old->kill_group(SIGKILL);
        if (ledger) {
            co_await ledger->forget(static_cast<std::uint32_t>(old->pid()));
        }
        release(std::move(old));
    }
};

ManagedProcess::ManagedProcess(ProcessConfig config, units::UnitId unit_id, std::string label, LogSender log_tx,
                               logs::LogOrigin origin)
    : inner_(std::make_unique<Inner>(std::move(config), unit_id, std::move(label), std::move(log_tx), origin)) {}

ManagedProcess::ManagedProcess(std::unique_ptr<Inner> inner) : inner_(std::move(inner)) {}

ManagedProcess::ManagedProcess(ManagedProcess&&) noexcept = default;

ManagedProcess::~ManagedProcess() {
    if (!inner_) {
        return;
    }
    auto child = inner_->take_child();
    if (child) {
        child->kill_group(SIGKILL);
        if (inner_->ledger) {
            inner_->ledger->forget_detached(static_cast<std::uint32_t>(child->pid()));
        }
    }
    inner_->abort_tasks();
    inner_->release(std::move(child));
}

ManagedProcess ManagedProcess::with_ledger(std::shared_ptr<process_ledger::ProcessLedger> ledger) && {
    inner_->ledger = std::move(ledger);
    return ManagedProcess(std::move(inner_));
}

ManagedProcess ManagedProcess::with_drains(std::shared_ptr<RunDrains> drains) && {
    inner_->drains = std::move(drains);
    return ManagedProcess(std::move(inner_));
}

ManagedProcess ManagedProcess::with_clock(const rt::Clock& clock) && {
    inner_->clock = &clock;
    return ManagedProcess(std::move(inner_));
}

void ManagedProcess::set_framework(std::optional<logs::Framework> framework) { inner_->framework = framework; }

ProcessState ManagedProcess::state() const { return inner_->state->get(); }

void ManagedProcess::set_state(ProcessState state) const { inner_->state->set(state); }

rt::Awaitable<Result<std::uint32_t, ProcessError>> ManagedProcess::start() {
    Inner& in = *inner_;
    const ProcessState current = in.state->get();
    if (current == ProcessState::Starting || current == ProcessState::Running) {
        co_return Err(ProcessError::already_running());
    }
    auto ex = co_await asio::this_coro::executor;
    in.executor = ex;
    co_await in.end_previous_run();
    in.state->set(ProcessState::Starting);

    in.upstream_tx->send(std::nullopt);
    in.ready_line_tx->send(std::nullopt);
    in.readiness_tx->send(ReadinessState::waiting());
    {
        std::lock_guard lock(in.exit->mutex);
        in.exit->value.reset();
    }
    in.tails.reset();
    in.settled_tx->send(false);

    ChildCommand command;
    command.program = in.config.program.path().string();
    command.args = in.config.args;
    command.env = in.config.env;
    // What the environment names as secret, from whatever file or login it
    // came, is masked in everything the program prints.
    logs::remember_environment_secrets(command.env);
    if (in.config.cwd != ".") {
        command.cwd = in.config.cwd;
    }
    // Handed over at most once: later runs no longer have them.
    auto inherited = std::move(in.config.inherited_fds);
    in.config.inherited_fds.clear();
    std::set<int> slots;
    for (const auto& [fd, slot] : inherited) {
        if (!slots.insert(slot).second) {
            inherited.clear();
            in.state->set(ProcessState::Errored);
            co_return Err(ProcessError::spawn_error(
                in.config.program.to_path_buf(),
                IoError::other("duplicate child FD slot in inherited_fds: Two or more mappings for the same child FD")));
        }
        command.fd_map.emplace_back(fd.get(), slot);
    }

    // The child is held before its program runs until its group is on disk:
    // a daemon killed at any moment leaves either a group the next daemon
    // finds in the ledger or a child that ends without running anything.
    auto held = spawn_held(command);
    inherited.clear(); // the daemon's copies now live in the child only
    if (!held) {
        // A run that never began has ended badly; a stop of it sends nothing.
        in.state->set(ProcessState::Errored);
        co_return Err(ProcessError::spawn_error(in.config.program.to_path_buf(), std::move(held).error()));
    }
    auto child = held->handle();
    const auto pid = static_cast<std::uint32_t>(child->pid());
    {
        std::lock_guard lock(in.run_mutex);
        in.child = child;
        in.started_at = in.clock->monotonic_now();
    }
    if (in.ledger) {
        co_await in.ledger->record(pid, in.config.program.to_path_buf(), in.label);
    }
    auto spawned = std::move(*held).release();
    if (!spawned) {
        if (in.take_child() && in.ledger) {
            co_await in.ledger->forget(pid);
        }
        in.state->set(ProcessState::Errored);
        co_return Err(ProcessError::spawn_error(in.config.program.to_path_buf(), std::move(spawned).error()));
    }
    (void)in.log_tx.try_send(process_line(LogLevel::Info, in.unit_id, in.label,
                                          fmt::format("Process started (pid={})", pid)));

    auto [ready_tx, ready_rx] = rt::oneshot<std::monostate>();
    auto ready_signal = std::make_shared<ReadySignal>(std::move(ready_tx));
    std::shared_ptr<const re2::RE2> ready_regex;
    if (in.config.ready_pattern) {
        ready_regex = compile_pattern(*in.config.ready_pattern);
    }
    CaptureCtx ctx{in.log_tx,  in.label,      std::move(ready_signal), std::move(ready_regex),
                   in.ready_line_tx, compile_pattern(kUpstreamPattern), in.upstream_tx,
                   in.unit_id, in.origin,     in.framework,  nullptr};
    // With a drain set the pumps outlive the run (see release_pumps);
    // otherwise they are two of its tasks.
    std::shared_ptr<CaptureRelease> capture_release;
    if (in.drains) {
        capture_release = std::make_shared<CaptureRelease>();
        ctx.release = capture_release;
    }
    auto [settle_tx, settle_rx] = rt::channel<std::monostate>(1);

    std::vector<rt::JoinHandle<void>> pumps;
    pumps.push_back(spawn_capture_pump(ex, std::move(spawned->stdout_pipe), logs::LogStream::Stdout, ctx,
                                          in.tails.stdout_ring(), settle_tx));
    pumps.push_back(spawn_capture_pump(ex, std::move(spawned->stderr_pipe), logs::LogStream::Stderr,
                                          std::move(ctx), in.tails.stderr_ring(), std::move(settle_tx)));
    std::vector<rt::JoinHandle<void>> tasks;
    if (capture_release) {
        std::lock_guard lock(in.run_mutex);
        in.pumps = std::move(pumps);
        in.capture_release = std::move(capture_release);
    } else {
        tasks = std::move(pumps);
    }

    const rt::MonoTime spawned_at = in.clock->monotonic_now();
    tasks.push_back(rt::spawn(ex, exit_watcher(child, spawned_at, in.state, in.exit, in.settled_tx,
                                                  std::move(settle_rx), in.log_tx, in.unit_id, in.label,
                                                  in.clock)));

    ReadinessWatcherCtx watcher;
    watcher.label = in.label;
    watcher.unit_id = in.unit_id;
    watcher.health_url = in.config.health_url;
    watcher.ready_timeout = in.config.ready_timeout;
    watcher.health_interval = in.config.health_interval;
    watcher.ready_line_rx = in.ready_line_tx->subscribe();
    watcher.state_rx = in.state->subscribe();
    watcher.upstream_rx = in.upstream_tx->subscribe();
    watcher.state = in.state;
    watcher.log_tx = in.log_tx;
    watcher.readiness_tx = in.readiness_tx;
    watcher.ready_signal = std::move(ready_rx);
    watcher.clock = in.clock;
    tasks.push_back(rt::spawn(ex, run_readiness_watcher(std::move(watcher))));

    tasks.push_back(rt::spawn(ex, port_verifier(in.upstream_tx, in.state, in.config.port, in.log_tx,
                                                   in.unit_id, in.label, in.clock)));

    {
        std::lock_guard lock(in.run_mutex);
        in.tasks = std::move(tasks);
    }
    co_return pid;
}

rt::Awaitable<Result<void, ProcessError>> ManagedProcess::stop() {
    Inner& in = *inner_;
    ProcessState current = in.state->get();
    // A run that ends while the stop begins must be seen as ended: the
    // change to Stopping only replaces the state that was read.
    while ((current == ProcessState::Starting || current == ProcessState::Running) &&
           !in.state->transition(current, ProcessState::Stopping)) {
        current = in.state->get();
    }
    if (current == ProcessState::Stopped || current == ProcessState::Stopping) {
        co_return Err(ProcessError::not_running());
    }
    if (current == ProcessState::Errored) {
        auto child = in.current_child();
        if (child) {
            child->kill_group(SIGKILL);
        }
        co_await in.finish_run();
        co_return Result<void, ProcessError>{};
    }

    std::shared_ptr<ChildHandle> child = in.current_child();
    if (child) {
        child->kill_group(SIGTERM);
    }
    auto rx = in.state->subscribe();
    auto graceful = co_await rt::select(until_stopped(rx), in.clock->sleep_for(in.config.stop_grace));
    if (graceful.index() == 1) {
        if (child) {
            child->kill_group(SIGKILL);
        }
        co_await rt::select(until_stopped(rx), in.clock->sleep_for(std::chrono::milliseconds(500)));
    }
    // Also after a graceful exit: whatever outlived the leader in its group.
    if (child) {
        child->kill_group(SIGKILL);
    }
    co_await in.finish_run();
    co_return Result<void, ProcessError>{};
}

std::string ManagedProcess::output_tail() const { return inner_->tails.output_tail(); }

std::string ManagedProcess::stderr_tail() const { return inner_->tails.stderr_tail(); }

std::optional<CapturedExit> ManagedProcess::exit_info() const {
    std::lock_guard lock(inner_->exit->mutex);
    return inner_->exit->value;
}

ProcessWatches ManagedProcess::watches() const {
    return {subscribe_state(), subscribe_readiness(), subscribe_settled()};
}

rt::WatchReceiver<ProcessState> ManagedProcess::subscribe_state() const { return inner_->state->subscribe(); }
rt::WatchReceiver<ReadinessState> ManagedProcess::subscribe_readiness() const {
    return inner_->readiness_tx->subscribe();
}
rt::WatchReceiver<bool> ManagedProcess::subscribe_settled() const { return inner_->settled_tx->subscribe(); }
rt::WatchReceiver<std::optional<std::string>> ManagedProcess::subscribe_ready_line() const {
    return inner_->ready_line_tx->subscribe();
}
rt::WatchReceiver<std::optional<DetectedUpstream>> ManagedProcess::subscribe_upstream() const {
    return inner_->upstream_tx->subscribe();
}

ProcessConfig& ManagedProcess::config() { return inner_->config; }
const ProcessConfig& ManagedProcess::config() const { return inner_->config; }
units::UnitId ManagedProcess::unit_id() const { return inner_->unit_id; }
const std::string& ManagedProcess::label() const { return inner_->label; }
logs::LogOrigin ManagedProcess::origin() const { return inner_->origin; }
std::optional<logs::Framework> ManagedProcess::framework() const { return inner_->framework; }
std::optional<std::uint32_t> ManagedProcess::pid() const { return inner_->pid(); }
std::optional<rt::MonoTime> ManagedProcess::started_at() const {
    std::lock_guard lock(inner_->run_mutex);
    return inner_->started_at;
}
std::size_t ManagedProcess::task_count() const {
    std::lock_guard lock(inner_->run_mutex);
    return inner_->tasks.size() + inner_->pumps.size();
}

} // namespace tolvex::process
