#pragma once

// Starting an artifact's Install unit for a client and relaying the
// progress of its two units while the registry runs them. Used by the
// install_node and install_service methods.

#include "core/daemon/server/writer.hpp"
#include "core/runtime/executor.hpp"
#include "core/units/id.hpp"
#include "core/units/registry/handle.hpp"

namespace tolvex::daemon {

// When the start stopped at the artifact's own Download unit, the registry
// answers for the Install unit that its dependency is down; both units carry
// the artifact's name, so that reads "Node v22.1.0 is down, so Node v22.1.0
// can't start" (or "cloudflared is down, so cloudflared can't start"). The
// client is told what went wrong instead: the Download unit's own failure,
// with its remediations; none when that is not what happened.
rt::Awaitable<std::optional<units::UnitFailure>> download_failure(const units::RegistryHandle& registry,
                                                                  const units::UnitFailure& failure,
                                                                  units::UnitId download);

// Subscribes to the registry's progress broadcast, then asks the registry to
// start the Install unit (which runs the Download unit first) and waits for
// its answer. Meanwhile a relay task writes one notification
// {"fraction": number or null, "stage": text} on `method` for every progress
// event of either unit, each line whole under the writer's lock; events of
// other units are skipped, lost ones (a lagging receiver) too, and a failed
// write is ignored. The relay has ended when this returns. Answers success,
// or the failure the registry reports (unavailable_failure when it is gone);
// when the Download unit failed, that unit's own failure rather than the
// Install unit's "dependency down".
rt::Awaitable<units::ControllerResult> drive_install_unit(units::UnitId install_unit, units::UnitId download_unit,
                                                          units::RegistryHandle registry, SharedWriter writer,
                                                          ProgressMethod method);

} // namespace tolvex::daemon
