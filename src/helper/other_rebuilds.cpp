#include "helper/other_rebuilds.hpp"

#include "core/base/fd.hpp"
#include "core/platform/proc_info.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include <sys/stat.h>

namespace tolvex::helper {

namespace {

// The file update-ca-certificates writes the new bundle into, below the
// system root.
constexpr std::string_view kNewBundle = "/etc/ssl/certs/ca-certificates.crt.new";
// The command name the kernel keeps for update-ca-certificates: the first
// 15 bytes of the script's name.
constexpr std::string_view kRebuildCommand = "update-ca-certi";
// The system's update-ca-certificates, the script the helper runs itself.
constexpr std::string_view kRebuildScript = "/usr/sbin/update-ca-certificates";
// Its path where /sbin is not a link into /usr, or when it is run through it.
constexpr std::string_view kRebuildScriptUnmerged = "/sbin/update-ca-certificates";
// Where update-ca-certificates writes the bundle unless told otherwise.
constexpr std::string_view kBundleDir = "/etc/ssl/certs";

// Whether the run of update-ca-certificates `pid` writes a bundle other
// than the one in `ours`: the directory it was given (its last
// --etccertsdir, else /etc/ssl/certs), found as that run finds it, in its
// own root, mounts and working directory, is another directory. A run
// whose directory cannot be looked at is taken to write ours.
bool writes_another_bundle(pid_t pid, const struct stat& ours) {
    const auto argv = platform::process_argv(pid);
    std::string dir(kBundleDir);
    for (std::size_t i = 0; i + 1 < argv.size(); ++i) {
        if (argv[i] == "--etccertsdir") {
            dir = argv[i + 1];
        }
    }
    if (argv.empty() || dir.empty()) {
        return false;
    }
    const std::string seen = "/proc/" + std::to_string(pid) + (dir.front() == '/' ? "/root" : "/cwd/") + dir;
    struct stat theirs {};
    return ::stat(seen.c_str(), &theirs) == 0 && !same_inode(theirs, ours);
}

// Whether `pid` runs the system's update-ca-certificates: the kernel
// started the script's interpreter with the script's path after the one
// argument its first line may give (`#!/bin/sh -e`), and that path, as the
// process finds it (its own root and working directory), is the script
// this process finds at its own path. Any program can be started under the
// script's name.
bool runs_the_rebuild_script(pid_t pid, const struct stat& script) {
    const auto argv = platform::process_argv(pid);
    for (std::size_t i = 1; i < std::min<std::size_t>(argv.size(), 3); ++i) {
        if (argv[i].empty()) {
            continue;
        }
        const std::string seen =
            "/proc/" + std::to_string(pid) + (argv[i].front() == '/' ? "/root" : "/cwd/") + argv[i];
        struct stat theirs {};
        if (::stat(seen.c_str(), &theirs) == 0) {
            if (same_inode(theirs, script)) {
                return true;
            }
            continue;
        }
        // The helper's unit keeps too few capabilities to look into another
        // root process's root and working directory. Only runs whose every
        // uid is 0 get here, so a path that names the script itself is taken
        // at its word there: root's own runs must still hold their turn.
        if ((errno == EACCES || errno == EPERM) &&
            (argv[i] == kRebuildScript || argv[i] == kRebuildScriptUnmerged)) {
            return true;
        }
    }
    return false;
}

} // namespace

std::set<std::string> other_bundle_rebuilds(const SystemPaths& paths) {
    std::set<std::string> out;
    struct stat st {};
    if (::lstat(paths.at(kNewBundle).c_str(), &st) == 0) {
        out.insert(fmt::format("file {}:{}", st.st_dev, st.st_ino));
    }
    struct stat ours {};
    const bool ours_known = ::stat(paths.at(kBundleDir).c_str(), &ours) == 0;
    struct stat script {};
    if (::stat(std::string(kRebuildScript).c_str(), &script) != 0) {
        return out;
    }
    // A container's run rebuilds the container's store, not this one.
    for (const pid_t pid : platform::own_namespace_processes()) {
        const std::string name = std::to_string(pid);
        // Only root's runs rebuild the bundle. A user's run of a set-uid
        // program is root's by its effective uid (and the owner of its
        // /proc directory), never by its real one.
        if (!platform::process_is_roots(pid)) {
            continue;
        }
        const auto command = read_whole_file("/proc/" + name + "/comm");
        if (!command || std::string_view(*command).substr(0, command->find('\n')) != kRebuildCommand ||
            !runs_the_rebuild_script(pid, script)) {
            continue;
        }
        // A run that ended and is not yet reaped writes nothing any more.
        const auto stat = read_whole_file("/proc/" + name + "/stat");
        const auto close = stat ? stat->rfind(')') : std::string::npos;
        if (close == std::string::npos || close + 2 >= stat->size() || (*stat)[close + 2] == 'Z' ||
            (*stat)[close + 2] == 'X') {
            continue;
        }
        // Nor does a run given another directory (a chroot's, a test tree's).
        if (ours_known && writes_another_bundle(pid, ours)) {
            continue;
        }
        if (const auto started = platform::parse_stat_start_ticks(*stat)) {
            out.insert(fmt::format("process {}:{}", name, *started));
        }
    }
    return out;
}

std::set<std::string> other_bundle_rebuilds_within(const SystemPaths& paths, std::chrono::milliseconds window) {
    const auto end = std::chrono::steady_clock::now() + window;
    std::set<std::string> out;
    for (;;) {
        out.merge(other_bundle_rebuilds(paths));
        if (std::chrono::steady_clock::now() >= end) {
            return out;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool wait_until_ended(const SystemPaths& paths, const std::set<std::string>& running,
                      std::chrono::steady_clock::time_point deadline) {
    auto pause = std::chrono::milliseconds(5);
    for (;;) {
        const auto now = other_bundle_rebuilds(paths);
        if (std::none_of(running.begin(), running.end(), [&](const std::string& id) { return now.contains(id); })) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
}

} // namespace tolvex::helper
