#include "core/units/wire.hpp"

#include "core/base/json.hpp"
#include "core/persistence/tolerant.hpp"

namespace tolvex::units {

std::string_view WireUnitEventPayload::type_name() const noexcept {
    static constexpr std::string_view kNames[] = {
        "Registered",      "Unregistered",    "LifecycleChanged",
        "HealthChanged",   "FailureRecorded", "DependencyAdded",
        "DependencyRemoved", "Snapshot",      "Unknown",
    };
    return kNames[value_.index()];
}

namespace {

using P = WireUnitEventPayload;

template <class V>
auto payload_of(const json::Record<V>& record) {
    return [&record](const json::Value& v) -> Result<P, json::DecodeError> {
        return P(TRY(record.read(v)));
    };
}

} // namespace

Result<WireUnitEventPayload, json::DecodeError> decode_json(const json::Value& value,
                                                            json::Tag<WireUnitEventPayload>) {
    static const auto registered =
        json::Record<P::Registered>::struct_variant("WireUnitEventPayload::Registered")
            .required("unit", &P::Registered::unit);
    static const auto lifecycle =
        json::Record<P::LifecycleChanged>::struct_variant("WireUnitEventPayload::LifecycleChanged")
            .required("prev", &P::LifecycleChanged::prev, persistence::tolerant_field<Lifecycle>)
            .required("next", &P::LifecycleChanged::next, persistence::tolerant_field<Lifecycle>);
    static const auto health =
        json::Record<P::HealthChanged>::struct_variant("WireUnitEventPayload::HealthChanged")
            .required("prev", &P::HealthChanged::prev, persistence::tolerant_field<Health>)
            .required("next", &P::HealthChanged::next, persistence::tolerant_field<Health>);
    static const auto failure =
        json::Record<P::FailureRecorded>::struct_variant("WireUnitEventPayload::FailureRecorded")
            .required("failure", &P::FailureRecorded::failure);
    static const auto added =
        json::Record<P::DependencyAdded>::struct_variant("WireUnitEventPayload::DependencyAdded")
            .required("to", &P::DependencyAdded::to);
    static const auto removed =
        json::Record<P::DependencyRemoved>::struct_variant("WireUnitEventPayload::DependencyRemoved")
            .required("to", &P::DependencyRemoved::to);
    static const auto snapshot =
        json::Record<P::Snapshot>::struct_variant("WireUnitEventPayload::Snapshot")
            .required("units", &P::Snapshot::units);
    static const auto reader = json::InternalEnum<P>("WireUnitEventPayload", "type")
                                   .variant("Registered", payload_of(registered))
                                   .unit("Unregistered", P::Unregistered{})
                                   .variant("LifecycleChanged", payload_of(lifecycle))
                                   .variant("HealthChanged", payload_of(health))
                                   .variant("FailureRecorded", payload_of(failure))
                                   .variant("DependencyAdded", payload_of(added))
                                   .variant("DependencyRemoved", payload_of(removed))
                                   .variant("Snapshot", payload_of(snapshot))
                                   .unit("Unknown", P::Unknown{})
                                   // Event types of a newer daemon.
                                   .other(P(P::Unknown{}));
    return reader.read(value);
}

template <json::JsonType J>
J to_json(const WireUnitEventPayload& payload) {
    J out = J::object();
    out["type"] = std::string(payload.type_name());
    std::visit(
        [&out](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::same_as<V, P::Registered>) {
                out["unit"] = json::write<J>(v.unit);
            } else if constexpr (std::same_as<V, P::LifecycleChanged> ||
                                 std::same_as<V, P::HealthChanged>) {
                out["prev"] = json::write<J>(v.prev);
                out["next"] = json::write<J>(v.next);
            } else if constexpr (std::same_as<V, P::FailureRecorded>) {
                out["failure"] = json::write<J>(v.failure);
            } else if constexpr (std::same_as<V, P::DependencyAdded> ||
                                 std::same_as<V, P::DependencyRemoved>) {
                out["to"] = v.to.to_string();
            } else if constexpr (std::same_as<V, P::Snapshot>) {
                out["units"] = json::write<J>(v.units);
            }
        },
        payload.variant());
    return out;
}

template json::Value to_json<json::Value>(const WireUnitEventPayload&);
template json::OrderedValue to_json<json::OrderedValue>(const WireUnitEventPayload&);

Result<WireUnitEvent, json::DecodeError> decode_json(const json::Value& value,
                                                     json::Tag<WireUnitEvent>) {
    static const auto record = json::Record<WireUnitEvent>("WireUnitEvent")
                                   .required("unit_id", &WireUnitEvent::unit_id)
                                   .required("display_name", &WireUnitEvent::display_name)
                                   .required("kind", &WireUnitEvent::kind)
                                   .required("payload", &WireUnitEvent::payload);
    return record.read(value);
}

template <json::JsonType J>
J to_json(const WireUnitEvent& event) {
    J out = J::object();
    out["unit_id"] = event.unit_id.to_string();
    out["display_name"] = event.display_name;
    out["kind"] = json::write<J>(event.kind);
    out["payload"] = to_json<J>(event.payload);
    return out;
}

template json::Value to_json<json::Value>(const WireUnitEvent&);
template json::OrderedValue to_json<json::OrderedValue>(const WireUnitEvent&);

WireUnitEventPayload::WireUnitEventPayload(const WireUnitEventPayload&) = default;
WireUnitEventPayload::WireUnitEventPayload(WireUnitEventPayload&&) noexcept = default;
WireUnitEventPayload& WireUnitEventPayload::operator=(const WireUnitEventPayload&) = default;
WireUnitEventPayload& WireUnitEventPayload::operator=(WireUnitEventPayload&&) noexcept = default;
WireUnitEventPayload::~WireUnitEventPayload() = default;
bool operator==(const WireUnitEventPayload& a, const WireUnitEventPayload& b) { return a.value_ == b.value_; }

} // namespace tolvex::units
