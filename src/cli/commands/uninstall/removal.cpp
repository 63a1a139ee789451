/*
 * Settles whether the privileged helper is gone, stops the daemon and its orphans, then removes
 * items in an order where later steps depend on earlier ones. conclude folds the clearance and the
 * settled probes into one HelperState, whose resolution decides whether the programs and the gated
 * items may go. Step outcomes collect in one log, read at the end to decide whether the log
 * directory may go and which reason the report gives as worst.
 */
#include "cli/commands/uninstall/removal.hpp"

#include "cli/commands/uninstall/discovery.hpp"
#include "cli/commands/uninstall/own_files.hpp"
#include "cli/render/style.hpp"
#include "cli/sink.hpp"
#include "core/daemon/lifecycle.hpp"

#include <fmt/format.h>

#include <thread>

namespace tolvex::commands::uninstall::removal {

namespace fs = std::filesystem;
using helper::HelperState;
using helper::RegisteredCase;

// Confirmed and Failed both set job_seen and process_seen, and conclude relies on it: Confirmed
// with quiet probes becomes cleared(false) instead of not_registered, and Failed stays
// still_registered even when the probes find nothing.
HelperClearance HelperClearance::from_handoff(cli::HelperHandoff handoff) {
    switch (handoff) {
    case cli::HelperHandoff::Confirmed:
        return {std::nullopt, true, true, ClearanceRoute::App, true};
    case cli::HelperHandoff::Failed:
        return {Outcome::problem("the app could not unregister the privileged helper",
                                 IncompleteReason::HelperRegistered),
                true, true, ClearanceRoute::App, false};
    case cli::HelperHandoff::Absent:
        break;
    }
    return {std::nullopt, false, false, ClearanceRoute::Absent, false};
}

// With the default pause of 500 ms this sleeps at most 6 × 500 ms = 3 s; when both are absent at
// the first look it does not sleep.
SettledProbes settle_probes(helper::HelperProber& prober, rt::Duration pause) {
    SettledProbes probes{prober.job_present(), prober.process_running()};
    for (int round = 0; round < 6 && (probes.job_present || probes.process_running); ++round) {
        std::this_thread::sleep_for(pause);
        probes = {prober.job_present(), prober.process_running()};
    }
    return probes;
}

// The route is judged before the probes, since the same answers mean different things on each. A
// running process without a job is NoClearer on the Absent route, but cleared(true) after a
// teardown that succeeded.
HelperState conclude(const HelperClearance& clearance, const SettledProbes& probes) {
    const bool initially_present = clearance.job_seen || clearance.process_seen;
    switch (clearance.route) {
    case ClearanceRoute::Absent:
        return probes.process_running || probes.job_present ? HelperState::still_registered(RegisteredCase::NoClearer)
                                                            : HelperState::not_registered();
    case ClearanceRoute::LaunchctlTeardown:
        // Here the teardown disables the units and deletes their files, so no
        // registration outlives it unless the unit is still there.
        if (!clearance.succeeded) {
            return HelperState::still_registered(RegisteredCase::NotStopped);
        }
        if (probes.job_present) {
            return HelperState::still_registered(RegisteredCase::JobStopped);
        }
        return HelperState::cleared(probes.process_running);
    case ClearanceRoute::App:
        break;
    }
    if (clearance.succeeded) {
        if (probes.job_present) {
            return HelperState::still_registered(RegisteredCase::AppKept);
        }
        if (probes.process_running) {
            return HelperState::cleared(true);
        }
        return initially_present ? HelperState::cleared(false) : HelperState::not_registered();
    }
    return probes.job_present || probes.process_running || initially_present
               ? HelperState::still_registered(RegisteredCase::AppKept)
               : HelperState::not_registered();
}

namespace {

// Whether the file an item names is there (an item of another kind is).
bool present(const inventory::Artifact& artifact) {
    // Stays null for a target that names no single path, such as a group, which then counts as
    // present.
    const fs::path* path = nullptr;
    if (const auto* target = std::get_if<inventory::PathTarget>(&artifact.target)) {
        path = &target->path;
    } else if (const auto* link = std::get_if<inventory::CliSymlink>(&artifact.target)) {
        path = &link->path;
    }
    std::error_code ec;
    // symlink_status does not follow the link, so a dangling link still counts as present, and so
    // does a path whose status cannot be read.
    return path == nullptr || fs::symlink_status(*path, ec).type() != fs::file_type::not_found;
}

rt::Awaitable<Outcome> stop_daemon_step(const fs::path& data_dir) {
    using StopOutcome = tolvex::daemon::StopOutcome;
    const StopOutcome stopped = co_await tolvex::daemon::stop_daemon_gracefully(data_dir, std::chrono::seconds(5));
    switch (stopped.kind) {
    case StopOutcome::Kind::NotRunning:
        co_return Outcome::kept("daemon not running");
    case StopOutcome::Kind::Stopped:
    case StopOutcome::Kind::Escalated:
        co_return Outcome::done();
    case StopOutcome::Kind::StillRunning:
        break;
    }
    co_return Outcome::problem(fmt::format("daemon may still be running (pid {})", stopped.pid),
                               IncompleteReason::Other);
}

} // namespace

rt::Awaitable<RemovalReport> run_removal(RemovalInput input, RemovalDeps deps, std::FILE* out) {
    // Judged before anything is stopped or removed.
    const bool data_dir_verified = looks_like_data_dir(input.data_dir, input.places);
    std::error_code link_probe;
    // Read now, because a linked data directory loses its link during the run and a later look
    // could not tell that it was one.
    const bool kept_data = input.mode == inventory::RemovalMode::KeepData ||
                           fs::is_symlink(fs::symlink_status(input.data_dir.path(), link_probe));
    std::vector<Outcome> log;
    auto step = [&](std::string_view label, Outcome outcome) {
        print_step(label, outcome, out);
        log.push_back(std::move(outcome));
    };
    auto note = [&](const std::string& line) { output::write(out, "    " + render::dim(line) + "\n"); };

    // The machine-wide install that stays for the other members: the helper
    // serves them, and is neither probed nor waited for.
    const std::optional<Outcome> shared =
        input.kept_for ? std::optional<Outcome>(Outcome::kept(*input.kept_for)) : std::nullopt;
    helper::HelperProber prober = deps.prober();
    // A shared install short-circuits here, so no probe or pause is spent on it, and
    // not_registered goes into the report as its state.
    const HelperState state = shared ? HelperState::not_registered()
                                     : conclude(input.clearance, settle_probes(prober, deps.settle_pause));
    helper::HelperResolution resolution = helper::resolve(state);
    if (shared) {
        // Marked cleared so that the checks further down do not hold back the caller's own gated
        // entries and logs; the shared items are kept by branches of their own.
        resolution = {{}, *shared, true};
    }
    step("Unregistered privileged helper", resolution.outcome);
    std::optional<Outcome> set_aside;
    if (!resolution.cleared) {
        // Shown as a note under the step, and added to the log only after the gated steps: its
        // reason then counts toward the worst one without a step line of its own.
        set_aside = input.clearance.outcome;
        if (set_aside && set_aside->is_problem()) {
            note(set_aside->reason);
        }
    }
    for (const std::string& line : resolution.guidance) {
        note(line);
    }

    // Two statements: g++ 12 mishandles co_await inside a conditional expression.
    Outcome stopped;
    if (deps.stop_daemon) {
        stopped = co_await deps.stop_daemon(input.data_dir);
    } else {
        stopped = co_await stop_daemon_step(input.data_dir);
    }
    step("Stopped Tolvex daemon", std::move(stopped));
    step("Stopped orphaned processes", deps.kill_orphans(input.data_dir));

    RemovalContext context{input.data_dir,      input.places,       input.sudo,
                           input.run,           data_dir_verified,  shared.has_value(),
                           input.removed_earlier};
    auto remove = [&](const inventory::Artifact& artifact) {
        if (input.privileged_already_cleared && artifact.privileged) {
            return Outcome::kept("already removed by the privileged helper");
        }
        return deps.remove(artifact, context);
    };
    // The gated items of root's: the machine-wide install's.
    auto machine_wide = [](const inventory::Artifact& artifact) { return artifact.privileged; };
    for (const inventory::Artifact& artifact : inventory::build_inventory(input.data_dir, input.places, input.mode)) {
        step(artifact.label, remove(artifact));
    }

    const std::vector<fs::path> bundles = discovery::standard_install_bundles(input.places);
    const std::string programs = "programs (" + std::string(inventory::kAppRoot) + ")";
    if (bundles.empty()) {
        step(programs, Outcome::kept("not found"));
    } else if (shared) {
        step(programs, *shared);
    } else if (resolution.cleared) {
        for (const fs::path& bundle : bundles) {
            // The false marks the item as not privileged, so the privileged_already_cleared
            // shortcut in remove does not skip it.
            step(programs, remove({inventory::TrashBundle{bundle}, programs, false}));
        }
    } else {
        step(programs, Outcome::kept("kept — the privileged helper is still registered"));
    }

    RemovalReport report;
    report.kept_data = kept_data;
    // Looked up again after the removals, so a bundle that could not be removed shows here and
    // holds back the gated items and the logs. A shared install reports none, as its programs stay
    // on purpose and are no leftovers.
    report.app_bundles_left = shared ? std::vector<fs::path>{} : discovery::standard_install_bundles(input.places);
    report.helper_state = state;

    for (const inventory::Artifact& artifact : inventory::gated_artifacts(input.places)) {
        // Has to come first: for a shared install the helper counts as cleared and no bundle as
        // left, so without this branch its privileged items would fall through to remove.
        if (shared && machine_wide(artifact)) {
            // Kept is said only of what is there.
            step(artifact.label, present(artifact) ? *shared : Outcome::kept("not found"));
        } else if (!resolution.cleared) {
            step(artifact.label, Outcome::kept("kept — re-run `tolvex uninstall` after clearing the helper"));
        } else if (!report.app_bundles_left.empty()) {
            step(artifact.label,
                 Outcome::kept("kept — " + std::string(inventory::kAppRoot) + " could not be removed"));
        } else {
            step(artifact.label, remove(artifact));
        }
    }
    if (set_aside) {
        log.push_back(*set_aside);
    }

    // Kept outcomes do not count, so an item that was not found does not cost the user the log
    // directory's removal. A problem set aside from the clearance is in the log by now and does
    // count.
    const bool any_problem = std::any_of(log.begin(), log.end(), [](const Outcome& o) { return o.is_problem(); });
    const fs::path logs = input.places.state_home() / "tolvex" / "logs";
    const std::string logs_label = "logs (" + inventory::shown_path(logs, input.places) + ")";
    if (report.app_bundles_left.empty() && resolution.cleared && !any_problem) {
        const std::string& label = logs_label;
        // A failure here still reaches the worst reason below, while the result for the parent
        // directory is dropped and does not affect the report.
        step(label, remove({inventory::PathTarget{logs}, label, false}));
        // Our directory of the state home goes too when nothing else is in it.
        (void)own_files::remove_if_empty(logs.parent_path());
    } else {
        step(logs_label, Outcome::kept("kept — it records what happened"));
    }

    for (const Outcome& outcome : log) {
        // Reasons are compared by enumerator value, so their order in IncompleteReason is the
        // ranking. Without a problem worst stays empty, which summary_json shows as no warnings.
        if (outcome.is_problem() && (!report.worst || outcome.because > *report.worst)) {
            report.worst = outcome.because;
        }
    }
    co_return report;
}

} // namespace tolvex::commands::uninstall::removal
