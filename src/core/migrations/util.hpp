#pragma once

// The moving primitives of the data-directory layout migrations.
//
// Every file-system step that can fail in ways a test cannot provoke by
// structure (a cross-device rename, a copy or removal failing half-way) goes
// through FileOps, whose default methods do the real work; tests override
// one method.
//
// Synchronous, blocking; run at boot on the boot task.

#include "core/base/error.hpp"
#include "core/base/result.hpp"

#include <filesystem>

namespace tolvex::migrations::util {

class FileOps {
public:
    virtual ~FileOps() = default;
    // rename(2).
    virtual Result<void, IoError> rename(const std::filesystem::path& from,
                                         const std::filesystem::path& to) const;
    // Copies one regular file (contents and permission bits), never through
    // a link at either end.
    virtual Result<void, IoError> copy_file(const std::filesystem::path& from,
                                            const std::filesystem::path& to) const;
    // Removes a tree (links are removed, never followed).
    virtual Result<void, IoError> remove_all(const std::filesystem::path& path) const;
};

// The real operations.
const FileOps& real_file_ops();

enum class MoveOutcome {
    Moved,
    // Nothing at `from` (its metadata cannot be read).
    SourceMissing,
    // `to` already exists; `from` was not touched (and may still hold data).
    TargetExists,
    // `from` is an empty directory; it stays.
    SourceEmpty,
};

// The move with its reason when nothing moved: parents of `to` are created
// (0777 before umask), then one rename; across file systems
// (EXDEV) the tree is copied and the source removed.
Result<MoveOutcome, IoError> move_directory(const std::filesystem::path& from,
                                            const std::filesystem::path& to,
                                            const FileOps& ops = real_file_ops());

// true when the directory was moved.
Result<bool, IoError> move_directory_if_present(const std::filesystem::path& from,
                                                const std::filesystem::path& to,
                                                const FileOps& ops = real_file_ops());

// Copies `from` to `to`, then removes `from`. When the copy fails the partial
// copy is removed again (a failure of that removal is reported on standard
// error with the path to clean up) and the copy's error is returned; `from`
// is untouched. When the copy is complete but removing `from` fails, the
// move counts as done (the data is whole at `to`) and the leftover source is
// reported on standard error for manual clean-up.
Result<void, IoError> copy_then_remove_with_cleanup(const std::filesystem::path& from,
                                                    const std::filesystem::path& to,
                                                    const FileOps& ops = real_file_ops());

// Copies a tree entry by entry, by each entry's own type: links are
// recreated with the same text, directories recursed into, regular files
// copied with their permission bits, FIFOs recreated (never opened, so a
// FIFO cannot block the copy), sockets skipped (they belong to a process
// that is gone), device files refused. The first error ends the copy; what
// was copied stays.
Result<void, IoError> copy_dir_recursive(const std::filesystem::path& from,
                                         const std::filesystem::path& to,
                                         const FileOps& ops = real_file_ops());

// mkdir -p with mode 0777 before the umask.
Result<void, IoError> create_dir_all(const std::filesystem::path& dir);

} // namespace tolvex::migrations::util
