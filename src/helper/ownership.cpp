// Ownership repair of a tree inside the caller's home.
//
// The path is confined to the caller's home twice: as sent, textually, and
// after every symbolic link in it is resolved, against the resolved home. So
// a link in the home that points elsewhere (~/l -> /etc) cannot make the
// helper re-own a system file. The tree is then walked by descriptors,
// opened without following any link, and every entry is re-owned itself: a
// link inside the tree gets the new owner, its target never does, and the
// walk stays on the file system of the top.
//
// For a caller other than root the caller policy also holds: the home must
// be a directory the caller owns outside the system trees, and a file with
// more than one link is not re-owned (its other name may lie outside the
// home), which fails the repair at that file.

#include "helper/helper.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tolvex::helper {

using helper_protocol::StatusReply;

namespace {

std::optional<std::string> real_path(const std::string& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) {
        return std::nullopt;
    }
    std::string out(resolved);
    std::free(resolved);
    return out;
}

// Opens the resolved path `path` refusing any symbolic link on the way: the
// path was just resolved, so a link there now was swapped in since.
int open_no_links(const std::string& path, int flags) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_NOFOLLOW | O_CLOEXEC);
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof(how));
    if (fd >= 0 || errno != ENOSYS) {
        return static_cast<int>(fd);
    }
    return ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
}

struct Walk {
    uid_t uid;
    gid_t gid;
    dev_t dev;
    Caller caller;
    std::string failure; // "{path}: {OS error text}" of the first entry that failed

    bool fail(const std::string& path, int e) {
        failure = path + ": " + os_error_message(e);
        return false;
    }

    // Re-owns the directory open at `dir` (shown as `shown`) and everything
    // below it on the same file system.
    bool directory(int dir, const std::string& shown) {
        if (::fchown(dir, uid, gid) != 0) {
            return fail(shown, errno);
        }
        const int listing = ::dup(dir);
        if (listing < 0) {
            return fail(shown, errno);
        }
        DIR* d = ::fdopendir(listing);
        if (d == nullptr) {
            const int e = errno;
            ::close(listing);
            return fail(shown, e);
        }
        bool ok = true;
        errno = 0;
        while (dirent* entry = ::readdir(d)) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..") {
                continue;
            }
            const std::string child = shown + "/" + name;
            struct stat st {};
            if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                ok = fail(child, errno);
                break;
            }
            if (S_ISDIR(st.st_mode)) {
                if (st.st_dev != dev) {
                    continue; // another file system mounted here
                }
                const int sub = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (sub < 0) {
                    ok = fail(child, errno);
                    break;
                }
                ok = directory(sub, child);
                ::close(sub);
                if (!ok) {
                    break;
                }
            } else if (!CallerPolicy::may_reown(st, caller)) {
                failure = child + ": refusing a file with more than one link";
                ok = false;
                break;
            } else if (::fchownat(dir, name.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) != 0) {
                ok = fail(child, errno);
                break;
            }
            errno = 0;
        }
        if (ok && errno != 0) {
            ok = fail(shown, errno);
        }
        ::closedir(d);
        return ok;
    }
};

} // namespace

StatusReply HelperImpl::chown_tolvex_data_dir(const std::string& path, std::int64_t to_uid, const Caller& caller) {
    log_.info(fmt::format("chownTolvexDataDir: path={}, toUid={}", path, to_uid));
    const auto home = connecting_user_home(caller);
    if (!home) {
        return StatusReply::failure("chownTolvexDataDir: could not resolve the connecting user's home");
    }
    const StatusReply outside =
        StatusReply::failure("chownTolvexDataDir: path must live under the connecting user's home");
    const auto standardized = path_inside_home(path, *home);
    if (!standardized) {
        return outside;
    }
    struct stat top {};
    if (::lstat(standardized->c_str(), &top) != 0) {
        // Nothing there (or nothing reachable): nothing to give back.
        return StatusReply::success();
    }
    if (S_ISLNK(top.st_mode)) {
        return outside;
    }
    const auto real_home = real_path(*home);
    const auto real = real_path(*standardized);
    if (!real_home || !real) {
        return StatusReply::success();
    }
    struct stat home_st {};
    if (::stat(real_home->c_str(), &home_st) != 0) {
        return StatusReply::success();
    }
    // The home as passwd names it and as it resolves must both be the
    // caller's own, outside the system trees.
    if (!caller.is_root() && policy_.in_system_tree(standardize_path(*home))) {
        return StatusReply::failure(*policy_.home_refusal(standardize_path(*home), home_st, caller));
    }
    if (auto refused = policy_.home_refusal(*real_home, home_st, caller)) {
        return StatusReply::failure(std::move(*refused));
    }
    const auto confined = path_inside_home(*real, *real_home);
    if (!confined) {
        return outside;
    }

    const auto not_found = StatusReply::failure(fmt::format("chownTolvexDataDir: uid {} not found in passwd", to_uid));
    if (to_uid < 0 || to_uid > static_cast<std::int64_t>(UINT_MAX)) {
        return not_found;
    }
    const auto entry = passwd_entry(config_.paths, static_cast<std::uint32_t>(to_uid));
    if (!entry) {
        return not_found;
    }

    const auto failed = [](const std::string& what) { return StatusReply::failure("chown failed (exit 1): " + what); };
    Walk walk{static_cast<uid_t>(to_uid), entry->gid, 0, caller, {}};
    const int fd = open_no_links(*confined, O_PATH);
    if (fd < 0) {
        return failed(*confined + ": " + os_error_message(errno));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int e = errno;
        ::close(fd);
        return failed(*confined + ": " + os_error_message(e));
    }
    walk.dev = st.st_dev;
    bool ok = true;
    if (S_ISDIR(st.st_mode)) {
        const int dir = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0) {
            ok = walk.fail(*confined, errno);
        } else {
            ok = walk.directory(dir, *confined);
            ::close(dir);
        }
    } else if (!CallerPolicy::may_reown(st, caller)) {
        walk.failure = *confined + ": refusing a file with more than one link";
        ok = false;
    } else if (::fchownat(fd, "", walk.uid, walk.gid, AT_EMPTY_PATH) != 0) {
        ok = walk.fail(*confined, errno);
    }
    ::close(fd);
    if (!ok) {
        return failed(walk.failure);
    }
    return StatusReply::success();
}

} // namespace tolvex::helper
