#pragma once

// The cascade supervisor: one task that takes the registry's cascade events
// one at a time, asks the policy what each dependent of the event's unit
// should undergo and carries the answer out through ordinary registry
// requests. It owns no unit state. A failure it reports on a dependent is
// recorded like any other and comes back as a new event, so a cascade walks
// down a dependency chain one level per event.

#include "core/runtime/channel.hpp"
#include "core/runtime/executor.hpp"
#include "core/units/cascade/policy.hpp"
#include "core/units/registry/cascade_event.hpp"
#include "core/units/registry/command.hpp"
#include "core/units/registry/error.hpp"
#include "core/units/registry/handle.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace tolvex::units {

// Handles events until every sender of `events` is gone and the queue is
// drained. `handled` goes up by one per event, whatever its outcome. An
// event that ends in a registry error is logged on `log` as
// "[cascade] dispatch error: {}" (waiting for room; lost when the channel is
// closed); there is no retry.
rt::Awaitable<void> run_cascade_supervisor(RegistryHandle registry, rt::Receiver<CascadeEvent> events,
                                           std::shared_ptr<const CascadePolicy> policy, LogSink log,
                                           std::shared_ptr<std::atomic<std::uint64_t>> handled);

// One event: finds the dependents concerned, takes one snapshot and applies
// the policy's actions to each dependent in turn. The first registry error
// ends the event.
rt::Awaitable<RegistryResult<>> dispatch_event(RegistryHandle registry, CascadeEvent event,
                                               std::shared_ptr<const CascadePolicy> policy);

// Applies `actions` in order to `target`. The target is looked up in
// `snapshot` (taken once per event, which must outlive the call): an action
// on a target missing from it does nothing. The first registry error ends
// the list; what was applied before stays.
rt::Awaitable<RegistryResult<>> apply_actions(RegistryHandle registry, std::vector<CascadeAction> actions,
                                              UnitId target, UnitId upstream, const UnitMap& snapshot,
                                              std::shared_ptr<const CascadePolicy> policy,
                                              std::optional<SnapshotRef> root_cause);

// The kind of one unit, none when the registry does not know it.
rt::Awaitable<RegistryResult<std::optional<UnitKind>>> resolve_kind(RegistryHandle registry, UnitId id);

} // namespace tolvex::units
