#pragma once

// The strict JSON layer: every record of the system (documents on disk, RPC
// lines, events, ledger lines) is parsed, read and written through it.
//
// Parsing
//   parse(text) -> Result<Value, ParseError>. Strict JSON, one value, only
//   white space after it, at most kMaxDepth nested arrays/objects. A repeated
//   key keeps its last value, unless the caller asks for Duplicates::Reject.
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
#include "core/base/result.hpp"

#include <nlohmann/json.hpp>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace tolvex::json {

// ---------------------------------------------------------------------------
// Parsing

// Arrays and objects may be nested this deep: "[[1]]" has depth 2, a scalar
// alone depth 0. The opening bracket that would make depth 129 is refused
// with "recursion limit exceeded" (the nlohmann DOM copies, compares and
// dumps recursively, so unbounded nesting from a peer would overflow the stack).
inline constexpr std::size_t kMaxDepth = 128;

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

// ---------------------------------------------------------------------------
// Writing

template <class J>
concept JsonType = std::same_as<J, Value> || std::same_as<J, OrderedValue>;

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

// Names a type to the decode_json hook.
template <class T>
struct Tag {};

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
// Records

// What a record does when a field's key is absent (or, in the positional
// form, when the array ends before the field's position).
enum class Presence {
    // Fails: "missing field `{key}`" / "invalid length {n}, expected struct X
    // with N elements".
    Required,
    // The member keeps the value it had before reading (T{}'s default, or
    // what read_into's caller put there). JSON null is given to the reader,
    // which decides (most refuse it).
    Defaulted,
    // An std::optional member: absent or null reads as none.
    Optional,
};

// The field table of one record, read from either form:
//   object      keys matched exactly; unknown keys skipped with their values;
//               a field given under two of its names is "duplicate field
//               `{key}`"; after the object the first absent Required field in
//               declaration order is "missing field `{key}`".
//   array       the values in declaration order, read by the same readers;
//               too short for a Required field: "invalid length {n}, expected
//               struct X with N elements" (N counts every field); longer than
//               the table: "invalid length {n}, expected fewer elements in
//               array" (checked after the elements were read).
//   otherwise   "invalid type: {found}, expected struct X".
// The first failure of a member's reader ends the read with that failure.
//
// Build the table once (a function-local static) and read with it:
//   static const auto record = json::Record<UnitPending>("UnitPending")
//       .required("reason", &UnitPending::reason, read_reason)
//       .required("user_message", &UnitPending::user_message);
//   return record.read(v);
// A member without an explicit reader is read by read<U>.
template <class T>
class Record {
public:
    using FieldReader = std::function<Result<void, DecodeError>(T&, const Value&)>;

    // A plain record: messages name it "struct {name}".
    explicit Record(std::string_view name) : Record("struct " + std::string(name), 0) {}

    // A struct variant of an enum, `qualified` being "Enum::Variant":
    // messages name it "struct variant Enum::Variant".
    static Record struct_variant(std::string_view qualified) {
        return Record("struct variant " + std::string(qualified), 0);
    }

    template <class U, class R = Reader<U>>
    Record& required(std::string_view key, U T::*member, R reader = {}) {
        return field(key, Presence::Required, member_reader(member, std::move(reader)));
    }

    template <class U, class R = Reader<U>>
    Record& defaulted(std::string_view key, U T::*member, R reader = {}) {
        return field(key, Presence::Defaulted, member_reader(member, std::move(reader)));
    }

    // `reader` reads the value inside the option; null never reaches it.
    template <class U, class R = Reader<U>>
    Record& optional(std::string_view key, std::optional<U> T::*member, R reader = {}) {
        return field(key, Presence::Optional, member_reader(member, optional_of(std::move(reader))));
    }

    // A field read by a function of your own, for members that are not a
    // plain data member or that combine several JSON values. For Optional,
    // an absent field leaves `out` alone and null is given to `read`.
    Record& field(std::string_view key, Presence presence, FieldReader read) {
        fields_.push_back(Field{std::string(key), {}, presence, std::move(read)});
        return *this;
    }

