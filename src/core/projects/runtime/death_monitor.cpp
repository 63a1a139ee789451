/*
 * Follows one dev server process from launch to exit and turns that exit into a single report to
 * the unit registry. spawn notes the start time and detaches watch_run, which waits on the process
 * state, lets output capture settle, asks the host to end the run, and then reports a failure or a
 * stop. For an errored process, build_crash_failure picks the failure kind from the captured
 * output and exit data, with program_not_found reading the shell's complaint out of the text. The
 * order matters: the failure texts are built from the report that the host's run_exited returns.
 */
#include "core/projects/runtime/death_monitor.hpp"

#include "core/process/capture.hpp"
#include "core/projects/runtime/readiness_monitor.hpp"
#include "core/base/json.hpp"
#include "core/units/eaddrinuse.hpp"

#include <fmt/format.h>

#include <utility>

namespace tolvex::projects::death_monitor {

namespace {

using process::ProcessState;
using units::FailureKind;
using units::UnitFailure;

// The parameters are taken by value because the coroutine is detached and outlives the call that
// started it; references to the caller's objects would dangle after its first suspension.
rt::Awaitable<void> watch_run(MonitorContext context, std::shared_ptr<ProjectHost> host,
                              units::RegistryHandle registry, units::UnitId unit, RunId run, std::uint64_t unit_run,
                              process::ProcessWatches watches, rt::MonoTime spawned_at) {
    ProcessState current = ProcessState::Starting;
    for (;;) {
        // The state is read before any wait, so a process that has already ended when the monitor
        // starts is handled at once, without needing a further change.
        current = watches.state.borrow_and_update();
        // Stopping ends the wait as well, so a requested stop goes on to the clean-up without
        // waiting for Stopped.
        if (current == ProcessState::Errored || current == ProcessState::Stopped ||
            current == ProcessState::Stopping) {
            break;
        }
        auto changed = co_await watches.state.changed();
        if (!changed) {
            // The process went with its record: the run is over, and the
            // unit must hear of it.
            current = ProcessState::Stopped;
            break;
        }
    }

    // Must come before the host is asked for the run's report: the port and program matching below
    // work on captured output, and the last lines before an exit are the ones that explain it.
    co_await process::await_capture_settled(std::move(watches.settled), *context.clock);

    // Called on every path, crash or not. `end.removed` is set when this call took the run's
    // record out of the running table, so the clean-up messages below appear only for a record
    // really released here.
    RunEnd end = co_await host->run_exited(run);
    if (current == ProcessState::Errored) {
        // Only a fallback for the run time: it also includes the capture wait and the host's
        // clean-up, so the process's own uptime is preferred when the report has one.
        const rt::Duration since_spawn = context.clock->monotonic_now() - spawned_at;
        if (end.removed) {
            host->try_log_operational(run.project, end.removed->name,
                                      fmt::format("Process crashed — cleaned up route {}.{} and released port {}",
                                                  end.removed->subdomain, host->tld(), end.removed->port));
        }
        // `end` is moved away here, which is why the clean-up message that reads it comes first.
        UnitFailure failure = co_await build_crash_failure(unit, std::move(end), since_spawn, context.probe);
        // The report carries the unit's run number as well as the unit, so that it speaks of this
        // run and not of a later one.
        auto reply = co_await registry.report_failure_for_run(unit, std::move(failure), unit_run);
        (void)reply;
        co_return;
    }

    if (end.removed) {
        host->try_log_operational(run.project, end.removed->name,
                                  fmt::format("Dev server exited externally — cleaned up route {}.{} and released port {}",
                                              end.removed->subdomain, host->tld(), end.removed->port));
    }
    const bool ready = watches.readiness.borrow().is_ready();
    const auto& report = end.report;
    // Each level may be absent: no report, no exit information, or no exit code. An unknown code
    // does not count as a clean exit.
    const bool clean_exit = report && report->exit && report->exit->code && *report->exit->code == 0;
    // A server that ends with 0 before it was ready has failed to serve, although its process did
    // not. Without a removed record the same exit is reported as a plain stop.
    if (clean_exit && end.removed && !ready) {
        UnitFailure failure = readiness_monitor::exited_before_ready_failure(
            unit, end.name, 0, report->exit->signal, std::move(end.report->output_tail), end.dev_command);
        auto reply = co_await registry.report_failure_for_run(unit, std::move(failure), unit_run);
        (void)reply;
        co_return;
    }
    auto reply = co_await registry.report_stopped_for_run(unit, unit_run);
    (void)reply;
}

} // namespace

std::optional<std::string> program_not_found(std::string_view output) {
    std::optional<std::string> found;
    while (!output.empty()) {
        // On the last line `end` is npos, so the whole rest is taken and `output` becomes empty,
        // which ends the loop.
        const auto end = output.find('\n');
        std::string_view line = output.substr(0, end);
        output = end == std::string_view::npos ? std::string_view{} : output.substr(end + 1);
        // Drops carriage returns and trailing spaces, which would otherwise keep the suffixes
        // below from matching.
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) {
            line.remove_suffix(1);
        }
        for (const std::string_view suffix : {std::string_view(": command not found"), std::string_view(": not found")}) {
            if (!line.ends_with(suffix)) {
                continue;
            }
            // For "sh: 1: vite: not found" the head is "sh: 1: vite"; cutting after its last ": "
            // leaves "vite".
            std::string_view head = line.substr(0, line.size() - suffix.size());
            // The shell's own prefix ("sh: 1: ", "bash: line 1: ") ends at
            // the last ": " before the name.
            if (const auto colon = head.rfind(": "); colon != std::string_view::npos) {
                head.remove_prefix(colon + 2);
            } else {
                // A line without a shell prefix, such as "vite: not found", is not taken as a
                // shell's message.
                break;
            }
            // A name with blanks in it is prose rather than a program, so "error: some module: not
            // found" yields nothing. A later match overwrites an earlier one.
            if (!head.empty() && head.find_first_of(" \t") == std::string_view::npos) {
                found = std::string(head);
            }
            break;
        }
    }
    return found;
}

