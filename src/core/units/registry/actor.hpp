#pragma once

// The registry actor: the single owner of every unit, the two unit graphs
// and the registered controllers. One task (run) takes one command at a time
// from the bounded queue and handles it to the end before taking the next,
// so no handler needs a lock. Anything slow runs in tasks the actor spawns;
// those get values and channel ends only, never a reference into this
// state, and report back by sending commands.

#include "core/runtime/broadcast.hpp"
#include "core/runtime/channel.hpp"
#include "core/runtime/executor.hpp"
#include "core/units/controller.hpp"
#include "core/units/event.hpp"
#include "core/units/graph.hpp"
#include "core/units/registry/command.hpp"
#include "core/units/registry/handle.hpp"

#include <map>
#include <memory>
#include <unordered_map>

namespace tolvex::units {

class RegistryActor {
public:
    RegistryActor(rt::Executor ex, RegistrySeed seed, rt::Receiver<RegistryCommand> commands,
                  rt::Sender<RegistryCommand> self, rt::BroadcastSender<UnitEvent> events,
                  std::shared_ptr<RegistryCounters> counters);

    // The actor task's body: serves commands until Shutdown, then drops the
    // queue (commands still in it go with their reply senders) and the state.
    static rt::Awaitable<void> run(std::unique_ptr<RegistryActor> actor);

    // Handles one command to the end. Tests may drive the actor through it.
    rt::Awaitable<void> handle(RegistryCommand command);

    bool shutdown_requested() const { return shutdown_; }

private:
    rt::Awaitable<void> on(cmd::RegisterController c);
    rt::Awaitable<void> on(cmd::RegisterUnit c);
    rt::Awaitable<void> on(cmd::UnregisterUnit c);
    rt::Awaitable<void> on(cmd::DeleteUnit c);
    rt::Awaitable<void> on(cmd::SnapshotUnits c);
    rt::Awaitable<void> on(cmd::KindsOf c);
    rt::Awaitable<void> on(cmd::AddDependency c);
    rt::Awaitable<void> on(cmd::RemoveDependency c);
    rt::Awaitable<void> on(cmd::SetParent c);
    rt::Awaitable<void> on(cmd::ClearParent c);
    rt::Awaitable<void> on(cmd::GraphQuery c);
    rt::Awaitable<void> on(cmd::ParentOf c);
    rt::Awaitable<void> on(cmd::Shutdown c);

    RegistryResult<> register_unit(Unit unit);
    RegistryResult<> unregister_unit(const UnitId& id);
    RegistryResult<> add_dependency(const UnitId& from, const UnitId& to);
    RegistryResult<> set_parent(const UnitId& child, const UnitId& parent);
    void remove_dependency(const UnitId& from, const UnitId& to);

    template <class E>
    void publish(E e) {
        events_.send(UnitEvent{std::move(e)});
    }
    KindLookup kind_lookup() const;

    rt::Executor ex_;
    rt::Receiver<RegistryCommand> commands_;
    // A sender of our own queue, handed (copied) to the tasks we spawn.
    rt::Sender<RegistryCommand> self_;
    rt::BroadcastSender<UnitEvent> events_;
    std::shared_ptr<RegistryCounters> counters_;

    UnitMap units_;
    DependencyGraph deps_;
    ContainmentGraph containment_;
    std::unordered_map<UnitKind, SharedController> controllers_;
    // The newest recorded failure of each unit (from the ledger at start).
    std::map<UnitId, UnitFailure> latest_failures_;
    // Edges of configuration changes in flight; every cycle check sees them.
    EdgeSet pending_edge_adds_;
    EdgeSet pending_edge_removes_;

    bool shutdown_ = false;
};

} // namespace tolvex::units
