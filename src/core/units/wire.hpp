#pragma once

// Unit events on the daemon socket: each one is the params of a
// "units.event" notification. An envelope names the unit; the payload says
// what happened, tagged by its "type" key beside its own fields:
//
//   {"display_name": "web", "kind": "Project",
//    "payload": {"next": ..., "prev": ..., "type": "LifecycleChanged"},
//    "unit_id": "…"}
//
// Events are built as generic JSON values (to_json<json::Value>), so every
// object's keys are in ascending byte order on the wire.
//
// Reading is what the command line does with every notification while it
// follows units: a payload type this build does not know reads as Unknown
// (its other keys ignored), a lifecycle or health that does not read becomes
// Unknown, and every other defect fails the whole event (the follower drops
// it; a bad Snapshot is made good by the next one). Both objects also accept
// their positional array form.

#include "core/base/json_fwd.hpp"
#include "core/base/result.hpp"
#include "core/units/failure.hpp"
#include "core/units/id.hpp"
#include "core/units/kind.hpp"
#include "core/units/lifecycle.hpp"
#include "core/units/unit.hpp"

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tolvex::units {

// The method of the notification that carries unit events.
inline constexpr std::string_view kUnitsEventMethod = "units.event";

class WireUnitEventPayload {
public:
    struct Registered {
        Unit unit;
        friend bool operator==(const Registered&, const Registered&) = default;
    };
    struct Unregistered {
        friend bool operator==(const Unregistered&, const Unregistered&) = default;
    };
    struct LifecycleChanged {
        Lifecycle prev;
        Lifecycle next;
        friend bool operator==(const LifecycleChanged&, const LifecycleChanged&) = default;
    };
    struct HealthChanged {
        Health prev;
        Health next;
        friend bool operator==(const HealthChanged&, const HealthChanged&) = default;
    };
    struct FailureRecorded {
        UnitFailure failure;
        friend bool operator==(const FailureRecorded&, const FailureRecorded&) = default;
    };
    // An edge from the envelope's unit to `to` was added.
    struct DependencyAdded {
        UnitId to;
        friend bool operator==(const DependencyAdded&, const DependencyAdded&) = default;
    };
    struct DependencyRemoved {
        UnitId to;
        friend bool operator==(const DependencyRemoved&, const DependencyRemoved&) = default;
    };
    // The complete current set of units, in no particular order.
    struct Snapshot {
        std::vector<Unit> units;
        friend bool operator==(const Snapshot&, const Snapshot&) = default;
    };
    // An event type this build does not know.
    struct Unknown {
        friend bool operator==(const Unknown&, const Unknown&) = default;
    };

    using Variant = std::variant<Registered, Unregistered, LifecycleChanged, HealthChanged,
                                 FailureRecorded, DependencyAdded, DependencyRemoved, Snapshot,
                                 Unknown>;

    // Unknown.
    WireUnitEventPayload() : value_(Unknown{}) {}
    template <class V>
        requires(!std::same_as<std::remove_cvref_t<V>, WireUnitEventPayload> &&
                 std::constructible_from<Variant, V &&>)
    WireUnitEventPayload(V&& v) // NOLINT(google-explicit-constructor): each variant is a payload
        : value_(std::forward<V>(v)) {}

    const Variant& variant() const noexcept { return value_; }
    template <class V>
    bool is() const noexcept {
        return std::holds_alternative<V>(value_);
    }
    template <class V>
    const V* get_if() const noexcept {
        return std::get_if<V>(&value_);
    }

    // The value of "type": "Registered", ..., "Unknown".
    std::string_view type_name() const noexcept;

    // Defined out of line: the variant's machinery is compiled once.
    WireUnitEventPayload(const WireUnitEventPayload&);
    WireUnitEventPayload(WireUnitEventPayload&&) noexcept;
    WireUnitEventPayload& operator=(const WireUnitEventPayload&);
    WireUnitEventPayload& operator=(WireUnitEventPayload&&) noexcept;
    ~WireUnitEventPayload();
    friend bool operator==(const WireUnitEventPayload&, const WireUnitEventPayload&);

private:
    Variant value_;
};

struct WireUnitEvent {
    UnitId unit_id;
    std::string display_name;
    UnitKind kind = UnitKind::Unknown;
    WireUnitEventPayload payload;

    friend bool operator==(const WireUnitEvent&, const WireUnitEvent&) = default;
};

Result<WireUnitEventPayload, json::DecodeError> decode_json(const json::Value& value,
                                                            json::Tag<WireUnitEventPayload>);
template <json::JsonType J>
J to_json(const WireUnitEventPayload& payload);

Result<WireUnitEvent, json::DecodeError> decode_json(const json::Value& value,
                                                     json::Tag<WireUnitEvent>);
template <json::JsonType J>
J to_json(const WireUnitEvent& event);

} // namespace tolvex::units
