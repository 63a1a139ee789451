#include "core/migrations/util.hpp"

#include "core/base/fd.hpp"
#include "core/base/stderr_sink.hpp"
#include "core/base/utf8.hpp"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvex::migrations::util {

namespace fs = std::filesystem;

namespace {

IoError from_ec(const std::error_code& ec) { return IoError::from_errno(ec.value()); }

} // namespace

Result<void, IoError> FileOps::rename(const fs::path& from, const fs::path& to) const {
    if (::rename(from.c_str(), to.c_str()) != 0) {
        return Err(IoError::last_os_error());
    }
    return {};
}

Result<void, IoError> FileOps::copy_file(const fs::path& from, const fs::path& to) const {
    UniqueFd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (in.get() < 0) {
        return Err(IoError::last_os_error());
    }
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) {
        return Err(IoError::last_os_error());
    }
    if (!S_ISREG(st.st_mode)) {
        return Err(IoError::invalid_input("not a regular file: " + lossy_path(from)));
    }
    UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (out.get() < 0) {
        return Err(IoError::last_os_error());
    }
    char buf[65536];
    while (true) {
        const ssize_t n = ::read(in.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return Err(IoError::last_os_error());
        }
        if (n == 0) {
            break;
        }
        TRY(write_all(out.get(), std::string_view(buf, static_cast<std::size_t>(n))));
    }
    if (::fchmod(out.get(), st.st_mode & 07777) != 0) {
        return Err(IoError::last_os_error());
    }
    return {};
}

Result<void, IoError> FileOps::remove_all(const fs::path& path) const {
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec) {
        return Err(from_ec(ec));
    }
    return {};
}

const FileOps& real_file_ops() {
    static const FileOps ops;
    return ops;
}

Result<void, IoError> create_dir_all(const fs::path& dir) {
    if (dir.empty()) {
        return {};
    }
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
        return Err(from_ec(ec));
    }
    return {};
}

Result<void, IoError> copy_dir_recursive(const fs::path& from, const fs::path& to, const FileOps& ops) {
    TRY(create_dir_all(to));
    std::error_code ec;
    fs::directory_iterator it(from, ec);
    if (ec) {
        return Err(from_ec(ec));
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) {
            return Err(from_ec(ec));
        }
        const fs::path source = it->path();
        const fs::path target = to / source.filename();
        struct stat st {};
        if (::lstat(source.c_str(), &st) != 0) {
            return Err(IoError::last_os_error());
        }
        if (S_ISLNK(st.st_mode)) {
            fs::path text = fs::read_symlink(source, ec);
            if (ec) {
                return Err(from_ec(ec));
            }
            fs::create_symlink(text, target, ec);
            if (ec) {
                return Err(from_ec(ec));
            }
        } else if (S_ISDIR(st.st_mode)) {
            TRY(copy_dir_recursive(source, target, ops));
        } else if (S_ISREG(st.st_mode)) {
            TRY(ops.copy_file(source, target));
        } else if (S_ISFIFO(st.st_mode)) {
            if (::mkfifo(target.c_str(), st.st_mode & 07777) != 0) {
                return Err(IoError::last_os_error());
            }
        } else if (S_ISSOCK(st.st_mode)) {
            // A socket is only meaningful to the process that bound it.
            continue;
        } else {
            return Err(IoError::invalid_input("refusing to copy device file " + lossy_path(source)));
        }
    }
    return {};
}

Result<void, IoError> copy_then_remove_with_cleanup(const fs::path& from, const fs::path& to,
                                                    const FileOps& ops) {
    auto copied = copy_dir_recursive(from, to, ops);
    if (!copied) {
        auto cleanup = ops.remove_all(to);
        if (!cleanup) {
            eprint_line("[Tolvex] migration cleanup failed: " + cleanup.error().display() + " after copy error " +
                        copied.error().display() + ". Manual cleanup of " + lossy_path(to) + " may be required.");
        }
        return copied;
    }
    auto removed = ops.remove_all(from);
    if (!removed) {
        // The copy is complete: report the move as done so that callers point
        // at the whole copy, never at the half-removed source.
        eprint_line("[Tolvex] migration cleanup failed: could not remove " + lossy_path(from) + " after copying it to " +
                    lossy_path(to) + ": " + removed.error().display() + ". Manual cleanup of " + lossy_path(from) +
                    " may be required.");
    }
    return {};
}

Result<MoveOutcome, IoError> move_directory(const fs::path& from, const fs::path& to, const FileOps& ops) {
    struct stat st {};
    if (::stat(from.c_str(), &st) != 0) {
        return MoveOutcome::SourceMissing;
    }
    if (::stat(to.c_str(), &st) == 0) {
        return MoveOutcome::TargetExists;
    }
    std::error_code ec;
    fs::directory_iterator it(from, ec);
    if (ec) {
        return Err(from_ec(ec));
    }
    if (it == fs::directory_iterator()) {
        return MoveOutcome::SourceEmpty;
    }
    TRY(create_dir_all(to.parent_path()));
    auto renamed = ops.rename(from, to);
    if (renamed) {
        return MoveOutcome::Moved;
    }
    if (renamed.error().raw_os_error() != EXDEV) {
        return Err(std::move(renamed).error());
    }
    TRY(copy_then_remove_with_cleanup(from, to, ops));
    return MoveOutcome::Moved;
}

Result<bool, IoError> move_directory_if_present(const fs::path& from, const fs::path& to, const FileOps& ops) {
    auto outcome = move_directory(from, to, ops);
    if (!outcome) {
        return Err(std::move(outcome).error());
    }
    return *outcome == MoveOutcome::Moved;
}

} // namespace tolvex::migrations::util
