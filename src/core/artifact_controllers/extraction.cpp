/*
 * Unpacks gzip-compressed tar archives through libarchive, whole or just one named file, and
 * computes SHA-256 digests. Both ways of unpacking bind the library, open the archive with
 * open_tar_gz, then walk its entries while counting them and their bytes against ExtractLimits.
 * Whole archives are written through Tree, which reaches each entry from the destination's
 * descriptor; directory modes and times wait in its list until the walk is over. A single file
 * goes to a temporary file that is renamed into place. Failures come back as ExtractError, and
 * hash_file_sha256 moves the hashing to a thread pool.
 */
#include "core/artifact_controllers/extraction.hpp"

#include "core/artifact_controllers/cancellation.hpp"
#include "core/base/fd.hpp"
#include "core/base/shared_library.hpp"
#include "core/base/text.hpp"
#include "core/base/utf8.hpp"
#include "core/runtime/blocking.hpp"
#include "generated/sonames.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>

#include <fmt/format.h>

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <deque>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace tolvex::artifact_controllers {

namespace {

// Function pointers with the exact types the libarchive headers declare, so a mismatched call
// fails to compile. A further libarchive function needs a field here and a TOLVEX_BIND in
// archive_library.
struct ArchiveLibrary {
    decltype(&::archive_entry_filetype) archive_entry_filetype = nullptr;
    decltype(&::archive_entry_hardlink) archive_entry_hardlink = nullptr;
    decltype(&::archive_entry_mtime) archive_entry_mtime = nullptr;
    decltype(&::archive_entry_mtime_is_set) archive_entry_mtime_is_set = nullptr;
    decltype(&::archive_entry_mtime_nsec) archive_entry_mtime_nsec = nullptr;
    decltype(&::archive_entry_pathname) archive_entry_pathname = nullptr;
    decltype(&::archive_entry_perm) archive_entry_perm = nullptr;
    decltype(&::archive_entry_size) archive_entry_size = nullptr;
    decltype(&::archive_entry_size_is_set) archive_entry_size_is_set = nullptr;
    decltype(&::archive_entry_symlink) archive_entry_symlink = nullptr;
    decltype(&::archive_errno) archive_errno = nullptr;
    decltype(&::archive_error_string) archive_error_string = nullptr;
    decltype(&::archive_read_data_block) archive_read_data_block = nullptr;
    decltype(&::archive_read_free) archive_read_free = nullptr;
    decltype(&::archive_read_new) archive_read_new = nullptr;
    decltype(&::archive_read_next_header) archive_read_next_header = nullptr;
    decltype(&::archive_read_open_filename) archive_read_open_filename = nullptr;
    decltype(&::archive_read_support_filter_gzip) archive_read_support_filter_gzip = nullptr;
    decltype(&::archive_read_support_format_tar) archive_read_support_format_tar = nullptr;
};

// libarchive, loaded by the first extraction (see core/base/shared_library.hpp).
Result<const ArchiveLibrary*, ExtractError> archive_library() {
    auto loaded = library_table<ArchiveLibrary>(kArchiveSoname, [](SharedLibrary& lib, ArchiveLibrary& t) {
        TOLVEX_BIND(lib, t, archive_entry_filetype);
        TOLVEX_BIND(lib, t, archive_entry_hardlink);
        TOLVEX_BIND(lib, t, archive_entry_mtime);
        TOLVEX_BIND(lib, t, archive_entry_mtime_is_set);
        TOLVEX_BIND(lib, t, archive_entry_mtime_nsec);
        TOLVEX_BIND(lib, t, archive_entry_pathname);
        TOLVEX_BIND(lib, t, archive_entry_perm);
        TOLVEX_BIND(lib, t, archive_entry_size);
        TOLVEX_BIND(lib, t, archive_entry_size_is_set);
        TOLVEX_BIND(lib, t, archive_entry_symlink);
        TOLVEX_BIND(lib, t, archive_errno);
        TOLVEX_BIND(lib, t, archive_error_string);
        TOLVEX_BIND(lib, t, archive_read_data_block);
        TOLVEX_BIND(lib, t, archive_read_free);
        TOLVEX_BIND(lib, t, archive_read_new);
        TOLVEX_BIND(lib, t, archive_read_next_header);
        TOLVEX_BIND(lib, t, archive_read_open_filename);
        TOLVEX_BIND(lib, t, archive_read_support_filter_gzip);
        TOLVEX_BIND(lib, t, archive_read_support_format_tar);
    });
    if (!loaded) {
        // A library that cannot be loaded becomes an ordinary extraction error carrying the
        // loader's message.
        return Err(ExtractError::io(IoError::other(loaded.error())));
    }
    return *loaded;
}

// Splits at each '/' and keeps the empty parts: "a//b/" gives "a", "", "b", "". The parts are
// views into `path`, which must outlive them.
std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    // `<=` lets the empty part after a final slash through; for "b/" the last round starts at 2,
    // the size.
    while (start <= path.size()) {
        const std::size_t slash = path.find('/', start);
        const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
        out.push_back(path.substr(start, end - start));
        if (slash == std::string_view::npos) {
            break;
        }
        start = slash + 1;
    }
    return out;
}

// An entry path that stays below the destination: relative, no ".." step.
bool is_safe_relative(std::string_view path) {
    if (path.starts_with('/')) {
        return false;
    }
    // Whole parts are compared, so "..a" passes, while "a/../b" is refused although it would end
    // beneath the destination.
    for (auto c : components(path)) {
        if (c == "..") {
            return false;
        }
    }
    return true;
}

// An entry path's names below the destination ("." steps and empty names
// dropped); empty for the destination itself ("./").
std::vector<std::string> names_of(std::string_view path) {
    std::vector<std::string> out;
    for (auto c : components(path)) {
        // "./bin//node" becomes "bin", "node".
        if (!c.empty() && c != ".") {
            out.emplace_back(c);
        }
    }
    return out;
}

// The first `count` names with slashes between: "a", "b", "c" with count 2 gives "a/b". `count`
// must not exceed the number of names.
std::string joined(const std::vector<std::string>& names, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) {
            out += '/';
        }
        out += names[i];
    }
    return out;
}

