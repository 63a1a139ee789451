#pragma once

// Per-member tolerant readers for records that travel between versions of
// Tolvex (unit records, failure records, unit events). A newer writer may put
// a value into a member that this version cannot read (a new enum variant, a
// reshaped nested value); rather than failing the whole record, the member
// falls back:
//
//   tolerant_field<T>    an undecodable value becomes WireFallback<T>::wire_fallback()
//   tolerant_option<T>   null or an undecodable value becomes std::nullopt
//   tolerant_vec<T>      undecodable entries are dropped, the rest kept in order;
//                        a member that is not an array still fails the record
//                        ("invalid type: null, expected a sequence")
//
// They are function objects with the shape of json::read<T>, so a record's
// field table takes them directly:
//
//   .required("scope", &Unit::scope, persistence::tolerant_field<Scope>)
//   .defaulted("last_failure", &Unit::last_failure, persistence::tolerant_option<UnitFailure>)
//   .required("signals", &Degraded::signals, persistence::tolerant_vec<DegradationSignal>)
//
// Nothing is logged or counted when a value is replaced or dropped. The
// element type is decoded with json::read<T> (its decode_json hook); the
// *_with forms take a reader of your own instead.
//
// Values handed to these readers are already parsed, so "malformed JSON in
// the member" cannot happen here: a record read from text fails at the parse
// of the whole text, before any member reader runs.

#include "core/base/json.hpp"
#include "core/base/result.hpp"

#include <concepts>
#include <optional>
#include <utility>
#include <vector>

namespace tolvex::persistence {

// The value that stands for one of T that this version cannot read. The
// owner of each type read through tolerant_field specialises it beside the
// type:
//
//   template <>
//   struct tolvex::persistence::WireFallback<units::Scope> {
//       static units::Scope wire_fallback() { return units::Scope::Unknown; }
//   };
//
// wire_fallback() builds a fresh value on every call.
template <class T>
struct WireFallback;

template <class T>
concept HasWireFallback = requires {
    { WireFallback<T>::wire_fallback() } -> std::convertible_to<T>;
};

template <class T>
T wire_fallback() {
    return WireFallback<T>::wire_fallback();
}

// tolerant_field_with(reader): the decoded value, or the fallback of the
// reader's value type when the reader fails. Never fails.
template <class R>
    requires HasWireFallback<json::read_value_t<R>>
auto tolerant_field_with(R reader) {
    using T = json::read_value_t<R>;
    return [reader = std::move(reader)](const json::Value& value) -> Result<T, json::DecodeError> {
        auto r = reader(value);
        if (r) {
            return std::move(*r);
        }
        return WireFallback<T>::wire_fallback();
    };
}

// tolerant_option_with(reader): null -> none; a value the reader refuses ->
// none. Never fails.
template <class R>
auto tolerant_option_with(R reader) {
    using T = json::read_value_t<R>;
    return [reader = std::move(reader)](const json::Value& value)
               -> Result<std::optional<T>, json::DecodeError> {
        if (value.is_null()) {
            return std::optional<T>();
        }
        auto r = reader(value);
        if (!r) {
            return std::optional<T>();
        }
        return std::optional<T>(std::move(*r));
    };
}

// tolerant_vec_with(reader): the entries the reader accepts, in order.
// Fails only when the value is not an array (expected "a sequence", as the
// strict list reader says).
template <class R>
auto tolerant_vec_with(R reader) {
    using T = json::read_value_t<R>;
    return [reader = std::move(reader)](const json::Value& value)
               -> Result<std::vector<T>, json::DecodeError> {
        if (!value.is_array()) {
            return Err(json::DecodeError::invalid_type(value, "a sequence"));
        }
        std::vector<T> out;
        out.reserve(value.size());
        for (const auto& item : value) {
            auto r = reader(item);
            if (r) {
                out.push_back(std::move(*r));
            }
        }
        return out;
    };
}

template <class T>
struct TolerantField {
    Result<T, json::DecodeError> operator()(const json::Value& value) const
        requires HasWireFallback<T>
    {
        auto r = json::read<T>(value);
        if (r) {
            return std::move(*r);
        }
        return WireFallback<T>::wire_fallback();
    }
};

template <class T>
struct TolerantOption {
    Result<std::optional<T>, json::DecodeError> operator()(const json::Value& value) const {
        return tolerant_option_with(json::Reader<T>{})(value);
    }
};

template <class T>
struct TolerantVec {
    Result<std::vector<T>, json::DecodeError> operator()(const json::Value& value) const {
        return tolerant_vec_with(json::Reader<T>{})(value);
    }
};

template <class T>
inline constexpr TolerantField<T> tolerant_field{};

template <class T>
inline constexpr TolerantOption<T> tolerant_option{};

template <class T>
inline constexpr TolerantVec<T> tolerant_vec{};

} // namespace tolvex::persistence
