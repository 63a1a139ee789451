#pragma once

// Rebuilds of the system's certificate bundle that run outside Tolvex's
// turn.
//
// Debian's update-ca-certificates takes no lock: dpkg's trigger (an upgrade
// of ca-certificates, any package that ships a certificate) and an
// administrator run it as they please. Two runs at once append to the same
// ca-certificates.crt.new and move it into place, so the one that ends last
// leaves a bundle holding only what it appended after the other's move. The
// helper cannot make those runs wait, but it can wait for them to end and
// look at what they left.

#include "helper/system.hpp"

#include <chrono>
#include <set>
#include <string>

namespace tolvex::helper {

// Every such rebuild that shows now, each by an identity no later one
// shares: a process of root's (every uid of it 0) running the system's
// update-ca-certificates, by its pid and start time; and the file a run
// writes its new bundle into, which only root can make, by its inode. No
// other user's process counts, whatever its name, arguments or effective
// uid: none can keep a member's change waiting. The file shows a run even
// where /proc hides root's other processes from this one.
std::set<std::string> other_bundle_rebuilds(const SystemPaths& paths);

// The rebuilds that show at any moment within `window` (a run's new
// bundle is absent for a moment each time another run moves it away).
std::set<std::string> other_bundle_rebuilds_within(const SystemPaths& paths, std::chrono::milliseconds window);

// Waits until none of `running` shows any longer, or until `deadline`;
// whether they all ended.
bool wait_until_ended(const SystemPaths& paths, const std::set<std::string>& running,
                      std::chrono::steady_clock::time_point deadline);

} // namespace tolvex::helper