ExtractError errno_error(int err) { return ExtractError::io(IoError::from_errno(err)); }

// The tree being unpacked, reached only through descriptors opened beneath
// the destination's own: every directory on the way to an entry is opened
// without following links, so nothing is ever written through a link, and
// a link is made only when its target, resolved against what is already on
// disk, stays beneath the destination.
//
// Links never change once made: no entry replaces or writes over a link,
// and a link never replaces another entry. In a link's target, a ".." after
// a name that is missing (or not a directory) is refused, since what that
// name becomes later would decide where the ".." leads. Together these keep
// every link the check passed pointing beneath the destination whatever
// later entries add.
class Tree {
public:
    // Takes over the descriptor of the destination; lookups below start from it.
    explicit Tree(UniqueFd root) : root_(std::move(root)) {}

    // The directory holding `names`' last name, made (0755) where missing.
    Result<UniqueFd, ExtractError> parent_of(const std::vector<std::string>& names, const std::string& entry,
                                             bool create) const {
        // A duplicate, so that the result belongs to the caller and the walk can close each
        // directory as it moves on while `root_` stays open. For an entry directly below the
        // destination the duplicate itself is the answer.
        UniqueFd dir(::fcntl(root_.get(), F_DUPFD_CLOEXEC, 0));
        if (!dir) {
            return Err(errno_error(errno));
        }
        // Stops before the last name: "a", "b", "c" opens "a", then "b" inside it, and returns
        // "b".
        for (std::size_t i = 0; i + 1 < names.size(); ++i) {
            auto next = open_dir(dir.get(), names[i], entry, create);
            if (!next) {
                return Err(std::move(next).error());
            }
            dir = std::move(*next);
        }
        return dir;
    }

