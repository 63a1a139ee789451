#pragma once

// The daemon's reading of the sidecar's value wire form: a JSON tree in which
// every non-primitive is tagged by "$type", shared objects carry "$id" and
// later occurrences are {"$ref": id}. Decoding never fails; references stay
// references, so a cyclic value decodes to a finite tree.

#include "core/base/json_fwd.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tolvex::sidecar::marshal {

// The sidecar keeps a value's objects whole down to this depth (the root at
// 0) and cuts each one below to a marker (its CAP.depth).
inline constexpr std::size_t kMaxKeptDepth = 64;
// The JSON nesting that makes on the wire: each kept level is the tagged
// object, its member list and a [key, value] pair (a Map's entries likewise),
// and the marker one level more.
inline constexpr std::size_t kMaxWireDepth = 3 * (kMaxKeptDepth + 1) + 1;

class SidecarValue;

struct ResponseBody {
    enum class Kind { Text, Base64 };
    Kind kind = Kind::Text;
    // The text, or the base64 text as received.
    std::string content;
    friend bool operator==(const ResponseBody&, const ResponseBody&) = default;
};

struct SidecarValue_ {
    struct Null {};
    struct Bool {
        bool value = false;
    };
    // A bare JSON number, kept as JSON writes it.
    struct Number {
        std::string json_text;
    };
    struct String {
        std::string value;
    };
    struct Ref {
        std::uint64_t id = 0;
    };
    struct Undefined {};
    struct BigInt {
        std::string digits;
    };
    // "NaN", "Infinity", "-Infinity", "-0".
    struct SpecialNumber {
        std::string text;
    };
    struct LongString {
        std::string value;
        bool truncated = false;
    };
    struct Date {
        std::optional<std::int64_t> epoch_ms;
    };
    struct RegExp {
        std::string source;
        std::string flags;
    };
    struct Error {
        std::string name;
        std::string message;
        std::optional<std::string> stack;
    };
    struct Bytes {
        std::string type_name;
        std::optional<std::uint32_t> id;
        // Base64, not decoded.
        std::string bytes;
        bool truncated = false;
    };
    struct Map {
        std::optional<std::uint32_t> id;
        std::vector<std::pair<SidecarValue, SidecarValue>> entries;
    };
    struct Set {
        std::optional<std::uint32_t> id;
        std::vector<SidecarValue> values;
    };
    struct Array {
        std::optional<std::uint32_t> id;
        std::vector<SidecarValue> items;
    };
    struct Object {
        std::optional<std::uint32_t> id;
        std::vector<std::pair<std::string, SidecarValue>> props;
    };
    struct Response {
        std::uint16_t status = 0;
        std::string status_text;
        std::vector<std::pair<std::string, std::string>> headers;
        std::optional<ResponseBody> body;
        bool body_truncated = false;
    };
    struct Handle {
        std::string kind;
        std::string summary;
    };
    struct Truncated {
        std::string reason;
        std::optional<std::string> kind;
    };
    // Anything else carrying "$type": the raw JSON, written compactly.
    struct Unknown {
        std::string json_text;
    };
};

// One decoded value; owns its children.
class SidecarValue : public SidecarValue_ {
public:
    using Variant = std::variant<Null, Bool, Number, String, Ref, Undefined, BigInt, SpecialNumber, LongString, Date,
                                 RegExp, Error, Bytes, Map, Set, Array, Object, Response, Handle, Truncated, Unknown>;

    SidecarValue();
    template <class V>
        requires std::is_constructible_v<Variant, V&&> && (!std::is_same_v<std::decay_t<V>, SidecarValue>)
    SidecarValue(V&& v) : value(std::forward<V>(v)) {}
    SidecarValue(const SidecarValue&);
    SidecarValue(SidecarValue&&) noexcept;
    SidecarValue& operator=(const SidecarValue&);
    SidecarValue& operator=(SidecarValue&&) noexcept;
    ~SidecarValue();

    Variant value;

    // Never fails: what it does not recognise is Unknown, and a missing or
    // mistyped member takes its default.
    static SidecarValue from_wire(const json::Value& wire);

    // One line for people: "Date(5)", "Uint8Array(3 bytes)", "{3 keys}", ...
    std::string summary() const;
};

// A Response's "body" member: {"kind": "text"|"base64", ...}; none otherwise.
std::optional<ResponseBody> decode_body(const json::Value& value);

// The text between double quotes, cut to 60 characters plus "…" when longer.
std::string summarize_str(std::string_view text);

// The decoded length of a base64 text, without decoding it.
std::uint64_t base64_decoded_length(std::string_view base64);

} // namespace tolvex::sidecar::marshal
