/*
 * Finds out whether the privileged helper is installed or running, takes its systemd units down,
 * and words the result for the uninstall output. HelperProber asks its questions through the
 * runner it is given, and launchctl_teardown consults its remembered answer before issuing
 * commands as root. resolve and summary_message run nothing: they map a HelperState to text, the
 * first for the helper itself, the second for the closing summary.
 */
#include "cli/commands/uninstall/helper.hpp"

#include "cli/commands/uninstall/machine_files.hpp"

#include "core/base/fd.hpp"
#include "core/base/utf8.hpp"
#include "core/platform/instructions.hpp"
#include "core/platform/proc_info.hpp"

#include <fmt/format.h>

namespace tolvex::commands::uninstall::helper {

namespace fs = std::filesystem;

namespace {

// Whether a process of this pid namespace has the helper's command name
// (whoever runs it, as `pgrep -x` would answer, but a container's helper is
// not this machine's).
bool helper_process_runs() {
    // A process that exits between the listing and the read has no comm left and is passed over.
    // The file ends in a newline, so the name is cut there before comparing. The kernel keeps at
    // most 15 characters of a process's name, so kHelperProcess has to fit in that.
    for (const pid_t pid : platform::own_namespace_processes()) {
        auto command = read_whole_file("/proc/" + std::to_string(pid) + "/comm");
        if (command && std::string_view(*command).substr(0, command->find('\n')) == kHelperProcess) {
            return true;
        }
    }
    return false;
}

} // namespace

// Both probes keep their own copy of `run`, so the prober does not depend on the argument's
// lifetime. The walk over /proc happens only after pgrep has found something.
HelperProber HelperProber::system(QuietRunner run) {
    // `pgrep` answers for the whole machine, as the command the advice
    // names would; of what it finds, only this namespace's helper counts.
    return HelperProber([run] { return run({"systemctl", "cat", std::string(kHelperService)}); },
                        [run] { return run({"pgrep", "-x", std::string(kHelperProcess)}) && helper_process_runs(); });
}

// Asks afresh on each call and leaves remembered_ alone, so it can show what a teardown has
// changed.
bool HelperProber::job_present() { return job_(); }

// The first answer is kept and returned from then on, even after the job is gone; use
// job_present() to check the state after a teardown.
bool HelperProber::job_present_remembered() {
    if (!remembered_) {
        remembered_ = job_();
    }
    return *remembered_;
}

// Root access is asked about only when there is a job to remove. TornDown says that the commands
// were issued, not that they worked.
TeardownResult launchctl_teardown(HelperProber& prober, Sudo& sudo, const inventory::Places& places,
                                  const QuietRunner& run) {
    if (!prober.job_present_remembered()) {
        return TeardownResult::NoJob;
    }
    if (!sudo.available()) {
        return TeardownResult::NoAccess;
    }
    // The results are not looked at: the probes afterwards tell what is left.
    run({"sudo", "systemctl", "disable", "--now", std::string(kHelperSocket), std::string(kHelperService)});
    // The unit files go only after `disable --now`, which reads them to find the links it must
    // remove; the reload then makes systemd drop the deleted units.
    const fs::path units = places.system(inventory::kHelperUnitDir);
    (void)machine_files::remove_files_as_root({units / kHelperSocket, units / kHelperService}, run);
    run({"sudo", "systemctl", "daemon-reload"});
    return TeardownResult::TornDown;
}

namespace {

// These are filled during static initialization, so platform::instructions() must already work
// then. kL1 to kL3 are used together, while kM2 and kM3 close three cases that differ in their
// first line.
const std::string kL1(platform::instructions().uninstall_helper_kept);
const std::string kL2(platform::instructions().uninstall_kept_helper_by_hand);
const std::string kL3(platform::instructions().uninstall_kept_last_resort);
const std::string kM1(platform::instructions().uninstall_helper_stopped_still_registered);
const std::string kM2(platform::instructions().uninstall_remove_helper_by_hand);
const std::string kM3(platform::instructions().uninstall_last_resort);
const std::string kN1 = "Couldn't stop the helper — it needs administrator access, and it's still registered.";
const std::string kP1(platform::instructions().uninstall_no_clearer);

} // namespace

// `state.registered` is read only for StillRegistered. The last field of the result is true once
// the helper is not registered and false otherwise: Cleared with still_exiting set gives true and
// a done outcome, plus one line about the process.
HelperResolution resolve(const HelperState& state) {
    switch (state.kind) {
    case HelperState::Kind::NotRegistered:
        return {{}, Outcome::kept("helper was not registered"), true};
    case HelperState::Kind::Cleared:
        if (state.still_exiting) {
            return {{"A helper process is still exiting; it'll stop on its own — no action needed."},
                    Outcome::done(),
                    true};
        }
        return {{}, Outcome::done(), true};
    case HelperState::Kind::StillRegistered:
        break;
    }
    switch (state.registered) {
    case RegisteredCase::AppKept:
        return {{kL1, kL2, kL3},
                Outcome::problem("the privileged helper is still registered", IncompleteReason::HelperRegistered),
                false};
    case RegisteredCase::JobStopped:
        return {{kM1, kM2, kM3},
                Outcome::problem("stopped the helper's launchd job, but it's still registered",
                                 IncompleteReason::HelperRegistered),
                false};
    case RegisteredCase::NotStopped:
        return {{kN1, kM2, kM3},
                Outcome::problem("the privileged helper is still registered and could not be stopped",
                                 IncompleteReason::RootUnavailable),
                false};
    case RegisteredCase::NoClearer:
        break;
    }
    return {{kP1, kM2, kM3},
            Outcome::problem("the privileged helper is registered and nothing here can clear it",
                             IncompleteReason::HelperRegistered),
            false};
}

// The first condition that holds decides the main text: still registered, then trees left, then
// `worst`. With one tree left and `worst` at RootUnavailable, only the line about the tree is
// returned.
std::vector<std::string> summary_message(const HelperState& state, inventory::RemovalMode mode,
                                         std::optional<IncompleteReason> worst,
                                         const std::optional<fs::path>& bundle_left_in_place,
                                         const std::vector<fs::path>& bundles_left) {
    const bool keep_data = mode == inventory::RemovalMode::KeepData;
    if (state.kind == HelperState::Kind::StillRegistered) {
        const auto& texts = platform::instructions();
        return {std::string(keep_data ? texts.uninstall_helper_kept_summary_keep_data
                                      : texts.uninstall_helper_kept_summary)};
    }
    if (!bundles_left.empty()) {
        return {fmt::format("Tolvex's data and privileged helper were removed, but {} could not be removed. Run "
                            "`sudo rm -rf {}` to finish.",
                            lossy_path(bundles_left.front()), lossy_path(bundles_left.front()))};
    }
    std::vector<std::string> lines;
    if (worst == IncompleteReason::RootUnavailable) {
        lines.emplace_back("Tolvex could not get administrator access, so its privileged half is still installed. "
                           "Re-run `tolvex uninstall` from a terminal — it will ask for your password and finish the "
                           "job.");
    } else if (!worst) {
        if (bundle_left_in_place) {
            lines.push_back(fmt::format("Tolvex's data and privileged helper were removed. The {} at {} (used "
                                        "to unregister the helper) was left in place.",
                                        platform::instructions().app_name, lossy_path(*bundle_left_in_place)));
        } else if (keep_data) {
            lines.emplace_back("Tolvex has been removed. Your data is still there.");
        } else {
            lines.emplace_back("Tolvex has been completely removed.");
        }
    } else {
        lines.emplace_back("Tolvex has been removed, but some steps had warnings. Review the output above.");
    }
    // These lines follow whichever text was chosen above, and only for Cleared; NotRegistered adds
    // none. An empty linger text is skipped, so one to three lines are returned from here.
    if (state.kind == HelperState::Kind::Cleared) {
        if (const auto linger = platform::instructions().uninstall_entry_may_linger; !linger.empty()) {
            lines.emplace_back(linger);
        }
        if (state.still_exiting) {
            lines.emplace_back("(A helper process is still exiting; it'll stop on its own.)");
        }
    }
    return lines;
}

} // namespace tolvex::commands::uninstall::helper