    // `name` in `dir` as a directory, never through a link.
    static Result<UniqueFd, ExtractError> open_dir(int dir, const std::string& name, const std::string& entry,
                                                   bool create) {
        // Two rounds: the first may find the name missing and make it, the second opens what was
        // made.
        for (int attempt = 0; attempt < 2; ++attempt) {
            UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (fd) {
                return fd;
            }
            // Saved at once, because the fstatat below can overwrite errno.
            const int err = errno;
            if (err == ENOENT && create) {
                // EEXIST means the directory appeared in between, which is as good as having made
                // it.
                if (::mkdirat(dir, name.c_str(), 0755) != 0 && errno != EEXIST) {
                    return Err(errno_error(errno));
                }
                continue;
            }
            // The open fails on a link as it does on a plain file, so a second look tells them
            // apart: a link is reported as an unsafe path, other failures keep their error.
            struct stat st {};
            if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
                return Err(ExtractError::unsafe_path(entry));
            }
            return Err(errno_error(err));
        }
        // Reached when the name is missing again right after it was made.
        return Err(errno_error(ENOENT));
    }

    // Whether a link in the directory `parent` whose text is `target`
    // resolves beneath the destination, following the links already made.
    bool link_stays_beneath(std::vector<std::string> stack, std::string_view target) const {
        // An absolute target is refused outright, even one that names a place beneath the
        // destination. `stack` comes in as the names of the directory holding the link, since that
        // is where its text starts. For a link at "a/b", "../c" pops "a" and ends at "c", while
        // "../../c" meets an empty stack at the second ".." and is refused.
        if (target.empty() || target.starts_with('/')) {
            return false;
        }
        // Names still to walk. A deque, because the text of a link met on the way is put in front
        // of what remains.
        std::deque<std::string> rest;
        for (auto c : components(target)) {
            rest.emplace_back(c);
        }
        bool unresolved = false; // a name on the way is missing or not a directory
        int links = 0;
        while (!rest.empty()) {
            const std::string c = std::move(rest.front());
            rest.pop_front();
            if (c.empty() || c == ".") {
                continue;
            }
            if (c == "..") {
                if (unresolved || stack.empty()) {
                    return false;
                }
                stack.pop_back();
                continue;
            }
            stack.push_back(c);
            // Below a missing name there is nothing to look up. The remaining names are just
            // stacked, and a later ".." is refused above.
            if (unresolved) {
                continue;
            }
            // Every name before the last on the stack is a real directory:
            // the lookup follows no link but, possibly, the last name's.
            struct stat st {};
            const std::string path = joined(stack, stack.size());
            if (::fstatat(root_.get(), path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                // A failed lookup of whatever kind counts as missing, which is the stricter
                // reading.
                unresolved = true;
                continue;
            }
            if (S_ISLNK(st.st_mode)) {
                // Ends the walk on links that lead to each other. With "a" pointing to "b" and "b"
                // to "a", a new link to "a" would otherwise be followed forever; the 41st step
                // refuses it.
                if (++links > 40) {
                    return false;
                }
                std::string text(PATH_MAX, '\0');
                const ssize_t n = ::readlinkat(root_.get(), path.c_str(), text.data(), text.size());
                // readlinkat cuts off silently, so a completely filled buffer may hold half a text
                // and is refused.
                if (n <= 0 || static_cast<std::size_t>(n) >= text.size()) {
                    return false;
                }
                text.resize(static_cast<std::size_t>(n));
                // Such a link can be in the destination from before this extraction.
                if (text.starts_with('/')) {
                    return false;
                }
                // A link's text starts from the directory that holds it, so its own name goes
                // first. The parts are then pushed in reverse to keep their order: at "lib/cur"
                // with the text "../x/y" and "z" remaining, the stack is "lib" and the rest "..",
                // "x", "y", "z", which leads to "x/y/z".
                stack.pop_back();
                const auto parts = components(text);
                for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
                    rest.emplace_front(*it);
                }
            } else if (!S_ISDIR(st.st_mode)) {
                // A plain file is fine as the end of the target; nothing can lie below it, so a
                // ".." after it is refused.
                unresolved = true;
            }
        }
        // Also the answer for a target that does not exist yet: a link may come before the file it
        // points to.
        return true;
    }

    // Directory modes and times, set once everything inside is written.
    struct DirFixup {
        // Names rather than open descriptors, so that an archive with thousands of directories
        // does not use up the process's limit.
        std::vector<std::string> names;
        mode_t mode;
        std::optional<timespec> mtime;
    };
    std::vector<DirFixup> dirs;

    int root() const { return root_.get(); }

private:
    UniqueFd root_;
};

// What stands at `name` in `dir`: nothing, a directory, a link or another file.
enum class Existing { None, Directory, Link, Other };
Existing existing_at(int dir, const std::string& name) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        // Other lookup errors land here as well; the call that then creates the entry reports its
        // own error.
        return Existing::None;
    }
    if (S_ISDIR(st.st_mode)) {
        return Existing::Directory;
    }
    return S_ISLNK(st.st_mode) ? Existing::Link : Existing::Other;
}

// Set-id, sticky and group/other write bits never come from an archive.
mode_t masked(mode_t perm) { return perm & 0755; }

ExtractError too_many_entries(const ExtractLimits& limits) {
    return ExtractError::io(
        IoError::invalid_data(fmt::format("archive holds more than {} entries", limits.max_entries)));
}

ExtractError too_many_bytes(const ExtractLimits& limits) {
    return ExtractError::io(
        IoError::invalid_data(fmt::format("archive unpacks to more than {} bytes", limits.max_bytes)));
}

// The size a file entry's header declares (0 when it declares none).
std::uint64_t declared_size(const ArchiveLibrary& lib, archive_entry* entry) {
    // A negative size is raised to 0 before the cast, which would otherwise turn it into a huge
    // number.
    return lib.archive_entry_size_is_set(entry) != 0
               ? static_cast<std::uint64_t>(std::max<la_int64_t>(lib.archive_entry_size(entry), 0))
               : 0;
}

ExtractError archive_io(const ArchiveLibrary& lib, archive* a) {
    const int err = lib.archive_errno(a);
    const char* text = lib.archive_error_string(a);
    // libarchive's own sentence says more than an error number, so it is preferred. Its codes are
    // not all errno values and can be negative, hence the test for a positive one below.
    if (text && *text) {
        return ExtractError::io(IoError::other(text));
    }
    return ExtractError::io(err > 0 ? IoError::from_errno(err) : IoError::other("archive error"));
}