    // Another key accepted for the field declared last.
    Record& alias(std::string_view key) {
        fields_.back().aliases.emplace_back(key);
        return *this;
    }

    // "struct X" or "struct variant E::V".
    const std::string& expecting() const { return expecting_; }

    // Reads a fresh T (starting from T{}).
    Result<T, DecodeError> read(const Value& value) const
        requires std::default_initializable<T>
    {
        T out{};
        auto r = read_into(value, out);
        if (!r) {
            return Err(std::move(r).error());
        }
        return out;
    }

    // Reads into `out`, whose members serve as the defaults of absent
    // Defaulted and Optional fields. On failure `out` may be partly written.
    Result<void, DecodeError> read_into(const Value& value, T& out) const {
        if (value.is_object()) {
            return read_object(value, out);
        }
        if (value.is_array()) {
            return read_array(value, out);
        }
        return Err(DecodeError::invalid_type(value, expecting_));
    }

private:
    struct Field {
        std::string key;
        std::vector<std::string> aliases;
        Presence presence;
        FieldReader read;
    };

    Record(std::string expecting, int) : expecting_(std::move(expecting)) {}

    template <class U, class R>
    static FieldReader member_reader(U T::*member, R reader) {
        return [member, reader = std::move(reader)](T& out, const Value& v) -> Result<void, DecodeError> {
            auto r = reader(v);
            if (!r) {
                return Err(std::move(r).error());
            }
            out.*member = std::move(*r);
            return {};
        };
    }

    const Field* find(const std::string& key, std::size_t& index) const {
        for (std::size_t i = 0; i < fields_.size(); ++i) {
            const Field& f = fields_[i];
            if (f.key == key) {
                index = i;
                return &f;
            }
            for (const auto& a : f.aliases) {
                if (a == key) {
                    index = i;
                    return &f;
                }
            }
        }
        return nullptr;
    }

    Result<void, DecodeError> read_object(const Value& value, T& out) const {
        std::vector<bool> seen(fields_.size(), false);
        for (auto it = value.begin(); it != value.end(); ++it) {
            std::size_t index = 0;
            const Field* f = find(it.key(), index);
            if (f == nullptr) {
                continue;
            }
            if (seen[index]) {
                return Err(DecodeError::duplicate_field(f->key));
            }
            seen[index] = true;
            auto r = f->read(out, it.value());
            if (!r) {
                return r;
            }
        }
        for (std::size_t i = 0; i < fields_.size(); ++i) {
            if (!seen[i] && fields_[i].presence == Presence::Required) {
                return Err(DecodeError::missing_field(fields_[i].key));
            }
        }
        return {};
    }

    Result<void, DecodeError> read_array(const Value& value, T& out) const {
        const std::size_t n = value.size();
        for (std::size_t i = 0; i < fields_.size(); ++i) {
            if (i < n) {
                auto r = fields_[i].read(out, value[i]);
                if (!r) {
                    return r;
                }
            } else if (fields_[i].presence == Presence::Required) {
                return Err(DecodeError::invalid_length(
                    n, expecting_ + " with " + std::to_string(fields_.size()) +
                           (fields_.size() == 1 ? " element" : " elements")));
            }
        }
        if (n > fields_.size()) {
            return Err(DecodeError::invalid_length(n, "fewer elements in array"));
        }
        return {};
    }

    std::string expecting_;
    std::vector<Field> fields_;
};

// ---------------------------------------------------------------------------
// Enumerations
//
// Each table lists the variants in declaration order (the order of the
// unknown-variant message). A variant without data is registered with the
// value it reads as; a variant with data with the reader of its payload.
// Names are compared exactly. A name not in the table fails with
// "unknown variant `{name}`, expected one of ...", unless `other` was given:
// then it reads as that value (tolerance for variants of newer versions is
// decided per enum by its owner).

namespace detail {

enum class VariantShape { Unit, Newtype, Struct, Tuple };

template <class T>
class VariantTable {
public:
    using PayloadReader = std::function<Result<T, DecodeError>(const Value&)>;
    // Called with the unknown name and the payload (nullptr when none was given).
    using OtherReader = std::function<Result<T, DecodeError>(std::string_view, const Value*)>;

