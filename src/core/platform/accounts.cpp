#include "core/platform/accounts.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace tolvex::platform {

std::string account_name(std::uint32_t uid) {
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    while (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == ERANGE && buffer.size() < (1u << 20)) {
        buffer.resize(buffer.size() * 2);
    }
    if (found != nullptr && entry.pw_name != nullptr && *entry.pw_name != '\0') {
        return entry.pw_name;
    }
    return std::to_string(uid);
}

} // namespace tolvex::platform
