#include "core/units/monitors/infra_monitor.hpp"

#include "core/process/capture.hpp"
#include "core/units/eaddrinuse.hpp"
#include "core/units/remediation.hpp"

#include <utility>
#include <vector>

namespace tolvex::units {

namespace {

using process::ProcessState;

rt::Awaitable<void> watch_run(InfraMonitorContext context, UnitId unit, RegistryHandle registry,
                              std::uint64_t run, rt::WatchReceiver<ProcessState> state,
                              rt::WatchReceiver<bool> settled, std::optional<InfraPortHint> port_hint,
                              InfraExitReportSource exit_report, rt::MonoTime spawned_at) {
    for (;;) {
        const ProcessState current = state.borrow_and_update();
        if (current == ProcessState::Starting || current == ProcessState::Running) {
            auto changed = co_await state.changed();
            if (!changed) {
                // The process is gone without a last word: nothing to report.
                co_return;
            }
            continue;
        }
        if (current == ProcessState::Stopped || current == ProcessState::Stopping) {
            auto reply = co_await registry.report_stopped_for_run(unit, run);
            (void)reply;
            co_return;
        }
        break; // Errored
    }

    co_await process::await_capture_settled(std::move(settled), *context.clock);
    std::optional<InfraExitReport> report;
    if (exit_report) {
        report = co_await exit_report();
    }
    const rt::Duration runtime = context.clock->monotonic_now() - spawned_at;
    UnitFailure failure = co_await classify_infra_failure(unit, std::move(report), runtime, std::move(port_hint),
                                                          *context.pool, context.lsof);
    auto reply = co_await registry.report_failure_for_run(unit, std::move(failure), run);
    (void)reply;
}

} // namespace

rt::Awaitable<UnitFailure> classify_infra_failure(UnitId unit, std::optional<InfraExitReport> report,
                                                  rt::Duration runtime,
                                                  std::optional<InfraPortHint> port_hint,
                                                  rt::BlockingPool& pool, process::LsofOptions lsof) {
    const InfraExitReport exit = report ? std::move(*report) : InfraExitReport{};
    std::optional<FailureKind> kind;
    if (port_hint && matches_address_in_use(exit.stderr_text)) {
        std::optional<PortHolder> holder =
            co_await process::probe_port_proto(pool, port_hint->port, port_hint->protocol, std::move(lsof));
        if (holder) {
            kind = FailureKind::port_in_use_with_holder(port_hint->role, port_hint->port, std::move(*holder));
        } else {
            kind = FailureKind(FailureKind::PortInUse{port_hint->role, port_hint->port, std::nullopt, std::nullopt});
        }
    } else {
        const std::int32_t code = exit.exit_code.value_or(-1);
        const WireDuration took = WireDuration::from_chrono(runtime);
        if (exit.signal) {
            kind = FailureKind::crashed_with_signal(code, *exit.signal, took, exit.output);
        } else {
            kind = FailureKind::crashed(code, took, exit.output);
        }
    }
    std::vector<Remediation> remediations;
    remediations.emplace_back(Remediation::Action{"Retry", InternalAction(InternalAction::RetryUnit{unit}), false});
    co_return UnitFailure(std::move(*kind)).with_remediations(std::move(remediations));
}

void spawn_infra_death_monitor(const InfraMonitorContext& context, UnitId unit, RegistryHandle registry,
                               std::uint64_t run, rt::WatchReceiver<process::ProcessState> state,
                               rt::WatchReceiver<bool> settled, std::optional<InfraPortHint> port_hint,
                               InfraExitReportSource exit_report) {
    const rt::MonoTime spawned_at = context.clock->monotonic_now();
    auto task = watch_run(context, std::move(unit), std::move(registry), run, std::move(state), std::move(settled),
                          std::move(port_hint), std::move(exit_report), spawned_at);
    // Nobody awaits or cancels the monitor: dropping the handle detaches it.
    rt::spawn(context.executor, std::move(task));
}

} // namespace tolvex::units
