#pragma once

// The part of a project's package.json that detection and dev-command
// planning read, and the package manager its lockfile names.

#include "core/frameworks/package_manager.hpp"

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tolvex::frameworks {

// Larger manifests are not read; one of exactly this size is.
inline constexpr std::size_t kMaxPackageJsonBytes = 4 * 1024 * 1024;

struct PackageJson {
    std::optional<std::string> name;
    std::optional<std::map<std::string, std::string>> scripts;
    std::optional<std::map<std::string, std::string>> dependencies;
    // "devDependencies"
    std::optional<std::map<std::string, std::string>> dev_dependencies;

    // Whether the manifest has a script of that name, whatever its command.
    bool has_script(std::string_view script) const;

    friend bool operator==(const PackageJson&, const PackageJson&) = default;
};

// The package.json in `dir`, or none when it is missing, not a regular file,
// larger than kMaxPackageJsonBytes, not UTF-8, not JSON, has one of the four
// read keys twice, or holds a value of the wrong type under one of them
// (null reads as absent). Never blocks on a FIFO. Blocking file I/O.
std::optional<PackageJson> parse_package_json(const std::filesystem::path& dir);

// Whether `package` is a key of dependencies or devDependencies; the version
// is not looked at.
bool has_dependency(const PackageJson& manifest, std::string_view package);

// The manager of the first lockfile in `dir` (detect_lockfile_with_name), npm
// when there is none.
PackageManager detect_package_manager(const std::filesystem::path& dir);

} // namespace tolvex::frameworks
