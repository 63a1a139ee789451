#pragma once

// Record and enum readers of the strict JSON layer (part of json.hpp, which
// includes this header; kept apart for size). See json.hpp for the overview.

#include "core/base/json.hpp"

#include <cassert>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvex::json {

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
//               Defaulted and Optional fields past the end are treated as
//               absent keys (see require_all_elements); too short for a
//               Required field: "invalid length {n}, expected struct X with N
//               elements" (N counts every field); longer than the table:
//               "invalid length {n}, expected fewer elements in array"
//               (checked after the elements were read).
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
    explicit Record(std::string_view name) : Record(std::string("struct ").append(name), 0) {}

    // A struct variant of an enum, `qualified` being "Enum::Variant":
    // messages name it "struct variant Enum::Variant".
    static Record struct_variant(std::string_view qualified) {
        return Record(std::string("struct variant ").append(qualified), 0);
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
        assert(!fields_.empty() && "alias() names another key of the field declared before it");
        fields_.back().aliases.emplace_back(key);
        return *this;
    }

    // In the positional form every field needs its element, Defaulted and
    // Optional ones included: an array shorter than the table fails with the
    // invalid-length error (for records whose positional form has a fixed
    // length even though their object form may leave keys out).
    Record& require_all_elements() {
        all_elements_required_ = true;
        return *this;
    }

    // "struct X" or "struct variant E::V".
    const std::string& expecting() const { return expecting_; }

    // The fields' keys in declaration order (their aliases left out).
    std::vector<std::string_view> keys() const {
        std::vector<std::string_view> out;
        out.reserve(fields_.size());
        for (const Field& f : fields_) {
            out.emplace_back(f.key);
        }
        return out;
    }

    // Whether `key` names one of the fields (or one of their aliases).
    bool reads(std::string_view key) const {
        std::size_t index = 0;
        return find(key, index) != nullptr;
    }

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

    const Field* find(std::string_view key, std::size_t& index) const {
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
            } else if (all_elements_required_ || fields_[i].presence == Presence::Required) {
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
    bool all_elements_required_ = false;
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

} // namespace tolvex::json
