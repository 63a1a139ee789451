#include "core/persistence/atomic.hpp"

#include "core/base/fd.hpp"
#include "core/base/utf8.hpp"
#include "core/persistence/dir_walk.hpp"

#include <atomic>
#include <cerrno>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvex::persistence {

namespace fs = std::filesystem;

namespace {

std::atomic<std::uint64_t> g_temp_counter{0};

// The parent and final component of a path, taken component by component the
// way a user reads the path: "a/b/" has the parent "a" and the name "b",
// "x/.." has the parent "x" and no name, "/" and "" have no parent, and "f"
// has the empty parent (the current directory). std::filesystem gives "a/b/"
// an empty filename, so it cannot be used here.
struct PathSplit {
    std::optional<fs::path> parent;
    std::optional<fs::path> file_name;
};

PathSplit split_path(const fs::path& path) {
    const std::string& s = path.native();
    const bool rooted = !s.empty() && s.front() == '/';
    std::vector<std::string_view> parts;
    bool leading_cur_dir = false;
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t j = s.find('/', i);
        if (j == std::string::npos) {
            j = s.size();
        }
        const std::string_view part(s.data() + i, j - i);
        if (part == ".") {
            // "." is dropped except as the very first component of a
            // relative path ("./x").
            if (i == 0) {
                leading_cur_dir = true;
                parts.push_back(part);
            }
        } else if (!part.empty()) {
            parts.push_back(part);
        }
        i = j + 1;
    }
    PathSplit out;
    if (parts.empty()) {
        return out; // "/" or ""
    }
    const std::string_view last = parts.back();
    const bool last_is_cur_dir = leading_cur_dir && parts.size() == 1;
    if (last != ".." && !last_is_cur_dir) {
        out.file_name = fs::path(std::string(last));
    }
    std::string parent = rooted ? "/" : "";
    for (std::size_t k = 0; k + 1 < parts.size(); ++k) {
        if (!parent.empty() && parent.back() != '/') {
            parent.push_back('/');
        }
        parent.append(parts[k]);
    }
    out.parent = fs::path(parent);
    return out;
}

IoError errno_error() { return IoError::last_os_error(); }

// mkdir -p with mode 0777 before the umask. An existing directory (links
// followed) is fine; an existing non-directory fails with its mkdir error.
Result<void, IoError> create_dir_all(const fs::path& dir) {
    if (dir.empty()) {
        return {};
    }
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        return {};
    }
    auto split = split_path(dir);
    if (split.parent && !split.parent->empty() && split.file_name) {
        TRY(create_dir_all(*split.parent));
    }
    if (::mkdir(dir.c_str(), 0777) != 0) {
        const int err = errno;
        if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            return {};
        }
        return Err(IoError::from_errno(err));
    }
    return {};
}

// Steps 5 to 8 of the write; the caller removes the temporary on failure.
Result<void, IoError> write_and_replace(const fs::path& tmp, const fs::path& target,
                                        const fs::path& dir, std::string_view bytes, FileAccess access,
                                        bool keep_mtime) {
    // Keep the permission bits of the file being replaced: a config file
    // that holds a token at 0600 must not come back world-readable. A file
    // for its owner alone is 0600 from its first byte, whatever it was.
    std::optional<mode_t> keep_mode;
    std::optional<struct timespec> kept_mtime;
    struct stat st {};
    const bool replaced_regular = ::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    if (access == FileAccess::OwnerOnly) {
        keep_mode = 0600;
    } else if (replaced_regular) {
        keep_mode = st.st_mode & 07777;
    }
    if (keep_mtime && replaced_regular) {
        kept_mtime = st.st_mtim;
    }
    UniqueFd file(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                         access == FileAccess::OwnerOnly ? 0600 : 0666));
    if (file.get() < 0) {
        return Err(errno_error());
    }
    if (keep_mode && ::fchmod(file.get(), *keep_mode) != 0) {
        return Err(errno_error());
    }
    TRY(write_all(file.get(), bytes));
    if (kept_mtime) {
        // Set after the last write, which would move it again; the access
        // time is left as it is.
        const struct timespec times[2] = {{0, UTIME_OMIT}, *kept_mtime};
        if (::futimens(file.get(), times) != 0) {
            return Err(errno_error());
        }
    }
    if (::fsync(file.get()) != 0) {
        return Err(errno_error());
    }
    TRY(file.close());
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        return Err(errno_error());
    }
    UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (d.get() < 0) {
        return Err(errno_error());
    }
    if (::fsync(d.get()) != 0) {
        return Err(errno_error());
    }
    return d.close();
}

