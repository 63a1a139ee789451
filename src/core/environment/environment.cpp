/*
 * Runs the login shell and turns what it printed into a ResolvedEnvironment. capture() takes the
 * daemon's variables, runs a fenced script, perhaps twice, and parses standard output for the
 * variables and standard error for the startup files. Each early exit goes through degraded(),
 * which still carries the daemon's variables, so callers get a usable record either way.
 */
#include "core/environment/environment.hpp"

#include "core/base/uuid.hpp"
#include "core/runtime/executor.hpp"

#include <limits>
#include <utility>

namespace tolvex::environment {

namespace fs = std::filesystem;

std::string nonce() { return Uuid::new_v4().simple(); }

bool yielded_markers(const ShellRun& run, const Fence& fence) {
    return parse_capture(run.stdout_bytes, fence).has_value();
}

namespace {

std::uint64_t saturating_millis(std::chrono::nanoseconds d) {
    // A negative duration would wrap to a huge number when cast to unsigned. The division below
    // truncates: 1,999,999 ns gives 1 ms.
    if (d.count() < 0) {
        return 0;
    }
    const auto ms = static_cast<std::uint64_t>(d.count()) / 1'000'000;
    return std::min<std::uint64_t>(ms, std::numeric_limits<std::uint64_t>::max());
}

} // namespace

rt::Awaitable<ResolvedEnvironment> capture(EnvironmentSource source) {
    VarMap daemon = source.daemon_environment();
    auto shell = source.login_shell();
    if (!shell) {
        co_return degraded(std::move(daemon), std::nullopt, DegradedReason::no_shell());
    }
    // One fence serves both possible runs, so the parsing below works on whichever outcome is
    // kept.
    const Fence fence(nonce());
    const std::string script = fence.script();
    bool trace = supports_source_trace(*shell);

    ShellOutcome outcome = co_await run_capture(*shell, script, daemon, source.capture_timeout, trace);
    // The repeat is for a run that finished with complete output yet without markers. A run that
    // ended in a DegradedReason, or whose output was cut at the cap, is not repeated.
    if (trace) {
        if (const auto* run = std::get_if<ShellRun>(&outcome);
            run != nullptr && !run->stdout_truncated && !yielded_markers(*run, fence)) {
            // Some shells refuse the trace option or mangle the output with
            // it: once more without.
            outcome = co_await run_capture(*shell, script, daemon, source.capture_timeout, false);
            // Standard error now comes from an untraced run, so it must not be read as a trace
            // further down.
            trace = false;
        }
    }
    if (auto* reason = std::get_if<DegradedReason>(&outcome)) {
        co_return degraded(std::move(daemon), std::move(shell), std::move(*reason));
    }
    ShellRun& run = std::get<ShellRun>(outcome);
    auto vars = parse_capture(run.stdout_bytes, fence);
    if (!vars) {
        DegradedReason reason = DegradedReason::no_markers();
        // Truncation is tested first, since cut output can lose the end marker whatever the exit
        // code. After that a non-zero code, say 3, is reported with its number; a code of 0 or
        // none leaves no_markers. When the markers are there, a non-zero code does not degrade the
        // capture.
        if (run.stdout_truncated) {
            reason = DegradedReason::output_too_large(kShellOutputCap);
        } else if (run.exit_code && *run.exit_code != 0) {
            reason = DegradedReason::exited_without_markers(*run.exit_code);
        }
        co_return degraded(std::move(daemon), std::move(shell), std::move(reason));
    }

    std::optional<fs::path> home;
    if (auto it = vars->find("HOME"); it != vars->end()) {
        home = fs::path(it->second);
    }
    std::vector<fs::path> files;
    ProfileSetSource set_source = ProfileSetSource::Candidates;
    if (trace && !run.stderr_truncated) {
        files = parse_source_trace(run.stderr_text, home);
        set_source = ProfileSetSource::Traced;
    }
    // Reached without a trace, with a truncated one, or when no traced path passed the filters;
    // the usual files for this kind of shell are then watched instead.
    if (files.empty()) {
        files = candidate_profiles(*shell, *vars);
        set_source = ProfileSetSource::Candidates;
    }

    ResolvedEnvironment env;
    for (auto& f : files) {
        // The state is read before `f` is moved into the record.
        ProfileState state = ProfileState::of(f);
        env.profiles.push_back(ProfileFile{std::move(f), state});
    }
    env.profile_set_source = env.profiles.empty() ? ProfileSetSource::Unknown : set_source;
    env.captured = std::move(*vars);
    env.daemon = std::move(daemon);
    env.outcome = CaptureOutcome::captured(run.exit_code);
    env.shell = std::move(shell);
    env.captured_at = UtcTime::now();
    env.took_ms = saturating_millis(run.elapsed);
    co_return env;
}

} // namespace tolvex::environment
