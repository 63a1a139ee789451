/*
 * Turns the sidecar's tagged JSON into a tree of SidecarValue and renders values as short text.
 * from_wire handles bare JSON, references and untagged objects itself and passes objects with a
 * string "$type" to decode_tagged, which calls back into from_wire for nested values, so the two
 * recurse together down the tree. The small readers at the top take a possibly null member pointer
 * and turn absent and mistyped members into the same default, which is how decoding gets by
 * without an error path. summary looks at one node only and reports containers by their size.
 */
#include "core/sidecar/marshal.hpp"

#include "core/base/json.hpp"
#include "core/base/utf8.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>

namespace tolvex::sidecar::marshal {

namespace {

using V = SidecarValue;

// Matched exactly, case included, against "$type"; a match is decoded as Bytes with the name kept
// in type_name.
constexpr std::array<std::string_view, 13> kBufferNames = {
    "ArrayBuffer", "DataView",    "Int8Array",    "Uint8Array",    "Uint8ClampedArray", "Int16Array",    "Uint16Array",
    "Int32Array",  "Uint32Array", "Float32Array", "Float64Array", "BigInt64Array",     "BigUint64Array"};

// The pointer aims into `object` and is good only while that object lives unchanged. Null means
// absent, which the readers below accept.
const json::Value* member(const json::Value& object, std::string_view name) {
    const auto it = object.find(std::string(name));
    return it == object.end() ? nullptr : &*it;
}

std::string as_string(const json::Value* value) {
    return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

// Only a JSON true counts; 1 and "true" read as false.
bool is_true(const json::Value* value) { return value != nullptr && value->is_boolean() && value->get<bool>(); }

// Unlike as_string, keeps "absent" apart from "empty": an Error without a stack has none, one with
// "" has an empty stack.
std::optional<std::string> opt_string(const json::Value* value) {
    if (value != nullptr && value->is_string()) {
        return value->get<std::string>();
    }
    return std::nullopt;
}

// A non-negative integer's low 32 bits; none otherwise.
std::optional<std::uint32_t> opt_id(const json::Value& object) {
    const auto* id = member(object, "$id");
    if (id == nullptr || !id->is_number_integer()) {
        return std::nullopt;
    }
    if (id->is_number_unsigned()) {
        return static_cast<std::uint32_t>(id->get<std::uint64_t>());
    }
    const auto signed_id = id->get<std::int64_t>();
    // Checked before the cast, which would otherwise turn -1 into the plausible id 4294967295.
    if (signed_id < 0) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(signed_id);
}

std::vector<V> as_value_vec(const json::Value* value) {
    std::vector<V> out;
    if (value != nullptr && value->is_array()) {
        for (const auto& item : *value) {
            out.push_back(V::from_wire(item));
        }
    }
    return out;
}

// The elements that are arrays of exactly two items.
template <class F>
void each_pair(const json::Value* value, F&& f) {
    // Items of another shape are skipped without notice: [["a",1],["b"]] calls `f` once, so a
    // decoded Map or Object can hold fewer entries than the wire list.
    if (value == nullptr || !value->is_array()) {
        return;
    }
    for (const auto& item : *value) {
        if (item.is_array() && item.size() == 2) {
            f(item[0], item[1]);
        }
    }
}

std::string string_or_empty(const json::Value& value) {
    return value.is_string() ? value.get<std::string>() : std::string();
}

// Expects `wire` to be an object whose "$type" is the string `type`. Tags are compared
// case-sensitively, and lower-case "array" and "object" stand beside "Map" and "Set".
V decode_tagged(const json::Value& wire, const std::string& type) {
    if (type == "undefined") {
        return V::Undefined{};
    }
    if (type == "bigint") {
        return V::BigInt{as_string(member(wire, "value"))};
    }
    if (type == "number") {
        return V::SpecialNumber{as_string(member(wire, "value"))};
    }
    if (type == "string") {
        return V::LongString{as_string(member(wire, "value")), is_true(member(wire, "truncated"))};
    }
    if (type == "Date") {
        std::optional<std::int64_t> ms;
        // Integers arrive as signed or unsigned, and an unsigned one is converted only if it fits
        // in int64. A missing, fractional or larger epochMs leaves `ms` empty, which summary shows
        // as "Invalid Date".
        if (const auto* e = member(wire, "epochMs"); e != nullptr && e->is_number_integer()) {
            if (!e->is_number_unsigned()) {
                ms = e->get<std::int64_t>();
            } else if (e->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                ms = static_cast<std::int64_t>(e->get<std::uint64_t>());
            }
        }
        return V::Date{ms};
    }
    if (type == "RegExp") {
        return V::RegExp{as_string(member(wire, "source")), as_string(member(wire, "flags"))};
    }
    if (type == "Error") {
        return V::Error{as_string(member(wire, "name")), as_string(member(wire, "message")),
                        opt_string(member(wire, "stack"))};
    }
    if (std::find(kBufferNames.begin(), kBufferNames.end(), type) != kBufferNames.end()) {
        return V::Bytes{type, opt_id(wire), as_string(member(wire, "bytes")), is_true(member(wire, "truncated"))};
    }
    if (type == "Map") {
        // Keys are full values, not just strings, so entries stay a list of pairs in wire order,
        // with nothing merged or looked up.
        V::Map map{opt_id(wire), {}};
        each_pair(member(wire, "entries"), [&](const json::Value& k, const json::Value& v) {
            map.entries.emplace_back(V::from_wire(k), V::from_wire(v));
        });
        return map;
    }
    if (type == "Set") {
        return V::Set{opt_id(wire), as_value_vec(member(wire, "values"))};
    }
    if (type == "array") {
        return V::Array{opt_id(wire), as_value_vec(member(wire, "items"))};
    }
    if (type == "object") {
        V::Object object{opt_id(wire), {}};
        // A pair whose key is not a string is kept under an empty name, so the property count
        // still includes it.
        each_pair(member(wire, "props"), [&](const json::Value& k, const json::Value& v) {
            object.props.emplace_back(string_or_empty(k), V::from_wire(v));
        });
        return object;
    }
    if (type == "Response") {
        V::Response response;
        // Status stays 0 when the member is absent, negative or not an integer.
        if (const auto* s = member(wire, "status"); s != nullptr && s->is_number_integer()) {
            if (s->is_number_unsigned()) {
                response.status = static_cast<std::uint16_t>(s->get<std::uint64_t>());
            } else if (s->get<std::int64_t>() >= 0) {
                response.status = static_cast<std::uint16_t>(s->get<std::int64_t>());
            }
        }
        response.status_text = as_string(member(wire, "statusText"));
        each_pair(member(wire, "headers"), [&](const json::Value& k, const json::Value& v) {
            response.headers.emplace_back(string_or_empty(k), string_or_empty(v));
        });
        // A body of an unrecognised kind ends up the same as no body at all.
        if (const auto* body = member(wire, "body")) {
            response.body = decode_body(*body);
        }
        response.body_truncated = is_true(member(wire, "bodyTruncated"));
        return response;
    }
    if (type == "handle") {
        return V::Handle{as_string(member(wire, "kind")), as_string(member(wire, "summary"))};
    }
    if (type == "truncated") {
        return V::Truncated{as_string(member(wire, "reason")), opt_string(member(wire, "kind"))};
    }
    // An unrecognised tag keeps its whole object as text, members included, so nothing received is
    // lost.
    return V::Unknown{json::to_compact(wire)};
}

} // namespace

// The special members are defined here, where SidecarValue is complete: its alternatives hold
// vectors of SidecarValue itself. A default value is Null, and copying copies the whole subtree.
SidecarValue::SidecarValue() : value(Null{}) {}
SidecarValue::SidecarValue(const SidecarValue&) = default;
SidecarValue::SidecarValue(SidecarValue&&) noexcept = default;
SidecarValue& SidecarValue::operator=(const SidecarValue&) = default;
SidecarValue& SidecarValue::operator=(SidecarValue&&) noexcept = default;
SidecarValue::~SidecarValue() = default;

SidecarValue SidecarValue::from_wire(const json::Value& wire) {
    if (wire.is_null()) {
        return Null{};
    }
    if (wire.is_boolean()) {
        return Bool{wire.get<bool>()};
    }
    // Kept as text instead of a double, so an integer such as 9007199254740993 doesn't lose its
    // last digit.
    if (wire.is_number()) {
        return Number{json::to_compact(wire)};
    }
    if (wire.is_string()) {
        return String{wire.get<std::string>()};
    }
    // A bare array has nowhere to carry "$id", so it has no id; a tagged "array" may have one.
    if (wire.is_array()) {
        return Array{std::nullopt, as_value_vec(&wire)};
    }
    if (!wire.is_object()) {
        return Unknown{json::to_compact(wire)};
    }
    // Tested before "$type", so an object with both is a reference. The target is not looked up,
    // which keeps cycles finite. A negative or non-integer "$ref" falls through, and without a
    // "$type" it becomes an ordinary property of an Object.
    if (const auto* ref = member(wire, "$ref"); ref != nullptr && ref->is_number_integer() &&
                                                (ref->is_number_unsigned() || ref->get<std::int64_t>() >= 0)) {
        return Ref{ref->is_number_unsigned() ? ref->get<std::uint64_t>()
                                             : static_cast<std::uint64_t>(ref->get<std::int64_t>())};
    }
    const auto* type = member(wire, "$type");
    if (type == nullptr) {
        // Members in ascending order of their names (the parsed object keeps them so).
        Object object{opt_id(wire), {}};
        for (const auto& [key, item] : wire.items()) {
            // "$id" is lifted into the object's id and not repeated as a property, so
            // {"$id":4,"a":1} gives id 4 and one property.
            if (key != "$id") {
                object.props.emplace_back(key, from_wire(item));
            }
        }
        return object;
    }
    if (!type->is_string()) {
        return Unknown{json::to_compact(wire)};
    }
    return decode_tagged(wire, type->get<std::string>());
}

// The kind decides which member holds the content: "bytes" for base64, "text" for text. A known
// kind without that member gives a body with empty content, not none.
std::optional<ResponseBody> decode_body(const json::Value& value) {
    if (!value.is_object()) {
        return std::nullopt;
    }
    const auto kind = as_string(member(value, "kind"));
    if (kind == "base64") {
        return ResponseBody{ResponseBody::Kind::Base64, as_string(member(value, "bytes"))};
    }
    if (kind == "text") {
        return ResponseBody{ResponseBody::Kind::Text, as_string(member(value, "text"))};
    }
    return std::nullopt;
}

std::string summarize_str(std::string_view text) {
    constexpr std::size_t kLimit = 60;
    std::size_t chars = 0;
    std::size_t cut = text.size();
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Count lead bytes only: continuation bytes belong to the scalar before.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            // The cut falls on the lead byte of character 61, so a multi-byte character is never
            // split. A text of exactly 60 characters never gets here and is shown whole, without
            // the ellipsis.
            if (chars == kLimit) {
                cut = i;
                break;
            }
            ++chars;
        }
    }
    if (cut == text.size()) {
        return fmt::format("\"{}\"", text);
    }
    return fmt::format("\"{}\xE2\x80\xA6\"", text.substr(0, cut));
}

