#include "core/units/kind.hpp"

#include "core/base/json.hpp"

namespace tolvex::units {

std::string_view unit_kind_name(UnitKind kind) noexcept {
    switch (kind) {
    case UnitKind::Service: return "Service";
    case UnitKind::Project: return "Project";
    case UnitKind::Stack: return "Stack";
    case UnitKind::InfraDns: return "InfraDns";
    case UnitKind::InfraProxy: return "InfraProxy";
    case UnitKind::HelperBootstrap: return "HelperBootstrap";
    case UnitKind::Download: return "Download";
    case UnitKind::Install: return "Install";
    case UnitKind::TunnelShare: return "TunnelShare";
    case UnitKind::Daemon: return "Daemon";
    case UnitKind::Unknown: return "Unknown";
    }
    return "Unknown";
}

UnitKind unit_kind_from_name(std::string_view name) noexcept {
    for (UnitKind kind : kAllUnitKinds) {
        if (unit_kind_name(kind) == name) {
            return kind;
        }
    }
    return UnitKind::Unknown;
}

Result<UnitKind, json::DecodeError> decode_json(const json::Value& value, json::Tag<UnitKind>) {
    // A newer daemon may know kinds this build does not: the name alone never
    // fails, only a value that is no name at all.
    auto name = json::detail::external_identifier(value);
    if (!name) {
        return Err(std::move(name).error());
    }
    return unit_kind_from_name(*name);
}

std::string_view scope_kind_name(Scope::Kind kind) noexcept {
    switch (kind) {
    case Scope::Kind::Global: return "Global";
    case Scope::Kind::Stack: return "Stack";
    case Scope::Kind::Project: return "Project";
    case Scope::Kind::Unknown: return "Unknown";
    }
    return "Unknown";
}

std::string Scope::debug() const {
    switch (kind_) {
    case Kind::Stack:
    case Kind::Project:
        return std::string(scope_kind_name(kind_)) + "(" + id_.debug() + ")";
    case Kind::Global:
    case Kind::Unknown:
        break;
    }
    return std::string(scope_kind_name(kind_));
}

Result<Scope, json::DecodeError> decode_json(const json::Value& value, json::Tag<Scope>) {
    static const auto reader = json::ExternalEnum<Scope>()
        .unit("Global", Scope::global())
        .newtype("Stack",
                 [](const json::Value& v) -> Result<Scope, json::DecodeError> {
                     return Scope::stack(TRY(json::read<UnitId>(v)));
                 })
        .newtype("Project",
                 [](const json::Value& v) -> Result<Scope, json::DecodeError> {
                     return Scope::project(TRY(json::read<UnitId>(v)));
                 })
        .unit("Unknown", Scope::unknown());
    return reader.read(value);
}

} // namespace tolvex::units
