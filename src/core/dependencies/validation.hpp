#pragma once

// Whether a text from a client may be used as an npm package name before it
// reaches a package manager's command line or a path below node_modules:
// npm's naming rules, plus guards against path traversal and against names
// a package manager would read as an option.

#include "core/base/result.hpp"
#include "core/dependencies/error.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tolvex::dependencies {

inline constexpr std::size_t kMaxPackageNameBytes = 214;

// Success, or InvalidName carrying the name and the first rule it breaks.
Result<void, DependencyError> validate_package_name(std::string_view name);

// The first invalid name's error; an empty list is valid.
Result<void, DependencyError> validate_package_names(std::span<const std::string> names);

// The reason the first character of a scope or name body that is not one of
// a-z 0-9 - . _ is refused, or nothing when every character is allowed.
std::optional<std::string> validate_segment(std::string_view segment);

} // namespace tolvex::dependencies
