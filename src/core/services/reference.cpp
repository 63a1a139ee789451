#include "core/services/reference.hpp"

#include "core/base/json.hpp"

#include <algorithm>

namespace tolvex::services {

Result<ServiceSpec, std::string> ServiceSpec::parse(std::string_view text) {
    if (text.empty()) {
        return Err(std::string("service identifier cannot be empty"));
    }
    const auto ats = std::count(text.begin(), text.end(), '@');
    if (ats > 1) {
        return Err("service identifier contains multiple '@' separators: " + std::string(text));
    }
    const auto at = text.find('@');
    const std::string_view name = text.substr(0, at);
    if (name.empty()) {
        return Err("service name cannot be empty in '" + std::string(text) + "'");
    }
    ServiceSpec spec{std::string(name), std::nullopt};
    if (at != std::string_view::npos) {
        const std::string_view version = text.substr(at + 1);
        if (version.empty()) {
            return Err("version cannot be empty after '@' in '" + std::string(text) + "'");
        }
        spec.version = std::string(version);
    }
    return spec;
}

Result<ServiceSpec, json::DecodeError> decode_json(const json::Value& v, json::Tag<ServiceSpec>) {
    const auto text = TRY(json::read_string(v));
    auto spec = ServiceSpec::parse(text);
    if (!spec) {
        return Err(json::DecodeError::custom(std::move(spec).error()));
    }
    return std::move(*spec);
}

template <json::JsonType J>
J to_json(const ServiceSpec& spec) {
    return J(spec.display());
}

template json::Value to_json<json::Value>(const ServiceSpec&);
template json::OrderedValue to_json<json::OrderedValue>(const ServiceSpec&);

} // namespace tolvex::services
