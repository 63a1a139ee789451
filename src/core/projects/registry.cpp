#include "core/projects/registry.hpp"

#include "core/base/utf8.hpp"

namespace tolvex::projects {

std::string_view address_mode_name(AddressMode mode) noexcept {
    switch (mode) {
    case AddressMode::Proxy: return "Proxy";
    case AddressMode::Localhost: return "Localhost";
    case AddressMode::LocalhostTls: return "LocalhostTls";
    case AddressMode::Unknown: return "Unknown";
    }
    return "Unknown";
}

Result<AddressMode, json::DecodeError> decode_json(const json::Value& value, json::Tag<AddressMode>) {
    const auto text = TRY(json::read_string(value));
    for (auto mode : {AddressMode::Proxy, AddressMode::Localhost, AddressMode::LocalhostTls}) {
        if (address_mode_name(mode) == text) {
            return mode;
        }
    }
    return AddressMode::Unknown;
}

const std::string& Project::effective_subdomain() const noexcept {
    return settings.custom_subdomain ? *settings.custom_subdomain : subdomain;
}

std::vector<std::string> addressable_aliases(const Project& p) {
    return {p.effective_subdomain()};
}

std::optional<std::string> addressable_detail(const Project& p) {
    return lossy_path(p.path) + " \u00b7 " + p.effective_subdomain();
}

} // namespace tolvex::projects
