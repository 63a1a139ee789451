#include "core/stacks/info.hpp"

#include "core/base/json.hpp"
#include "core/persistence/tolerant.hpp"

namespace tolvex::stacks {

std::optional<std::string> addressable_detail(const StackSummary& s) {
    const char* origin = s.origin == StackOrigin::CloudflareDerived ? "cloudflare" : "manual";
    return std::string(origin) + " \u00b7 " + std::to_string(s.aggregate.total) + " member" +
           (s.aggregate.total == 1 ? "" : "s");
}

Result<StackMember, json::DecodeError> decode_json(const json::Value& value,
                                                   json::Tag<StackMember>) {
    static const auto record =
        json::Record<StackMember>("StackMember")
            .required("id", &StackMember::id)
            .required("kind", &StackMember::kind)
            .required("name", &StackMember::name)
            .optional("service_ref", &StackMember::service_ref)
            .required("lifecycle", &StackMember::lifecycle,
                      persistence::tolerant_field<units::Lifecycle>)
            .required("health", &StackMember::health, persistence::tolerant_field<units::Health>)
            .require_all_elements();
    return record.read(value);
}

template <json::JsonType J>
J to_json(const StackMember& member) {
    J out = J::object();
    out["id"] = member.id.to_string();
    out["kind"] = json::write<J>(member.kind);
    out["name"] = member.name;
    out["service_ref"] = json::write<J>(member.service_ref);
    out["lifecycle"] = json::write<J>(member.lifecycle);
    out["health"] = json::write<J>(member.health);
    return out;
}

template json::Value to_json<json::Value>(const StackMember&);
template json::OrderedValue to_json<json::OrderedValue>(const StackMember&);

} // namespace tolvex::stacks
