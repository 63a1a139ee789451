#pragma once

// Who holds a flock on a file, as the kernel lists it in /proc/locks.

#include <cstdint>

#include <sys/stat.h>

namespace tolvex::platform {

// Whether /proc/locks shows process `pid` (a pid as this process's /proc
// numbers them) holding a flock on the file `st` describes. Only the inode
// number is compared: on some file systems (overlays) the device listed
// there is not the one stat reports. A waiter holds nothing.
bool holds_flock(std::uint32_t pid, const struct stat& st);

} // namespace tolvex::platform
