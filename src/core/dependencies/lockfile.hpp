#pragma once

// Which version of each package a project has installed, read from the
// lockfile of its package manager: package-lock.json, yarn.lock (classic and
// Berry), pnpm-lock.yaml and bun.lock; a project with only the binary
// bun.lockb is read from the bun program's own listing.
//
// One version per name, mostly for top-level packages: the first entry for a
// name, except that the project's own dependency wins where the lockfile
// tells which entry that is (in yarn.lock the entry for the range
// package.json declares, in pnpm-lock.yaml the version recorded for the
// project): that copy is the one at the top of node_modules, the others sit
// below the packages that need them. Content
// that is not recognised contributes nothing; only a lockfile that exists
// but cannot be read, or is not valid JSON, JSONC or YAML, is an error.

#include "core/base/result.hpp"
#include "core/dependencies/error.hpp"
#include "core/frameworks/package_manager.hpp"
#include "core/runtime/blocking_fwd.hpp"
#include "core/runtime/executor.hpp"

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tolvex::dependencies {

using InstalledVersions = std::map<std::string, std::string>;

// How long the bun listing may run before it is given up (an empty map).
inline constexpr std::chrono::milliseconds kBunListLimit{60'000};

// The installed versions from the manager's lockfile; a missing lockfile
// gives an empty map. Blocking file I/O.
Result<InstalledVersions, DependencyError> parse_lock_file(const std::filesystem::path& project_dir,
                                                          frameworks::PackageManager pm);

// parse_lock_file on the pool, then, for a bun project whose only lockfile is bun.lockb
// and when a bun program is given, `bun pm ls` run in the project with
// exactly `env` as its environment. The listing never fails the caller: a
// program that cannot start, fails or outlives `limit` gives an empty map.
rt::Awaitable<Result<InstalledVersions, DependencyError>> parse_lock_file_with_fallback(
    rt::BlockingPool& pool, std::filesystem::path project_dir, frameworks::PackageManager pm,
    std::optional<std::filesystem::path> bun, std::map<std::string, std::string> env,
    std::chrono::milliseconds limit = kBunListLimit);

// The top-level packages of a `bun pm ls` tree.
InstalledVersions parse_bun_pm_ls_text(std::string_view text);

} // namespace tolvex::dependencies
