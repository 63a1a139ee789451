#pragma once

// Pieces the unit model's records share in their .cpp files: the structural
// debug form ("Name { field: value, ... }") and the readers of a UUID and of
// a variant's object payload. Internal to src/core/units; include it from
// source files only.

#include "core/base/json.hpp"
#include "core/base/result.hpp"
#include "core/base/text.hpp"
#include "core/base/time.hpp"
#include "core/base/uuid.hpp"
#include "core/units/failure_kind.hpp"
#include "core/units/id.hpp"

#include <fmt/format.h>

#include <concepts>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvex::units::detail {

// ---------------------------------------------------------------------------
// Readers

// Any standard UUID text form; the unit id's reader gives the messages
// ("expected a formatted UUID string").
inline Result<Uuid, json::DecodeError> read_uuid(const json::Value& v) {
    auto id = json::read<UnitId>(v);
    if (!id) {
        return Err(std::move(id).error());
    }
    return id->uuid();
}

struct UuidReader {
    Result<Uuid, json::DecodeError> operator()(const json::Value& v) const { return read_uuid(v); }
};

// A variant's fields: an object only (the positional form is not accepted
// inside a variant, since these values are always read from a parsed tree).
template <class T>
Result<T, json::DecodeError> read_object_payload(const json::Record<T>& record,
                                                 const json::Value& value) {
    if (!value.is_object()) {
        return Err(json::DecodeError::invalid_type(value, record.expecting()));
    }
    T out{};
    auto r = record.read_into(value, out);
    if (!r) {
        return Err(std::move(r).error());
    }
    return out;
}

// ---------------------------------------------------------------------------
// Debug forms

inline std::string debug_value(const std::string& s) { return debug_quote(s); }
inline std::string debug_value(bool b) { return b ? "true" : "false"; }
template <std::integral I>
std::string debug_value(I n) {
    return std::to_string(n);
}
inline std::string debug_value(const Uuid& id) { return id.to_string(); }
inline std::string debug_value(const UtcTime& t) { return t.to_rfc3339(); }
inline std::string debug_value(const json::Value& v) { return json::to_compact(v); }
inline std::string debug_value(const WireDuration& d) {
    return fmt::format("WireDuration {{ secs: {}, nanos: {} }}", d.secs, d.nanos);
}
inline std::string debug_value(PortHolderSourceHint h) { return std::string(variant_name(h)); }
// Every value with a debug form of its own (UnitId, FailureKind, ...).
template <class U>
    requires requires(const U& u) {
        { u.debug() } -> std::convertible_to<std::string>;
    }
std::string debug_value(const U& u) {
    return u.debug();
}
template <class U>
std::string debug_value(const std::optional<U>& o) {
    return o ? debug_value(*o) : std::string("none");
}
template <class U>
std::string debug_value(const std::vector<U>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) {
            out += ", ";
        }
        out += debug_value(items[i]);
    }
    return out + "]";
}

// "Name { a: 1, b: "x" }" from (name, value) pairs already rendered.
inline std::string debug_struct(
    std::string_view name, std::initializer_list<std::pair<std::string_view, std::string>> fields) {
    std::string out(name);
    out += " {";
    bool first = true;
    for (const auto& [k, v] : fields) {
        out += first ? " " : ", ";
        first = false;
        out += k;
        out += ": ";
        out += v;
    }
    return out + " }";
}

} // namespace tolvex::units::detail
