#pragma once

// ServiceRef: exactly one installed version of one service, the key of the
// installed-services registry. Both texts are kept as given (no trimming, no
// case folding) and compared byte for byte.
//
// ServiceSpec: a service a project links to, by name and optionally version.

#include "core/base/json_fwd.hpp"
#include "core/base/result.hpp"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tolvex::services {

struct ServiceRef {
    std::string name;
    std::string version;

    // "{name}@{version}"
    std::string display() const { return name + "@" + version; }

    friend bool operator==(const ServiceRef&, const ServiceRef&) = default;
    friend auto operator<=>(const ServiceRef&, const ServiceRef&) = default;
};

// "name" or "name@version". Text form: the same; JSON form: that text as a
// string (any other JSON value is a type error, a bad text a read error).
struct ServiceSpec {
    std::string name;
    std::optional<std::string> version;

    // "name", or "name@version".
    std::string display() const { return version ? name + "@" + *version : name; }

    // Errors: "service identifier cannot be empty", "service identifier
    // contains multiple '@' separators: {}", "service name cannot be empty in
    // '{}'", "version cannot be empty after '@' in '{}'".
    static Result<ServiceSpec, std::string> parse(std::string_view text);

    friend bool operator==(const ServiceSpec&, const ServiceSpec&) = default;
};

Result<ServiceSpec, json::DecodeError> decode_json(const json::Value& v, json::Tag<ServiceSpec>);
template <json::JsonType J>
J to_json(const ServiceSpec& spec);

} // namespace tolvex::services

template <>
struct std::hash<tolvex::services::ServiceRef> {
    std::size_t operator()(const tolvex::services::ServiceRef& r) const noexcept {
        const std::size_t a = std::hash<std::string>{}(r.name);
        return a ^ (std::hash<std::string>{}(r.version) + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
    }
};
