#pragma once

// Rebuilds of the system's certificate bundle that run outside Tolvex's
// turn.
//
// Debian's update-ca-certificates takes no lock: dpkg's trigger (an upgrade
// of ca-certificates, any package that ships a certificate) and an
// administrator run it as they please. Two runs at once append to the same
// ca-certificates.crt.new and move it into place, so the one that ends last
// leaves a bundle holding only what it appended after the other's move. The
// helper cannot make those runs wait, but it can wait for them a while and
// look at what they left.
//
// The one sign of such a run is that file: the script writes it beside the
// bundle, in a directory only root may write. No process is ever taken for
// a run: any user can start a program under the script's name with the
// script's path among its words, and a set-uid one among them turns every
// uid of its to root's; under the helper's unit, the helper may not look
// into root's other processes at all. A run the file does not show (one
// that moved its bundle into place and runs its hooks) is found by what it
// leaves: the helper checks the bundle after its own rebuild.

#include "helper/system.hpp"

#include <chrono>

namespace tolvex::helper {

// Whether a run of update-ca-certificates is writing a new bundle now: a
// regular file of root's at etc/ssl/certs/ca-certificates.crt.new below the
// system root.
bool bundle_being_written(const SystemPaths& paths);

// Whether a new bundle shows at any moment within `window` (a run's new
// bundle is absent for a moment each time another run moves it away).
bool bundle_written_within(const SystemPaths& paths, std::chrono::milliseconds window);

// Waits until no new bundle shows, or until `deadline`; whether none shows.
bool wait_until_no_bundle_is_written(const SystemPaths& paths, std::chrono::steady_clock::time_point deadline);

} // namespace tolvex::helper
