#include "core/artifact_controllers/extraction.hpp"

#include "core/base/fd.hpp"
#include "core/base/shared_library.hpp"
#include "core/base/text.hpp"
#include "core/runtime/blocking.hpp"
#include "generated/sonames.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <string_view>
#include <vector>

namespace tolvex::artifact_controllers {

namespace {

struct ArchiveLibrary {
    decltype(&::archive_entry_filetype) archive_entry_filetype = nullptr;
    decltype(&::archive_entry_hardlink) archive_entry_hardlink = nullptr;
    decltype(&::archive_entry_pathname) archive_entry_pathname = nullptr;
    decltype(&::archive_entry_perm) archive_entry_perm = nullptr;
    decltype(&::archive_entry_set_hardlink) archive_entry_set_hardlink = nullptr;
    decltype(&::archive_entry_set_pathname) archive_entry_set_pathname = nullptr;
    decltype(&::archive_entry_set_perm) archive_entry_set_perm = nullptr;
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
    decltype(&::archive_write_close) archive_write_close = nullptr;
    decltype(&::archive_write_data_block) archive_write_data_block = nullptr;
    decltype(&::archive_write_disk_new) archive_write_disk_new = nullptr;
    decltype(&::archive_write_disk_set_options) archive_write_disk_set_options = nullptr;
    decltype(&::archive_write_finish_entry) archive_write_finish_entry = nullptr;
    decltype(&::archive_write_free) archive_write_free = nullptr;
    decltype(&::archive_write_header) archive_write_header = nullptr;
};

// libarchive, loaded by the first extraction (see core/base/shared_library.hpp).
Result<const ArchiveLibrary*, ExtractError> archive_library() {
    auto loaded = library_table<ArchiveLibrary>(kArchiveSoname, [](SharedLibrary& lib, ArchiveLibrary& t) {
        TOLVEX_BIND(lib, t, archive_entry_filetype);
        TOLVEX_BIND(lib, t, archive_entry_hardlink);
        TOLVEX_BIND(lib, t, archive_entry_pathname);
        TOLVEX_BIND(lib, t, archive_entry_perm);
        TOLVEX_BIND(lib, t, archive_entry_set_hardlink);
        TOLVEX_BIND(lib, t, archive_entry_set_pathname);
        TOLVEX_BIND(lib, t, archive_entry_set_perm);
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
        TOLVEX_BIND(lib, t, archive_write_close);
        TOLVEX_BIND(lib, t, archive_write_data_block);
        TOLVEX_BIND(lib, t, archive_write_disk_new);
        TOLVEX_BIND(lib, t, archive_write_disk_set_options);
        TOLVEX_BIND(lib, t, archive_write_finish_entry);
        TOLVEX_BIND(lib, t, archive_write_free);
        TOLVEX_BIND(lib, t, archive_write_header);
    });
    if (!loaded) {
        return Err(ExtractError::io(IoError::other(loaded.error())));
    }
    return *loaded;
}

std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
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
    for (auto c : components(path)) {
        if (c == "..") {
            return false;
        }
    }
    return true;
}

// Whether a symbolic link at `entry` pointing at `target` stays inside the
// destination, judged on the texts alone (nothing on disk is consulted).
bool link_stays_inside(std::string_view entry, std::string_view target) {
    if (target.empty() || target.starts_with('/')) {
        return false;
    }
    std::vector<std::string_view> stack;
    auto parts = components(entry);
    parts.pop_back(); // the link itself
    for (auto c : parts) {
        if (!c.empty() && c != ".") {
            stack.push_back(c);
        }
    }
    for (auto c : components(target)) {
        if (c.empty() || c == ".") {
            continue;
        }
        if (c == "..") {
            if (stack.empty()) {
                return false;
            }
            stack.pop_back();
        } else {
            stack.push_back(c);
        }
    }
    return true;
}

ExtractError archive_io(const ArchiveLibrary& lib, archive* a) {
    const int err = lib.archive_errno(a);
    const char* text = lib.archive_error_string(a);
    if (text && *text) {
        return ExtractError::io(IoError::other(text));
    }
    return ExtractError::io(err > 0 ? IoError::from_errno(err) : IoError::other("archive error"));
}

} // namespace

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
    case Kind::UnsafePath: return "unsafe path in archive (traversal attempt): " + debug_quote(entry_);
    case Kind::EntryNotFound: return "entry `" + entry_ + "` not found in archive";
    case Kind::Io: return "I/O error during extraction: " + (io_ ? io_->display() : std::string());
    case Kind::WorkerPanicked: return "extraction worker panicked";
    }
    return {};
}