    struct Entry {
        VariantShape shape;
        std::optional<T> value;
        PayloadReader read;
    };

    void add(std::string_view name, VariantShape shape, std::optional<T> value, PayloadReader read) {
        names_.emplace_back(name);
        entries_.push_back(Entry{shape, std::move(value), std::move(read)});
    }

    void set_other(OtherReader other) { other_ = std::move(other); }

    const Entry* find(std::string_view name) const {
        for (std::size_t i = 0; i < names_.size(); ++i) {
            if (names_[i] == name) {
                return &entries_[i];
            }
        }
        return nullptr;
    }

    // An unknown name: the `other` catch or the unknown-variant error.
    Result<T, DecodeError> unknown(std::string_view name, const Value* payload) const {
        if (other_) {
            return other_(name, payload);
        }
        return Err(DecodeError::unknown_variant(name, names_));
    }

    const std::vector<std::string>& names() const { return names_; }

private:
    std::vector<std::string> names_;
    std::vector<Entry> entries_;
    OtherReader other_;
};

// A variant named as a string, or as a one-key object whose value is null
// ({"Name": null}); expected "string or map".
Result<std::string_view, DecodeError> external_identifier(const Value& tag);

} // namespace detail

// Externally tagged: a variant without data as its name in a JSON string
// ("Idle"), a variant with data as an object with one key, the name
// ({"Pending": {...}}). Also accepted: {"Idle": null} for a variant without
// data. Failures:
//   neither string nor object    invalid type: {found}, expected string or map
//   object of other than one key invalid value: map, expected map with a single key
//   {"Idle": 5}                  invalid type: integer `5`, expected unit
//   "Pending" (data variant)     invalid type: unit variant, expected newtype variant
//                                (struct variant / tuple variant by its shape)
template <class T>
class ExternalEnum {
public:
    using PayloadReader = typename detail::VariantTable<T>::PayloadReader;
    using OtherReader = typename detail::VariantTable<T>::OtherReader;

    ExternalEnum& unit(std::string_view name, T value) {
        table_.add(name, detail::VariantShape::Unit, std::move(value), nullptr);
        return *this;
    }
    // A variant holding one value (a record, a list, a scalar).
    ExternalEnum& newtype(std::string_view name, PayloadReader read) {
        table_.add(name, detail::VariantShape::Newtype, std::nullopt, std::move(read));
        return *this;
    }
    // A variant with named fields (read its payload with
    // Record<...>::struct_variant("Enum::Variant")).
    ExternalEnum& struct_variant(std::string_view name, PayloadReader read) {
        table_.add(name, detail::VariantShape::Struct, std::nullopt, std::move(read));
        return *this;
    }
    // A variant with positional fields.
    ExternalEnum& tuple_variant(std::string_view name, PayloadReader read) {
        table_.add(name, detail::VariantShape::Tuple, std::nullopt, std::move(read));
        return *this;
    }
    // Names not in the table read as `value`, whatever their payload.
    ExternalEnum& other(T value) {
        table_.set_other([value = std::move(value)](std::string_view, const Value*)
                             -> Result<T, DecodeError> { return value; });
        return *this;
    }
    // Names not in the table are given to `read` (payload nullptr for a bare name).
    ExternalEnum& other(OtherReader read) {
        table_.set_other(std::move(read));
        return *this;
    }

    Result<T, DecodeError> read(const Value& value) const {
        if (value.is_string()) {
            return read_named(value.get_ref<const Value::string_t&>(), nullptr);
        }
        if (value.is_object()) {
            if (value.size() != 1) {
                return Err(DecodeError::invalid_value(Unexpected::map(), "map with a single key"));
            }
            auto it = value.begin();
            return read_named(it.key(), &it.value());
        }
        return Err(DecodeError::invalid_type(value, "string or map"));
    }

