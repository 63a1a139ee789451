/*
 * Exchanges the installed application tree for a prepared one and reports where things ended up.
 * swap_prepared_update runs the steps in a fixed order: prepared tree present, application gone,
 * signature checked, leftovers of an earlier swap settled, installed tree parked, prepared tree
 * promoted, parked tree deleted or put back. File-system work goes through the SwapFs it is given,
 * so the order can be exercised without touching a disk. Failures come back as a SwapOutcome, most
 * through abort, which also deletes the prepared tree. The process-list helpers at the end tell
 * whether the application still runs.
 */
#include "core/app_update/swap.hpp"

#include "core/base/time.hpp"
#include "core/base/utf8.hpp"
#include "core/daemon/lifecycle.hpp"
#include "core/process/child.hpp"
#include "core/release/code_signer.hpp"
#include "core/runtime/clock.hpp"

#include <fmt/format.h>

#include <system_error>

namespace tolvex::app_update::swap {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string lossy(const fs::path& p) {
    return lossy_path(p);
}

long whole_seconds(std::chrono::milliseconds d) {
    // Cuts off the fraction, for messages alone: 2500 ms is shown as 2.
    return static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

} // namespace

std::string_view short_name(SwapStep step) {
    switch (step) {
    case SwapStep::PreparedMissing: return "prepared-missing";
    case SwapStep::AwaitQuit: return "await-quit";
    case SwapStep::Verify: return "verify";
    case SwapStep::ClearRetired: return "clear-retired";
    case SwapStep::RetireLive: return "retire-live";
    case SwapStep::PromotePrepared: return "promote-prepared";
    }
    // Reached for a value outside the enumeration; a new step without a case above would end here
    // too.
    return "";
}

fs::path SwapOutcome::relaunch_target(const AppUpdatePaths& paths) const {
    return kind == Kind::Stranded ? recovery : paths.live;
}

bool RealSwapFs::exists(const fs::path& path) const {
    std::error_code ec;
    (void)fs::status(path, ec);
    // A failed lookup (a denied parent directory, say) reads as absent, just like a missing path.
    return !ec && fs::exists(fs::status(path, ec));
}

bool RealSwapFs::is_dir(const fs::path& path) const {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

Result<void, IoError> RealSwapFs::rename(const fs::path& from, const fs::path& to) const {
    std::error_code ec;
    fs::rename(from, to, ec);
    if (ec) {
        // The plain error value is kept, so that callers can add it to the reason they log and
        // return.
        return Err(IoError::from_errno(ec.value()));
    }
    return {};
}

Result<void, IoError> RealSwapFs::remove_dir_all(const fs::path& path) const {
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
        return Err(IoError::from_errno(ec.value()));
    }
    return {};
}

Result<void, CodeIdentityRejection> RealSwapFs::verify_identity(const fs::path& tree) const {
    // Built once, on the first call, and shared by later ones. `signer_` is borrowed: a signer
    // passed to the constructor must outlive this object.
    static const release::MinisignCodeSigner official = release::MinisignCodeSigner::official();
    auto checked = codesign::verify_tolvex_identity(signer_ != nullptr ? *signer_ : official, tree);
    if (!checked) {
        return Err(CodeIdentityRejection{checked.error().display(), checked.error().status()});
    }
    return {};
}

void trace(const LogSink& log, std::string_view message) {
    if (!log) {
        return;
    }
    // The line is put together first and handed over in one call, so a sink that appends to a file
    // gets whole lines.
    std::string line = "[";
    line.append(UtcTime::now().to_rfc3339_numeric_offset()).append("] ").append(message).append("\n");
    log(line);
}

SwapOutcome abort(const SwapFs& fs, const LogSink& log, const AppUpdatePaths& paths, SwapStep step,
                  std::string reason) {
    // Logged before `reason` is moved into the outcome below.
    trace(log, fmt::format("aborted at {}: {}", short_name(step), reason));
    // A failed removal is logged but does not change the outcome: the step that stopped the swap
    // stays the one reported. With PreparedMissing there is normally nothing to delete, which
    // counts as success.
    if (auto removed = fs.remove_dir_all(paths.prepared); !removed) {
        trace(log, fmt::format("left the prepared bundle at {} ({})", lossy(paths.prepared),
                               removed.error().display()));
    }
    return SwapOutcome::aborted(step, std::move(reason));
}

rt::Awaitable<Result<void, IoError>> rename_with_retry(const SwapFs& fs, fs::path from, fs::path to) {
    // The first try is made outside the loop, so attempts 1 and 2 are the second and third: at
    // most three renames and 200 ms of waiting. The paths are taken by value because they must
    // live across the waits; `fs` is a reference and must outlive the coroutine.
    Result<void, IoError> last = fs.rename(from, to);
    for (int attempt = 1; attempt < 3 && !last; ++attempt) {
        co_await rt::sleep_for(100ms);
        last = fs.rename(from, to);
    }
    co_return last;
}

rt::Awaitable<SwapOutcome> swap_prepared_update(const SwapFs& fs, LogSink log, AppUpdatePaths paths,
                                                QuitPolicy policy) {
    // `log`, `paths` and `policy` are copies held by the coroutine, while `fs` is borrowed until
    // it ends.
    trace(log, "swap starting; live=" + lossy(paths.live));
    // Checked before anything else, so that nobody's application is asked to quit for an update
    // that is not there.
    if (!fs.is_dir(paths.prepared)) {
        co_return abort(fs, log, paths, SwapStep::PreparedMissing, "no prepared bundle at " + lossy(paths.prepared));
    }

    switch (policy.kind) {
    case QuitPolicy::Kind::AskToQuit:
        if (app_process::is_bundle_running(paths.live)) {
            trace(log, "asking Tolvex.app to quit");
            process::ChildCommand quit;
            quit.program = "/usr/bin/osascript";
            quit.args = {"-e", "tell application \"Tolvex\" to quit"};
            (void)co_await process::run_to_completion(std::move(quit));
            const auto started = std::chrono::steady_clock::now();
            // The result of the quit request is ignored; the process list decides. The time limit
            // starts once the request has returned.
            while (app_process::is_bundle_running(paths.live)) {
                if (std::chrono::steady_clock::now() - started >= policy.timeout) {
                    co_return abort(fs, log, paths, SwapStep::AwaitQuit,
                                    fmt::format("Tolvex.app didn't quit within {}s", whole_seconds(policy.timeout)));
                }
                // The limit is looked at between polls, so the wait can overrun it by about one
                // pause and one look at the process list.
                co_await rt::sleep_for(250ms);
            }
        }
        break;
    case QuitPolicy::Kind::WaitForPid: {
        trace(log, fmt::format("waiting for the app (pid {}) to exit", policy.pid));
        const bool exited = co_await daemon::wait_for_pid_exit(policy.pid, policy.timeout);
        if (!exited) {
            // Nothing has been renamed at this point, so giving up leaves the installed tree as it
            // was.
            co_return abort(fs, log, paths, SwapStep::AwaitQuit,
                            fmt::format("the app (pid {}) was still running after {}s", policy.pid,
                                        whole_seconds(policy.timeout)));
        }
        trace(log, "app exited");
        break;
    }
    case QuitPolicy::Kind::NoWait: break;
    }

    // Checked after the application quit and just before any rename, so a
    // tree altered while we waited is refused.
    if (auto verified = fs.verify_identity(paths.prepared); !verified) {
        // The rejected tree is deleted by abort, so the same tree is not tried again by a later
        // run.
        co_return abort(fs, log, paths, SwapStep::Verify, verified.error().display());
    }
    trace(log, "prepared bundle re-verified");

    // With the installed tree missing, the parked one is the last working copy, so it must be put
    // back before the clearing branch below could treat it as a leftover. Once restored it is
    // parked again like any installed tree, and the promotion keeps something to roll back to.
    if (!fs.exists(paths.live) && fs.exists(paths.retired)) {
        // An earlier swap stopped between its two renames.
        trace(log, "recovering an interrupted swap: restoring the parked bundle");
        if (auto restored = co_await rename_with_retry(fs, paths.retired, paths.live); !restored) {
            auto reason = fmt::format("couldn't restore the parked bundle from {}: {}", lossy(paths.retired),
                                      restored.error().display());
            trace(log, fmt::format("STRANDED: {}; a usable app remains at {}", reason, lossy(paths.retired)));
            // The prepared tree is left alone here, as abort is not called; the outcome names the
            // parked tree as the one to open.
            co_return SwapOutcome::stranded(std::move(reason), paths.retired);
        }
    } else if (fs.exists(paths.retired)) {
        // Here both trees exist, as after a swap that could not delete the old version. The
        // parking place must be free, since a directory cannot be renamed over one that has
        // contents.
        trace(log, "clearing a leftover retired bundle");
        if (auto cleared = fs.remove_dir_all(paths.retired); !cleared) {
            co_return abort(fs, log, paths, SwapStep::ClearRetired,
                            fmt::format("couldn't clear {}: {}", lossy(paths.retired), cleared.error().display()));
        }
    }

    // Looked up after the recovery above, which may have brought the installed tree back. On a
    // first installation it is false, and there is nothing to park or roll back to.
    const bool had_live = fs.exists(paths.live);
    if (had_live) {
        if (auto retired = co_await rename_with_retry(fs, paths.live, paths.retired); !retired) {
            co_return abort(fs, log, paths, SwapStep::RetireLive,
                            "couldn't move the installed app aside: " + retired.error().display());
        }
        trace(log, "installed app moved aside");
    }

    // Between parking and this rename nothing stands at `paths.live`; a run that dies here is what
    // the recovery branch picks up next time.
    auto promoted = co_await rename_with_retry(fs, paths.prepared, paths.live);
    if (promoted) {
        if (had_live) {
            // The new tree is already in place, so a failure here is only logged and the outcome
            // stays Swapped. The next swap clears the leftover.
            if (auto removed = fs.remove_dir_all(paths.retired); !removed) {
                trace(log, fmt::format("left the previous version at {} ({})", lossy(paths.retired),
                                       removed.error().display()));
            }
        }
        trace(log, "swap complete");
        co_return SwapOutcome::swapped();
    }
    std::string reason = "couldn't move the new app into place: " + promoted.error().display();
    if (!had_live) {
        co_return abort(fs, log, paths, SwapStep::PromotePrepared, std::move(reason));
    }
    // The prepared tree never left its place, so undoing the parking restores the earlier state.
    // The prepared tree stays on disk in this case.
    if (auto back = co_await rename_with_retry(fs, paths.retired, paths.live); back) {
        trace(log, "rolled back: " + reason);
        co_return SwapOutcome::rolled_back(SwapStep::PromotePrepared, std::move(reason));
    } else {
        // Both errors go into the reason: why the promotion failed, and why the old tree could not
        // return.
        auto reason2 = fmt::format("{}; and the rollback failed: {}", reason, back.error().display());
        trace(log, fmt::format("STRANDED: {}; a usable app remains at {}", reason2, lossy(paths.retired)));
        co_return SwapOutcome::stranded(std::move(reason2), paths.retired);
    }
}

} // namespace tolvex::app_update::swap