Result<void, ExtractError> extract_tar_gz_blocking(const std::filesystem::path& archive_path,
                                                   const std::filesystem::path& destination) {
    const ArchiveLibrary& lib = *TRY(archive_library());
    std::unique_ptr<archive, decltype(lib.archive_read_free)> in(lib.archive_read_new(), lib.archive_read_free);
    std::unique_ptr<archive, decltype(lib.archive_write_free)> out(lib.archive_write_disk_new(),
                                                                   lib.archive_write_free);
    if (!in || !out) {
        return Err(ExtractError::io(IoError::other("cannot allocate an archive reader")));
    }
    // The secure-symlink check looks at every component of the paths we
    // write, so the destination itself is taken with its links resolved.
    std::error_code ec;
    std::filesystem::create_directories(destination, ec);
    if (ec) {
        return Err(ExtractError::io(IoError::from_errno(ec.value())));
    }
    const std::filesystem::path dest = std::filesystem::canonical(destination, ec);
    if (ec) {
        return Err(ExtractError::io(IoError::from_errno(ec.value())));
    }
    lib.archive_read_support_filter_gzip(in.get());
    lib.archive_read_support_format_tar(in.get());
    if (lib.archive_read_open_filename(in.get(), archive_path.c_str(), 64 * 1024) != ARCHIVE_OK) {
        const int err = lib.archive_errno(in.get());
        return Err(err > 0 ? ExtractError::io(IoError::from_errno(err)) : archive_io(lib, in.get()));
    }
    // The secure flags refuse ".." and writing through a symbolic link. Our
    // own checks come first and name the entry; absolute entry paths are
    // refused there, since every path handed to the writer is absolute
    // (below `dest`).
    lib.archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                  ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                  ARCHIVE_EXTRACT_SECURE_SYMLINKS);

    while (true) {
        archive_entry* entry = nullptr;
        const int r = lib.archive_read_next_header(in.get(), &entry);
        if (r == ARCHIVE_EOF) {
            break;
        }
        if (r < ARCHIVE_WARN) {
            return Err(archive_io(lib, in.get()));
        }
        const char* raw_name = lib.archive_entry_pathname(entry);
        const std::string name = raw_name ? raw_name : "";
        if (name.empty()) {
            return Err(ExtractError::io(IoError::invalid_data("archive entry without a path")));
        }
        if (!is_safe_relative(name)) {
            return Err(ExtractError::unsafe_path(name));
        }
        if (const char* hard = lib.archive_entry_hardlink(entry)) {
            if (!is_safe_relative(hard)) {
                return Err(ExtractError::unsafe_path(name));
            }
            lib.archive_entry_set_hardlink(entry, (dest / hard).c_str());
        }
        if (lib.archive_entry_filetype(entry) == AE_IFLNK) {
            const char* target = lib.archive_entry_symlink(entry);
            if (!target || !link_stays_inside(name, target)) {
                return Err(ExtractError::unsafe_path(name));
            }
        }
        lib.archive_entry_set_pathname(entry, (dest / name).c_str());
        // Never a set-id or sticky bit from a downloaded archive.
        lib.archive_entry_set_perm(entry, lib.archive_entry_perm(entry) & 0777);

        if (lib.archive_write_header(out.get(), entry) < ARCHIVE_WARN) {
            return Err(archive_io(lib, out.get()));
        }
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
            if (lib.archive_write_data_block(out.get(), block, size, offset) < ARCHIVE_WARN) {
                return Err(archive_io(lib, out.get()));
            }
        }
        if (lib.archive_write_finish_entry(out.get()) < ARCHIVE_WARN) {
            return Err(archive_io(lib, out.get()));
        }
    }
    if (lib.archive_write_close(out.get()) < ARCHIVE_WARN) {
        return Err(archive_io(lib, out.get()));
    }
    return {};
}