    const std::vector<std::string>& names() const { return table_.names(); }

private:
    Result<T, DecodeError> read_named(std::string_view name, const Value* payload) const {
        const auto* entry = table_.find(name);
        if (entry == nullptr) {
            return table_.unknown(name, payload);
        }
        switch (entry->shape) {
        case detail::VariantShape::Unit:
            if (payload != nullptr && !payload->is_null()) {
                return Err(DecodeError::invalid_type(*payload, "unit"));
            }
            return *entry->value;
        case detail::VariantShape::Newtype:
        case detail::VariantShape::Struct:
        case detail::VariantShape::Tuple:
            break;
        }
        if (payload == nullptr) {
            const char* what = entry->shape == detail::VariantShape::Newtype ? "newtype variant"
                               : entry->shape == detail::VariantShape::Struct ? "struct variant"
                                                                              : "tuple variant";
            return Err(DecodeError::invalid_type(Unexpected::unit_variant(), what));
        }
        return entry->read(*payload);
    }

    detail::VariantTable<T> table_;
};

// Internally tagged: the variant's name under a tag key beside its fields,
// {"type": "LifecycleChanged", "prev": ..., "next": ...}. A variant's reader
// gets the whole object (tag included: a Record skips it as an unknown key).
// The positional form is an array holding the name first and then the
// variant's values; the reader then gets an array of those values. Failures:
//   neither object nor array   invalid type: {found}, expected internally tagged enum E
//   no tag key                 missing field `type`
//   empty array                invalid length 0, expected internally tagged enum E
//   tag not a string           invalid type: {found}, expected variant identifier
template <class T>
class InternalEnum {
public:
    using PayloadReader = typename detail::VariantTable<T>::PayloadReader;
    using OtherReader = typename detail::VariantTable<T>::OtherReader;

    explicit InternalEnum(std::string_view enum_name, std::string_view tag_key = "type")
        : expecting_("internally tagged enum " + std::string(enum_name)), tag_key_(tag_key) {}

    // A variant without fields: other keys (array elements) are ignored.
    InternalEnum& unit(std::string_view name, T value) {
        table_.add(name, detail::VariantShape::Unit, std::move(value), nullptr);
        return *this;
    }
    InternalEnum& variant(std::string_view name, PayloadReader read) {
        table_.add(name, detail::VariantShape::Struct, std::nullopt, std::move(read));
        return *this;
    }
    // Names not in the table read as `value`.
    InternalEnum& other(T value) {
        table_.set_other([value = std::move(value)](std::string_view, const Value*)
                             -> Result<T, DecodeError> { return value; });
        return *this;
    }
    // Names not in the table are given to `read` with the object (or the
    // array of the values after the name).
    InternalEnum& other(OtherReader read) {
        table_.set_other(std::move(read));
        return *this;
    }

    Result<T, DecodeError> read(const Value& value) const {
        if (value.is_object()) {
            auto tag = value.find(tag_key_);
            if (tag == value.end()) {
                return Err(DecodeError::missing_field(tag_key_));
            }
            auto name = identifier(*tag);
            if (!name) {
                return Err(std::move(name).error());
            }
            return read_named(*name, value);
        }
        if (value.is_array()) {
            if (value.empty()) {
                return Err(DecodeError::invalid_length(0, expecting_));
            }
            auto name = identifier(value[0]);
            if (!name) {
                return Err(std::move(name).error());
            }
            Value rest = Value::array();
            for (std::size_t i = 1; i < value.size(); ++i) {
                rest.push_back(value[i]);
            }
            return read_named(*name, rest);
        }
        return Err(DecodeError::invalid_type(value, expecting_));
    }

    const std::vector<std::string>& names() const { return table_.names(); }

private:
    static Result<std::string_view, DecodeError> identifier(const Value& tag) {
        if (!tag.is_string()) {
            return Err(DecodeError::invalid_type(tag, "variant identifier"));
        }
        return std::string_view(tag.get_ref<const Value::string_t&>());
    }

    Result<T, DecodeError> read_named(std::string_view name, const Value& content) const {
        const auto* entry = table_.find(name);
        if (entry == nullptr) {
            return table_.unknown(name, &content);
        }
        if (entry->shape == detail::VariantShape::Unit) {
            return *entry->value;
        }
        return entry->read(content);
    }

    std::string expecting_;
    std::string tag_key_;
    detail::VariantTable<T> table_;
};

