#include "core/frameworks/lockfile.hpp"

#include <array>
#include <system_error>

namespace tolvex::frameworks {

std::optional<DetectedLockfile> detect_lockfile_with_name(const std::filesystem::path& project_dir) {
    static constexpr std::array<DetectedLockfile, 5> kLockfiles = {{
        {PackageManager::Pnpm, "pnpm-lock.yaml"},
        {PackageManager::Bun, "bun.lockb"},
        {PackageManager::Bun, "bun.lock"},
        {PackageManager::Yarn, "yarn.lock"},
        {PackageManager::Npm, "package-lock.json"},
    }};
    for (const auto& lockfile : kLockfiles) {
        std::error_code ec;
        if (std::filesystem::exists(std::filesystem::status(project_dir / lockfile.name, ec))) {
            return lockfile;
        }
    }
    return std::nullopt;
}

} // namespace tolvex::frameworks