namespace {

// An exit with 127 from a project without node_modules: its dev command
// asked the shell for a program the dependencies would have supplied.
std::optional<UnitFailure> missing_dependencies_failure(const ExitReport& exit, const RunEnd& end) {
    // A missing exit code compares unequal to 127 and so returns here too. The project directory
    // must be known, since the advice to install rests on node_modules being absent from it.
    if (!exit.exit || exit.exit->signal || exit.exit->code != 127 || !end.project_dir ||
        failure_mapping::has_node_modules(*end.project_dir)) {
        return std::nullopt;
    }
    const std::optional<std::string> program = program_not_found(exit.output_tail);
    const std::string named = program ? *program : std::string("a program of its dev command");
    UnitFailure failure(FailureKind(FailureKind::BinaryMissing{named}));
    failure.user_message =
        end.dev_command
            ? fmt::format("Couldn't find {}: `{}` exited with 127, the shell's answer for a program it cannot find.",
                          named, end.dev_command->command_line)
            : fmt::format("Couldn't find {}: the dev command exited with 127, the shell's answer for a program it "
                          "cannot find.",
                          named);
    json::Value diagnostic = json::Value::object();
    diagnostic["exit_code"] = 127;
    diagnostic["output_tail"] = exit.output_tail;
    return std::move(failure)
        .with_diagnostic(std::move(diagnostic))
        .with_remediations({failure_mapping::install_dependencies_instruction(named, end.package_manager)});
}

} // namespace

rt::Awaitable<UnitFailure> build_crash_failure(units::UnitId unit, RunEnd end, rt::Duration since_spawn,
                                               failure_mapping::PortProbe probe) {
    // Only the report is moved out; the project directory, dev command and package manager in
    // `end` are still needed by the next check.
    ExitReport exit = end.report ? std::move(*end.report) : ExitReport{};
    // Checked before the port match and the general crash, so that a missing dependency gets
    // install advice in place of a bare Retry. When it returns none, `exit` is untouched.
    if (auto missing = missing_dependencies_failure(exit, end)) {
        co_return std::move(*missing);
    }
    std::optional<FailureKind> kind;
    if (auto port = units::match_port(exit.stderr_tail)) {
        kind = co_await failure_mapping::port_in_use_kind("dev-server", *port, probe);
    } else {
        const rt::Duration runtime = exit.exit ? exit.exit->uptime : since_spawn;
        // An exit killed by a signal may have no code; -1 then stands in for it.
        const std::int32_t code = exit.exit && exit.exit->code ? *exit.exit->code : -1;
        const auto took = units::WireDuration::from_chrono(runtime);
        if (exit.exit && exit.exit->signal) {
            kind = FailureKind::crashed_with_signal(code, *exit.exit->signal, took, std::move(exit.output_tail));
        } else {
            kind = FailureKind::crashed(code, took, std::move(exit.output_tail));
        }
    }
    co_return UnitFailure(std::move(*kind)).with_remediations(failure_mapping::remediations_for(unit));
}

void spawn(const MonitorContext& context, std::shared_ptr<ProjectHost> host, units::RegistryHandle registry,
           units::UnitId unit, RunId run, std::uint64_t unit_run, process::ProcessWatches watches) {
    // Taken before the task is handed to the executor, so a delay in scheduling does not shorten
    // the measured run time.
    const rt::MonoTime spawned_at = context.clock->monotonic_now();
    auto task = watch_run(context, std::move(host), std::move(registry), std::move(unit), run, unit_run,
                          std::move(watches), spawned_at);
    // Detached: it ends after its one report.
    rt::spawn(context.executor, std::move(task));
}

} // namespace tolvex::projects::death_monitor
