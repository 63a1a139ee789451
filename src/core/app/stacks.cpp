/*
 * Builds the stack operations out of requests to the unit registry. Creating a stack registers the
 * unit and then adds its members one by one, deleting it again if one is refused. The require and
 * reject functions are guards for a caller to await before acting on an id: they look up its kind,
 * its recorded origin or both. Each request is awaited separately, so the registry may change
 * between two of them.
 */
#include "core/app/stacks.hpp"

#include "core/app/data_dir.hpp"
#include "core/units/registry/handle.hpp"
#include "core/units/selector.hpp"

#include <deque>
#include <filesystem>
#include <system_error>

namespace tolvex::app {

// Names are compared in lower case, but the result keeps the spelling of `wanted`. With `Web` and
// `web-2` taken, `WEB` collides, `WEB-2` collides too, and `WEB-3` is returned. The loop ends
// because the taken names are finite.
std::string unique_stack_name(std::string_view wanted, const std::set<std::string>& taken) {
    std::set<std::string> lowered;
    for (const auto& name : taken) {
        lowered.insert(units::unicode_lowercase(name));
    }
    if (!lowered.contains(units::unicode_lowercase(wanted))) {
        return std::string(wanted);
    }
    for (std::uint64_t n = 2;; ++n) {
        std::string candidate = std::string(wanted) + "-" + std::to_string(n);
        if (!lowered.contains(units::unicode_lowercase(candidate))) {
            return candidate;
        }
    }
}

units::UnitFailure stack_registry_failure(const units::RegistryError& error) {
    return units::UnitFailure(units::FailureKind::other("registry error: " + error.display()));
}

rt::Awaitable<Result<std::vector<stacks::StackSummary>, units::RegistryError>> list_stacks(const Tolvex& tolvex) {
    CO_TRY_ASSIGN(auto snapshot, co_await tolvex.registry().snapshot());
    const auto origins = co_await tolvex.registry().stack_origins();
    co_return stacks::list_stack_summaries(snapshot, origins);
}

namespace {

// Deletes the stack's unit and then the directory made for it at creation
// (left when something was put there).
rt::Awaitable<Result<void, units::RegistryError>> delete_stack_unit(const Tolvex& tolvex, units::UnitId id) {
    CO_TRY(co_await tolvex.registry().delete_unit(id));
    // remove() deletes a directory only when it is empty. The error code keeps it from throwing
    // and is not read, so a directory left behind does not turn the deletion into a failure. When
    // the unit cannot be deleted, this step is not reached.
    std::error_code ec;
    std::filesystem::remove(tolvex.data_dir().units_dir() / id.to_string(), ec);
    co_return Result<void, units::RegistryError>{};
}

} // namespace

rt::Awaitable<Result<units::UnitId, units::UnitFailure>> create_stack(const Tolvex& tolvex, std::string name,
                                                                      std::vector<units::UnitId> members) {
    const units::RegistryHandle& registry = tolvex.registry();
    units::Unit stack;
    stack.id = units::UnitId(Uuid::new_v7());
    stack.kind = units::UnitKind::Stack;
    stack.display_name = std::move(name);
    stack.scope = units::Scope::global();
    stack.lifecycle = units::Lifecycle::Idle{};
    stack.health = units::Health::nominal();
    stack.data_dir = tolvex.data_dir().units_dir() / stack.id.to_string();
    // Copied out first, because the stack is moved into the registration and its id is still
    // needed for the members and the result.
    const units::UnitId id = stack.id;
    if (auto r = co_await registry.register_or_update_unit(std::move(stack)); !r) {
        co_return Err(stack_registry_failure(r.error()));
    }
    for (const auto& member : members) {
        units::ConfigChange change = units::ConfigChange::AddMember{member};
        // Members are separate changes, so the stack is registered before it is complete. On a
        // refusal the outcome of the clean-up is dropped, and the caller gets the reason the
        // member was refused.
        if (auto r = co_await registry.apply_change(id, std::move(change)); !r) {
            (void)co_await delete_stack_unit(tolvex, id);
            co_return Err(std::move(r).error());
        }
    }
    co_return id;
}

rt::Awaitable<Result<void, units::RegistryError>> require_stack(const Tolvex& tolvex, units::UnitId id) {
    std::vector<units::UnitId> ids{id};
    auto kinds = co_await tolvex.registry().kinds_of(std::move(ids));
    if (!kinds) {
        co_return Err(std::move(kinds).error());
    }
    auto it = kinds->find(id);
    // An unknown id and the id of another kind of unit give the same error.
    if (it == kinds->end() || it->second != units::UnitKind::Stack) {
        co_return Err(units::RegistryError::unit_not_found(id));
    }
    co_return Result<void, units::RegistryError>{};
}

rt::Awaitable<Result<void, units::RegistryError>> delete_stack(const Tolvex& tolvex, units::UnitId id) {
    // delete_stack_unit does not look at the kind, so without this check the id of a project or
    // service unit would be deleted as well.
    CO_TRY(co_await require_stack(tolvex, id));
    co_return co_await delete_stack_unit(tolvex, id);
}

namespace {

// The unit's display name, as errors show it to a user; its id when the
// registry cannot tell.
rt::Awaitable<std::string> unit_label(const Tolvex& tolvex, const units::UnitId& id) {
    auto units = co_await tolvex.registry().snapshot();
    // The pointer refers into the snapshot, which therefore stays in a local until the name has
    // been copied. A failed snapshot, an unknown unit and an empty display name all fall back to
    // the id.
    const units::Unit* unit = units ? units->get(id) : nullptr;
    co_return unit != nullptr && !unit->display_name.empty() ? unit->display_name : id.to_string();
}

} // namespace

// The kind is checked before the origin, so an id that is no stack is reported as NotAStack rather
// than NotDerived. A stack without a recorded origin counts as not derived. The label costs
// another snapshot and is fetched only for the error.
rt::Awaitable<Result<void, DerivedStackError>> require_derived_stack(const Tolvex& tolvex, units::UnitId id) {
    std::vector<units::UnitId> ids{id};
    auto kinds = co_await tolvex.registry().kinds_of(std::move(ids));
    if (!kinds) {
        auto failure = std::make_shared<const units::UnitFailure>(stack_registry_failure(kinds.error()));
        co_return Err(DerivedStackError{DerivedStackError::Registry{std::move(failure)}});
    }
    auto it = kinds->find(id);
    if (it == kinds->end() || it->second != units::UnitKind::Stack) {
        co_return Err(DerivedStackError{DerivedStackError::NotAStack{id}});
    }
    const auto origins = co_await tolvex.registry().stack_origins();
    auto origin = origins.find(id);
    if (origin == origins.end() || origin->second != stacks::StackOrigin::CloudflareDerived) {
        std::string name = co_await unit_label(tolvex, id);
        co_return Err(DerivedStackError{DerivedStackError::NotDerived{id, std::move(name)}});
    }
    co_return Result<void, DerivedStackError>{};
}

// Looks at the origin alone and lets an unknown id pass; require_stack_for_membership_edit is the
// check that the id names a stack. Neither covers the other.
rt::Awaitable<Result<void, MembershipEditError>> reject_membership_edit_if_derived(const Tolvex& tolvex,
                                                                                   units::UnitId id) {
    const auto origins = co_await tolvex.registry().stack_origins();
    auto origin = origins.find(id);
    if (origin != origins.end() && origin->second == stacks::StackOrigin::CloudflareDerived) {
        std::string name = co_await unit_label(tolvex, id);
        co_return Err(MembershipEditError{MembershipEditError::Derived{id, std::move(name)}});
    }
    co_return Result<void, MembershipEditError>{};
}

rt::Awaitable<Result<void, MembershipEditError>> require_stack_for_membership_edit(const Tolvex& tolvex,
                                                                                   units::UnitId id) {
    if (auto r = co_await require_stack(tolvex, id); !r) {
        co_return Err(MembershipEditError{MembershipEditError::NotAStack{id}});
    }
    co_return Result<void, MembershipEditError>{};
}

} // namespace tolvex::app
