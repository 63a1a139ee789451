#pragma once

// The one way `tolvex uninstall` removes the user's own files (the data
// directory, the XDG directories' `tolvex` entries, the logs): as the user,
// never with administrator access, and never through a link.
//
// The directory an entry is removed from is judged first as the data
// directory's parents are (persistence::not_private_parent): the user's or
// root's, writable by no one else but with the sticky bit, and so every
// directory and link on the way to it. One that another user owns, can
// write or can point elsewhere could lead the removal into that user's
// files, so the entry is left, naming the directory and why. The directory
// is then opened one level at a time from `/` along its real path,
// following no link (one found there now was put in since it was judged),
// and the entry is removed below that descriptor: a link as the link, a
// tree depth first by descriptors, each level opened without following a
// link or crossing into another mount (a mount inside the tree is left, and
// named). A directory of another user's, the entry itself or one inside it,
// is not entered: what it holds is that user's, whoever may write there,
// and it stays, named with its owner.
//
// Plain blocking calls.

#include "core/persistence/private_dir.hpp"

#include <filesystem>
#include <string>

namespace tolvex::commands::uninstall::own_files {

// What became of one removal.
struct Removal {
    enum class Kind {
        Removed,
        // Nothing was at the path.
        NotFound,
        // Left as it is, for the reason in `why` (the directory at fault
        // and what about it).
        Refused,
        // The removal was tried and failed (`why` says where and how);
        // what could go is gone.
        Failed,
    };
    Kind kind = Kind::Removed;
    std::string why;
    friend bool operator==(const Removal&, const Removal&) = default;
};

// Why nothing below the directory `found` names is removed, naming it and
// what about it ("left: ...").
std::string refusal(const persistence::NotPrivate& found);

// Removes `path` (absolute; a file, a link or a whole tree) as the rules
// above say.
Removal remove(const std::filesystem::path& path);

// Removes the directory `path` only when it is empty (rmdir), by the same
// rules; an entry in it leaves it (Refused, naming none).
Removal remove_if_empty(const std::filesystem::path& path);

} // namespace tolvex::commands::uninstall::own_files
