#pragma once

// The environment of the user's login shell, as the daemon's children get
// it. Capturing it from the login shell belongs to the development
// environment's own module; until that lands the store holds the daemon's
// own environment and reports that no login-shell environment was read.

#include "core/path_env/path_env.hpp"

#include <memory>
#include <string>

namespace tolvex::environment {

struct ResolvedEnvironment {
    enum class Outcome {
        // Read from the login shell.
        Captured,
        // No capture was tried: the daemon's own environment is used.
        NeverAttempted,
        // A capture was tried and failed; `degraded_reason` says why.
        Degraded,
    };

    // The PATH the children get.
    path_env::PathList path;
    // The daemon's own PATH.
    path_env::PathList daemon_path;
    Outcome outcome = Outcome::NeverAttempted;
    // The sentence describing a degraded capture.
    std::string degraded_reason;

    // The daemon's own environment, not captured.
    static ResolvedEnvironment daemon_own();
};

// Where login-shell environments come from: what a capture yields.
struct EnvironmentSource {
    ResolvedEnvironment captured;

    // This machine: the daemon's own environment, never captured.
    static EnvironmentSource real() { return EnvironmentSource{ResolvedEnvironment::daemon_own()}; }
};

// Shared (std::shared_ptr) by every holder; thread-safe (read-only).
class EnvironmentStore {
public:
    static std::shared_ptr<EnvironmentStore> load(EnvironmentSource source) {
        return std::make_shared<EnvironmentStore>(std::move(source.captured));
    }

    explicit EnvironmentStore(ResolvedEnvironment resolved) : resolved_(std::move(resolved)) {}

    // Whether a new capture is due: never for a store that does not capture.
    bool is_stale() const { return false; }
    const ResolvedEnvironment& resolved() const { return resolved_; }

private:
    ResolvedEnvironment resolved_;
};

} // namespace tolvex::environment
