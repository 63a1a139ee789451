/*
 * Turns the readiness and process-state watches of one dev-server run into at most one report to
 * the unit registry, and builds the failures shown when a server does not come up. spawn starts a
 * detached task that waits for an outcome: ready is reported as started, a time-out stops the run
 * and is reported as failed, and the remaining outcomes end the task silently. The failure for an
 * early exit is built here too, but the monitor task does not use it. Its suggestions depend on
 * where the dev command came from.
 */
#include "core/projects/runtime/readiness_monitor.hpp"

#include "core/base/json.hpp"
#include "core/base/text.hpp"
#include "core/projects/runtime/failure_mapping.hpp"
#include "core/runtime/select.hpp"
#include "core/units/selector.hpp"

#include <fmt/format.h>

#include <utility>
#include <vector>

namespace tolvex::projects {

// The names also end up in the diagnostic of an early exit. The return after the switch is reached
// only by a value outside the enumerators.
std::string_view dev_command_source_name(DevCommandSource source) noexcept {
    switch (source) {
    case DevCommandSource::Custom: return "custom command";
    case DevCommandSource::DevScript: return "package.json dev script";
    case DevCommandSource::FrameworkDefault: return "framework default";
    }
    return "framework default";
}

} // namespace tolvex::projects

namespace tolvex::projects::readiness_monitor {

namespace {

using process::ProcessState;
using process::ReadinessState;
using units::FailureKind;
using units::InternalAction;
using units::Remediation;
using units::UnitFailure;

// The selector a suggested command names the project by.
std::string shell_selector(const units::UnitId& unit, const std::optional<std::string>& name) {
    // A missing name, or one made up only of whitespace, falls back to the unit id, so the
    // suggested command still names a project. The check trims, but the name is quoted as it is
    // stored.
    if (name && !trim(*name).empty()) {
        return units::quote_for_shell(*name);
    }
    return unit.to_string();
}

Remediation retry(const units::UnitId& unit) {
    return Remediation::Action{"Retry", InternalAction(InternalAction::RetryUnit{unit}), false};
}

// Takes its arguments by value because the task is detached: the coroutine must own the host, the
// registry handle and both receivers after spawn has returned.
rt::Awaitable<void> run_monitor(std::shared_ptr<ProjectHost> host, units::RegistryHandle registry, units::UnitId unit,
                                RunId run, std::uint64_t unit_run, rt::WatchReceiver<ReadinessState> readiness,
                                rt::WatchReceiver<ProcessState> state) {
    ReadinessOutcome outcome = co_await await_project_readiness(std::move(readiness), std::move(state));
    switch (outcome.kind) {
    case ReadinessOutcome::Kind::Ready: {
        // The reply is dropped, as the task has nothing left to do whether or not the registry
        // accepts the report.
        auto reply = co_await registry.report_started_inner(unit, unit_run);
        (void)reply;
        co_return;
    }
    case ReadinessOutcome::Kind::TimedOut: {
        // The stop comes before the failure is built, because its report supplies the output tail.
        // If no report comes back, the failure is still sent, with an empty tail.
        auto report = co_await host->stop_run(run);
        std::string tail = report ? std::move(report->output_tail) : std::string();
        UnitFailure failure = readiness_timeout_failure(unit, outcome.elapsed, std::move(outcome.last_response),
                                                        std::move(tail));
        // Carries unit_run, not run: the registry counts its own runs, and the failure has to be
        // tied to the one this monitor was started for.
        auto reply = co_await registry.report_failure_for_run(unit, std::move(failure), unit_run);
        (void)reply;
        co_return;
    }
    default:
        // Every exit belongs to the death monitor.
        co_return;
    }
}

} // namespace

// Looks at the current values before each wait, so an outcome already decided when it is called is
// returned without waiting. Each wake-up from an open watch goes back to the top and reads both
// values again, whichever of them changed.
rt::Awaitable<ReadinessOutcome> await_project_readiness(rt::WatchReceiver<ReadinessState> readiness,
                                                        rt::WatchReceiver<ProcessState> state) {
    for (;;) {
        // Readiness is read before the process state and therefore wins: if the server is marked
        // ready and the process is already Stopped, the outcome is Ready.
        ReadinessState current = readiness.borrow_and_update();
        if (current.is_ready()) {
            co_return ReadinessOutcome{ReadinessOutcome::Kind::Ready, std::nullopt, {}};
        }
        if (current.is_timed_out()) {
            co_return ReadinessOutcome{ReadinessOutcome::Kind::TimedOut, std::move(current.last_error),
                                       current.elapsed};
        }
        // Only Stopped and Errored end the wait here; any other state means the process may still
        // become ready.
        const ProcessState process_state = state.borrow_and_update();
        if (process_state == ProcessState::Stopped) {
            co_return ReadinessOutcome{ReadinessOutcome::Kind::ProcessStopped, std::nullopt, {}};
        }
        if (process_state == ProcessState::Errored) {
            co_return ReadinessOutcome{ReadinessOutcome::Kind::ProcessErrored, std::nullopt, {}};
        }
        auto either = co_await rt::select(readiness.changed(), state.changed());
        // Index 0 is the readiness watch, index 1 the process state. An empty result means that
        // watch has closed, and one closed watch is enough to give WatchClosed, even if the other
        // is still open.
        const bool open = either.index() == 0 ? std::get<0>(either).has_value() : std::get<1>(either).has_value();
        if (!open) {
            co_return ReadinessOutcome{ReadinessOutcome::Kind::WatchClosed, std::nullopt, {}};
        }
    }
}

// The elapsed time and the last response come from the timed-out readiness state, the output tail
// from stopping the run.
UnitFailure readiness_timeout_failure(const units::UnitId& unit, rt::Duration elapsed,
                                      std::optional<std::string> last_response, std::string output_tail) {
    FailureKind kind(FailureKind::ReadinessTimeout{"the dev server health check", units::WireDuration::from_chrono(elapsed),
                                                   std::move(last_response), std::move(output_tail)});
    return UnitFailure(std::move(kind)).with_remediations(failure_mapping::remediations_for(unit));
}

// Builds the exit details first, then picks remediations by the source of the command. Example: a
// custom command `npm run build` gives the edit action, Retry and an instruction, in that order,
// and a diagnostic with dev_command "npm run build" and dev_command_source "custom command".
UnitFailure exited_before_ready_failure(const units::UnitId& unit, const std::optional<std::string>& project_name,
                                        std::optional<std::int32_t> exit_code, std::optional<std::string> signal,
                                        std::string output_tail, const std::optional<DevCommand>& dev_command) {
    UnitFailure failure(FailureKind(FailureKind::ExitedBeforeReady{exit_code, std::move(signal), std::move(output_tail)}));
    std::vector<Remediation> remediations;
    // Without a known command there is nothing to quote or to trace to a source, so the advice
    // stays general and no diagnostic is attached.
    if (!dev_command) {
        remediations.push_back(retry(unit));
        remediations.emplace_back(Remediation::Instruction{
            "Check the dev command",
            "The command Tolvex ran finished on its own instead of staying up to serve. A dev server should keep "
            "running.",
            std::nullopt, std::nullopt});
        return std::move(failure).with_remediations(std::move(remediations));
    }
    const std::string& line = dev_command->command_line;
    switch (dev_command->source) {
    case DevCommandSource::Custom:
        // Only a custom command gets the action that opens the dev-command field, since it is the
        // case where that setting produced the command.
        remediations.emplace_back(Remediation::Action{
            "Edit the dev command", InternalAction(InternalAction::EditConfigField{unit, "dev-command"}), false});
        remediations.push_back(retry(unit));
        remediations.emplace_back(Remediation::Instruction{
            "Set a dev command that stays running",
            fmt::format("Tolvex ran your custom dev command, `{}`, and it finished instead of staying up to serve.",
                        line),
            fmt::format("tolvex project set {} dev-command \"npm run dev\"", shell_selector(unit, project_name)),
            std::nullopt});
        break;
    case DevCommandSource::DevScript:
        // The script belongs to the project's package.json, so the advice points there and
        // suggests no Tolvex setting to change.
        remediations.emplace_back(Remediation::Instruction{
            "Fix the dev script in package.json",
            fmt::format("Tolvex ran `{}`, which runs the `dev` script in your package.json. That script finished "
                        "instead of staying up to serve — a build or a one-off command rather than a dev server.",
                        line),
            std::nullopt, std::nullopt});
        remediations.push_back(retry(unit));
        break;
    case DevCommandSource::FrameworkDefault:
        // Here the suggested command contains a placeholder that the user replaces with their own
        // server command.
        remediations.emplace_back(Remediation::Instruction{
            "Give this project a dev command",
            fmt::format("Your project has no `dev` script, so Tolvex ran the framework default, `{}`, and it "
                        "finished instead of staying up to serve.",
                        line),
            fmt::format("tolvex project set {} dev-command \"<your dev server>\"", shell_selector(unit, project_name)),
            std::nullopt});
        remediations.push_back(retry(unit));
        break;
    }
    // Records the command and its source as separate fields, so they can be read without parsing
    // the remediation texts.
    json::Value diagnostic = json::Value::object();
    diagnostic["dev_command"] = line;
    diagnostic["dev_command_source"] = std::string(dev_command_source_name(dev_command->source));
    return std::move(failure).with_diagnostic(std::move(diagnostic)).with_remediations(std::move(remediations));
}

void spawn(const rt::Executor& executor, std::shared_ptr<ProjectHost> host, units::RegistryHandle registry,
           units::UnitId unit, RunId run, std::uint64_t unit_run, rt::WatchReceiver<ReadinessState> readiness,
           rt::WatchReceiver<ProcessState> state) {
    // Everything is moved into the coroutine, which shares ownership of the host and so keeps it
    // alive until the monitor ends.
    auto task = run_monitor(std::move(host), std::move(registry), std::move(unit), run, unit_run, std::move(readiness),
                            std::move(state));
    // Detached: nobody awaits or cancels it; it ends after its one report.
    rt::spawn(executor, std::move(task));
}

} // namespace tolvex::projects::readiness_monitor
