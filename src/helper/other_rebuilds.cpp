/*
 * Tells whether a rebuild of the CA bundle is under way by polling for its temporary file, to
 * catch one starting or wait one out.
 */
#include "helper/other_rebuilds.hpp"

#include <algorithm>
#include <thread>

#include <sys/stat.h>

namespace tolvex::helper {

namespace {

// The file update-ca-certificates writes the new bundle into, below the
// system root.
constexpr std::string_view kNewBundle = "/etc/ssl/certs/ca-certificates.crt.new";

} // namespace

bool bundle_being_written(const SystemPaths& paths) {
    struct stat st {};
    // lstat does not follow links, so a symbolic link here does not count; a failed lstat reads as
    // no rebuild.
    return ::lstat(paths.at(kNewBundle).c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0;
}

bool bundle_written_within(const SystemPaths& paths, std::chrono::milliseconds window) {
    const auto end = std::chrono::steady_clock::now() + window;
    for (;;) {
        if (bundle_being_written(paths)) {
            return true;
        }
        // Tested after the look, so even a zero window gets one.
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool wait_until_no_bundle_is_written(const SystemPaths& paths, std::chrono::steady_clock::time_point deadline) {
    auto pause = std::chrono::milliseconds(5);
    for (;;) {
        if (!bundle_being_written(paths)) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(pause);
        // Pauses run 5, 10, 20, 40, then 50 ms; the last one can overrun the deadline.
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
}

} // namespace tolvex::helper
