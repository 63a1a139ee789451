#pragma once

// RunDrains: the owner of the capture pumps of runs that have ended.
//
// When a run ends (its child crashed or exited, it was stopped, the next run
// began, or its ManagedProcess was dropped), the last lines the child wrote
// may still be in its pipes. The run's pumps are then not aborted with its
// other tasks: they are handed here and read on to the end of their streams,
// storing every line (they no longer touch the run's tails or watches).
//
// One set serves every process of one owner (a host, a manager, the
// daemon). The owner awaits finish() when it stops, before the executor the
// pumps run on stops being run, so that no pump is left suspended there:
// a coroutine left waiting when its executor ends is never freed.
//
// Bounds: the run's group is killed when it ends, so its output ends as
// soon as what it wrote is read. A descendant that left the group may hold a
// pipe open; its pumps are aborted once kBound has passed since their run
// ended (checked whenever pumps are handed over, and by finish()), and
// finish() waits at most its own bound. A stop or restart never waits for
// them.
//
// Thread-safe: pumps are handed over from any thread.

#include "core/runtime/clock.hpp"
#include "core/runtime/executor.hpp"
#include "core/units/id.hpp"

#include <chrono>
#include <cstddef>
#include <mutex>
#include <vector>

namespace tolvex::process {

class RunDrains {
public:
    // How long an ended run's pumps may read on.
    static constexpr rt::Duration kBound = std::chrono::seconds(30);

    // `clock` (tests) dates each handover; it must outlive the set.
    explicit RunDrains(const rt::Clock& clock = rt::real_clock()) : clock_(&clock) {}
    RunDrains(const RunDrains&) = delete;
    RunDrains& operator=(const RunDrains&) = delete;

    // Takes the pumps of one ended run of `unit`. Forgets the pumps that
    // have ended and aborts those whose run ended more than kBound ago.
    // After finish(), the pumps are aborted at once: nothing awaits them any
    // more.
    void adopt(units::UnitId unit, std::vector<rt::JoinHandle<void>> pumps);

    // Aborts the pumps of `unit`'s ended runs and waits until they have
    // unwound: the unit is being deleted, and what a descendant of one of
    // its runs still prints must not bring its logs back. Whatever they
    // queued before is already in the log channel, ahead of the deletion.
    rt::Awaitable<void> end_unit(units::UnitId unit);

    // Waits until every pump handed over has ended, at most `bound` (also
    // for those handed over meanwhile); then aborts the rest and waits until
    // they have unwound. Later handovers are aborted at once. Runs on any
    // executor whose context is being run.
    rt::Awaitable<void> finish(rt::Duration bound);

    // Pumps handed over and not known to have ended.
    std::size_t pending() const;

private:
    struct Drain {
        units::UnitId unit;
        rt::MonoTime ended_at;
        std::vector<rt::JoinHandle<void>> pumps;
    };

    std::vector<Drain> take_all();

    const rt::Clock* clock_;
    mutable std::mutex mutex_;
    std::vector<Drain> drains_;
    bool finished_ = false;
};

} // namespace tolvex::process
