#include "core/platform/dir_watch.hpp"

#include "core/runtime/executor.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace tolvex::platform {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

// Everything that changes which entries the directory holds or what they
// say, and the directory's own end.
constexpr std::uint32_t kDirectoryEvents = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB |
                                           IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                                           IN_ONLYDIR;
// On an ancestor: the next part of the path appearing, or the ancestor going.
constexpr std::uint32_t kAncestorEvents = IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// A bound on re-arming while the path is made and removed under us; the
// ancestor's watch still tells of whatever comes next.
constexpr int kArmAttempts = 16;

fs::path parent_of(const fs::path& p) {
    fs::path parent = p.parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

bool is_searchable_directory(const fs::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool missing_part(int err) { return err == ENOENT || err == ENOTDIR; }

} // namespace

struct DirectoryWatch::State {
    State(const rt::Executor& ex, fs::path directory) : dir(std::move(directory)), inotify(ex) {}

    fs::path dir;
    asio::posix::stream_descriptor inotify;
    int dir_wd = -1;
    int ancestor_wd = -1;

    int fd() { return inotify.native_handle(); }

    void forget(int& wd) {
        if (wd >= 0) {
            ::inotify_rm_watch(fd(), wd);
            wd = -1;
        }
    }

    // Watches the directory, or else its nearest existing ancestor.
    Result<void, IoError> arm() {
        for (int attempt = 0; attempt < kArmAttempts; ++attempt) {
            if (dir_wd >= 0) {
                return {};
            }
            const int wd = ::inotify_add_watch(fd(), dir.c_str(), kDirectoryEvents);
            if (wd >= 0) {
                dir_wd = wd;
                forget(ancestor_wd);
                return {};
            }
            if (!missing_part(errno)) {
                return Err(IoError::last_os_error());
            }
            fs::path below = dir;
            fs::path ancestor = parent_of(dir);
            for (;;) {
                const int awd = ::inotify_add_watch(fd(), ancestor.c_str(), kAncestorEvents);
                if (awd >= 0) {
                    if (ancestor_wd != awd) {
                        forget(ancestor_wd);
                        ancestor_wd = awd;
                    }
                    break;
                }
                if (!missing_part(errno) || parent_of(ancestor) == ancestor) {
                    return Err(IoError::last_os_error());
                }
                below = ancestor;
                ancestor = parent_of(ancestor);
            }
            // The part below may have been made between the failed look and
            // the new watch, which then tells nothing of it: look again.
            if (!is_searchable_directory(below)) {
                return {};
            }
        }
        return {};
    }

    // Reads every queued event. Gives whether there was any; re-arms when
    // the directory or the watched ancestor moved on.
    Result<bool, IoError> drain() {
        // Aligned for the event records the kernel writes into it.
        alignas(struct inotify_event) char buf[8192];
        bool any = false;
        bool rearm = false;
        for (;;) {
            const ssize_t n = ::read(fd(), buf, sizeof buf);
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    break;
                }
                return Err(IoError::last_os_error());
            }
            any = true;
            for (std::size_t at = 0; at < static_cast<std::size_t>(n);) {
                const auto* event = reinterpret_cast<const struct inotify_event*>(buf + at);
                at += sizeof(struct inotify_event) + event->len;
                if ((event->mask & IN_Q_OVERFLOW) != 0) {
                    // Events were dropped, removals of watches among them:
                    // start over from nothing.
                    forget(dir_wd);
                    forget(ancestor_wd);
                    rearm = true;
                } else if (event->wd == dir_wd && dir_wd >= 0) {
                    if ((event->mask & IN_IGNORED) != 0) {
                        dir_wd = -1; // the directory is gone
                        rearm = true;
                    } else if ((event->mask & IN_MOVE_SELF) != 0) {
                        // Moved elsewhere: the path no longer names it.
                        forget(dir_wd);
                        rearm = true;
                    }
                } else if (event->wd == ancestor_wd && ancestor_wd >= 0) {
                    if ((event->mask & IN_IGNORED) != 0) {
                        ancestor_wd = -1;
                    } else if ((event->mask & IN_MOVE_SELF) != 0) {
                        forget(ancestor_wd);
                    }
                    rearm = true;
                }
            }
        }
        if (rearm) {
            auto armed = arm();
            if (!armed) {
                return Err(std::move(armed.error()));
            }
        }
        return any;
    }
};

DirectoryWatch::DirectoryWatch(std::unique_ptr<State> state) : state_(std::move(state)) {}
DirectoryWatch::DirectoryWatch(DirectoryWatch&&) noexcept = default;
DirectoryWatch& DirectoryWatch::operator=(DirectoryWatch&&) noexcept = default;
DirectoryWatch::~DirectoryWatch() = default;

Result<DirectoryWatch, IoError> DirectoryWatch::open(const rt::Executor& ex, fs::path dir) {
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) {
        return Err(IoError::last_os_error());
    }
    auto state = std::make_unique<State>(ex, std::move(dir));
    boost::system::error_code ec;
    state->inotify.assign(fd, ec);
    if (ec) {
        ::close(fd);
        return Err(IoError::from_errno(ec.value()));
    }
    auto armed = state->arm();
    if (!armed) {
        return Err(std::move(armed.error()));
    }
    return DirectoryWatch(std::move(state));
}

rt::Awaitable<Result<void, IoError>> DirectoryWatch::changed() {
    for (;;) {
        // Readiness is only a hint (another descriptor may have had the same
        // number just before): the read decides.
        co_await state_->inotify.async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable);
        auto drained = state_->drain();
        if (!drained) {
            co_return Err(std::move(drained.error()));
        }
        if (*drained) {
            co_return Result<void, IoError>{};
        }
    }
}

bool DirectoryWatch::watching_directory() const { return state_->dir_wd >= 0; }

} // namespace tolvex::platform
