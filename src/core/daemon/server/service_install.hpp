#pragma once

// `install_service`, served by the request loop itself because it streams
// progress ahead of its one answer.
//
// Params {"name": catalog name, "version": text (optional; not a string
// counts as absent)}. The version is picked from the services catalog (its
// default when none is asked for; a partial version selects the newest
// match). The version is then installed as the service's artifact: the
// daemon starts its Install unit (which runs its Download unit first) and
// relays both units' progress. The new version gets its unit, every
// project's edges on service units are brought in line, and the answer is
// the new version's service record (stopped, not the default).
//
// Progress: {"message": "Downloading {display name} {version}..."} once,
// then {"fraction": number or null, "stage": text} per relayed event.
//
// Errors: -32602 "missing param: name"; the refusals of
// resolve_install_target (app/install_target.hpp), among them -32054
// "service already installed: {ref}" and "service is currently being
// installed: {ref}" (the version stays marked until the answer is written);
// a failed download or installation as its unit failure; -32000 "service
// not installed: {ref}" when the installation left no record.

#include "core/daemon/server/connection.hpp"

namespace tolvex::services {
struct InstalledService;
} // namespace tolvex::services

namespace tolvex::daemon {

rt::Awaitable<InlineOutcome> handle_install_service(InlineCall call);

// Registers (or updates) the installed version's unit, then gives every
// project's unit the edges on service units it should have and removes those
// on service units it no longer wants; edges on units of other kinds stay.
// Failures are logged ("[services] failed to register unit for {}@{}: {}",
// "[deps] post-install dependency reconcile skipped: {}") or ignored.
rt::Awaitable<void> reconcile_projects_after_service_install(SharedApp app, services::InstalledService record);

} // namespace tolvex::daemon
