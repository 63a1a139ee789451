#include "core/units/registry/actor.hpp"

#include <algorithm>
#include <utility>

namespace tolvex::units {

RegistryActor::RegistryActor(rt::Executor ex, RegistrySeed seed, rt::Receiver<RegistryCommand> commands,
                             rt::Sender<RegistryCommand> self, rt::BroadcastSender<UnitEvent> events,
                             std::shared_ptr<RegistryCounters> counters)
    : ex_(std::move(ex)),
      commands_(std::move(commands)),
      self_(std::move(self)),
      events_(std::move(events)),
      counters_(std::move(counters)),
      units_(std::move(seed.units)),
      latest_failures_(std::move(seed.latest_failures)) {
    // Stored data is trusted: the graphs are rebuilt edge by edge without
    // checks, exactly as the units describe them.
    for (const auto& [id, unit] : units_) {
        for (const auto& edge : unit.depends_on) {
            deps_.add_edge(id, edge.target, edge.kind);
        }
        if (unit.parent) {
            containment_.set_parent(id, *unit.parent);
        }
    }
}

rt::Awaitable<void> RegistryActor::run(std::unique_ptr<RegistryActor> actor) {
    // A unit whose stored record lost its last failure gets the newest one
    // from the ledger back; a record that kept its own keeps it.
    for (const auto& [id, failure] : actor->latest_failures_) {
        auto it = actor->units_.find(id);
        if (it != actor->units_.end() && !it->second.last_failure) {
            it->second.last_failure = failure;
        }
    }
    while (true) {
        auto command = co_await actor->commands_.recv();
        if (!command) {
            break;
        }
        co_await actor->handle(std::move(*command));
        if (actor->shutdown_) {
            // Whatever is still queued is dropped with its reply senders, so
            // those callers see the registry as unavailable.
            actor->commands_.close();
            break;
        }
    }
}

rt::Awaitable<void> RegistryActor::handle(RegistryCommand command) {
    auto dispatch = [this](auto& c) { return on(std::move(c)); };
    co_await std::visit(dispatch, command.value);
}

KindLookup RegistryActor::kind_lookup() const {
    return [this](const UnitId& id) -> std::optional<UnitKind> {
        auto it = units_.find(id);
        if (it == units_.end()) {
            return std::nullopt;
        }
        return it->second.kind;
    };
}

rt::Awaitable<void> RegistryActor::on(cmd::RegisterController c) {
    controllers_[c.kind] = std::move(c.controller);
    co_return;
}

rt::Awaitable<void> RegistryActor::on(cmd::RegisterUnit c) {
    c.reply.send(register_unit(std::move(c.unit)));
    co_return;
}

rt::Awaitable<void> RegistryActor::on(cmd::UnregisterUnit c) {
    c.reply.send(unregister_unit(c.id));
    co_return;
}

rt::Awaitable<void> RegistryActor::on(cmd::DeleteUnit c) {
    c.reply.send(unregister_unit(c.id));
    co_return;
}

rt::Awaitable<void> RegistryActor::on(cmd::SnapshotUnits c) {
    c.reply.send(units_);
    co_return;
}

rt::Awaitable<void> RegistryActor::on(cmd::KindsOf c) {
    KindMap kinds;
    for (const auto& id : c.ids) {
        auto it = units_.find(id);
        if (it != units_.end()) {
            kinds.emplace(id, it->second.kind);
        }
    }
    c.reply.send(std::move(kinds));
    co_return;
}

rt::Awaitable<void> RegistryActor::on(cmd::AddDependency c) {
    c.reply.send(add_dependency(c.from, c.to));
    co_return;
}

rt::Awaitable<void> RegistryActor::on(cmd::RemoveDependency c) {
    remove_dependency(c.from, c.to);
    c.reply.send(Ack{});
    co_return;
}

rt::Awaitable<void> RegistryActor::on(cmd::SetParent c) {
    c.reply.send(set_parent(c.child, c.parent));
    co_return;
}

rt::Awaitable<void> RegistryActor::on(cmd::ClearParent c) {
    containment_.clear_parent(c.child);
    if (auto it = units_.find(c.child); it != units_.end()) {
        it->second.parent.reset();
    }
    c.reply.send(Ack{});
    co_return;
}

rt::Awaitable<void> RegistryActor::on(cmd::GraphQuery c) {
    using Q = cmd::GraphQuery::Query;
    const UnitId first = c.ids.empty() ? UnitId() : c.ids.front();
    std::vector<UnitId> answer;
    switch (c.query) {
    case Q::DependenciesOf:
        answer = deps_.dependencies_of(first);
        break;
    case Q::DependentsOf:
        answer = deps_.dependents_of(first);
        break;
    case Q::ChildrenOf:
        answer = containment_.children_of(first);
        break;
    case Q::TopoSortForStart:
        answer = deps_.topo_sort_for_start(c.ids);
        break;
    case Q::TopoSortForStop:
        answer = deps_.topo_sort_for_stop(c.ids);
        break;
    }
    c.reply.send(std::move(answer));
    co_return;
}

rt::Awaitable<void> RegistryActor::on(cmd::ParentOf c) {
    c.reply.send(containment_.parent_of(c.child));
    co_return;
}

rt::Awaitable<void> RegistryActor::on(cmd::Shutdown c) {
    c.reply.send(Ack{});
    shutdown_ = true;
    co_return;
}

RegistryResult<> RegistryActor::register_unit(Unit unit) {
    const UnitId id = unit.id;
    if (units_.contains(id)) {
        return Err(RegistryError::unit_already_registered(id));
    }
    const bool self_edge = (unit.parent && *unit.parent == id) ||
                           std::any_of(unit.depends_on.begin(), unit.depends_on.end(),
                                       [&](const DependencyEdge& e) { return e.target == id; });
    if (self_edge) {
        return Err(RegistryError::graph(GraphError::self_edge()));
    }
    if (unit.parent) {
        if (!units_.contains(*unit.parent)) {
            return Err(RegistryError::graph(GraphError::parent_not_registered(*unit.parent)));
        }
        // The kind rule must see the newcomer's kind.
        const UnitKind own_kind = unit.kind;
        KindLookup base = kind_lookup();
        KindLookup with_new = [&](const UnitId& other) -> std::optional<UnitKind> {
            if (other == id) {
                return own_kind;
            }
            return base(other);
        };
        if (auto ok = containment_.validate_set_parent(id, *unit.parent, with_new); !ok) {
            return Err(RegistryError::graph(ok.error()));
        }
    }
    // Each edge is checked against the ones before it in the list.
    DependencyGraph working = deps_;
    for (const auto& edge : unit.depends_on) {
        if (!units_.contains(edge.target)) {
            return Err(RegistryError::graph(GraphError::dependency_on_unknown_unit(edge.target)));
        }
        auto ok = working.validate_add_with_pending(id, edge.target, edge.kind, true, containment_,
                                                    pending_edge_adds_, pending_edge_removes_);
        if (!ok) {
            return Err(RegistryError::graph(ok.error()));
        }
        working.add_edge(id, edge.target, edge.kind);
    }

    if (!unit.last_failure) {
        if (auto it = latest_failures_.find(id); it != latest_failures_.end()) {
            unit.last_failure = it->second;
        }
    }
    if (unit.parent) {
        containment_.set_parent(id, *unit.parent);
    }
    deps_ = std::move(working);
    auto [it, inserted] = units_.emplace(id, std::move(unit));
    publish(UnitEvent::Registered{it->second});
    return {};
}

RegistryResult<> RegistryActor::unregister_unit(const UnitId& id) {
    auto found = units_.find(id);
    if (found == units_.end()) {
        return Err(RegistryError::unit_not_found(id));
    }
    Unit removed = std::move(found->second);
    units_.erase(found);
    latest_failures_.erase(id);

    std::vector<UnitId> lost_edge;
    for (auto& [other_id, other] : units_) {
        const auto before = other.depends_on.size();
        std::erase_if(other.depends_on, [&](const DependencyEdge& e) { return e.target == id; });
        if (other.depends_on.size() != before) {
            lost_edge.push_back(other_id);
        }
        if (other.parent && *other.parent == id) {
            other.parent.reset();
        }
    }
    for (const auto& dependent : lost_edge) {
        publish(UnitEvent::DependencyRemoved{dependent, id});
    }
    deps_.remove_unit(id);
    containment_.remove_unit(id);
    publish(UnitEvent::Unregistered{id, removed.display_name, removed.kind});
    return {};
}

RegistryResult<> RegistryActor::add_dependency(const UnitId& from, const UnitId& to) {
    auto it = units_.find(from);
    if (it == units_.end()) {
        return Err(RegistryError::unit_not_found(from));
    }
    auto ok = deps_.validate_add_with_pending(from, to, EdgeKind::ServiceDependency, units_.contains(to),
                                              containment_, pending_edge_adds_, pending_edge_removes_);
    if (!ok) {
        return Err(RegistryError::graph(ok.error()));
    }
    deps_.add_edge(from, to, EdgeKind::ServiceDependency);
    auto& edges = it->second.depends_on;
    if (std::none_of(edges.begin(), edges.end(), [&](const DependencyEdge& e) { return e.target == to; })) {
        edges.push_back(DependencyEdge{to, EdgeKind::ServiceDependency});
    }
    publish(UnitEvent::DependencyAdded{from, to});
    return {};
}

void RegistryActor::remove_dependency(const UnitId& from, const UnitId& to) {
    deps_.remove_edge(from, to);
    if (auto it = units_.find(from); it != units_.end()) {
        std::erase_if(it->second.depends_on, [&](const DependencyEdge& e) { return e.target == to; });
    }
    // Announced even when there was no such edge.
    publish(UnitEvent::DependencyRemoved{from, to});
}

RegistryResult<> RegistryActor::set_parent(const UnitId& child, const UnitId& parent) {
    auto it = units_.find(child);
    if (it == units_.end()) {
        return Err(RegistryError::unit_not_found(child));
    }
    if (!units_.contains(parent)) {
        return Err(RegistryError::unit_not_found(parent));
    }
    if (auto ok = containment_.validate_set_parent(child, parent, kind_lookup()); !ok) {
        return Err(RegistryError::graph(ok.error()));
    }
    containment_.set_parent(child, parent);
    it->second.parent = parent;
    return {};
}

} // namespace tolvex::units
