#pragma once

// File descriptors: the one owner of a descriptor, the one loop that writes
// a whole buffer, the one reader of a whole file, and the one test of
// whether two looks found the same file.

#include "core/base/error.hpp"
#include "core/base/result.hpp"

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include <sys/stat.h>

namespace tolvex {

// Whether two stat results are of one file: the same inode on the same
// device.
inline bool same_inode(const struct stat& a, const struct stat& b) noexcept {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// An owned file descriptor, closed on destruction. Move-only.
class UniqueFd {
public:
    UniqueFd() noexcept = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset(std::exchange(other.fd_, -1));
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    explicit operator bool() const noexcept { return valid(); }
    // Gives up ownership without closing.
    int release() noexcept { return std::exchange(fd_, -1); }
    // Closes the held descriptor (if any) and holds `fd` instead.
    void reset(int fd = -1) noexcept;
    // Closes now and reports the close error (a deferred write error of
    // some file systems shows up only here); an EINTR counts as closed.
    Result<void, IoError> close();

private:
    int fd_ = -1;
};

// Writes all of `bytes` to `fd`, going on after short writes and EINTR; a
// descriptor that someone made non-blocking is waited on (up to a second
// per stall) rather than given up at once. The first other error fails, and
// so does a write that takes nothing ("failed to write whole buffer"). When
// `written` is given it receives how many bytes went out, so that a caller
// can keep the rest.
Result<void, IoError> write_all(int fd, std::string_view bytes, std::size_t* written = nullptr);

// Reads `fd` from its position to the end of file.
Result<std::string, IoError> read_all(int fd);

// The whole content of the file at `path` (read to its end, so /proc files,
// whose size reads 0, come whole as well).
Result<std::string, IoError> read_whole_file(const std::filesystem::path& path);

} // namespace tolvex
