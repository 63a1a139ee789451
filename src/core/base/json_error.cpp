#include "core/base/json_error.hpp"

#include "core/base/text.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <fmt/format.h>

namespace tolvex::json {

Unexpected Unexpected::of(const Value& value) {
    switch (value.type()) {
    case Value::value_t::null:
        return null();
    case Value::value_t::boolean:
        return boolean(value.get_ref<const Value::boolean_t&>());
    case Value::value_t::number_integer:
        return signed_integer(value.get_ref<const Value::number_integer_t&>());
    case Value::value_t::number_unsigned:
        return unsigned_integer(value.get_ref<const Value::number_unsigned_t&>());
    case Value::value_t::number_float:
        return floating(value.get_ref<const Value::number_float_t&>());
    case Value::value_t::string:
        return string(value.get_ref<const Value::string_t&>());
    case Value::value_t::array:
        return sequence();
    case Value::value_t::object:
        return map();
    case Value::value_t::binary:
        return Unexpected("byte array");
    case Value::value_t::discarded:
        break;
    }
    return Unexpected("discarded value");
}

Unexpected Unexpected::null() { return Unexpected("null"); }

Unexpected Unexpected::boolean(bool value) {
    return Unexpected(value ? "boolean `true`" : "boolean `false`");
}

Unexpected Unexpected::unsigned_integer(std::uint64_t value) {
    return Unexpected(fmt::format("integer `{}`", value));
}

Unexpected Unexpected::signed_integer(std::int64_t value) {
    return Unexpected(fmt::format("integer `{}`", value));
}

Unexpected Unexpected::floating(double value) {
    if (std::isnan(value)) {
        return Unexpected("floating point `NaN`");
    }
    if (std::isinf(value)) {
        return Unexpected(value > 0 ? "floating point `inf`" : "floating point `-inf`");
    }
    // The library's shortest round-trip form, which keeps ".0" on integral
    // values: 8787.0 must not read as if it were the integer 8787.
    return Unexpected("floating point `" + Value(value).dump() + "`");
}

Unexpected Unexpected::string(std::string_view value) {
    return Unexpected("string " + debug_quote(value));
}

Unexpected Unexpected::sequence() { return Unexpected("sequence"); }

Unexpected Unexpected::map() { return Unexpected("map"); }

Unexpected Unexpected::unit_variant() { return Unexpected("unit variant"); }

DecodeError DecodeError::missing_field(std::string_view field) {
    return DecodeError(Kind::MissingField, fmt::format("missing field `{}`", field));
}

DecodeError DecodeError::duplicate_field(std::string_view field) {
    return DecodeError(Kind::DuplicateField, fmt::format("duplicate field `{}`", field));
}

namespace {

template <class Names>
std::string unknown_variant_message(std::string_view variant, const Names& expected) {
    std::string message = fmt::format("unknown variant `{}`, ", variant);
    const std::size_t n = std::size(expected);
    if (n == 0) {
        message += "there are no variants";
    } else {
        message += "expected ";
        if (n > 2) {
            message += "one of ";
        }
        std::size_t i = 0;
        for (const auto& name : expected) {
            if (i > 0) {
                message += n == 2 ? " or " : ", ";
            }
            message += fmt::format("`{}`", name);
            ++i;
        }
    }
    return message;
}

} // namespace

DecodeError DecodeError::unknown_variant(std::string_view variant,
                                         std::span<const std::string> expected) {
    return DecodeError(Kind::UnknownVariant, unknown_variant_message(variant, expected));
}

DecodeError DecodeError::unknown_variant(std::string_view variant,
                                         std::initializer_list<std::string_view> expected) {
    return DecodeError(Kind::UnknownVariant, unknown_variant_message(variant, expected));
}

DecodeError DecodeError::invalid_type(const Unexpected& found, std::string_view expected) {
    return DecodeError(Kind::InvalidType,
                       fmt::format("invalid type: {}, expected {}", found.text(), expected));
}

DecodeError DecodeError::invalid_type(const Value& found, std::string_view expected) {
    return invalid_type(Unexpected::of(found), expected);
}

DecodeError DecodeError::invalid_value(const Unexpected& found, std::string_view expected) {
    return DecodeError(Kind::InvalidValue,
                       fmt::format("invalid value: {}, expected {}", found.text(), expected));
}

DecodeError DecodeError::invalid_length(std::size_t length, std::string_view expected) {
    return DecodeError(Kind::InvalidLength,
                       fmt::format("invalid length {}, expected {}", length, expected));
}

DecodeError DecodeError::custom(std::string message) {
    return DecodeError(Kind::Custom, std::move(message));
}

DecodeError DecodeError::from_parse_error(const ParseError& error) {
    if (error.kind() == ParseError::Kind::DuplicateKey) {
        return duplicate_field(error.duplicate_key());
    }
    return custom(error.display());
}

std::string ParseError::display() const {
    return fmt::format("{} at line {} column {}", message_, line_, column_);
}

} // namespace tolvex::json
