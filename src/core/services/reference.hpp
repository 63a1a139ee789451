#pragma once

// ServiceRef: exactly one installed version of one service, the key of the
// installed-services registry. Both texts are kept as given (no trimming, no
// case folding) and compared byte for byte.
//
// ServiceSpec: a service asked for by name and optionally a version request
// (VersionSpec): any version, one exact version, or every version that begins
// with given dot-separated components ("16" selects 16, 16.4 and 16.4.1).

#include "core/base/json_fwd.hpp"
#include "core/base/result.hpp"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tolvex::services {

struct ServiceRef {
    std::string name;
    std::string version;

    // "{name}@{version}"
    std::string display() const { return name + "@" + version; }

    friend bool operator==(const ServiceRef&, const ServiceRef&) = default;
    friend auto operator<=>(const ServiceRef&, const ServiceRef&) = default;
};

class VersionSpec {
public:
    enum class Kind { Any, Exact, Prefix };

    VersionSpec() = default;
    static VersionSpec any() { return VersionSpec(); }
    static VersionSpec exact(std::string text) { return VersionSpec(Kind::Exact, std::move(text)); }
    static VersionSpec prefix(std::string text) { return VersionSpec(Kind::Prefix, std::move(text)); }

    // Exact when the whole text is a complete semantic version (three numeric
    // components without leading zeros, optional pre-release and build
    // metadata, nothing around it); Prefix for every other text. Never Any.
    static VersionSpec classify(std::string_view text);

    Kind kind() const { return kind_; }
    bool is_any() const { return kind_ == Kind::Any; }
    // The version text as written; empty for Any.
    const std::string& text() const { return text_; }

    // Any matches everything; Exact only the identical text; Prefix a
    // candidate whose leading '.'-separated components equal its own,
    // compared as texts (16 matches 16.4.1 but not 160.1).
    bool matches(std::string_view candidate) const;

    // "*" for Any, else the text.
    std::string display() const { return is_any() ? std::string("*") : text_; }

    friend bool operator==(const VersionSpec&, const VersionSpec&) = default;

private:
    VersionSpec(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind_ = Kind::Any;
    std::string text_;
};

// "name" or "name@version". Text form: the same; JSON form: that text as a
// string (any other JSON value is a type error, a bad text a read error).
struct ServiceSpec {
    std::string name;
    VersionSpec version;

    // The name with an Exact request for exactly the reference's version
    // text (not classified), so that it matches only that version.
    static ServiceSpec from_ref(const ServiceRef& ref) { return ServiceSpec{ref.name, VersionSpec::exact(ref.version)}; }

    // "name", or "name@version".
    std::string display() const { return version.is_any() ? name : name + "@" + version.text(); }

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
