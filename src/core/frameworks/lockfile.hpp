#pragma once

// Which package manager a project's lockfile belongs to.

#include "core/frameworks/package_manager.hpp"

#include <filesystem>
#include <optional>
#include <string_view>

namespace tolvex::frameworks {

struct DetectedLockfile {
    PackageManager manager;
    // "pnpm-lock.yaml", "bun.lockb", "bun.lock", "yarn.lock", "package-lock.json".
    std::string_view name;
};

// The first lockfile present in `project_dir`, looked for in the order
// pnpm-lock.yaml, bun.lockb, bun.lock, yarn.lock, package-lock.json; none
// when there is none.
std::optional<DetectedLockfile> detect_lockfile_with_name(const std::filesystem::path& project_dir);

} // namespace tolvex::frameworks
