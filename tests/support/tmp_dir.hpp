#pragma once

#include <filesystem>

namespace tolvex::test {

// A fresh directory under the system temporary directory, removed with
// everything in it when the object goes out of scope. Paths are kept short:
// Unix socket paths have at most 107 bytes.
class TmpDir {
public:
    TmpDir();
    ~TmpDir();
    TmpDir(const TmpDir&) = delete;
    TmpDir& operator=(const TmpDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

private:
    std::filesystem::path path_;
};

} // namespace tolvex::test