namespace tolvex::app_update::app_process {

namespace {

std::string_view trim(std::string_view s) {
    // The range '\t' to '\r' covers tab, newline, vertical tab, form feed and carriage return,
    // without regard to the locale.
    while (!s.empty() && (s.front() == ' ' || (s.front() >= '\t' && s.front() <= '\r'))) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || (s.back() >= '\t' && s.back() <= '\r'))) {
        s.remove_suffix(1);
    }
    return s;
}

bool same_path(std::string_view text, const std::filesystem::path& candidate) {
    // Normalizing keeps a final slash, so "a/b" and "a/b/" differ in the first comparison;
    // appending an empty name gives both the slash and makes them equal. The text alone is
    // compared, and no link is resolved.
    return std::filesystem::path(text).lexically_normal() == candidate.lexically_normal() ||
           (std::filesystem::path(text).lexically_normal() / "") == (candidate.lexically_normal() / "");
}

} // namespace

bool argv_is_bundle_exec(std::string_view line, const std::filesystem::path& bundle) {
    const std::string name = bundle.filename().string();
    if (name.empty() || !is_valid_utf8(name)) {
        return false;
    }
    // "/Applications/Tolvex.app" gives the executable "Tolvex", looked for as
    // "/Applications/Tolvex.app/Contents/MacOS/Tolvex" or as "Contents/MacOS/Tolvex".
    const std::string exe = name.ends_with(".app") ? name.substr(0, name.size() - 4) : name;
    const std::filesystem::path full = bundle / "Contents" / "MacOS" / exe;
    const std::filesystem::path relative = std::filesystem::path("Contents") / "MacOS" / exe;
    const std::string_view trimmed = trim(line);
    if (trimmed.empty()) {
        return false;
    }
    const auto space = trimmed.find_first_of(" \t\n\v\f\r");
    const std::string_view first = trimmed.substr(0, space);
    // The whole line matches a path with spaces in it that is run without arguments; the first
    // word matches a path followed by arguments.
    for (std::string_view text : {trimmed, first}) {
        if (same_path(text, full) || same_path(text, relative)) {
            return true;
        }
    }
    return false;
}

bool is_bundle_running(const std::filesystem::path& bundle) {
    process::ChildCommand ps;
    ps.program = "ps";
    ps.args = {"-axo", "command="};
    process::RunLimits limits;
    // Bounds on the listing: 16u << 20 is 16,777,216 bytes, and ps gets ten seconds.
    limits.max_output_bytes = 16u << 20;
    limits.time_limit = std::chrono::seconds(10);
    auto run = process::run_to_completion_blocking(std::move(ps), limits);
    if (!run || run->status.code != 0) {
        return false;
    }
    const std::string text = lossy_utf8(run->stdout_text);
    std::size_t start = 0;
    // A last line without a newline still counts, since a missing '\n' makes the end of the text
    // its end.
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string_view line(text.data() + start, end - start);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (argv_is_bundle_exec(line, bundle)) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

} // namespace tolvex::app_update::app_process
