#include "core/app/infra.hpp"

#include "core/app/build_config.hpp"
#include "core/app/logging.hpp"
#include "core/base/fd.hpp"
#include "core/base/resolved_path.hpp"
#include "core/platform/proc_info.hpp"
#include "core/toolchain/infra.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

namespace tolvex::app {

namespace fs = std::filesystem;

InfraSearch InfraSearch::standard() {
    InfraSearch s;
    s.bundle_dir = fs::path(build_config::kBundleBinDir);
    for (auto dir : build_config::kSystemBinDirs) {
        s.system_dirs.emplace_back(dir);
    }
    return s;
}

InfraBinaries InfraBinaries::detect(const path_env::PathList& path, const InfraSearch& search) {
    std::vector<fs::path> dirs = path.dirs();
    for (const auto& sys : search.system_dirs) {
        if (!path.contains_dir(sys)) {
            dirs.push_back(sys);
        }
    }
    const path_env::PathList full(std::move(dirs), path.home());
    InfraBinaries out;
    out.dnsmasq = toolchain::find_infra_binary("dnsmasq", search.bundle_dir, full);
    out.caddy = toolchain::find_infra_binary("caddy", search.bundle_dir, full);
    return out;
}

std::optional<std::string> detect_lan_ip() {
    const int raw = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (raw < 0) {
        return std::nullopt;
    }
    const UniqueFd fd(raw);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
        return std::nullopt;
    }
    sockaddr_in probe{};
    probe.sin_family = AF_INET;
    probe.sin_port = htons(build_config::kLanProbePort);
    const std::string address(build_config::kLanProbeAddress);
    if (::inet_pton(AF_INET, address.c_str(), &probe.sin_addr) != 1 ||
        ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&probe), sizeof probe) != 0) {
        return std::nullopt;
    }
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.sin_family != AF_INET) {
        return std::nullopt;
    }
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) == nullptr) {
        return std::nullopt;
    }
    return std::string(text);
}

namespace {

// A process can end between listing /proc and reading its files (the read
// then fails with ESRCH): such a process reads as empty and is passed over.
std::string read_small_file(const fs::path& path) {
    auto text = read_whole_file(path);
    return text ? std::move(*text) : std::string();
}

struct ProcStat {
    char state = '?';
    int ppid = 0;
    int pgrp = 0;
    long tty_nr = 0;
};

// Fields 4 (ppid), 5 (pgrp) and 7 (tty_nr) of /proc/<pid>/stat, counted
// after the last ')' so that a command name with blanks cannot shift them.
std::optional<ProcStat> read_proc_stat(const std::string& pid) {
    const std::string text = read_small_file("/proc/" + pid + "/stat");
    const auto close = text.rfind(')');
    if (close == std::string::npos) {
        return std::nullopt;
    }
    std::istringstream rest(text.substr(close + 1));
    long session = 0;
    ProcStat st;
    if (!(rest >> st.state >> st.ppid >> st.pgrp >> session >> st.tty_nr)) {
        return std::nullopt;
    }
    return st;
}

} // namespace

std::vector<OwnProcess> own_user_processes() {
    std::vector<OwnProcess> out;
    const pid_t self = ::getpid();
    const pid_t own_group = ::getpgrp();
    const uid_t uid = ::geteuid();
    for (const pid_t pid : platform::own_namespace_processes()) {
        if (pid <= 1 || pid == self) {
            continue;
        }
        const std::string pid_text = std::to_string(pid);
        struct stat owner {};
        if (::stat(("/proc/" + pid_text).c_str(), &owner) != 0 || owner.st_uid != uid) {
            continue;
        }
        const auto st = read_proc_stat(pid_text);
        if (!st || st->pgrp == own_group) {
            continue;
        }
        auto argv = platform::process_argv(pid);
        if (argv.empty()) {
            continue; // a kernel thread or a zombie
        }
        const auto ticks = platform::process_start_ticks(static_cast<std::uint32_t>(pid));
        if (!ticks) {
            continue;
        }
        out.push_back(OwnProcess{pid, st->ppid, st->pgrp, st->tty_nr, *ticks, std::move(argv)});
    }
    return out;
}

bool still_running_as(int pid, std::uint64_t start_ticks) {
    // Whether it runs first: a pid reused after that has another start
    // time, so no other process can pass for this one.
    return platform::process_is_running(pid) &&
           platform::process_start_ticks(static_cast<std::uint32_t>(pid)) == start_ticks;
}

bool argv_names_dir(const std::vector<std::string>& argv, const std::string& dir) {
    for (const auto& arg : argv) {
        if (arg == dir || (arg.size() > dir.size() && arg.starts_with(dir) && arg[dir.size()] == '/')) {
            return true;
        }
    }
    return false;
}

std::size_t cleanup_orphan_processes(const fs::path& dir, const rt::Sender<logs::LogEntry>& log_tx) {
    // The directory as the kernel resolves it: the one form in which the
    // daemon passed it to its children.
    const std::string pattern = ResolvedPath::resolve(dir).path().native();
    if (pattern.empty() || pattern == "/") {
        return 0;
    }
    std::size_t signalled = 0;
    for (const auto& p : own_user_processes()) {
        // A process with a terminal is the user's own run (through the shims
        // or `tolvex exec`), not a leftover of a daemon.
        if (p.tty_nr != 0 || !argv_names_dir(p.argv, pattern)) {
            continue;
        }
        if (::kill(p.pid, SIGTERM) == 0) {
            ++signalled;
        }
    }
    if (signalled > 0) {
        try_log_infra_via(log_tx, logs::LogLevel::Info,
                          "[Tolvex] Cleaned up " + std::to_string(signalled) +
                              " orphan process(es) from a previous session");
    }
    return signalled;
}

} // namespace tolvex::app
