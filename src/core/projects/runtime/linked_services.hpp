#pragma once

// The step every start of a project takes before its dev server: bringing
// the project's linked services up. The daemon's start pipeline and the
// fallback page's start call it, and so does the project unit controller's
// start, through which the registry's start, retry, restart and automatic
// restart of a project's unit go; a project's dev server therefore never
// comes up while a service it links is down and could be started.

#include "core/base/uuid.hpp"
#include "core/projects/runtime/managed_tools.hpp"
#include "core/units/failure.hpp"
#include "core/units/id.hpp"
#include "core/units/registry/handle.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace tolvex::projects {

// A linked service that could not be brought up: its unit, the unit's
// display name and the failure its start ended with.
struct LinkedServiceFailure {
    units::UnitId unit;
    std::string name;
    units::UnitFailure failure;
};

// Brings a project's linked services up before its dev server starts: every
// service unit the project's unit depends on, in the order of its edges,
// each through the registry (one whose last start failed is retried, a
// running one is left alone, one already starting is joined). The edges
// toward the DNS resolver and the reverse proxy are not followed here.
// Reports "Starting linked services..." to `progress` when there are any,
// and until they are up the project's unit reads as pending (unless it is
// already active), so that every view shows the project on its way up
// whichever road started it; the caller then starts the dev server, or
// fails the unit when that cannot be done.
// Stops at the first service that cannot start and returns it; none when
// every service runs (or the project has none, or is not registered as a
// unit). Runs on the caller's task and waits on the registry actor, so it
// must not run on that actor; it never takes the application lock.
struct LinkedServicesStarted {
    std::optional<LinkedServiceFailure> failed;
    // The run of this start's own the project's unit was marked pending
    // for: a stop asked for meanwhile takes the start (see
    // stopped_while_pending and drive_pending_start_to_running).
    std::optional<std::uint64_t> pending_run;
};
rt::Awaitable<LinkedServicesStarted> start_linked_services(units::RegistryHandle registry, Uuid project,
                                                           ProgressReporter& progress);

// After start_linked_services marked the project pending: the answer of a
// start that a stop took meanwhile (the unit reads stopped), none when the
// start goes on. Asked where a stop cannot come between it and the dev
// server's spawn (under the application lock); a start handed on to the
// registry asks it there (drive_pending_start_to_running).
rt::Awaitable<std::optional<units::UnitFailure>> stopped_while_pending(units::RegistryHandle registry, Uuid project,
                                                                       std::uint64_t run);


// The error text a project start answers with when a linked service could
// not start: the service's name and its own reason.
std::string linked_service_error(const LinkedServiceFailure& failed);

// The failure a project's unit start ends with when a linked service could
// not start: the service failure's kind, diagnostic and remediations under
// the text of linked_service_error, triggered by the service (so that the
// service's recovery clears it) and pointing at the service's log snapshot.
units::UnitFailure linked_service_unit_failure(const LinkedServiceFailure& failed);

} // namespace tolvex::projects
