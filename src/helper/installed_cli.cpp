// The machine-wide copy of the command-line program.
//
// The packaged application carries `tolvex` under /opt/tolvex; the helper
// keeps a root-owned copy in /usr/local/lib/tolvex/bin and the link
// /usr/local/bin/tolvex to it. No caller names a path: every one is fixed
// here. Before anything is copied, the program must be one only root could
// have put there (the code-identity check of this platform): a regular file
// owned by root and writable by nobody else, in directories owned by root
// and writable by nobody else. The bytes copied are read from the very
// descriptor that was checked.

#include "helper/helper.hpp"

#include "core/persistence/atomic.hpp"
#include "core/platform/instructions.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvex::helper {

using helper_protocol::StatusReply;

namespace {

constexpr std::string_view kBundledCli = "/opt/tolvex/resources/bin/tolvex";
constexpr std::string_view kInstallDir = "/usr/local/lib/tolvex/bin";
constexpr std::string_view kInstalledCli = "/usr/local/lib/tolvex/bin/tolvex";
// Copies on their way in are named ".tolvex." and more (a crash may leave one).
constexpr std::string_view kStagingPrefix = ".tolvex.";
constexpr std::string_view kLinkPath = "/usr/local/bin/tolvex";

bool root_only(const struct stat& st) {
    return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::string identity_failure(const std::string& path) {
    return fmt::format("{} {}; refusing to install it", path, platform::instructions().cli_identity_failure);
}

// Every directory from the one holding `real` up to the system root
// (inclusive) must be root's and writable by nobody else.
std::optional<std::string> check_ancestors(const std::filesystem::path& real, const SystemPaths& paths) {
    char* root_real = ::realpath(paths.root().c_str(), nullptr);
    const std::filesystem::path top = root_real != nullptr ? std::filesystem::path(root_real) : paths.root();
    std::free(root_real);
    for (auto dir = real.parent_path();; dir = dir.parent_path()) {
        struct stat st {};
        if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !root_only(st)) {
            return identity_failure(real.string());
        }
        if (dir == top || dir == dir.parent_path()) {
            return std::nullopt;
        }
    }
}

} // namespace

// Nothing when `fd` (the file at `path`) is a program only root could have
// placed, else the text saying why not.
static std::optional<std::string> verify_code_identity(int fd, const std::string& path, const SystemPaths& paths) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return "Could not read the code signature of " + path;
    }
    if (!S_ISREG(st.st_mode) || !root_only(st)) {
        return identity_failure(path);
    }
    char* real = ::realpath(path.c_str(), nullptr);
    if (real == nullptr) {
        return "Could not read the code signature of " + path;
    }
    const std::filesystem::path resolved(real);
    std::free(real);
    return check_ancestors(resolved, paths);
}

