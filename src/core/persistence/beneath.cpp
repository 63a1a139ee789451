/*
 * Opens directory entries relative to descriptors that are already held, so a later rename of a
 * parent path cannot redirect the walk. real_path resolves links first, and its result is meant
 * for open_dir_without_links, which walks it from the root and refuses any link found by then.
 * open_beneath takes one further component from such a descriptor, and reports failure through
 * errno.
 */
#include "core/persistence/beneath.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tolvex::persistence {

namespace fs = std::filesystem;

UniqueFd open_beneath(int dir, const char* name, int flags, WithoutOpenat2 without) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_NOFOLLOW | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_XDEV | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    // EAGAIN: a rename or mount elsewhere raced the lookup; it is retried.
    for (int attempt = 0;; ++attempt) {
        // With attempts numbered 0 to 8, EAGAIN is retried at most eight times before it is
        // returned to the caller.
        const long fd = ::syscall(SYS_openat2, dir, name, &how, sizeof(how));
        if (fd >= 0 || errno != EAGAIN || attempt == 8) {
            if (fd < 0 && errno == ENOSYS && without == WithoutOpenat2::CompareDevices) {
                break;
            }
            return UniqueFd(static_cast<int>(fd));
        }
    }
    UniqueFd fd(::openat(dir, name, flags | O_NOFOLLOW | O_CLOEXEC));
    struct stat held {};
    struct stat st {};
    // A failed openat skips this test and keeps its own errno.
    if (fd && (::fstat(dir, &held) != 0 || ::fstat(fd.get(), &st) != 0 || held.st_dev != st.st_dev)) {
        fd.reset();
        // Set after the reset, because closing the descriptor could overwrite errno.
        errno = EXDEV;
    }
    return fd;
}

std::optional<fs::path> real_path(const fs::path& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    // realpath allocates the result here, so it is freed once copied.
    if (resolved == nullptr) {
        return std::nullopt;
    }
    fs::path real(resolved);
    std::free(resolved);
    return real;
}

Result<UniqueFd, int> open_dir_without_links(const fs::path& real) {
    UniqueFd at(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!at) {
        return Err(errno);
    }
    for (const fs::path& part : real.relative_path()) {
        // A trailing slash yields an empty last component.
        if (part.empty()) {
            continue;
        }
        UniqueFd next(::openat(at.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) {
            // O_PATH with O_NOFOLLOW takes a link as the thing itself, which
            // is no directory: told apart here.
            const int e = errno;
            // The errno of openat was saved first because fstatat may change it.
            struct stat st {};
            if (e == ENOTDIR && ::fstatat(at.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(st.st_mode)) {
                return Err(ELOOP);
            }
            return Err(e);
        }
        // The parent stays open until its child has been opened relative to it.
        at = std::move(next);
    }
    return at;
}

} // namespace tolvex::persistence
