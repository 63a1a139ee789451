#pragma once

// The version rules of a dependency listing: the newest stable registry
// version, the newest one a package.json requirement admits, and whether an
// installed version lies below either.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tolvex::dependencies {

// The greatest entry that parses as a version (the later of equal ones), as
// written; nothing when none parses.
std::optional<std::string> compute_latest_version(std::span<const std::string> versions);

// The greatest entry that parses and satisfies `requirement` read as an npm
// range (the later of equal ones); nothing when the requirement is not a
// range (a tag, URL, path, alias or workspace reference) or none satisfies.
std::optional<std::string> compute_wanted_version(std::string_view requirement,
                                                  std::span<const std::string> versions);

// True when both parse and `installed` is lower than `target`.
bool is_version_outdated(const std::optional<std::string>& installed, const std::optional<std::string>& target);

} // namespace tolvex::dependencies
