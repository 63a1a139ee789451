/*
 * Collects the facts from os-release files and uname, with each missing source falling back to the
 * next instead of failing. Values given in Sources win over the kernel's, so the result can be
 * fixed without touching the machine.
 */
#include "core/reports/system_info.hpp"

#include "core/base/text.hpp"

#include <sys/utsname.h>

#include <fstream>

namespace tolvex::reports::system_info {

namespace {

// VERSION_ID of an os-release file, its quotes removed; none when the file
// cannot be read or names none (or an empty one).
std::optional<std::string> version_id(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string line;
    // A file that did not open leaves the stream false, so the loop is skipped.
    while (in && std::getline(in, line)) {
        std::string_view v = trim(line);
        if (!v.starts_with("VERSION_ID=")) {
            continue;
        }
        // 11 is the length of "VERSION_ID=". The value "24.04" in quotes then becomes 24.04;
        // unmatched quotes stay.
        v.remove_prefix(11);
        if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
            v = v.substr(1, v.size() - 2);
        }
        if (v.empty()) {
            return std::nullopt;
        }
        return std::string(v);
    }
    return std::nullopt;
}

} // namespace

SystemInfo gather() { return gather(Sources{}); }

SystemInfo gather(const Sources& sources) {
    std::string release = sources.kernel_release;
    std::string machine = sources.machine;
    // uname fills only the fields left empty; if it fails they stay empty.
    if (release.empty() || machine.empty()) {
        utsname u{};
        if (::uname(&u) == 0) {
            if (release.empty()) {
                release = u.release;
            }
            if (machine.empty()) {
                machine = u.machine;
            }
        }
    }
    SystemInfo info;
    info.os = "Linux";
    for (const auto& file : sources.os_release_files) {
        if (auto v = version_id(file)) {
            info.os_version = std::move(*v);
            break;
        }
    }
    if (info.os_version.empty()) {
        info.os_version = release.empty() ? "unknown" : release;
    }
    if (machine == "x86_64") {
        info.arch = "x64";
    } else if (machine == "aarch64") {
        info.arch = "arm64";
    } else {
        // Other machine names pass through unchanged, such as riscv64.
        info.arch = machine;
    }
    info.tolvex_version = TOLVEX_VERSION;
    return info;
}

} // namespace tolvex::reports::system_info
