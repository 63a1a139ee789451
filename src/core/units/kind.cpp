#include "core/units/kind.hpp"

#include "core/base/enum_names.hpp"
#include "core/base/json.hpp"

namespace tolvex::units {

namespace {

constexpr auto kUnitKindNames = enum_names<UnitKind>({
    {UnitKind::Service, "Service"},
    {UnitKind::Project, "Project"},
    {UnitKind::Stack, "Stack"},
    {UnitKind::InfraDns, "InfraDns"},
    {UnitKind::InfraProxy, "InfraProxy"},
    {UnitKind::HelperBootstrap, "HelperBootstrap"},
    {UnitKind::Download, "Download"},
    {UnitKind::Install, "Install"},
    {UnitKind::TunnelShare, "TunnelShare"},
    {UnitKind::Daemon, "Daemon"},
    {UnitKind::Unknown, "Unknown"},
});
static_assert(kUnitKindNames.size() == kAllUnitKinds.size());

constexpr auto kScopeKindNames = enum_names<Scope::Kind>({
    {Scope::Kind::Global, "Global"},
    {Scope::Kind::Stack, "Stack"},
    {Scope::Kind::Project, "Project"},
    {Scope::Kind::Unknown, "Unknown"},
});

} // namespace

std::string_view unit_kind_name(UnitKind kind) noexcept { return kUnitKindNames.name_of(kind); }

UnitKind unit_kind_from_name(std::string_view name) noexcept {
    return kUnitKindNames.from_name(name).value_or(UnitKind::Unknown);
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
    return kScopeKindNames.name_of(kind);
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
