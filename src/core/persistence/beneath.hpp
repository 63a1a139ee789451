#pragma once

// Opening what lies at a path one level at a time by descriptors, following
// no link: for code that acts on a tree others may shape (root's helper on
// a user's home, the uninstall on the user's own files), so that no level
// can be swapped for a link between the look and the act.
//
// Plain blocking calls.

#include "core/base/fd.hpp"
#include "core/base/result.hpp"

#include <filesystem>
#include <optional>

namespace tolvex::persistence {

// What `open_beneath` does on a kernel without openat2.
enum class WithoutOpenat2 {
    // It fails with ENOSYS: root acts on nothing it cannot open so.
    Refuse,
    // The entry alone is opened without following it, and a device other
    // than its directory's is taken as a mount (EXDEV).
    CompareDevices,
};

// The single component `name` beneath the directory open at `dir`: no link
// followed (ELOOP, ENOTDIR where a directory is asked for; with O_PATH the
// link itself is opened), no mount crossed (EXDEV), nothing outside `dir`.
// Invalid (errno set) where it cannot be opened.
UniqueFd open_beneath(int dir, const char* name, int flags, WithoutOpenat2 without);

// The path as the kernel resolves it, links followed; none (errno set)
// where it cannot.
std::optional<std::filesystem::path> real_path(const std::filesystem::path& path);

// The directory at the absolute path `real` (as `real_path` gave it),
// opened O_PATH from `/` one level at a time without following a link: the
// error is ELOOP where a link stands on the way now (it was swapped in since
// the path was resolved), ENOTDIR where something other than a directory
// does.
Result<UniqueFd, int> open_dir_without_links(const std::filesystem::path& real);

} // namespace tolvex::persistence
