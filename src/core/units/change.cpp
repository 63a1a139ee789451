#include "core/units/change.hpp"

#include "core/base/json.hpp"

namespace tolvex::units {

std::string_view ConfigChange::variant_name() const noexcept {
    static constexpr std::string_view kNames[] = {"SetPort",        "AddDependency", "RemoveDependency",
                                                  "SetSubdomain",   "SetAddressMode", "AddMember",
                                                  "RemoveMember"};
    return kNames[value_.index()];
}

namespace {

// A variant's fields come as an object only: the positional form is not a
// change.
template <class V>
auto fields_of(const json::Record<V>& record) {
    return [&record](const json::Value& v) -> Result<ConfigChange, json::DecodeError> {
        if (!v.is_object()) {
            return Err(json::DecodeError::invalid_type(v, record.expecting()));
        }
        return ConfigChange(TRY(record.read(v)));
    };
}

} // namespace

Result<ConfigChange, json::DecodeError> decode_json(const json::Value& value,
                                                    json::Tag<ConfigChange>) {
    using C = ConfigChange;
    static const auto set_port = json::Record<C::SetPort>::struct_variant("ConfigChange::SetPort")
                                     .required("role", &C::SetPort::role)
                                     .required("port", &C::SetPort::port);
    static const auto add_dep =
        json::Record<C::AddDependency>::struct_variant("ConfigChange::AddDependency")
            .required("on", &C::AddDependency::on);
    static const auto remove_dep =
        json::Record<C::RemoveDependency>::struct_variant("ConfigChange::RemoveDependency")
            .required("on", &C::RemoveDependency::on);
    static const auto subdomain =
        json::Record<C::SetSubdomain>::struct_variant("ConfigChange::SetSubdomain")
            .optional("subdomain", &C::SetSubdomain::subdomain);
    static const auto address =
        json::Record<C::SetAddressMode>::struct_variant("ConfigChange::SetAddressMode")
            .required("mode", &C::SetAddressMode::mode)
            .optional("localhost_port", &C::SetAddressMode::localhost_port);
    static const auto add_member = json::Record<C::AddMember>::struct_variant("ConfigChange::AddMember")
                                       .required("member", &C::AddMember::member);
    static const auto remove_member =
        json::Record<C::RemoveMember>::struct_variant("ConfigChange::RemoveMember")
            .required("member", &C::RemoveMember::member);
    static const auto reader = json::ExternalEnum<ConfigChange>()
                                   .struct_variant("SetPort", fields_of(set_port))
                                   .struct_variant("AddDependency", fields_of(add_dep))
                                   .struct_variant("RemoveDependency", fields_of(remove_dep))
                                   .struct_variant("SetSubdomain", fields_of(subdomain))
                                   .struct_variant("SetAddressMode", fields_of(address))
                                   .struct_variant("AddMember", fields_of(add_member))
                                   .struct_variant("RemoveMember", fields_of(remove_member));
    return reader.read(value);
}

ConfigChange::ConfigChange(const ConfigChange&) = default;
ConfigChange::ConfigChange(ConfigChange&&) noexcept = default;
ConfigChange& ConfigChange::operator=(const ConfigChange&) = default;
ConfigChange& ConfigChange::operator=(ConfigChange&&) noexcept = default;
ConfigChange::~ConfigChange() = default;
bool operator==(const ConfigChange& a, const ConfigChange& b) { return a.value_ == b.value_; }

} // namespace tolvex::units
