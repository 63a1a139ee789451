#pragma once

// Keeps the files the system writes into a user's project out of commits:
// missing entries are appended to the project's .gitignore under the heading
// "# Tolvex (managed)". The user's own bytes are never lost: only a missing
// file counts as empty, any other read failure writes nothing, invalid UTF-8
// is kept as it is, and the file is replaced atomically (through symbolic
// links, keeping its mode).

#include "core/base/error.hpp"
#include "core/base/result.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tolvex::gitignore {

inline constexpr std::string_view kManagedHeading = "# Tolvex (managed)";

// A larger .gitignore is not one this edits.
inline constexpr std::size_t kMaxGitignoreBytes = 16 * 1024 * 1024;

// Appends the entries of `entries` not already listed (lines compared
// trimmed) to `<project>/.gitignore`, after the heading unless it is there
// already, their lines ending as the file's own do (line_end_of); writes
// nothing when none is missing. Blocking file I/O.
Result<void, IoError> ensure_ignored(const std::filesystem::path& project, const std::vector<std::string>& entries);

} // namespace tolvex::gitignore
