/*
 * Carries out an uninstall in the background and records how it went. `execute` opens the log,
 * writes an in-progress marker, waits for the application to exit, checks the data directory and
 * only then runs the removal. `classify_outcome` reduces the removal report to one outcome, which
 * is logged and sealed into the marker if the marker's directory still exists. The marker must be
 * written before the wait, since the early exits leave it standing as their only report besides
 * the log. Once HOME is known, problems are logged and the command still returns success.
 */
#include "cli/commands/finish_uninstall.hpp"

#include "cli/commands/uninstall/discovery.hpp"
#include "cli/commands/uninstall/helper.hpp"
#include "cli/commands/uninstall/inventory.hpp"
#include "core/base/text.hpp"
#include "core/base/utf8.hpp"
#include "core/daemon/lifecycle.hpp"
#include "core/process/child_log.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <system_error>

#include <unistd.h>

namespace tolvex::commands::finish_uninstall {

namespace fs = std::filesystem;
using uninstall::IncompleteReason;
using uninstall_marker::UninstallOutcome;

namespace {

// Quotes text for a log line, putting a backslash before each quote and backslash: `a"b` becomes
// `"a\"b"`. Other bytes pass through unchanged.
std::string debug_text(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out + "\"";
}

// Only `KeptForRetry` carries its reason into the log. The doubled braces are how fmt writes
// literal ones, giving `KeptForRetry { reason: "..." }`.
std::string debug_outcome(const UninstallOutcome& outcome) {
    switch (outcome.kind) {
    case UninstallOutcome::Kind::Removed:
        return "Removed";
    case UninstallOutcome::Kind::RemovedWithWarnings:
        return "RemovedWithWarnings";
    case UninstallOutcome::Kind::KeptForRetry:
        return fmt::format("KeptForRetry {{ reason: {} }}", debug_text(outcome.reason));
    case UninstallOutcome::Kind::Unknown:
        break;
    }
    return "Unknown";
}

} // namespace

// The order of the tests sets the priority. A helper that is still registered hides any bundles
// left behind, and either one outranks plain warnings, so the user gets a single next step. Only
// the first guidance line or the first bundle is named, even when there are several.
UninstallOutcome classify_outcome(const uninstall::removal::RemovalReport& report) {
    if (report.helper_state.kind == uninstall::helper::HelperState::Kind::StillRegistered) {
        const auto resolution = uninstall::helper::resolve(report.helper_state);
        return {UninstallOutcome::Kind::KeptForRetry, resolution.guidance.empty()
                                                          ? std::string("the privileged helper is still registered")
                                                          : resolution.guidance.front()};
    }
    if (!report.app_bundles_left.empty()) {
        return {UninstallOutcome::Kind::KeptForRetry,
                fmt::format("{} could not be removed. Run `sudo rm -rf {}` to finish removing Tolvex.",
                            lossy_path(report.app_bundles_left.front()), lossy_path(report.app_bundles_left.front()))};
    }
    // `worst` is empty when the removal had nothing to complain about; any value here, once the
    // two retry cases are ruled out, counts as a warning.
    if (!report.worst) {
        return {UninstallOutcome::Kind::Removed, {}};
    }
    return {UninstallOutcome::Kind::RemovedWithWarnings, {}};
}

rt::Awaitable<Result<void, AnyError>> execute(cli::FinishUninstallArgs args, fs::path data_dir, Environment env) {
    // Tested before anything is opened or written, so this failure leaves neither a log line nor a
    // marker. An empty value is refused as well, because the paths to remove are built from it.
    const char* home_env = std::getenv("HOME");
    if (home_env == nullptr || *home_env == '\0') {
        co_return Err(AnyError::message("HOME is not set — refusing to finish a destructive removal."));
    }
    const fs::path home(home_env);
    const fs::path dir = uninstall_marker::marker_dir();

    // Without a log the removal still runs; it just leaves no trace.
    std::optional<UniqueFd> log_fd;
    if (auto opened = child_log::open_log(uninstall_marker::log_path_in(dir))) {
        log_fd.emplace(std::move(*opened));
    }
    auto log = [&](std::string_view message) {
        if (log_fd) {
            (void)child_log::log_line(log_fd->get(), message);
        }
    };
    // Both streams are flushed before they are redirected, so text buffered earlier goes to its
    // old destination and not into the log. A failed redirect is only logged, and the removal goes
    // on.
    if (log_fd && env.redirect_output) {
        std::fflush(stdout);
        std::fflush(stderr);
        if (auto redirected = child_log::redirect_process_output(log_fd->get()); !redirected) {
            log("stdio redirect failed: " + redirected.error().display());
        }
    }

    // One resolution, as the kernel resolves the path, for every check,
    // removal and message below.
    const ResolvedPath resolved = ResolvedPath::resolve(data_dir);
    data_dir = resolved.path();
    const auto mode = args.keep_data ? uninstall::inventory::RemovalMode::KeepData
                                     : uninstall::inventory::RemovalMode::Everything;
    log(fmt::format("finish-uninstall: data_dir={} mode={} handoff={} await_pid={}", lossy_path(data_dir),
                    args.keep_data ? "KeepData" : "Everything", cli::helper_handoff_debug(args.helper_handoff),
                    optional_number_text(args.await_pid)));

    // Written before the wait and before anything is deleted, so a run that stops early or dies
    // midway still leaves a record. A failed write does not stop the removal.
    const auto in_progress = uninstall_marker::UninstallMarker::in_progress(args.keep_data, dir);
    if (auto written = uninstall_marker::write_marker_in(dir, in_progress); !written) {
        log("could not write the marker: " + written.error().display());
    }

    if (args.await_pid) {
        log(fmt::format("waiting for app pid {}", *args.await_pid));
        // Only observed: the application quits on its own.
        if (!co_await ::tolvex::daemon::wait_for_pid_exit(*args.await_pid, env.await_timeout)) {
            // With the default limit this gives up after 120 seconds. Deleting while the
            // application still runs could pull files from under it, so nothing is touched and the
            // marker is not sealed.
            log(fmt::format("app pid {} was still running after {}s — removing nothing. The in-progress marker "
                            "stands as the report.",
                            *args.await_pid,
                            std::chrono::duration_cast<std::chrono::seconds>(env.await_timeout).count()));
            co_return Result<void, AnyError>{};
        }
    }

    const auto places = uninstall::inventory::Places::from_env(env.root, home);
    // As in `tolvex uninstall`: a data directory at or above the home
    // directory would have its items taken from the home directory.
    if (auto refused = uninstall::refuse_home_data_dir(resolved, places)) {
        log(*refused + " — removing nothing. The in-progress marker stands as the report.");
        co_return Result<void, AnyError>{};
    }

    // The application has already cleared what needed root; nothing here
    // may ask for a password.
    uninstall::Sudo sudo = uninstall::Sudo::never();
    // `input` holds a pointer to `sudo`, which must therefore stay alive until the awaited removal
    // ends; as a local of this coroutine it does. `places` is not moved because the bundle check
    // at the end reads it again.
    uninstall::removal::RemovalInput input{uninstall::removal::HelperClearance::from_handoff(args.helper_handoff),
                                           resolved,
                                           places,
                                           &sudo,
                                           uninstall::run_quiet,
                                           mode,
                                           true,
                                           std::nullopt,
                                           {}};
    const uninstall::removal::RemovalReport report = co_await uninstall::removal::run_removal(std::move(input));
    // Anything the removal printed may still be buffered. Flushing now puts it into a redirected
    // log ahead of the outcome line, and in time for the log tail stored in the marker.
    std::fflush(stdout);

    const UninstallOutcome outcome = classify_outcome(report);
    log("outcome: " + debug_outcome(outcome));

    // A complete removal takes the marker's directory with it: nothing is
    // recreated there.
    std::error_code ec;
    // The outcome was logged just before this, so the tail saved with the marker can include it.
    // An error while checking the directory counts as absent, and then no marker is written.
    if (fs::is_directory(dir, ec)) {
        const auto sealed = in_progress.finish(outcome, child_log::log_tail(uninstall_marker::log_path_in(dir)));
        if (auto written = uninstall_marker::write_marker_in(dir, sealed); !written) {
            log("could not seal the marker: " + written.error().display());
        }
    }

    // This only adds a log line and changes neither the outcome nor the marker. The loop stops at
    // the first bundle that exists, so the line appears at most once.
    if (outcome.kind == UninstallOutcome::Kind::KeptForRetry) {
        for (const fs::path& bundle : uninstall::discovery::standard_install_bundles(places)) {
            if (fs::is_directory(bundle, ec)) {
                // There is no desktop application to reopen on this platform.
                log("relaunch skipped: no desktop application on this platform");
                break;
            }
        }
    }
    // Pushes the log to disk before the command ends, as it may be the only detailed account of
    // what was removed.
    if (log_fd) {
        (void)::fsync(log_fd->get());
    }
    // A removal kept for retry also ends in success here; callers learn the real outcome from the
    // marker, not from this result.
    co_return Result<void, AnyError>{};
}

} // namespace tolvex::commands::finish_uninstall
