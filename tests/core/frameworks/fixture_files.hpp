#pragma once

// Small helpers for the package-manager and tool tests: files written into a
// temporary tree.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string_view>

namespace tolvex::test {

inline void write_file(const std::filesystem::path& path, std::string_view content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// An executable shell script.
inline void write_script(const std::filesystem::path& path, std::string_view body) {
    write_file(path, body);
    ::chmod(path.c_str(), 0755);
}

} // namespace tolvex::test
