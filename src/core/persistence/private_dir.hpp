#pragma once

// Whether a directory of the user's is the user's alone: no one else can
// write into it or rename it away, so what is found at its path is what the
// user put there. A directory holding programs the user runs (the data
// directory's copy of the program, its shims) must be; otherwise whoever can
// rename it away can put programs of their own at the same paths.
//
// The rule, for the directory itself and each directory above it:
// - it is owned by the user, or by root (a parent only: the directory itself
//   is the user's);
// - no one else can write it: write permission for its group counts as the
//   user's only when the group is the user's private group (the user's
//   primary group, named as the user, listing no other member, and no
//   other listed account's primary group) and the user holds it: whether any other group is held by no one else cannot be
//   learnt from the account databases, which need not list every account;
//   write permission for others, or for a group others may hold, is allowed
//   in a parent only with the sticky bit (as on /tmp: no one but an entry's
//   owner can rename or remove it), never in the directory itself. An access ACL's entries count as the group's
//   write: a named user other than the user, or a named group not the
//   user's private group, that may write makes the group bits others' write.
// The directories are those of the path as given, those of the path the
// links on it lead to, and those each link on the way is read in; a link on
// the way is itself the user's or root's. A directory that does not exist yet is created by
// the user; it is its nearest existing parent that is judged. A directory
// that cannot be looked at is left to the operation that follows.
//
// Plain blocking calls (stat, the account and group databases).

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace tolvex::persistence {

// What keeps a directory from being the user's alone.
struct NotPrivate {
    enum class Kind {
        // The directory itself is `/`.
        FileSystemRoot,
        // The directory itself, or a parent, belongs to another user.
        OwnedByOther,
        // The directory itself is shared by everyone, as /tmp is.
        SharedSticky,
        // The directory itself, or a parent without the sticky bit, can be
        // written by others.
        WritableByOthers,
        // A link on the way to the directory belongs to another user, who
        // can point it elsewhere.
        LinkOfOther,
    };
    Kind kind = Kind::OwnedByOther;
    // The directory at fault: the one judged or one of its parents.
    std::filesystem::path dir;
    // Whether `dir` is the directory judged itself.
    bool itself = false;
    uid_t owner = 0;
    // The write bits that others hold: S_IWGRP, S_IWOTH or both.
    mode_t others_write = 0;
};

// Why `dir` is not the effective user's alone, as the rule above says; none
// when it is.
std::optional<NotPrivate> not_private(const std::filesystem::path& dir);

// Why `dir` cannot hold a directory of the user's alone: the rule's clause
// for a parent, for `dir` itself (the user's or root's; writable by others
// only with the sticky bit, as /tmp is), and the whole rule for every
// directory and link on the way to it. What is judged `itself` is `dir`.
// None when it can, or when `dir` cannot be looked at.
std::optional<NotPrivate> not_private_parent(const std::filesystem::path& dir);

// The rule's group clause: whether `gid` counts as the user `uid`'s own,
// which it does only as the user's private group. `held` says whether the
// user holds the group.
bool group_of_user_alone(gid_t gid, uid_t uid, bool held);

} // namespace tolvex::persistence
