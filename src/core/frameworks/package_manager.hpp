#pragma once

// The JavaScript package managers a project can use.
//
// JSON form: the lower-case name as a string ("npm", "yarn", "pnpm", "bun");
// read by exact name, any other text is an unknown-variant error listing the
// four names ({"npm": null} is accepted as well).

#include "core/base/json_error.hpp"
#include "core/base/result.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tolvex::json {
template <class T>
struct Tag;
} // namespace tolvex::json

namespace tolvex::frameworks {

enum class PackageManager : std::uint8_t { Npm, Yarn, Pnpm, Bun };

inline constexpr std::array<PackageManager, 4> kAllPackageManagers = {
    PackageManager::Npm, PackageManager::Yarn, PackageManager::Pnpm, PackageManager::Bun};

// "npm", "yarn", "pnpm", "bun": the wire text.
std::string_view package_manager_name(PackageManager pm) noexcept;
// The executable that runs the manager (the same texts).
std::string_view package_manager_command(PackageManager pm) noexcept;
// "Npm", "Yarn", "Pnpm", "Bun".
std::string_view package_manager_debug(PackageManager pm) noexcept;

// The text parser for names typed by people: ASCII letters lower-cased, no
// trimming, then exactly one of the four names. On failure the error is the
// input, unchanged, for the caller's message.
Result<PackageManager, std::string> parse_package_manager(std::string_view text);

Result<PackageManager, json::DecodeError> decode_json(const json::Value& value,
                                                      json::Tag<PackageManager>);

template <class J>
J to_json(PackageManager pm) {
    return J(std::string(package_manager_name(pm)));
}

} // namespace tolvex::frameworks
