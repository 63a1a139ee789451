#include "core/process/types.hpp"

#include "core/base/json.hpp"
#include "core/base/text.hpp"
#include "core/base/utf8.hpp"

#include <fmt/format.h>

#include <array>

namespace tolvex::process {

namespace {

constexpr std::array<std::string_view, 5> kStateNames = {"Stopped", "Starting", "Running",
                                                         "Stopping", "Errored"};

// Linux x86-64 numbering.
constexpr std::array<std::string_view, 32> kSignalNames = {
    "",        "SIGHUP",  "SIGINT",    "SIGQUIT", "SIGILL",    "SIGTRAP", "SIGABRT", "SIGBUS",
    "SIGFPE",  "SIGKILL", "SIGUSR1",   "SIGSEGV", "SIGUSR2",   "SIGPIPE", "SIGALRM", "SIGTERM",
    "SIGSTKFLT", "SIGCHLD", "SIGCONT", "SIGSTOP", "SIGTSTP",   "SIGTTIN", "SIGTTOU", "SIGURG",
    "SIGXCPU", "SIGXFSZ", "SIGVTALRM", "SIGPROF", "SIGWINCH", "SIGIO",   "SIGPWR",  "SIGSYS",
};

} // namespace

std::string_view process_state_name(ProcessState state) noexcept {
    return kStateNames[static_cast<std::size_t>(state)];
}

Result<ProcessState, json::DecodeError> decode_json(const json::Value& value, json::Tag<ProcessState>) {
    static const auto table = [] {
        json::ExternalEnum<ProcessState> t;
        for (std::size_t i = 0; i < kStateNames.size(); ++i) {
            t.unit(kStateNames[i], static_cast<ProcessState>(i));
        }
        return t;
    }();
    return table.read(value);
}

// ---- ProcessError ----

ProcessError ProcessError::spawn_error(std::filesystem::path program, IoError source) {
    ProcessError e(Kind::SpawnError);
    e.program_ = std::move(program);
    e.cause_.emplace(AnyError(source));
    e.source_.emplace(std::move(source));
    return e;
}

ProcessError ProcessError::non_zero_exit(std::int32_t status) {
    ProcessError e(Kind::NonZeroExit);
    e.status_ = status;
    return e;
}

ProcessError ProcessError::killed_by_signal() { return ProcessError(Kind::KilledBySignal); }

ProcessError ProcessError::port_in_use(std::uint16_t port) {
    ProcessError e(Kind::PortInUse);
    e.port_ = port;
    return e;
}

ProcessError ProcessError::no_ports_available(std::uint16_t start, std::uint16_t end) {
    ProcessError e(Kind::NoPortsAvailable);
    e.start_ = start;
    e.end_ = end;
    return e;
}

ProcessError ProcessError::health_check_failed(std::uint32_t attempts) {
    ProcessError e(Kind::HealthCheckFailed);
    e.attempts_ = attempts;
    return e;
}

ProcessError ProcessError::not_running() { return ProcessError(Kind::NotRunning); }
ProcessError ProcessError::already_running() { return ProcessError(Kind::AlreadyRunning); }

std::string ProcessError::display() const {
    switch (kind_) {
    case Kind::SpawnError:
        return fmt::format("failed to spawn {}: {}", lossy_path(program_), source_->display());
    case Kind::NonZeroExit: return fmt::format("process exited with non-zero status: {}", status_);
    case Kind::KilledBySignal: return "process exited by signal";
    case Kind::PortInUse: return fmt::format("port {} is already in use", port_);
    case Kind::NoPortsAvailable: return fmt::format("no ports available in range {}..{}", start_, end_);
    case Kind::HealthCheckFailed: return fmt::format("health check failed after {} attempts", attempts_);
    case Kind::NotRunning: return "process not running";
    case Kind::AlreadyRunning: return "process already running";
    }
    return {};
}

std::string ProcessError::debug() const {
    switch (kind_) {
    case Kind::SpawnError:
        return fmt::format("SpawnError {{ program: {}, source: {} }}", debug_quote(lossy_path(program_)),
                           source_->display());
    case Kind::NonZeroExit: return fmt::format("NonZeroExit {{ status: {} }}", status_);
    case Kind::KilledBySignal: return "KilledBySignal";
    case Kind::PortInUse: return fmt::format("PortInUse {{ port: {} }}", port_);
    case Kind::NoPortsAvailable:
        return fmt::format("NoPortsAvailable {{ start: {}, end: {} }}", start_, end_);
    case Kind::HealthCheckFailed: return fmt::format("HealthCheckFailed {{ attempts: {} }}", attempts_);
    case Kind::NotRunning: return "NotRunning";
    case Kind::AlreadyRunning: return "AlreadyRunning";
    }
    return {};
}

// ---- StateCell ----

StateCell::StateCell() {
    auto [tx, rx] = rt::watch(ProcessState::Stopped);
    tx_ = std::move(tx);
    rx_ = std::move(rx);
}

ProcessState StateCell::get() const {
    std::lock_guard lock(mutex_);
    return value_;
}

void StateCell::set(ProcessState next) {
    std::lock_guard lock(mutex_);
    value_ = next;
    tx_.send(next);
}

ProcessState StateCell::update(const std::function<ProcessState(ProcessState)>& next) {
    std::lock_guard lock(mutex_);
    value_ = next(value_);
    tx_.send(value_);
    return value_;
}

bool StateCell::transition(ProcessState from, ProcessState to, const std::function<void()>& also) {
    std::lock_guard lock(mutex_);
    if (value_ != from) {
        return false;
    }
    value_ = to;
    tx_.send(to);
    if (also) {
        also();
    }
    return true;
}

rt::WatchReceiver<ProcessState> StateCell::subscribe() const {
    std::lock_guard lock(mutex_);
    return tx_.subscribe();
}

// ---- pure functions ----

ProcessState classify_exit(const CapturedExit& exit, ProcessState before) noexcept {
    if (before == ProcessState::Stopped || before == ProcessState::Stopping) {
        return ProcessState::Stopped;
    }
    if (exit.code) {
        return *exit.code == 0 ? ProcessState::Stopped : ProcessState::Errored;
    }
    if (!exit.signal) {
        return ProcessState::Errored;
    }
    if (*exit.signal == "SIGTERM" || *exit.signal == "SIGINT") {
        return ProcessState::Stopped;
    }
    return ProcessState::Errored;
}

std::string signal_name_for(std::int32_t signal) {
    if (signal >= 1 && signal <= 31) {
        return std::string(kSignalNames[static_cast<std::size_t>(signal)]);
    }
    return fmt::format("SIG{}", signal);
}

} // namespace tolvex::process
