#pragma once

// Writing small gzip-compressed tar archives for tests (entries of any kind,
// unsafe names included), and zip archives of the same entries.

#include <filesystem>
#include <string>
#include <vector>

namespace tolvex::test {

struct TarEntry {
    std::string name;
    enum { File, Dir, Symlink, Hardlink, Fifo, CharDevice, BlockDevice } type = File;
    std::string content{}; // file content, or link target
    unsigned mode = 0644;
};

// Writes the entries in order; returns false when the archive could not be
// opened for writing.
bool make_tar_gz(const std::filesystem::path& path, const std::vector<TarEntry>& entries);
// The same as a zip archive (files, directories and symbolic links).
bool make_zip(const std::filesystem::path& path, const std::vector<TarEntry>& entries);

// What a PostgreSQL server archive holds, made from this machine's
// PostgreSQL 15: its programs, and the loadable modules found beside them.
std::vector<TarEntry> postgres_server_tree();

} // namespace tolvex::test
