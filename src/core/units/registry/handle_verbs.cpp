/*
 * Sends the commands that start, stop and change units, and the reports that tell the registry how
 * a run is going. The verbs go through ask_verb, so an unavailable registry appears as a
 * UnitFailure; dry runs, validation and reports give a RegistryResult instead. Several pairs of
 * methods share one command and differ in an optional run number, nullopt when the caller names no
 * run. The methods are plain functions that hand the sender over by value, so the awaitable they
 * return does not refer to the handle.
 */
#include "core/units/registry/handle_channels.hpp"


namespace tolvex::units {

// ---- verbs

rt::Awaitable<ControllerResult> RegistryHandle::start_unit(UnitId id) const {
    // A plain start is attributed to Requester::user(); start_unit_as takes any other requester.
    return start_unit_as(id, Requester::user());
}

rt::Awaitable<ControllerResult> RegistryHandle::start_unit_as(UnitId id, Requester requester) const {
    auto [reply, rx] = rt::oneshot<ControllerResult>();
    // The command takes the requester before the id, the other way round from this method. The
    // void argument fits because a ControllerResult holds no value on success, only a UnitFailure
    // on error.
    return handle_detail::ask_verb<void>(commands(), cmd::Start(std::move(requester), id, std::move(reply)), std::move(rx));
}

rt::Awaitable<ControllerResult> RegistryHandle::stop_unit(UnitId id) const {
    auto [reply, rx] = rt::oneshot<ControllerResult>();
    return handle_detail::ask_verb<void>(commands(), cmd::Stop(id, std::move(reply)), std::move(rx));
}

rt::Awaitable<ControllerResult> RegistryHandle::restart_unit(UnitId id) const {
    auto [reply, rx] = rt::oneshot<ControllerResult>();
    return handle_detail::ask_verb<void>(commands(), cmd::Restart(id, std::move(reply)), std::move(rx));
}

rt::Awaitable<ControllerResult> RegistryHandle::retry_unit(UnitId id) const {
    auto [reply, rx] = rt::oneshot<ControllerResult>();
    return handle_detail::ask_verb<void>(commands(), cmd::Retry(id, std::move(reply)), std::move(rx));
}

rt::Awaitable<DriveResult> RegistryHandle::drive_unit_to_running(UnitId id) const {
    auto [reply, rx] = rt::oneshot<DriveResult>();
    // nullopt means that no run is named. drive_pending_start_to_running sends the same command
    // with one, and a run of 0 there is still a value, not the same as none.
    return handle_detail::ask_verb<DriveOutcome>(commands(), cmd::DriveToRunning(id, std::nullopt, std::move(reply)),
                                                 std::move(rx));
}

rt::Awaitable<DriveResult> RegistryHandle::drive_pending_start_to_running(UnitId id, std::uint64_t run) const {
    auto [reply, rx] = rt::oneshot<DriveResult>();
    return handle_detail::ask_verb<DriveOutcome>(commands(), cmd::DriveToRunning(id, run, std::move(reply)),
                                                 std::move(rx));
}

// Answers with a RegistryResult, so callers handle a different error type from the one start_unit
// gives.
rt::Awaitable<RegistryResult<DryRunOutcome>> RegistryHandle::dry_run_start(UnitId id) const {
    auto [reply, rx] = rt::oneshot<RegistryResult<DryRunOutcome>>();
    return handle_detail::ask_result<DryRunOutcome>(commands(), cmd::DryRunStart(id, std::move(reply)), std::move(rx));
}

// ---- changes

rt::Awaitable<ControllerResult> RegistryHandle::apply_change(UnitId id, ConfigChange change) const {
    auto [reply, rx] = rt::oneshot<ControllerResult>();
    return handle_detail::ask_verb<void>(commands(), cmd::ApplyChange(id, std::move(change), std::move(reply)),
                                      std::move(rx));
}

rt::Awaitable<RegistryResult<std::vector<UnitFailure>>> RegistryHandle::validate_change(UnitId id,
                                                                                      ConfigChange change) const {
    // The list of failures is the success value, so a successful result can still hold failures:
    // look at the list as well as the result.
    auto [reply, rx] = rt::oneshot<RegistryResult<std::vector<UnitFailure>>>();
    return handle_detail::ask_result<std::vector<UnitFailure>>(
        commands(), cmd::ValidateChange(id, std::move(change), std::move(reply)), std::move(rx));
}

// The token only travels inside the command; the wait here does not watch it. After a cancel, this
// call still ends only when the reply is sent or dropped, or when the command cannot be queued.
rt::Awaitable<RegistryResult<DryRunOutcome>> RegistryHandle::dry_run_change(UnitId id, ConfigChange change,
                                                                            rt::CancellationToken token) const {
    auto [reply, rx] = rt::oneshot<RegistryResult<DryRunOutcome>>();
    return handle_detail::ask_result<DryRunOutcome>(
        commands(), cmd::DryRunChange(id, std::move(change), std::move(token), std::move(reply)), std::move(rx));
}

// ---- reports

rt::Awaitable<RegistryResult<std::uint64_t>> RegistryHandle::begin_run(UnitId id) const {
    // The run number comes as a bare integer, and ask_value keeps it apart from the unavailable
    // error: a reply of 0 would be an ordinary success.
    auto [reply, rx] = rt::oneshot<std::uint64_t>();
    return handle_detail::ask_value(commands(), cmd::BeginRun(id, std::move(reply)), std::move(rx));
}

rt::Awaitable<RegistryResult<>> RegistryHandle::report_started(UnitId id) const {
    return report_started_inner(id, std::nullopt);
}

rt::Awaitable<RegistryResult<>> RegistryHandle::report_started_inner(UnitId id, std::optional<std::uint64_t> run) const {
    auto [reply, rx] = rt::oneshot<RegistryResult<>>();
    return handle_detail::ask_result<void>(commands(), cmd::ReportStarted(id, run, std::move(reply)), std::move(rx));
}

rt::Awaitable<RegistryResult<>> RegistryHandle::report_starting_for_run(UnitId id, std::uint64_t run) const {
    auto [reply, rx] = rt::oneshot<RegistryResult<>>();
    return handle_detail::ask_result<void>(commands(), cmd::ReportStarting(id, run, std::move(reply)), std::move(rx));
}

rt::Awaitable<RegistryResult<std::uint64_t>> RegistryHandle::current_run(UnitId id) const {
    auto [reply, rx] = rt::oneshot<std::uint64_t>();
    return handle_detail::ask_value(commands(), cmd::CurrentRun(id, std::move(reply)), std::move(rx));
}

// The reply is a plain bool, so the only error here is an unavailable registry, while
// report_stop_requested can also pass on an error from the registry itself.
rt::Awaitable<RegistryResult<bool>> RegistryHandle::report_restart_start_ended(UnitId id) const {
    auto [reply, rx] = rt::oneshot<bool>();
    return handle_detail::ask_value(commands(), cmd::RestartStartEnded(id, std::move(reply)), std::move(rx));
}

rt::Awaitable<RegistryResult<bool>> RegistryHandle::report_stop_requested(UnitId id, std::uint64_t run,
                                                                          bool for_restart) const {
    auto [reply, rx] = rt::oneshot<RegistryResult<bool>>();
    // The command's flag has the opposite sense to the parameter: for_restart true is sent as
    // false, and for_restart false as true. Dropping the negation would still compile and swap the
    // two cases.
    return handle_detail::ask_result<bool>(commands(), cmd::StopRequested(id, run, !for_restart, std::move(reply)),
                                           std::move(rx));
}

rt::Awaitable<RegistryResult<>> RegistryHandle::report_stopped_for_run(UnitId id, std::uint64_t run) const {
    auto [reply, rx] = rt::oneshot<RegistryResult<>>();
    return handle_detail::ask_result<void>(commands(), cmd::ReportStopped(id, run, std::move(reply)), std::move(rx));
}

rt::Awaitable<RegistryResult<>> RegistryHandle::report_pending(UnitId id, UnitPending pending) const {
    auto [reply, rx] = rt::oneshot<RegistryResult<>>();
    // The command owns the payload through a pointer, so moving the command towards the queue
    // moves that pointer and not the whole UnitPending.
    auto boxed = std::make_unique<UnitPending>(std::move(pending));
    return handle_detail::ask_result<void>(
        commands(), cmd::ReportPending(id, std::move(boxed), std::nullopt, std::move(reply)), std::move(rx));
}

rt::Awaitable<RegistryResult<bool>> RegistryHandle::pending_start_stopped(UnitId id, std::uint64_t run) const {
    auto [reply, rx] = rt::oneshot<bool>();
    return handle_detail::ask_value(commands(), cmd::PendingStartStopped(id, run, std::move(reply)), std::move(rx));
}

// The run comes before the payload here, whereas report_failure_for_run takes it last.
rt::Awaitable<RegistryResult<>> RegistryHandle::report_pending_for_run(UnitId id, std::uint64_t run,
                                                                       UnitPending pending) const {
    auto [reply, rx] = rt::oneshot<RegistryResult<>>();
    auto boxed = std::make_unique<UnitPending>(std::move(pending));
    return handle_detail::ask_result<void>(commands(), cmd::ReportPending(id, std::move(boxed), run, std::move(reply)),
                                        std::move(rx));
}

rt::Awaitable<RegistryResult<>> RegistryHandle::report_reloading(UnitId id) const {
    auto [reply, rx] = rt::oneshot<RegistryResult<>>();
    return handle_detail::ask_result<void>(commands(), cmd::ReportReloading(id, std::move(reply)), std::move(rx));
}

rt::Awaitable<RegistryResult<>> RegistryHandle::report_reload_completed(UnitId id) const {
    auto [reply, rx] = rt::oneshot<RegistryResult<>>();
    return handle_detail::ask_result<void>(commands(), cmd::ReportReloadCompleted(id, std::move(reply)), std::move(rx));
}

rt::Awaitable<RegistryResult<>> RegistryHandle::report_failure(UnitId id, UnitFailure failure) const {
    auto [reply, rx] = rt::oneshot<RegistryResult<>>();
    auto boxed = std::make_unique<UnitFailure>(std::move(failure));
    // The reply slot of ReportFailure is optional, so the command could be built without one. It
    // must be filled here: otherwise reply would be destroyed when this function returns, and the
    // wait would end as unavailable even though the command was queued.
    std::optional<Reply<RegistryResult<>>> with_reply(std::move(reply));
    return handle_detail::ask_result<void>(
        commands(), cmd::ReportFailure(id, std::move(boxed), std::nullopt, std::move(with_reply)), std::move(rx));
}

rt::Awaitable<RegistryResult<>> RegistryHandle::report_failure_for_run(UnitId id, UnitFailure failure,
                                                                       std::uint64_t run) const {
    auto [reply, rx] = rt::oneshot<RegistryResult<>>();
    auto boxed = std::make_unique<UnitFailure>(std::move(failure));
    std::optional<Reply<RegistryResult<>>> with_reply(std::move(reply));
    // The run becomes an engaged optional where report_failure sends nullopt; the reply slot must
    // be filled for the same reason as there.
    return handle_detail::ask_result<void>(commands(), cmd::ReportFailure(id, std::move(boxed), run, std::move(with_reply)),
                                        std::move(rx));
}

} // namespace tolvex::units
