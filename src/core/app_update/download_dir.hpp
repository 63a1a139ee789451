#pragma once

// The private directory a program download of `install app` or `update` is
// staged in, below the temporary directory ($TMPDIR, else /tmp).

#include "core/base/error.hpp"
#include "core/base/result.hpp"

#include <filesystem>
#include <string_view>

namespace tolvex::app_update {

// Makes "<temp dir>/tolvex-<purpose>-<pid>-XXXXXX" (0700). First removes the
// directories of the same purpose that this user's earlier runs left when
// they were killed: those whose process is gone. A directory of a run that
// still goes on, or of another user, stays.
Result<std::filesystem::path, IoError> make_download_dir(std::string_view purpose);

// The temporary directory: $TMPDIR when it names a directory, else /tmp.
std::filesystem::path temp_dir();

} // namespace tolvex::app_update
