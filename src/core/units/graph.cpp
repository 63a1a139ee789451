#include "core/units/graph.hpp"

#include <algorithm>

namespace tolvex::units {

// ---------------------------------------------------------------------------
// GraphError

GraphError GraphError::dependency_on_unknown_unit(const UnitId& target) {
    GraphError e(Kind::DependencyOnUnknownUnit);
    e.unit_ = target;
    return e;
}

GraphError GraphError::parent_not_registered(const UnitId& parent) {
    GraphError e(Kind::ParentNotRegistered);
    e.unit_ = parent;
    return e;
}

GraphError GraphError::parent_kind_not_allowed(const UnitId& parent, UnitKind parent_kind,
                                               UnitKind child_kind, std::vector<UnitKind> allowed) {
    GraphError e(Kind::ParentKindNotAllowed);
    e.unit_ = parent;
    e.parent_kind_ = parent_kind;
    e.child_kind_ = child_kind;
    e.allowed_ = std::move(allowed);
    return e;
}

GraphError GraphError::ancestor_depends_on_descendant(const UnitId& ancestor,
                                                      const UnitId& descendant) {
    GraphError e(Kind::AncestorDependsOnDescendant);
    e.unit_ = ancestor;
    e.other_ = descendant;
    return e;
}

std::string GraphError::display() const {
    switch (kind_) {
    case Kind::SelfEdge:
        return "self-edge: a unit cannot depend on or contain itself";
    case Kind::Cycle:
        return "cycle: adding this edge would create a cycle";
    case Kind::DependencyOnUnknownUnit:
        return "dependency target " + unit_.to_string() + " is not registered";
    case Kind::ParentNotRegistered:
        return "parent " + unit_.to_string() + " is not registered";
    case Kind::ParentKindNotAllowed: {
        std::string list = "[";
        for (std::size_t i = 0; i < allowed_.size(); ++i) {
            if (i > 0) {
                list += ", ";
            }
            list += unit_kind_name(allowed_[i]);
        }
        list += "]";
        return "kind " + std::string(unit_kind_name(child_kind_)) + " cannot be parented to a " +
               std::string(unit_kind_name(parent_kind_)) + " (allowed parent kinds: " + list + ")";
    }
    case Kind::AncestorDependsOnDescendant:
        return "ancestor " + unit_.to_string() + " cannot depend on its descendant " + other_.to_string();
    }
    return {};
}

// ---------------------------------------------------------------------------
// DependencyGraph

void DependencyGraph::add_edge(const UnitId& source, const UnitId& target, EdgeKind kind) {
    forward_[source][target] = kind;
    reverse_[target].insert(source);
}

void DependencyGraph::remove_edge(const UnitId& source, const UnitId& target) {
    if (auto f = forward_.find(source); f != forward_.end()) {
        f->second.erase(target);
        if (f->second.empty()) {
            forward_.erase(f);
        }
    }
    if (auto r = reverse_.find(target); r != reverse_.end()) {
        r->second.erase(source);
        if (r->second.empty()) {
            reverse_.erase(r);
        }
    }
}

void DependencyGraph::remove_unit(const UnitId& id) {
    for (const auto& target : dependencies_of(id)) {
        remove_edge(id, target);
    }
    for (const auto& source : dependents_of(id)) {
        remove_edge(source, id);
    }
    forward_.erase(id);
    reverse_.erase(id);
}

std::optional<EdgeKind> DependencyGraph::edge_kind(const UnitId& source, const UnitId& target) const {
    auto f = forward_.find(source);
    if (f == forward_.end()) {
        return std::nullopt;
    }
    auto e = f->second.find(target);
    if (e == f->second.end()) {
        return std::nullopt;
    }
    return e->second;
}

namespace {

template <class Pred>
std::vector<UnitId> targets_where(
    const std::unordered_map<UnitId, std::unordered_map<UnitId, EdgeKind>>& forward,
    const UnitId& id, Pred keep) {
    std::vector<UnitId> out;
    auto f = forward.find(id);
    if (f == forward.end()) {
        return out;
    }
    for (const auto& [target, kind] : f->second) {
        if (keep(kind)) {
            out.push_back(target);
        }
    }
    return out;
}

} // namespace

std::vector<UnitId> DependencyGraph::dependencies_of(const UnitId& id) const {
    return targets_where(forward_, id, [](EdgeKind) { return true; });
}

std::vector<UnitId> DependencyGraph::dependency_targets(const UnitId& id) const {
    return targets_where(forward_, id, [](EdgeKind k) { return k != EdgeKind::Membership; });
}

std::vector<UnitId> DependencyGraph::membership_targets(const UnitId& id) const {
    return targets_where(forward_, id, [](EdgeKind k) { return k == EdgeKind::Membership; });
}

std::vector<UnitId> DependencyGraph::dependents_of(const UnitId& id) const {
    auto r = reverse_.find(id);
    if (r == reverse_.end()) {
        return {};
    }
    return {r->second.begin(), r->second.end()};
}

void DependencyGraph::dfs_post(const UnitId& id, std::unordered_set<UnitId>& visited,
                               std::vector<UnitId>& output) const {
    // An explicit stack of frames in place of recursion: each frame is a unit
    // whose sorted targets are being walked; the unit is appended once all of
    // them have been.
    struct Frame {
        UnitId unit;
        std::vector<UnitId> targets;
        std::size_t next = 0;
    };
    const auto enter = [this, &visited](const UnitId& unit) {
        visited.insert(unit);
        auto targets = dependency_targets(unit);
        std::sort(targets.begin(), targets.end());
        return Frame{unit, std::move(targets), 0};
    };
    if (visited.contains(id)) {
        return;
    }
    std::vector<Frame> stack;
    stack.push_back(enter(id));
    while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.next < top.targets.size()) {
            const UnitId target = top.targets[top.next++];
            if (!visited.contains(target)) {
                stack.push_back(enter(target)); // invalidates `top`
            }
            continue;
        }
        output.push_back(top.unit);
        stack.pop_back();
    }
}

