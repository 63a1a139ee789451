#include "core/base/json.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace jt {

using tolvex::Result;
using tolvex::json::DecodeError;
using tolvex::json::OrderedValue;
using tolvex::json::Value;
namespace json = tolvex::json;

// A record with one field of each presence, and an alias.
struct Sample {
    std::string name;
    std::uint16_t port = 0;
    std::optional<std::string> note;
    std::vector<std::string> tags;
    bool flag = true;
    friend bool operator==(const Sample&, const Sample&) = default;
};

Result<Sample, DecodeError> decode_json(const Value& v, json::Tag<Sample>) {
    static const auto record = json::Record<Sample>("Sample")
                                   .required("name", &Sample::name)
                                   .required("port", &Sample::port)
                                   .optional("note", &Sample::note)
                                   .defaulted("tags", &Sample::tags)
                                   .defaulted("flag", &Sample::flag)
                                   .alias("enabled");
    return record.read(v);
}

// One encoder for both key orders.
template <json::JsonType J>
J to_json(const Sample& s) {
    J out = J::object();
    out["name"] = s.name;
    out["port"] = s.port;
    out["note"] = json::write<J>(s.note);
    out["tags"] = json::write<J>(s.tags);
    out["flag"] = s.flag;
    return out;
}

// An enum with unit, newtype and struct variants, externally tagged.
struct Scope {
    enum class Kind { Global, Stack, Project, Unknown } kind = Kind::Global;
    std::string id;
    friend bool operator==(const Scope&, const Scope&) = default;
};

// A payload tagged internally by "type".
struct Payload {
    enum class Kind { Unregistered, LifecycleChanged, Unknown } kind = Kind::Unknown;
    std::string prev;
    std::string next;
    friend bool operator==(const Payload&, const Payload&) = default;
};

// Listing details tagged adjacently by "kind" / "data".
struct Details {
    enum class Kind { Service, Project, Other } kind = Kind::Service;
    std::string text;
    friend bool operator==(const Details&, const Details&) = default;
};

} // namespace jt

namespace {

using namespace jt;

Value parsed(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v.has_value()) << text << ": " << (v ? "" : v.error().display());
    return v ? *v : Value();
}

// "ok" or the error's display text, so that one table covers both outcomes.
template <class T>
std::string outcome(const Result<T, DecodeError>& r) {
    return r ? std::string("ok") : r.error().display();
}

// ---------------------------------------------------------------------------
// Parsing

TEST(JsonParse, ErrorsShowMessageLineAndColumn) {
    struct Case {
        std::string text;
        std::string display;
    };
    const std::vector<Case> cases = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"x", "expected value at line 1 column 1"},
        {"[1,", "EOF while parsing a value at line 1 column 3"},
        {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        {"[1", "EOF while parsing a list at line 1 column 2"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"[1] x", "trailing characters at line 1 column 5"},
        {"{} {}", "trailing characters at line 1 column 4"},
        {"[\n 1,\n x]", "expected value at line 3 column 2"},
        {"[1,]", "unexpected ']'; expected '[', '{', or a literal at line 1 column 4"},
        {"{\"a\":1,}", "unexpected '}'; expected string literal at line 1 column 8"},
        {"{1:2}", "unexpected number literal; expected string literal at line 1 column 2"},
        {"1e999", "number out of range at line 1 column 5"},
        {"\"\xff\"", "invalid string: ill-formed UTF-8 byte at line 1 column 2"},
        {"// note\n1", "expected value at line 1 column 1"},
        // A byte-order mark is not JSON, although the library would skip it.
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
    };
    for (const auto& c : cases) {
        auto r = json::parse(c.text);
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_EQ(r.error().display(), c.display) << c.text;
        EXPECT_EQ(r.error().kind(), json::ParseError::Kind::Syntax) << c.text;
    }
}

TEST(JsonParse, NumbersKeepTheirKind) {
    // Non-negative integers are unsigned, negative ones signed, the rest
    // doubles; 64-bit values stay exact.
    Value v = parsed(R"([18446744073709551615, -9223372036854775808, 9007199254740993,
                         18446744073709551616, 1.0, 0, -0.5])");
    EXPECT_TRUE(v[0].is_number_unsigned());
    EXPECT_EQ(v[0].get_ref<const Value::number_unsigned_t&>(), UINT64_MAX);
    EXPECT_TRUE(v[1].is_number_integer() && !v[1].is_number_unsigned());
    EXPECT_EQ(v[1].get_ref<const Value::number_integer_t&>(), INT64_MIN);
    EXPECT_EQ(v[2].get_ref<const Value::number_unsigned_t&>(), 9007199254740993ULL);
    EXPECT_TRUE(v[3].is_number_float());
    EXPECT_TRUE(v[4].is_number_float());
    EXPECT_TRUE(v[5].is_number_unsigned());
    EXPECT_TRUE(v[6].is_number_float());
    EXPECT_EQ(json::to_compact(v),
              "[18446744073709551615,-9223372036854775808,9007199254740993,1.8446744073709552e+19,"
              "1.0,0,-0.5]");
}

