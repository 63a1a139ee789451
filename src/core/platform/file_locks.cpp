#include "core/platform/file_locks.hpp"

#include "core/base/fd.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace tolvex::platform {

namespace {

template <typename T>
std::optional<T> parse_number(std::string_view text, int base) {
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return value;
}

// "MAJ:MIN" with both numbers in `base`.
std::optional<dev_t> parse_device(std::string_view text, int base) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    const auto major_number = parse_number<unsigned>(text.substr(0, colon), base);
    const auto minor_number = parse_number<unsigned>(text.substr(colon + 1), base);
    if (!major_number || !minor_number) {
        return std::nullopt;
    }
    return makedev(*major_number, *minor_number);
}

// The device of the file system of the mount `fd` lies on: its mount id
// from /proc/self/fdinfo, then that mount's "MAJ:MIN" (decimal) from
// /proc/thread-self/mountinfo (the mounts of this thread's namespace).
std::optional<dev_t> mount_device(int fd) {
    const auto info = read_whole_file(fmt::format("/proc/self/fdinfo/{}", fd));
    if (!info) {
        return std::nullopt;
    }
    std::optional<std::string> mount_id;
    std::istringstream fields(*info);
    for (std::string line; std::getline(fields, line);) {
        if (line.starts_with("mnt_id:")) {
            std::istringstream value(line.substr(7));
            std::string id;
            value >> id;
            mount_id = id;
        }
    }
    if (!mount_id) {
        return std::nullopt;
    }
    const auto mounts = read_whole_file("/proc/thread-self/mountinfo");
    if (!mounts) {
        return std::nullopt;
    }
    std::istringstream lines(*mounts);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string id;
        std::string parent;
        std::string device;
        words >> id >> parent >> device;
        if (id == *mount_id) {
            return parse_device(device, 10);
        }
    }
    return std::nullopt;
}

} // namespace

// A line reads "1: FLOCK  ADVISORY  WRITE 4242 08:01:1234567 0 EOF" (the
// device's numbers in hex, the inode's in decimal); the lines of waiters
// carry "->" after the number.
bool holds_flock(std::uint32_t pid, int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return false;
    }
    std::vector<dev_t> devices{st.st_dev};
    if (const auto mounted = mount_device(fd); mounted && *mounted != st.st_dev) {
        devices.push_back(*mounted);
    }
    auto text = read_whole_file("/proc/locks");
    if (!text) {
        return false;
    }
    std::istringstream lines(*text);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string number;
        std::string kind;
        std::string mode;
        std::string access;
        std::string holder;
        std::string where;
        words >> number >> kind;
        if (kind != "FLOCK") {
            continue;
        }
        words >> mode >> access >> holder >> where;
        const auto last = where.rfind(':');
        if (holder != std::to_string(pid) || last == std::string::npos) {
            continue;
        }
        const auto device = parse_device(std::string_view(where).substr(0, last), 16);
        const auto inode = parse_number<ino_t>(std::string_view(where).substr(last + 1), 10);
        if (device && inode && *inode == st.st_ino && std::find(devices.begin(), devices.end(), *device) != devices.end()) {
            return true;
        }
    }
    return false;
}

} // namespace tolvex::platform
