/*
 * Keeps, for each unit, the set of requesters that want it running, and works out which active
 * stacks a stop would affect. Every path that removes claims also drops an entry left empty, so an
 * entry in the map means at least one claim.
 */
#include "core/units/registry/requester.hpp"

#include <iterator>

namespace tolvex::units {

void RequesterPolicy::add(const UnitId& unit, const Requester& requester) {
    claims_[unit].insert(requester);
}

// Looks the unit up with find rather than the index operator, which would create an empty entry
// for an unknown unit.
void RequesterPolicy::remove(const UnitId& unit, const Requester& requester) {
    auto it = claims_.find(unit);
    if (it == claims_.end()) {
        return;
    }
    it->second.erase(requester);
    if (it->second.empty()) {
        claims_.erase(it);
    }
}

void RequesterPolicy::clear(const UnitId& unit) {
    claims_.erase(unit);
}

// Removes what the stack claims on others; claims held on the stack's own unit stay until clear or
// remove.
void RequesterPolicy::remove_stack_claims(const UnitId& stack) {
    const Requester claim = Requester::stack(stack);
    for (auto it = claims_.begin(); it != claims_.end();) {
        it->second.erase(claim);
        // Erasing invalidates the current iterator, so the loop continues from the one erase
        // returns.
        it = it->second.empty() ? claims_.erase(it) : std::next(it);
    }
}

Claims RequesterPolicy::claims_for(const UnitId& unit) const {
    auto it = claims_.find(unit);
    return it == claims_.end() ? Claims{} : it->second;
}

// For example, a unit claimed by the user, an Active stack A and an inactive stack B yields just
// A; a unit claimed by the user alone is left out.
std::map<UnitId, std::vector<UnitId>> RequesterPolicy::consequential_stop_claims(
    const UnitTable& units) const {
    std::map<UnitId, std::vector<UnitId>> out;
    for (const auto& [unit, claims] : claims_) {
        std::vector<UnitId> stacks;
        // Claims are ordered User first, then stacks by id: the list comes
        // out ascending.
        for (const Requester& claim : claims) {
            const auto* stack = std::get_if<Requester::Stack>(&claim.value);
            if (stack == nullptr) {
                continue;
            }
            auto registered = units.find(stack->id);
            if (registered != units.end() && registered->second.lifecycle.is<Lifecycle::Active>()) {
                stacks.push_back(stack->id);
            }
        }
        if (!stacks.empty()) {
            out.emplace(unit, std::move(stacks));
        }
    }
    return out;
}

} // namespace tolvex::units