bool has_prefix(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

bool has_suffix(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

} // namespace

std::string temp_file_name(const fs::path& file_name) {
    const std::uint64_t n = g_temp_counter.fetch_add(1, std::memory_order_relaxed);
    // g++ 12 at -O3 reports -Wstringop-overflow and -Wrestrict inside
    // std::string's inlined copy for `"." + std::string&&` (a known false
    // alarm of its string inlining); the code is a plain concatenation.
#pragma GCC diagnostic push
#ifndef __clang__
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
    return "." + lossy_utf8(file_name.native()) + "." + std::to_string(::getpid()) + "-" +
           std::to_string(n) + ".tmp";
#pragma GCC diagnostic pop
}

std::optional<std::string_view> temp_file_target(std::string_view name) {
    const auto digits = [](std::string_view text) {
        return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
    };
    if (!name.starts_with(".") || !name.ends_with(".tmp")) {
        return std::nullopt;
    }
    const std::string_view inner = name.substr(1, name.size() - 5);
    const auto dot = inner.rfind('.');
    const auto dash = inner.rfind('-');
    if (dot == std::string_view::npos || dash == std::string_view::npos || dash < dot ||
        !digits(inner.substr(dot + 1, dash - dot - 1)) || !digits(inner.substr(dash + 1))) {
        return std::nullopt;
    }
    return inner.substr(0, dot);
}

std::uint64_t peek_temp_counter() { return g_temp_counter.load(std::memory_order_relaxed); }

namespace {

Result<void, IoError> atomic_write(const fs::path& target, std::string_view bytes, FileAccess access,
                                   bool keep_mtime) {
    const PathSplit split = split_path(target);
    if (!split.parent) {
        return Err(IoError::invalid_input("path has no parent"));
    }
    TRY(create_dir_all(*split.parent));
    if (!split.file_name) {
        return Err(IoError::invalid_input("path has no file name"));
    }
    const fs::path tmp = *split.parent / temp_file_name(*split.file_name);
    // A bare relative target has the empty parent: its directory is ".".
    const fs::path dir = split.parent->empty() ? fs::path(".") : *split.parent;
    auto r = write_and_replace(tmp, target, dir, bytes, access, keep_mtime);
    if (!r) {
        ::unlink(tmp.c_str());
    }
    return r;
}

} // namespace

Result<void, IoError> atomic_write_to_target(const fs::path& target, std::string_view bytes, FileAccess access) {
    return atomic_write(target, bytes, access, false);
}

Result<void, IoError> atomic_write_keeping_mtime(const fs::path& target, std::string_view bytes) {
    return atomic_write(target, bytes, FileAccess::AsBefore, true);
}

Result<void, IoError> atomic_write_with_parent_fsync(const fs::path& target,
                                                     std::string_view bytes) {
    return atomic_write_to_target(target, bytes);
}

Result<void, IoError> atomic_write_following_symlinks(const fs::path& path,
                                                      std::string_view bytes) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
        return atomic_write_to_target(path, bytes);
    }
    constexpr int kLinkBudget = 40;
    fs::path current = path;
    int reads = 0;
    while (true) {
        std::error_code ec;
        fs::path link = fs::read_symlink(current, ec);
        if (ec) {
            // Not a link (any more), or missing: this is the final target.
            return atomic_write_to_target(current, bytes);
        }
        if (link.is_absolute()) {
            current = link;
        } else {
            const PathSplit split = split_path(current);
            if (!split.parent) {
                return atomic_write_to_target(path, bytes);
            }
            current = *split.parent / link;
        }
        if (++reads >= kLinkBudget) {
            // Too long a chain, or a loop: write the path we were given.
            return atomic_write_to_target(path, bytes);
        }
    }
}

