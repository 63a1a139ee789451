#pragma once

// Unpacking downloaded archives and hashing downloaded files.

#include "core/base/error.hpp"
#include "core/base/result.hpp"
#include "core/runtime/executor.hpp"

#include <cstdint>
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

// Bounds on what one archive may unpack: its entries and the bytes of its
// files. One figure per kind of archive, several times what the real ones
// need.
struct ExtractLimits {
    std::uint64_t max_entries = 0;
    std::uint64_t max_bytes = 0;

    // A Node.js release (v22 for Linux: 5,908 entries, 197 MB).
    static ExtractLimits node_runtime();
    // A service build from the catalogue (a PostgreSQL build: about 1,700
    // entries and 46 MB; database servers of other makers run to 1-2 GB).
    static ExtractLimits service();
    // The application tree of `install app` (the program, its signature and
    // a few resources).
    static ExtractLimits app_tree();
    // The command-line archive of `update` (the program and its signature).
    static ExtractLimits cli_program();
    // The tunnel program's archive (the one program, about 40 MB).
    static ExtractLimits tunnel_program();
};

// Unpacks a gzip-compressed tar archive into `destination` (created when
// missing), entry by entry in archive order, on the calling thread.
//
// Everything is written beneath the destination by construction: each
// directory on an entry's way is opened from the destination's descriptor
// without following links. Only regular files, directories, symbolic links
// and hard links are unpacked; any other type stops it with Io. An entry
// whose path is absolute or has a ".." step, a hard link whose target does
// or that names no regular file, an entry that would replace or write
// through a link, and a symbolic link whose target is absolute or (resolved
// against what is already unpacked) leads out of the destination stop it
// with UnsafePath naming the entry. A "./" entry leaves the destination's
// own mode alone. Modes are masked with 0755 (no set-id, sticky or group
// and other write bits; directories stay writable by their owner); owners
// are not restored; modification times are. More entries or file bytes
// than `limits` allow stop it with Io. A file that is not a tar archive
// (plain or gzip-compressed) is Io saying so ("x is not a gzip-compressed
// tar archive (found a zip archive)"). Any read or write failure is Io.
// Entries unpacked before a failure stay in the destination.
Result<void, ExtractError> extract_tar_gz_blocking(const std::filesystem::path& archive,
                                                   const std::filesystem::path& destination,
                                                   const ExtractLimits& limits);

// Copies the first entry whose last path component is exactly `name` (any
// directory, case-sensitive) to `destination`, on the calling thread. The
// copy is written to a fresh file beside `destination` (owner-only
// permissions; callers set the mode) and renamed over it once complete, so
// a link at `destination` is replaced, never written through, and a failed
// copy leaves `destination` as it was. Entries are path-checked in archive
// order, so an unsafe entry before the match fails the call with UnsafePath.
// Only a regular file is taken: a link, directory or device of that name is
// passed over, since the result is run as a program. More entries before
// the match, or more bytes in it, than `limits` allow stop it with Io (as
// extract_tar_gz_blocking reports them), as does a file that is not a tar
// archive. No match is EntryNotFound naming `name`; a read or write failure
// is Io.
Result<void, ExtractError> extract_single_named_file_blocking(const std::filesystem::path& archive,
                                                              std::string_view name,
                                                              const std::filesystem::path& destination,
                                                              const ExtractLimits& limits);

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
