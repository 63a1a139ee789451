/*
 * Removes a user's own file or tree without being led through a link into someone else's files.
 * remove and remove_if_empty both pass through remove_named, which normalises the path and refuses
 * one whose ".." the kernel would read differently, and then remove_entry. That judges the parent
 * directory, opens it without following links and from then on works relative to the open
 * descriptor. For a whole tree, enter and empty_dir call each other down the directories and note
 * in one Walk what had to stay; remove_entry turns those notes into the result.
 */
#include "cli/commands/uninstall/own_files.hpp"

#include "core/base/error.hpp"
#include "core/base/fd.hpp"
#include "core/base/result.hpp"
#include "core/base/utf8.hpp"
#include "core/persistence/beneath.hpp"
#include "core/persistence/private_dir.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvex::commands::uninstall::own_files {

namespace fs = std::filesystem;

namespace {

std::string who(uid_t uid) {
    if (const passwd* pw = ::getpwuid(uid)) {
        return fmt::format("{} (uid {})", pw->pw_name, uid);
    }
    return fmt::format("another user (uid {})", uid);
}

std::string failure(const fs::path& path, int error) {
    return fmt::format("could not remove {}: {}", lossy_path(path), IoError::from_errno(error).display());
}

// One Walk is shared by the whole recursion. The walk goes on after a failure, so as much as
// possible is removed, and remove_entry then reports a failure before a mount, and a mount before
// another user's directory.
struct Walk {
    // The first failure, the mounts left inside the tree, and the
    // directories in it of another user's (with the owner).
    std::optional<std::string> failed;
    std::vector<fs::path> mounts;
    std::vector<std::pair<fs::path, uid_t>> others;

    void fail(const fs::path& path, int error) {
        if (!failed) {
            failed = failure(path, error);
        }
    }
};

void empty_dir(int dir, const fs::path& path, Walk& walk);

// Empties the directory `name` in `dir` (at `path`) when it is this user's.
// Another user's directory is not entered: what it holds is that user's,
// whoever may write there (a directory a team shares), and stays with it.
// False where it cannot be opened (errno set).
bool enter(int dir, const char* name, const fs::path& path, Walk& walk) {
    // Callers read EXDEV from this open as a mount point and any other error as a failure.
    const UniqueFd inner =
        persistence::open_beneath(dir, name, O_RDONLY | O_DIRECTORY, persistence::WithoutOpenat2::CompareDevices);
    if (!inner) {
        return false;
    }
    struct stat st {};
    if (::fstat(inner.get(), &st) != 0) {
        return false;
    }
    // The owner is read from the open descriptor, so it is that of the directory about to be
    // emptied even if the name has been changed meanwhile. Returning true means only that nothing
    // failed; the note in others is what makes remove_entry refuse.
    if (st.st_uid != ::geteuid()) {
        walk.others.emplace_back(path, st.st_uid);
        return true;
    }
    empty_dir(inner.get(), path, walk);
    return true;
}

// Removes everything inside the open directory `dir` (at `path`).
void empty_dir(int dir, const fs::path& path, Walk& walk) {
    // The stream takes over its descriptor and closes it, while dir is still needed for the
    // removals below and belongs to the caller, so the directory is opened a second time.
    UniqueFd listed(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* stream = listed ? ::fdopendir(listed.get()) : nullptr;
    if (stream == nullptr) {
        walk.fail(path, errno);
        return;
    }
    // fdopendir owns the descriptor only once it has succeeded; releasing it earlier would leak it
    // on failure, and not releasing it would close it twice.
    listed.release();
    // All names are collected before anything is removed, because what readdir returns for a
    // directory that changes under it is unspecified. It also lets the stream close before the
    // recursion starts.
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* entry = ::readdir(stream)) {
        const std::string_view name(entry->d_name);
        if (name != "." && name != "..") {
            names.emplace_back(name);
        }
    }
    ::closedir(stream);
    for (const std::string& name : names) {
        struct stat st {};
        // A link is looked at as a link, so one that leads to a directory is unlinked and never
        // entered. An entry that has vanished since the listing is no failure.
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) {
                walk.fail(path / name, errno);
            }
            continue;
        }
        if (S_ISDIR(st.st_mode) && !enter(dir, name.c_str(), path / name, walk)) {
            if (errno == EXDEV) {
                walk.mounts.push_back(path / name);
            } else {
                walk.fail(path / name, errno);
            }
            continue;
        }
        // Once something has been left, a parent that is not empty is the expected result and not
        // a new failure: with a mount at a/b, b is noted, removing a gives ENOTEMPTY, and the
        // mount stays the reason reported. With nothing noted, ENOTEMPTY is a failure of its own.
        const bool left_inside = walk.failed || !walk.mounts.empty() || !walk.others.empty();
        if (::unlinkat(dir, name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT &&
            !(S_ISDIR(st.st_mode) && (errno == ENOTEMPTY || errno == EEXIST) && left_inside)) {
            walk.fail(path / name, errno);
        }
    }
}

