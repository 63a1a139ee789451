#pragma once

// Whether a type is exactly one of a std::variant's alternatives. Holders of
// large variants declare their converting constructor for these types only
// and instantiate it once, beside the variant's other members.

#include <type_traits>
#include <variant>

namespace tolvex::detail {

template <class T, class Variant>
struct variant_alternative_of : std::false_type {};

template <class T, class... Ts>
struct variant_alternative_of<T, std::variant<Ts...>> : std::bool_constant<(std::is_same_v<T, Ts> || ...)> {};

template <class T, class Variant>
concept is_variant_alternative = variant_alternative_of<std::remove_cvref_t<T>, Variant>::value;

} // namespace tolvex::detail
