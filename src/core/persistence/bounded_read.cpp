/*
 * Reads a file's first bytes through one descriptor, which is checked after opening and before any
 * read. The text form converts what the byte form returns.
 */
#include "core/persistence/bounded_read.hpp"

#include "core/base/fd.hpp"
#include "core/base/utf8.hpp"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvex::bounded_read {

Result<std::string, IoError> read_prefix_bytes(const std::filesystem::path& path, std::size_t cap) {
    std::string buf;
    buf.reserve(std::min<std::size_t>(cap, 65536));
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!file) {
        return Err(IoError::last_os_error());
    }
    const int fd = file.get();
    struct stat st {};
    // Checking the open descriptor rather than the path ties the answer to the very file that is
    // read.
    if (::fstat(fd, &st) != 0) {
        return Err(IoError::last_os_error());
    }
    // A read-only open of a directory succeeds, so the error is made here.
    if (S_ISDIR(st.st_mode)) {
        return Err(IoError::from_errno(EISDIR));
    }
    if (!S_ISREG(st.st_mode)) {
        return Err(IoError::invalid_input("not a regular file"));
    }
    char chunk[65536];
    // A short read just loops again. A cap of 100000 asks for at most 65536 bytes, then 34464 if
    // the first read was full.
    while (buf.size() < cap) {
        const std::size_t want = std::min(sizeof chunk, cap - buf.size());
        const ssize_t n = ::read(fd, chunk, want);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return Err(IoError::last_os_error());
        }
        if (n == 0) {
            break;
        }
        buf.append(chunk, static_cast<std::size_t>(n));
    }
    return buf;
}

Result<std::string, IoError> read_prefix_capped(const std::filesystem::path& path, std::size_t cap) {
    auto bytes = TRY(read_prefix_bytes(path, cap));
    // Replacement characters take three bytes each, so the converted text can be longer than the
    // cap.
    return into_lossy_utf8(std::move(bytes));
}

} // namespace tolvex::bounded_read
