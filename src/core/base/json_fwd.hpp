#pragma once

// What a header needs to declare the JSON hooks of its types, without the JSON
// library itself: the value types (declared only), the error types, Tag<T>
// for decode_json and the JsonType concept for to_json<J>.
//
//   Result<UnitPending, json::DecodeError> decode_json(const json::Value& v,
//                                                      json::Tag<UnitPending>);
//   template <json::JsonType J>
//   J to_json(const UnitPending& p);
//
// A header that holds a json::Value by value, or calls into the layer from an
// inline body, includes json.hpp; the .cpp that defines the hooks does too
// (see json.hpp for the layer itself).

#include "core/base/json_error.hpp"
#include "core/base/result.hpp"

#include <concepts>

namespace tolvex::json {

// Names a type to the decode_json hook.
template <class T>
struct Tag {};

// The two JSON types every encoder is instantiated for.
template <class J>
concept JsonType = std::same_as<J, Value> || std::same_as<J, OrderedValue>;

} // namespace tolvex::json
