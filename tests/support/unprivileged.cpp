#include "support/unprivileged.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <system_error>
#include <thread>
#include <vector>

namespace tolvex::test {

std::string run_unprivileged_thread(const std::function<std::string()>& body) {
    std::string result;
    std::thread([&] {
        if (::geteuid() == 0 && (::syscall(SYS_setgroups, 0, nullptr) != 0 ||
                                 ::syscall(SYS_setresgid, kUnprivilegedId, kUnprivilegedId, kUnprivilegedId) != 0 ||
                                 ::syscall(SYS_setresuid, kUnprivilegedId, kUnprivilegedId, kUnprivilegedId) != 0)) {
            result = "could not drop this thread to the unprivileged user";
            return;
        }
        result = body();
    }).join();
    return result;
}

namespace {

// The names of this program's threads, in the order the system lists them.
std::vector<std::string> thread_names() {
    std::vector<std::string> names;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) {
        std::ifstream comm(it->path() / "comm");
        std::string name;
        std::getline(comm, name);
        names.push_back(name);
    }
    return names;
}

} // namespace

std::string why_not_fork_test_code(const std::string& who) {
    // ThreadSanitizer keeps a thread of its own once a program has started
    // one, and makes its own locks safe across a fork.
#if defined(__SANITIZE_THREAD__)
    constexpr std::size_t kOwnThreads = 2;
#else
    constexpr std::size_t kOwnThreads = 1;
#endif
    const auto names = thread_names();
    if (names.size() <= kOwnThreads) {
        return "";
    }
    std::string listed;
    for (const auto& name : names) {
        listed += (listed.empty() ? "" : ", ") + name;
    }
    return who + " forks, and " + std::to_string(names.size() - kOwnThreads) +
           " other thread(s) of this program run (threads: " + listed +
           "): a lock one of them holds (the allocator's) would stay taken in the child for ever; run this before "
           "they start or after they end, or on a thread";
}

std::filesystem::path unprivileged_dir(const std::filesystem::path& parent, const std::string& name) {
    namespace fs = std::filesystem;
    fs::permissions(parent, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    const auto dir = parent / name;
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    if (::geteuid() == 0) {
        (void)!::chown(dir.c_str(), kUnprivilegedId, kUnprivilegedId);
    }
    return dir;
}

} // namespace tolvex::test
