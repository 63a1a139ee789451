#pragma once

// The values that describe a managed child program: how to run it
// (ProcessConfig), the state it is in (ProcessState), how a run ended
// (CapturedExit), where it listens (DetectedUpstream), how far readiness got
// (ReadinessState), and the error every process operation reports
// (ProcessError). The supervisor itself is ManagedProcess (process.hpp).

#include "core/base/error.hpp"
#include "core/base/json_error.hpp"
#include "core/base/result.hpp"
#include "core/process/child.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/watch.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvex::json {
template <class T>
struct Tag;
} // namespace tolvex::json

namespace tolvex::process {

using namespace std::chrono_literals;

// The program of a configuration: an absolute path, or a bare name that the
// spawn looks up along the child's PATH.
class ResolvedProgram {
public:
    explicit ResolvedProgram(std::filesystem::path path) : path_(std::move(path)) {}

    const std::filesystem::path& path() const noexcept { return path_; }
    // An owned copy: what error messages and the process ledger show.
    std::filesystem::path to_path_buf() const { return path_; }

    friend bool operator==(const ResolvedProgram&, const ResolvedProgram&) = default;

private:
    std::filesystem::path path_;
};

// The complete environment of a child, keys in byte order.
using EnvMap = std::map<std::string, std::string>;

// How to run one child. Built with the constructor, adjusted field by field,
// then moved into its ManagedProcess. Move-only: the inherited descriptors
// are owned here (closed when a configuration that still holds them goes)
// and are taken out by the first start.
struct ProcessConfig {
    ResolvedProgram program;
    std::vector<std::string> args;
    EnvMap env;
    std::filesystem::path cwd = ".";
    std::optional<std::string> health_url;
    std::optional<std::string> ready_pattern;
    // (descriptor of the daemon, number in the child): listening sockets
    // handed to the child.
    std::vector<std::pair<UniqueFd, int>> inherited_fds;
    rt::Duration health_interval = 1s;
    rt::Duration ready_timeout = 30s;
    rt::Duration stop_grace = 5s;
    std::uint16_t port = 8787;

    // Everything but the program and the environment at its default.
    ProcessConfig(ResolvedProgram program, EnvMap env)
        : program(std::move(program)), env(std::move(env)) {}

    ProcessConfig(ProcessConfig&&) noexcept = default;
    ProcessConfig& operator=(ProcessConfig&&) noexcept = default;
    ProcessConfig(const ProcessConfig&) = delete;
    ProcessConfig& operator=(const ProcessConfig&) = delete;

    // The configuration that runs a resolved tool: `tool.argv(args)` gives
    // the program and the tool's own leading arguments followed by `args`.
    template <class Tool>
    static ProcessConfig for_tool(const Tool& tool, std::vector<std::string> args, EnvMap env) {
        auto [program, argv] = tool.argv(std::move(args));
        ProcessConfig config(ResolvedProgram(std::move(program)), std::move(env));
        config.args = std::move(argv);
        return config;
    }
};

// The state of a managed child. No fallback when read: only the five names.
enum class ProcessState : std::uint8_t { Stopped, Starting, Running, Stopping, Errored };

// "Stopped", "Starting", ... (also the debug form).
std::string_view process_state_name(ProcessState state) noexcept;

Result<ProcessState, json::DecodeError> decode_json(const json::Value& value, json::Tag<ProcessState>);
// Written as the bare name (either JSON type).
template <class J>
J to_json(const ProcessState& state) {
    return J(std::string(process_state_name(state)));
}

// The error of every process operation.
class ProcessError {
public:
    enum class Kind : std::uint8_t {
        SpawnError,
        NonZeroExit,
        KilledBySignal,
        PortInUse,
        NoPortsAvailable,
        HealthCheckFailed,
        NotRunning,
        AlreadyRunning,
    };

    static ProcessError spawn_error(std::filesystem::path program, IoError source);
    static ProcessError non_zero_exit(std::int32_t status);
    static ProcessError killed_by_signal();
    static ProcessError port_in_use(std::uint16_t port);
    // The pool's range: first port, end (exclusive).
    static ProcessError no_ports_available(std::uint16_t start, std::uint16_t end);
    static ProcessError health_check_failed(std::uint32_t attempts);
    static ProcessError not_running();
    static ProcessError already_running();

    Kind kind() const noexcept { return kind_; }

    // "failed to spawn {}: {}", "process exited with non-zero status: {}",
    // "process exited by signal", "port {} is already in use",
    // "no ports available in range {}..{}", "health check failed after {}
    // attempts", "process not running", "process already running".
    std::string display() const;
    // The operating-system error of SpawnError; nullptr for every other kind.
    const AnyError* cause() const { return cause_ ? &*cause_ : nullptr; }
    // "SpawnError { program: \"/x\", source: ... }", "NotRunning", ...
    std::string debug() const;