std::vector<UnitId> DependencyGraph::topo_sort_for_start(const std::vector<UnitId>& roots) const {
    std::unordered_set<UnitId> visited;
    std::vector<UnitId> output;
    for (const auto& root : roots) {
        dfs_post(root, visited, output);
    }
    return output;
}

std::vector<UnitId> DependencyGraph::topo_sort_for_stop(const std::vector<UnitId>& roots) const {
    auto order = topo_sort_for_start(roots);
    std::reverse(order.begin(), order.end());
    return order;
}

bool DependencyGraph::is_reachable_with_pending(const UnitId& start, const UnitId& goal,
                                                const EdgeSet& pending_additions,
                                                const EdgeSet& pending_removals) const {
    if (start == goal) {
        return true;
    }
    std::vector<UnitId> stack{start};
    std::unordered_set<UnitId> visited;
    while (!stack.empty()) {
        const UnitId unit = stack.back();
        stack.pop_back();
        if (!visited.insert(unit).second) {
            continue;
        }
        if (auto f = forward_.find(unit); f != forward_.end()) {
            for (const auto& [target, kind] : f->second) {
                if (pending_removals.contains({unit, target})) {
                    continue;
                }
                if (target == goal) {
                    return true;
                }
                stack.push_back(target);
            }
        }
        // The pending additions whose source is this unit form one run of
        // the ordered set, starting at (unit, nil).
        for (auto it = pending_additions.lower_bound({unit, UnitId::nil()});
             it != pending_additions.end() && it->first == unit; ++it) {
            if (it->second == goal) {
                return true;
            }
            stack.push_back(it->second);
        }
    }
    return false;
}

