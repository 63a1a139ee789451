#pragma once

// Reading only the beginning of a file that may be large, for sniffing its
// kind (the lockfile dialect test reads the first 8192 bytes of yarn.lock).

#include "core/base/error.hpp"
#include "core/base/result.hpp"

#include <cstddef>
#include <filesystem>
#include <string>

namespace tolvex::bounded_read {

// At most `cap` bytes from the start of the regular file at `path` (links
// followed), converted lossily to UTF-8: a character cut by the cap becomes
// U+FFFD. An empty file gives "".
//
// The file lies in a project the user may not control, so it is opened
// without blocking and anything but a regular file is refused: a FIFO named
// yarn.lock must not hang the caller. Errors: the OS error of the open or the
// read (not found, a directory: "Is a directory (os error 21)"), or
// InvalidInput "not a regular file" for FIFOs, sockets and devices.
// Blocking file I/O: run it on the blocking pool from async code.
Result<std::string, IoError> read_prefix_capped(const std::filesystem::path& path, std::size_t cap);

// The same bytes, unconverted.
Result<std::string, IoError> read_prefix_bytes(const std::filesystem::path& path, std::size_t cap);

} // namespace tolvex::bounded_read
