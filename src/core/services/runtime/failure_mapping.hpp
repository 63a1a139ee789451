#pragma once

// Turning the error of a failed service start into the unit failure that
// the service unit reports: its kind, its details and the remediations the
// front ends offer.

#include "core/process/types.hpp"
#include "core/runtime/blocking_fwd.hpp"
#include "core/runtime/executor.hpp"
#include "core/services/errors.hpp"
#include "core/services/registry.hpp"
#include "core/units/failure.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tolvex::services {

// Who holds a contested port according to the installed-services registry
// (the installed record of the running owner): both present or both absent.
struct PortInUseAttribution {
    std::optional<std::string> holder_display_name;
    std::optional<units::UnitId> holder_unit_id;
};

// [Retry]
std::vector<units::Remediation> retry_only_remediations(units::UnitId unit);
// [Try a different port, Check what's holding the port]
std::vector<units::Remediation> port_in_use_remediations(units::UnitId unit, std::uint16_t port);

// The Crashed failure of a run that ended on its own, with [Retry]: the exit
// as captured (code -1 after a signal), or, once the manager no longer holds
// the run's process, exit -1, an empty output tail and `elapsed` as the
// runtime.
units::UnitFailure crashed_run_failure(units::UnitId unit, const std::optional<process::CapturedExit>& exit,
                                       std::string output_tail, rt::Duration elapsed);

// The unit failure of a start error, or none for the errors that have no
// unit form (the caller supplies its own). A port conflict without a known
// owner probes the port (on `pool`) for its listening process.
rt::Awaitable<std::optional<units::UnitFailure>>
service_error_to_unit_failure(rt::BlockingPool& pool, ServiceError error, units::UnitId unit,
                              std::optional<PortInUseAttribution> attribution);

} // namespace tolvex::services
