#include "core/app_update/download_dir.hpp"

#include "core/platform/proc_info.hpp"

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <string>
#include <vector>

namespace tolvex::app_update {

namespace fs = std::filesystem;

namespace {

// The pid in "tolvex-<purpose>-<pid>-XXXXXX", or 0.
pid_t pid_in(std::string_view name, std::string_view prefix) {
    if (!name.starts_with(prefix)) {
        return 0;
    }
    name.remove_prefix(prefix.size());
    const auto dash = name.find('-');
    if (dash == std::string_view::npos) {
        return 0;
    }
    pid_t pid = 0;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + dash, pid);
    return ec == std::errc() && end == name.data() + dash && pid > 0 ? pid : 0;
}

void sweep_abandoned(const fs::path& tmp, std::string_view prefix) {
    std::error_code ec;
    std::vector<fs::path> abandoned;
    for (fs::directory_iterator it(tmp, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const pid_t pid = pid_in(name, prefix);
        struct stat st {};
        if (pid == 0 || ::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
            continue;
        }
        if (!platform::process_is_running(pid)) {
            abandoned.push_back(it->path());
        }
    }
    for (const fs::path& dir : abandoned) {
        fs::remove_all(dir, ec);
    }
}

} // namespace

fs::path temp_dir() {
    std::error_code ec;
    fs::path tmp = fs::temp_directory_path(ec);
    if (ec || tmp.empty()) {
        return "/tmp";
    }
    return tmp;
}

Result<fs::path, IoError> make_download_dir(std::string_view purpose) {
    const fs::path tmp = temp_dir();
    const std::string prefix = fmt::format("tolvex-{}-", purpose);
    sweep_abandoned(tmp, prefix);
    std::string pattern = (tmp / fmt::format("{}{}-XXXXXX", prefix, ::getpid())).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        return Err(IoError::last_os_error());
    }
    return fs::path(pattern);
}

} // namespace tolvex::app_update
