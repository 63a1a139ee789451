#pragma once

// The removal run of an uninstall: settles what became of the helper, stops
// the daemon and its orphans, removes every inventoried item with one step
// line each, and reports what is left.

#include "cli/cli.hpp"
#include "cli/commands/uninstall/helper.hpp"
#include "cli/commands/uninstall/inventory.hpp"
#include "cli/commands/uninstall/uninstall.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/executor.hpp"

#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

namespace tolvex::commands::uninstall::removal {

enum class ClearanceRoute { App, LaunchctlTeardown, Absent };

// What was done about the helper before files are removed.
struct HelperClearance {
    std::optional<Outcome> outcome;
    bool job_seen = false;
    bool process_seen = false;
    ClearanceRoute route = ClearanceRoute::Absent;
    bool succeeded = false;

    // What the app reported about the helper before it quit: it unregistered
    // it, failed to, or there was none.
    static HelperClearance from_handoff(cli::HelperHandoff handoff);
};

// The final answers of the helper probes after they settled.
struct SettledProbes {
    bool job_present = false;
    bool process_running = false;
};

// Probes the job, then the process; while either is present, up to six
// more rounds after a pause each, stopping once both are absent.
SettledProbes settle_probes(helper::HelperProber& prober, rt::Duration pause);

helper::HelperState conclude(const HelperClearance& clearance, const SettledProbes& probes);

struct RemovalReport {
    std::vector<std::filesystem::path> app_bundles_left;
    helper::HelperState helper_state;
    std::optional<IncompleteReason> worst;
    // Whether Tolvex's data stays: asked for, or the data directory was a
    // link, which goes without the directory it points to.
    bool kept_data = false;
};

// The run's collaborators; each defaults to the real one.
struct RemovalDeps {
    std::function<helper::HelperProber()> prober = [] { return helper::HelperProber::system(); };
    rt::Duration settle_pause = std::chrono::milliseconds(500);
    // The "Stopped Tolvex daemon" step.
    std::function<rt::Awaitable<Outcome>(const std::filesystem::path& data_dir)> stop_daemon;
    std::function<Outcome(const ResolvedPath& data_dir)> kill_orphans = kill_orphaned_processes;
    // Removes one item (the seam tests use to see what was asked).
    std::function<Outcome(const inventory::Artifact&, RemovalContext&)> remove = remove_artifact;
};

struct RemovalInput {
    HelperClearance clearance;
    // Resolved once by the caller; every step and message uses this path.
    ResolvedPath data_dir;
    inventory::Places places;
    Sudo* sudo = nullptr;
    QuietRunner run = run_quiet;
    inventory::RemovalMode mode = inventory::RemovalMode::Everything;
    bool privileged_already_cleared = false;
    // Set when the machine-wide install stays for the other members who use
    // it: the reason each of its items is kept with (naming them). The
    // helper is then left alone, and of what the members share only the
    // caller's own entries go.
    std::optional<std::string> kept_for;
    // The machine's files removed before the run (RemovalContext::removed_earlier).
    std::vector<std::filesystem::path> removed_earlier;
};

rt::Awaitable<RemovalReport> run_removal(RemovalInput input, RemovalDeps deps, std::FILE* out = stdout);
// The same with the real stop, orphan kill and removal.
inline rt::Awaitable<RemovalReport> run_removal(RemovalInput input) {
    RemovalDeps deps;
    return run_removal(std::move(input), std::move(deps), stdout);
}

} // namespace tolvex::commands::uninstall::removal
