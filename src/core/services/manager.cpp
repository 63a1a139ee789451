#include "core/services/manager.hpp"

#include "core/base/json.hpp"

namespace tolvex::services {

Result<EnvVar, json::DecodeError> decode_json(const json::Value& value, json::Tag<EnvVar>) {
    static const auto record = json::Record<EnvVar>("EnvVar")
                                   .required("key", &EnvVar::key)
                                   .required("value", &EnvVar::value);
    return record.read(value);
}

template <json::JsonType J>
J to_json(const EnvVar& var) {
    J out = J::object();
    out["key"] = var.key;
    out["value"] = var.value;
    return out;
}

template json::Value to_json<json::Value>(const EnvVar&);
template json::OrderedValue to_json<json::OrderedValue>(const EnvVar&);

} // namespace tolvex::services
