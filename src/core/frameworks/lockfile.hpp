#pragma once

// Which package manager a project's lockfile belongs to, and which yarn
// wrote a yarn.lock.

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

// True when yarn.lock in `dir` is a Berry lockfile (its first 8192 bytes
// hold the metadata block); a file that cannot be read is classic.
bool is_yarn_berry(const std::filesystem::path& dir);

// The same test of a yarn.lock's text already read.
bool is_yarn_berry_text(std::string_view text);

} // namespace tolvex::frameworks