enum class Depth { Whole, OnlyEmpty };

Removal remove_entry(const fs::path& given, Depth depth) {
    // The root directory has no file name and ends here, as does a relative path, whose meaning
    // would depend on the working directory.
    if (!given.is_absolute() || !given.has_filename() || given.filename() == "." || given.filename() == "..") {
        return {Removal::Kind::Refused, fmt::format("left: {} is not a path of a file of yours", lossy_path(given))};
    }
    const fs::path parent = given.parent_path();
    const fs::path name = given.filename();
    struct stat st {};
    // errno is saved at once because the check of the parent may change it. ENOTDIR counts as not
    // found, since nothing can lie below a plain file.
    const int looked = ::lstat(given.c_str(), &st) == 0 ? 0 : errno;
    if (looked == ENOENT || looked == ENOTDIR) {
        return {Removal::Kind::NotFound, {}};
    }
    // Judged before the error of a path that cannot be looked at: a link of
    // another user's into a directory this user may not read is named.
    if (auto found = persistence::not_private_parent(parent)) {
        return {Removal::Kind::Refused, refusal(*found)};
    }
    if (looked != 0) {
        return {Removal::Kind::Failed, failure(given, looked)};
    }
    // Links that passed the check of the parent are resolved here, so the open that follows can
    // refuse every link. One put there in between shows as ELOOP or ENOTDIR and is reported as a
    // refusal.
    const std::optional<fs::path> real = persistence::real_path(parent);
    if (!real) {
        return {Removal::Kind::Failed, failure(given, errno)};
    }
    auto opened = persistence::open_dir_without_links(*real);
    if (!opened) {
        return opened.error() == ELOOP || opened.error() == ENOTDIR
                   ? Removal{Removal::Kind::Refused,
                             fmt::format("left: a link was put on the way to {} while it was removed",
                                         lossy_path(parent))}
                   : Removal{Removal::Kind::Failed, failure(given, opened.error())};
    }
    const int dir = opened->get();
    // Looked up again through the open directory: the first lstat went by path, and the type that
    // decides between unlinking and entering must be that of the entry in this directory.
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? Removal{Removal::Kind::NotFound, {}} : Removal{Removal::Kind::Failed, failure(given, errno)};
    }
    // The empty text sets this apart from refusals that have a reason to tell; a directory that
    // turns out not to be empty is answered the same way below.
    if (depth == Depth::OnlyEmpty && !S_ISDIR(st.st_mode)) {
        return {Removal::Kind::Refused, {}};
    }
    Walk walk;
    if (S_ISDIR(st.st_mode) && depth == Depth::Whole && !enter(dir, name.c_str(), given, walk)) {
        return errno == EXDEV
                   ? Removal{Removal::Kind::Refused, fmt::format("left: {} is a mount point", lossy_path(given))}
                   : Removal{Removal::Kind::Failed, failure(given, errno)};
    }
    if (walk.failed) {
        return {Removal::Kind::Failed, *walk.failed};
    }
    if (!walk.mounts.empty()) {
        return {Removal::Kind::Refused,
                fmt::format("left: {} is a mount point, so {} stays with it", lossy_path(walk.mounts.front()),
                            lossy_path(given))};
    }
    if (!walk.others.empty()) {
        // Only the first such directory is named. When it is the given path itself, the shorter
        // sentence avoids saying that the path stays with itself.
        const auto& [dir_of_other, owner] = walk.others.front();
        return {Removal::Kind::Refused,
                dir_of_other == given
                    ? fmt::format("left: {} belongs to {}", lossy_path(given), who(owner))
                    : fmt::format("left: {} belongs to {}, so {} stays with it", lossy_path(dir_of_other), who(owner),
                                  lossy_path(given))};
    }
    // With OnlyEmpty the tree was not entered, so the kernel's own refusal to remove a directory
    // with entries is the test for emptiness, and a file created a moment before is not lost.
    if (::unlinkat(dir, name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0) {
        if (errno == ENOENT) {
            return {Removal::Kind::NotFound, {}};
        }
        if (depth == Depth::OnlyEmpty && (errno == ENOTEMPTY || errno == EEXIST)) {
            return {Removal::Kind::Refused, {}};
        }
        return {Removal::Kind::Failed, failure(given, errno)};
    }
    return {Removal::Kind::Removed, {}};
}

} // namespace