    // The fields of the kinds that have them.
    const std::filesystem::path& program() const noexcept { return program_; }
    const IoError* source() const noexcept { return source_ ? &*source_ : nullptr; }
    std::int32_t status() const noexcept { return status_; }
    std::uint16_t port() const noexcept { return port_; }
    std::uint16_t range_start() const noexcept { return start_; }
    std::uint16_t range_end() const noexcept { return end_; }
    std::uint32_t attempts() const noexcept { return attempts_; }

private:
    explicit ProcessError(Kind kind) : kind_(kind) {}

    Kind kind_;
    std::filesystem::path program_;
    std::optional<IoError> source_;
    std::optional<AnyError> cause_;
    std::int32_t status_ = 0;
    std::uint16_t port_ = 0;
    std::uint16_t start_ = 0;
    std::uint16_t end_ = 0;
    std::uint32_t attempts_ = 0;
};

// How a run ended. Both optional fields are absent when waiting for the
// child failed.
struct CapturedExit {
    // The name of the terminating signal (signal_name_for); absent for a
    // normal exit.
    std::optional<std::string> signal;
    // The exit code; present exactly for a normal exit.
    std::optional<std::int32_t> code;
    // From the spawn to the observed exit.
    rt::Duration uptime{};

    friend bool operator==(const CapturedExit&, const CapturedExit&) = default;
};

// A local address a child announced or was found listening on.
struct DetectedUpstream {
    std::uint16_t port = 0;
    bool https = false;
    friend bool operator==(const DetectedUpstream&, const DetectedUpstream&) = default;
};

// Readiness of one run: Waiting, then at most once Ready or TimedOut.
struct ReadinessState {
    enum class Kind : std::uint8_t { Waiting, Ready, TimedOut };

    Kind kind = Kind::Waiting;
    // TimedOut only: the text of the last failed HTTP probe, if any failed.
    std::optional<std::string> last_error;
    // TimedOut only: from the watcher's start to the deadline.
    rt::Duration elapsed{};

    static ReadinessState waiting() { return {}; }
    static ReadinessState ready() { return {Kind::Ready, std::nullopt, {}}; }
    static ReadinessState timed_out(std::optional<std::string> last_error, rt::Duration elapsed) {
        return {Kind::TimedOut, std::move(last_error), elapsed};
    }

    bool is_waiting() const noexcept { return kind == Kind::Waiting; }
    bool is_ready() const noexcept { return kind == Kind::Ready; }
    bool is_timed_out() const noexcept { return kind == Kind::TimedOut; }

    friend bool operator==(const ReadinessState&, const ReadinessState&) = default;
};

// The authoritative state of one ManagedProcess together with its watch.
// Both always hold the same value once a change returns: every change is
// stored and published under the cell's lock. Shared (by shared_ptr) between
// the process and the tasks of its runs; the watch counts as closed once the
// last holder is gone. Thread-safe; no lock is held across a suspension.
class StateCell {
public:
    StateCell();

    ProcessState get() const;
    // Stores `next` and publishes it.
    void set(ProcessState next);
    // Stores `next` computed from the current value (under the lock) and
    // publishes it; returns the value stored.
    ProcessState update(const std::function<ProcessState(ProcessState)>& next);
    // When the current value is `from`: stores and publishes `to`, runs
    // `also` (further publications that must happen under the same lock)
    // and returns true. Otherwise changes nothing and returns false.
    bool transition(ProcessState from, ProcessState to, const std::function<void()>& also = {});

    // A receiver that has seen the current value.
    rt::WatchReceiver<ProcessState> subscribe() const;

private:
    mutable std::mutex mutex_;
    ProcessState value_ = ProcessState::Stopped;
    rt::WatchSender<ProcessState> tx_;
    // Kept so that the channel always has a receiver.
    rt::WatchReceiver<ProcessState> rx_;
};

// The state a run ends in, from how it ended and the state before the exit:
// an exit that was asked for (Stopped, Stopping) ends Stopped; a code ends
// Stopped when 0 and Errored otherwise; no code and no signal (the wait
// failed) ends Errored; SIGTERM and SIGINT end Stopped; other signals Errored.
ProcessState classify_exit(const CapturedExit& exit, ProcessState before) noexcept;

// The Linux name of signals 1 to 31 ("SIGTERM", "SIGUSR1"); "SIG{n}" for any
// other number.
std::string signal_name_for(std::int32_t signal);

} // namespace tolvex::process
