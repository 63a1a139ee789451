#pragma once

// The strict JSON layer: every record of the system (documents on disk, RPC
// lines, events, ledger lines) is parsed, read and written through it.
//
// Parsing
//   parse(text) -> Result<Value, ParseError>. Strict JSON, one value, only
//   white space after it, at most kMaxDepth nested arrays/objects. A repeated
//   key keeps its last value, unless the caller asks for Duplicates::Reject;
//   parse_noting_repeats keeps the last value and says where keys repeated.
//
// Reading (decoders take `const Value&`, never throw, never narrow)
//   read<T>(value)                 bool, std::string, u8..u64, i8..i64, double,
//                                  std::optional, std::vector, std::map<string,_>,
//                                  Value, and any type with a decode_json hook.
//   vec_of / optional_of / map_of  the same containers with a reader of your own.
//   Record<T>                      a struct from an object or its positional
//                                  array form, described once by a field table.
//   ExternalEnum / InternalEnum / AdjacentEnum
//                                  the three enum encodings, with the
//                                  unknown-variant message or an `other` catch.
//                                  (These four live in json_record.hpp, which
//                                  this header includes.)
//
//   A type becomes readable by read<T> (and so usable as a Record member, in
//   vectors, options and maps) through a hook found by argument-dependent
//   lookup, declared in the type's namespace:
//
//     Result<UnitPending, json::DecodeError> decode_json(const json::Value& v,
//                                                        json::Tag<UnitPending>);
//
//     Result<UnitPending, json::DecodeError> decode_json(const json::Value& v,
//                                                        json::Tag<UnitPending>) {
//         static const auto record = json::Record<UnitPending>("UnitPending")
//             .required("reason", &UnitPending::reason, read_reason_tolerantly)
//             .required("user_message", &UnitPending::user_message)
//             .required("remediations", &UnitPending::remediations);
//         return record.read(v);
//     }
//
// Writing
//   Encoders are written once, as a template over the JSON type, and found by
//   argument-dependent lookup:
//
//     template <json::JsonType J>
//     J to_json(const UnitPending& p) {
//         J out = J::object();
//         out["reason"] = json::write<J>(p.reason);
//         out["user_message"] = p.user_message;
//         out["remediations"] = json::write<J>(p.remediations);
//         return out;
//     }
//
//   to_json<OrderedValue>(p) keeps declaration order (documents written field
//   by field); to_json<Value>(p) has sorted keys (events, RPC replies).
//   to_pretty / to_compact turn either into text: two-space layout without a
//   trailing newline, or no white space at all; invalid UTF-8 in strings is
//   replaced by U+FFFD, never refused. Doubles keep a decimal point (14.0).
//
// No exception of the JSON library leaves this layer.

#include "core/base/json_error.hpp"
#include "core/base/json_fwd.hpp"
#include "core/base/result.hpp"