std::string nested_arrays(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

TEST(JsonParse, NestingIsLimited) {
    // 256 open containers are accepted; the 257th opening bracket is refused
    // and named by its column.
    auto deepest = json::parse(nested_arrays(json::kMaxDepth));
    ASSERT_TRUE(deepest.has_value()) << deepest.error().display();
    Value copy = *deepest; // copies and dumps recurse: fine within the limit
    EXPECT_EQ(json::to_compact(copy), nested_arrays(json::kMaxDepth));

    auto too_deep = json::parse(nested_arrays(json::kMaxDepth + 1));
    ASSERT_FALSE(too_deep.has_value());
    EXPECT_EQ(too_deep.error().kind(), json::ParseError::Kind::TooDeep);
    EXPECT_EQ(too_deep.error().display(), "recursion limit exceeded at line 1 column 257");

    // Objects count like arrays, mixed with them.
    std::string mixed;
    for (std::size_t i = 0; i < json::kMaxDepth; ++i) {
        mixed += i % 2 == 0 ? "{\"k\":" : "[";
    }
    std::string closing;
    for (std::size_t i = json::kMaxDepth; i-- > 0;) {
        closing += i % 2 == 0 ? "}" : "]";
    }
    EXPECT_TRUE(json::parse(mixed + "1" + closing).has_value());
    auto mixed_too_deep = json::parse(mixed + "{}" + closing);
    ASSERT_FALSE(mixed_too_deep.has_value());
    EXPECT_EQ(mixed_too_deep.error().kind(), json::ParseError::Kind::TooDeep);

    // Brackets inside strings are text, not nesting.
    EXPECT_TRUE(json::parse("[\"" + std::string(1000, '[') + "\\\"[\"]").has_value());
}

TEST(JsonParse, HugeNestingIsRefusedWithoutCrashing) {
    for (const std::string& text : {std::string(100000, '['), nested_arrays(100000)}) {
        auto r = json::parse(text);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), json::ParseError::Kind::TooDeep);
    }
    std::string objects;
    for (int i = 0; i < 100000; ++i) {
        objects += "{\"a\":";
    }
    auto r = json::parse(objects);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), json::ParseError::Kind::TooDeep);
}

TEST(JsonParse, RepeatedKeysKeepTheLastOrAreRefused) {
    const std::string text = R"({"x": {"a": 1, "b": 0, "a": 2}})";
    EXPECT_EQ(parsed(text)["x"]["a"], 2);

    const json::ParseOptions reject{json::Duplicates::Reject};
    auto r = json::parse(text, reject);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), json::ParseError::Kind::DuplicateKey);
    EXPECT_EQ(r.error().duplicate_key(), "a");
    EXPECT_EQ(r.error().message(), "duplicate field `a`");
    EXPECT_EQ(r.error().display(), "duplicate field `a` at line 1 column 26");
    EXPECT_EQ(DecodeError::from_parse_error(r.error()).display(), "duplicate field `a`");
    EXPECT_EQ(DecodeError::from_parse_error(r.error()).kind(), DecodeError::Kind::DuplicateField);

    // The same key in different objects is no repetition.
    EXPECT_TRUE(json::parse(R"([{"a": 1}, {"a": 2}, {"a": {"a": 3}}])", reject).has_value());
    // A syntax error still reads as a syntax error.
    auto bad = json::parse("{\"a\":", reject);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(DecodeError::from_parse_error(bad.error()).display(),
              "EOF while parsing a value at line 1 column 5");
}

TEST(JsonParse, RepeatsAreNotedOnTheObjectsThatKeepThem) {
    auto noted = json::parse_noting_repeats(
        R"({"a": {"k": 1, "k": 2, "k": 3, "j": 0, "j": 1}, "b": [{"x": 1, "x": 2}], "b": [{"x": 3}],)"
        R"( "c": {"d": {"e": 1, "e": 2}}, "c": 5, "f": {"g": 1, "g": 2}, "f": {"g": 3}})");
    ASSERT_TRUE(noted) << noted.error().display();
    const Value& doc = noted->value;
    const auto keys = [&](const Value& object) {
        const auto of = noted->repeated.of(object);
        return std::vector<std::string>(of.begin(), of.end());
    };
    // The last value is kept; each repeated key is named once, in order.
    EXPECT_EQ(doc["a"]["k"], 3);
    EXPECT_EQ(keys(doc["a"]), (std::vector<std::string>{"k", "j"}));
    EXPECT_EQ(keys(doc), (std::vector<std::string>{"b", "c", "f"}));
    EXPECT_TRUE(noted->repeated.contains(doc, "c"));
    EXPECT_FALSE(noted->repeated.contains(doc, "a"));
    // Repeats inside a replaced value are not carried to its successor, even
    // where the successor has the same shape (and may reuse its storage).
    EXPECT_TRUE(keys(doc["b"][0]).empty());
    EXPECT_TRUE(keys(doc["f"]).empty());
    EXPECT_TRUE(keys(doc["c"]).empty());
    // Moving the value keeps the notes valid; anything else has none.
    const Value moved = std::move(noted->value);
    EXPECT_EQ(keys(moved["a"]), (std::vector<std::string>{"k", "j"}));
    EXPECT_TRUE(keys(Value(5)).empty());
    EXPECT_TRUE(noted->repeated.of(Value::object()).empty());

    auto plain = json::parse_noting_repeats(R"([{"a": 1}, {"a": 2}])");
    ASSERT_TRUE(plain);
    EXPECT_TRUE(plain->repeated.empty());
    auto bad = json::parse_noting_repeats(R"({"a": 1, "a": )");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().display(), "EOF while parsing a value at line 1 column 14");
}

