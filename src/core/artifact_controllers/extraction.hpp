#pragma once

// Unpacking downloaded archives and hashing downloaded files.

#include "core/base/error.hpp"
#include "core/base/result.hpp"
#include "core/runtime/executor.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace boost::asio {
class thread_pool;
} // namespace boost::asio

namespace tolvex::artifact_controllers {

class ExtractError {
public:
    enum class Kind { UnsafePath, EntryNotFound, Io, WorkerPanicked };

    static ExtractError unsafe_path(std::string entry_path);
    static ExtractError entry_not_found(std::string entry_name);
    static ExtractError io(IoError error);
    static ExtractError worker_panicked();

    Kind kind() const { return kind_; }
    // The entry path or name of UnsafePath and EntryNotFound.
    const std::string& entry() const { return entry_; }
    const std::optional<IoError>& io_error() const { return io_; }

    // "unsafe path in archive (traversal attempt): \"../x\"" (the path
    // debug-quoted), "entry `{}` not found in archive", "I/O error during
    // extraction: {}", "extraction worker panicked".
    std::string display() const;

private:
    Kind kind_ = Kind::Io;
    std::string entry_;
    std::optional<IoError> io_;
};

// Unpacks a gzip-compressed tar archive into `destination` (created when
// missing), entry by entry in archive order, on the calling thread.
//
// An entry whose path is absolute or has a ".." step, a hard link whose
// target is, and a symbolic link whose target is absolute or leads out of
// the destination stop it with UnsafePath naming the entry; nothing is ever
// written through a link the archive made. Files keep the permission bits
// recorded for them (so executables stay executable), less set-user-id,
// set-group-id and sticky bits; owners are not restored. Any read or write
// failure is Io. Entries unpacked before a failure stay in the destination.
Result<void, ExtractError> extract_tar_gz_blocking(const std::filesystem::path& archive,
                                                   const std::filesystem::path& destination);

// Copies the first entry whose last path component is exactly `name` (any
// directory, case-sensitive) to `destination` (created or truncated, default
// permissions), on the calling thread. Entries are path-checked in archive
// order, so an unsafe entry before the match fails the call with UnsafePath.
// Only a regular file is taken: a link, directory or device of that name is
// passed over, since the result is run as a program. No match is
// EntryNotFound naming `name`; a read or write failure is Io.
Result<void, ExtractError> extract_single_named_file_blocking(const std::filesystem::path& archive,
                                                              std::string_view name,
                                                              const std::filesystem::path& destination);

// A SHA-256 taken piece by piece, for a download hashed while it streams.
class Sha256Stream {
public:
    Sha256Stream();
    ~Sha256Stream();
    Sha256Stream(const Sha256Stream&) = delete;
    Sha256Stream& operator=(const Sha256Stream&) = delete;

    void update(std::string_view bytes);
    // 64 lowercase hexadecimal digits; the stream is spent afterwards.
    std::string finish_hex();

private:
    void* ctx_;
};

// Whether two hexadecimal digests are the same, ignoring ASCII case; texts
// of different lengths never are.
bool sha256_hex_eq(std::string_view a, std::string_view b);

// The SHA-256 of the file as 64 lowercase hexadecimal digits, read on the
// calling thread. An open or read error is Io.
Result<std::string, ExtractError> hash_file_sha256_blocking(const std::filesystem::path& path);

// hash_file_sha256_blocking on the blocking pool; a job that throws gives
// WorkerPanicked.
rt::Awaitable<Result<std::string, ExtractError>> hash_file_sha256(boost::asio::thread_pool& pool,
                                                                  std::filesystem::path path);

} // namespace tolvex::artifact_controllers
