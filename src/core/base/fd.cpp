/*
 * Closes, writes and reads raw descriptors, retrying interrupted reads and writes and returning
 * failures as IoError.
 */
#include "core/base/fd.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tolvex {

// Resetting to the descriptor already held must not close it, or the object would keep a dead
// number.
void UniqueFd::reset(int fd) noexcept {
    if (fd_ >= 0 && fd_ != fd) {
        ::close(fd_);
    }
    fd_ = fd;
}

Result<void, IoError> UniqueFd::close() {
    // Ownership is dropped before closing, so the destructor cannot close the number again, even
    // after an error.
    const int fd = std::exchange(fd_, -1);
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) {
        return Err(IoError::last_os_error());
    }
    return {};
}

Result<void, IoError> write_all(int fd, std::string_view bytes, std::size_t* written) {
    std::size_t done = 0;
    // Lets the loop count through one pointer whether or not the caller wants the total.
    if (written == nullptr) {
        written = &done;
    }
    *written = 0;
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n > 0) {
            // After a short write, say 3 of 10 bytes, the view shrinks to the 7 left and the loop
            // continues.
            bytes.remove_prefix(static_cast<std::size_t>(n));
            *written += static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0) {
            return Err(IoError::other("failed to write whole buffer"));
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            pollfd p{fd, POLLOUT, 0};
            // A timeout or a failed poll ends the write with EAGAIN; a ready descriptor is tried
            // again.
            if (::poll(&p, 1, 1000) > 0) {
                continue;
            }
            return Err(IoError::from_errno(EAGAIN));
        }
        return Err(IoError::last_os_error());
    }
    return {};
}

Result<std::string, IoError> read_all(int fd) {
    std::string out;
    struct stat st {};
    // The size is merely a reservation hint; the loop reads until end of file, so a file that
    // grows is still read on.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        out.reserve(static_cast<std::size_t>(st.st_size));
    }
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return Err(IoError::last_os_error());
        }
        if (n == 0) {
            return out;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
}

Result<std::string, IoError> read_whole_file(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        return Err(IoError::last_os_error());
    }
    return read_all(fd.get());
}

} // namespace tolvex
