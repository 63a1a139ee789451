#pragma once

// `tolvex uninstall`: removes everything Tolvex put on this machine, one
// step line per item, and says what it kept and why. The shared pieces of
// the removal: the step outcome, administrator access, the removal of one
// inventoried item, and the orphan clean-up.

#include "cli/commands/uninstall/inventory.hpp"
#include "core/base/error.hpp"
#include "core/base/resolved_path.hpp"
#include "core/base/result.hpp"
#include "core/runtime/executor.hpp"

#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvex::commands::uninstall {

// Why an uninstall is incomplete; the worst of a run is the greatest.
enum class IncompleteReason { Other, HelperRegistered, RootUnavailable };
std::string_view reason_name(IncompleteReason reason);

// The result of one uninstall step.
struct Outcome {
    enum class Kind { Done, Kept, Problem };
    Kind kind = Kind::Done;
    std::string reason;
    IncompleteReason because = IncompleteReason::Other;

    static Outcome done() { return {}; }
    static Outcome kept(std::string reason) { return {Kind::Kept, std::move(reason), IncompleteReason::Other}; }
    static Outcome problem(std::string reason, IncompleteReason because) {
        return {Kind::Problem, std::move(reason), because};
    }
    bool is_problem() const { return kind == Kind::Problem; }
    friend bool operator==(const Outcome&, const Outcome&) = default;
};

// Runs a program (argv[0] looked up on PATH) with its output and error
// discarded and this process's standard input; true only when it started
// and exited with status 0.
using QuietRunner = std::function<bool(const std::vector<std::string>& argv)>;
bool run_quiet(const std::vector<std::string>& argv);

// Whether administrator access is available: `sudo -n true` (credentials
// cached), else `sudo -v` on the terminal, which may ask for the password.
bool prime_sudo();

// The administrator access of one removal run: probed the first time a step
// needs root, and the answer kept for the rest of the run.
class Sudo {
public:
    Sudo(std::function<bool()> probe, std::optional<std::string> rerun_command)
        : probe_(std::move(probe)), rerun_command_(std::move(rerun_command)) {}

    // The command's: prime_sudo, re-run "tolvex uninstall".
    static Sudo for_command() { return Sudo(prime_sudo, std::string("tolvex uninstall")); }
    // Never escalates, and never asks.
    static Sudo never();

    bool available();
    // The outcome of an item that needs root while access is missing;
    // `stays` says what is left.
    Outcome unavailable(std::string_view stays) const;

private:
    std::function<bool()> probe_;
    std::optional<std::string> rerun_command_;
    std::optional<bool> available_;
};

// What one item's removal works with: the data directory, the machine's
// places, administrator access and the way programs are run.
struct RemovalContext {
    ResolvedPath data_dir;
    inventory::Places places;
    Sudo* sudo = nullptr;
    QuietRunner run = run_quiet;
    // Whether the data directory looked like one (looks_like_data_dir) when
    // the run began; looked at on each removal when unset.
    std::optional<bool> data_dir_verified;
    // Only the caller's own entries of what the members share (its local
    // roots in the system store, its resolver drop-ins): the machine-wide
    // install stays for the others.
    bool own_only = false;
    // The machine's files this run removed before its steps (the helper's
    // units, with its teardown): their steps say they were removed.
    std::vector<std::filesystem::path> removed_earlier;
};

// Removes one inventoried item; every failure becomes the outcome.
Outcome remove_artifact(const inventory::Artifact& artifact, RemovalContext& context);

// One step line: "  ✓ label", "  - label  (reason)" dimmed, or
// "  ⚠ label (reason)" / "  ✗ label (reason)".
std::string step_line(std::string_view label, const Outcome& outcome);
void print_step(std::string_view label, const Outcome& outcome, std::FILE* out = stdout);

// {"app_bundles_left", "helper_cleared", "incomplete_because", "kept_data",
// "removed", "warnings"}.
std::string summary_json(bool kept_data, std::optional<IncompleteReason> worst, bool helper_cleared,
                         const std::vector<std::filesystem::path>& bundles_left);

// The closing lines about what uninstall leaves outside Tolvex's files: the
// lines about the AI clients' entries it removed (`mcp_lines`), and Debian's caddy.service
// where the system install disabled it (its marker below the machine root)
// and it is still disabled (`run` asks systemctl), with the command that
// starts it again.
std::vector<std::string> kept_elsewhere(const inventory::Places& places, const std::vector<std::string>& mcp_lines,
                                        const QuietRunner& run = run_quiet);

// Ends with SIGKILL every process of our own user whose program is named
// `caddy` or `dnsmasq` and whose command line names the data directory
// (an argument equal to it or below it). Done when one was ended.
Outcome kill_orphaned_processes(const ResolvedPath& data_dir);

// Whether Tolvex's entries inside `data_dir` may go: it is neither "/" nor
// the home directory or one of its ancestors, and it is a Tolvex data
// directory (AppDataDir::is_data_dir). A project's own config.json, or
// another program's daemon.lock, is not enough. Even then only what holds
// Tolvex's contents goes (AppDataDir::contents).
bool looks_like_data_dir(const ResolvedPath& data_dir, const inventory::Places& places);

// The refusal when `data_dir` is "/", the home directory or one of its
// ancestors: every item of such a data directory would be taken from the
// home directory or the whole machine. None otherwise.
std::optional<std::string> refuse_home_data_dir(const ResolvedPath& data_dir, const inventory::Places& places);

// The command. `machine_wide`: the machine-wide install goes even while
// other members of the group use it. `root` is the machine root ("/"
// outside tests).
rt::Awaitable<Result<void, AnyError>> execute(bool force, bool keep_data, bool machine_wide,
                                              std::filesystem::path data_dir, bool json,
                                              std::filesystem::path root = "/");

} // namespace tolvex::commands::uninstall
