#pragma once

// A request to alter one unit's configuration while the system runs. The
// unit it is addressed to travels beside it (in the request, or as an
// argument of the registry operation); the change does not hold that id.
//
// JSON (read only; nothing writes a change): a one-member object naming the
// variant, holding an object of its fields:
//   {"SetPort": {"role": "http", "port": 5432}}   {"AddDependency": {"on": id}}
//   {"SetSubdomain": {"subdomain": null}}         {"AddMember": {"member": id}}
// Variant names are exact; an unknown one fails listing the seven names.
// `subdomain` and `localhost_port` may be absent or null; every other field
// is required. There is no catch-all: a change this build does not know is
// refused, never carried along. Keys other than the variant's fields are
// ignored, except beside an absent `subdomain` or `localhost_port`, where
// such a key is refused ("unknown field `subdomian` in `SetSubdomain`,
// expected `subdomain`"), since it may be that field misspelt. A member's
// failure names it ("`port` in `SetPort`: invalid type: ..."); a mode is one
// of "Proxy", "Localhost" and "LocalhostTls".

#include "core/base/json_fwd.hpp"
#include "core/base/result.hpp"
#include "core/units/address_mode.hpp"
#include "core/units/id.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tolvex::units {

class ConfigChange {
public:
    // Give the unit's port role `role` the port `port`. (No member
    // initialisers in these records: the variant checks that they can be
    // default-constructed while ConfigChange is still incomplete; value
    // initialisation, SetPort{}, gives zeros.)
    struct SetPort {
        std::string role;
        std::uint16_t port;
        friend bool operator==(const SetPort&, const SetPort&) = default;
    };
    // A ServiceDependency edge from the unit to `on`.
    struct AddDependency {
        UnitId on;
        friend bool operator==(const AddDependency&, const AddDependency&) = default;
    };
    // Remove the unit's edge to `on`, whatever its kind.
    struct RemoveDependency {
        UnitId on;
        friend bool operator==(const RemoveDependency&, const RemoveDependency&) = default;
    };
    // A project's custom subdomain, or none to clear it.
    struct SetSubdomain {
        std::optional<std::string> subdomain;
        friend bool operator==(const SetSubdomain&, const SetSubdomain&) = default;
    };
    struct SetAddressMode {
        AddressMode mode;
        std::optional<std::uint16_t> localhost_port;
        friend bool operator==(const SetAddressMode&, const SetAddressMode&) = default;
    };
    // A Membership edge from the stack the change is addressed to.
    struct AddMember {
        UnitId member;
        friend bool operator==(const AddMember&, const AddMember&) = default;
    };
    struct RemoveMember {
        UnitId member;
        friend bool operator==(const RemoveMember&, const RemoveMember&) = default;
    };

    using Variant = std::variant<SetPort, AddDependency, RemoveDependency, SetSubdomain,
                                 SetAddressMode, AddMember, RemoveMember>;

    template <class V>
        requires(!std::same_as<std::remove_cvref_t<V>, ConfigChange> &&
                 std::constructible_from<Variant, V &&>)
    ConfigChange(V&& v) // NOLINT(google-explicit-constructor): each variant is a change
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

    // "SetPort", ..., "RemoveMember".
    std::string_view variant_name() const noexcept;

    // Defined out of line: the variant's machinery is compiled once.
    ConfigChange(const ConfigChange&);
    ConfigChange(ConfigChange&&) noexcept;
    ConfigChange& operator=(const ConfigChange&);
    ConfigChange& operator=(ConfigChange&&) noexcept;
    ~ConfigChange();
    friend bool operator==(const ConfigChange&, const ConfigChange&);

private:
    Variant value_;
};

Result<ConfigChange, json::DecodeError> decode_json(const json::Value& value,
                                                    json::Tag<ConfigChange>);

} // namespace tolvex::units
