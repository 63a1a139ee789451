#pragma once

// Who holds a flock on a file, as the kernel lists it in /proc/locks.

#include <cstdint>

namespace tolvex::platform {

// Whether /proc/locks shows process `pid` (a pid as this process's /proc
// numbers them) holding a flock on the file open at `fd` (O_PATH is
// enough). The file is named there by its file system's device and its
// inode number, and both must match: the same inode number on another file
// system is another file. The device listed is the file system's own (its
// superblock's), which stat reports for most file systems but not all (a
// btrfs subvolume reports one of its own), so the device of the mount the
// descriptor lies on, as mountinfo gives it, counts as well. A waiter holds
// nothing.
bool holds_flock(std::uint32_t pid, int fd);

} // namespace tolvex::platform
