#include "core/units/change.hpp"

#include "core/base/json.hpp"
#include "core/base/json_keyed_record.hpp"

namespace tolvex::units {

std::string_view ConfigChange::variant_name() const noexcept {
    static constexpr std::string_view kNames[] = {"SetPort",        "AddDependency", "RemoveDependency",
                                                  "SetSubdomain",   "SetAddressMode", "AddMember",
                                                  "RemoveMember"};
    return kNames[value_.index()];
}

namespace {

// Whether `object` lacks one of the optional members of `fields`.
template <class V>
bool lacks_an_optional(const json::Value& object, const json::KeyedRecord<V>& fields) {
    for (auto key : fields.optional_keys()) {
        if (object.find(std::string(key)) == object.end()) {
            return true;
        }
    }
    return false;
}

// A variant's fields come as an object only: the positional form is not a
// change. Keys other than the variant's fields are ignored, except where an
// optional field is absent: there the other key may be that field misspelt,
// and the change would be judged as the one without it (a subdomain set read
// as one cleared), so it is refused naming the fields. A misspelt required
// field fails as missing.
template <class V>
auto fields_of(std::string_view variant, const json::KeyedRecord<V>& fields) {
    return [variant, &fields](const json::Value& v) -> Result<ConfigChange, json::DecodeError> {
        if (!v.is_object()) {
            return Err(json::DecodeError::invalid_type(v, fields.record().expecting()));
        }
        if (lacks_an_optional(v, fields)) {
            if (auto unknown = fields.refuse_unknown(v, variant)) {
                return Err(std::move(*unknown));
            }
        }
        return ConfigChange(TRY(fields.record().read(v)));
    };
}

// The written names only: the file readers' Unknown (a newer version's mode)
// is no mode a change can ask for.
Result<AddressMode, json::DecodeError> read_mode(const json::Value& value) {
    static const auto modes = json::ExternalEnum<AddressMode>()
                                  .unit("Proxy", AddressMode::Proxy)
                                  .unit("Localhost", AddressMode::Localhost)
                                  .unit("LocalhostTls", AddressMode::LocalhostTls);
    return modes.read(value);
}

template <class V>
json::KeyedRecord<V> variant_fields(std::string_view qualified, std::string_view variant) {
    return json::KeyedRecord<V>(json::Record<V>::struct_variant(qualified), variant);
}

} // namespace

Result<ConfigChange, json::DecodeError> decode_json(const json::Value& value,
                                                    json::Tag<ConfigChange>) {
    using C = ConfigChange;
    static const auto set_port = variant_fields<C::SetPort>("ConfigChange::SetPort", "SetPort")
                                     .required("role", &C::SetPort::role)
                                     .required("port", &C::SetPort::port);
    static const auto add_dep = variant_fields<C::AddDependency>("ConfigChange::AddDependency", "AddDependency")
                                    .required("on", &C::AddDependency::on);
    static const auto remove_dep =
        variant_fields<C::RemoveDependency>("ConfigChange::RemoveDependency", "RemoveDependency")
            .required("on", &C::RemoveDependency::on);
    static const auto subdomain = variant_fields<C::SetSubdomain>("ConfigChange::SetSubdomain", "SetSubdomain")
                                      .optional("subdomain", &C::SetSubdomain::subdomain);
    static const auto address = variant_fields<C::SetAddressMode>("ConfigChange::SetAddressMode", "SetAddressMode")
                                    .required("mode", &C::SetAddressMode::mode, read_mode)
                                    .optional("localhost_port", &C::SetAddressMode::localhost_port);
    static const auto add_member = variant_fields<C::AddMember>("ConfigChange::AddMember", "AddMember")
                                       .required("member", &C::AddMember::member);
    static const auto remove_member = variant_fields<C::RemoveMember>("ConfigChange::RemoveMember", "RemoveMember")
                                          .required("member", &C::RemoveMember::member);
    static const auto reader = json::ExternalEnum<ConfigChange>()
                                   .struct_variant("SetPort", fields_of("SetPort", set_port))
                                   .struct_variant("AddDependency", fields_of("AddDependency", add_dep))
                                   .struct_variant("RemoveDependency", fields_of("RemoveDependency", remove_dep))
                                   .struct_variant("SetSubdomain", fields_of("SetSubdomain", subdomain))
                                   .struct_variant("SetAddressMode", fields_of("SetAddressMode", address))
                                   .struct_variant("AddMember", fields_of("AddMember", add_member))
                                   .struct_variant("RemoveMember", fields_of("RemoveMember", remove_member));
    return reader.read(value);
}

ConfigChange::ConfigChange(const ConfigChange&) = default;
ConfigChange::ConfigChange(ConfigChange&&) noexcept = default;
ConfigChange& ConfigChange::operator=(const ConfigChange&) = default;
ConfigChange& ConfigChange::operator=(ConfigChange&&) noexcept = default;
ConfigChange::~ConfigChange() = default;
bool operator==(const ConfigChange& a, const ConfigChange& b) { return a.value_ == b.value_; }

} // namespace tolvex::units
