#pragma once

// Whole-file reads and writes for test fixtures.

#include <filesystem>
#include <string>
#include <string_view>

namespace tolvex::test {

// The file's bytes; empty when it cannot be opened. Never throws: a read
// that fails (the /proc file of a process reaped meanwhile fails with ESRCH)
// ends the bytes there.
std::string read_text(const std::filesystem::path& path);

// Replaces the file with `bytes`, creating its parent directories.
void write_text(const std::filesystem::path& path, std::string_view bytes);

} // namespace tolvex::test
