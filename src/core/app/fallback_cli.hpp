#pragma once

// The data directory's copy of the running program, which AI clients' entries
// and the shims start when no machine-wide copy is installed.

#include "core/app/data_dir.hpp"
#include "core/base/error.hpp"
#include "core/base/result.hpp"

#include <filesystem>

namespace tolvex::app {

// Makes `<data_dir>/bin/tolvex` a copy of `program` (the running program)
// unless it is one already (the fallback itself, or a real copy of its size
// and modification time that can run); the copy keeps the program's
// modification time. Returns the fallback's path. Only a judged data directory takes the copy:
// bin/tolvex of a directory that is not Tolvex's is never replaced.
Result<std::filesystem::path, IoError> ensure_fallback_copy(const AppDataDir& data_dir,
                                                            const std::filesystem::path& program);

} // namespace tolvex::app