#include "core/base/json_instances.hpp"

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace tolvex::json {

// ---------------------------------------------------------------------------
// Parsing

// Arrays and objects may be nested this deep: "[[1]]" has depth 2, a scalar
// alone depth 0. The opening bracket that would make depth 257 is refused
// with "recursion limit exceeded" (the nlohmann DOM copies, compares and
// dumps recursively, so unbounded nesting from a peer would overflow the stack).
// The deepest texts the system itself exchanges carry a Worker's values as
// its sidecar writes them, three JSON levels for each level of the value
// (sidecar/marshal.hpp), inside an answer and then a reply line.
inline constexpr std::size_t kMaxDepth = 256;

enum class Duplicates {
    // A key repeated in one object keeps its last value (generic values: RPC
    // lines, events, documents).
    LastWins,
    // A key repeated in any object of the text fails the parse with
    // ParseError::Kind::DuplicateKey, message "duplicate field `{key}`". For
    // texts whose objects are all records (config.json, failure-ledger lines):
    // DecodeError::from_parse_error turns it into the reader message.
    Reject,
};

struct ParseOptions {
    Duplicates duplicates = Duplicates::LastWins;
};

// Parses `text` as exactly one JSON value (RFC 8259: no comments, no byte-order
// mark, no trailing commas, strings of valid UTF-8 only; only the four JSON
// white-space characters may follow the value). Numbers: non-negative
// integers up to 2^64-1 are unsigned, negative ones down to -2^63 signed,
// anything else a double; a number too large for a double is refused.
Result<Value, ParseError> parse(std::string_view text, ParseOptions options = {});

// The keys a text gave more than once, object by object, as parse_noting_repeats
// found them. An object is known by its place in the value that parse returned,
// so that value must stay unchanged while this is asked (moving it is fine; a
// copy is another value). Repeats inside a value that a later repeat of its own
// key replaced are forgotten with it: only the surviving objects are named.
class RepeatedKeys {
public:
    // Whether `object` had `key` more than once (the last value is the one kept).
    bool contains(const Value& object, std::string_view key) const;
    // The keys `object` had more than once, in the order of their first repeat;
    // empty for an object without repeats and for anything not an object.
    std::span<const std::string> of(const Value& object) const;
    bool empty() const { return by_object_.empty(); }

private:
    friend class RepeatedKeysNoter;
    std::unordered_map<const void*, std::vector<std::string>> by_object_;
};

struct NotedValue {
    Value value;
    RepeatedKeys repeated;
};

// parse(text) with repeated keys keeping their last value, each repeat noted:
// for documents whose objects are partly records (a repeated field is an
// error there) and partly maps of free names (the later entry wins).
Result<NotedValue, ParseError> parse_noting_repeats(std::string_view text);

// ---------------------------------------------------------------------------
// Writing

// Two-space indentation, "key": value, "{}"/"[]" for empty containers, no
// trailing newline. Non-ASCII text is written as UTF-8; invalid UTF-8 bytes
// are replaced by U+FFFD.
std::string to_pretty(const Value& value);
std::string to_pretty(const OrderedValue& value);
// No white space between tokens; otherwise as to_pretty.
std::string to_compact(const Value& value);
std::string to_compact(const OrderedValue& value);

// The same value with every object's keys in ascending byte order (for a
// record first written in declaration order that travels as a generic value).
Value to_sorted(const OrderedValue& value);

// write<J>(x): x as a JSON value of type J.
//   bool, strings, integers, double -> the scalar (a double always keeps its
//   decimal point when written); std::optional -> null when empty;
//   std::vector -> array; std::map<std::string, _> -> object; Value and
//   OrderedValue -> converted; any other type -> to_json<J>(x), found by
//   argument-dependent lookup in the type's namespace.
template <JsonType J, class T>
J write(const T& x);

// An externally tagged variant with data: {"Name": payload}.
template <JsonType J>
J external_variant(std::string_view name, J payload) {
    J out = J::object();
    out[std::string(name)] = std::move(payload);
    return out;
}

// ---------------------------------------------------------------------------
// Scalar readers. Each fails with "invalid type: {found}, expected {what}"
// when the JSON type is wrong; integers out of range fail with
// "invalid value: integer `{n}`, expected {what}".

// expected "a boolean"
Result<bool, DecodeError> read_bool(const Value& value);
// expected "a string"
Result<std::string, DecodeError> read_string(const Value& value);
// Any JSON number (integers are converted); expected "f64".
Result<double, DecodeError> read_f64(const Value& value);
// JSON null only; expected "unit".
Result<std::monostate, DecodeError> read_unit(const Value& value);

// The name of an integer type in reader messages: "u16", "i64", ...
template <std::integral I>
    requires(!std::same_as<I, bool>)
constexpr std::string_view integer_name() {
    constexpr bool s = std::is_signed_v<I>;
    switch (sizeof(I)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
    }
}

// An integer of exactly the range of I. A float is refused even when it is
// integral ("invalid type: floating point `8787.0`, expected u16"); so is any
// value outside the range, negative values for unsigned types included
// ("invalid value: integer `-1`, expected u64").
template <std::integral I>
    requires(!std::same_as<I, bool>)
Result<I, DecodeError> read_integer(const Value& value) {
    constexpr std::string_view name = integer_name<I>();
    if (value.is_number_unsigned()) {
        const auto n = value.get_ref<const Value::number_unsigned_t&>();
        if (n > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
            return Err(DecodeError::invalid_value(Unexpected::unsigned_integer(n), name));
        }
        return static_cast<I>(n);
    }
    if (value.is_number_integer()) {
        const auto n = value.get_ref<const Value::number_integer_t&>();
        if (std::cmp_less(n, std::numeric_limits<I>::min()) ||
            std::cmp_greater(n, std::numeric_limits<I>::max())) {
            return Err(DecodeError::invalid_value(
                n < 0 ? Unexpected::signed_integer(n)
                      : Unexpected::unsigned_integer(static_cast<std::uint64_t>(n)),
                name));
        }
        return static_cast<I>(n);
    }
    return Err(DecodeError::invalid_type(value, name));
}

// ---------------------------------------------------------------------------
// read<T>: the reader of a type, as a function object (so it can be passed to
// Record fields and combinators): `TRY(json::read<std::uint16_t>(v))`.

template <class T>
struct Reader {
    Result<T, DecodeError> operator()(const Value& value) const {
        return decode_json(value, Tag<T>{});
    }
};

template <class T>
inline constexpr Reader<T> read{};

template <>
struct Reader<bool> {
    Result<bool, DecodeError> operator()(const Value& value) const { return read_bool(value); }
};

template <>
struct Reader<std::string> {
    Result<std::string, DecodeError> operator()(const Value& value) const {
        return read_string(value);
    }
};

template <>
struct Reader<double> {
    Result<double, DecodeError> operator()(const Value& value) const { return read_f64(value); }
};

template <>
struct Reader<std::monostate> {
    Result<std::monostate, DecodeError> operator()(const Value& value) const {
        return read_unit(value);
    }
};

// Any JSON value, copied.
template <>
struct Reader<Value> {
    Result<Value, DecodeError> operator()(const Value& value) const { return value; }
};

template <class I>
    requires(std::integral<I> && !std::same_as<I, bool>)
struct Reader<I> {
    Result<I, DecodeError> operator()(const Value& value) const { return read_integer<I>(value); }
};

// The value type a reader yields: R is callable as R(const Value&) and
// returns Result<X, DecodeError>.
template <class R>
using read_value_t = typename std::invoke_result_t<const R&, const Value&>::value_type;

// null -> none; anything else read by `inner`.
template <class R>
auto optional_of(R inner) {
    using X = read_value_t<R>;
    return [inner = std::move(inner)](const Value& value) -> Result<std::optional<X>, DecodeError> {
        if (value.is_null()) {
            return std::optional<X>();
        }
        auto r = inner(value);
        if (!r) {
            return Err(std::move(r).error());
        }
        return std::optional<X>(std::move(*r));
    };
}

// A JSON array, every element read by `element`; the first element that
// fails fails the whole list. Anything else: expected "a sequence".
template <class R>
auto vec_of(R element) {
    using X = read_value_t<R>;
    return [element = std::move(element)](const Value& value) -> Result<std::vector<X>, DecodeError> {
        if (!value.is_array()) {
            return Err(DecodeError::invalid_type(value, "a sequence"));
        }
        std::vector<X> out;
        out.reserve(value.size());
        for (const auto& item : value) {
            auto r = element(item);
            if (!r) {
                return Err(std::move(r).error());
            }
            out.push_back(std::move(*r));
        }
        return out;
    };
}

// A JSON object, every member's value read by `element`, keyed by the member
// name. Anything else: expected "a map".
template <class R>
auto map_of(R element) {
    using X = read_value_t<R>;
    return [element = std::move(element)](const Value& value)
               -> Result<std::map<std::string, X>, DecodeError> {
        if (!value.is_object()) {
            return Err(DecodeError::invalid_type(value, "a map"));
        }
        std::map<std::string, X> out;
        for (auto it = value.begin(); it != value.end(); ++it) {
            auto r = element(it.value());
            if (!r) {
                return Err(std::move(r).error());
            }
            out.emplace(it.key(), std::move(*r));
        }
        return out;
    };
}

// The same with keys of another type: `key` is called as
// key(std::string_view) -> Result<K, DecodeError> (a UUID text, say).
template <class KR, class R>
auto map_of(KR key, R element) {
    using K = typename std::invoke_result_t<const KR&, std::string_view>::value_type;
    using X = read_value_t<R>;
    return [key = std::move(key), element = std::move(element)](const Value& value)
               -> Result<std::map<K, X>, DecodeError> {
        if (!value.is_object()) {
            return Err(DecodeError::invalid_type(value, "a map"));
        }
        std::map<K, X> out;
        for (auto it = value.begin(); it != value.end(); ++it) {
            auto k = key(std::string_view(it.key()));
            if (!k) {
                return Err(std::move(k).error());
            }
            auto r = element(it.value());
            if (!r) {
                return Err(std::move(r).error());
            }
            out.insert_or_assign(std::move(*k), std::move(*r));
        }
        return out;
    };
}

template <class U>
struct Reader<std::optional<U>> {
    Result<std::optional<U>, DecodeError> operator()(const Value& value) const {
        return optional_of(Reader<U>{})(value);
    }
};

template <class U>
struct Reader<std::vector<U>> {
    Result<std::vector<U>, DecodeError> operator()(const Value& value) const {
        return vec_of(Reader<U>{})(value);
    }
};

template <class U>
struct Reader<std::map<std::string, U>> {
    Result<std::map<std::string, U>, DecodeError> operator()(const Value& value) const {
        return map_of(Reader<U>{})(value);
    }
};

// ---------------------------------------------------------------------------
// write<J> (declared above)

namespace detail {
template <class T>
struct is_std_optional : std::false_type {};
template <class U>
struct is_std_optional<std::optional<U>> : std::true_type {};
template <class T>
struct is_std_vector : std::false_type {};
template <class U, class A>
struct is_std_vector<std::vector<U, A>> : std::true_type {};
template <class T>
struct is_string_map : std::false_type {};
template <class U, class C, class A>
struct is_string_map<std::map<std::string, U, C, A>> : std::true_type {};
} // namespace detail

template <JsonType J, class T>
J write(const T& x) {
    if constexpr (std::same_as<T, J>) {
        return x;
    } else if constexpr (std::same_as<T, Value> || std::same_as<T, OrderedValue>) {
        return J(x);
    } else if constexpr (std::convertible_to<const T&, std::string_view>) {
        return J(std::string(std::string_view(x)));
    } else if constexpr (std::integral<T> || std::floating_point<T>) {
        return J(x); // bool included
    } else if constexpr (detail::is_std_optional<T>::value) {
        return x ? write<J>(*x) : J(nullptr);
    } else if constexpr (detail::is_std_vector<T>::value) {
        J out = J::array();
        for (const auto& item : x) {
            out.push_back(write<J>(item));
        }
        return out;
    } else if constexpr (detail::is_string_map<T>::value) {
        J out = J::object();
        for (const auto& [k, v] : x) {
            out[k] = write<J>(v);
        }
        return out;
    } else {
        return to_json<J>(x);
    }
}

} // namespace tolvex::json

// Record<T>, ExternalEnum<T>, InternalEnum<T>, AdjacentEnum<T>.
#include "core/base/json_record.hpp"
