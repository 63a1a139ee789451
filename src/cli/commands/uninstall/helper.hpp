#pragma once

// The privileged helper during an uninstall: whether its systemd units and a
// helper process are present, how it is torn down without the app, what the
// uninstall concludes about it, and the closing sentences of the run.

#include "cli/commands/uninstall/inventory.hpp"
#include "cli/commands/uninstall/uninstall.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tolvex::commands::uninstall::helper {

inline constexpr std::string_view kHelperService = "tolvex-helper.service";
inline constexpr std::string_view kHelperSocket = "tolvex-helper.socket";
inline constexpr std::string_view kHelperProcess = "tolvex-helper";

// Two probes of the helper, and the remembered answer of the job probe.
class HelperProber {
public:
    HelperProber(std::function<bool()> job, std::function<bool()> process)
        : job_(std::move(job)), process_(std::move(process)) {}

    // `systemctl cat tolvex-helper.service` and `pgrep -x tolvex-helper`,
    // each run quietly through `run`; a process pgrep finds counts only when
    // it is of this pid namespace.
    static HelperProber system(QuietRunner run = run_quiet);

    bool job_present();
    bool process_running() const { return process_(); }
    // The job probe's answer, asked once and then remembered.
    bool job_present_remembered();

private:
    std::function<bool()> job_;
    std::function<bool()> process_;
    std::optional<bool> remembered_;
};

enum class TeardownResult {
    // No helper unit: nothing was run.
    NoJob,
    // Administrator access is missing: nothing was run.
    NoAccess,
    // The units were disabled, stopped and their files removed.
    TornDown,
};

// Stops and removes the helper's units without the app: asks the job probe
// (remembered), then with administrator access runs
// `sudo systemctl disable --now tolvex-helper.socket tolvex-helper.service`,
// removes both unit files below the root and reloads systemd.
TeardownResult launchctl_teardown(HelperProber& prober, Sudo& sudo, const inventory::Places& places,
                                  const QuietRunner& run);

enum class RegisteredCase { AppKept = 0, JobStopped = 1, NotStopped = 2, NoClearer = 3 };

struct HelperState {
    enum class Kind { NotRegistered, Cleared, StillRegistered };
    Kind kind = Kind::NotRegistered;
    bool still_exiting = false;
    RegisteredCase registered = RegisteredCase::AppKept;

    static HelperState not_registered() { return {}; }
    static HelperState cleared(bool still_exiting) { return {Kind::Cleared, still_exiting, RegisteredCase::AppKept}; }
    static HelperState still_registered(RegisteredCase c) { return {Kind::StillRegistered, false, c}; }
    friend bool operator==(const HelperState&, const HelperState&) = default;
};

struct HelperResolution {
    std::vector<std::string> guidance;
    Outcome outcome;
    bool cleared = false;
};

HelperResolution resolve(const HelperState& state);

// The closing lines of the run.
std::vector<std::string> summary_message(const HelperState& state, inventory::RemovalMode mode,
                                         std::optional<IncompleteReason> worst,
                                         const std::optional<std::filesystem::path>& bundle_left_in_place,
                                         const std::vector<std::filesystem::path>& bundles_left);

} // namespace tolvex::commands::uninstall::helper
