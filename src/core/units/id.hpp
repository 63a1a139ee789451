#pragma once

// UnitId: the identity of one managed unit.
//
// A UUID wrapped in its own type so that a unit id is never mixed up with
// another UUID (a failure id, a snapshot id). Plain value: copied freely,
// compared, hashed, and ordered by its 16 bytes, which is also the order of
// the lower-case hyphenated texts (graph walks rely on that order).
//
// JSON: written as the 36-character lower-case hyphenated text; read from a
// JSON string in any standard UUID text form (hyphenated, simple, braced,
// URN; either letter case). Anything else fails with
// "invalid type: {found}, expected a formatted UUID string" (a non-string) or
// "invalid value: string \"...\", expected a formatted UUID string" (a text
// that is not a UUID).
//
// The id is never minted here: whoever builds a unit supplies it.

#include "core/base/json_error.hpp"
#include "core/base/result.hpp"
#include "core/base/uuid.hpp"

#include <fmt/format.h>

#include <compare>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace tolvex::json {
template <class T>
struct Tag;
} // namespace tolvex::json

namespace tolvex::units {

class UnitId {
public:
    // The nil id (all zero bytes): the envelope of a snapshot event names it.
    constexpr UnitId() noexcept = default;
    constexpr explicit UnitId(const Uuid& uuid) noexcept : uuid_(uuid) {}

    static constexpr UnitId nil() noexcept { return UnitId(); }

    // Any of the four UUID text forms; the UUID parser's error otherwise.
    static Result<UnitId, UuidError> parse(std::string_view text);

    constexpr const Uuid& uuid() const noexcept { return uuid_; }
    constexpr bool is_nil() const noexcept { return uuid_.is_nil(); }

    // 36 lower-case characters, hyphenated.
    std::string to_string() const { return uuid_.to_string(); }
    // 32 lower-case hexadecimal digits (the form id prefixes are matched on).
    std::string simple() const { return uuid_.simple(); }
    // The diagnostic form used inside messages: "UnitId(<hyphenated>)".
    std::string debug() const;

    friend constexpr bool operator==(const UnitId&, const UnitId&) noexcept = default;
    friend constexpr std::strong_ordering operator<=>(const UnitId&, const UnitId&) noexcept = default;

private:
    Uuid uuid_;
};

// The reader of a unit id as a JSON value (see the header comment).
Result<UnitId, json::DecodeError> decode_json(const json::Value& value, json::Tag<UnitId>);

// A unit id as a map key or other bare text (same rules as decode_json, the
// text standing for a JSON string).
Result<UnitId, json::DecodeError> read_unit_id_text(std::string_view text);

// Writes the hyphenated lower-case text (either JSON flavour).
template <class J>
J to_json(const UnitId& id) {
    return J(id.to_string());
}

} // namespace tolvex::units

template <>
struct std::hash<tolvex::units::UnitId> {
    std::size_t operator()(const tolvex::units::UnitId& id) const noexcept {
        return std::hash<tolvex::Uuid>{}(id.uuid());
    }
};

// fmt::format("{}", id) writes the hyphenated text; the diagnostic form is
// id.debug().
template <>
struct fmt::formatter<tolvex::units::UnitId> : fmt::formatter<std::string_view> {
    template <class FormatContext>
    auto format(const tolvex::units::UnitId& id, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(id.to_string(), ctx);
    }
};
