/*
 * Builds the registry's error values and the failures lifecycle verbs answer with, and turns the
 * errors into text. Each RegistryError factory sets the kind together with the one payload that
 * kind uses, and `display` and `debug` pick the payload to read by the kind alone. The UnitFailure
 * builders all produce the kind `other` with a finished sentence as the reason.
 */
#include "core/units/registry/error.hpp"

#include <fmt/format.h>

namespace tolvex::units {

RegistryError RegistryError::no_controller_for(UnitKind kind) {
    RegistryError e(Kind::NoControllerFor);
    e.unit_kind_ = kind;
    return e;
}

RegistryError RegistryError::unit_not_found(const UnitId& id) {
    RegistryError e(Kind::UnitNotFound);
    e.unit_ = id;
    return e;
}

RegistryError RegistryError::unit_already_registered(const UnitId& id) {
    RegistryError e(Kind::UnitAlreadyRegistered);
    e.unit_ = id;
    return e;
}

RegistryError RegistryError::graph(GraphError error) {
    RegistryError e(Kind::Graph);
    // The assignment makes GraphError the active alternative of `detail_`. `display` and `debug`
    // read it with std::get, which throws std::bad_variant_access if kind and alternative ever
    // disagree.
    e.detail_ = std::move(error);
    return e;
}

RegistryError RegistryError::unavailable() {
    return RegistryError(Kind::Unavailable);
}

RegistryError RegistryError::persistence(std::string error) {
    RegistryError e(Kind::Persistence);
    e.detail_ = std::move(error);
    return e;
}

std::string RegistryError::display() const {
    switch (kind_) {
    case Kind::NoControllerFor:
        return fmt::format("no controller registered for unit kind {}", unit_kind_name(unit_kind_));
    case Kind::UnitNotFound:
        return fmt::format("unit not found: {}", unit_.to_string());
    case Kind::UnitAlreadyRegistered:
        return fmt::format("unit already registered: {}", unit_.to_string());
    case Kind::Graph:
        return fmt::format("graph error: {}", std::get<GraphError>(detail_).display());
    case Kind::Unavailable:
        return "registry actor unavailable (channel closed)";
    case Kind::Persistence:
        return fmt::format("persistence error: {}", std::get<std::string>(detail_));
    }
    // Reached only if `kind_` holds a value outside the enumerators; the switch has no default, so
    // a compiler can warn when a new kind lacks a case.
    return {};
}

std::string RegistryError::debug() const {
    switch (kind_) {
    case Kind::NoControllerFor:
        return fmt::format("NoControllerFor({})", unit_kind_name(unit_kind_));
    case Kind::UnitNotFound:
        return fmt::format("UnitNotFound({})", unit_.debug());
    case Kind::UnitAlreadyRegistered:
        return fmt::format("UnitAlreadyRegistered({})", unit_.debug());
    case Kind::Graph:
        return fmt::format("Graph({})", std::get<GraphError>(detail_).display());
    case Kind::Unavailable:
        return "Unavailable";
    case Kind::Persistence:
        return fmt::format("Persistence({})", std::get<std::string>(detail_));
    }
    return {};
}

// The registry's actor ends only with the daemon: an operation it can no
// longer answer was cut short by the daemon's stop.
UnitFailure unavailable_failure() {
    // The same value as a daemon stop, so callers testing with `is_daemon_stopping` treat an
    // unreachable registry as a stopping daemon.
    return daemon_stopping_failure();
}

UnitFailure daemon_stopping_failure() {
    return UnitFailure(FailureKind::other("interrupted: the daemon is stopping"));
}

bool is_daemon_stopping(const UnitFailure& failure) {
    // Compares with a freshly built failure, so the wording lives in one place; only `kind`
    // counts, not the failure's other fields.
    return failure.kind == daemon_stopping_failure().kind;
}

UnitFailure other_failure(std::string reason) {
    return UnitFailure(FailureKind::other(std::move(reason)));
}

UnitFailure stopped_while_starting(const std::string& name) {
    return other_failure(fmt::format("{} was stopped while starting", name));
}

UnitFailure not_registered(const UnitId& id) {
    return other_failure(fmt::format("unit not registered: {}", id.to_string()));
}

// Three strings in a row: swapped arguments still compile. With "db", "web" and "starting" the
// reason reads "db (a dependency of web) is currently starting; retry once it settles".
UnitFailure busy_dependency(const std::string& dependency, const std::string& unit, const std::string& label) {
    return other_failure(
        fmt::format("{} (a dependency of {}) is currently {}; retry once it settles", dependency, unit, label));
}

} // namespace tolvex::units