// "x is not a gzip-compressed tar archive", with what its first bytes show
// it to be when they are of a kind people mistake for one.
std::string not_tar_gz(const std::filesystem::path& path) {
    struct Magic {
        std::string_view bytes;
        const char* found;
    };
    // In the xz entry the literal is split so that "7" is not read as part of the hex escape, and
    // the length 6 is given because a plain conversion would stop at the zero byte.
    static constexpr Magic kMagic[] = {
        {"PK\x03\x04", "a zip archive"},
        {"PK\x05\x06", "a zip archive"}, // one without entries
        {"\x1f\x8b", "gzip-compressed data that is not a tar archive"},
        {"BZh", "bzip2-compressed data"},
        {std::string_view("\xfd" "7zXZ\0", 6), "xz-compressed data"},
        {"\x28\xb5\x2f\xfd", "zstd-compressed data"},
    };
    std::string text = lossy_path(path) + " is not a gzip-compressed tar archive";
    std::array<char, 6> head{};
    // Stays -1 when the file cannot be opened; then, as after a failed read, `seen` is empty, no
    // pattern matches and the sentence goes without a guess.
    ssize_t n = -1;
    if (const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY)); fd) {
        n = ::read(fd.get(), head.data(), head.size());
    }
    if (n == 0) {
        return text + " (found an empty file)";
    }
    const std::string_view seen(head.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
    for (const auto& m : kMagic) {
        // A file shorter than a pattern does not match it, as starts_with compares the lengths
        // too.
        if (seen.starts_with(m.bytes)) {
            return text + " (found " + m.found + ")";
        }
    }
    return text;
}

using ArchiveReader = std::unique_ptr<archive, decltype(&::archive_read_free)>;

// `path` opened for reading as a gzip-compressed tar archive (a plain tar
// is read too). Both ways of unpacking open archives here, so a file of
// another kind is refused with the same plain words whichever is used.
Result<ArchiveReader, ExtractError> open_tar_gz(const ArchiveLibrary& lib, const std::filesystem::path& path) {
    // The deleter is the loaded library's function, so the reader is freed on whichever return is
    // taken.
    ArchiveReader in(lib.archive_read_new(), lib.archive_read_free);
    if (!in) {
        return Err(ExtractError::io(IoError::other("cannot allocate an archive reader")));
    }
    // No other filter or format is switched on, so the remaining kinds libarchive can read are
    // turned away when the archive is opened.
    lib.archive_read_support_filter_gzip(in.get());
    lib.archive_read_support_format_tar(in.get());
    // Reads the file in blocks of 64 * 1024 = 65,536 bytes.
    if (lib.archive_read_open_filename(in.get(), path.c_str(), 64 * 1024) != ARCHIVE_OK) {
        const int err = lib.archive_errno(in.get());
        // libarchive's code for "Unrecognized archive format": the data is
        // readable but neither filter nor format takes it.
        if (err == EILSEQ) {
            return Err(ExtractError::io(IoError::invalid_data(not_tar_gz(path))));
        }
        return Err(err > 0 ? ExtractError::io(IoError::from_errno(err)) : archive_io(lib, in.get()));
    }
    return in;
}

} // namespace

// Each of these factories sets the kind and the one field, if there is one, that display reads for
// it.
ExtractError ExtractError::unsafe_path(std::string entry_path) {
    ExtractError e;
    e.kind_ = Kind::UnsafePath;
    e.entry_ = std::move(entry_path);
    return e;
}

ExtractError ExtractError::entry_not_found(std::string entry_name) {
    ExtractError e;
    e.kind_ = Kind::EntryNotFound;
    e.entry_ = std::move(entry_name);
    return e;
}

ExtractError ExtractError::io(IoError error) {
    ExtractError e;
    e.kind_ = Kind::Io;
    e.io_ = std::move(error);
    return e;
}

ExtractError ExtractError::worker_panicked() {
    ExtractError e;
    e.kind_ = Kind::WorkerPanicked;
    return e;
}

std::string ExtractError::display() const {
    switch (kind_) {
    // The name comes from the archive and can hold control characters or line breaks, so it is
    // shown quoted.
    case Kind::UnsafePath: return "unsafe path in archive (traversal attempt): " + debug_quote(entry_);
    case Kind::EntryNotFound: return "entry `" + entry_ + "` not found in archive";
    case Kind::Io: return "I/O error during extraction: " + (io_ ? io_->display() : std::string());
    case Kind::WorkerPanicked: return "extraction worker panicked";
    }
    return {};
}