namespace {

// The levels of `dir` that do not exist yet, made in one walk from a
// descriptor of the nearest one that does (opened as the caller judged it,
// links followed). Each level made is opened without following a link, so
// one another user swaps in while the walk runs ends it instead of leading
// it elsewhere, and none is left writable by its group or others: neither
// the umask nor a default ACL of the level above decides that. The last
// level is made 0700, the others 0755 (a stricter umask narrows both); a
// level that already exists keeps its mode. Returns a descriptor of `dir`.
Result<UniqueFd, IoError> make_levels(const fs::path& dir) {
    std::vector<fs::path> missing;
    fs::path existing = dir;
    struct stat st {};
    while (::stat(existing.c_str(), &st) != 0) {
        if (errno != ENOENT) {
            return Err(errno_error());
        }
        const PathSplit split = split_path(existing);
        if (!split.parent || !split.file_name) {
            return Err(IoError::from_errno(ENOENT));
        }
        missing.push_back(*split.file_name);
        existing = split.parent->empty() ? fs::path(".") : *split.parent;
    }
    if (!S_ISDIR(st.st_mode)) {
        return Err(IoError::from_errno(missing.empty() ? EEXIST : ENOTDIR));
    }
    UniqueFd at(::open(existing.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (at.get() < 0) {
        return Err(errno_error());
    }
    for (auto name = missing.rbegin(); name != missing.rend(); ++name) {
        const bool last = std::next(name) == missing.rend();
        const bool made = ::mkdirat(at.get(), name->c_str(), last ? 0700 : 0755) == 0;
        if (!made && errno != EEXIST) {
            return Err(errno_error());
        }
        UniqueFd next(::openat(at.get(), name->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.get() < 0) {
            return Err(errno_error());
        }
        if (made && (::fstat(next.get(), &st) != 0 ||
                     ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 &&
                      ::fchmod(next.get(), st.st_mode & 07777 & ~(S_IWGRP | S_IWOTH)) != 0))) {
            return Err(errno_error());
        }
        at = std::move(next);
    }
    return at;
}

} // namespace

Result<void, IoError> ensure_secure_dir(const fs::path& dir) {
    const auto fd = TRY(make_levels(dir));
    // Only a directory of our own is tightened: handed `/`, a shared
    // directory such as /tmp (world-writable, sticky) or someone else's
    // directory, a chmod would lock other users (or, as root, the whole
    // machine) out of it. Those are refused instead.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        return Err(errno_error());
    }
    struct stat root {};
    const bool is_root = ::stat("/", &root) == 0 && same_inode(root, st);
    const bool shared = (st.st_mode & S_ISVTX) != 0 && (st.st_mode & S_IWOTH) != 0;
    if (is_root || shared || st.st_uid != ::geteuid()) {
        return Err(IoError::from_errno(EPERM));
    }
    if (::fchmod(fd.get(), 0700) != 0) {
        return Err(errno_error());
    }
    return {};
}

Result<void, IoError> cleanup_orphan_tmpfiles(const fs::path& dir) {
    return for_each_entry(dir, [](const fs::directory_entry& entry) -> Result<void, IoError> {
        const std::string name = entry.path().filename().native();
        if (has_prefix(name, ".") && has_suffix(name, ".tmp")) {
            // unlink, not remove: an (empty) directory of such a name stays.
            ::unlink(entry.path().c_str());
        }
        return {};
    });
}

Result<void, IoError> sweep_artifact_temps_in(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
        return Err(IoError::from_errno(ec.value()));
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) {
            break;
        }
        const std::string name = it->path().filename().native();
        if (!has_prefix(name, ".download-") && !has_prefix(name, ".extracting-")) {
            continue;
        }
        struct stat st {};
        if (::stat(it->path().c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            // remove_all removes a link itself, never what it points to.
            std::error_code ignored;
            fs::remove_all(it->path(), ignored);
        } else {
            ::unlink(it->path().c_str());
        }
    }
    return {};
}

Result<void, IoError> cleanup_orphan_artifact_temps(const fs::path& dir,
                                                    Subdirectories subdirectories) {
    auto swept = sweep_artifact_temps_in(dir);
    if (!swept) {
        if (swept.error().raw_os_error() == ENOENT) {
            return {};
        }
        return swept;
    }
    if (subdirectories == Subdirectories::Skip) {
        return {};
    }
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
        return {};
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) {
            break;
        }
        std::error_code type_ec;
        if (it->is_directory(type_ec)) {
            (void)sweep_artifact_temps_in(it->path());
        }
    }
    return {};
}

} // namespace tolvex::persistence
