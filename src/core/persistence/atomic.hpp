#pragma once

// Atomic replacement of files and the boot-time sweeps of what interrupted
// writers leave behind.
//
// Every file the daemon keeps in its data directory is replaced through
// atomic_write_to_target: the bytes go to a temporary file beside the target
// (".{name}.{pid}-{counter}.tmp"), are fsynced, renamed over the target, and
// the directory is fsynced. A reader sees the old file or the new one, never
// a partial write. A replaced file keeps its permission bits (a 0600 file
// stays 0600); a new one is created 0666 before the umask, or 0600 when it
// is for its owner alone (FileAccess::OwnerOnly).
//
// All calls are synchronous, blocking file-system work: from an async
// context run them on the blocking pool. Any number of threads may write at
// once (temporary names never collide); two writes of the same target are
// not ordered here, the later rename wins.

#include "core/base/error.hpp"
#include "core/base/result.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tolvex::persistence {

// The temporary name for a target whose final component is `file_name`:
// ".{file_name}.{pid}-{counter}.tmp", the name converted lossily to UTF-8.
// Takes one value of the process-wide counter (relaxed fetch-and-add).
std::string temp_file_name(const std::filesystem::path& file_name);

// The file name a name made by temp_file_name stands in for ("config.json"
// for ".config.json.4242-7.tmp"), or none for any other name.
std::optional<std::string_view> temp_file_target(std::string_view name);

// The counter value the next temporary name will use (for tests that need
// to predict a temporary path).
std::uint64_t peek_temp_counter();

// Who may read a file written here.
enum class FileAccess {
    // A replaced file keeps its permission bits; a new one is 0666 before
    // the umask.
    AsBefore,
    // Exactly 0600, from the temporary file on: for what holds secrets.
    OwnerOnly,
};

// Replaces `target` with exactly `bytes`. Creates missing parent directories
// (0777 before umask). Fails with
//   InvalidInput "path has no parent"     for "/" or an empty path (nothing touched)
//   InvalidInput "path has no file name"  for a path ending in ".." (parents stay created)
//   the OS error of the first step that failed otherwise; the temporary file
//   is then removed (best effort) and the old target is intact, except when
//   only the final directory fsync failed: the target then already holds the
//   new bytes, and the write is still reported as failed.
Result<void, IoError> atomic_write_to_target(const std::filesystem::path& target,
                                             std::string_view bytes,
                                             FileAccess access = FileAccess::AsBefore);

// Replaces `target` as atomic_write_to_target does (FileAccess::AsBefore),
// and the new file keeps the modification time of the one it replaces: for
// a file whose time tells readers when something else last happened to it.
// A new file gets the current time.
Result<void, IoError> atomic_write_keeping_mtime(const std::filesystem::path& target, std::string_view bytes);

// The same operation under its other name.
Result<void, IoError> atomic_write_with_parent_fsync(const std::filesystem::path& target,
                                                     std::string_view bytes);

// Writes through a chain of symbolic links starting at `path`: the final
// target is replaced atomically and the links stay. A dangling chain gets
// its final file created. A chain of 40 or more links (or a loop) is not
// followed: the write then replaces `path` itself with a regular file.
Result<void, IoError> atomic_write_following_symlinks(const std::filesystem::path& path,
                                                      std::string_view bytes);

// Creates `dir` and its missing ancestors and sets the permission bits of
// `dir` itself to exactly 0700. The ancestors it makes are made from the
// nearest one that exists, without following a link, and without write
// for their group or others whatever the umask (0755 or narrower); those
// that existed keep theirs. Only a directory
// owned by the effective user is changed: `/`, a world-writable sticky
// directory (such as /tmp) and another user's directory are refused with
// EPERM ("Operation not permitted (os error 1)") and keep their mode.
Result<void, IoError> ensure_secure_dir(const std::filesystem::path& dir);

// Deletes every file in `dir` (not below it) whose name begins with "." and
// ends with ".tmp": temporaries of interrupted atomic writes. A missing
// directory is success; directories of such names stay; failed deletions are
// skipped. Only a failure to list an existing directory is returned. Run at
// boot, before any writer of the directory has started.
Result<void, IoError> cleanup_orphan_tmpfiles(const std::filesystem::path& dir);

// Deletes the staging entries of downloads and extractions in `dir`: names
// beginning with ".download-" or ".extracting-"; directories (links followed
// for the test) with all their contents, anything else as a file. A listing
// failure, a missing directory included, is returned; failed deletions are
// skipped.
Result<void, IoError> sweep_artifact_temps_in(const std::filesystem::path& dir);

enum class Subdirectories {
    // Sweep only `dir` itself.
    Skip,
    // Also sweep each immediate subdirectory of `dir` (one level only).
    AlsoSweep,
};

// The boot form of the staging sweep: `dir` (a missing `dir` is success),
// then optionally each immediate subdirectory, whose failures are ignored.
Result<void, IoError> cleanup_orphan_artifact_temps(const std::filesystem::path& dir,
                                                    Subdirectories subdirectories);

} // namespace tolvex::persistence
