#include "core/platform/file_locks.hpp"

#include "core/base/fd.hpp"

#include <fmt/format.h>

#include <sstream>
#include <string>

namespace tolvex::platform {

// A line reads "1: FLOCK  ADVISORY  WRITE 4242 08:01:1234567 0 EOF"; the
// lines of waiters carry "->" after the number.
bool holds_flock(std::uint32_t pid, const struct stat& st) {
    auto text = read_whole_file("/proc/locks");
    if (!text) {
        return false;
    }
    const std::string inode = fmt::format(":{}", st.st_ino);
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
        if (holder == std::to_string(pid) && where.ends_with(inode) && where.size() > inode.size()) {
            return true;
        }
    }
    return false;
}

} // namespace tolvex::platform
