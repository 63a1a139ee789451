#pragma once

// The only way into the unit registry. A RegistryHandle is a cheap copyable
// value: each request packs one RegistryCommand with its own one-shot reply,
// queues it on the actor's bounded command queue (waiting for room while it
// is full) and awaits the answer. Nothing is retried and nothing times out.
//
// When the actor has ended (after shutdown), or it drops a reply without
// answering, every request answers at once with its "unavailable" value:
//   requests answering RegistryResult      RegistryError::unavailable()
//   lifecycle verbs (ControllerResult)     unavailable_failure()
// Fire-and-forget requests (register_controller) report success as soon as
// the command is queued, Unavailable when the queue is closed. shutdown()
// returns once acknowledged; a closed queue counts as done.

#include "core/runtime/broadcast.hpp"
#include "core/runtime/channel.hpp"
#include "core/runtime/executor.hpp"
#include "core/units/controller.hpp"
#include "core/units/event.hpp"
#include "core/units/registry/command.hpp"
#include "core/units/registry/error.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace tolvex::units {

inline constexpr std::size_t kRegistryCommandCapacity = 256;
inline constexpr std::size_t kUnitEventCapacity = 1024;

// The daemon metrics the actor keeps; shared by the handle and the actor,
// only incremented by the actor.
struct RegistryCounters {
    std::atomic<std::uint64_t> cascade_events_emitted{0};
    std::atomic<std::uint64_t> dropped_synthetic_log_entries{0};
    std::atomic<std::uint64_t> dropped_snapshot_captures{0};
    std::atomic<std::uint64_t> dropped_inherited_copies{0};
};

// What the actor starts from: the units and the newest recorded failure of
// each unit (loaded from disk by the daemon's spawn, built directly by tests).
struct RegistrySeed {
    UnitMap units;
    std::map<UnitId, UnitFailure> latest_failures;
};

// The tasks behind a registry. Dropping it detaches them.
struct RegistryJoins {
    rt::JoinHandle<void> actor;
};

class RegistryHandle {
public:
    // Creates the command queue (256) and the unit-event broadcast (1024),
    // builds the graphs from the seed's units and spawns the actor on `ex`.
    static std::pair<RegistryHandle, RegistryJoins> spawn_with_seed(const rt::Executor& ex, RegistrySeed seed);

    // Fire-and-forget: the controller becomes the kind's controller,
    // replacing an earlier one.
    rt::Awaitable<RegistryResult<>> register_controller(UnitKind kind, SharedController controller) const;
    rt::Awaitable<RegistryResult<>> register_unit(Unit unit) const;
    rt::Awaitable<RegistryResult<>> unregister_unit(UnitId id) const;
    // Unregisters, then reclaims the unit's logs and purges its failures.
    rt::Awaitable<RegistryResult<>> delete_unit(UnitId id) const;
    rt::Awaitable<RegistryResult<>> add_dependency(UnitId from, UnitId to) const;
    rt::Awaitable<void> remove_dependency(UnitId from, UnitId to) const;
    rt::Awaitable<RegistryResult<>> set_parent(UnitId child, UnitId parent) const;
    rt::Awaitable<void> clear_parent(UnitId child) const;

    // A copy of every registered unit.
    rt::Awaitable<RegistryResult<UnitMap>> snapshot() const;
    // The kinds of the listed ids that are registered.
    rt::Awaitable<RegistryResult<KindMap>> kinds_of(std::vector<UnitId> ids) const;
    rt::Awaitable<RegistryResult<std::vector<UnitId>>> dependencies_of(UnitId id) const;
    rt::Awaitable<RegistryResult<std::vector<UnitId>>> dependents_of(UnitId id) const;
    rt::Awaitable<RegistryResult<std::optional<UnitId>>> parent_of(UnitId id) const;
    rt::Awaitable<RegistryResult<std::vector<UnitId>>> children_of(UnitId id) const;
    rt::Awaitable<RegistryResult<std::vector<UnitId>>> topo_sort_for_start(std::vector<UnitId> ids) const;
    rt::Awaitable<RegistryResult<std::vector<UnitId>>> topo_sort_for_stop(std::vector<UnitId> ids) const;

    // Stops the actor after the commands queued before it; commands queued
    // after it are dropped and their callers see the registry unavailable.
    rt::Awaitable<void> shutdown() const;

    // A receiver of the unit events published after this call.
    rt::BroadcastReceiver<UnitEvent> subscribe() const { return events_.subscribe(); }

    const RegistryCounters& counters() const { return *counters_; }

    // The raw command queue, for the actor's own tasks.
    const rt::Sender<RegistryCommand>& commands() const { return commands_; }

private:
    RegistryHandle(rt::Sender<RegistryCommand> commands, rt::BroadcastSender<UnitEvent> events,
                   std::shared_ptr<RegistryCounters> counters)
        : commands_(std::move(commands)), events_(std::move(events)), counters_(std::move(counters)) {}

    rt::Awaitable<RegistryResult<std::vector<UnitId>>> graph_query(cmd::GraphQuery::Query query,
                                                                   std::vector<UnitId> ids) const;

    rt::Sender<RegistryCommand> commands_;
    rt::BroadcastSender<UnitEvent> events_;
    std::shared_ptr<RegistryCounters> counters_;
};

} // namespace tolvex::units