// ---------------------------------------------------------------------------
// Reader messages

TEST(JsonMessages, TextsOfTheReaderErrors) {
    using json::Unexpected;
    struct Case {
        DecodeError error;
        std::string display;
    };
    const std::vector<Case> cases = {
        {DecodeError::missing_field("port"), "missing field `port`"},
        {DecodeError::duplicate_field("id"), "duplicate field `id`"},
        {DecodeError::unknown_variant("X", {"Global", "Stack", "Project", "Unknown"}),
         "unknown variant `X`, expected one of `Global`, `Stack`, `Project`, `Unknown`"},
        {DecodeError::unknown_variant("X", {"a", "b"}), "unknown variant `X`, expected `a` or `b`"},
        {DecodeError::unknown_variant("X", {"a"}), "unknown variant `X`, expected `a`"},
        {DecodeError::unknown_variant("X", {}), "unknown variant `X`, there are no variants"},
        {DecodeError::invalid_type(parsed("null"), "u16"), "invalid type: null, expected u16"},
        {DecodeError::invalid_type(parsed("true"), "a string"),
         "invalid type: boolean `true`, expected a string"},
        {DecodeError::invalid_type(parsed("false"), "a string"),
         "invalid type: boolean `false`, expected a string"},
        {DecodeError::invalid_type(parsed("5"), "a string"),
         "invalid type: integer `5`, expected a string"},
        {DecodeError::invalid_type(parsed("-5"), "a string"),
         "invalid type: integer `-5`, expected a string"},
        {DecodeError::invalid_type(parsed("1.5"), "u32"),
         "invalid type: floating point `1.5`, expected u32"},
        {DecodeError::invalid_type(parsed("8787.0"), "u16"),
         "invalid type: floating point `8787.0`, expected u16"},
        {DecodeError::invalid_type(parsed(R"("a\"b\n")"), "u16"),
         "invalid type: string \"a\\\"b\\n\", expected u16"},
        {DecodeError::invalid_type(parsed("[1]"), "struct AppSettings"),
         "invalid type: sequence, expected struct AppSettings"},
        {DecodeError::invalid_type(parsed("{}"), "a sequence"),
         "invalid type: map, expected a sequence"},
        {DecodeError::invalid_type(Unexpected::unit_variant(), "struct variant"),
         "invalid type: unit variant, expected struct variant"},
        {DecodeError::invalid_value(Unexpected::unsigned_integer(70000), "u16"),
         "invalid value: integer `70000`, expected u16"},
        {DecodeError::invalid_length(2, "struct UnitPending with 3 elements"),
         "invalid length 2, expected struct UnitPending with 3 elements"},
        {DecodeError::invalid_length(5, "fewer elements in array"),
         "invalid length 5, expected fewer elements in array"},
        {DecodeError::custom("UUID parsing failed: bad"), "UUID parsing failed: bad"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.display(), c.display);
    }
}

// ---------------------------------------------------------------------------
// Scalar readers

TEST(JsonScalars, IntegersAreCheckedAgainstTheirWidth) {
    struct Case {
        std::string text;
        std::function<std::string(const Value&)> read;
        std::string expected; // "ok" or the message
    };
    auto as = [](auto reader) {
        return [reader](const Value& v) { return outcome(reader(v)); };
    };
    const auto u8 = as(json::read<std::uint8_t>);
    const auto u16 = as(json::read<std::uint16_t>);
    const auto u32 = as(json::read<std::uint32_t>);
    const auto u64 = as(json::read<std::uint64_t>);
    const auto i32 = as(json::read<std::int32_t>);
    const auto i64 = as(json::read<std::int64_t>);
    const std::vector<Case> cases = {
        {"255", u8, "ok"},
        {"256", u8, "invalid value: integer `256`, expected u8"},
        {"true", u8, "invalid type: boolean `true`, expected u8"},
        {"0", u16, "ok"},
        {"65535", u16, "ok"},
        {"70000", u16, "invalid value: integer `70000`, expected u16"},
        {"-1", u16, "invalid value: integer `-1`, expected u16"},
        {"8787.0", u16, "invalid type: floating point `8787.0`, expected u16"},
        {"8.787e3", u16, "invalid type: floating point `8787.0`, expected u16"},
        {"\"8787\"", u16, "invalid type: string \"8787\", expected u16"},
        {"null", u16, "invalid type: null, expected u16"},
        {"4294967295", u32, "ok"},
        {"4294967296", u32, "invalid value: integer `4294967296`, expected u32"},
        {"18446744073709551615", u64, "ok"},
        {"-1", u64, "invalid value: integer `-1`, expected u64"},
        {"18446744073709551616", u64,
         "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
        {"2147483647", i32, "ok"},
        {"-2147483648", i32, "ok"},
        {"2147483648", i32, "invalid value: integer `2147483648`, expected i32"},
        {"-2147483649", i32, "invalid value: integer `-2147483649`, expected i32"},
        {"9223372036854775807", i64, "ok"},
        {"-9223372036854775808", i64, "ok"},
        {"9223372036854775808", i64, "invalid value: integer `9223372036854775808`, expected i64"},
        {"[]", i64, "invalid type: sequence, expected i64"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.read(parsed(c.text)), c.expected) << c.text;
    }

    // Values read exactly, including integers built in code (stored signed).
    EXPECT_EQ(*json::read<std::uint16_t>(parsed("65535")), 65535);
    EXPECT_EQ(*json::read<std::uint64_t>(parsed("18446744073709551615")), UINT64_MAX);
    EXPECT_EQ(*json::read<std::int64_t>(parsed("-9223372036854775808")), INT64_MIN);
    EXPECT_EQ(*json::read<std::uint8_t>(Value(200)), 200);
    EXPECT_EQ(outcome(json::read<std::uint8_t>(Value(-3))),
              "invalid value: integer `-3`, expected u8");
}

TEST(JsonScalars, FloatsBooleansStringsAndContainers) {
    EXPECT_EQ(*json::read<double>(parsed("14")), 14.0);
    EXPECT_EQ(*json::read<double>(parsed("-3")), -3.0);
    EXPECT_EQ(*json::read<double>(parsed("1.5")), 1.5);
    EXPECT_EQ(*json::read<double>(parsed("18446744073709551615")), 18446744073709551615.0);
    EXPECT_EQ(outcome(json::read<double>(parsed("\"1\""))), "invalid type: string \"1\", expected f64");

    EXPECT_TRUE(*json::read<bool>(parsed("true")));
    EXPECT_EQ(outcome(json::read<bool>(parsed("1"))), "invalid type: integer `1`, expected a boolean");
    EXPECT_EQ(*json::read<std::string>(parsed("\"é\"")), "é");
    EXPECT_EQ(outcome(json::read<std::string>(parsed("null"))),
              "invalid type: null, expected a string");
    EXPECT_EQ(outcome(json::read<std::monostate>(parsed("0"))),
              "invalid type: integer `0`, expected unit");

    EXPECT_EQ(*json::read<std::optional<std::uint8_t>>(parsed("null")), std::nullopt);
    EXPECT_EQ(*json::read<std::optional<std::uint8_t>>(parsed("7")), 7);
    EXPECT_EQ(outcome(json::read<std::optional<std::uint8_t>>(parsed("300"))),
              "invalid value: integer `300`, expected u8");

    EXPECT_EQ(*json::read<std::vector<std::uint16_t>>(parsed("[1, 2]")),
              (std::vector<std::uint16_t>{1, 2}));
    EXPECT_EQ(outcome(json::read<std::vector<std::uint16_t>>(parsed("[1, 70000, \"x\"]"))),
              "invalid value: integer `70000`, expected u16");
    EXPECT_EQ(outcome(json::read<std::vector<std::uint16_t>>(parsed("{}"))),
              "invalid type: map, expected a sequence");
    EXPECT_EQ(outcome(json::read<std::vector<std::uint16_t>>(parsed("null"))),
              "invalid type: null, expected a sequence");

    auto m = json::read<std::map<std::string, bool>>(parsed(R"({"b": false, "a": true})"));
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(*m, (std::map<std::string, bool>{{"a", true}, {"b", false}}));
    EXPECT_EQ(outcome(json::read<std::map<std::string, bool>>(parsed("[]"))),
              "invalid type: sequence, expected a map");

    // Keys of another type through a key reader; a bad key fails the map.
    auto by_length = json::map_of(
        [](std::string_view k) -> Result<std::size_t, DecodeError> {
            if (k.empty()) {
                return tolvex::Err(DecodeError::custom("empty key"));
            }
            return k.size();
        },
        json::read<std::string>);
    auto lengths = by_length(parsed(R"({"abc": "x", "de": "y"})"));
    ASSERT_TRUE(lengths.has_value());
    EXPECT_EQ(lengths->at(3), "x");
    EXPECT_EQ(lengths->at(2), "y");
    EXPECT_EQ(outcome(by_length(parsed(R"({"": "x"})"))), "empty key");

    // Any JSON value, as it is.
    EXPECT_EQ(*json::read<Value>(parsed("[1, {}]")), parsed("[1,{}]"));
}

// ---------------------------------------------------------------------------
// Records

TEST(JsonRecord, ObjectAndPositionalForms) {
    struct Case {
        std::string text;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {R"({"name": "a", "port": 80})", "ok"},
        {R"({"name": "a", "port": 80, "note": null, "tags": [], "flag": true, "new": [1]})", "ok"},
        {R"({"port": 80})", "missing field `name`"},
        // Several missing: the first in declaration order is named.
        {R"({"note": "n"})", "missing field `name`"},
        {R"({"name": "a"})", "missing field `port`"},
        {R"({"name": "a", "port": 70000})", "invalid value: integer `70000`, expected u16"},
        {R"({"name": "a", "port": 80.0})", "invalid type: floating point `80.0`, expected u16"},
        {R"({"name": null, "port": 80})", "invalid type: null, expected a string"},
        // A defaulted member given as null is refused by its reader.
        {R"({"name": "a", "port": 80, "tags": null})", "invalid type: null, expected a sequence"},
        {R"({"name": "a", "port": 80, "flag": true, "enabled": false})", "duplicate field `flag`"},
        {R"(["a", 80])", "ok"},
        {R"(["a", 80, null, ["t"], false])", "ok"},
        {R"(["a"])", "invalid length 1, expected struct Sample with 5 elements"},
        {R"([])", "invalid length 0, expected struct Sample with 5 elements"},
        {R"(["a", 80, null, [], true, 6])", "invalid length 6, expected fewer elements in array"},
        // Elements are read before the length is judged.
        {R"(["a", "80", null, [], true, 6])", "invalid type: string \"80\", expected u16"},
        {R"(5)", "invalid type: integer `5`, expected struct Sample"},
        {R"(null)", "invalid type: null, expected struct Sample"},
        {R"("Sample")", "invalid type: string \"Sample\", expected struct Sample"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome(json::read<Sample>(parsed(c.text))), c.expected) << c.text;
    }

    EXPECT_EQ(*json::read<Sample>(parsed(R"({"name": "a", "port": 80, "x": {"y": 1}})")),
              (Sample{"a", 80, std::nullopt, {}, true}));
    EXPECT_EQ(*json::read<Sample>(parsed(R"({"enabled": false, "port": 1, "name": "b",
                                             "note": "n", "tags": ["t"]})")),
              (Sample{"b", 1, "n", {"t"}, false}));
    EXPECT_EQ(*json::read<Sample>(parsed(R"(["a", 80, "n", ["t"], false])")),
              (Sample{"a", 80, "n", {"t"}, false}));
    // A record whose positional form has a fixed length.
    const auto fixed = json::Record<Sample>("Sample")
                           .required("name", &Sample::name)
                           .optional("note", &Sample::note)
                           .require_all_elements();
    EXPECT_EQ(outcome(fixed.read(parsed(R"(["a"])"))),
              "invalid length 1, expected struct Sample with 2 elements");
    EXPECT_EQ(outcome(fixed.read(parsed(R"(["a", null])"))), "ok");
    EXPECT_EQ(outcome(fixed.read(parsed(R"({"name": "a"})"))), "ok");

    EXPECT_EQ(*json::read<std::vector<Sample>>(parsed(R"([["a", 1], {"name": "b", "port": 2}])")),
              (std::vector<Sample>{{"a", 1, std::nullopt, {}, true}, {"b", 2, std::nullopt, {}, true}}));
}

TEST(JsonRecord, ReadIntoKeepsTheCallersDefaults) {
    static const auto record = json::Record<Sample>("Sample")
                                   .required("name", &Sample::name)
                                   .defaulted("port", &Sample::port)
                                   .optional("note", &Sample::note);
    Sample s;
    s.port = 8787;
    s.note = "kept";
    ASSERT_TRUE(record.read_into(parsed(R"({"name": "a"})"), s).has_value());
    EXPECT_EQ(s.port, 8787);
    EXPECT_EQ(s.note, "kept");
    // An explicit null clears an optional member.
    ASSERT_TRUE(record.read_into(parsed(R"({"name": "a", "note": null})"), s).has_value());
    EXPECT_EQ(s.note, std::nullopt);
    // Trailing elements left off take the defaults too.
    s.port = 1;
    ASSERT_TRUE(record.read_into(parsed(R"(["b"])"), s).has_value());
    EXPECT_EQ(s.name, "b");
    EXPECT_EQ(s.port, 1);
}

struct Pending {
    std::string reason;
    std::string user_message;
    std::vector<std::string> remediations;
};

TEST(JsonRecord, StructVariantsAndCustomFields) {
    // A field read by a function of its own, and the singular element count.
    struct Other {
        std::string unit_kind;
    };
    const auto other = json::Record<Other>::struct_variant("UnitDetails::Other")
                           .field("unit_kind", json::Presence::Required,
                                  [](Other& o, const Value& v) -> Result<void, DecodeError> {
                                      auto s = json::read_string(v);
                                      if (!s) {
                                          return tolvex::Err(s.error());
                                      }
                                      o.unit_kind = "kind:" + *s;
                                      return {};
                                  });
    EXPECT_EQ(other.read(parsed(R"({"unit_kind": "Stack"})"))->unit_kind, "kind:Stack");
    EXPECT_EQ(outcome(other.read(parsed("[]"))),
              "invalid length 0, expected struct variant UnitDetails::Other with 1 element");
    EXPECT_EQ(outcome(other.read(parsed("5"))),
              "invalid type: integer `5`, expected struct variant UnitDetails::Other");
    EXPECT_EQ(outcome(other.read(parsed("{}"))), "missing field `unit_kind`");

    const auto pending = json::Record<Pending>("UnitPending")
                             .required("reason", &Pending::reason)
                             .required("user_message", &Pending::user_message)
                             .required("remediations", &Pending::remediations);
    EXPECT_EQ(outcome(pending.read(parsed(R"(["NotStarted", "Not started yet."])"))),
              "invalid length 2, expected struct UnitPending with 3 elements");
    EXPECT_EQ(outcome(pending.read(parsed(R"(["NotStarted", "m", [], 1, 2])"))),
              "invalid length 5, expected fewer elements in array");
    EXPECT_EQ(outcome(pending.read(parsed(R"(["NotStarted", "m", []])"))), "ok");
}

// ---------------------------------------------------------------------------
// Enumerations

json::ExternalEnum<Scope> scope_reader() {
    using K = Scope::Kind;
    return json::ExternalEnum<Scope>()
        .unit("Global", Scope{K::Global, ""})
        .newtype("Stack",
                 [](const Value& v) -> Result<Scope, DecodeError> {
                     auto id = json::read_string(v);
                     if (!id) {
                         return tolvex::Err(id.error());
                     }
                     return Scope{K::Stack, *id};
                 })
        .struct_variant("Project",
                        [](const Value& v) -> Result<Scope, DecodeError> {
                            static const auto fields =
                                json::Record<Scope>::struct_variant("Scope::Project")
                                    .required("id", &Scope::id);
                            auto s = fields.read(v);
                            if (s) {
                                s->kind = K::Project;
                            }
                            return s;
                        })
        .unit("Unknown", Scope{K::Unknown, ""});
}

TEST(JsonEnum, ExternallyTagged) {
    const auto strict = scope_reader();
    struct Case {
        std::string text;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {R"("Global")", "ok"},
        {R"({"Global": null})", "ok"},
        {R"({"Stack": "s1"})", "ok"},
        {R"({"Project": {"id": "p1"}})", "ok"},
        {R"({"Project": ["p1"]})", "ok"},
        {R"({"Global": 5})", "invalid type: integer `5`, expected unit"},
        {R"("Stack")", "invalid type: unit variant, expected newtype variant"},
        {R"({"Stack": null})", "invalid type: null, expected a string"},
        {R"("Project")", "invalid type: unit variant, expected struct variant"},
        {R"({"Project": {}})", "missing field `id`"},
        {R"({"Project": 1})", "invalid type: integer `1`, expected struct variant Scope::Project"},
        {R"("global")",
         "unknown variant `global`, expected one of `Global`, `Stack`, `Project`, `Unknown`"},
        {R"({"Sideways": {"id": 1}})",
         "unknown variant `Sideways`, expected one of `Global`, `Stack`, `Project`, `Unknown`"},
        {R"(5)", "invalid type: integer `5`, expected string or map"},
        {R"(["Global"])", "invalid type: sequence, expected string or map"},
        {R"({})", "invalid value: map, expected map with a single key"},
        {R"({"Global": null, "Unknown": null})", "invalid value: map, expected map with a single key"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome(strict.read(parsed(c.text))), c.expected) << c.text;
    }
    EXPECT_EQ(*strict.read(parsed(R"({"Stack": "s1"})")), (Scope{Scope::Kind::Stack, "s1"}));
    EXPECT_EQ(*strict.read(parsed(R"({"Project": {"id": "p1", "x": 0}})")),
              (Scope{Scope::Kind::Project, "p1"}));

    // With a catch for names from newer versions: unknown names, with or
    // without data, read as Unknown; known names keep their rules.
    auto tolerant = scope_reader();
    tolerant.other(Scope{Scope::Kind::Unknown, ""});
    EXPECT_EQ(*tolerant.read(parsed(R"("Sideways")")), (Scope{Scope::Kind::Unknown, ""}));
    EXPECT_EQ(*tolerant.read(parsed(R"({"Sideways": {"id": 1}})")), (Scope{Scope::Kind::Unknown, ""}));
    EXPECT_EQ(outcome(tolerant.read(parsed(R"("Stack")"))),
              "invalid type: unit variant, expected newtype variant");
    EXPECT_EQ(outcome(tolerant.read(parsed("5"))), "invalid type: integer `5`, expected string or map");

    // The catch may look at the name and payload.
    auto inspecting = scope_reader();
    inspecting.other([](std::string_view name, const Value* payload) -> Result<Scope, DecodeError> {
        return Scope{Scope::Kind::Unknown, std::string(name) + (payload ? "+data" : "")};
    });
    EXPECT_EQ(inspecting.read(parsed(R"("New")"))->id, "New");
    EXPECT_EQ(inspecting.read(parsed(R"({"New": 1})"))->id, "New+data");
}

TEST(JsonEnum, InternallyTagged) {
    using K = Payload::Kind;
    auto changed = [](const Value& v) -> Result<Payload, DecodeError> {
        static const auto fields =
            json::Record<Payload>::struct_variant("WireUnitEventPayload::LifecycleChanged")
                .required("prev", &Payload::prev)
                .required("next", &Payload::next);
        auto p = fields.read(v);
        if (p) {
            p->kind = K::LifecycleChanged;
        }
        return p;
    };
    const auto strict = json::InternalEnum<Payload>("WireUnitEventPayload")
                            .unit("Unregistered", Payload{K::Unregistered, "", ""})
                            .variant("LifecycleChanged", changed);
    auto tolerant = strict;
    tolerant.other(Payload{K::Unknown, "", ""});

    struct Case {
        std::string text;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {R"({"type": "Unregistered", "anything": [1]})", "ok"},
        {R"({"type": "LifecycleChanged", "prev": "a", "next": "b"})", "ok"},
        {R"({"type": "LifecycleChanged", "prev": "a"})", "missing field `next`"},
        {R"({"prev": "a", "next": "b"})", "missing field `type`"},
        {R"({"type": 5})", "invalid type: integer `5`, expected variant identifier"},
        {R"({"type": "unregistered"})",
         "unknown variant `unregistered`, expected `Unregistered` or `LifecycleChanged`"},
        {R"(["LifecycleChanged", "a", "b"])", "ok"},
        {R"(["LifecycleChanged", "a"])",
         "invalid length 1, expected struct variant WireUnitEventPayload::LifecycleChanged with 2 "
         "elements"},
        {R"(["Unregistered"])", "ok"},
        {R"([])", "invalid length 0, expected internally tagged enum WireUnitEventPayload"},
        {R"("Unregistered")",
         "invalid type: string \"Unregistered\", expected internally tagged enum WireUnitEventPayload"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome(strict.read(parsed(c.text))), c.expected) << c.text;
    }
    EXPECT_EQ(*strict.read(parsed(R"(["LifecycleChanged", "a", "b"])")),
              (Payload{K::LifecycleChanged, "a", "b"}));
    EXPECT_EQ(*tolerant.read(parsed(R"({"type": "FromTheFuture", "x": 1})")),
              (Payload{K::Unknown, "", ""}));
    EXPECT_EQ(outcome(tolerant.read(parsed(R"({"x": 1})"))), "missing field `type`");
}

TEST(JsonEnum, AdjacentlyTagged) {
    using K = Details::Kind;
    auto text_of = [](K kind) {
        return [kind](const Value& v) -> Result<Details, DecodeError> {
            auto s = json::read_string(v);
            if (!s) {
                return tolvex::Err(s.error());
            }
            return Details{kind, *s};
        };
    };
    struct OtherFields {
        std::string unit_kind;
    };
    const auto details =
        json::AdjacentEnum<Details>("UnitDetails")
            .variant("service", text_of(K::Service))
            .variant("project", text_of(K::Project))
            .variant("other", [](const Value& v) -> Result<Details, DecodeError> {
                static const auto fields = json::Record<OtherFields>::struct_variant("UnitDetails::Other")
                                               .required("unit_kind", &OtherFields::unit_kind);
                auto o = fields.read(v);
                if (!o) {
                    return tolvex::Err(o.error());
                }
                return Details{K::Other, o->unit_kind};
            });

    struct Case {
        std::string text;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {R"({"kind": "service", "data": "pg"})", "ok"},
        {R"({"data": "pg", "kind": "service", "extra": 1})", "ok"},
        {R"({"kind": {"service": null}, "data": "pg"})", "ok"},
        {R"({"kind": "other", "data": {"unit_kind": "Stack"}})", "ok"},
        {R"({"kind": "service"})", "missing field `data`"},
        {R"({"data": "pg"})", "missing field `kind`"},
        {R"({"kind": "Service", "data": "pg"})",
         "unknown variant `Service`, expected one of `service`, `project`, `other`"},
        {R"({"kind": 5, "data": "pg"})", "invalid type: integer `5`, expected string or map"},
        {R"({"kind": {"service": 1}, "data": "pg"})", "invalid type: integer `1`, expected unit"},
        {R"({"kind": "other", "data": []})",
         "invalid length 0, expected struct variant UnitDetails::Other with 1 element"},
        {R"({"kind": "other", "data": 5})",
         "invalid type: integer `5`, expected struct variant UnitDetails::Other"},
        {R"(["service", "pg"])", "ok"},
        {R"(["service"])", "invalid length 1, expected adjacently tagged enum UnitDetails"},
        {R"([])", "invalid length 0, expected adjacently tagged enum UnitDetails"},
        {R"(["service", "pg", 1])", "invalid length 3, expected fewer elements in array"},
        {R"("service")", "invalid type: string \"service\", expected adjacently tagged enum UnitDetails"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome(details.read(parsed(c.text))), c.expected) << c.text;
    }
    EXPECT_EQ(*details.read(parsed(R"({"data": {"unit_kind": "Stack"}, "kind": "other"})")),
              (Details{K::Other, "Stack"}));
}

// ---------------------------------------------------------------------------
// Writing

TEST(JsonWrite, PrettyAndCompactLayouts) {
    OrderedValue doc = OrderedValue::object();
    doc["schema_version"] = 1;
    doc["data"] = OrderedValue::object();
    doc["data"]["tld"] = "test";
    doc["data"]["font_size"] = 14.0;
    doc["data"]["empty_object"] = OrderedValue::object();
    doc["data"]["empty_list"] = OrderedValue::array();
    doc["data"]["list"] = OrderedValue::array({1, -2, UINT64_MAX});
    doc["data"]["none"] = nullptr;
    doc["data"]["text"] = "é\n\"";
    EXPECT_EQ(json::to_pretty(doc),
              "{\n"
              "  \"schema_version\": 1,\n"
              "  \"data\": {\n"
              "    \"tld\": \"test\",\n"
              "    \"font_size\": 14.0,\n"
              "    \"empty_object\": {},\n"
              "    \"empty_list\": [],\n"
              "    \"list\": [\n"
              "      1,\n"
              "      -2,\n"
              "      18446744073709551615\n"
              "    ],\n"
              "    \"none\": null,\n"
              "    \"text\": \"é\\n\\\"\"\n"
              "  }\n"
              "}");
    EXPECT_EQ(json::to_compact(doc),
              "{\"schema_version\":1,\"data\":{\"tld\":\"test\",\"font_size\":14.0,"
              "\"empty_object\":{},\"empty_list\":[],\"list\":[1,-2,18446744073709551615],"
              "\"none\":null,\"text\":\"é\\n\\\"\"}}");
    // The generic value sorts keys at every level.
    EXPECT_EQ(json::to_compact(json::to_sorted(doc)),
              "{\"data\":{\"empty_list\":[],\"empty_object\":{},\"font_size\":14.0,"
              "\"list\":[1,-2,18446744073709551615],\"none\":null,\"text\":\"é\\n\\\"\","
              "\"tld\":\"test\"},\"schema_version\":1}");
}

TEST(JsonWrite, FloatsKeepTheirDecimalPoint) {
    EXPECT_EQ(json::to_compact(Value(14.0)), "14.0");
    EXPECT_EQ(json::to_compact(Value(15.0)), "15.0");
    EXPECT_EQ(json::to_compact(Value(0.1)), "0.1");
    EXPECT_EQ(json::to_compact(Value(-0.0)), "-0.0");
    EXPECT_EQ(json::to_compact(json::write<Value>(13.0)), "13.0");
    // Written back and read, a float stays a float: it is no integer.
    EXPECT_EQ(outcome(json::read<std::uint32_t>(parsed(json::to_compact(Value(200.0))))),
              "invalid type: floating point `200.0`, expected u32");
    EXPECT_EQ(*json::read<double>(parsed(json::to_compact(Value(0.1)))), 0.1);
}

TEST(JsonWrite, InvalidUtf8IsReplacedNotRefused) {
    OrderedValue v = OrderedValue::object();
    v["path"] = std::string("/tmp/a\xff" "b\xc3");
    v[std::string("k\xfe")] = 1;
    EXPECT_EQ(json::to_compact(v), "{\"path\":\"/tmp/a\xEF\xBF\xBD" "b\xEF\xBF\xBD\",\"k\xEF\xBF\xBD\":1}");
    EXPECT_EQ(json::to_pretty(Value(std::string("\x80"))), "\"\xEF\xBF\xBD\"");
    // The replaced text parses again.
    EXPECT_TRUE(json::parse(json::to_compact(v)).has_value());
}

TEST(JsonWrite, OneTemplateEncoderGivesBothKeyOrders) {
    const Sample s{"web", 8080, std::nullopt, {"a", "b"}, false};
    EXPECT_EQ(json::to_compact(to_json<OrderedValue>(s)),
              R"({"name":"web","port":8080,"note":null,"tags":["a","b"],"flag":false})");
    EXPECT_EQ(json::to_compact(to_json<Value>(s)),
              R"({"flag":false,"name":"web","note":null,"port":8080,"tags":["a","b"]})");
    EXPECT_EQ(json::to_sorted(to_json<OrderedValue>(s)), to_json<Value>(s));

    // write<J> reaches the encoder through containers, and the reader reads
    // back what the writer wrote.
    const std::vector<std::optional<Sample>> list = {s, std::nullopt};
    const OrderedValue written = json::write<OrderedValue>(list);
    EXPECT_EQ(json::to_compact(written),
              R"([{"name":"web","port":8080,"note":null,"tags":["a","b"],"flag":false},null])");
    auto back = json::read<std::vector<std::optional<Sample>>>(json::to_sorted(written));
    ASSERT_TRUE(back.has_value()) << back.error().display();
    EXPECT_EQ(*back, list);

    const std::map<std::string, std::uint64_t> counts = {{"b", 2}, {"a", UINT64_MAX}};
    EXPECT_EQ(json::to_compact(json::write<Value>(counts)), R"({"a":18446744073709551615,"b":2})");
    EXPECT_EQ(json::to_compact(json::external_variant<OrderedValue>("Stack", "s1")),
              R"({"Stack":"s1"})");
}

} // namespace