std::uint64_t base64_decoded_length(std::string_view base64) {
    const std::uint64_t n = base64.size();
    std::uint64_t pad = 0;
    for (auto it = base64.rbegin(); it != base64.rend() && *it == '='; ++it) {
        ++pad;
    }
    // Each full group of four gives three bytes, less one per "=": "TWE=" gives 3 - 1 = 2. Padding
    // is capped at 3 and the result held at 0, since the unsigned subtraction would wrap for a
    // text such as "=".
    const std::uint64_t whole = (n / 4) * 3;
    const std::uint64_t minus = std::min<std::uint64_t>(pad, 3);
    return whole >= minus ? whole - minus : 0;
}

std::string SidecarValue::summary() const {
    // Each branch is picked at compile time by the alternative's type. The last one takes Unknown,
    // and would also take an alternative added to Variant without a branch of its own.
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, Null>) {
                return "null";
            } else if constexpr (std::is_same_v<T, Bool>) {
                return v.value ? "true" : "false";
            } else if constexpr (std::is_same_v<T, Number>) {
                return v.json_text;
            } else if constexpr (std::is_same_v<T, String> || std::is_same_v<T, LongString>) {
                return summarize_str(v.value);
            } else if constexpr (std::is_same_v<T, Ref>) {
                return "\xE2\x86\xBB reference";
            } else if constexpr (std::is_same_v<T, Undefined>) {
                return "undefined";
            } else if constexpr (std::is_same_v<T, BigInt>) {
                return v.digits + "n";
            } else if constexpr (std::is_same_v<T, SpecialNumber>) {
                return v.text;
            } else if constexpr (std::is_same_v<T, Date>) {
                return v.epoch_ms ? "Date(" + std::to_string(*v.epoch_ms) + ")" : "Invalid Date";
            } else if constexpr (std::is_same_v<T, RegExp>) {
                return "/" + v.source + "/" + v.flags;
            } else if constexpr (std::is_same_v<T, Error>) {
                return v.name + ": " + v.message;
            } else if constexpr (std::is_same_v<T, Bytes>) {
                // Counts the bytes that were received, so for a truncated buffer this is the size
                // of the kept part.
                return v.type_name + "(" + std::to_string(base64_decoded_length(v.bytes)) + " bytes)";
            } else if constexpr (std::is_same_v<T, Map>) {
                return "Map(" + std::to_string(v.entries.size()) + ")";
            } else if constexpr (std::is_same_v<T, Set>) {
                return "Set(" + std::to_string(v.values.size()) + ")";
            } else if constexpr (std::is_same_v<T, Array>) {
                return fmt::format("Array({})", v.items.size());
            } else if constexpr (std::is_same_v<T, Object>) {
                return fmt::format("{{{} keys}}", v.props.size());
            } else if constexpr (std::is_same_v<T, Response>) {
                return fmt::format("Response {}", v.status);
            } else if constexpr (std::is_same_v<T, Handle>) {
                return v.summary;
            } else if constexpr (std::is_same_v<T, Truncated>) {
                return "\xE2\x80\xA6 (truncated: " + v.reason + ")";
            } else {
                return "\xE2\x9F\xA8unknown\xE2\x9F\xA9";
            }
        },
        value);
}

} // namespace tolvex::sidecar::marshal
