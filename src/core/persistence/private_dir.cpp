#include "core/persistence/private_dir.hpp"

#include "core/persistence/beneath.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

namespace tolvex::persistence {

namespace fs = std::filesystem;

namespace {

struct Account {
    std::string name;
    gid_t primary_group = 0;
};

struct Group {
    std::string name;
    std::vector<std::string> members;
};

// The entry that the reentrant database call `read` (getpwuid_r and the
// like, given the entry, the buffer, its size and where to say it found
// one) finds, as `take` copies it out of the buffer, which grows up to
// `most` bytes while the call says it is too small; none where it finds
// none.
template <typename Entry, typename Read, typename Take>
auto database_entry(std::size_t most, const Read& read, const Take& take)
    -> std::optional<std::invoke_result_t<Take, const Entry&>> {
    std::vector<char> buffer(1024);
    for (;;) {
        Entry entry {};
        Entry* found = nullptr;
        const int rc = read(&entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE && buffer.size() < most) {
            buffer.resize(buffer.size() * 4);
            continue;
        }
        if (rc != 0 || found == nullptr) {
            return std::nullopt;
        }
        return take(entry);
    }
}

// The account database's entry of `uid`, read with the reentrant call
// (other threads may read the databases at the same time).
std::optional<Account> account_of(uid_t uid) {
    return database_entry<passwd>(
        1U << 20, [uid](passwd* entry, char* buffer, std::size_t size, passwd** found) {
            return ::getpwuid_r(uid, entry, buffer, size, found);
        },
        [](const passwd& entry) { return Account{entry.pw_name, entry.pw_gid}; });
}

// The group database's entry of `gid`, as account_of reads its own.
std::optional<Group> group_of(gid_t gid) {
    return database_entry<group>(
        1U << 24, [gid](group* entry, char* buffer, std::size_t size, group** found) {
            return ::getgrgid_r(gid, entry, buffer, size, found);
        },
        [](const group& entry) {
            Group out{entry.gr_name, {}};
            for (char** member = entry.gr_mem; member != nullptr && *member != nullptr; ++member) {
                out.members.emplace_back(*member);
            }
            return out;
        });
}

// Whether an account the database lists, other than `uid`, has `gid` as
// its primary group. A listing cannot show that no one else holds a
// group, but an account it does show holds it.
bool listed_as_primary_of_another(gid_t gid, uid_t uid) {
    // The account database is walked with its process-wide cursor.
    static std::mutex databases;
    const std::lock_guard lock(databases);
    bool found = false;
    ::setpwent();
    while (const auto next = database_entry<passwd>(
               1U << 20, [](passwd* entry, char* buffer, std::size_t size, passwd** listed) {
                   return ::getpwent_r(entry, buffer, size, listed);
               },
               [](const passwd& entry) { return std::pair{entry.pw_uid, entry.pw_gid}; })) {
        if (next->second == gid && next->first != uid) {
            found = true;
            break;
        }
    }
    ::endpwent();
    return found;
}

bool holds_group(gid_t gid) {
    if (::getegid() == gid) {
        return true;
    }
    const int n = ::getgroups(0, nullptr);
    if (n <= 0) {
        return false;
    }
    std::vector<gid_t> groups(static_cast<std::size_t>(n));
    const int got = ::getgroups(n, groups.data());
    for (int i = 0; i < got; ++i) {
        if (groups[static_cast<std::size_t>(i)] == gid) {
            return true;
        }
    }
    return false;
}

// Whether the access ACL of `dir` lets someone other than the user write it
// through an entry of its own: a named user, or a named group or the owning
// group that is not the user's private group. Such entries write only as
// far as the ACL's mask, which is what the group bits of the mode show; so
// this is asked only when those hold write, and `chmod g-w` takes them all
// away.
// Without an ACL the owning group's entry is the group bits themselves.
bool acl_lets_others_write(const fs::path& dir, const struct stat& st, uid_t uid) {
    std::vector<unsigned char> acl(4 + 8 * 64);
    const ssize_t got = ::getxattr(dir.c_str(), "system.posix_acl_access", acl.data(), acl.size());
    if (got < 0) {
        // No ACL (or none this file system keeps): the mode says it all. An
        // ACL too long to read here is taken as letting others write.
        return errno == ERANGE;
    }
    const auto read_u16 = [&](std::size_t at) { return static_cast<unsigned>(acl[at] | (acl[at + 1] << 8)); };
    const auto read_u32 = [&](std::size_t at) {
        return static_cast<std::uint32_t>(acl[at]) | (static_cast<std::uint32_t>(acl[at + 1]) << 8) |
               (static_cast<std::uint32_t>(acl[at + 2]) << 16) | (static_cast<std::uint32_t>(acl[at + 3]) << 24);
    };
    if (got < 4 || (got - 4) % 8 != 0 || read_u32(0) != 2) {
        return true; // a form not known here: not taken as private
    }
    constexpr unsigned kUser = 0x02;
    constexpr unsigned kGroupObj = 0x04;
    constexpr unsigned kGroup = 0x08;
    constexpr unsigned kWrite = 0x02;
    for (std::size_t at = 4; at + 8 <= static_cast<std::size_t>(got); at += 8) {
        const unsigned tag = read_u16(at);
        if ((read_u16(at + 2) & kWrite) == 0) {
            continue;
        }
        const std::uint32_t id = read_u32(at + 4);
        if (tag == kUser && id != uid) {
            return true;
        }
        if (tag == kGroup && !group_of_user_alone(static_cast<gid_t>(id), uid, holds_group(static_cast<gid_t>(id)))) {
            return true;
        }
        if (tag == kGroupObj && !group_of_user_alone(st.st_gid, uid, holds_group(st.st_gid))) {
            return true;
        }
    }
    return false;
}

// The write bits of `st` that someone other than the user holds: the
// others' bit, and the group bits when the group, or an ACL entry they
// bound, is not the user's private group.
mode_t others_write(const fs::path& dir, const struct stat& st, uid_t uid) {
    mode_t bits = st.st_mode & S_IWOTH;
    if ((st.st_mode & S_IWGRP) != 0 && (!group_of_user_alone(st.st_gid, uid, holds_group(st.st_gid)) ||
                                        acl_lets_others_write(dir, st, uid))) {
        bits |= S_IWGRP;
    }
    return bits;
}

// The directories from `dir` up to `/`, `dir` first.
std::vector<fs::path> upwards(const fs::path& dir) {
    std::vector<fs::path> out;
    for (fs::path at = dir;; at = at.parent_path()) {
        out.push_back(at);
        if (at == at.parent_path() || at.empty()) {
            break;
        }
    }
    return out;
}

std::optional<NotPrivate> judge_parent(const fs::path& dir, const struct stat& st, uid_t uid) {
    if (st.st_uid != uid && st.st_uid != 0) {
        return NotPrivate{NotPrivate::Kind::OwnedByOther, dir, false, st.st_uid, 0};
    }
    const mode_t bits = others_write(dir, st, uid);
    if (bits != 0 && (st.st_mode & S_ISVTX) == 0) {
        return NotPrivate{NotPrivate::Kind::WritableByOthers, dir, false, st.st_uid, bits};
    }
    return std::nullopt;
}

// Every directory the kernel goes through to reach `path`, and every link it
// follows on the way, as the rule judges a parent: a link is an entry its
// owner can point elsewhere, so it is the user's or root's, and so is the
// directory holding it or any other entry of the path. The links' targets
// are walked the same way. A part that does not exist yet ends the walk.
std::optional<NotPrivate> through_links(const fs::path& path, uid_t uid, int depth) {
    if (depth > 40) {
        return std::nullopt; // the kernel refuses such a path itself (ELOOP)
    }
    fs::path at = path.root_path();
    for (const auto& part : path.relative_path()) {
        if (part.empty() || part == ".") {
            continue;
        }
        const fs::path holder = at;
        at /= part;
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0) {
            return std::nullopt;
        }
        struct stat held {};
        if (::stat(holder.c_str(), &held) == 0) {
            if (auto found = judge_parent(holder, held, uid)) {
                return found;
            }
        }
        if (!S_ISLNK(st.st_mode)) {
            continue;
        }
        if (st.st_uid != uid && st.st_uid != 0) {
            return NotPrivate{NotPrivate::Kind::LinkOfOther, at, false, st.st_uid, 0};
        }
        std::error_code ec;
        const fs::path target = fs::read_symlink(at, ec);
        if (ec) {
            return std::nullopt;
        }
        const fs::path next = (target.is_absolute() ? target : holder / target).lexically_normal();
        if (auto found = through_links(next, uid, depth + 1)) {
            return found;
        }
        // Go on from where the link leads, as the kernel does.
        at = real_path(at).value_or(at);
    }
    return std::nullopt;
}

// The rule for `dir` itself (absolute, without "." and ".."), judged for
// `uid`, as not_private says.
std::optional<NotPrivate> judge_dir(const fs::path& dir, uid_t uid) {
    struct stat st {};
    const auto chain = upwards(dir.has_filename() ? dir : dir.parent_path());
    std::size_t first = 0;
    // The nearest directory that exists: the one judged or a parent.
    while (first < chain.size() && ::stat(chain[first].c_str(), &st) != 0) {
        if (errno != ENOENT && errno != ENOTDIR) {
            return std::nullopt;
        }
        ++first;
    }
    if (first == chain.size()) {
        return std::nullopt;
    }
    if (first == 0) {
        struct stat root {};
        if (::stat("/", &root) == 0 && root.st_dev == st.st_dev && root.st_ino == st.st_ino) {
            return NotPrivate{NotPrivate::Kind::FileSystemRoot, chain[0], true, st.st_uid, 0};
        }
        if (st.st_uid != uid) {
            return NotPrivate{NotPrivate::Kind::OwnedByOther, chain[0], true, st.st_uid, 0};
        }
        const mode_t bits = others_write(chain[0], st, uid);
        if ((st.st_mode & S_ISVTX) != 0 && (bits & S_IWOTH) != 0) {
            return NotPrivate{NotPrivate::Kind::SharedSticky, chain[0], true, st.st_uid, bits};
        }
        if (bits != 0) {
            return NotPrivate{NotPrivate::Kind::WritableByOthers, chain[0], true, st.st_uid, bits};
        }
    }
    // The parents as the path names them, then those of where its links
    // lead.
    std::vector<fs::path> parents(chain.begin() + static_cast<std::ptrdiff_t>(first == 0 ? 1 : first), chain.end());
    if (const auto real = real_path(chain[first])) {
        const auto above = upwards(first == 0 ? real->parent_path() : *real);
        parents.insert(parents.end(), above.begin(), above.end());
    }
    for (const auto& parent : parents) {
        if (::stat(parent.c_str(), &st) != 0) {
            continue;
        }
        if (auto found = judge_parent(parent, st, uid)) {
            return found;
        }
    }
    return through_links(chain[first], uid, 0);
}

// The rule for `dir` as a directory to hold one of the user's, as
// not_private_parent says.
std::optional<NotPrivate> judge_holder(const fs::path& dir, uid_t uid) {
    // Every directory holding a part of the path, and every link on it with
    // the directories it leads through, before the directory itself: what
    // another user shaped on the way is named even where it leads to a
    // directory this user cannot look at.
    if (auto found = through_links(dir, uid, 0)) {
        return found;
    }
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
        return std::nullopt;
    }
    if (auto found = judge_parent(dir, st, uid)) {
        found->itself = true;
        return found;
    }
    return std::nullopt;
}