namespace {

// `path` without "." and ".." and without a trailing separator.
fs::path normal(const fs::path& path) {
    // Normalising /a/b/ keeps the trailing separator and leaves no file name, so the parent, /a/b,
    // is taken. The root has no file name either and is returned as it is.
    fs::path out = path.lexically_normal();
    return out.has_filename() || out == out.root_path() ? out : out.parent_path();
}

// Why `given` is left when it holds "..": the kernel takes a ".." from the
// directory a link before it leads to, so where `given` lies is not where
// its text without the ".." (`normalised`, what is judged and removed)
// reads; that would be another directory of the user's, never the one
// meant. Where the two agree, or the kernel finds nothing, it is not.
std::optional<std::string> turned_by_dot_dot(const fs::path& given, const fs::path& normalised) {
    if (std::ranges::find(given, fs::path("..")) == given.end()) {
        return std::nullopt;
    }
    const fs::path name = given.filename();
    const bool named = !name.empty() && name != "." && name != "..";
    // With a real last name only the parent is resolved, so that a final link is not followed. If
    // /home/u/link leads to /data/d, the kernel finds /home/u/link/../x in /data, while the text
    // reads /home/u/x; the parents differ and the path is left.
    const std::optional<fs::path> kernels = persistence::real_path(named ? given.parent_path() : given);
    if (!kernels || persistence::real_path(named ? normalised.parent_path() : normalised) == kernels) {
        return std::nullopt;
    }
    return fmt::format("left: {} goes through a link before \"..\", so it is not the path {} it reads as",
                       lossy_path(given), lossy_path(normalised));
}

Removal remove_named(const fs::path& given, Depth depth) {
    const fs::path normalised = normal(given);
    if (auto turned = turned_by_dot_dot(given, normalised)) {
        return {Removal::Kind::Refused, std::move(*turned)};
    }
    // From here on only the normalised path is used, so later messages name that one.
    return remove_entry(normalised, depth);
}

} // namespace

// machine_files words its refusals with this too, so the sentences must also fit paths outside the
// user's home.
std::string refusal(const persistence::NotPrivate& found) {
    using Kind = persistence::NotPrivate::Kind;
    const std::string dir = lossy_path(found.dir);
    switch (found.kind) {
    case Kind::LinkOfOther:
        return fmt::format("left: {} is a link that {} owns, and can point at files that are not yours", dir,
                           who(found.owner));
    case Kind::OwnedByOther:
        return fmt::format("left: {} belongs to {}, who can put there what leads to files that are not yours", dir,
                           who(found.owner));
    case Kind::WritableByOthers:
    // The sticky bit stops others from removing entries that are not theirs but not from adding
    // new ones, so both kinds get the same sentence.
    case Kind::SharedSticky:
        return fmt::format("left: {} can be written by other users, who can put there what leads to files that are "
                           "not yours",
                           dir);
    case Kind::FileSystemRoot:
        break;
    }
    return fmt::format("left: {} is not a directory of yours", dir);
}

Removal remove(const fs::path& path) { return remove_named(path, Depth::Whole); }

Removal remove_if_empty(const fs::path& path) { return remove_named(path, Depth::OnlyEmpty); }

} // namespace tolvex::commands::uninstall::own_files
