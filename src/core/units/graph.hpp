#pragma once

// The two unit graphs the registry keeps over all registered units:
//
//   DependencyGraph   typed edges from a depending unit to the units it
//                     needs (and from a stack to its members); answers start
//                     and stop orders, reachability and edge validation.
//   ContainmentGraph  one parent per child; answers parent and children
//                     queries and validates new parent links.
//
// Both are derived state: the registry rebuilds them from the stored unit
// records at every start, then checks each proposed edge or parent link with
// the validate_* operations before adding it. They do no I/O, take no locks
// and belong to the registry's single task.
//
// Every walk is iterative, so a long chain (stored data is trusted and may be
// arbitrarily deep) cannot exhaust the stack; upward walks stop at a unit
// already seen, so a damaged document with a parent loop cannot hang them.
//
// Queries on ids the graph has never seen are not errors: lists come back
// empty, removals change nothing. Lists whose order is not stated are in
// unspecified (hash) order.

#include "core/units/edge.hpp"
#include "core/units/id.hpp"
#include "core/units/kind.hpp"

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tolvex::units {

// Why the graphs refuse an edge or a parent link.
class GraphError {
public:
    enum class Kind {
        SelfEdge,
        Cycle,
        DependencyOnUnknownUnit,
        ParentNotRegistered,
        ParentKindNotAllowed,
        AncestorDependsOnDescendant,
    };

    static GraphError self_edge() { return GraphError(Kind::SelfEdge); }
    static GraphError cycle() { return GraphError(Kind::Cycle); }
    static GraphError dependency_on_unknown_unit(const UnitId& target);
    // Raised by the registry when a unit names an unregistered parent.
    static GraphError parent_not_registered(const UnitId& parent);
    static GraphError parent_kind_not_allowed(const UnitId& parent, UnitKind parent_kind,
                                              UnitKind child_kind, std::vector<UnitKind> allowed);
    static GraphError ancestor_depends_on_descendant(const UnitId& ancestor,
                                                     const UnitId& descendant);

    Kind kind() const noexcept { return kind_; }
    // DependencyOnUnknownUnit: the target; ParentNotRegistered and
    // ParentKindNotAllowed: the parent; AncestorDependsOnDescendant: the ancestor.
    const UnitId& unit() const noexcept { return unit_; }
    // AncestorDependsOnDescendant: the descendant.
    const UnitId& descendant() const noexcept { return other_; }
    UnitKind parent_kind() const noexcept { return parent_kind_; }
    UnitKind child_kind() const noexcept { return child_kind_; }
    const std::vector<UnitKind>& allowed() const noexcept { return allowed_; }

    //   self-edge: a unit cannot depend on or contain itself
    //   cycle: adding this edge would create a cycle
    //   dependency target UnitId(...) is not registered
    //   parent UnitId(...) is not registered
    //   kind Service cannot be parented to a Download (allowed parent kinds: [Project, Stack])
    //   ancestor UnitId(...) cannot depend on its descendant UnitId(...)
    std::string display() const;

    friend bool operator==(const GraphError&, const GraphError&) = default;

private:
    explicit GraphError(Kind kind) : kind_(kind) {}

    Kind kind_;
    UnitId unit_;
    UnitId other_;
    UnitKind parent_kind_ = UnitKind::Unknown;
    UnitKind child_kind_ = UnitKind::Unknown;
    std::vector<UnitKind> allowed_;
};

// A set of (source, target) edges that the registry is in the middle of
// adding or removing.
using EdgeSet = std::set<std::pair<UnitId, UnitId>>;

class ContainmentGraph;

class DependencyGraph {
public:
    // Records the edge, replacing the kind of an existing edge between the
    // same pair. No checks: validate first.
    void add_edge(const UnitId& source, const UnitId& target, EdgeKind kind);
    // Removes the edge between the pair, whatever its kind.
    void remove_edge(const UnitId& source, const UnitId& target);
    // Removes every edge from and to the unit.
    void remove_unit(const UnitId& id);

    // The kind of the edge from `source` to `target`, if there is one.
    std::optional<EdgeKind> edge_kind(const UnitId& source, const UnitId& target) const;

    // Targets of all the unit's edges, of every kind.
    std::vector<UnitId> dependencies_of(const UnitId& id) const;
    // Targets of the unit's edges other than Membership.
    std::vector<UnitId> dependency_targets(const UnitId& id) const;
    // Targets of the unit's Membership edges (a stack's members).
    std::vector<UnitId> membership_targets(const UnitId& id) const;
    // Units with an edge of any kind to the unit.
    std::vector<UnitId> dependents_of(const UnitId& id) const;

    // Every root and every unit reachable from one over non-Membership edges,
    // once each, dependencies before their dependents (an edge closing a
    // cycle is ignored where it is met). Deterministic: roots in the given
    // order, targets in ascending id order.
    std::vector<UnitId> topo_sort_for_start(const std::vector<UnitId>& roots) const;
    // The start order for the same roots, reversed.
    std::vector<UnitId> topo_sort_for_stop(const std::vector<UnitId>& roots) const;

    // Whether `goal` can be reached from `start` over edges of any kind,
    // treating `pending_additions` as present and `pending_removals` as absent.
    bool is_reachable_with_pending(const UnitId& start, const UnitId& goal,
                                   const EdgeSet& pending_additions,
                                   const EdgeSet& pending_removals) const;

    // Checks a new edge source -> target of `kind`, in this order: SelfEdge,
    // DependencyOnUnknownUnit (when !target_registered), Cycle,
    // AncestorDependsOnDescendant (not for Membership). Changes nothing.
    Result<void, GraphError> validate_add_with_pending(const UnitId& source, const UnitId& target,
                                                       EdgeKind kind, bool target_registered,
                                                       const ContainmentGraph& containment,
                                                       const EdgeSet& pending_additions,
                                                       const EdgeSet& pending_removals) const;

    // The post-order walk behind the start order: appends `id` and what it
    // depends on (not yet in `visited`) to `output`.
    void dfs_post(const UnitId& id, std::unordered_set<UnitId>& visited,
                  std::vector<UnitId>& output) const;

private:
    std::unordered_map<UnitId, std::unordered_map<UnitId, EdgeKind>> forward_;
    std::unordered_map<UnitId, std::unordered_set<UnitId>> reverse_;
};

// The kind of a registered unit, or none when the unit is not registered.
using KindLookup = std::function<std::optional<UnitKind>(const UnitId&)>;

class ContainmentGraph {
public:
    // Moves the child under `parent` (leaving any previous parent). No checks.
    void set_parent(const UnitId& child, const UnitId& parent);
    void clear_parent(const UnitId& child);
    // Clears the unit's own parent link and the parent link of each of its
    // children (which stay in the graph without a parent).
    void remove_unit(const UnitId& id);

    std::optional<UnitId> parent_of(const UnitId& child) const;
    std::vector<UnitId> children_of(const UnitId& parent) const;

    // Whether `ancestor` is `id`'s parent, or its parent's parent, and so on.
    bool is_ancestor(const UnitId& ancestor, const UnitId& id) const;

    // Checks a new parent link, in this order: SelfEdge, Cycle (the child is
    // an ancestor of the parent), then, when both are registered, the kind
    // rule (Service under Project or Stack, Download under Install, nothing
    // else under anything): ParentKindNotAllowed.
    Result<void, GraphError> validate_set_parent(const UnitId& child, const UnitId& parent,
                                                 const KindLookup& registered) const;
    Result<void, GraphError> validate_set_parent(
        const UnitId& child, const UnitId& parent,
        const std::unordered_map<UnitId, UnitKind>& registered) const;

private:
    std::unordered_map<UnitId, UnitId> parent_;
    std::unordered_map<UnitId, std::unordered_set<UnitId>> children_;
};

// The parent kinds a child of `child_kind` may have, in order.
std::vector<UnitKind> allowed_parent_kinds(UnitKind child_kind);

} // namespace tolvex::units