// `given` made absolute against the working directory, without "." and
// "..", as `judge` judges it for the effective user; none where the working
// directory cannot be learnt.
template <typename Judge>
std::optional<NotPrivate> judged(const fs::path& given, const Judge& judge) {
    std::error_code ec;
    const fs::path dir = given.is_absolute() ? given : fs::absolute(given, ec);
    if (ec) {
        return std::nullopt;
    }
    return judge(dir.lexically_normal(), ::geteuid());
}

} // namespace

bool group_of_user_alone(gid_t gid, uid_t uid, bool held) {
    if (!held) {
        return false;
    }
    // Only the user's private group is the user's alone by construction:
    // the account's primary group, named as the account, listing no one
    // else. Who else holds any other group cannot be learnt by listing the
    // accounts: a directory service need not list them all, and an
    // account's primary group is no member entry of the group's.
    const auto account = account_of(uid);
    if (!account || account->primary_group != gid) {
        return false;
    }
    const auto found = group_of(gid);
    if (!found || found->name != account->name) {
        return false;
    }
    for (const auto& member : found->members) {
        if (member != account->name) {
            return false;
        }
    }
    // Another account made with the same primary group holds it as well.
    return !listed_as_primary_of_another(gid, uid);
}

std::optional<NotPrivate> not_private(const fs::path& given) { return judged(given, judge_dir); }

std::optional<NotPrivate> not_private_parent(const fs::path& given) { return judged(given, judge_holder); }

} // namespace tolvex::persistence