namespace {

struct CopyError {
    std::string text;
    int errno_value = 0;
};

bool files_differ(int source_fd, const std::filesystem::path& installed) {
    UniqueFd fd(::open(installed.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        return true;
    }
    struct stat a {};
    struct stat b {};
    if (::fstat(source_fd, &a) == 0 && ::fstat(fd.get(), &b) == 0 && a.st_size != b.st_size) {
        return true;
    }
    if (::lseek(source_fd, 0, SEEK_SET) != 0) {
        return true;
    }
    auto left = read_all(source_fd);
    auto right = read_all(fd.get());
    return !left || !right || *left != *right;
}

// Copies the program beside the installed one under a name of this call's
// own, checks the copy, and renames it over the installed program: a reader
// of the installed path sees the old program or the whole new one, and a call
// only ever moves its own copy into place.
std::optional<CopyError> install_cli_copy(int source_fd, const SystemPaths& paths) {
    const auto installed = paths.at(kInstalledCli);
    const auto staging = installed.parent_path() / persistence::temp_file_name(installed.filename());
    const auto error = [](int e) {
        return CopyError{"Failed to install the tolvex CLI: " + IoError::from_errno(e).display(), e};
    };
    const auto failed = [&](int e) {
        ::unlink(staging.c_str());
        return error(e);
    };
    HelperLog::note_change();
    UniqueFd out(::open(staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
    if (!out) {
        // Nothing of this call's to take back.
        return error(errno);
    }
    if (::lseek(source_fd, 0, SEEK_SET) != 0) {
        return failed(errno);
    }
    auto bytes = read_all(source_fd);
    if (!bytes) {
        return failed(bytes.error().raw_os_error() != 0 ? bytes.error().raw_os_error() : EIO);
    }
    if (auto w = write_all(out.get(), *bytes); !w) {
        return failed(w.error().raw_os_error() != 0 ? w.error().raw_os_error() : EIO);
    }
    if (::fchown(out.get(), 0, 0) != 0 || ::fchmod(out.get(), 0755) != 0 || ::fsync(out.get()) != 0) {
        return failed(errno);
    }
    if (auto bad = verify_code_identity(out.get(), staging.string(), paths)) {
        ::unlink(staging.c_str());
        return CopyError{*bad, 0};
    }
    out.reset();
    if (::rename(staging.c_str(), installed.c_str()) != 0) {
        const int e = errno;
        ::unlink(staging.c_str());
        return CopyError{"Failed to install the tolvex CLI: " + os_error_message(e), e};
    }
    return std::nullopt;
}

// The trees only this install writes in: a link into them is one of its
// own (an older install's spelling of it, or a link left dangling by one).
constexpr std::string_view kOwnTrees[] = {"/usr/local/lib/tolvex", "/opt/tolvex"};

// Why the entry `st` at the link's place is not one this install put there
// (so that it stays as it is), or nothing when it is ours: the install
// writes there only a symbolic link into its own trees.
std::optional<std::string> not_our_link(const std::filesystem::path& link, const struct stat& st,
                                        const SystemPaths& paths) {
    if (S_ISDIR(st.st_mode)) {
        return std::string("a directory");
    }
    if (!S_ISLNK(st.st_mode)) {
        return std::string(S_ISREG(st.st_mode) ? "a file" : "something other than a link");
    }
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(link, ec);
    if (ec) {
        return "a link that cannot be read (" + IoError::from_errno(ec.value()).display() + ")";
    }
    const auto resolved = (target.is_absolute() ? target : link.parent_path() / target).lexically_normal();
    for (const std::string_view tree : kOwnTrees) {
        const auto own = paths.at(tree).lexically_normal();
        const auto rel = resolved.lexically_relative(own);
        if (!rel.empty() && *rel.begin() != "..") {
            return std::nullopt;
        }
    }
    return "a link to " + escape_controls(target.string());
}

Result<void, IoError> create_root_dirs(const std::filesystem::path& dir);

// Puts the link in place, replacing only a link of this install's own. A
// failure: the text, and the errno of the failing call (0 for a thing at
// the link's place that is left alone).
std::optional<CopyError> ensure_cli_symlink(const SystemPaths& paths) {
    const auto link = paths.at(kLinkPath);
    const auto target = paths.at(kInstalledCli).string();
    std::error_code ec;
    const auto dir = link.parent_path();
    if (!std::filesystem::exists(std::filesystem::symlink_status(dir, ec))) {
        // Every user runs what lies there, whatever umask started the helper.
        if (auto made = create_root_dirs(dir); !made) {
            return CopyError{"Failed to create " + dir.string() + ": " + made.error().display(),
                             made.error().raw_os_error()};
        }
    }
    char buf[4096];
    const ssize_t n = ::readlink(link.c_str(), buf, sizeof(buf));
    if (n >= 0 && std::string_view(buf, static_cast<std::size_t>(n)) == target) {
        return std::nullopt;
    }
    struct stat st {};
    if (::lstat(link.c_str(), &st) == 0) {
        // What an administrator put there is theirs, whoever asks.
        if (auto foreign = not_our_link(link, st, paths)) {
            return CopyError{fmt::format("Left {} as it is: it is {}, which this install did not put there (the "
                                         "program is installed at {}; once that is removed, the link is made)",
                                         link.string(), *foreign, target),
                             0};
        }
        HelperLog::note_change();
        if (::unlink(link.c_str()) != 0 && errno != ENOENT) {
            const int e = errno;
            return CopyError{"Failed to create symlink: " + IoError::from_errno(e).display(), e};
        }
    }
    HelperLog::note_change();
    if (::symlink(target.c_str(), link.c_str()) != 0) {
        const int e = errno;
        return CopyError{"Failed to create symlink: " + IoError::from_errno(e).display(), e};
    }
    return std::nullopt;
}

// Creates `dir` and its missing parents, each new one 0755 and root's.
Result<void, IoError> create_root_dirs(const std::filesystem::path& dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
        return {};
    }
    if (dir.has_parent_path() && dir.parent_path() != dir) {
        TRY(create_root_dirs(dir.parent_path()));
    }
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        return Err(IoError::last_os_error());
    }
    if (::chown(dir.c_str(), 0, 0) != 0 || ::chmod(dir.c_str(), 0755) != 0) {
        return Err(IoError::last_os_error());
    }
    return {};
}

} // namespace

Result<MachineTurn, StatusReply> HelperImpl::take_installed_cli_turn(std::string_view what) {
    return take_turn(installed_cli_turn_, nullptr, config_.tool_timeout, "the installed tolvex CLI", what);
}

StatusReply HelperImpl::reconcile_installed_cli() {
    const auto source = config_.paths.at(kBundledCli);
    struct stat st {};
    if (::stat(source.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
        return StatusReply::failure("Could not locate the bundled tolvex CLI in the app bundle");
    }
    log_.info("reconcileInstalledCLI: payload=" + source.string());
    // The program is checked and copied through one descriptor of the
    // resolved path, so what was checked is what gets copied.
    char* resolved = ::realpath(source.c_str(), nullptr);
    const std::string real = resolved != nullptr ? std::string(resolved) : source.string();
    std::free(resolved);
    UniqueFd fd(::open(real.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    const auto bad = fd ? verify_code_identity(fd.get(), source.string(), config_.paths)
                        : std::optional<std::string>(identity_failure(source.string()));
    if (bad) {
        log_.error("reconcileInstalledCLI: " + *bad);
        return StatusReply::failure(*bad);
    }
    auto turn = take_installed_cli_turn("reconcileInstalledCLI");
    if (!turn) {
        return turn.error();
    }
    const auto dir = config_.paths.at(kInstallDir);
    if (auto made = create_root_dirs(dir); !made) {
        return StatusReply::failure("Failed to create " + dir.string() + ": " + made.error().display(),
                                    made.error().raw_os_error());
    }
    if (!files_differ(fd.get(), config_.paths.at(kInstalledCli))) {
        log_.info("reconcileInstalledCLI: already current");
    } else if (auto err = install_cli_copy(fd.get(), config_.paths)) {
        log_.error("reconcileInstalledCLI: " + err->text);
        return StatusReply::failure(err->text, err->errno_value);
    }
    if (auto err = ensure_cli_symlink(config_.paths)) {
        log_.error("reconcileInstalledCLI: " + err->text);
        return StatusReply::failure(err->text, err->errno_value);
    }
    return StatusReply::success();
}

StatusReply HelperImpl::remove_installed_cli() {
    log_.info("removeInstalledCLI");
    auto turn = take_installed_cli_turn("removeInstalledCLI");
    if (!turn) {
        return turn.error();
    }
    std::vector<std::filesystem::path> paths{config_.paths.at(kLinkPath), config_.paths.at(kInstalledCli)};
    std::error_code listed;
    for (std::filesystem::directory_iterator it(config_.paths.at(kInstallDir), listed), end; !listed && it != end;
         it.increment(listed)) {
        if (it->path().filename().string().starts_with(kStagingPrefix)) {
            paths.push_back(it->path());
        }
    }
    for (const auto& p : paths) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) {
            continue;
        }
        if (p == paths.front() && not_our_link(p, st, config_.paths)) {
            continue; // not this install's: left as it is
        }
        std::error_code ec;
        if (S_ISDIR(st.st_mode)) {
            std::filesystem::remove_all(p, ec);
        } else if (::unlink(p.c_str()) != 0) {
            ec = std::error_code(errno, std::generic_category());
        }
        if (ec) {
            return StatusReply::failure("Failed to remove " + p.string() + ": " + IoError::from_errno(ec.value()).display(),
                                        ec.value());
        }
    }
    const auto dir = config_.paths.at(kInstallDir);
    if (::rmdir(dir.c_str()) == 0 || errno == ENOENT) {
        ::rmdir(dir.parent_path().c_str());
    }
    return StatusReply::success();
}

} // namespace tolvex::helper
