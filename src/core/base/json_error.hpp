#pragma once

// The two error values of the JSON layer, kept apart from json.hpp so that
// error types of other modules can hold them without the JSON library.
//
//   ParseError   text that is not JSON (or nested too deeply, or with a
//                repeated key where the caller refuses one); displays as the
//                parser's message with line and column:
//                "EOF while parsing a value at line 1 column 0".
//   DecodeError  a parsed value that does not read as the record or value the
//                caller asked for; displays as one of the reader messages
//                every record of the system shares:
//                  missing field `port`
//                  duplicate field `id`
//                  unknown variant `Sideways`, expected one of `Global`, `Stack`, `Project`
//                  invalid type: string "8787", expected u16
//                  invalid value: integer `70000`, expected u16
//                  invalid length 2, expected struct UnitPending with 3 elements
//                  invalid length 5, expected fewer elements in array
//                Messages carry no path: the record that failed is named by
//                its holder, where it matters.

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace tolvex::json {

// Generic JSON value: objects keep their keys sorted by bytes (wire values,
// values read from text). Decoders always take this type.
using Value = nlohmann::json;
// JSON value whose objects keep insertion order (records written field by
// field, documents on disk).
using OrderedValue = nlohmann::ordered_json;

// What a reader found where it expected something else: the first "{}" of
// "invalid type: {}, expected {}" and "invalid value: {}, expected {}".
//   null                      boolean `true`           integer `5`
//   floating point `1.5`      string "text"            sequence
//   map                       unit variant
class Unexpected {
public:
    // The description of a JSON value by its type (and scalar value).
    static Unexpected of(const Value& value);

    static Unexpected null();
    static Unexpected boolean(bool value);
    static Unexpected unsigned_integer(std::uint64_t value);
    static Unexpected signed_integer(std::int64_t value);
    // Written with a decimal point even when integral ("floating point `8787.0`").
    static Unexpected floating(double value);
    // The text debug-quoted (see text.hpp): string "a\"b".
    static Unexpected string(std::string_view value);
    static Unexpected sequence();
    static Unexpected map();
    // A variant given by its bare name where its data was expected.
    static Unexpected unit_variant();

    const std::string& text() const { return text_; }

    friend bool operator==(const Unexpected&, const Unexpected&) = default;

private:
    explicit Unexpected(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

class ParseError;

// A value that does not decode. Built by the helpers below, one per reader
// message; `custom` carries any other text (for example a UUID or timestamp
// parser's message) unchanged.
class DecodeError {
public:
    enum class Kind {
        MissingField,
        DuplicateField,
        UnknownVariant,
        InvalidType,
        InvalidValue,
        InvalidLength,
        Custom,
    };

    // "missing field `{field}`"
    static DecodeError missing_field(std::string_view field);
    // "duplicate field `{field}`"
    static DecodeError duplicate_field(std::string_view field);
    // "unknown variant `{variant}`, expected {list}", the list in declaration
    // order: one of `a`, `b`, `c` / `a` or `b` / `a`; with no variants at all
    // "unknown variant `{variant}`, there are no variants".
    static DecodeError unknown_variant(std::string_view variant,
                                       std::span<const std::string> expected);
    static DecodeError unknown_variant(std::string_view variant,
                                       std::initializer_list<std::string_view> expected);
    // "invalid type: {found}, expected {expected}"
    static DecodeError invalid_type(const Unexpected& found, std::string_view expected);
    static DecodeError invalid_type(const Value& found, std::string_view expected);
    // "invalid value: {found}, expected {expected}" (an integer out of range)
    static DecodeError invalid_value(const Unexpected& found, std::string_view expected);
    // "invalid length {length}, expected {expected}"
    static DecodeError invalid_length(std::size_t length, std::string_view expected);
    // Any other message, as given.
    static DecodeError custom(std::string message);
    // The error of a record read straight from text whose parse failed: a
    // repeated key gives exactly "duplicate field `{key}`"; any other parse
    // error gives its display text.
    static DecodeError from_parse_error(const ParseError& error);

    Kind kind() const { return kind_; }
    std::string display() const { return message_; }

    friend bool operator==(const DecodeError&, const DecodeError&) = default;

private:
    DecodeError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

    Kind kind_;
    std::string message_;
};

// Text that could not be parsed as one JSON value.
class ParseError {
public:
    enum class Kind {
        // Not JSON: a syntax error, an unexpected end, characters after the value.
        Syntax,
        // More than kMaxDepth arrays and objects open at one point.
        TooDeep,
        // A key repeated in one object, when the caller asked to refuse that.
        DuplicateKey,
    };

    ParseError(Kind kind, std::string message, std::size_t line, std::size_t column,
               std::string duplicate_key = {})
        : kind_(kind), message_(std::move(message)), line_(line), column_(column),
          duplicate_key_(std::move(duplicate_key)) {}

    Kind kind() const { return kind_; }
    // The message without the position ("expected value", "recursion limit
    // exceeded", "duplicate field `id`").
    const std::string& message() const { return message_; }
    // Where the parser stopped: the line counted from 1; the column counted
    // in bytes from 1, 0 when it stopped at the beginning of a line (for
    // example on an empty text).
    std::size_t line() const { return line_; }
    std::size_t column() const { return column_; }
    // For DuplicateKey: the repeated key; otherwise empty.
    const std::string& duplicate_key() const { return duplicate_key_; }

    // "{message} at line {line} column {column}"
    std::string display() const;

    friend bool operator==(const ParseError&, const ParseError&) = default;

private:
    Kind kind_;
    std::string message_;
    std::size_t line_;
    std::size_t column_;
    std::string duplicate_key_;
};

} // namespace tolvex::json
