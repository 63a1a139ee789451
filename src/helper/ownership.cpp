// Ownership repair of a Tolvex data directory inside the caller's home.
//
// On this platform Caddy runs as the user; what needs repair is the `caddy`
// directory that root's Caddy of an older install wrote, and the repair
// takes no more than that: for a caller other than root only the `caddy`
// directory of a data directory whose daemon.lock the asking process holds
// (the daemon running on it), and there only what root put there, never
// anything the caller could have placed (see the caller policy).
//
// The path is confined to the caller's home as sent, textually, and then
// walked from an open descriptor of the home one component at a time with
// openat2 beneath it, following no symbolic link and crossing no mount: a
// link on the way (~/l -> /etc) refuses the request as outside the home, and
// a file system mounted at the path or on the way to it (a bind mount of a
// shared tree at ~/team) refuses it as not the home's.
//
// The tree is then walked by descriptors too, depth first, twice: once to
// check every entry, changing nothing, and once to re-own. Every entry is
// opened O_PATH beneath the descriptor of its directory without following
// it, the directory is checked on that descriptor after the entry was
// opened, the entry on its own, and the entry is re-owned through the same
// descriptor once everything below it was: a directory stays root's, so
// that no one but root can add to it, until nothing in it is left to check.
// A link inside the tree gets the new owner, its target never does, and a
// mount inside the tree is skipped. Only the kinds of file Caddy writes
// change owner (see the caller policy): a tree holding a device node or a
// FIFO of root's is refused before anything in it changes, and so is a top
// directory of root's, or Caddy's home in it, holding a name the proxy's
// directory never held: a tree an administrator copied (`cp -a /etc/ssh`,
// `cp -a --parents /home/bob/.ssh`) and the member renamed to `caddy` holds
// only ordinary files, and only its names tell it apart from what an older
// install left. A directory of
// the caller's own is looked into, not changed: what root left in it (a run
// as root below the member's own caddy directory) is what the repair is
// asked for, and the caller may have moved anything of root's there, so it
// stays root's and the repair is refused naming it, never answered as done.

#include "helper/helper.hpp"
#include "helper/log.hpp"

#include "core/persistence/beneath.hpp"
#include "core/platform/file_locks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvex::helper {

using helper_protocol::StatusReply;

namespace {

// The single component `name` beneath the directory `dir`, as the repair
// opens every entry. There is no fallback by names: on a kernel without
// openat2 this fails with ENOSYS and the repair is refused.
UniqueFd open_beneath(int dir, const char* name, int flags) {
    return persistence::open_beneath(dir, name, flags, persistence::WithoutOpenat2::Refuse);
}

// `path` relative to `home` when it is the home or lies below it, textually
// ("" for the home itself).
std::optional<std::string> relative_below(const std::string& path, const std::string& home) {
    const auto inside = path_inside_home(path, home);
    if (!inside) {
        return std::nullopt;
    }
    const std::string h = standardize_path(home);
    return inside->size() == h.size() ? std::string() : inside->substr(h.size() + 1);
}

std::vector<std::string> components(const std::string& rel) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < rel.size()) {
        const std::size_t j = std::min(rel.find('/', i), rel.size());
        if (j > i) {
            out.push_back(rel.substr(i, j - i));
        }
        i = j + 1;
    }
    return out;
}

struct Walk {
    uid_t uid;
    gid_t gid;
    dev_t dev;
    Caller caller;
    // False for the pass that only checks the tree: it changes nothing, so
    // that a tree holding anything the policy refuses is refused whole
    // rather than handed over in part.
    bool change;
    std::string failure; // "{path}: {why}" of the first entry that failed, escaped
    std::string top;     // the top's path as shown

    bool fail(const std::string& path, int e) { return refuse(path, os_error_message(e)); }
    bool refuse(const std::string& path, const std::string& why) {
        failure = escape_controls(path) + ": " + why;
        return false;
    }

