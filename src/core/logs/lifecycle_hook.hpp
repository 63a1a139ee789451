#pragma once

// The unit registry's log hook: how the registry asks for a failing unit's
// log snapshot, for a copy of a dependency's snapshot under a dependent unit,
// and for a removed unit's logs to be deleted. The daemon installs the log
// writer's implementation (logs::LogSnapshotHook, snapshots.hpp); tests of
// the registry install fakes.
//
// It lives beside the logs code until the registry module has a home for
// it; it is part of the registry's interface (namespace units).
//
// The registry calls the operations from its own task; none of them waits,
// blocks or fails: a request that cannot be queued is dropped (capture and
// copy_inherited then give no reference).

#include "core/units/id.hpp"

#include <optional>

namespace tolvex::units {

struct SnapshotRef;
struct UnitFailure;

class UnitLogLifecycleHook {
public:
    virtual ~UnitLogLifecycleHook() = default;

    // Queues a snapshot of the unit's recent log for `failure` and gives the
    // reference under which the file will be found, or none.
    virtual std::optional<SnapshotRef> capture(const UnitId& unit, const UnitFailure& failure) = 0;

    // Queues a copy of `upstream` (another unit's snapshot) into `unit`'s log
    // directory and gives the copy's reference, or none.
    virtual std::optional<SnapshotRef> copy_inherited(const UnitId& unit,
                                                      const SnapshotRef& upstream) = 0;

    // Queues the deletion of the unit's log files and snapshots.
    virtual void reclaim_unit(const UnitId& unit) = 0;
};

} // namespace tolvex::units