Result<void, GraphError> DependencyGraph::validate_add_with_pending(
    const UnitId& source, const UnitId& target, EdgeKind kind, bool target_registered,
    const ContainmentGraph& containment, const EdgeSet& pending_additions,
    const EdgeSet& pending_removals) const {
    if (source == target) {
        return Err(GraphError::self_edge());
    }
    if (!target_registered) {
        return Err(GraphError::dependency_on_unknown_unit(target));
    }
    if (is_reachable_with_pending(target, source, pending_additions, pending_removals)) {
        return Err(GraphError::cycle());
    }
    // A container already brings its contents up with it; a real dependency
    // on them would make it wait for itself.
    if (kind != EdgeKind::Membership && containment.is_ancestor(source, target)) {
        return Err(GraphError::ancestor_depends_on_descendant(source, target));
    }
    return {};
}

// ---------------------------------------------------------------------------
// ContainmentGraph

void ContainmentGraph::set_parent(const UnitId& child, const UnitId& parent) {
    clear_parent(child);
    parent_[child] = parent;
    children_[parent].insert(child);
}

void ContainmentGraph::clear_parent(const UnitId& child) {
    auto p = parent_.find(child);
    if (p == parent_.end()) {
        return;
    }
    if (auto c = children_.find(p->second); c != children_.end()) {
        c->second.erase(child);
        if (c->second.empty()) {
            children_.erase(c);
        }
    }
    parent_.erase(p);
}

void ContainmentGraph::remove_unit(const UnitId& id) {
    clear_parent(id);
    auto c = children_.find(id);
    if (c == children_.end()) {
        return;
    }
    for (const auto& child : c->second) {
        parent_.erase(child);
    }
    children_.erase(c);
}

std::optional<UnitId> ContainmentGraph::parent_of(const UnitId& child) const {
    auto p = parent_.find(child);
    if (p == parent_.end()) {
        return std::nullopt;
    }
    return p->second;
}

std::vector<UnitId> ContainmentGraph::children_of(const UnitId& parent) const {
    auto c = children_.find(parent);
    if (c == children_.end()) {
        return {};
    }
    return {c->second.begin(), c->second.end()};
}

bool ContainmentGraph::is_ancestor(const UnitId& ancestor, const UnitId& id) const {
    // Stored parent links are loaded unchecked; a loop among them must not
    // make this walk run forever, so it stops at a unit it has already seen.
    std::unordered_set<UnitId> seen{id};
    auto p = parent_.find(id);
    while (p != parent_.end()) {
        const UnitId& up = p->second;
        if (up == ancestor) {
            return true;
        }
        if (!seen.insert(up).second) {
            return false;
        }
        p = parent_.find(up);
    }
    return false;
}

std::vector<UnitKind> allowed_parent_kinds(UnitKind child_kind) {
    switch (child_kind) {
    case UnitKind::Service:
        return {UnitKind::Project, UnitKind::Stack};
    case UnitKind::Download:
        return {UnitKind::Install};
    default:
        return {};
    }
}

Result<void, GraphError> ContainmentGraph::validate_set_parent(const UnitId& child,
                                                              const UnitId& parent,
                                                              const KindLookup& registered) const {
    if (child == parent) {
        return Err(GraphError::self_edge());
    }
    if (is_ancestor(child, parent)) {
        return Err(GraphError::cycle());
    }
    // Registration itself is the registry's check; the kind rule needs both kinds.
    const auto child_kind = registered(child);
    const auto parent_kind = registered(parent);
    if (!child_kind || !parent_kind) {
        return {};
    }
    auto allowed = allowed_parent_kinds(*child_kind);
    if (std::find(allowed.begin(), allowed.end(), *parent_kind) == allowed.end()) {
        return Err(GraphError::parent_kind_not_allowed(parent, *parent_kind, *child_kind,
                                                       std::move(allowed)));
    }
    return {};
}

Result<void, GraphError> ContainmentGraph::validate_set_parent(
    const UnitId& child, const UnitId& parent,
    const std::unordered_map<UnitId, UnitKind>& registered) const {
    return validate_set_parent(child, parent, [&registered](const UnitId& id) -> std::optional<UnitKind> {
        auto it = registered.find(id);
        if (it == registered.end()) {
            return std::nullopt;
        }
        return it->second;
    });
}

} // namespace tolvex::units
