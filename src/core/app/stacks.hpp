#pragma once

// Stack operations of the application object: listing, creating and
// deleting stacks, the checks that guard a stack request, and the rule that keeps
// stack names unique. Each is a sequence of registry requests; none keeps
// state of its own.

#include "core/app/app.hpp"
#include "core/stacks/info.hpp"
#include "core/base/result.hpp"
#include "core/runtime/executor.hpp"
#include "core/units/failure.hpp"
#include "core/units/id.hpp"
#include "core/units/registry/error.hpp"

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tolvex::units {
class UnitTable;
} // namespace tolvex::units

namespace tolvex::app {

// The outcome of the checks for re-sync and eject.
struct DerivedStackError {
    struct NotAStack {
        units::UnitId id;
    };
    struct NotDerived {
        units::UnitId id;
        std::string name; // the stack's display name, its id when it has none
    };
    struct Registry {
        std::shared_ptr<const units::UnitFailure> failure;
    };
    std::variant<NotAStack, NotDerived, Registry> value;
};

// The outcome of the checks for member edits.
struct MembershipEditError {
    struct NotAStack {
        units::UnitId id;
    };
    struct Derived {
        units::UnitId id;
        std::string name; // the stack's display name, its id when it has none
    };
    struct Registry {
        std::shared_ptr<const units::UnitFailure> failure;
    };
    std::variant<NotAStack, Derived, Registry> value;
};

// `wanted` unchanged when no taken name equals it ignoring case (Unicode
// lower-casing); otherwise the first of "{wanted}-2", "{wanted}-3", ... that
// is free.
std::string unique_stack_name(std::string_view wanted, const std::set<std::string>& taken);

// A failure of kind Other, "registry error: {error}".
units::UnitFailure stack_registry_failure(const units::RegistryError& error);

// The summaries of every registered stack (list_stack_summaries), with the
// origins the registry recorded. A failed snapshot is returned as is.
rt::Awaitable<Result<std::vector<stacks::StackSummary>, units::RegistryError>> list_stacks(const Tolvex& tolvex);

// Registers an idle stack named `name` (used as given) and adds `members`
// in order. A refused member deletes the stack again (with the edges added
// so far) and returns that member's failure. The origin is the caller's to
// record.
rt::Awaitable<Result<units::UnitId, units::UnitFailure>> create_stack(const Tolvex& tolvex, std::string name,
                                                                      std::vector<units::UnitId> members);

// Deletes the stack unit and its edges; its members stay. "unit not found:
// {id}" for an id that is no stack.
rt::Awaitable<Result<void, units::RegistryError>> delete_stack(const Tolvex& tolvex, units::UnitId id);

// Succeeds when `id` names a registered stack, else "unit not found: {id}".
rt::Awaitable<Result<void, units::RegistryError>> require_stack(const Tolvex& tolvex, units::UnitId id);

rt::Awaitable<Result<void, DerivedStackError>> require_derived_stack(const Tolvex& tolvex, units::UnitId id);

// Derived only for a stack whose recorded origin is derived; any other id
// (no stack at all included) may be edited.
rt::Awaitable<Result<void, MembershipEditError>> reject_membership_edit_if_derived(const Tolvex& tolvex,
                                                                                   units::UnitId id);

// NotAStack for every failure of require_stack, an unreachable registry too.
rt::Awaitable<Result<void, MembershipEditError>> require_stack_for_membership_edit(const Tolvex& tolvex,
                                                                                   units::UnitId id);

} // namespace tolvex::app
