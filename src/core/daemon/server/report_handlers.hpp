#pragma once

// The daemon's problem-report method: prepares the report (and, when asked,
// the diagnostics bundle) from the daemon's data directory and sends it to
// the problem-report service in one go.

#include "core/daemon/server/handlers.hpp"

namespace tolvex::daemon::handlers::reports {

// submit_bug_report {message, include_diagnostics?, contact_email?, unit?}:
// {status: "sent" | "rejected" | "network_failure", reference?,
// included_diagnostics, bundle_bytes, server_message?}. A missing or blank
// message is -32602 "missing or empty param: message"; a report that cannot
// be prepared or sent is -32000 "failed to submit report: {}". `unit` is a
// unit id (any usual UUID form, registered or not: its snapshots go first),
// or names a registered unit as a unit selector does; one that names none
// is -32602 "no unit matches \"{unit}\"" (with "; did you mean {}?"
// when one is close), one that names several "\"{unit}\" matches {n} units;
// pass one of their ids.". Holds the application lock only to copy the data
// directory's path and list the units; the upload may take up to 30 seconds.
rt::Awaitable<RpcResponse> submit_bug_report(HandlerContext ctx);

} // namespace tolvex::daemon::handlers::reports