    // The entry open at `fd` (O_PATH, not followed, with `st` its stat),
    // found in the directory open at `parent` (none for the top): re-owned
    // when the policy takes it, a directory after everything below it on
    // the same mount.
    bool entry(int fd, const struct stat& st, const int* parent, const std::string& shown) {
        struct stat parent_st {};
        if (parent != nullptr && ::fstat(*parent, &parent_st) != 0) {
            return fail(shown, errno);
        }
        const ReownVerdict verdict = CallerPolicy::reown_verdict(st, parent != nullptr ? &parent_st : nullptr, caller);
        if (verdict.refusal) {
            return refuse(shown, *verdict.refusal);
        }
        if (!verdict.take && !verdict.descend) {
            return true;
        }
        if (S_ISDIR(st.st_mode)) {
            UniqueFd dir(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (!dir) {
                return fail(shown, errno);
            }
            if (parent == nullptr) {
                top = shown;
            }
            if (verdict.take && st.st_uid == 0) {
                // Where the directory lies below the top ("" for the top).
                const std::string where = shown.size() > top.size() ? shown.substr(top.size() + 1) : std::string();
                const auto names = names_in(dir.get());
                if (!names) {
                    return fail(shown, errno);
                }
                if (auto refused = CallerPolicy::root_dir_refusal(where, *names, caller)) {
                    return refuse(shown, *refused);
                }
            }
            if (!children(dir.get(), shown)) {
                return false;
            }
        }
        if (!verdict.take) {
            return true;
        }
        if (change) {
            if (::fchownat(fd, "", uid, gid, AT_EMPTY_PATH) != 0) {
                return fail(shown, errno);
            }
            // A change of owner is recorded whatever the caller's share of
            // the log.
            HelperLog::note_change();
        }
        return true;
    }

    // The names in the directory open at `dir`, which is left at its start;
    // nothing (errno set) when it cannot be listed.
    static std::optional<std::vector<std::string>> names_in(int dir) {
        const int listing = ::dup(dir);
        if (listing < 0) {
            return std::nullopt;
        }
        DIR* d = ::fdopendir(listing);
        if (d == nullptr) {
            const int e = errno;
            ::close(listing);
            errno = e;
            return std::nullopt;
        }
        std::vector<std::string> names;
        for (;;) {
            errno = 0;
            const dirent* listed = ::readdir(d);
            if (listed == nullptr) {
                const int e = errno;
                // The listing shares its offset with `dir`, which is listed
                // again for the walk.
                ::rewinddir(d);
                ::closedir(d);
                if (e != 0) {
                    errno = e;
                    return std::nullopt;
                }
                return names;
            }
            const std::string_view name = listed->d_name;
            if (name != "." && name != "..") {
                names.emplace_back(name);
            }
        }
    }

    bool children(int dir, const std::string& shown) {
        const int listing = ::dup(dir);
        if (listing < 0) {
            return fail(shown, errno);
        }
        DIR* d = ::fdopendir(listing);
        if (d == nullptr) {
            const int e = errno;
            ::close(listing);
            return fail(shown, e);
        }
        bool ok = true;
        for (;;) {
            errno = 0;
            const dirent* listed = ::readdir(d);
            if (listed == nullptr) {
                if (errno != 0) {
                    ok = fail(shown, errno);
                }
                break;
            }
            const std::string name = listed->d_name;
            if (name == "." || name == "..") {
                continue;
            }
            const std::string child = shown + "/" + name;
            const UniqueFd fd = open_beneath(dir, name.c_str(), O_PATH);
            if (!fd) {
                if (errno == EXDEV || errno == ENOENT) {
                    continue; // another file system mounted here, or gone since it was listed
                }
                ok = fail(child, errno);
                break;
            }
            struct stat st {};
            if (::fstat(fd.get(), &st) != 0) {
                ok = fail(child, errno);
                break;
            }
            if (st.st_dev != dev) {
                continue;
            }
            if (!entry(fd.get(), st, &dir, child)) {
                ok = false;
                break;
            }
        }
        ::closedir(d);
        return ok;
    }
};

// Whether the directory open at `dir` (with `st` its stat) is a data
// directory of the caller's that the connecting process runs on.
bool is_data_dir(int dir, const struct stat& st, const Caller& caller) {
    if (!S_ISDIR(st.st_mode)) {
        return false;
    }
    const UniqueFd marker_fd = open_beneath(dir, std::string(kDataDirMarker).c_str(), O_PATH);
    struct stat marker {};
    if (!marker_fd || ::fstat(marker_fd.get(), &marker) != 0) {
        return false;
    }
    const bool held = caller.pid() && platform::holds_flock(*caller.pid(), marker_fd.get());
    return CallerPolicy::is_data_dir(st, marker, held, caller);
}

} // namespace