// 1ULL << 30 is 1,073,741,824 bytes (1 GiB), and 512ULL << 20 half of that. The ULL matters for
// 4ULL << 30, which does not fit in 32 bits.
ExtractLimits ExtractLimits::node_runtime() { return {30'000, 1ULL << 30}; }
ExtractLimits ExtractLimits::service() { return {50'000, 4ULL << 30}; }
ExtractLimits ExtractLimits::app_tree() { return {10'000, 1ULL << 30}; }
ExtractLimits ExtractLimits::cli_program() { return {100, 1ULL << 30}; }
ExtractLimits ExtractLimits::tunnel_program() { return {100, 512ULL << 20}; }

Result<void, ExtractError> extract_tar_gz_blocking(const std::filesystem::path& archive_path,
                                                   const std::filesystem::path& destination,
                                                   const ExtractLimits& limits) {
    // On an error from here on, what was unpacked so far stays in the destination; throwing the
    // half-filled directory away is left to the caller, for instance with a StagingDirGuard.
    const ArchiveLibrary& lib = *TRY(archive_library());
    std::error_code ec;
    // A directory that is already there is no error, and its contents are kept.
    std::filesystem::create_directories(destination, ec);
    if (ec) {
        return Err(ExtractError::io(IoError::from_errno(ec.value())));
    }
    // Everything below is reached from this descriptor, so renaming the destination meanwhile does
    // not lead the writes elsewhere.
    UniqueFd root(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root) {
        return Err(errno_error(errno));
    }
    Tree tree(std::move(root));
    ArchiveReader in = TRY(open_tar_gz(lib, archive_path));

    // Both counts run over the whole archive, not per entry; `bytes` counts the data really read,
    // whatever the headers claim.
    std::uint64_t entries = 0;
    std::uint64_t bytes = 0;
    while (true) {
        archive_entry* entry = nullptr;
        const int r = lib.archive_read_next_header(in.get(), &entry);
        if (r == ARCHIVE_EOF) {
            break;
        }
        // libarchive's results grow more negative with severity: a warning (-20) goes on, a failed
        // (-25) or fatal (-30) result ends the extraction.
        if (r < ARCHIVE_WARN) {
            return Err(archive_io(lib, in.get()));
        }
        // Every entry counts, also "./" and directories. With a limit of 100, the 100th passes and
        // the 101st is refused, before anything of it is made.
        if (++entries > limits.max_entries) {
            return Err(too_many_entries(limits));
        }
        const char* raw_name = lib.archive_entry_pathname(entry);
        const std::string name = raw_name ? raw_name : "";
        if (name.empty()) {
            return Err(ExtractError::io(IoError::invalid_data("archive entry without a path")));
        }
        if (!is_safe_relative(name)) {
            return Err(ExtractError::unsafe_path(name));
        }
        const std::vector<std::string> names = names_of(name);
        const char* hard = lib.archive_entry_hardlink(entry);
        // A hard link counts as a regular file here, so that it passes the type check whatever
        // type its header gives; it has its own branch below.
        const mode_t type = hard != nullptr ? AE_IFREG : lib.archive_entry_filetype(entry);
        if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) {
            return Err(ExtractError::io(
                IoError::invalid_data("archive entry " + debug_quote(name) +
                                      " is not a file, directory or link, and is not unpacked")));
        }
        if (names.empty()) {
            // "./": the destination itself keeps its own mode.
            if (type == AE_IFDIR) {
                continue;
            }
            // A file or link cannot take the place of the destination.
            return Err(ExtractError::unsafe_path(name));
        }
        // Copied out of the entry, because libarchive reuses the entry for the next header while
        // directory times are set after the loop.
        std::optional<timespec> mtime;
        if (lib.archive_entry_mtime_is_set(entry) != 0) {
            mtime = timespec{static_cast<time_t>(lib.archive_entry_mtime(entry)),
                             static_cast<long>(lib.archive_entry_mtime_nsec(entry))};
        }
        const mode_t perm = static_cast<mode_t>(lib.archive_entry_perm(entry));
        // Archives need not list a directory before its contents, so missing parents are made
        // here. One that turns out to be a link ends the extraction.
        auto parent = tree.parent_of(names, name, true);
        if (!parent) {
            return Err(std::move(parent).error());
        }
        // Borrowed from `parent`, which stays open until the end of this round.
        const int dir = parent->get();
        const std::string& leaf = names.back();
        const Existing existing = existing_at(dir, leaf);
        // Nothing replaces a link, and nothing is written through one.
        if (existing == Existing::Link) {
            return Err(ExtractError::unsafe_path(name));
        }

        if (hard != nullptr) {
            // A hard link's target is a path from the top of the archive, not from the entry's own
            // directory, and is held to the same rule as entry names.
            if (!is_safe_relative(hard)) {
                return Err(ExtractError::unsafe_path(name));
            }
            const std::vector<std::string> target = names_of(hard);
            if (target.empty()) {
                return Err(ExtractError::unsafe_path(name));
            }
            // Nothing is made on this walk: the target must have been unpacked already, or must be
            // there from before.
            auto target_dir = tree.parent_of(target, name, false);
            if (!target_dir) {
                return Err(std::move(target_dir).error());
            }
            struct stat st {};
            if (::fstatat(target_dir->get(), target.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                return Err(errno_error(errno));
            }
            // A hard link to a symbolic link would give that link a second name in another
            // directory, where its relative text leads somewhere else than was checked.
            if (!S_ISREG(st.st_mode)) {
                return Err(ExtractError::unsafe_path(name));
            }
            if (existing == Existing::Directory) {
                return Err(errno_error(EISDIR));
            }
            // linkat does not replace an existing name, so the old file goes first.
            if (existing == Existing::Other && ::unlinkat(dir, leaf.c_str(), 0) != 0) {
                return Err(errno_error(errno));
            }
            if (::linkat(target_dir->get(), target.back().c_str(), dir, leaf.c_str(), 0) != 0) {
                return Err(errno_error(errno));
            }
            // Mode and time belong to the shared file and were set with its own entry, so there is
            // nothing more to do.
            continue;
        }

        if (type == AE_IFDIR) {
            // A plain file in the way gives place to the directory; an existing directory is kept
            // with what it holds.
            if (existing == Existing::Other) {
                if (::unlinkat(dir, leaf.c_str(), 0) != 0) {
                    return Err(errno_error(errno));
                }
            }
            // Made 0700, so that other users cannot enter while it is being filled. The final mode
            // is recorded below for after the loop; an archive's 0555 becomes 0555 | 0700 = 0755.
            if (existing != Existing::Directory && ::mkdirat(dir, leaf.c_str(), 0700) != 0) {
                return Err(errno_error(errno));
            }
            // The owner keeps the right to write what comes inside.
            tree.dirs.push_back({names, static_cast<mode_t>(masked(perm) | 0700), mtime});
            continue;
        }

        if (type == AE_IFLNK) {
            const char* target = lib.archive_entry_symlink(entry);
            std::vector<std::string> at(names.begin(), names.end() - 1);
            // The null test must come first, since the check takes the target as a string view. A
            // link is made only at a free name, so replacing a file by a link is refused here.
            if (target == nullptr || existing != Existing::None || !tree.link_stays_beneath(std::move(at), target)) {
                return Err(ExtractError::unsafe_path(name));
            }
            if (::symlinkat(target, dir, leaf.c_str()) != 0) {
                return Err(errno_error(errno));
            }
            if (mtime) {
                // UTIME_OMIT leaves the access time alone, and AT_SYMLINK_NOFOLLOW sets the time
                // of the link rather than of its target. A failure is ignored.
                const timespec times[2] = {{0, UTIME_OMIT}, *mtime};
                (void)::utimensat(dir, leaf.c_str(), times, AT_SYMLINK_NOFOLLOW);
            }
            continue;
        }

        // A regular file.
        const std::uint64_t declared = declared_size(lib, entry);
        // Turns an oversized file away before it is created. `bytes` never exceeds the limit here,
        // so the subtraction cannot wrap, whereas a sum with a huge declared size could. With a
        // limit of 100 and 70 used, a declared 31 is more than the remaining 30.
        if (declared > limits.max_bytes - bytes) {
            return Err(too_many_bytes(limits));
        }
        if (existing == Existing::Directory) {
            return Err(errno_error(EISDIR));
        }
        // Removed rather than truncated: if the old file has another hard link, that name keeps
        // its contents.
        if (existing == Existing::Other && ::unlinkat(dir, leaf.c_str(), 0) != 0) {
            return Err(errno_error(errno));
        }
        // O_EXCL insists on a new file, so something that appeared at this name since the look
        // above is an error and not written into. The mode stays 0600 until the contents are
        // complete.
        UniqueFd file(::openat(dir, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file) {
            return Err(errno_error(errno));
        }
        // The end of the furthest block written, compared with the declared size after the loop.
        std::uint64_t end = 0;
        const void* block = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        while (true) {
            // The block belongs to libarchive and holds until the next read, so it is written out
            // before the loop comes round.
            const int rd = lib.archive_read_data_block(in.get(), &block, &size, &offset);
            if (rd == ARCHIVE_EOF) {
                break;
            }
            if (rd < ARCHIVE_WARN) {
                return Err(archive_io(lib, in.get()));
            }
            if (offset < 0) {
                return Err(ExtractError::io(IoError::invalid_data("archive entry data at a negative offset")));
            }
            // Added and tested before the write, so a file whose header understates its size is
            // stopped before the block that passes the limit reaches the disk.
            bytes += size;
            if (bytes > limits.max_bytes) {
                return Err(too_many_bytes(limits));
            }
            const char* p = static_cast<const char*>(block);
            std::size_t done = 0;
            while (done < size) {
                // Written at the block's own offset, which leaves gaps between blocks as holes. A
                // short write continues behind what was taken: after 1000 of 4096 bytes, the next
                // one starts at offset + 1000.
                const ssize_t n = ::pwrite(file.get(), p + done, size - done, static_cast<off_t>(offset) + done);
                if (n < 0) {
                    if (errno == EINTR) {
                        continue;
                    }
                    return Err(errno_error(errno));
                }
                done += static_cast<std::size_t>(n);
            }
            // When the last block ends at 4096 and 10,000 bytes are declared, the truncation below
            // extends the file to 10,000, the rest reading as zeros.
            end = std::max<std::uint64_t>(end, static_cast<std::uint64_t>(offset) + size);
        }
        // A sparse file's holes at its end still count towards its size.
        if (declared > end && ::ftruncate(file.get(), static_cast<off_t>(declared)) != 0) {
            return Err(errno_error(errno));
        }
        // fchmod is not subject to the umask, so the file gets exactly the masked mode: 04775 in
        // the archive becomes 0755.
        if (::fchmod(file.get(), masked(perm)) != 0) {
            return Err(errno_error(errno));
        }
        // Comes after the last write, which would set the time to now again.
        if (mtime) {
            const timespec times[2] = {{0, UTIME_OMIT}, *mtime};
            (void)::futimens(file.get(), times);
        }
        // Some file systems report a failed write as late as the close, so its result counts.
        if (auto closed = file.close(); !closed) {
            return Err(ExtractError::io(closed.error()));
        }
    }
    // Deepest first, so that setting a directory's time is not undone by
    // its children's.
    for (auto it = tree.dirs.rbegin(); it != tree.dirs.rend(); ++it) {
        // Walked again from the destination without creating anything. The recorded modes all keep
        // 0700 for the owner, so a directory that is already finished can still be passed through.
        auto parent = tree.parent_of(it->names, joined(it->names, it->names.size()), false);
        if (!parent) {
            return Err(std::move(parent).error());
        }
        auto fd = Tree::open_dir(parent->get(), it->names.back(), joined(it->names, it->names.size()), false);
        if (!fd) {
            return Err(std::move(fd).error());
        }
        if (::fchmod(fd->get(), it->mode) != 0) {
            return Err(errno_error(errno));
        }
        // Set once the contents are in place, since making an entry inside a directory changes the
        // directory's time.
        if (it->mtime) {
            const timespec times[2] = {{0, UTIME_OMIT}, *it->mtime};
            (void)::futimens(fd->get(), times);
        }
    }
    return {};
}

// Takes the first regular file whose last name is `wanted`, whatever directory it is in: "tool"
// finds "pkg/bin/tool".
Result<void, ExtractError> extract_single_named_file_blocking(const std::filesystem::path& archive_path,
                                                              std::string_view wanted,
                                                              const std::filesystem::path& destination,
                                                              const ExtractLimits& limits) {
    const ArchiveLibrary& lib = *TRY(archive_library());
    ArchiveReader in = TRY(open_tar_gz(lib, archive_path));
    std::uint64_t entries = 0;
    while (true) {
        archive_entry* entry = nullptr;
        const int r = lib.archive_read_next_header(in.get(), &entry);
        if (r == ARCHIVE_EOF) {
            break;
        }
        if (r < ARCHIVE_WARN) {
            return Err(archive_io(lib, in.get()));
        }
        if (++entries > limits.max_entries) {
            return Err(too_many_entries(limits));
        }
        const char* raw_name = lib.archive_entry_pathname(entry);
        const std::string name = raw_name ? raw_name : "";
        // Applies to the entries passed over as well: one bad name before the match fails the
        // whole call.
        if (!is_safe_relative(name)) {
            return Err(ExtractError::unsafe_path(name));
        }
        const std::size_t slash = name.rfind('/');
        const std::string_view last = slash == std::string::npos ? std::string_view(name)
                                                                 : std::string_view(name).substr(slash + 1);
        // A directory or link of that name is skipped and the search goes on. An entry ending in a
        // slash has an empty last name.
        if (last != wanted || lib.archive_entry_filetype(entry) != AE_IFREG) {
            continue;
        }
        // The byte limit covers this one file; entries passed over count towards the number of
        // entries alone.
        if (declared_size(lib, entry) > limits.max_bytes) {
            return Err(too_many_bytes(limits));
        }
        // Written to a fresh file beside the destination and renamed over it
        // once complete: whatever sits at the destination (a planted link
        // included) is replaced, never written through, and a copy that
        // fails or passes the bound leaves nothing behind.
        std::string temp = destination.string() + ".XXXXXX";
        // mkostemp writes the chosen name into `temp` itself, which is why the guard and the
        // rename below use that string. The file keeps the mode 0600 from here; the entry's mode
        // is not applied, so a program still has to be made executable by the caller.
        UniqueFd file(::mkostemp(temp.data(), O_CLOEXEC));
        if (!file) {
            return Err(errno_error(errno));
        }
        // Set up only once the file exists. Each early return below then deletes it and leaves the
        // destination untouched.
        PartialDownloadGuard partial(temp);
        std::uint64_t bytes = 0;
        const void* block = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        while (true) {
            const int rd = lib.archive_read_data_block(in.get(), &block, &size, &offset);
            if (rd == ARCHIVE_EOF) {
                break;
            }
            if (rd < ARCHIVE_WARN) {
                return Err(archive_io(lib, in.get()));
            }
            // Counted again from the data itself, as the declared size may be absent or too small.
            bytes += size;
            if (bytes > limits.max_bytes) {
                return Err(too_many_bytes(limits));
            }
            // Blocks can leave gaps, so the position is set for each one. A negative offset makes
            // lseek fail and ends the copy.
            if (::lseek(file.get(), static_cast<off_t>(offset), SEEK_SET) < 0) {
                return Err(ExtractError::io(IoError::last_os_error()));
            }
            if (auto w = write_all(file.get(), std::string_view(static_cast<const char*>(block), size)); !w) {
                return Err(ExtractError::io(w.error()));
            }
        }
        // Closed before the rename, so that a late write error is noticed while the old
        // destination is still in place.
        if (auto closed = file.close(); !closed) {
            return Err(ExtractError::io(closed.error()));
        }
        // The temporary file is in the destination's own directory, so the rename replaces the
        // destination in one step.
        if (::rename(temp.c_str(), destination.c_str()) != 0) {
            return Err(errno_error(errno));
        }
        // The temporary name is gone after the rename, so there is nothing left for the guard to
        // delete.
        partial.disarm();
        return {};
    }
    // The whole archive was read without a match.
    return Err(ExtractError::entry_not_found(std::string(wanted)));
}

Sha256Stream::Sha256Stream() : ctx_(EVP_MD_CTX_new()) {
    // Without a context, update does nothing and finish_hex answers an empty string, which equals
    // no 64-digit hash.
    if (ctx_ != nullptr) {
        EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr);
    }
}

Sha256Stream::~Sha256Stream() {
    // EVP_MD_CTX_free accepts null, so a failed allocation needs no test here.
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
}

void Sha256Stream::update(std::string_view bytes) {
    if (ctx_ != nullptr) {
        EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size());
    }
}

// Ends the digest: call it once, after the last update. SHA-256 sets `len` to 32, which gives 64
// lowercase digits.
std::string Sha256Stream::finish_hex() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
    unsigned int len = 0;
    if (ctx_ != nullptr) {
        EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), md.data(), &len);
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < len; ++i) {
        // High half first: the byte 0xa3 gives index 10, "a", then index 3, "3".
        hex += kHex[md[i] >> 4];
        hex += kHex[md[i] & 0xf];
    }
    return hex;
}

bool sha256_hex_eq(std::string_view a, std::string_view b) {
    // Published checksums come in either case, so case is ignored; texts of different length are
    // unequal without a closer look.
    return a.size() == b.size() && ascii_lowercase(a) == ascii_lowercase(b);
}

Result<std::string, ExtractError> hash_file_sha256_blocking(const std::filesystem::path& path) {
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!file) {
        return Err(ExtractError::io(IoError::last_os_error()));
    }
    Sha256Stream digest;
    // The file passes through one buffer of 256 * 1024 = 262,144 bytes, so memory use does not
    // grow with its size. A 600,000-byte file can arrive as 262,144, 262,144 and 75,712 bytes,
    // then 0 for the end.
    std::vector<char> buf(256 * 1024);
    while (true) {
        const ssize_t n = ::read(file.get(), buf.data(), buf.size());
        if (n < 0) {
            // A read interrupted by a signal took no data and is simply repeated. Other errors end
            // the call, so a digest of half a file is never returned.
            if (errno == EINTR) {
                continue;
            }
            return Err(ExtractError::io(IoError::last_os_error()));
        }
        if (n == 0) {
            break;
        }
        digest.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    }
    return digest.finish_hex();
}

rt::Awaitable<Result<std::string, ExtractError>> hash_file_sha256(boost::asio::thread_pool& pool,
                                                                  std::filesystem::path path) {
    // The job owns its copy of the path, so it does not depend on the coroutine's parameter while
    // it runs on the pool.
    auto job = [path = std::move(path)] { return hash_file_sha256_blocking(path); };
    // Errors of the file itself come back as a value and do not pass through the handlers; these
    // see just what was thrown.
    try {
        co_return co_await rt::run_blocking(pool, std::move(job));
    } catch (const boost::system::system_error& e) {
        // This handler must stand before the one for std::exception, which is a base of
        // system_error and would report a cancelled wait as a worker failure.
        if (e.code() == boost::asio::error::operation_aborted) {
            throw; // the waiting task was aborted: not a worker failure
        }
        co_return Err(ExtractError::worker_panicked());
    } catch (const std::exception&) {
        co_return Err(ExtractError::worker_panicked());
    }
}

} // namespace tolvex::artifact_controllers
