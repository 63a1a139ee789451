#include "core/frameworks/package_manager.hpp"

#include "core/base/json.hpp"
#include "core/base/text.hpp"

namespace tolvex::frameworks {

std::string_view package_manager_name(PackageManager pm) noexcept {
    switch (pm) {
    case PackageManager::Npm: return "npm";
    case PackageManager::Yarn: return "yarn";
    case PackageManager::Pnpm: return "pnpm";
    case PackageManager::Bun: return "bun";
    }
    return "npm";
}

std::string_view package_manager_command(PackageManager pm) noexcept { return package_manager_name(pm); }

std::string_view package_manager_debug(PackageManager pm) noexcept {
    switch (pm) {
    case PackageManager::Npm: return "Npm";
    case PackageManager::Yarn: return "Yarn";
    case PackageManager::Pnpm: return "Pnpm";
    case PackageManager::Bun: return "Bun";
    }
    return "Npm";
}

Result<PackageManager, std::string> parse_package_manager(std::string_view text) {
    const std::string lower = ascii_lowercase(text);
    for (const PackageManager pm : kAllPackageManagers) {
        if (lower == package_manager_name(pm)) {
            return pm;
        }
    }
    return Err(std::string(text));
}

Result<PackageManager, json::DecodeError> decode_json(const json::Value& value,
                                                      json::Tag<PackageManager>) {
    static const auto table = [] {
        json::ExternalEnum<PackageManager> t;
        for (const PackageManager pm : kAllPackageManagers) {
            t.unit(package_manager_name(pm), pm);
        }
        return t;
    }();
    return table.read(value);
}

} // namespace tolvex::frameworks