Result<void, ExtractError> extract_single_named_file_blocking(const std::filesystem::path& archive_path,
                                                              std::string_view wanted,
                                                              const std::filesystem::path& destination) {
    const ArchiveLibrary& lib = *TRY(archive_library());
    std::unique_ptr<archive, decltype(lib.archive_read_free)> in(lib.archive_read_new(), lib.archive_read_free);
    if (!in) {
        return Err(ExtractError::io(IoError::other("cannot allocate an archive reader")));
    }
    lib.archive_read_support_filter_gzip(in.get());
    lib.archive_read_support_format_tar(in.get());
    if (lib.archive_read_open_filename(in.get(), archive_path.c_str(), 64 * 1024) != ARCHIVE_OK) {
        const int err = lib.archive_errno(in.get());
        return Err(err > 0 ? ExtractError::io(IoError::from_errno(err)) : archive_io(lib, in.get()));
    }
    while (true) {
        archive_entry* entry = nullptr;
        const int r = lib.archive_read_next_header(in.get(), &entry);
        if (r == ARCHIVE_EOF) {
            break;
        }
        if (r < ARCHIVE_WARN) {
            return Err(archive_io(lib, in.get()));
        }
        const char* raw_name = lib.archive_entry_pathname(entry);
        const std::string name = raw_name ? raw_name : "";
        if (!is_safe_relative(name)) {
            return Err(ExtractError::unsafe_path(name));
        }
        const std::size_t slash = name.rfind('/');
        const std::string_view last = slash == std::string::npos ? std::string_view(name)
                                                                 : std::string_view(name).substr(slash + 1);
        if (last != wanted || lib.archive_entry_filetype(entry) != AE_IFREG) {
            continue;
        }
        const UniqueFd file(::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
        if (!file) {
            return Err(ExtractError::io(IoError::last_os_error()));
        }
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
            if (::lseek(file.get(), static_cast<off_t>(offset), SEEK_SET) < 0) {
                return Err(ExtractError::io(IoError::last_os_error()));
            }
            if (auto w = write_all(file.get(), std::string_view(static_cast<const char*>(block), size)); !w) {
                return Err(ExtractError::io(w.error()));
            }
        }
        return {};
    }
    return Err(ExtractError::entry_not_found(std::string(wanted)));
}

Sha256Stream::Sha256Stream() : ctx_(EVP_MD_CTX_new()) {
    if (ctx_ != nullptr) {
        EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr);
    }
}

Sha256Stream::~Sha256Stream() {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
}

void Sha256Stream::update(std::string_view bytes) {
    if (ctx_ != nullptr) {
        EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size());
    }
}

std::string Sha256Stream::finish_hex() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
    unsigned int len = 0;
    if (ctx_ != nullptr) {
        EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), md.data(), &len);
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < len; ++i) {
        hex += kHex[md[i] >> 4];
        hex += kHex[md[i] & 0xf];
    }
    return hex;
}

bool sha256_hex_eq(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (fold(a[i]) != fold(b[i])) {
            return false;
        }
    }
    return true;
}

Result<std::string, ExtractError> hash_file_sha256_blocking(const std::filesystem::path& path) {
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) {
        return Err(ExtractError::io(IoError::last_os_error()));
    }
    const int fd = file.get();
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
        return Err(ExtractError::io(IoError::other("cannot start a SHA-256 digest")));
    }
    std::vector<unsigned char> buf(256 * 1024);
    while (true) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return Err(ExtractError::io(IoError::last_os_error()));
        }
        if (n == 0) {
            break;
        }
        EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n));
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), md.data(), &len);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(len * 2);
    for (unsigned int i = 0; i < len; ++i) {
        hex += kHex[md[i] >> 4];
        hex += kHex[md[i] & 0xf];
    }
    return hex;
}

rt::Awaitable<Result<std::string, ExtractError>> hash_file_sha256(boost::asio::thread_pool& pool,
                                                                  std::filesystem::path path) {
    auto job = [path = std::move(path)] { return hash_file_sha256_blocking(path); };
    try {
        co_return co_await rt::run_blocking(pool, std::move(job));
    } catch (const boost::system::system_error& e) {
        if (e.code() == boost::asio::error::operation_aborted) {
            throw; // the waiting task was aborted: not a worker failure
        }
        co_return Err(ExtractError::worker_panicked());
    } catch (const std::exception&) {
        co_return Err(ExtractError::worker_panicked());
    }
}

} // namespace tolvex::artifact_controllers
