#pragma once

// One rebuild of the system's certificate bundle at a time on the machine.
//
// Debian's update-ca-certificates writes the new bundle under one fixed name
// (ca-certificates.crt.new) and moves it into place, so two runs at once
// spoil each other's bundle. Every rebuild Tolvex starts holds an exclusive
// flock on one file while it runs: the privileged helper's, and the one the
// command line runs with sudo (`tolvex trust`, `tolvex uninstall`).
//
// The file is in /run, where only root creates files, and it is root's and
// readable by root alone (0600), so no other user can open it, and so none
// can hold the lock to keep the rebuilds waiting.

#include <string>
#include <string_view>
#include <vector>

namespace tolvex::certs {

inline constexpr std::string_view kCaRebuildLock = "/run/tolvex-ca-rebuild.lock";

// The words run as root (after "sudo") that rebuild the bundle while holding
// the lock; the file, when this run creates it, is made for root alone.
inline std::vector<std::string> locked_ca_rebuild() {
    return {"sh", "-c", "umask 077 && exec flock " + std::string(kCaRebuildLock) + " update-ca-certificates"};
}

// The same words as a person types them after "sudo", the shell's script
// quoted.
inline std::string locked_ca_rebuild_command() {
    const auto words = locked_ca_rebuild();
    return words[0] + " " + words[1] + " '" + words[2] + "'";
}

} // namespace tolvex::certs