StatusReply HelperImpl::chown_tolvex_data_dir(const std::string& path, std::int64_t to_uid, const Caller& caller) {
    log_.info(fmt::format("chownTolvexDataDir: path={}, toUid={}", path, to_uid));
    const auto home = connecting_user_home(caller);
    if (!home) {
        return StatusReply::failure("chownTolvexDataDir: could not resolve the connecting user's home");
    }
    const StatusReply outside =
        StatusReply::failure("chownTolvexDataDir: path must live under the connecting user's home");
    std::optional<std::string> real_home;
    if (const auto real = persistence::real_path(*home)) {
        real_home = real->string();
    }
    auto rel = relative_below(path, *home);
    if (!rel && real_home) {
        rel = relative_below(path, *real_home);
    }
    if (!rel) {
        return outside;
    }
    if (!real_home) {
        // No home on disk: nothing to give back.
        return StatusReply::success();
    }
    // The home as passwd names it and as it resolves must both be the
    // caller's own, outside the system trees.
    const std::string shown = standardize_path(path);
    const auto failed = [](const std::string& what) { return StatusReply::failure("chown failed (exit 1): " + what); };
    if (!caller.is_root() && policy_.in_system_tree(standardize_path(*home))) {
        struct stat home_st {};
        (void)::stat(real_home->c_str(), &home_st);
        return StatusReply::failure(*policy_.home_refusal(standardize_path(*home), home_st, caller));
    }
    // The home was just resolved, so a link on the way to it now was
    // swapped in since.
    auto opened_home = persistence::open_dir_without_links(*real_home);
    if (!opened_home) {
        return failed(escape_controls(*real_home) + ": " + os_error_message(opened_home.error()));
    }
    UniqueFd home_fd = std::move(*opened_home);
    struct stat home_st {};
    if (::fstat(home_fd.get(), &home_st) != 0) {
        return failed(escape_controls(*real_home) + ": " + os_error_message(errno));
    }
    if (auto refused = policy_.home_refusal(*real_home, home_st, caller)) {
        return StatusReply::failure(std::move(*refused));
    }

    const auto not_found = StatusReply::failure(fmt::format("chownTolvexDataDir: uid {} not found in passwd", to_uid));
    if (to_uid < 0 || to_uid > static_cast<std::int64_t>(UINT_MAX)) {
        return not_found;
    }
    const auto entry = passwd_entry(config_.paths, static_cast<std::uint32_t>(to_uid));
    if (!entry) {
        return not_found;
    }

    // From the home to the top, one component at a time, each opened beneath
    // the one before.
    const std::vector<std::string> parts = components(*rel);
    const StatusReply other_mount = StatusReply::failure(fmt::format(
        "chownTolvexDataDir: {} is not on the file system of the connecting user's home", escape_controls(shown)));
    UniqueFd parent;
    struct stat parent_st {};
    UniqueFd top = std::move(home_fd);
    struct stat top_st = home_st;
    for (const std::string& part : parts) {
        UniqueFd next = open_beneath(top.get(), part.c_str(), O_PATH);
        if (!next) {
            switch (errno) {
            case ENOENT:
            case ENOTDIR: return StatusReply::success(); // nothing there: nothing to give back
            case ELOOP: return outside;
            case EXDEV: return other_mount;
            default: return failed(escape_controls(shown) + ": " + os_error_message(errno));
            }
        }
        struct stat st {};
        if (::fstat(next.get(), &st) != 0) {
            return failed(escape_controls(shown) + ": " + os_error_message(errno));
        }
        if (S_ISLNK(st.st_mode)) {
            return outside;
        }
        if (st.st_dev != home_st.st_dev) {
            return other_mount;
        }
        parent = std::move(top);
        parent_st = top_st;
        top = std::move(next);
        top_st = st;
    }
    // A member asks only for the caddy directory of the data directory its
    // process runs on (a directory below the home, never the home itself).
    if (CallerPolicy::confined_to_data_dir(caller) &&
        (parts.size() < 2 || parts.back() != kRepairedDir || !is_data_dir(parent.get(), parent_st, caller))) {
        return StatusReply::failure(
            fmt::format("chownTolvexDataDir: {} is not the {} directory of a Tolvex data directory of the connecting "
                        "user that the connecting process runs on (holding the flock of its {})",
                        escape_controls(shown), kRepairedDir, kDataDirMarker));
    }

    // The whole tree is checked before anything in it changes owner; the
    // change then checks every entry again as it goes, for whatever changed
    // in between.
    for (const bool change : {false, true}) {
        Walk walk{static_cast<uid_t>(to_uid), entry->gid, home_st.st_dev, caller, change, {}, {}};
        if (!walk.entry(top.get(), top_st, nullptr, shown)) {
            return failed(walk.failure);
        }
    }
    return StatusReply::success();
}

} // namespace tolvex::helper
