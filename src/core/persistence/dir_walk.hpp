#pragma once

// The loop of the boot-time sweeps and listings over a directory's entries,
// where a directory that does not exist (yet) simply has none.

#include "core/base/error.hpp"
#include "core/base/result.hpp"

#include <filesystem>
#include <functional>

namespace tolvex::persistence {

// Calls `each` with every entry of `dir` (not below it), in the order the
// directory lists them, until one call fails. A directory that does not
// exist has no entries; failing to open or to read any other is the error,
// as is the first failure of `each` (what was done to earlier entries
// stays done). Synchronous file-system work.
Result<void, IoError> for_each_entry(
    const std::filesystem::path& dir,
    const std::function<Result<void, IoError>(const std::filesystem::directory_entry&)>& each);

} // namespace tolvex::persistence
