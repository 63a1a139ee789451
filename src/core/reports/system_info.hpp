#pragma once

// The system facts sent with every problem report.

#include "core/reports/types.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace tolvex::reports::system_info {

// Where the facts come from; tests pass their own.
struct Sources {
    // Read in order; the first that names VERSION_ID gives the OS version.
    std::vector<std::filesystem::path> os_release_files{"/etc/os-release", "/usr/lib/os-release"};
    // uname's release and machine; empty means "ask the kernel".
    std::string kernel_release;
    std::string machine;
};

// {"Linux", the distribution's VERSION_ID (else the kernel release, else
// "unknown"), "x64" / "arm64" / uname's machine text, this build's version}.
// Never fails; reads a small file, so it blocks briefly.
SystemInfo gather();
SystemInfo gather(const Sources& sources);

} // namespace tolvex::reports::system_info