// Adjacently tagged: {"kind": "service", "data": {...}}; the keys may come in
// either order, other keys are ignored. The tag is a string (or a one-key
// object with a null value, {"service": null}). The positional form is the
// two-element array [tag, payload]. Failures:
//   neither object nor array   invalid type: {found}, expected adjacently tagged enum E
//   no tag / no payload        missing field `kind` / missing field `data`
//                              (a variant without data may leave the payload
//                              out; when present it must be null)
//   tag of another JSON type   invalid type: {found}, expected string or map
//   array of 0 or 1 elements   invalid length {n}, expected adjacently tagged enum E
//   array of more than 2       invalid length {n}, expected fewer elements in array
template <class T>
class AdjacentEnum {
public:
    using PayloadReader = typename detail::VariantTable<T>::PayloadReader;
    using OtherReader = typename detail::VariantTable<T>::OtherReader;

    explicit AdjacentEnum(std::string_view enum_name, std::string_view tag_key = "kind",
                          std::string_view content_key = "data")
        : expecting_("adjacently tagged enum " + std::string(enum_name)), tag_key_(tag_key),
          content_key_(content_key) {}

    AdjacentEnum& unit(std::string_view name, T value) {
        table_.add(name, detail::VariantShape::Unit, std::move(value), nullptr);
        return *this;
    }
    // `read` gets the payload.
    AdjacentEnum& variant(std::string_view name, PayloadReader read) {
        table_.add(name, detail::VariantShape::Struct, std::nullopt, std::move(read));
        return *this;
    }
    // Names not in the table read as `value`.
    AdjacentEnum& other(T value) {
        table_.set_other([value = std::move(value)](std::string_view, const Value*)
                             -> Result<T, DecodeError> { return value; });
        return *this;
    }
    // Names not in the table are given to `read` with the payload (nullptr
    // when absent).
    AdjacentEnum& other(OtherReader read) {
        table_.set_other(std::move(read));
        return *this;
    }

    Result<T, DecodeError> read(const Value& value) const {
        if (value.is_object()) {
            auto tag = value.find(tag_key_);
            auto content = value.find(content_key_);
            if (tag == value.end()) {
                return Err(DecodeError::missing_field(tag_key_));
            }
            auto name = detail::external_identifier(*tag);
            if (!name) {
                return Err(std::move(name).error());
            }
            return read_named(*name, content == value.end() ? nullptr : &*content);
        }
        if (value.is_array()) {
            if (value.empty()) {
                return Err(DecodeError::invalid_length(0, expecting_));
            }
            auto name = detail::external_identifier(value[0]);
            if (!name) {
                return Err(std::move(name).error());
            }
            if (value.size() < 2) {
                return Err(DecodeError::invalid_length(value.size(), expecting_));
            }
            auto r = read_named(*name, &value[1]);
            if (r && value.size() > 2) {
                return Err(DecodeError::invalid_length(value.size(), "fewer elements in array"));
            }
            return r;
        }
        return Err(DecodeError::invalid_type(value, expecting_));
    }

    const std::vector<std::string>& names() const { return table_.names(); }

private:
    Result<T, DecodeError> read_named(std::string_view name, const Value* content) const {
        const auto* entry = table_.find(name);
        if (entry == nullptr) {
            return table_.unknown(name, content);
        }
        if (entry->shape == detail::VariantShape::Unit) {
            if (content != nullptr && !content->is_null()) {
                return Err(DecodeError::invalid_type(*content, "unit"));
            }
            return *entry->value;
        }
        if (content == nullptr) {
            return Err(DecodeError::missing_field(content_key_));
        }
        return entry->read(*content);
    }

    std::string expecting_;
    std::string tag_key_;
    std::string content_key_;
    detail::VariantTable<T> table_;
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
    } else if constexpr (std::same_as<T, bool> || std::integral<T> || std::floating_point<T> ||
                         std::convertible_to<const T&, std::string_view>) {
        if constexpr (std::convertible_to<const T&, std::string_view> && !std::same_as<T, bool>) {
            return J(std::string(std::string_view(x)));
        } else {
            return J(x);
        }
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
