#pragma once

// `tolvex infra start|retry|stop|status`: the privileged helper, the DNS
// resolver and the reverse proxy, driven together. The helper is only
// checked; the resolver and then the proxy are started (or, for a retry,
// driven back to running) one after the other, each line printed as it
// happens; the first unit that fails ends the run.

#include "cli/cli.hpp"
#include "core/base/error.hpp"
#include "core/base/json_fwd.hpp"
#include "core/daemon/orchestration.hpp"
#include "core/runtime/executor.hpp"
#include "core/units/lifecycle.hpp"
#include "core/units/registry/outcome.hpp"

#include <optional>
#include <string>
#include <vector>

namespace tolvex::daemon {
class DaemonClient;
} // namespace tolvex::daemon

namespace tolvex::commands::infra {

struct DriveResult {
    // One JSON step per unit handled, the helper first.
    std::vector<json::OrderedValue> steps;
    // One per unit driven by a retry, in order; empty for a start.
    std::vector<units::DriveOutcome> outcomes;
    bool failed = false;
};

// Prints (unless `json`) and collects as it goes; a client error other than
// a unit's error answer ends it.
rt::Awaitable<Result<DriveResult, AnyError>> drive_infra_units(::tolvex::daemon::DaemonClient& client, bool json, bool retry);

// The summary of a successful retry.
std::string_view retry_summary(const std::vector<units::DriveOutcome>& outcomes);

rt::Awaitable<Result<void, AnyError>> execute(::tolvex::daemon::DaemonClient& client, cli::InfraCommand command, bool json);

} // namespace tolvex::commands::infra
