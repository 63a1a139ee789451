#pragma once

// Who keeps a unit running.
//
// RequesterPolicy records, per unit, the claims of those who asked for it to
// run: the user (a plain start, restart, retry or drive to running) and each
// stack that started it as a member. Stopping a stack withdraws only that
// stack's claims, so a member another stack or the user still claims keeps
// running; a direct stop clears every claim of the unit.
//
// Invariant: no unit maps to an empty set; removing the last claim removes
// the unit's entry. Claims live in memory only and are never stored: after a
// daemon restart every unit starts without claims. The registry actor owns
// one policy and is its only user; nothing here blocks or fails.
//
// Requester itself (User, or Stack with the stack's id) is declared with the
// registry's other request types in registry/error.hpp; claims are ordered
// User first, then the stacks by id.

#include "core/units/id.hpp"
#include "core/units/registry/error.hpp"
#include "core/units/unit_table.hpp"
#include "core/units/unit.hpp"

#include <map>
#include <set>
#include <vector>

namespace tolvex::units {

// The claims on one unit.
using Claims = std::set<Requester>;

class RequesterPolicy {
public:
    // Adds the claim; a claim already present changes nothing.
    void add(const UnitId& unit, const Requester& requester);

    // Withdraws that one claim; the unit's entry goes with its last claim.
    // An absent unit or claim is ignored.
    void remove(const UnitId& unit, const Requester& requester);

    // Withdraws every claim on the unit (a direct stop, an unregistration).
    void clear(const UnitId& unit);

    // Withdraws the claims a stack holds on any unit (the stack is gone or
    // stopped as a whole).
    void remove_stack_claims(const UnitId& stack);

    // A copy of the unit's claims; empty when it has none.
    Claims claims_for(const UnitId& unit) const;

    // For every claimed unit, the ids (ascending) of the stacks claiming it
    // that are registered in `units` and Active in any phase. User claims and
    // claims of missing or inactive stacks never appear; units left with no
    // such stack are left out.
    std::map<UnitId, std::vector<UnitId>> consequential_stop_claims(
        const UnitTable& units) const;

private:
    std::map<UnitId, Claims> claims_;
};

} // namespace tolvex::units
