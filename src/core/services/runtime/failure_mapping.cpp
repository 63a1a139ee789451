/*
 * Turns the typed error of a failed start, or the exit of a crashed run, into the UnitFailure a
 * unit shows. service_error_to_unit_failure tests the alternatives of ServiceError in turn; the
 * first match picks the kind, may write its own user message and attaches remediations. One branch
 * suspends, to find out who listens on a contested port. crashed_run_failure never waits: its
 * caller has already captured the exit.
 */
#include "core/services/runtime/failure_mapping.hpp"

#include "core/process/port_probe.hpp"

#include <fmt/format.h>

namespace tolvex::services {

using units::FailureKind;
using units::InternalAction;
using units::Remediation;
using units::UnitFailure;

std::vector<Remediation> retry_only_remediations(units::UnitId unit) {
    return {Remediation::Action{"Retry", InternalAction(InternalAction::RetryUnit{unit}), false}};
}

std::vector<Remediation> port_in_use_remediations(units::UnitId unit, std::uint16_t port) {
    // The command is text for the user and is not run here. For port 5432 it reads `lsof
    // -iTCP:5432 -sTCP:LISTEN`, which leaves out mere client connections.
    return {Remediation::Action{"Try a different port", InternalAction(InternalAction::EditConfigField{unit, "port"}),
                                false},
            Remediation::Instruction{"Check what's holding the port",
                                     "Identify the process bound to this port so you can stop it or change ours.",
                                     fmt::format("lsof -iTCP:{} -sTCP:LISTEN", port), std::nullopt}};
}

rt::Awaitable<std::optional<UnitFailure>>
service_error_to_unit_failure(rt::BlockingPool& pool, ServiceError error, units::UnitId unit,
                              std::optional<PortInUseAttribution> attribution) {
    using Out = std::optional<UnitFailure>;
    // `e` points into `error`, which the coroutine holds by value, so it stays valid across the
    // wait below. `pool` is held by reference and must outlive that wait.
    if (const auto* e = error.as<ServiceError::PortInUse>()) {
        // No installed service is known as the holder, so the machine itself is asked;
        // `attribution` is not looked at.
        if (!e->by_ref) {
            auto holder = co_await process::probe_port(pool, e->port);
            FailureKind kind = FailureKind::PortInUse{e->role, e->port, std::nullopt, std::move(holder)};
            co_return Out(UnitFailure(std::move(kind)).with_remediations(port_in_use_remediations(unit, e->port)));
        }
        // With a known holder nothing is probed. Without an attribution the failure carries no
        // holder id and keeps the message it was built with.
        std::optional<units::UnitId> by = attribution ? attribution->holder_unit_id : std::nullopt;
        UnitFailure failure(FailureKind::PortInUse{e->role, e->port, by, std::nullopt});
        if (attribution && attribution->holder_display_name) {
            failure.user_message = fmt::format("{} port {} is in use by {} (already running).", e->role, e->port,
                                               *attribution->holder_display_name);
        }
        co_return Out(std::move(failure).with_remediations(port_in_use_remediations(unit, e->port)));
    }
    if (const auto* e = error.as<ServiceError::BinaryNotFound>()) {
        co_return Out(UnitFailure(FailureKind::BinaryMissing{e->path})
                          .with_remediations({Remediation::Action{
                              "Reinstall", InternalAction(InternalAction::Reinstall{unit}), false}}));
    }
    if (error.as<ServiceError::InvalidPort>() || error.as<ServiceError::MissingPortRole>() ||
        error.as<ServiceError::DuplicatePort>()) {
        co_return Out(
            UnitFailure(FailureKind::ConfigInvalid{error.display()}).with_remediations(retry_only_remediations(unit)));
    }
    if (const auto* e = error.as<ServiceError::ReadinessFailed>()) {
        co_return Out(UnitFailure(FailureKind::ReadinessTimeout{e->check, units::WireDuration::from_chrono(e->elapsed),
                                                                e->reason, ""})
                          .with_remediations(retry_only_remediations(unit)));
    }
    if (const auto* e = error.as<ServiceError::ExitedBeforeReady>()) {
        // Not retried on its own (what ended it at once would end it again),
        // and what it printed last says why: the page and `status` show
        // those lines.
        UnitFailure failure(FailureKind::ExitedBeforeReady{e->exit_code, e->signal, e->output_tail});
        // The signal is tested first, then the presence of a code, not its value: code 0 still
        // reads "exited (code 0)". With neither, as when exited_before_ready found no exit
        // information, the last wording applies.
        failure.user_message = e->signal      ? fmt::format("The server was signalled ({}) before it was ready.", *e->signal)
                               : e->exit_code ? fmt::format("The server exited (code {}) before it was ready.", *e->exit_code)
                                              : std::string("The server exited before it was ready.");
        co_return Out(std::move(failure).with_remediations(retry_only_remediations(unit)));
    }
    if (const auto* e = error.as<ServiceError::InitFailed>()) {
        co_return Out(UnitFailure(FailureKind::InitFailed{e->phase, e->exit_code, e->reason})
                          .with_remediations(retry_only_remediations(unit)));
    }
    // Reached by AlreadyRunning or NotInstalled, for instance, so callers must handle an empty
    // result.
    co_return Out();
}

units::UnitFailure crashed_run_failure(units::UnitId unit, const std::optional<process::CapturedExit>& exit,
                                       std::string output_tail, rt::Duration elapsed) {
    const rt::Duration runtime = exit ? exit->uptime : elapsed;
    // -1 covers both an exit that was not captured and one that carries no code; a captured 0
    // stays 0.
    const std::int32_t code = exit && exit->code ? *exit->code : -1;
    const auto took = units::WireDuration::from_chrono(runtime);
    units::FailureKind kind = exit && exit->signal
                                  ? units::FailureKind::crashed_with_signal(code, *exit->signal, took, std::move(output_tail))
                                  : units::FailureKind::crashed(code, took, std::move(output_tail));
    return units::UnitFailure(std::move(kind)).with_remediations(retry_only_remediations(unit));
}

} // namespace tolvex::services
