#pragma once

// What registry requests answer when they fail for registry reasons, who
// asks for a unit to run, and the failure the lifecycle verbs report when
// the registry cannot be reached.

#include "core/units/failure.hpp"
#include "core/units/graph.hpp"
#include "core/units/id.hpp"
#include "core/units/kind.hpp"

#include <compare>
#include <string>
#include <variant>

namespace tolvex::units {

class RegistryError {
public:
    enum class Kind { NoControllerFor, UnitNotFound, UnitAlreadyRegistered, Graph, Unavailable, Persistence };

    static RegistryError no_controller_for(UnitKind kind);
    static RegistryError unit_not_found(const UnitId& id);
    static RegistryError unit_already_registered(const UnitId& id);
    static RegistryError graph(GraphError error);
    static RegistryError unavailable();
    // `error` is the persistence error's own display text.
    static RegistryError persistence(std::string error);

    Kind kind() const noexcept { return kind_; }
    UnitKind unit_kind() const noexcept { return unit_kind_; }
    const UnitId& unit() const noexcept { return unit_; }
    // For Graph.
    const GraphError* graph_error() const noexcept { return std::get_if<GraphError>(&detail_); }

    // "no controller registered for unit kind Project", "unit not found:
    // UnitId(...)", "unit already registered: UnitId(...)", "graph error:
    // {}", "registry actor unavailable (channel closed)", "persistence
    // error: {}".
    std::string display() const;
    // The variant name, with the payload in parentheses where there is one.
    std::string debug() const;

    friend bool operator==(const RegistryError&, const RegistryError&) = default;

private:
    explicit RegistryError(Kind kind) : kind_(kind) {}

    Kind kind_;
    UnitKind unit_kind_ = UnitKind::Unknown;
    UnitId unit_;
    std::variant<std::monostate, GraphError, std::string> detail_;
};

template <class T = void>
using RegistryResult = Result<T, RegistryError>;

// Who asks for a unit to run: the user (directly, or through a request
// handler) or a stack on behalf of its members.
struct Requester {
    struct User {
        friend auto operator<=>(const User&, const User&) = default;
    };
    struct Stack {
        UnitId id;
        friend auto operator<=>(const Stack&, const Stack&) = default;
    };

    std::variant<User, Stack> value;

    static Requester user() { return Requester{User{}}; }
    static Requester stack(UnitId id) { return Requester{Stack{id}}; }

    friend auto operator<=>(const Requester&, const Requester&) = default;
};

// The failure a lifecycle verb answers when the registry cannot be reached:
// kind Other, reason "registry actor unavailable".
UnitFailure unavailable_failure();

// What a start the daemon's stop ended answers on every road, and what a verb
// the stopping registry can no longer answer gets: kind Other, "interrupted:
// the daemon is stopping". A front end that reads it knows the daemon ended.
UnitFailure daemon_stopping_failure();
bool is_daemon_stopping(const UnitFailure& failure);

// The actor's own refusals, all of kind Other: the reason as given; "unit not
// registered: {id}"; "{dependency} (a dependency of {unit}) is currently
// {label}; retry once it settles".
UnitFailure other_failure(std::string reason);
// A start the user's stop ended: what every road that started it answers.
UnitFailure stopped_while_starting(const std::string& name);
UnitFailure not_registered(const UnitId& id);
UnitFailure busy_dependency(const std::string& dependency, const std::string& unit, const std::string& label);

} // namespace tolvex::units
