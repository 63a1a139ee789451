#pragma once

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <string>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sched.h>
#include <unistd.h>

namespace tolvex::test {

// Moves the calling thread (and the children and threads it starts) into a
// private network namespace with only loopback up, so Caddy can bind its
// own :80 and :443; the thread returns to its namespace afterwards. Made
// with `loopback_up` false, not even loopback works: nothing can bind
// 127.0.0.1.
class PrivateNetwork {
public:
    explicit PrivateNetwork(bool loopback_up = true) {
        saved_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        if (saved_ < 0 || ::unshare(CLONE_NEWNET) != 0) {
            return;
        }
        entered_ = true;
        // Loopback down is not enough: the kernel still binds 127.0.0.1 on
        // it. Its address is taken away (the link brought up gives it one).
        ok_ = std::system(loopback_up ? "ip link set lo up"
                                      : "ip link set lo up && ip addr del 127.0.0.1/8 dev lo && ip link set lo down") ==
              0;
    }
    ~PrivateNetwork() {
        if (entered_) {
            (void)::setns(saved_, CLONE_NEWNET);
        }
        if (saved_ >= 0) {
            ::close(saved_);
        }
    }
    bool ok() const { return ok_; }

private:
    int saved_ = -1;
    bool entered_ = false;
    bool ok_ = false;
};

} // namespace tolvex::test

namespace tolvex::test {

// Gives the calling thread (and the children it starts) a private mount
// namespace in which the application root /opt/tolvex exists, as after the
// system install: a daemon started from here has its DNS resolver and
// reverse proxy. Made with `present` false, the application root is absent
// there instead (removed in the private overlay if this machine has one), as
// on a machine without the system install. The thread returns to its
// namespace and working directory afterwards. Needs root.
class PrivateAppRoot {
public:
    explicit PrivateAppRoot(bool present = true) {
        saved_ = ::open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
        cwd_ = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (saved_ < 0 || cwd_ < 0 || ::unshare(CLONE_NEWNS) != 0) {
            return;
        }
        entered_ = true;
        // /opt as an overlay whose changes live in a private tmpfs: the rest
        // of /opt stays visible.
        char scratch[] = "/tmp/tolvex-approot-XXXXXX";
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 || ::mkdtemp(scratch) == nullptr) {
            return;
        }
        scratch_ = scratch;
        const std::string upper = scratch_ + "/upper";
        const std::string work = scratch_ + "/work";
        const std::string options = "lowerdir=/opt,upperdir=" + upper + ",workdir=" + work;
        ok_ = ::mount("tmpfs", scratch, "tmpfs", 0, "mode=0700") == 0 && ::mkdir(upper.c_str(), 0755) == 0 &&
              ::mkdir(work.c_str(), 0755) == 0 && ::mount("overlay", "/opt", "overlay", 0, options.c_str()) == 0;
        if (!ok_) {
            return;
        }
        if (present) {
            ok_ = ::mkdir("/opt/tolvex", 0755) == 0;
        } else {
            // Only the overlay's view changes: removing there hides the
            // lower directory behind a whiteout in the private tmpfs.
            struct stat st {};
            ok_ = ::stat("/opt/tolvex", &st) != 0 || std::system("rm -rf /opt/tolvex") == 0;
            ok_ = ok_ && ::stat("/opt/tolvex", &st) != 0;
        }
    }
    ~PrivateAppRoot() {
        if (entered_) {
            (void)::setns(saved_, CLONE_NEWNS);
            (void)::fchdir(cwd_);
        }
        if (!scratch_.empty()) {
            (void)::rmdir(scratch_.c_str());
        }
        for (const int fd : {saved_, cwd_}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    PrivateAppRoot(const PrivateAppRoot&) = delete;
    PrivateAppRoot& operator=(const PrivateAppRoot&) = delete;
    bool ok() const { return ok_; }

private:
    int saved_ = -1;
    int cwd_ = -1;
    std::string scratch_;
    bool entered_ = false;
    bool ok_ = false;
};

} // namespace tolvex::test

namespace tolvex::test {

// Gives the calling thread (and the children it starts) a private mount
// namespace with an empty tmpfs at `dir`: a file system of its own there, as
// /opt or /home often is on a real machine. The thread returns to its
// namespace and working directory afterwards, and the tmpfs goes with the
// namespace. Needs root.
class PrivateTmpfs {
public:
    explicit PrivateTmpfs(const std::string& dir) : dir_(dir) {
        saved_ = ::open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
        cwd_ = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (saved_ < 0 || cwd_ < 0 || ::unshare(CLONE_NEWNS) != 0) {
            return;
        }
        entered_ = true;
        std::error_code ec;
        ok_ = ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
              (std::filesystem::create_directories(dir_, ec), !ec) &&
              ::mount("tmpfs", dir_.c_str(), "tmpfs", 0, "mode=0755") == 0;
    }
    ~PrivateTmpfs() {
        if (entered_) {
            (void)::setns(saved_, CLONE_NEWNS);
            (void)::fchdir(cwd_);
        }
        for (const int fd : {saved_, cwd_}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    PrivateTmpfs(const PrivateTmpfs&) = delete;
    PrivateTmpfs& operator=(const PrivateTmpfs&) = delete;
    bool ok() const { return ok_; }
    // The whole file system read-only from now on (every bind of it too):
    // nothing in it can be removed, not even by root.
    bool make_read_only() {
        return ok_ && ::mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    }

private:
    std::string dir_;
    int saved_ = -1;
    int cwd_ = -1;
    bool entered_ = false;
    bool ok_ = false;
};

} // namespace tolvex::test
